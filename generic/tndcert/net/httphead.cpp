#include "httphead.h"

#include "bytes.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace httphead {

namespace {

constexpr size_t kCodeOffset = 9;
constexpr size_t kCodeLength = 3;
constexpr size_t kReasonOffset = 13;
// The status line up to its reason (RFC 9112 4: HTTP-version SP 3DIGIT
// SP, HTTP-version being "HTTP/" DIGIT "." DIGIT), octet by octet; 'D'
// stands for a decimal digit.
constexpr char kStatusForm[] = "HTTP/D.D DDD ";
static_assert(sizeof kStatusForm - 1 == kReasonOffset, "the reason follows the status line's form");

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

// Where c first occurs in r, or null.
const uint8_t *find(const ByteReader &r, uint8_t c) {
    return r.empty() ? nullptr : static_cast<const uint8_t *>(std::memchr(r.data(), c, r.remaining()));
}

// The next line of in, up to its LF or to the end of the data, without the
// LF and without a CR just before it; in moves past the LF.
ByteReader take_line(ByteReader &in) {
    const uint8_t *lf = find(in, '\n');
    const size_t taken = lf ? size_t(lf - in.data()) + 1 : in.remaining();
    ByteReader whole;
    (void)in.read_bytes(taken, &whole);
    size_t length = lf ? taken - 1 : taken;
    if (length > 0 && whole.data()[length - 1] == '\r') --length;
    ByteReader line;
    (void)whole.read_bytes(length, &line);
    return line;
}

// line without the blanks at either end.
ByteReader trimmed(ByteReader line) {
    const uint8_t *p = line.data();
    size_t begin = 0;
    size_t end = line.remaining();
    while (begin < end && is_blank(p[begin])) ++begin;
    while (end > begin && is_blank(p[end - 1])) --end;
    ByteReader out;
    if (line.skip(begin)) (void)line.read_bytes(end - begin, &out);
    return out;
}

// A field line may hold neither NUL, which would end its text early, nor
// a CR that does not end it.
bool line_acceptable(const ByteReader &line) { return !find(line, '\0') && !find(line, '\r'); }

// Whether in starts with a status line of kStatusForm.
bool status_form(ByteReader in) {
    for (const char *form = kStatusForm; *form; ++form) {
        uint8_t c = 0;
        if (!in.read_u8(&c)) return false;
        const bool fits = *form == 'D' ? c >= '0' && c <= '9' : c == uint8_t(*form);
        if (!fits) return false;
    }
    return true;
}

void append(std::string &text, const ByteReader &part) {
    if (!part.empty()) text.append(reinterpret_cast<const char *>(part.data()), part.remaining());
}

}  // namespace

void Head::clear() {
    code = 0;
    reason.clear();
    text.clear();
    fields.clear();
}

bool parse(const unsigned char *data, size_t length, Head *head) {
    head->clear();
    ByteReader in(data, length);
    if (length > UINT32_MAX || !status_form(in)) return false;
    const std::string code(reinterpret_cast<const char *>(data) + kCodeOffset, kCodeLength);
    if (!in.skip(kReasonOffset)) return false;
    // A reason may be empty only on a line that ends in CR LF: an LF
    // straight after the blank is refused.
    if (!find(in, '\n') || in.starts_with("\n", 1)) return false;
    const ByteReader reason = take_line(in);
    if (!line_acceptable(reason)) return false;
    head->code = std::atoi(code.c_str());
    head->reason.assign(reinterpret_cast<const char *>(reason.data()), reason.remaining());

    // Names and values take no more room than the lines that carry them:
    // each line's ':' and LF make room for the two NULs, a fold's blank
    // and LF for the SP that joins it.
    head->text.reserve(in.remaining());
    size_t lines = 0;
    for (ByteReader rest = in; !rest.empty(); ++lines) (void)take_line(rest);
    head->fields.reserve(lines);

    bool continues_field = false;  // the line before was a field kept
    for (;;) {
        // The blank line; a CR that begins any other line is a bare one,
        // refused with the line (RFC 9112 2.2).  A head cut short inside
        // the blank line keeps its fields.
        if (in.empty() || in.starts_with("\n", 1) || in.starts_with("\r\n", 2)) return true;
        if (in.remaining() == 1 && in.starts_with("\r", 1)) return true;
        const ByteReader line = take_line(in);
        if (!line_acceptable(line)) {
            head->clear();
            return false;
        }
        uint8_t first = 0;
        (void)line.peek_u8(&first);
        if (is_blank(first)) {
            // obs-fold: the value goes on after one SP.
            const ByteReader more = trimmed(line);
            if (!continues_field || more.empty()) continue;
            const bool empty_so_far = head->text.size() == head->fields.back().value + 1;
            head->text.pop_back();
            if (!empty_so_far) head->text.push_back(' ');
            append(head->text, more);
            head->text.push_back('\0');
            continue;
        }
        const uint8_t *colon = find(line, ':');
        continues_field = colon != nullptr;
        if (!colon) continue;
        ByteReader name;
        ByteReader rest = line;
        (void)rest.read_bytes(size_t(colon - line.data()), &name);
        (void)rest.skip(1);
        Head::Field field{uint32_t(head->text.size()), 0};
        for (const uint8_t *p = name.data(), *end = p + name.remaining(); p < end; ++p)
            head->text.push_back(*p >= 'A' && *p <= 'Z' ? char(*p - 'A' + 'a') : char(*p));
        head->text.push_back('\0');
        field.value = uint32_t(head->text.size());
        append(head->text, trimmed(rest));
        head->text.push_back('\0');
        head->fields.push_back(field);
    }
}

bool same_nocase(const char *a, const char *b) {
    if (!a || !b) return false;
    for (; *a && *b; ++a, ++b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

bool is_credential(const char *name) {
    for (const char *credential : {"Authorization", "Proxy-Authorization", "Cookie"})
        if (same_nocase(name, credential)) return true;
    return false;
}

bool has_control(const char *text) {
    for (const char *p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

bool is_token(const char *text) {
    if (!text || !*text) return false;
    for (const char *p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
    }
    return true;
}

bool content_length(const char *value, int64_t *length) {
    if (!value) return false;
    const char *p = value;
    while (*p == ' ' || *p == '\t') ++p;
    const char *const digits = p;
    int64_t number = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        number = number > (INT64_MAX - digit) / 10 ? INT64_MAX : number * 10 + digit;
    }
    if (p == digits) return false;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) return false;
    *length = number;
    return true;
}

}  // namespace httphead

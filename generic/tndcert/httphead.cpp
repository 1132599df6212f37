/*
 * Turns the raw octets of a response head into a code, a reason and an ordered list of fields, and
 * tests single strings for use as header names, values or lengths. The parser walks the buffer by
 * index, line after line, until a blank line or the end of the data, and copies out what it keeps,
 * so its result does not depend on the buffer afterwards. The string checks keep no state between
 * calls.
 */
#include "httphead.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace httphead {

namespace {

constexpr size_t kMinHeadLength = 13;
constexpr size_t kCodeOffset = 9;
constexpr size_t kCodeLength = 3;
constexpr size_t kReasonOffset = 13;

// The text of [begin, end) without a CR just before end.
std::string line_text(const unsigned char *data, size_t begin, size_t end) {
    if (end > begin && data[end - 1] == '\r') --end;
    return std::string(reinterpret_cast<const char *>(data) + begin, end - begin);
}

// The position of the first LF at or after from, or length.
size_t find_lf(const unsigned char *data, size_t length, size_t from) {
    while (from < length && data[from] != '\n') ++from;
    return from;
}

}  // namespace

bool parse(const unsigned char *data, size_t length, Head *head) {
    *head = Head{};
    // The length test comes first because it keeps the reads at offsets 0 to 12 inside the data.
    // In "HTTP/1.0 200 OK" the code stands at 9 to 11 and the reason starts at 13.
    if (length < kMinHeadLength || std::memcmp(data, "HTTP", 4) != 0) return false;
    const std::string code(reinterpret_cast<const char *>(data) + kCodeOffset, kCodeLength);
    head->code = std::atoi(code.c_str());

    const size_t status_end = find_lf(data, length, kReasonOffset);
    if (status_end == length || status_end == kReasonOffset) return false;
    head->reason = line_text(data, kReasonOffset, status_end);

    size_t pos = status_end + 1;
    // Skipping a CR here and after each later line leaves pos on the LF of a blank line, which
    // ends the loop.
    if (pos < length && data[pos] == '\r') ++pos;
    while (pos < length && data[pos] != '\n') {
        const size_t line_end = find_lf(data, length, pos);
        size_t colon = pos;
        while (colon < line_end && data[colon] != ':') ++colon;
        if (colon < line_end) {
            std::string name;
            for (size_t k = pos; k < colon; ++k)
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(data[k])));
            size_t value = colon + 1;
            while (value < line_end && data[value] == ' ') ++value;
            head->fields.emplace_back(std::move(name), line_text(data, value, line_end));
        }
        // A last line without LF has line_end == length, so pos becomes length + 1 and the bounds
        // tests still stop the loop.
        pos = line_end + 1;
        if (pos < length && data[pos] == '\r') ++pos;
    }
    return true;
}

bool same_nocase(const char *a, const char *b) {
    if (!a || !b) return false;
    for (; *a && *b; ++a, ++b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) return false;
    }
    // True only when both strings end together: "Cookie" against "Cookie2" stops at the terminator
    // and '2' and is false.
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
        // The loop ends at the terminator, so c is never zero here and strchr cannot match the end
        // of its own list.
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
        // Tests before multiplying, so the sum cannot overflow. 922337203685477580 followed by 7
        // gives exactly INT64_MAX; followed by 8 it exceeds the limit of 922337203685477579 and is
        // clamped, and further digits keep it there.
        number = number > (INT64_MAX - digit) / 10 ? INT64_MAX : number * 10 + digit;
    }
    if (p == digits) return false;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) return false;
    *length = number;
    return true;
}

}  // namespace httphead

// The parts of an HTTP/1.0 exchange that work on text alone: the response
// head's parse and the checks of request properties.  No I/O; every read
// stays inside the given octets.
#ifndef HTTPHEAD_H
#define HTTPHEAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace httphead {

// The most octets of a response head, the blank line included; a longer
// head is refused rather than held in memory.
constexpr size_t kMaxHeadLength = 64 * 1024;

// One response head: the status line's code and reason, and its header
// fields in the order received, duplicates kept.  Every name and value
// lies in one block of text, so that a head of many short fields costs no
// allocation per field.
struct Head {
    int32_t code = 0;
    std::string reason;

    size_t size() const { return fields.size(); }
    // The lower-case name and the value of field i (below size()); valid
    // while the head is neither changed nor gone.
    const char *name(size_t i) const { return text.data() + fields[i].name; }
    const char *value(size_t i) const { return text.data() + fields[i].value; }
    void clear();

    // Offsets into text of each field's name and value, each ending in NUL.
    struct Field {
        uint32_t name;
        uint32_t value;
    };
    std::string text;
    std::vector<Field> fields;
};

// Parses a status line ("HTTP/1.0 200 OK": "HTTP/" DIGIT "." DIGIT SP
// 3DIGIT SP [reason], RFC 9112 4; the code is the three digits at offsets
// 9 to 11, the reason the rest of the line) and the field lines up to the
// blank line (RFC 9112 5): a name up to the first ':', lower-cased; a
// value without the blanks (SP, HTAB) around it (RFC 9110 5.5); a line
// that starts with a blank continues the field before it, joined by one SP
// (obs-fold, RFC 9112 5.2); a line without ':', and the lines that
// continue it, are passed over.  False when the status line is not of that
// form, has an empty reason on a line that ends in LF alone, or is not
// ended by LF; when the status line or a field line holds NUL or a CR that
// does not end the line, one that begins it included (RFC 9110 5.5, RFC
// 9112 2.2); or when the head is 4 GiB long or more.  A head that ends
// before its blank line keeps the fields read so far; on failure head is
// left empty.
bool parse(const unsigned char *data, size_t length, Head *head);

// True when text holds a control character (below 0x20, or 0x7F).
bool has_control(const char *text);
// True for the names of request properties that carry credentials
// (Authorization, Proxy-Authorization, Cookie), in any case.
bool is_credential(const char *name);
// True when a and b are equal but for the case of ASCII letters.
bool same_nocase(const char *a, const char *b);

// True when text is a token (RFC 7230 3.2.6: one or more tchar), the form
// of a header field's name.
bool is_token(const char *text);

// Reads a Content-Length value (RFC 9112 6.3, 8.6): decimal digits, with
// blanks (SP, HTAB) before and after them.  A number past INT64_MAX counts
// as INT64_MAX.  False for any other text, the empty one included.
bool content_length(const char *value, int64_t *length);

}  // namespace httphead

#endif  // HTTPHEAD_H

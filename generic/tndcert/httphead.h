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

struct Head {
    int32_t code = 0;
    std::string reason;
    // Lower-case names and values in the order received, duplicates kept.
    std::vector<std::pair<std::string, std::string>> fields;
};

// Parses a status line ("HTTP/1.0 200 OK"; the code is the three octets at
// offsets 9 to 11) and the header lines up to the blank line.  False when
// the head is shorter than 13 octets, does not start with "HTTP" or has no
// reason text on a line of its own after the code.  A line without ':' is
// passed over; a head that ends before its blank line keeps the fields
// read so far.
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

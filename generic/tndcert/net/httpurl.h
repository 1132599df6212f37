// The one reading of a request's URL, the caller's and a Location's alike:
// scheme, host, port, path and query, fragment (RFC 3986 3), and the
// request's Host field made from them.  No I/O.
#ifndef HTTPURL_H
#define HTTPURL_H

#include <cstddef>
#include <string>
#include <string_view>

namespace httpurl {

// The largest port number (RFC 6335 6).
constexpr unsigned long kMaxPort = 65535;

// What a request takes from a URL.
struct Url {
    std::string host;  // as written: a name, dotted digits or "[" address "]"
    std::string port;  // decimal digits as written, empty after a bare ':', else the default
    std::string uri;   // the path and query, starting with "/"; never the fragment
};

// The length of scheme and "://" at the start of url, the scheme's letters
// in any case (RFC 3986 3.1), else 0.
size_t scheme_prefix_length(const char *url, const char *scheme);

// Reads url, whose first prefix_length octets are its scheme and "://"
// (scheme_prefix_length).  Without them (0) the text is read from its
// first octet as authority, path and query, unless scheme_required (a
// Location: HTTP/1.0 takes only an absolute one in the connection's
// scheme) or the text starts with a scheme of another (RFC 3986 3.1: a
// letter, then letters, digits, '+', '-' or '.', up to a ':' that no port
// follows; "http" and "https" always), or with the connection's own
// without "//".  The fragment, from the first '#', is the client's own and
// left out (RFC 3986 3.5, RFC 9110 4.2.5).  The authority ends at the
// first '/', '?' or '#' (RFC 3986 3.2); it is host [":" port]: userinfo is
// refused (RFC 9110 4.2.4), the host is an IP literal in brackets or a name
// of unreserved octets, sub-delimiters but ',' and percent-escapes, the
// port is decimal digits up to kMaxPort, possibly none; without ':' the
// port is default_port.  A query with no path gets the path "/"; with
// neither the URL names no resource.  The path and query may hold no blank
// or control character.  True and out filled when url is read; false, out
// unchanged, when it is refused.
[[nodiscard]] bool parse(std::string_view url, size_t prefix_length, bool scheme_required, const char *default_port,
                         Url *out);

// The value of a request's Host field for host and port (RFC 9110 7.2):
// the host, with ":" and the port unless the port is empty or names
// default_port (leading zeros included).
std::string host_field(const std::string &host, const std::string &port, unsigned default_port);

// True when a host word, such as one given to setURLByPart, is usable as
// such: no blank, comma or control character, which would end the
// driver's host word early.
bool host_acceptable(const char *host);
// True when a path and query can stand in the request line: no blank or
// control character, which would split or end the line.
bool uri_acceptable(const char *uri);

}  // namespace httpurl

#endif  // HTTPURL_H

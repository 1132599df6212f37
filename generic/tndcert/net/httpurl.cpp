#include "httpurl.h"

#include <cstdlib>
#include <cstring>

namespace httpurl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool is_control(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// A name or dotted address (RFC 3986 3.2.2 reg-name, which covers
// IPv4address): unreserved octets, sub-delimiters and percent-escapes.  A
// comma, which the driver's address text reads as the end of the host
// word, is refused.
bool reg_name(std::string_view host) {
    for (size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (is_alpha(c) || is_digit(c) || std::strchr("-._~!$&'()*+;=", c)) continue;
        if (c == '%' && i + 2 < host.size() && is_hex(host[i + 1]) && is_hex(host[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return !host.empty();
}

// "[" address "]" (RFC 3986 3.2.2 IP-literal): hexadecimal digits, ':'
// and '.' between the brackets.
bool ip_literal(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    for (const char c : host.substr(1, host.size() - 2))
        if (!is_hex(c) && c != ':' && c != '.') return false;
    return true;
}

// Decimal digits up to kMaxPort, or none (RFC 3986 3.2.3).
bool port_digits(std::string_view port) {
    unsigned long value = 0;
    for (const char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > kMaxPort) return false;
    }
    return true;
}

bool has_blank_or_control(std::string_view text) {
    for (const char c : text)
        if (c == ' ' || is_control(c)) return true;
    return false;
}

bool is_http_scheme(std::string_view word) {
    if (word.size() < 4 || word.size() > 5) return false;
    static constexpr char kHttps[] = "https";
    for (size_t i = 0; i < word.size(); ++i)
        if (to_lower(word[i]) != kHttps[i]) return false;
    return true;
}

// Whether url starts with a scheme and its ':' (RFC 3986 3.1: ALPHA
// *( ALPHA / DIGIT / "+" / "-" / "." )) rather than with a host and its
// port: a ':' followed by decimal digits up to the end of the authority
// is a port's, but for "http" and "https", which are always schemes.
bool starts_with_scheme(std::string_view url) {
    if (url.empty() || !is_alpha(url.front())) return false;
    size_t colon = 1;
    while (colon < url.size() && (is_alpha(url[colon]) || is_digit(url[colon]) || std::strchr("+-.", url[colon])))
        ++colon;
    if (colon == url.size() || url[colon] != ':') return false;
    if (is_http_scheme(url.substr(0, colon))) return true;
    size_t end = colon + 1;
    while (end < url.size() && is_digit(url[end])) ++end;
    const bool port = end > colon + 1 && (end == url.size() || std::strchr("/?#", url[end]));
    return !port;
}

}  // namespace

size_t scheme_prefix_length(const char *url, const char *scheme) {
    const size_t n = std::strlen(scheme);
    for (size_t i = 0; i < n; ++i) {
        const char c = url[i];
        if (!c || to_lower(c) != scheme[i]) return 0;
    }
    return std::strncmp(url + n, "://", 3) == 0 ? n + 3 : 0;
}

bool parse(std::string_view url, size_t prefix_length, bool scheme_required, const char *default_port, Url *out) {
    if (prefix_length == 0 && (scheme_required || starts_with_scheme(url))) return false;
    url = url.substr(0, url.find('#'));
    if (prefix_length > url.size()) return false;
    const std::string_view rest = url.substr(prefix_length);

    const size_t authority_end = rest.find_first_of("/?");
    if (authority_end == std::string_view::npos) return false;  // no path, no query
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path_query = rest.substr(authority_end);

    // A host literal in brackets holds colons of its own.
    size_t host_end = authority.find(':');
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        host_end = close == std::string_view::npos ? authority.size() : close + 1;
    }
    const std::string_view host = authority.substr(0, host_end);
    if (!reg_name(host) && !ip_literal(host)) return false;  // userinfo's '@' included
    std::string_view port;
    const bool has_port = host_end < authority.size();
    if (has_port) {
        if (authority[host_end] != ':') return false;
        port = authority.substr(host_end + 1);
        if (!port_digits(port)) return false;
    }
    if (has_blank_or_control(path_query)) return false;

    out->host.assign(host);
    out->port = has_port ? std::string(port) : std::string(default_port);
    out->uri = path_query.front() == '?' ? "/" + std::string(path_query) : std::string(path_query);
    return true;
}

std::string host_field(const std::string &host, const std::string &port, unsigned default_port) {
    const bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    if (port.empty() || (digits && std::strtoul(port.c_str(), nullptr, 10) == default_port)) return host;
    return host + ":" + port;
}

bool host_acceptable(const char *host) {
    for (const char *p = host; *p; ++p)
        if (is_control(*p) || *p == ' ' || *p == ',') return false;
    return true;
}

bool uri_acceptable(const char *uri) { return !has_blank_or_control(uri); }

}  // namespace httpurl

// The one reading of a URL on its own: authority, userinfo, port, path and
// query, fragment and scheme, each accepted reading checked against
// python's urllib.parse; the Host field made from the parts, and the check
// of a host word given by parts.
#include "httpurl.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct UrlCase {
    const char *reason;
    const char *url;
    const char *scheme;     // the connection's
    bool location;          // read as a Location: the scheme is required
    bool accepted;
    const char *host, *port, *uri;
};

constexpr const char *kRefused = nullptr;

const UrlCase kCases[] = {
    {"host, port, path and query", "http://a.example.test:8080/p/q?r=s", "http", false, true, "a.example.test", "8080",
     "/p/q?r=s"},
    {"scheme in any case, default port", "HtTp://a.example.test/", "http", true, true, "a.example.test", "80", "/"},
    {"https default port", "https://a.example.test/x", "https", true, true, "a.example.test", "443", "/x"},
    {"a colon in the path", "http://a.test/x:y", "http", false, true, "a.test", "80", "/x:y"},
    {"an '@' in the path", "http://a.test/x@b.test:1/", "http", true, true, "a.test", "80", "/x@b.test:1/"},
    // RFC 3986 3.2: userinfo ends at the last '@' of the authority; RFC
    // 9110 4.2.4 makes it an error, refused whatever it holds.
    {"userinfo that looks like a host and port", "http://b.example.test:8081@a.example.test:8082/", "http", false,
     false, kRefused, kRefused, kRefused},
    {"user and password", "http://user:pw@127.0.0.1:8080/", "http", true, false, kRefused, kRefused, kRefused},
    {"user only", "http://user@a.test/", "http", false, false, kRefused, kRefused, kRefused},
    {"empty userinfo", "http://@a.test/", "http", false, false, kRefused, kRefused, kRefused},
    {"userinfo after a backslash", "http://a.test\\@b.test/", "http", false, false, kRefused, kRefused, kRefused},
    // The authority ends at '/', '?' or '#'.
    {"a query straight after the port", "http://127.0.0.1:8080?@b.example.test/x", "http", true, true, "127.0.0.1",
     "8080", "/?@b.example.test/x"},
    {"a query straight after the host", "http://a.test?q=1", "http", false, true, "a.test", "80", "/?q=1"},
    {"a fragment straight after the port", "http://a.test:81#@b.test/", "http", false, false, kRefused, kRefused,
     kRefused},
    {"a fragment after the path", "http://a.test/x?y#frag@b.test:1/z", "http", true, true, "a.test", "80", "/x?y"},
    {"no path and no query", "http://a.test:8080", "http", false, false, kRefused, kRefused, kRefused},
    // RFC 3986 3.2.3: decimal digits, here up to 65535.
    {"the highest port", "http://a.test:65535/", "http", false, true, "a.test", "65535", "/"},
    {"a port past 65535", "http://a.test:65536/", "http", false, false, kRefused, kRefused, kRefused},
    {"a long port", "http://a.test:4294967376/", "http", false, false, kRefused, kRefused, kRefused},
    {"a port that wraps a 64-bit count round to 80", "http://a.test:18446744073709551696/", "http", false, false,
     kRefused, kRefused, kRefused},
    {"leading zeros", "http://a.test:0080/", "http", false, true, "a.test", "0080", "/"},
    {"an empty port", "http://a.test:/x", "http", false, true, "a.test", "", "/x"},
    {"a letter in the port", "http://a.test:8o/", "http", false, false, kRefused, kRefused, kRefused},
    {"two ports", "http://a.test:80:81/", "http", false, false, kRefused, kRefused, kRefused},
    {"a signed port", "http://a.test:+80/", "http", false, false, kRefused, kRefused, kRefused},
    {"a blank before the port", "http://a.test: 80/", "http", false, false, kRefused, kRefused, kRefused},
    // RFC 3986 3.2.2.
    {"an IP literal with a port", "http://[::1]:8080/x", "http", false, true, "[::1]", "8080", "/x"},
    {"an IP literal without a port", "http://[::1]/", "http", false, true, "[::1]", "80", "/"},
    {"an unclosed IP literal", "http://[::1/", "http", false, false, kRefused, kRefused, kRefused},
    {"text after an IP literal", "http://[::1]x/", "http", false, false, kRefused, kRefused, kRefused},
    {"a percent-escape in the host", "http://a%2etest/", "http", false, true, "a%2etest", "80", "/"},
    {"a bad percent-escape", "http://a.test%4/", "http", false, false, kRefused, kRefused, kRefused},
    {"an empty host", "http:///x", "http", false, false, kRefused, kRefused, kRefused},
    {"a comma ends the driver's host word", "http://a.com,25/x", "http", false, false, kRefused, kRefused, kRefused},
    {"a blank in the host", "http://a.com 25/x", "http", false, false, kRefused, kRefused, kRefused},
    {"a tab in the host", "http://a.com\t/x", "http", false, false, kRefused, kRefused, kRefused},
    {"a line end in the port", "http://a.com:80\n/x", "http", false, false, kRefused, kRefused, kRefused},
    {"a blank in the path", "http://a.com/ok HTTP/1.1", "http", false, false, kRefused, kRefused, kRefused},
    {"a line end in the path", "http://a.com/x\r\nInjected: 1", "http", false, false, kRefused, kRefused, kRefused},
    // Without a scheme the caller's URL is read from its first character,
    // a host and a port as such; a Location is refused.
    {"the caller's without scheme", "example.com:81/x", "http", false, true, "example.com", "81", "/x"},
    {"the caller's without scheme or port", "a.test/x", "http", false, true, "a.test", "80", "/x"},
    {"the caller's without scheme, a query after the port", "localhost:8080?q", "http", false, true, "localhost",
     "8080", "/?q"},
    {"the caller's without scheme, an address", "127.0.0.1:8080/x", "https", false, true, "127.0.0.1", "8080", "/x"},
    {"userinfo without scheme", "user@example.com/x", "http", false, false, kRefused, kRefused, kRefused},
    // RFC 3986 3.1: the caller's URL in another scheme, or in the
    // connection's without "//", names no host of this connection's.
    {"https as the caller's to HTTP", "HTTPS://secure.example/p", "http", false, false, kRefused, kRefused, kRefused},
    {"https with a port to HTTP", "https://a.example.test:8443/", "http", false, false, kRefused, kRefused,
     kRefused},
    {"http as the caller's to HTTPS", "http://a.example.test/", "https", false, false, kRefused, kRefused, kRefused},
    {"ftp", "ftp://a.example.test/x", "http", false, false, kRefused, kRefused, kRefused},
    {"file", "file:///etc/passwd", "http", false, false, kRefused, kRefused, kRefused},
    {"the connection's scheme without //", "http:/h/", "http", false, false, kRefused, kRefused, kRefused},
    {"the connection's scheme, one /", "https:/h/", "https", false, false, kRefused, kRefused, kRefused},
    {"a scheme of every kind of octet", "a+b.c-9:/x", "http", false, false, kRefused, kRefused, kRefused},
    {"a scheme with an empty port's look", "localhost:/x", "http", false, false, kRefused, kRefused, kRefused},
    // "http" and "https" before a ':' are schemes whatever follows.
    {"https and digits to HTTP", "https:8443/x", "http", false, false, kRefused, kRefused, kRefused},
    {"the connection's scheme and digits", "http:80/x", "http", false, false, kRefused, kRefused, kRefused},
    {"the connection's scheme in capitals and digits", "HTTPS:443/x", "https", false, false, kRefused, kRefused,
     kRefused},
    {"http and digits to HTTPS, then a query", "Http:80?q", "https", false, false, kRefused, kRefused, kRefused},
    {"a longer word and digits is a host", "httpx:8080/x", "http", false, true, "httpx", "8080", "/x"},
    {"another scheme as a Location", "https://secure.example/p", "http", true, false, kRefused, kRefused, kRefused},
    {"a relative Location", "/x", "http", true, false, kRefused, kRefused, kRefused},
    {"a Location without scheme", "localhost:8080/x", "http", true, false, kRefused, kRefused, kRefused},
};

// The lines that a python loop over the URLs prints: body reads each one
// as url, urllib.parse imported.
std::vector<std::string> python_lines(const std::vector<std::string> &urls, const std::string &body) {
    std::string command = "python3 -c 'import sys, urllib.parse\nfor url in sys.argv[1:]:\n" + body + "'";
    for (const std::string &url : urls) command += " '" + url + "'";
    int status = -1;
    std::istringstream out(qeltest::capture_command(command, &status));
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

// How python's urllib.parse reads each URL: "host port uri" a line, the
// host lower-case without brackets, the scheme's port when none is given.
std::vector<std::string> python_readings(const std::vector<std::string> &urls) {
    return python_lines(urls,
                        "    u = urllib.parse.urlsplit(url)\n"
                        "    port = u.port if u.port is not None else {\"http\": 80, \"https\": 443}[u.scheme]\n"
                        "    print(u.hostname, port, (u.path or \"/\") + (\"?\" + u.query if u.query else \"\"))");
}

std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

TEST(HttpUrl, ParseTable) {
    std::vector<std::string> absolute;  // accepted, in a scheme of their own, with a port
    std::vector<std::string> ours;
    for (const UrlCase &k : kCases) {
        SCOPED_TRACE(k.reason);
        const size_t prefix = httpurl::scheme_prefix_length(k.url, k.scheme);
        httpurl::Url url;
        url.host = "unchanged";
        const bool accepted = httpurl::parse(k.url, prefix, k.location, std::string(k.scheme) == "https" ? "443" : "80",
                                             &url);
        EXPECT_EQ(accepted, k.accepted) << k.url;
        if (accepted != k.accepted) continue;
        if (!accepted) {
            EXPECT_EQ(url.host, "unchanged");
            continue;
        }
        EXPECT_EQ(url.host, k.host);
        EXPECT_EQ(url.port, k.port);
        EXPECT_EQ(url.uri, k.uri);
        // The driver reads an empty port as 0, which is no server's: only
        // URLs in a scheme of their own and with a port to go to compare.
        if (prefix == 0 || url.port.empty()) continue;
        absolute.push_back(k.url);
        std::string host = url.host;
        if (host.front() == '[') host = host.substr(1, host.size() - 2);
        const unsigned long port = std::strtoul(url.port.c_str(), nullptr, 10);
        ours.push_back(lower(host) + " " + std::to_string(port) + " " + url.uri);
    }
    // Where an accepted URL goes is where a standard parser says it goes.
    ASSERT_FALSE(absolute.empty());
    EXPECT_EQ(python_readings(absolute), ours);
}

// How python's urllib.parse reads the start of each URL: its scheme and
// whether an authority ("//") follows, one "scheme authority" a line.
std::vector<std::string> python_schemes(const std::vector<std::string> &urls) {
    return python_lines(urls,
                        "    u = urllib.parse.urlsplit(url)\n"
                        "    print(u.scheme or \"-\", \"authority\" if url[len(u.scheme) + 1:].startswith(\"//\") "
                        "else \"-\")");
}

TEST(HttpUrl, ACallersURLInAnotherSchemeIsWhatAStandardParserCallsOne) {
    // Each caller's URL of the table refused without the connection's
    // "scheme://" and without userinfo starts with a scheme that a
    // standard parser reads too: another, or the connection's without an
    // authority.
    std::vector<std::string> urls;
    std::vector<std::string> own;
    for (const UrlCase &k : kCases) {
        if (k.location || k.accepted || std::strchr(k.url, '@') || httpurl::scheme_prefix_length(k.url, k.scheme))
            continue;
        urls.push_back(k.url);
        own.push_back(std::string(k.scheme) + " authority");
    }
    ASSERT_FALSE(urls.empty());
    const std::vector<std::string> schemes = python_schemes(urls);
    ASSERT_EQ(schemes.size(), urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        EXPECT_NE(schemes[i].substr(0, 2), "- ") << urls[i];
        EXPECT_NE(lower(schemes[i]), own[i]) << urls[i];
    }
}

TEST(HttpUrl, SchemePrefix) {
    EXPECT_EQ(httpurl::scheme_prefix_length("HTTP://a/", "http"), 7u);
    EXPECT_EQ(httpurl::scheme_prefix_length("hTtPs://a/", "https"), 8u);
    EXPECT_EQ(httpurl::scheme_prefix_length("https://a/", "http"), 0u);
    EXPECT_EQ(httpurl::scheme_prefix_length("http:/a/", "http"), 0u);
    EXPECT_EQ(httpurl::scheme_prefix_length("http", "http"), 0u);
}

TEST(HttpUrl, HostFieldNamesThePortOnlyWhenNotTheSchemes) {
    struct Case {
        const char *host, *port;
        unsigned default_port;
        const char *field;
    } cases[] = {
        {"a.test", "80", 80, "a.test"},      {"a.test", "080", 80, "a.test"},
        {"a.test", "", 80, "a.test"},        {"a.test", "8080", 80, "a.test:8080"},
        {"a.test", "443", 443, "a.test"},    {"a.test", "80", 443, "a.test:80"},
        {"127.0.0.1", "443", 80, "127.0.0.1:443"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(httpurl::host_field(c.host, c.port, c.default_port), c.field) << c.host << " " << c.port;
}

TEST(HttpUrl, HostWordOfParts) {
    EXPECT_TRUE(httpurl::host_acceptable("www.example.com"));
    EXPECT_TRUE(httpurl::host_acceptable("127.0.0.1"));
    for (const char *bad : {"a.com,25", "a.com 25", "a\tb", "a\nb", "a\x01"})
        EXPECT_FALSE(httpurl::host_acceptable(bad)) << bad;
    EXPECT_TRUE(httpurl::uri_acceptable("/path?q=1"));
    for (const char *bad : {"/a b", "/a\r\nX: y", "/\x7f"}) EXPECT_FALSE(httpurl::uri_acceptable(bad)) << bad;
}

}  // namespace

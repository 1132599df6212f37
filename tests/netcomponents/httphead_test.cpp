// The response head's parse on its own: status line rules, field lines
// (blanks around values, folded lines, NUL and bare CR), line ends, and
// heads that end early.
#include "httphead.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct HeadCase {
    const char *reason;
    std::string head;
    bool accepted;
    int code;
    const char *message;
    Fields fields;
};

// Parses c.head: accepted or refused as c says, then the status and fields
// of an accepted head; a refused one is left empty.
void expect_parse(const HeadCase &c) {
    httphead::Head head;
    const bool ok = httphead::parse(reinterpret_cast<const unsigned char *>(c.head.data()), c.head.size(), &head);
    EXPECT_EQ(ok, c.accepted) << c.reason;
    if (!ok) {
        EXPECT_EQ(head.size(), 0u) << c.reason;
        return;
    }
    if (!c.accepted) return;
    EXPECT_EQ(head.code, c.code) << c.reason;
    EXPECT_EQ(head.reason, c.message) << c.reason;
    Fields fields;
    for (size_t i = 0; i < head.size(); ++i) fields.emplace_back(head.name(i), head.value(i));
    EXPECT_EQ(fields, c.fields) << c.reason;
}

TEST(HttpHead, ParseTable) {
    const HeadCase cases[] = {
        {"plain", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", true, 200, "OK", {{"content-length", "5"}}},
        {"no fields", "HTTP/1.0 204 No Content\r\n\r\n", true, 204, "No Content", {}},
        {"blanks and case", "HTTP/1.1 301 Moved\r\nLOCATION:   http://a/\r\nlocation:http://a/\r\n\r\n", true, 301,
         "Moved", {{"location", "http://a/"}, {"location", "http://a/"}}},
        {"blanks around a value are not part of it",
         "HTTP/1.0 200 OK\r\nX-Tab:\tvalue\r\nLocation: http://h/p \r\nContent-Type: text/plain \t\r\n"
         "X-Inner: a \t b\r\nX-Empty: \t \r\n\r\n",
         true, 200, "OK",
         {{"x-tab", "value"}, {"location", "http://h/p"}, {"content-type", "text/plain"}, {"x-inner", "a \t b"},
          {"x-empty", ""}}},
        {"a folded line continues its field after one SP",
         "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n 6\r\nX-A: a \r\n\t  b\r\n c \r\nX-B:\r\n b\r\nX-C: c\r\n \r\n\r\n",
         true, 200, "OK", {{"content-length", "5 6"}, {"x-a", "a b c"}, {"x-b", "b"}, {"x-c", "c"}}},
        {"a fold after the status line or a line passed over is passed over",
         "HTTP/1.0 200 OK\r\n X: 1\r\ngarbage\r\n more\r\nA: 1\r\n\r\n", true, 200, "OK", {{"a", "1"}}},
        {"a NUL in a value", "HTTP/1.0 200 OK\r\nContent-Length: 5\0 99\r\n\r\n"s, false, 0, "",
         {}},
        {"a NUL in a name", "HTTP/1.0 200 OK\r\nContent-Length\0X: 5\r\n\r\n"s, false, 0, "", {}},
        {"a NUL in a folded line", "HTTP/1.0 200 OK\r\nA: 1\r\n \0\r\n\r\n"s, false, 0, "",
         {}},
        {"a bare CR in a value", "HTTP/1.0 200 OK\r\nA: 1\r2\r\n\r\n", false, 0, "", {}},
        {"a CR before the CR that ends a line", "HTTP/1.0 200 OK\r\nA: 1\r\r\n\r\n", false, 0, "", {}},
        {"a bare CR that begins a field line", "HTTP/1.0 200 OK\r\n\rContent-Length: 5\r\n\r\n", false, 0, "", {}},
        {"a bare CR that begins the line after the status line", "HTTP/1.0 200 OK\r\n\r\r\n\r\n", false, 0, "",
         {}},
        {"a bare CR before the blank line", "HTTP/1.0 200 OK\r\nA: 1\r\n\r\r\n", false, 0, "", {}},
        {"cut short inside the blank line", "HTTP/1.0 200 OK\r\nA: 1\r\n\r", true, 200, "OK", {{"a", "1"}}},
        {"duplicates kept in order", "HTTP/1.0 200 OK\r\nSet-Cookie: a\r\nSet-Cookie: b\r\n\r\n", true, 200, "OK",
         {{"set-cookie", "a"}, {"set-cookie", "b"}}},
        {"line feeds only", "HTTP/1.0 200 OK\nA: 1\n\n", true, 200, "OK", {{"a", "1"}}},
        {"a line without colon is passed over", "HTTP/1.0 200 OK\r\ngarbage\r\nA: 1\r\n\r\n", true, 200, "OK",
         {{"a", "1"}}},
        {"ends inside a field line", "HTTP/1.0 200 OK\r\nA: 1\r\nB: 2", true, 200, "OK", {{"a", "1"}, {"b", "2"}}},
        {"code and nothing after it", "HTTP/1.0 200\r\n\r\n", false, 0, "", {}},
        {"LF at offset 13", "HTTP/1.0 200 \n\r\n", false, 0, "", {}},
        {"not HTTP", "HTTX/1.0 200 OK\r\n\r\n", false, 0, "", {}},
        {"too short", "HTTP/1.0 200", false, 0, "", {}},
        {"no line end after the reason", "HTTP/1.0 200 OK", false, 0, "", {}},
    };
    for (const HeadCase &c : cases) expect_parse(c);
}

// A head of the status line and one field line, which a refused status
// line must not make its reason, nor an accepted one take in.
HeadCase status_case(const char *reason, const std::string &line, bool accepted, int code, const char *message) {
    return {reason, line + "Transfer-Encoding: chunked\r\n\r\n", accepted, code, message,
            accepted ? Fields{{"transfer-encoding", "chunked"}} : Fields{}};
}

TEST(HttpHead, StatusLineTable) {
    // RFC 9112 4: "HTTP/" DIGIT "." DIGIT SP 3DIGIT SP [reason].
    const HeadCase cases[] = {
        status_case("plain", "HTTP/1.1 200 OK\r\n", true, 200, "OK"),
        status_case("any version of two digits", "HTTP/9.0 404 Not Found\r\n", true, 404, "Not Found"),
        status_case("three digits of any value", "HTTP/1.0 999 Later\r\n", true, 999, "Later"),
        status_case("an empty reason", "HTTP/1.1 204 \r\n", true, 204, ""),
        status_case("blanks and a tab in the reason", "HTTP/1.1 200 a \t b \r\n", true, 200, "a \t b "),
        status_case("an LF alone ends the line", "HTTP/1.1 200 OK\n", true, 200, "OK"),
        status_case("a sign before the code", "HTTP/1.1 +200 OK\r\n", false, 0, ""),
        status_case("a minus before the code", "HTTP/1.1 -20 OK\r\n", false, 0, ""),
        status_case("letters in the code", "HTTP/1.1 2xx OK\r\n", false, 0, ""),
        status_case("a code of two digits", "HTTP/1.1 20 OK\r\n", false, 0, ""),
        status_case("a code of four digits", "HTTP/1.1 2000 OK\r\n", false, 0, ""),
        status_case("a version of one digit", "HTTP/2 200 OK\r\n", false, 0, ""),
        status_case("a version without digits", "HTTP/x.y 200 OK\r\n", false, 0, ""),
        status_case("no version", "HTTP 200 OK\r\n", false, 0, ""),
        status_case("the protocol in lower case", "http/1.1 200 OK\r\n", false, 0, ""),
        status_case("two blanks before the code", "HTTP/1.1  200 OK\r\n", false, 0, ""),
        status_case("a tab after the code", "HTTP/1.1 200\tOK\r\n", false, 0, ""),
        status_case("no blank after the code", "HTTP/1.1 200\r\n", false, 0, ""),
        status_case("an empty reason ended by an LF alone", "HTTP/1.1 200 \n", false, 0, ""),
        status_case("a bare CR in the reason", "HTTP/1.1 200 O\rK\r\n", false, 0, ""),
        status_case("a CR before the CR that ends the line", "HTTP/1.1 200 OK\r\r\n", false, 0, ""),
        status_case("a NUL in the reason", "HTTP/1.1 200 O\0K\r\n"s, false, 0, ""),
    };
    for (const HeadCase &c : cases) expect_parse(c);
}

TEST(HttpHead, ControlChecks) {
    EXPECT_FALSE(httphead::has_control("/path?q=1"));
    EXPECT_TRUE(httphead::has_control("/path\r\nX: y"));
    EXPECT_TRUE(httphead::has_control("\x7f"));
}

}  // namespace

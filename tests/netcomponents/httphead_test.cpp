// The response head's parse on its own: status line rules, field lines,
// line ends, and heads that end early.
#include "httphead.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HeadCase {
    const char *reason;
    std::string head;
    bool accepted;
    int code;
    const char *message;
    Fields fields;
};

TEST(HttpHead, ParseTable) {
    const HeadCase cases[] = {
        {"plain", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", true, 200, "OK", {{"content-length", "5"}}},
        {"no fields", "HTTP/1.0 204 No Content\r\n\r\n", true, 204, "No Content", {}},
        {"blanks and case", "HTTP/1.1 301 Moved\r\nLOCATION:   http://a/\r\nlocation:http://a/\r\n\r\n", true, 301,
         "Moved", {{"location", "http://a/"}, {"location", "http://a/"}}},
        {"a tab is kept", "HTTP/1.0 200 OK\r\nX-Tab:\tvalue\r\n\r\n", true, 200, "OK", {{"x-tab", "\tvalue"}}},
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
    for (const HeadCase &c : cases) {
        httphead::Head head;
        const bool ok =
            httphead::parse(reinterpret_cast<const unsigned char *>(c.head.data()), c.head.size(), &head);
        ASSERT_EQ(ok, c.accepted) << c.reason;
        if (!ok) continue;
        EXPECT_EQ(head.code, c.code) << c.reason;
        EXPECT_EQ(head.reason, c.message) << c.reason;
        EXPECT_EQ(head.fields, c.fields) << c.reason;
    }
}

TEST(HttpHead, ControlChecks) {
    EXPECT_FALSE(httphead::has_control("/path?q=1"));
    EXPECT_TRUE(httphead::has_control("/path\r\nX: y"));
    EXPECT_TRUE(httphead::has_control("\x7f"));
}

}  // namespace

// The request side of an HTTP connection: default and own request
// properties, what they may hold, the request methods, the URL split, the
// If-Modified-Since property and the log of refusals.
#include "HttpURLConnectionImpl.h"
#include "SocketImpl.h"
#include "net_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include <string>

namespace {

using nettest::refusal;
using nettest::value_of;
// Run first in its process (as ctest runs each test), the class start-up
// and the socket pool start meet eight threads at once.
TEST(HttpRequest, StartUpsRunOnceUnderConcurrentFirstUse) {
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    std::vector<std::string> agents(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            try {
                HttpURLConnectionImpl c;
                SocketImpl s;
                agents[i] = value_of(c.getRequestProperty("User-Agent"));
                ++made;
            } catch (const CORBA::SystemException &) {
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(made.load(), kThreads);
    for (const std::string &agent : agents) EXPECT_EQ(agent, "Orvane Application Client/1.0.0");
    EXPECT_EQ(SocketImpl::poolCount(), 0);
}

TEST(HttpRequest, NewConnectionCarriesTheDefaults) {
    HttpURLConnectionImpl c;
    EXPECT_EQ(value_of(c.getRequestProperty("User-Agent")), "Orvane Application Client/1.0.0");
    EXPECT_EQ(value_of(c.getRequestProperty("Connection")), "Keep-Alive");
    EXPECT_EQ(value_of(c.getRequestProperty("connection")), "<null>");  // names keep their case
    EXPECT_EQ(value_of(c.getDefaultRequestProperty("User-Agent")), "Orvane Application Client/1.0.0");
    CORBA::String_var method(c.getRequestMethod());
    EXPECT_STREQ(method.in(), "GET");
    CORBA::String_var protocol(c.getProtocol());
    EXPECT_STREQ(protocol.in(), "HTTP/1.0");
    EXPECT_TRUE(c.getDoInput());
    EXPECT_FALSE(c.getDoOutput());
    EXPECT_TRUE(c.getFollowRedirects());
}

TEST(HttpRequest, PropertiesReplaceInPlaceAndRefuseBadText) {
    HttpURLConnectionImpl c;
    c.setRequestProperty("X-Test", "one");
    c.setRequestProperty("X-Test", "two");
    EXPECT_EQ(value_of(c.getRequestProperty("X-Test")), "two");
    c.setRequestProperty("x-test", "three");
    EXPECT_EQ(value_of(c.getRequestProperty("X-Test")), "two");
    EXPECT_EQ(value_of(c.getRequestProperty("x-test")), "three");

    using IP = NetComponents_InvalidPropertyException;
    using IV = NetComponents_InvalidValueException;
    EXPECT_EQ(refusal<IP>([&] { c.setRequestProperty("", "v"); }), "Property must be non-null and non-empty");
    EXPECT_EQ(refusal<IP>([&] { c.setRequestProperty(nullptr, "v"); }), "Property must be non-null and non-empty");
    EXPECT_EQ(refusal<IV>([&] { c.setRequestProperty("X", ""); }), "Value must be non-null and non-empty");
    EXPECT_EQ(refusal<IP>([&] { delete c.getRequestProperty(""); }), "Property must be non-null and non-empty");
    // Nothing may add a line to the request head.
    for (const char *bad : {"a\r\nInjected: 1", "a\nb", "a\rb", "a\tb", "a\x7f"}) {
        EXPECT_EQ(refusal<IV>([&] { c.setRequestProperty("X", bad); }), "Value must not contain control characters");
        EXPECT_EQ(refusal<IP>([&] { c.setRequestProperty(bad, "v"); }), "Property must not contain control characters");
        EXPECT_EQ(refusal<IV>([&] { c.setDefaultRequestProperty("X", bad); }),
                  "Value must not contain control characters");
    }
    EXPECT_EQ(value_of(c.getRequestProperty("X")), "<null>");
    // A name is a token: nothing that would change the line it stands in.
    for (const char *bad : {"X-B: b", "X B", "X:", "(x)", "a/b", "a\"b", "caf\xc3\xa9", "{x}"}) {
        EXPECT_EQ(refusal<IP>([&] { c.setRequestProperty(bad, "v"); }), "Property must be non-null and non-empty")
            << bad;
        EXPECT_EQ(refusal<IP>([&] { c.setDefaultRequestProperty(bad, "v"); }),
                  "Property must be non-null and non-empty")
            << bad;
        EXPECT_EQ(value_of(c.getDefaultRequestProperty(bad)), "<null>") << bad;
    }
}

TEST(HttpRequest, MethodsFromTheTableOnly) {
    HttpURLConnectionImpl c;
    for (const char *m : {"GET", "post", "Head", "OPTIONS", "put", "DELETE", "trace"}) {
        c.setRequestMethod(m);
        CORBA::String_var stored(c.getRequestMethod());
        EXPECT_STREQ(stored.in(), m);
    }
    nettest::ScopedEnv level("HTTP_LOG_LEVEL", "2");
    HttpURLConnectionImpl logged;
    nettest::LogCapture log;
    EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { logged.setRequestMethod("CONNECT"); }),
              "Invalid request method");
    EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { logged.setRequestMethod(nullptr); }),
              "Invalid request method");
    EXPECT_TRUE(log.contains("NetComponents::ProtocolException: 0 - Invalid request method"));
}

struct UrlCase {
    const char *url;
    bool accepted;
    const char *host, *port, *uri;
};

TEST(HttpRequest, UrlSplit) {
    const UrlCase cases[] = {
        {"http://example.com:8080/a/b?c=d", true, "example.com", "8080", "/a/b?c=d"},
        {"HTTP://example.com/", true, "example.com", "80", "/"},
        {"HtTp://example.com/x:y", true, "example.com", "80", "/x:y"},
        {"http://example.com:/x", true, "example.com", "", "/x"},
        {"example.com:81/x", true, "example.com", "81", "/x"},
        // Another scheme would be taken for the host.
        {"HTTPS://secure.example/p", false, nullptr, nullptr, nullptr},
        // The fragment is the client's own: from the first '#' on, it is left out.
        {"http://example.com/a?b=c#frag#more", true, "example.com", "80", "/a?b=c"},
        {"http://example.com/#", true, "example.com", "80", "/"},
        {"http://example.com:81#x/y", false, nullptr, nullptr, nullptr},
        // The host is the authority's, after no userinfo and before its port.
        {"http://b.example.test:8081@a.example.test:8082/", false, nullptr, nullptr, nullptr},
        {"http://127.0.0.1:8080?@b.example.test/x", true, "127.0.0.1", "8080", "/?@b.example.test/x"},
        {"http://a.example.test:8080x/", false, nullptr, nullptr, nullptr},
        {"http://example.com:8080", false, nullptr, nullptr, nullptr},
        {"http:///path", false, nullptr, nullptr, nullptr},
        // The host word must not end early in the driver's address text.
        {"http://a.com,25/x", false, nullptr, nullptr, nullptr},
        {"http://a.com 25/x", false, nullptr, nullptr, nullptr},
        {"http://a.com\t/x", false, nullptr, nullptr, nullptr},
        {"http://a.com/x\r\nInjected: 1", false, nullptr, nullptr, nullptr},
        {"http://a.com:80\n/x", false, nullptr, nullptr, nullptr},
        // A blank in the path or query would add a word to the request line.
        {"http://a.com/ok HTTP/1.1", false, nullptr, nullptr, nullptr},
        {"http://a.com/find?q=a b", false, nullptr, nullptr, nullptr},
    };
    for (const UrlCase &u : cases) {
        HttpURLConnectionImpl c;
        const std::string refused = refusal<NetComponents_InvalidPropertyException>([&] { c.setURL(u.url); });
        if (!u.accepted) {
            EXPECT_EQ(refused, "Properties machine_name, port and uri must be non-null and non-empty") << u.url;
            continue;
        }
        EXPECT_EQ(refused, "<not refused>") << u.url;
        CORBA::String_var host(c.getHost()), port(c.getPort()), uri(c.getURI());
        EXPECT_STREQ(host.in(), u.host) << u.url;
        EXPECT_STREQ(port.in(), u.port) << u.url;
        EXPECT_STREQ(uri.in(), u.uri) << u.url;
    }
    HttpURLConnectionImpl c;
    c.setURLByPart("h", "", "");
    EXPECT_EQ(refusal<NetComponents_InvalidPropertyException>([&] { c.setURLByPart("h", "80", "/a b"); }),
              "Properties machine_name, port and uri must be non-null and non-empty");
    EXPECT_EQ(refusal<NetComponents_InvalidPropertyException>([&] { c.setURLByPart("", "80", "/"); }),
              "Properties machine_name, port and uri must be non-null and non-empty");
}

TEST(HttpRequest, IfModifiedSince) {
    HttpURLConnectionImpl c;
    XDT_TimeInstant t;
    t.datePart = {1994, 13, 6};
    c.setIfModifiedSince(t);
    EXPECT_EQ(value_of(c.getRequestProperty("If-Modified-Since")), "<null>");
    XDT::TimeInstant_var kept(c.getIfModifiedSince());
    EXPECT_EQ(kept->datePart.month, 13);
    nettest::set_instant(t, 1994, 11, 6, 8, 49, 37);
    c.setIfModifiedSince(t);
    EXPECT_EQ(value_of(c.getRequestProperty("If-Modified-Since")), "6 Nov 1994 08:49:37 UT");
}

TEST(HttpRequest, DefaultPropertyReachesLaterConnections) {
    HttpURLConnectionImpl setter;
    setter.setDefaultRequestProperty("X-Default", "everywhere");
    EXPECT_EQ(value_of(setter.getRequestProperty("X-Default")), "everywhere");
    HttpURLConnectionImpl later;
    EXPECT_EQ(value_of(later.getRequestProperty("X-Default")), "everywhere");
    EXPECT_EQ(value_of(later.getDefaultRequestProperty("X-Default")), "everywhere");
    setter.setDefaultUseCaches(1);
    HttpURLConnectionImpl cached;
    EXPECT_TRUE(cached.getUseCaches());
    setter.setDefaultUseCaches(0);
}

}  // namespace

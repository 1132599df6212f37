// HTTP/1.0 exchanges against nginx on loopback (GET and POST, headers,
// status codes, a large file whole, keep-alive reuse, redirects, dates as
// python's email.utils reads them) and against the odd-case python server
// (a redirect without Location, a bad status line, a head without end, a
// kept-alive connection that the server closes, a body that ends with the
// connection, Content-Length values that frame no body, a refused head
// that ends its exchange, a body too long to hold, a large body held once
// in the pages its length needs, credentials and redirects to another host
// or port, a Location with a blank, a URL's authority read alike from the
// caller and from a Location, a second exchange on one object, an answer
// left unread never pooled for the next request, transfer codings,
// interim answers, blanks around values, folded and NUL-holding field
// lines); and the interface as its skeleton serves it.
#include "HttpURLConnectionImpl.h"
#include "HttpURLConnection_skel.h"
#include "SocketImpl.h"
#include "httpdate.h"
#include "httphead.h"
#include "library_components.h"
#include "net_fixture.h"
#include "child.h"
#include "orb_call.h"
#include "qelhandles.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (its header does not come with every
// compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace {

// The allocations of this process while a count runs: seen through the
// sanitizer's hook in the ASan build, through this program's own malloc
// otherwise.
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};

void note_allocation() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
namespace {
const int g_count_hooks = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void *, size_t) { note_allocation(); }, [](const volatile void *) {});
}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t size);
void *malloc(size_t size) noexcept {
    note_allocation();
    return __libc_malloc(size);
}
}  // extern "C"
#endif

namespace {

using nettest::body_of;
using nettest::refusal;
using nettest::value_of;
using qeltest::Value;

class HttpExchange : public qeltest::SharedSetUpTest<HttpExchange> {
public:
    static void PrepareSuite() {
        nettest::register_components();
        nginx_.reset(new nettest::Nginx);
        ASSERT_TRUE(nginx_->started());
        odd_.reset(new nettest::OddServer);
        ASSERT_TRUE(odd_->started());
    }
    static std::unique_ptr<nettest::Nginx> nginx_;
    static std::unique_ptr<nettest::OddServer> odd_;
};
std::unique_ptr<nettest::Nginx> HttpExchange::nginx_;
std::unique_ptr<nettest::OddServer> HttpExchange::odd_;

// email.utils.parsedate_tz of text as "y m d H M S".
std::string python_date(const std::string &text) {
    int status = -1;
    std::string out = qeltest::capture_command(
        "python3 -c 'import email.utils,sys; t=email.utils.parsedate_tz(sys.argv[1]); print(\" \".join(str(v) for v in "
        "t[:6]))' '" + text + "'",
        &status);
    EXPECT_EQ(status, 0) << text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string text_of(const XDT_TimeInstant &t) {
    return std::to_string(t.datePart.year) + " " + std::to_string(t.datePart.month) + " " +
           std::to_string(t.datePart.day) + " " + std::to_string(t.timePart.hour) + " " +
           std::to_string(t.timePart.minute) + " " + std::to_string(t.timePart.second);
}

TEST_F(HttpExchange, GetWithHeadersAndDates) {
    HttpURLConnectionImpl c;
    c.setURL(nginx_->url("/hello.txt").c_str());
    c.setRequestProperty("X-Test", "value 1");
    c.connect();
    EXPECT_TRUE(c.isConnected());  // doInput: the caller reads the body
    EXPECT_EQ(c.getResponseCode(), 200);
    EXPECT_EQ(value_of(c.getResponseMessage()), "OK");
    EXPECT_EQ(value_of(c.getContentType()), "text/plain");
    EXPECT_EQ(c.getContentLength(), 13);
    EXPECT_EQ(body_of(c.getContent()), "hello, world\n");
    EXPECT_EQ(value_of(c.getHeaderFieldByLong(-1)), "<null>");
    EXPECT_EQ(value_of(c.getHeaderFieldByLong(1000)), "<null>");
    EXPECT_EQ(value_of(c.getHeaderFieldName(0)), "server");
    EXPECT_EQ(value_of(c.getHeaderFieldByString("CONTENT-type")), "text/plain");
    EXPECT_EQ(c.getHeaderFieldInt("X-Absent", 42), 42);

    for (const char *field : {"Date", "Last-Modified"}) {
        const std::string raw = value_of(c.getHeaderFieldByString(field));
        ASSERT_NE(raw, "<null>") << field;
        XDT_TimeInstant fallback;
        XDT::TimeInstant_var t(c.getHeaderFieldDate(field, fallback));
        EXPECT_EQ(text_of(*t.in()), python_date(raw)) << raw;
    }
    XDT::TimeInstant_var date(c.getDate());
    EXPECT_GE(date->datePart.year, 2020);
    XDT::TimeInstant_var expires(c.getExpiration());  // absent: the zero instant
    EXPECT_EQ(text_of(*expires.in()), "0 0 0 0 0 0");
    c.disconnect();
    EXPECT_FALSE(c.isConnected());

    const std::vector<std::string> lines = nginx_->access_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("\"GET /hello.txt HTTP/1.0\" \"Orvane Application Client/1.0.0\" \"value 1\""),
              std::string::npos)
        << lines.back();
}

TEST_F(HttpExchange, StatusCodesAndRedirectsThatAreNotFollowed) {
    struct Case {
        const char *path;
        int code;
    } cases[] = {{"/teapot", 418}, {"/missing.txt", 404}, {"/see-other", 303}};
    for (const Case &k : cases) {
        HttpURLConnectionImpl c;
        c.setURL(nginx_->url(k.path).c_str());
        c.setDoInput(0);  // connect reads the body and releases the socket
        c.connect();
        EXPECT_FALSE(c.isConnected());
        EXPECT_EQ(c.getResponseCode(), k.code) << k.path;
    }
    HttpURLConnectionImpl c;
    c.setURL(nginx_->url("/r1").c_str());
    c.setFollowRedirects(0);
    c.connect();
    EXPECT_EQ(c.getResponseCode(), 302);
    EXPECT_EQ(value_of(c.getHeaderFieldByString("Location")), nginx_->url("/hello.txt"));
    c.disconnect();
}

TEST_F(HttpExchange, RedirectsFourFollowedTheFifthRefused) {
    HttpURLConnectionImpl four;
    four.setURL(nginx_->url("/r4").c_str());
    four.connect();
    EXPECT_EQ(four.getResponseCode(), 200);
    EXPECT_EQ(body_of(four.getContent()), "hello, world\n");
    CORBA::String_var uri(four.getURI());
    EXPECT_STREQ(uri.in(), "/hello.txt");
    four.disconnect();

    HttpURLConnectionImpl five;
    five.setURL(nginx_->url("/r5").c_str());
    EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { five.connect(); }), "Maximum redirects of 5 exceeded");
    EXPECT_TRUE(five.isConnected());
    EXPECT_EQ(five.getResponseCode(), 302);
    five.disconnect();
}

TEST_F(HttpExchange, PostBodyThroughTheOutputStream) {
    HttpURLConnectionImpl c;
    nettest::post_through_output_stream(c, *nginx_);
}

TEST_F(HttpExchange, LargeFileWhole) {
    HttpURLConnectionImpl c;
    nettest::fetch_large_file(c, *nginx_, 600, 600 * 1024 + 17);
}

TEST_F(HttpExchange, KeepAliveReusesThePooledConnection) {
    std::string first_connection;
    int first_count = 0;
    int pooled = 0;
    for (int i = 0; i < 2; ++i) {
        HttpURLConnectionImpl c;
        c.setURL(nginx_->url("/hello.txt").c_str());
        c.connect();
        EXPECT_EQ(value_of(c.getHeaderFieldByString("Connection")), "keep-alive");
        EXPECT_EQ(body_of(c.getContent()), "hello, world\n");
        c.disconnect();
        const std::string line = nginx_->access_lines().back();
        const std::string connection = line.substr(0, line.find(' '));
        const int count = std::atoi(line.c_str() + connection.size() + 1);
        if (i == 0) {
            first_connection = connection;
            first_count = count;
            pooled = SocketImpl::poolCount();
            EXPECT_GE(pooled, 1);
        } else {
            // The second request went on the same connection, taken from the pool.
            EXPECT_EQ(connection, first_connection) << line;
            EXPECT_EQ(count, first_count + 1) << line;
            EXPECT_EQ(SocketImpl::poolCount(), pooled);
        }
    }
    const int before = SocketImpl::poolCount();
    // A HEAD answer has no body: nothing is read for it, and it is whole.
    HttpURLConnectionImpl head;
    head.setURL(nginx_->url("/hello.txt").c_str());
    head.setRequestMethod("HEAD");
    head.setDoInput(0);
    head.connect();
    EXPECT_EQ(head.getContentLength(), 13);
    EXPECT_EQ(body_of(head.getContent()), "");
    EXPECT_EQ(SocketImpl::poolCount(), before);  // taken from the pool and saved again
}

TEST_F(HttpExchange, SettersRefusedWhileConnected) {
    HttpURLConnectionImpl c;
    c.setURL(nginx_->url("/hello.txt").c_str());
    c.connect();
    using IA = NetComponents_IllegalAccessException;
    EXPECT_EQ(refusal<IA>([&] { c.setDoInput(1); }), "setDoInput must be called before HttpURLConnection is connected");
    EXPECT_EQ(refusal<IA>([&] { c.setRequestMethod("GET"); }),
              "Request method must be set before HttpURLConnection gets content");
    EXPECT_EQ(refusal<IA>([&] { c.setRequestProperty("A", "b"); }),
              "Request properties must be set before HttpURLConnection is connected");
    EXPECT_EQ(refusal<IA>([&] { c.setURL("http://x/"); }),
              "Request properties must be set before HttpURLConnection is connected");
    c.disconnect();
    c.setRequestMethod("GET");
}

TEST_F(HttpExchange, OddServers) {
    struct Case {
        const char *path;
        const char *message;
    } cases[] = {
        {"/noloc", "Server sent a redirect, but did not send a location to redirect to"},
        {"/badstatus", "Server headers are not well-formed HTTP"},
        {"/endless", "Server headers are not well-formed HTTP"},
    };
    for (const Case &k : cases) {
        HttpURLConnectionImpl c;
        c.setURL(odd_->url(k.path).c_str());
        EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { c.connect(); }), k.message) << k.path;
        c.disconnect();
    }
}

TEST_F(HttpExchange, KeptAliveConnectionClosedByTheServer) {
    const int before = SocketImpl::poolCount();
    {
        HttpURLConnectionImpl c;
        c.setURL(odd_->url("/closekeep").c_str());
        c.connect();
        EXPECT_EQ(body_of(c.getContent()), "bye");
        c.disconnect();
    }
    EXPECT_EQ(SocketImpl::poolCount(), before + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HttpURLConnectionImpl again;
    again.setURL(odd_->url("/keep").c_str());
    again.connect();
    EXPECT_EQ(body_of(again.getContent()), "kept");
    again.disconnect();
    EXPECT_EQ(SocketImpl::poolCount(), before + 1);  // the closed one went, the new one was saved
}

TEST_F(HttpExchange, BodyWithoutLengthIsReadToTheClose) {
    // Longer than one read and than the first buffer, and empty.
    for (int n : {0, 5, 300 * 1024 + 7}) {
        const std::string expected = qeltest::capture_command(nettest::odd_server_command("body " + std::to_string(n)));
        ASSERT_EQ(expected.size(), size_t(n));
        for (bool read_by_connect : {true, false}) {
            const int before = SocketImpl::poolCount();
            HttpURLConnectionImpl c;
            c.setURL(odd_->url("/to-close/" + std::to_string(n)).c_str());
            c.setRequestMethod("POST");  // a new connection, not one from the pool
            c.setDoInput(read_by_connect ? 0 : 1);
            c.connect();
            EXPECT_EQ(c.getContentLength(), -1);
            EXPECT_TRUE(body_of(c.getContent()) == expected) << n;
            EXPECT_EQ(value_of(c.getHeaderFieldByString("Connection")), "keep-alive");
            c.disconnect();
            // Its end was the connection's: it is not kept, keep-alive or not.
            EXPECT_EQ(SocketImpl::poolCount(), before) << n;
        }
    }
}

using nettest::kBadHead;
using nettest::raw_path;

// How many /raw connections their clients have closed so far.
long raw_closed(const nettest::OddServer &odd) {
    HttpURLConnectionImpl c;
    c.setURL(odd.url("/raw-closed").c_str());
    c.setDoInput(0);
    c.connect();
    return std::atol(body_of(c.getContent()).c_str());
}

// Waits until the odd server has seen n /raw connections closed.
bool raw_closed_reaches(const nettest::OddServer &odd, long n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (raw_closed(odd) < n) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(HttpExchange, AContentLengthMustFrameTheBody) {
    // Each answer is followed by "hello"; a refused one ends its connection.
    struct Case {
        const char *fields;
        bool accepted;  // then with a length of 5
    } cases[] = {
        {"Content-Length: 5\r\n", true},
        {"Content-Length:   5  \r\n", true},
        {"Content-Length:\t5\t\r\n", true},
        {"Content-Length: 5\r\ncontent-length: 005\r\n", true},
        {"Content-Length: 1 0\r\n", false},
        {"Content-Length: 1e3\r\n", false},
        {"Content-Length: 10x\r\n", false},
        {"Content-Length: 0x10\r\n", false},
        {"Content-Length:\r\n", false},
        {"Content-Length: abc\r\n", false},
        {"Content-Length: -5\r\n", false},
        {"Content-Length: +5\r\n", false},
        {"Content-Length: 5, 5\r\n", false},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", false},
    };
    long closed = raw_closed(*odd_);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fields);
        const std::string answer = std::string("HTTP/1.0 200 OK\r\n") + k.fields + "\r\nhello";
        HttpURLConnectionImpl c;
        c.setURL(odd_->url(raw_path("raw", answer)).c_str());
        c.setDoInput(0);
        if (k.accepted) {
            c.connect();
            EXPECT_EQ(c.getContentLength(), 5);
            EXPECT_EQ(body_of(c.getContent()), "hello");
        } else {
            EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { c.connect(); }), kBadHead);
        }
        // Released either way; the refused one before its answer's end.
        EXPECT_FALSE(c.isConnected());
        EXPECT_TRUE(raw_closed_reaches(*odd_, ++closed));
    }
}

TEST_F(HttpExchange, AnswersAreFramedAsTheStandardsSay) {
    // Each answer is followed by "hello" or framing octets; a refused one
    // ends its connection, and so does each other one (no keep-alive, or
    // a refusal that must not leave it pooled).
    using namespace std::string_literals;
    const std::string hello = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        const char *reason;
        std::string answer;
        int code;  // 0: refused
        const char *content_type;
    } cases[] = {
        {"chunked", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, ""},
        {"chunked beside a length, kept alive",
         "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n"
         "5\r\nhello\r\n",
         0, ""},
        {"two codings", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip, chunked\r\n\r\nhello", 0, ""},
        {"identity beside the length",
         "HTTP/1.0 200 OK\r\nTransfer-Encoding: Identity\r\nContent-Length: 5\r\n\r\nhello", 200, "<null>"},
        {"a folded length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n 6\r\n\r\nhello", 0, ""},
        {"a NUL in the length", "HTTP/1.0 200 OK\r\nContent-Length: 5\0 99\r\n\r\nhello"s, 0, ""},
        {"blanks around values",
         "HTTP/1.0 200 OK\r\nContent-Length: 5 \r\nContent-Type:\ttext/plain \t\r\n\r\nhello", 200, "text/plain"},
        {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + hello, 200, "<null>"},
        {"102 and 103 with fields first",
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\nContent-Length: 9\r\n\r\n" + hello,
         200, "<null>"},
        {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + hello, 0, ""},
    };
    long closed = raw_closed(*odd_);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reason);
        HttpURLConnectionImpl c;
        c.setURL(odd_->url(raw_path("raw", k.answer)).c_str());
        c.setDoInput(0);
        if (k.code) {
            c.connect();
            EXPECT_EQ(c.getResponseCode(), k.code);
            EXPECT_EQ(c.getContentLength(), 5);
            EXPECT_EQ(body_of(c.getContent()), "hello");
            EXPECT_EQ(value_of(c.getContentType()), k.content_type);
        } else {
            EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { c.connect(); }), kBadHead);
            EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { body_of(c.getContent()); }), kBadHead);
        }
        EXPECT_FALSE(c.isConnected());
        EXPECT_TRUE(raw_closed_reaches(*odd_, ++closed));
    }
    // A chunked answer read by the caller: no framing octet reaches it.
    HttpURLConnectionImpl c;
    c.setURL(odd_->url(raw_path("raw", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"))
                 .c_str());
    EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { c.connect(); }), kBadHead);
    EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { CORBA::release(c.getInputStream()); }), kBadHead);
    EXPECT_TRUE(raw_closed_reaches(*odd_, ++closed));
}

TEST_F(HttpExchange, InterimAnswersCountAgainstOneBound) {
    nettest::interim_answers_are_bounded([] { return std::make_unique<HttpURLConnectionImpl>(); }, *odd_);
}

TEST_F(HttpExchange, AnInterimAnswerIsNeverTheAnswer) {
    nettest::interim_answer_then_a_failed_read([] { return std::make_unique<HttpURLConnectionImpl>(); }, *odd_);
}

TEST_F(HttpExchange, ALocationWithBlanksAroundItIsFollowed) {
    for (const char *blanks : {" ", "\t", " \t "}) {
        SCOPED_TRACE(std::string("\"") + blanks + "\"");
        const std::string answer = "HTTP/1.0 302 Found\r\nLocation:\t" + odd_->url("/keep") + blanks +
                                   "\r\nContent-Length: 0\r\n\r\n";
        HttpURLConnectionImpl c;
        c.setURL(odd_->url(raw_path("raw", answer)).c_str());
        c.connect();
        EXPECT_EQ(c.getResponseCode(), 200);
        EXPECT_EQ(body_of(c.getContent()), "kept");
        c.disconnect();
    }
}

TEST_F(HttpExchange, ARefusedHeadEndsTheExchange) {
    // A well-formed answer waits behind the refused head: no later
    // operation may read on, nor start another exchange.
    const std::string next = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string heads[] = {
        "HTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Length: 1e3\r\n\r\n",
    };
    long closed = raw_closed(*odd_);
    for (const std::string &head : heads) {
        for (bool do_output : {false, true}) {
            SCOPED_TRACE(head + (do_output ? " after the request body" : ""));
            nettest::LogCapture log;
            std::unique_ptr<HttpURLConnectionImpl> c;
            {
                nettest::ScopedEnv level("HTTP_LOG_LEVEL", "4");
                c.reset(new HttpURLConnectionImpl);
            }
            c->setURL(odd_->url(raw_path("raw", head + next)).c_str());
            c->setDoOutput(do_output);
            using PE = NetComponents_ProtocolException;
            if (do_output) {
                c->connect();
                EXPECT_EQ(refusal<PE>([&] { c->getResponseCode(); }), kBadHead);
            } else {
                EXPECT_EQ(refusal<PE>([&] { c->connect(); }), kBadHead);
            }
            EXPECT_FALSE(c->isConnected());
            const size_t refused_at = log.lines().size();
            EXPECT_EQ(refusal<PE>([&] { c->getResponseCode(); }), kBadHead);
            EXPECT_EQ(refusal<PE>([&] { c->getContentLength(); }), kBadHead);
            EXPECT_EQ(refusal<PE>([&] { value_of(c->getHeaderFieldByLong(0)); }), kBadHead);
            EXPECT_EQ(refusal<PE>([&] { body_of(c->getContent()); }), kBadHead);
            EXPECT_EQ(refusal<PE>([&] { CORBA::release(c->getInputStream()); }), kBadHead);
            EXPECT_EQ(refusal<PE>([&] { CORBA::release(c->getErrorStream()); }), kBadHead);
            const std::vector<std::string> lines = log.lines();
            for (size_t i = refused_at; i < lines.size(); ++i)
                EXPECT_NE(lines[i].find("NetComponents::ProtocolException: 0 - "), std::string::npos) << lines[i];
            // The server sees the connection end while the object lives.
            EXPECT_TRUE(raw_closed_reaches(*odd_, ++closed));
            // A new exchange starts afresh.
            c->setDoOutput(0);
            c->setURL(odd_->url("/keep").c_str());
            c->connect();
            EXPECT_EQ(c->getResponseCode(), 200);
            EXPECT_EQ(body_of(c->getContent()), "kept");
            c->disconnect();
        }
    }
}

TEST_F(HttpExchange, ABodyTooLongToHoldIsRefusedBeforeItIsRead) {
    // As a body without length that grows past 2^31-1 octets; the server
    // sends five and closes, so a read of them would end in a cut.
    const int before = SocketImpl::poolCount();
    for (const char *length : {"2147483648", "4294967312"}) {
        for (bool read_by_connect : {true, false}) {
            SCOPED_TRACE(std::string(length) + (read_by_connect ? " read by connect" : " read by getContent"));
            const std::string answer = std::string("HTTP/1.0 200 OK\r\nContent-Length: ") + length +
                                       "\r\nConnection: keep-alive\r\n\r\nhello";
            HttpURLConnectionImpl c;
            c.setURL(odd_->url(raw_path("raw-close", answer)).c_str());
            c.setRequestMethod("POST");  // a new connection, not one from the pool
            c.setDoInput(read_by_connect ? 0 : 1);
            if (read_by_connect) {
                EXPECT_THROW(c.connect(), CORBA::IMP_LIMIT);
            } else {
                c.connect();
                EXPECT_THROW(c.getContent(), CORBA::IMP_LIMIT);
            }
            EXPECT_EQ(c.getContentLength(), -1);
            EXPECT_EQ(value_of(c.getHeaderFieldByString("Content-Length")), length);
            EXPECT_THROW(c.getContent(), CORBA::IMP_LIMIT);
            c.disconnect();
            EXPECT_EQ(SocketImpl::poolCount(), before);
        }
    }
}

// A connection that shows the pages its long body holds.
class BodyPages : public HttpURLConnectionImpl {
public:
    size_t capacity() const { return contentBlock.capacity(); }
};

TEST_F(HttpExchange, ALongBodyTakesPagesForItsLengthOnly) {
    // Just over a doubling of the first block, where the system gives no
    // page back: the body whole, in the pages its length rounds up to.
    const size_t length = 2 * 1024 * 1024 + 1;
    const std::string expected =
        qeltest::capture_command(nettest::odd_server_command("body " + std::to_string(length)));
    ASSERT_EQ(expected.size(), length);
    const std::string answer = qeltest::run_in_child([&]() -> std::string {
        if (!nettest::refuse_remaps_that_do_not_grow()) return "no filter";
        try {
            BodyPages c;
            c.setURL(odd_->url("/sized/" + std::to_string(length)).c_str());
            c.setRequestMethod("POST");  // not a connection of the parent's pool
            c.setDoInput(0);
            c.connect();
            const std::string body = body_of(c.getContent());
            return std::string(body == expected ? "as sent" : "altered") + ", " + std::to_string(c.capacity());
        } catch (const CORBA::SystemException &e) {
            return std::string("raised ") + e.name();
        }
    });
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(answer, "as sent, " + std::to_string((length + page - 1) / page * page));
}

// How many allocations call made.
size_t allocations_during(const std::function<void()> &call) {
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_GT(g_count_hooks, 0);
#endif
    g_allocations = 0;
    g_counting = true;
    call();
    g_counting = false;
    return g_allocations.load();
}

TEST_F(HttpExchange, AHeadAtTheLimitIsCollectedInWorkLinearInItsLength) {
    // 13,002 fields in 65,062 octets, within the 64 KiB limit of a head.
    constexpr int kLines = 13000;
    HttpURLConnectionImpl c;
    c.setURL(odd_->url("/fields/" + std::to_string(kLines)).c_str());
    const size_t allocations = allocations_during([&] { c.connect(); });
    EXPECT_EQ(c.getResponseCode(), 200);
    // Reading a line takes two requests of the socket, about four
    // allocations each, and collecting it none: a copy of each name and
    // value would take two more a line, a collection that copied the
    // fields before each new one about kLines * kLines.
    EXPECT_GT(allocations, size_t(kLines));
    EXPECT_LT(allocations, size_t(kLines) * 10) << allocations;
    EXPECT_EQ(value_of(c.getHeaderFieldName(0)), "content-length");
    EXPECT_EQ(value_of(c.getHeaderFieldName(1)), "connection");
    int wrong = 0;
    for (int i = 0; i < kLines; ++i) {
        const std::string name = value_of(c.getHeaderFieldName(i + 2));
        const std::string value = value_of(c.getHeaderFieldByLong(i + 2));
        if (name != std::string(1, char('a' + i % 26)) || value != std::to_string(i % 10)) {
            if (++wrong <= 3) ADD_FAILURE() << "field " << i + 2 << ": " << name << " = " << value;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(value_of(c.getHeaderFieldByLong(kLines + 2)), "<null>");
    EXPECT_EQ(body_of(c.getContent()), "ok");
    c.disconnect();
}

TEST(HttpHeadParse, AHeadOfManyFieldsTakesAFewAllocationsInAll) {
    // Every name and value in one block: none of the 13,000 fields costs
    // an allocation of its own, nor a copy of those before it.
    std::string head = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < 13000; ++i) head += std::string(1, char('a' + i % 26)) + ":" + std::to_string(i % 10) + "\r\n";
    head += "\r\n";
    httphead::Head parsed;
    bool ok = false;
    const size_t allocations = allocations_during([&] {
        ok = httphead::parse(reinterpret_cast<const unsigned char *>(head.data()), head.size(), &parsed);
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(parsed.size(), 13000u);
    EXPECT_STREQ(parsed.name(12999), "z");
    EXPECT_STREQ(parsed.value(12999), "9");
    EXPECT_LE(allocations, 3u);
}

// A field of /proc/self/status in kB.
long status_kb(const char *field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer freed blocks stay resident in its
// quarantine: the peak of the live heap stands for the resident peak.
std::atomic<size_t> g_heap_peak{0};

void note_heap_peak(const volatile void *, size_t) {
    const size_t now = __sanitizer_get_current_allocated_bytes();
    size_t peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
}

// Starts the peak at the present size; the present size in kB.
long start_memory_peak_kb() {
    g_heap_peak = __sanitizer_get_current_allocated_bytes();
    __sanitizer_install_malloc_and_free_hooks(note_heap_peak, [](const volatile void *) {});
    return long(g_heap_peak.load() / 1024);
}
long memory_peak_kb() { return long(g_heap_peak.load() / 1024); }
#else
// Starts the peak at the present size; the present size in kB.
long start_memory_peak_kb() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb("VmRSS:");
}
long memory_peak_kb() { return status_kb("VmHWM:"); }
#endif

TEST_F(HttpExchange, LargeBodyIsHeldOnce) {
    constexpr long kLength = 200L * 1024 * 1024;
    const std::string length = std::to_string(kLength);
    std::string expected = qeltest::capture_command(nettest::odd_server_command("sha256 " + length));
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    ASSERT_EQ(expected.size(), 64u);
    // In a process of its own, so that nothing else moves its peak.
    const std::string answer = qeltest::run_in_child([&]() -> std::string {
        try {
            const long start_kb = start_memory_peak_kb();
            HttpURLConnectionImpl c;
            c.setURL(odd_->url("/sized/" + length).c_str());
            c.setDoInput(0);
            c.connect();
            const long growth_kb = memory_peak_kb() - start_kb;  // what reading and holding it took
            XDT::Binary_var body(c.getContent());  // the caller's own copy
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int digest_length = 0;
            EVP_Digest(body->get_buffer(), body->length(), digest, &digest_length, EVP_sha256(), nullptr);
            std::string hex;
            for (unsigned int i = 0; i < digest_length; ++i) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", digest[i]);
                hex += two;
            }
            return std::to_string(growth_kb) + " " + std::to_string(body->length()) + " " + hex;
        } catch (const CORBA::SystemException &e) {
            return std::string("raised ") + e.name();
        } catch (const CORBA::UserException &e) {
            return std::string("raised ") + e.name();
        }
    });
    std::istringstream fields(answer);
    long growth_kb = -1;
    long received = -1;
    std::string digest;
    fields >> growth_kb >> received >> digest;
    ASSERT_EQ(received, kLength) << answer;
    EXPECT_EQ(digest, expected);
    // One buffer of the body, and what its reads use on the way.
    EXPECT_GT(growth_kb, 0) << answer;
    EXPECT_LT(growth_kb, kLength / 1024 * 13 / 10 + 16 * 1024) << answer;
}

TEST_F(HttpExchange, ABodyTakesMemoryAsItArrivesNotAsAnnounced) {
    // In an address space with 256 MiB to spare: 2,147,483,647 octets
    // announced, 100,000 sent, then the close, which cuts the body (the
    // socket's read fails); and a body longer than the first block the
    // connection sets aside, whole.
    const std::string expected = qeltest::capture_command(nettest::odd_server_command("body 3000000"));
    ASSERT_EQ(expected.size(), 3000000u);
    const std::string answer = qeltest::run_in_child([&]() -> std::string {
        const rlim_t limit = rlim_t(status_kb("VmSize:")) * 1024 + (rlim_t(256) << 20);
        const rlimit bound{limit, limit};
        if (setrlimit(RLIMIT_AS, &bound) != 0) return "setrlimit failed";
        std::string out;
        for (const char *path : {"/cut/100000", "/sized/3000000"}) {
            try {
                HttpURLConnectionImpl c;
                c.setURL(odd_->url(path).c_str());
                c.setDoInput(0);
                c.connect();
                const std::string body = body_of(c.getContent());
                out += std::to_string(body.size()) + (body == expected ? " as sent; " : " altered; ");
            } catch (const CORBA::SystemException &e) {
                out += std::string("raised ") + e.name() + "; ";
            } catch (const NetComponents_TransportException &e) {
                out += std::string("raised ") + e.message.in() + "; ";
            }
        }
        return out;
    });
    EXPECT_EQ(answer, "raised Network Read Failed; 3000000 as sent; ");
}

TEST_F(HttpExchange, AReadOfAClosedSocketReceivesNothing) {
    const int before = SocketImpl::poolCount();
    HttpURLConnectionImpl c;
    c.setURL(odd_->url("/sized/200000").c_str());
    c.setRequestMethod("POST");  // a new connection, not one from the pool
    c.connect();
    {
        // The caller closes the socket the input stream gave it.
        NetComponents::SocketInputStream_var in(c.getInputStream());
        NetComponents::Socket_var socket(NetComponents_Socket::_narrow(in.in()));
        ASSERT_FALSE(CORBA::is_nil(socket.in()));
        socket->close(1);
        CORBA::Long length = 50;
        unsigned char room[50];
        qel_handles::BufferLease<XDT_Binary> lease(room, sizeof room);
        ASSERT_TRUE(lease.ok(room));
        socket->readIntoBuffer(length, lease.wire());
        EXPECT_EQ(length, 0);
    }
    EXPECT_EQ(c.getContentLength(), 200000);
    EXPECT_EQ(body_of(c.getContent()).size(), 0u);  // cut at its first octet
    c.disconnect();
    EXPECT_EQ(SocketImpl::poolCount(), before);
}

// Two name-based sites on one port of nginx; the named one's /to-headers
// sends on to the odd server's echo of the request head.
class NamedSites {
public:
    explicit NamedSites(int odd_port) {
        dir_.run("mkdir -p default named");
        qeltest::write_file(dir_.file("default/site.txt"), "default site\n");
        qeltest::write_file(dir_.file("named/site.txt"), "named site\n");
        started_ = nginx_.start(
            dir_.path(), "  access_log off;\n  keepalive_timeout 0;\n"
                         "  server {\n    listen 127.0.0.1:PORT default_server;\n    server_name default.test;\n"
                         "    root " + dir_.file("default") + ";\n  }\n"
                         "  server {\n    listen 127.0.0.1:PORT;\n    server_name localhost;\n    root " +
                             dir_.file("named") + ";\n    location = /to-headers { return 302 http://127.0.0.1:" +
                             std::to_string(odd_port) + "/headers; }\n  }\n");
    }
    bool started() const { return started_; }
    const std::string &failure() const { return nginx_.failure(); }
    int port() const { return nginx_.port(); }

private:
    qeltest::ScratchDir dir_;
    qeltest::NginxPeer nginx_;
    bool started_ = false;
};

// The Host lines of an echoed request head.
std::vector<std::string> host_lines(const std::string &head) {
    std::vector<std::string> lines;
    std::istringstream in(head);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() >= 5 && strncasecmp(line.c_str(), "host:", 5) == 0) lines.push_back(line);
    }
    return lines;
}

TEST_F(HttpExchange, EveryRequestNamesTheHostItGoesTo) {
    NamedSites sites(odd_->port());
    ASSERT_TRUE(sites.started()) << sites.failure();
    const std::string odd = std::to_string(odd_->port());
    const std::string named = "localhost:" + std::to_string(sites.port());
    const std::string to_named = "http://127.0.0.1:" + odd + "/redirect-to/http://" + named;
    const std::string to_default = "http://127.0.0.1:" + std::to_string(sites.port());
    struct Case {
        std::string url;
        std::string property;  // the caller's Host property, "name: value", or ""
        std::string page;      // the site's page, or "" for the odd server's echo
        std::string echoed;    // the one Host line of the echoed head
    } cases[] = {
        {"http://" + named + "/site.txt", "", "named site\n", ""},
        {to_default + "/site.txt", "", "default site\n", ""},
        // The caller's Host goes to the caller's host and port.
        {to_default + "/site.txt", "Host: " + named, "named site\n", ""},
        // A redirect to another host and port names that one, never the
        // caller's Host.
        {to_named + "/site.txt", "", "named site\n", ""},
        {to_named + "/site.txt", "Host: default.test", "named site\n", ""},
        {"http://127.0.0.1:" + odd + "/headers", "", "", "Host: 127.0.0.1:" + odd},
        {"http://localhost:" + odd + "/headers", "", "", "Host: localhost:" + odd},
        // Three hops: to nginx's named site, which sends back to the
        // caller's host and port, where the caller's Host goes again.
        {to_named + "/to-headers", "", "", "Host: 127.0.0.1:" + odd},
        {to_named + "/to-headers", "host: custom.test", "", "host: custom.test"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url + " with \"" + k.property + "\"");
        HttpURLConnectionImpl c;
        c.setURL(k.url.c_str());
        if (!k.property.empty()) {
            const size_t colon = k.property.find(": ");
            c.setRequestProperty(k.property.substr(0, colon).c_str(), k.property.substr(colon + 2).c_str());
        }
        c.connect();
        EXPECT_EQ(c.getResponseCode(), 200);
        const std::string body = body_of(c.getContent());
        c.disconnect();
        if (!k.page.empty())
            EXPECT_EQ(body, k.page);
        else
            EXPECT_EQ(host_lines(body), std::vector<std::string>{k.echoed}) << body;
    }
}

TEST_F(HttpExchange, CredentialsGoOnlyToTheCallersHostAndPort) {
    nettest::OddServer other;  // another port of the same host
    ASSERT_TRUE(other.started());
    const std::string port = std::to_string(odd_->port());
    const std::string credentials[] = {"Authorization", "Proxy-Authorization", "Cookie"};
    struct Case {
        std::string from, to;
        bool kept;
    } cases[] = {
        {"127.0.0.1:" + port, "127.0.0.1:" + port, true},
        {"localhost:" + port, "LOCALHOST:" + port, true},
        {"127.0.0.1:" + port, "localhost:" + port, false},
        {"127.0.0.1:" + port, "127.0.0.1:" + std::to_string(other.port()), false},
    };
    for (const Case &k : cases) {
        HttpURLConnectionImpl c;
        c.setURL(("http://" + k.from + "/redirect-to/http://" + k.to + "/headers").c_str());
        for (const std::string &name : credentials) c.setRequestProperty(name.c_str(), "secret");
        c.setRequestProperty("X-Test", "kept");
        c.connect();
        std::string echoed = body_of(c.getContent());
        c.disconnect();
        EXPECT_NE(echoed.find("GET /headers HTTP/1.0\r\n"), std::string::npos) << echoed;
        EXPECT_NE(echoed.find("X-Test: kept\r\n"), std::string::npos) << echoed;
        for (const std::string &name : credentials) {
            EXPECT_EQ(echoed.find("\n" + name + ": secret\r\n") != std::string::npos, k.kept) << k.to << echoed;
            // The caller's list stays whole.
            EXPECT_EQ(value_of(c.getRequestProperty(name.c_str())), "secret") << name;
        }
        if (k.kept) continue;
        // A later connect goes to the Location's host, still without them;
        // back to the caller's host, with them.
        c.connect();
        echoed = body_of(c.getContent());
        c.disconnect();
        EXPECT_EQ(echoed.find(": secret"), std::string::npos) << echoed;
        c.setURL(("http://" + k.from + "/headers").c_str());
        c.connect();
        echoed = body_of(c.getContent());
        c.disconnect();
        for (const std::string &name : credentials)
            EXPECT_NE(echoed.find("\n" + name + ": secret\r\n"), std::string::npos) << echoed;
    }
}

TEST_F(HttpExchange, ALocationNotAbsoluteInTheConnectionsSchemeIsRefusedBeforeAnyLookup) {
    const std::string port = std::to_string(odd_->port());
    // Split as this connection's own, each would make its scheme the host
    // (the sixth one's scheme is "localhost", RFC 3986 3.1), or the first
    // segment of its relative path, or nothing.
    const std::string refused[] = {"ftp://127.0.0.1/file",   "gopher://127.0.0.1:70/1",
                                   "file:///etc/passwd",     "data:text/plain,hello",
                                   "https://127.0.0.1:" + port + "/headers", "localhost:" + port + "/headers",
                                   "localhost/headers",      "127.0.0.1/headers%23frag",
                                   "/headers",               "//127.0.0.1:" + port + "/headers"};
    for (const std::string &location : refused) {
        HttpURLConnectionImpl c;
        c.setURL(odd_->url("/redirect-to/" + location).c_str());
        std::string outcome = "followed";
        try {
            c.connect();
        } catch (const NetComponents_InvalidPropertyException &e) {
            outcome = e.message.in();
        } catch (const CORBA::UserException &e) {
            outcome = std::string("raised ") + e.name();  // the scheme was looked up
        }
        EXPECT_EQ(outcome, "Properties machine_name, port and uri must be non-null and non-empty") << location;
        EXPECT_FALSE(c.isConnected()) << location;
        CORBA::String_var host(c.getHost());
        EXPECT_STREQ(host.in(), "127.0.0.1") << location;
    }
    // This connection's own scheme is followed, in any case.
    HttpURLConnectionImpl c;
    c.setURL(odd_->url("/redirect-to/HTTP://127.0.0.1:" + port + "/headers").c_str());
    c.connect();
    EXPECT_EQ(c.getResponseCode(), 200);
    c.disconnect();
}

TEST_F(HttpExchange, AFragmentIsNotSent) {
    struct Case {
        std::string url;
        const char *request_line;
    } cases[] = {
        {odd_->url("/headers#frag"), "GET /headers HTTP/1.0\r\n"},
        {odd_->url("/headers?q=1#frag#more"), "GET /headers?q=1 HTTP/1.0\r\n"},
        // A Location's: the server's "#" comes as "%23" in this request.
        {odd_->url("/redirect-to/" + odd_->url("/headers%23frag")), "GET /headers HTTP/1.0\r\n"},
    };
    for (const Case &k : cases) {
        HttpURLConnectionImpl c;
        c.setURL(k.url.c_str());
        c.connect();
        const std::string echoed = body_of(c.getContent());
        c.disconnect();
        EXPECT_EQ(echoed.rfind(k.request_line, 0), 0u) << k.url << "\n" << echoed;
    }
}

TEST_F(HttpExchange, RequestLinesAndNamesStayWellFormed) {
    // A Location with a blank would add a word to the request line.
    HttpURLConnectionImpl c;
    c.setURL(odd_->url("/blank-location").c_str());
    EXPECT_EQ(refusal<NetComponents_InvalidPropertyException>([&] { c.connect(); }),
              "Properties machine_name, port and uri must be non-null and non-empty");
    c.disconnect();
    // A name that is no token is refused; every token character is sent as it is.
    HttpURLConnectionImpl named;
    named.setURL(odd_->url("/headers").c_str());
    EXPECT_EQ(refusal<NetComponents_InvalidPropertyException>([&] { named.setRequestProperty("X-B: b", "v"); }),
              "Property must be non-null and non-empty");
    const char *token = "!#$%&'*+-.^_`|~09azAZ";
    named.setRequestProperty(token, "v");
    named.connect();
    const std::string echoed = body_of(named.getContent());
    named.disconnect();
    EXPECT_EQ(echoed.find("X-B"), std::string::npos) << echoed;
    EXPECT_NE(echoed.find(std::string("\r\n") + token + ": v\r\n"), std::string::npos) << echoed;
}

TEST_F(HttpExchange, TraceLogMasksCredentials) {
    nettest::ScopedEnv level("HTTP_LOG_LEVEL", "4");
    nettest::LogCapture log;
    HttpURLConnectionImpl c;
    c.setURL(nginx_->url("/custom").c_str());
    c.setRequestProperty("Authorization", "Basic c2VjcmV0");
    c.setRequestProperty("Cookie", "session=hidden");
    c.connect();
    EXPECT_EQ(value_of(c.getHeaderFieldByString("X-Custom")), "custom value");
    EXPECT_EQ(value_of(c.getHeaderFieldByString("Set-Cookie")), "id=secret");
    c.disconnect();
    EXPECT_TRUE(log.contains("connect: Connecting..."));
    EXPECT_TRUE(log.contains("Authorization: ****"));
    EXPECT_TRUE(log.contains("Set-Cookie: ****"));
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
        EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
        EXPECT_EQ(line.find("id=secret"), std::string::npos) << line;
    }
}

TEST_F(HttpExchange, NoServerGivesTransportException) {
    nettest::ScopedEnv level("HTTP_LOG_LEVEL", "2");
    nettest::LogCapture log;
    HttpURLConnectionImpl c;
    c.setURL(("http://127.0.0.1:" + std::to_string(qeltest::free_loopback_port()) + "/").c_str());
    EXPECT_EQ(refusal<NetComponents_TransportException>([&] { c.connect(); }), "Network Connect Failed");
    EXPECT_TRUE(log.contains("NetComponents::TransportException: "));
    EXPECT_FALSE(c.isConnected());
    // No socket yet: reading the head is refused.
    HttpURLConnectionImpl fresh;
    EXPECT_THROW(fresh.getResponseCode(), CORBA::BAD_PARAM);
}

TEST_F(HttpExchange, EveryExchangeStartsFromAFreshAnswer) {
    // After an exchange that read its body and released its socket, a
    // second one on the same object answers with its own answer only.
    struct Case {
        const char *reason;
        bool do_input, do_output;
        const char *method;
        std::string answer;  // sent as it is, then the connection closed
        int code;
        const char *message;
        std::string body;  // from getContent, or from the input stream after a request body
    } cases[] = {
        {"read by getContent", true, false, "GET", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nsecond", 200, "OK",
         "second"},
        {"read by connect", false, false, "GET", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nsecond", 200, "OK",
         "second"},
        {"read to the close", true, false, "GET", "HTTP/1.0 200 OK\r\n\r\nto the close", 200, "OK", "to the close"},
        {"a failure after a request body", true, true, "POST",
         "HTTP/1.0 500 Server Error\r\nContent-Length: 4\r\n\r\nfail", 500, "Server Error", "fail"},
        {"not found after a request body", true, true, "POST", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
         404, "Not Found", "gone"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reason);
        HttpURLConnectionImpl c;
        c.setURL(odd_->url("/keep").c_str());
        c.setDoInput(0);
        c.connect();
        ASSERT_FALSE(c.isConnected());
        ASSERT_EQ(body_of(c.getContent()), "kept");

        c.setDoInput(k.do_input);
        c.setDoOutput(k.do_output);
        c.setRequestMethod(k.method);
        c.setURL(odd_->url(raw_path("raw-close", k.answer)).c_str());
        c.connect();
        EXPECT_EQ(c.isConnected(), k.do_input);
        EXPECT_EQ(c.getResponseCode(), k.code);
        EXPECT_EQ(value_of(c.getResponseMessage()), k.message);
        const bool has_length = k.answer.find("Content-Length") != std::string::npos;
        EXPECT_EQ(c.getContentLength(), has_length ? CORBA::Long(k.body.size()) : -1);
        if (k.do_output) {
            // The body follows the head the response operations read.
            NetComponents::SocketInputStream_var in(c.getInputStream());
            NetComponents::Socket_var socket(NetComponents_Socket::_narrow(in.in()));
            ASSERT_FALSE(CORBA::is_nil(socket.in()));
            const CORBA::Long n = CORBA::Long(k.body.size());
            EXPECT_EQ(body_of(socket->read(n, n)), k.body);
        } else {
            EXPECT_EQ(body_of(c.getContent()), k.body);
        }
        c.disconnect();
    }
}

TEST_F(HttpExchange, AnAnswerLeftUnreadIsNeverPooledForTheNextRequest) {
    // The rest of /late-body's answer, itself an answer, comes only when
    // more octets do: a connection pooled with it unread hands it to the
    // object's next request.
    struct Case {
        const char *reason;
        bool read_whole_before;  // an exchange read whole and released first
        bool do_output;          // connect returns after the request
    } cases[] = {
        {"the head read, the body left", false, false},
        {"the request sent, the answer left", false, true},
        {"after an answer read whole, the next one's body left", true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reason);
        HttpURLConnectionImpl c;
        if (k.read_whole_before) {
            c.setURL(odd_->url("/keep").c_str());
            c.setDoInput(0);
            c.connect();
            ASSERT_EQ(body_of(c.getContent()), "kept");
            c.setDoInput(1);
        }
        c.setURL(odd_->url("/late-body").c_str());
        c.setDoOutput(k.do_output);
        c.connect();
        if (!k.do_output) {
            ASSERT_EQ(c.getResponseCode(), 200);
        }
        c.disconnect();

        c.setDoOutput(0);
        c.setURL(odd_->url("/keep").c_str());
        c.connect();
        EXPECT_EQ(body_of(c.getContent()), "kept");
        c.disconnect();
    }
}

// The odd server's path that answers with a 302 to location.
std::string redirect_to(const std::string &location) {
    std::string path = "/redirect-to/";
    for (const char c : location) path += c == '?' ? "%3F" : c == '#' ? "%23" : std::string(1, c);
    return path;
}

TEST_F(HttpExchange, AURLsHostIsTheHostOfItsAuthority) {
    const std::string port = std::to_string(odd_->port());
    const std::string here = "127.0.0.1:" + port;
    // Refused as the caller's and as a Location, before any lookup: split
    // at the first colon, each would go to the host "user" or "localhost",
    // or to the port's leading digits, or to its scheme as the host.
    const std::string refused[] = {
        "http://user:pw@" + here + "/headers",
        "http://localhost:" + port + "@" + here + "/headers",
        "http://" + here + "x/headers",
        "http://127.0.0.1:99999/headers",
        "https://" + here + "/headers",
        "http:/" + here + "/headers",
        "ftp://" + here + "/headers",
        "file:///etc/passwd",
        "localhost:/headers",
    };
    constexpr const char *kBadURL = "Properties machine_name, port and uri must be non-null and non-empty";
    for (const std::string &url : refused) {
        SCOPED_TRACE(url);
        HttpURLConnectionImpl callers;
        EXPECT_EQ(refusal<NetComponents_InvalidPropertyException>([&] { callers.setURL(url.c_str()); }), kBadURL);
        HttpURLConnectionImpl followed;
        followed.setURL(odd_->url(redirect_to(url)).c_str());
        std::string outcome = "followed";
        try {
            followed.connect();
        } catch (const NetComponents_InvalidPropertyException &e) {
            outcome = e.message.in();
        } catch (const CORBA::UserException &e) {
            outcome = std::string("raised ") + e.name();  // a host or port was tried
        }
        EXPECT_EQ(outcome, kBadURL);
        EXPECT_FALSE(followed.isConnected());
        CORBA::String_var host(followed.getHost());
        EXPECT_STREQ(host.in(), "127.0.0.1");
        followed.disconnect();
    }
    // The authority ends at '?': the query goes to the host before it, and
    // the Host line names that host and port only.
    const std::string url = "http://" + here + "?@localhost:" + port + "/x";
    for (const std::string &start : {url, odd_->url(redirect_to(url))}) {
        SCOPED_TRACE(start);
        HttpURLConnectionImpl c;
        c.setURL(start.c_str());
        c.connect();
        EXPECT_EQ(c.getResponseCode(), 200);
        const std::string echoed = body_of(c.getContent());
        c.disconnect();
        EXPECT_EQ(echoed.rfind("GET /?@localhost:" + port + "/x HTTP/1.0\r\n", 0), 0u) << echoed;
        EXPECT_EQ(host_lines(echoed), std::vector<std::string>{"Host: " + here}) << echoed;
    }
}

TEST_F(HttpExchange, UserinfoNamesNoSite) {
    // A standard parser's host here is 127.0.0.1, nginx's default site;
    // the named site's name and port stand where the userinfo is.
    NamedSites sites(odd_->port());
    ASSERT_TRUE(sites.started()) << sites.failure();
    const std::string port = std::to_string(sites.port());
    const std::string url = "http://localhost:" + port + "@127.0.0.1:" + port + "/site.txt";
    for (const std::string &start : {url, odd_->url(redirect_to(url))}) {
        SCOPED_TRACE(start);
        HttpURLConnectionImpl c;
        std::string outcome;
        try {
            c.setURL(start.c_str());
            c.connect();
            outcome = "fetched " + std::to_string(c.getResponseCode()) + " " + body_of(c.getContent());
        } catch (const NetComponents_InvalidPropertyException &e) {
            outcome = e.message.in();
        }
        c.disconnect();
        EXPECT_EQ(outcome, "Properties machine_name, port and uri must be non-null and non-empty");
    }
}

// ---- The interface as its skeleton serves it ---------------------------------

TEST(HttpSkeleton, RegistersFiftyOperations) {
    const std::vector<std::string> names = qeltest::registered_operations(_sk_NetComponents_HttpURLConnection);
    ASSERT_EQ(names.size(), 50u);
    EXPECT_EQ(names.front(), "setDoInput");
    EXPECT_EQ(names[37], "connect");
    EXPECT_EQ(names[47], "setURL");
    EXPECT_EQ(names[48], "_create");
    EXPECT_EQ(names[49], "_destroy");
}

TEST_F(HttpExchange, RemoteCallsSeeDeclaredAndUndeclaredExceptions) {
    qeltest::Object c("NetComponents/HttpURLConnection");
    qeltest::Reply r = c.call("setRequestMethod", {Value::Str("CONNECT")});
    ASSERT_EQ(r.status, ORV_USER_EXCEPTION);
    ASSERT_EQ(r.values.size(), 3u);
    EXPECT_EQ(r.values[0].bytes, "IDL:NetComponents/ProtocolException:1.0");
    EXPECT_EQ(r.values[1].bytes, "Invalid request method");
    EXPECT_EQ(r.values[2], Value::Long(0));

    EXPECT_EQ(c.call("setURL", {Value::Str(nginx_->url("/r5"))}).status, 0);
    EXPECT_EQ(c.call("connect").status, ORV_UNKNOWN);  // the redirect limit is not declared by connect
    EXPECT_EQ(c.call("disconnect").status, 0);

    EXPECT_EQ(c.call("setURL", {Value::Str(nginx_->url("/hello.txt"))}).status, 0);
    EXPECT_EQ(c.call("connect").status, 0);
    r = c.call("getResponseCode");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_EQ(r.values[0], Value::Long(200));
    r = c.call("getContent");
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_EQ(r.values[0], Value::Octets("hello, world\n"));
    r = c.call("getHeaderFieldByString", {Value::Str("content-type")});
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0], Value::Str("text/plain"));
    EXPECT_EQ(r.values[1], Value::Bool(false));
    r = c.call("getHeaderFieldInt", {Value::Str("Content-Length"), Value::Long(-1)});
    EXPECT_EQ(r.values.at(0), Value::Long(13));
    r = c.call("setDoInput", {Value::Bool(true)});
    ASSERT_EQ(r.status, ORV_USER_EXCEPTION);
    EXPECT_EQ(r.values.at(0).bytes, "IDL:NetComponents/IllegalAccessException:1.0");
    EXPECT_EQ(c.call("disconnect").status, 0);
    r = c.call("getHost");
    EXPECT_EQ(r.values.at(0), Value::Str("127.0.0.1"));
    // An argument of the wrong type: the servant is skipped and nothing is written.
    r = c.call("getHeaderFieldByString", {Value::Long(3)});
    EXPECT_EQ(r.status, ORV_MARSHAL);
    EXPECT_TRUE(r.values.empty());
}

}  // namespace

/*
 * Runs loopback peers and replays shared HTTP exchanges against them for the network tests. Nginx
 * and OddServer start their processes in their constructors; a failed start is recorded with gtest
 * and leaves started() false, so a suite checks that before it uses url(). The exchange functions
 * point a connection at a peer's URL and check what it answers, and the POST check also reads
 * nginx's access log. String and binary results go through value_of and body_of, which release
 * them. LogCapture shares its lines between the log callback and the test under a mutex.
 */
#include "net_fixture.h"

#include "SocketImpl.h"
#include "httphead.h"
#include "library_components.h"
#include "orv.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

namespace nettest {

// The holder releases v on return, so the text is copied out first and the caller must not use v
// again. A null value is one whose isNull is set; v itself must point to an object.
std::string value_of(XDT_StringValue *v) {
    XDT::StringValue_var holder(v);
    return holder->isNull ? "<null>" : std::string(holder->value.in());
}

// Built from pointer and length, so zero octets inside the body survive and no terminator is
// needed.
std::string body_of(XDT_Binary *b) {
    XDT::Binary_var holder(b);
    return std::string(reinterpret_cast<const char *>(holder->get_buffer()), holder->length());
}

// The parts after the year are narrowed to an octet without a range check, so callers pass values
// that fit.
void set_instant(XDT_TimeInstant &t, int year, int month, int day, int hour, int minute, int second) {
    t.datePart = {year, CORBA::Octet(month), CORBA::Octet(day)};
    t.timePart.hour = CORBA::Octet(hour);
    t.timePart.minute = CORBA::Octet(minute);
    t.timePart.second = CORBA::Octet(second);
    t.timePart.fsec.value.length(0);
    t.timeZone.offset = 0;
}

void register_components() {
    static std::once_flag once;
    // An ASSERT that fails here leaves only the lambda. call_once still counts the call as done,
    // so later calls do not register again.
    std::call_once(once, [] {
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(NetComponents, Socket), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(NetComponents, SocketInputStream), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(NetComponents, SocketOutputStream), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(NetComponents, HttpURLConnection), 0);
    });
}

namespace {

// Marks the access log: the path of the requests access_lines sends.
constexpr const char *kMarkerPath = "/access-log-marker-";

}  // namespace

// dir_ is declared before root_, so the scratch folder exists when root_ is derived from it. Both
// log formats must keep "$request", by which access_lines finds its marker, and "$request_body",
// which the POST check looks for.
Nginx::Nginx() : root_(dir_.file("www")), scheme_("http") {
    start("$connection $connection_requests \"$request\" \"$http_user_agent\" \"$http_x_test\" \"$request_body\"",
          "hello, world\n", "",
          "    location = /teapot { return 418; }\n"
          "    location = /custom { add_header X-Custom \"custom value\"; add_header Set-Cookie \"id=secret\"; "
          "return 200 \"custom\\n\"; }\n"
          "    location = /see-other { return 303 http://127.0.0.1:PORT/hello.txt; }\n");
}

// The shared session cache lets a later connection resume a TLS session, which $ssl_session_reused
// then shows in the log. /to-plain names the same PORT and changes the scheme.
Nginx::Nginx(const std::string &cert, const std::string &key) : root_(dir_.file("www")), scheme_("https") {
    start("$connection $connection_requests $ssl_session_reused \"$request\" \"$request_body\" \"$http_host\"",
          "hello, tls\n",
          "  ssl_session_cache shared:TEST:1m;\n  ssl_session_timeout 10m;\n",
          "    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key + ";\n"
          "    location = /to-plain { return 302 http://127.0.0.1:PORT/hello.txt; }\n");
}

void Nginx::start(const std::string &log_format, const std::string &hello, const std::string &http,
                  const std::string &server) {
    const std::string d = dir_.path();
    const std::string base = scheme_ + "://127.0.0.1:PORT";
    // The www folder has to exist before hello.txt is written into it.
    dir_.run("mkdir -p www");
    qeltest::write_file(dir_.file("www/hello.txt"), hello);
    std::ostringstream conf;
    // /post goes through proxy_pass because nginx has $request_body to log only once it has read
    // the body, which a bare return does not make it do. The onward request to /sink gets a log
    // line of its own. From /r5 a client follows five redirects to reach /hello.txt, one of them a
    // 301.
    conf << "  log_format t escape=json '" << log_format << "';\n"
         << "  access_log " << d << "/access.log t;\n"
         << "  types { text/plain txt; application/octet-stream bin; }\n"
         // A kept-alive connection outlives any pause of a test on a loaded
         // machine (a marker request's python may take a minute).
         << "  default_type application/octet-stream;\n  keepalive_timeout 1h;\n  server_tokens off;\n"
         << http << "  server {\n    listen 127.0.0.1:PORT" << (scheme_ == "https" ? " ssl" : "") << ";\n"
         << "    server_name 127.0.0.1;\n" << server << "    root " << root_ << ";\n"
         << "    location = /post { proxy_pass " << base << "/sink; }\n"
         << "    location = /sink { return 200 \"posted\\n\"; }\n"
         << "    location = /r5 { return 302 " << base << "/r4; }\n"
         << "    location = /r4 { return 302 " << base << "/r3; }\n"
         << "    location = /r3 { return 301 " << base << "/r2; }\n"
         << "    location = /r2 { return 302 " << base << "/r1; }\n"
         << "    location = /r1 { return 302 " << base << "/hello.txt; }\n"
         << "  }\n";
    started_ = nginx_.start(d, conf.str());
    // Recorded without ending the test: the object is still constructed, and started() tells the
    // caller.
    if (!started_) ADD_FAILURE() << nginx_.failure();
}

std::string Nginx::url(const std::string &path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> Nginx::access_lines() const {
    // nginx writes a request's line when it is done with it, and it serves
    // one request after another: once the marker's line is there, so are
    // those of every request answered before it.
    const std::string marker = kMarkerPath + std::to_string(++markers_);
    int status = -1;
    // No file has the marker's path, so nginx answers 404 and the HTTPError is expected. Another
    // error, such as a refused connection, ends python with a non-zero status, and 2>&1 puts its
    // traceback into the failure message below.
    const std::string answer = qeltest::capture_command(
        "python3 -c 'import ssl, sys, urllib.request\n"
        "try: urllib.request.urlopen(sys.argv[1], context=ssl._create_unverified_context(), timeout=180).read()\n"
        "except urllib.error.HTTPError: pass' '" + url(marker) + "' 2>&1",
        &status);
    EXPECT_EQ(status, 0) << answer;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (;;) {
        // The log is read from its start on each pass, so the list begins empty each time; kept
        // across passes it would hold lines twice.
        std::vector<std::string> lines;
        bool marked = false;
        std::ifstream in(dir_.file("access.log"));
        for (std::string line; std::getline(in, line);) {
            // Markers of earlier calls are dropped too, but only this call's marker ends the wait.
            // The space after it keeps /access-log-marker-1 from matching the line of
            // /access-log-marker-10.
            if (line.find(kMarkerPath) == std::string::npos)
                lines.push_back(line);
            else if (line.find(marker + " ") != std::string::npos)
                marked = true;
        }
        if (marked) return lines;
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "nginx logged no line for " << marker;
            return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void post_through_output_stream(HttpURLConnectionImpl &c, const Nginx &nginx) {
    c.setURL(nginx.url("/post").c_str());
    c.setRequestMethod("POST");
    c.setDoOutput(1);
    // Must equal the number of octets written below: "hello=world" has 11.
    c.setRequestProperty("Content-Length", "11");
    c.connect();
    EXPECT_FALSE(c.headersRead());
    // The deleter releases the stream reference on every way out, including the return of a failed
    // ASSERT.
    std::unique_ptr<NetComponents_SocketOutputStream, void (*)(NetComponents_SocketOutputStream *)> out(
        c.getOutputStream(), [](NetComponents_SocketOutputStream *p) { CORBA::release(p); });
    ASSERT_FALSE(CORBA::is_nil(out.get()));
    XDT_Binary body;
    // The length is set first so that &body[0] has 11 octets behind it; the copy leaves out the
    // literal's terminator.
    body.length(11);
    std::memcpy(&body[0], "hello=world", 11);
    out->write(body);
    // Asking for the code is what makes the connection read the head, which was still unread after
    // connect.
    EXPECT_EQ(c.getResponseCode(), 200);
    EXPECT_EQ(body_of(c.getContent()), "posted\n");
    c.disconnect();
    // The path in the search skips the line of nginx's own request to /sink, which carries the
    // same body. With no match post_line stays empty and the check fails. The quotes around
    // hello=world demand that it is the whole logged field.
    std::string post_line;
    for (const std::string &line : nginx.access_lines())
        if (line.find("\"POST /post HTTP/1.0\"") != std::string::npos) post_line = line;
    EXPECT_NE(post_line.find("\"hello=world\""), std::string::npos) << post_line;
}

// The same seed gives the same octets, so a failure can be repeated. The size must fit a
// CORBA::Long for the length check to hold.
void fetch_large_file(HttpURLConnectionImpl &c, const Nginx &nginx, unsigned seed, size_t size) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char &ch : data) ch = static_cast<char>(random());
    qeltest::write_file(nginx.root() + "/large.bin", data);
    c.setURL(nginx.url("/large.bin").c_str());
    c.setDoInput(0);
    c.connect();
    EXPECT_EQ(c.getContentLength(), static_cast<CORBA::Long>(data.size()));
    const std::string got = body_of(c.getContent());
    EXPECT_EQ(got.size(), data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both binary bodies.
    EXPECT_TRUE(got == data);
}

std::string odd_server_command(const std::string &arguments) {
    return "python3 " + std::string(QEL_SOURCE_DIR) + "/tests/netcomponents/odd_server.py " + arguments;
}

OddServer::OddServer() : OddServer("http", "0") {}

// The quotes keep a path with spaces one shell argument; the path itself must hold no single
// quote.
OddServer::OddServer(const std::string &cert, const std::string &key)
    : OddServer("https", "0 '" + cert + "' '" + key + "'") {}

OddServer::OddServer(const char *scheme, const std::string &arguments) : scheme_(scheme) {
    // With exec the shell becomes python, so the process that peer_ starts is the server itself
    // and not a shell around it.
    started_ = peer_.start(QEL_BINARY_DIR, "exec " + odd_server_command(arguments));
    if (!started_) ADD_FAILURE() << peer_.failure();
}

std::string OddServer::url(const std::string &path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port()) + path;
}

// Letters and digits stay, and other octets become a percent sign and two hex digits: mode
// "raw-close" with "A b\r\n" gives /raw-close/A%20b%0D%0A. Empty octets leave just "/raw-close/".
std::string raw_path(const std::string &mode, const std::string &octets) {
    std::string path = "/" + mode + "/";
    // Unsigned, because isalnum is undefined for negative values and %02X would print a
    // sign-extended char with more than two digits.
    for (const unsigned char c : octets) {
        // Room for the percent sign, two digits and the terminator.
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        path += std::isalnum(c) ? std::string(1, char(c)) : escaped;
    }
    return path;
}

void interim_answers_are_bounded(const MakeConnection &make, const OddServer &odd) {
    // The last row sends two heads that are each within the limit but together exceed it: for an
    // even limit M they add up to M + 2. It expects a refusal, so the limit has to cover the sum
    // of the interim heads and not just each one.
    struct Case {
        size_t size;        // of each interim head
        const char *count;  // of them before the final answer
        bool refused;
    } cases[] = {
        {25, "flood", true},
        {httphead::kMaxHeadLength - 1, "flood", true},
        {25, "2000", false},
        {httphead::kMaxHeadLength - 1, "1", false},
        {httphead::kMaxHeadLength / 2 + 1, "2", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.size) + " octets, " + k.count);
        const std::unique_ptr<HttpURLConnectionImpl> c = make();
        c->setURL(odd.url("/interim/" + std::to_string(k.size) + "/" + k.count).c_str());
        // With input off, connect itself reads the answer, so a refusal comes out of connect.
        c->setDoInput(0);
        if (k.refused) {
            EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { c->connect(); }), kBadHead);
            // The refusal has to stay: a later call reports the same one instead of reading on.
            EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { c->getResponseCode(); }), kBadHead);
        } else {
            c->connect();
            EXPECT_EQ(c->getResponseCode(), 200);
            EXPECT_EQ(body_of(c->getContent()), "hello");
        }
        // Holds in both cases, after a refusal and after a final answer read to its end.
        EXPECT_FALSE(c->isConnected());
    }
}

namespace {

// What a caller hears from each response operation after connect.
std::vector<std::string> outcomes_after_connect(const MakeConnection &make, const std::string &url) {
    // Turns a call's result into text so that whole runs can be compared. The TransportException
    // handler stands before the one for UserException, its base, which would otherwise catch it
    // and lose the message.
    const auto failure = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const NetComponents_TransportException &e) {
            return "TransportException " + std::string(e.message.in());
        } catch (const CORBA::UserException &e) {
            return std::string("raised ") + e.name();
        } catch (const CORBA::SystemException &e) {
            return std::string("raised ") + e.name();
        }
        return std::string("answered");
    };
    // The pool is shared by the process and may hold sockets of earlier tests, so only the
    // difference counts.
    const int pooled_before = SocketImpl::poolCount();
    const std::unique_ptr<HttpURLConnectionImpl> c = make();
    c->setURL(url.c_str());
    c->setRequestMethod("POST");  // a new connection, not one an earlier test pooled
    // A braced list is evaluated from left to right, so the operations run in this order, and
    // those after connect run even when it raised. Results are released if a call does answer.
    std::vector<std::string> out = {
        failure([&] { c->connect(); }),
        failure([&] { c->getResponseCode(); }),
        failure([&] { value_of(c->getResponseMessage()); }),
        failure([&] { value_of(c->getHeaderFieldByString("Connection")); }),
        failure([&] { body_of(c->getContent()); }),
        failure([&] { CORBA::release(c->getInputStream()); }),
    };
    // Disconnecting comes before the count, since that is when a socket could go to the pool.
    c->disconnect();
    out.push_back("pooled " + std::to_string(SocketImpl::poolCount() - pooled_before));
    return out;
}

}  // namespace

void interim_answer_then_a_failed_read(const MakeConnection &make, const OddServer &odd) {
    // Both say keep-alive, so an interim head mistaken for the final one would show as an answered
    // Connection lookup or a pooled socket.
    const std::string interim[] = {
        "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n",
        "HTTP/1.1 199 Misc\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
    };
    for (const std::string mode : {"raw-close", "raw-reset"}) {
        // The baseline: the peer ends the connection without having sent an octet.
        const std::vector<std::string> no_head = outcomes_after_connect(make, odd.url(raw_path(mode, "")));
        // Checks that the text starts with the prefix. Without it, two runs that both succeeded
        // would compare equal and pass.
        ASSERT_EQ(no_head.front().rfind("TransportException ", 0), 0u) << mode;
        for (const std::string &answer : interim) {
            SCOPED_TRACE(mode + " after " + answer);
            EXPECT_EQ(outcomes_after_connect(make, odd.url(raw_path(mode, answer))), no_head);
        }
    }
}

bool refuse_remaps_that_do_not_grow() {
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
    // The two words of mremap's argument i (little-endian).
    const auto low = [](int i) { return uint32_t(offsetof(seccomp_data, args) + 8 * i); };
    // The filter loads 32 bits at a time, so a 64-bit argument takes two loads, with the upper
    // half 4 octets further on.
    const auto high = [&](int i) { return low(i) + 4; };
    // Jump counts skip instructions after the jump, so "1, 0" steps over the ALLOW on a match. The
    // architecture is tested first because system call numbers depend on it. Lengths with a
    // non-zero high word are let through unexamined. The old length goes through scratch word 0,
    // as X cannot be loaded from the call data directly. Growing from 2 pages to 5 is allowed;
    // going from 5 to 2, or keeping the length, gives ENOMEM.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mremap, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, high(1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, high(2)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // X = the old length, A = the new one.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low(1)),
        BPF_STMT(BPF_ST, 0),
        BPF_STMT(BPF_LDX | BPF_W | BPF_MEM, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low(2)),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOMEM & SECCOMP_RET_DATA)),
    };
    // The length counts instructions, not bytes.
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process, so it is set
    // first and a failure skips the second call. Neither can be undone, hence the use in a child
    // process. With flags 0 the filter covers the calling thread and what it starts later.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// The callback gets this object's address, so the capture must stay in place until its destructor
// clears the sink. Clearing does not bring back an earlier sink, so captures should not be nested.
LogCapture::LogCapture() { OrvHost_setLogSink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { OrvHost_setLogSink(nullptr, nullptr); }

// The context is the pointer the constructor passed. The line is copied into a string, so its
// buffer is not needed after the call.
void LogCapture::sink(const char *line, void *context) {
    auto *self = static_cast<LogCapture *>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->lines_.push_back(line);
}

// Returns a copy made under the lock, so a caller can walk it while more lines arrive.
std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
}

// Searches the copy from lines() and takes no lock itself; holding mutex_ here would deadlock, as
// lines() locks it and it is not recursive.
bool LogCapture::contains(const std::string &piece) const {
    for (const std::string &line : lines())
        if (line.find(piece) != std::string::npos) return true;
    return false;
}

}  // namespace nettest

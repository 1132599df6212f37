// Shared fixtures of the network-component suites: the components
// registered with the ORB stand-in, peers on loopback (nginx with a
// configuration of its own in a scratch folder, the odd-case python
// server), the server log captured line by line, small readers of the
// components' answers, and the exchanges the HTTP and HTTPS suites share.
#ifndef QEL_TESTS_NET_FIXTURE_H
#define QEL_TESTS_NET_FIXTURE_H

#include "HttpURLConnectionImpl.h"
#include "XDT_Binary.h"
#include "XDT_StringValue.h"
#include "XDT_TimeInstant.h"
#include "nginx.h"
#include "peer.h"
#include "shell.h"
#include "suite_setup.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nettest {

// The text of a string value (taken over), "<null>" for a null one.
std::string value_of(XDT_StringValue *v);
// The octets of a binary (taken over) as text.
std::string body_of(XDT_Binary *b);

// The message of the E that call throws, or "<not refused>".
template <class E>
std::string refusal(const std::function<void()> &call) {
    try {
        call();
    } catch (const E &e) {
        return e.message.in();
    }
    return "<not refused>";
}

// Sets t to year-month-day hour:minute:second (no fraction, zone 0).
void set_instant(XDT_TimeInstant &t, int year, int month, int day, int hour, int minute, int second);

// Registers the socket, stream and HTTP connection components (once).
void register_components();

// nginx from the system's packages, run in the foreground as one process,
// with its configuration, pid, logs and documents in a scratch folder.
// Both forms serve www/hello.txt, the redirect chain /r5 to /r1 that ends
// at /hello.txt, and /post passed on to /sink; the TLS form also /to-plain,
// a redirect to plain HTTP.
class Nginx {
public:
    // Plain HTTP; the access log lines are "<connection> <request number>
    // <request line> <user agent> <X-Test> <body>".
    Nginx();
    // TLS with the certificate and key files; the access log lines are
    // "<connection> <request number> <session reused> <request line>
    // <body> <Host>".
    Nginx(const std::string &cert, const std::string &key);
    bool started() const { return started_; }
    int port() const { return nginx_.port(); }
    std::string url(const std::string &path) const;
    const std::string &root() const { return root_; }
    // The lines of the access log for every request answered so far.  A
    // request with a marker path of its own is sent and the log read until
    // its line is there; the markers' lines are left out.
    std::vector<std::string> access_lines() const;

private:
    // Writes the configuration (log_format and the http and server
    // directives of the form beside the shared ones) and starts nginx.
    void start(const std::string &log_format, const std::string &hello, const std::string &http,
               const std::string &server);

    qeltest::ScratchDir dir_;
    std::string root_;
    std::string scheme_;
    bool started_ = false;
    mutable int markers_ = 0;
    qeltest::NginxPeer nginx_;
};

// POSTs "hello=world" to nginx's /post through c's output stream; checks
// that the head is read only when the answer is asked for, the answer
// "posted\n", and the body in nginx's log.  Disconnects c.
void post_through_output_stream(HttpURLConnectionImpl &c, const Nginx &nginx);

// Puts size random octets (from seed) in nginx's www/large.bin and fetches
// it with c, whose connect reads the body; checks the announced length and
// the body.
void fetch_large_file(HttpURLConnectionImpl &c, const Nginx &nginx, unsigned seed, size_t size);

// The refusal of a head that is not well-formed.
constexpr const char *kBadHead = "Server headers are not well-formed HTTP";

// tests/netcomponents/odd_server.py on a loopback port it chose.
class OddServer {
public:
    OddServer();
    // Over TLS with the certificate and key files; its URLs are https.
    OddServer(const std::string &cert, const std::string &key);
    bool started() const { return started_; }
    int port() const { return peer_.port(); }
    std::string url(const std::string &path) const;

private:
    OddServer(const char *scheme, const std::string &arguments);

    qeltest::LoopbackPeer peer_;
    bool started_ = false;
    std::string scheme_;
};

// Base of a suite whose tests share one odd server, started once.
template <class Suite>
class OddServerSuite : public qeltest::SharedSetUpTest<Suite> {
public:
    static void PrepareSuite() {
        register_components();
        server_.reset(new OddServer);
        ASSERT_TRUE(server_->started());
    }
    static std::string port() { return std::to_string(server_->port()); }
    static std::unique_ptr<OddServer> server_;
};
template <class Suite>
std::unique_ptr<OddServer> OddServerSuite<Suite>::server_;

// The odd server's path that answers octets as they are: mode "raw" (kept
// open until the client closes it), "raw-close" (closed after them) or
// "raw-reset" (reset after them).
std::string raw_path(const std::string &mode, const std::string &octets);

// Makes a connection of the suite's kind (HTTP or HTTPS).
using MakeConnection = std::function<std::unique_ptr<HttpURLConnectionImpl>()>;

// Interim answers from odd without end, of small heads and of heads just
// under the head limit, are refused as not well-formed and end their
// connection; fewer, within the bound, are passed over.
void interim_answers_are_bounded(const MakeConnection &make, const OddServer &odd);

// An interim answer (a 100, a 199 with a body) and then a close or a
// reset: connect and every later response operation fail as when the
// connection ends before any head, and disconnect pools nothing.
void interim_answer_then_a_failed_read(const MakeConnection &make, const OddServer &odd);

// The command line of odd_server.py with the arguments.
std::string odd_server_command(const std::string &arguments);

// From now on, in this process (a child of the test's): every mremap that
// does not make its mapping longer fails with ENOMEM, as when the system
// keeps pages it was asked to take back.  A seccomp filter; lengths below
// 4 GiB.  False when it cannot be set.
bool refuse_remaps_that_do_not_grow();

// Collects the server-log lines while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string &piece) const;

private:
    static void sink(const char *line, void *context);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

using qeltest::ScopedEnv;

}  // namespace nettest

#endif  // QEL_TESTS_NET_FIXTURE_H

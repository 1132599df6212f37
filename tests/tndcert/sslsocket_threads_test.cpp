// Several threads opening SSL sockets at once with one cached session ID:
// under TLS 1.3 a ticket may serve one of them while the others make full
// handshakes, and every open still succeeds.  Run under ThreadSanitizer by
// scripts/test.
#include "SSLSocketImpl.h"
#include "certops_support.h"
#include "peer.h"
#include "sslsocket_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sslsocket_test;

// An open, a GET and its page read until the peer closes: "OK TRUE"
// when it resumed, "OK FALSE" when not, else what failed.
std::string get_page(int port) {
    SSLSocketImpl s;
    const std::string result = try_open(s, "127.0.0.1", port);
    if (result != "OK") return result;
    const std::string reuse = getp(s, "reuseSession");
    write_text(s, "GET / HTTP/1.0\r\n\r\n");
    const std::string page = read_until(s, std::string(1, '\0'));
    if (page.find("</HTML>") == std::string::npos) return "short page";
    return "OK " + reuse;
}

TEST(SSLSocketThreads, ParallelOpensShareOneCachedSessionID) {
    prepare_components();
    certops_test::OpensslWork work;
    ASSERT_EQ(work.run("key s 2048\nopenssl req -new -x509 -key s.key -subj '/CN=Threads' -days 30 -sha256 "
                       "-addext subjectAltName=IP:127.0.0.1 -out s.pem 2>>openssl.err\n"),
              0);
    for (const char *version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        qeltest::LoopbackPeer peer;
        ASSERT_TRUE(peer.start(work.path(), std::string("openssl s_server -quiet -www ") + version +
                                                " -accept 127.0.0.1:PORT -cert s.pem -key s.key >/dev/null 2>&1"));
        g_answer = 5;
        ASSERT_EQ(get_page(peer.port()), "OK FALSE");
        constexpr int kThreads = 4, kOpens = 5;
        std::vector<std::string> results(kThreads * kOpens);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kOpens; ++i) results[t * kOpens + i] = get_page(peer.port());
            });
        for (std::thread &t : threads) t.join();
        int resumed = 0;
        for (const std::string &r : results) {
            EXPECT_TRUE(r == "OK TRUE" || r == "OK FALSE") << r;
            resumed += r == "OK TRUE";
        }
        EXPECT_GT(resumed, 0);
        // Whatever the threads left in the cache, the next open resumes.
        EXPECT_EQ(get_page(peer.port()), "OK TRUE");
    }
}

}  // namespace

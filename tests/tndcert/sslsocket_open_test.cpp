// The SSL socket end to end against real peers on loopback: openssl
// s_server (TLS 1.2 and 1.3), the user's callback deciding on peers that
// do not verify, roots installed into the token, a real CONNECT proxy
// (tinyproxy) and a proxy of the test that refuses or answers badly, and
// the ORB's IIOP-over-SSL socket.
#include "OrvIIOPSSocket.h"
#include "QelSecurityInternal_SSLSocket.h"
#include "SSLServiceProviderImpl.h"
#include "SSLSocketImpl.h"
#include "SSLSocketLayer.h"
#include "SSLSocketTunnel.h"
#include "SSLSocketUpcalls.h"
#include "TndCertImpl.h"
#include "tctestca.h"
#include "certops_support.h"
#include "child.h"
#include "orb_call.h"
#include "peer.h"
#include "shell.h"
#include "sslsocket_support.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qeltest::LoopbackPeer;
using namespace sslsocket_test;

class SSLOpen : public qeltest::SharedSetUpTest<SSLOpen> {
public:
    static void PrepareSuite() {
        prepare_components();
        work_ = new certops_test::OpensslWork;
        // Self-signed servers, named for 127.0.0.1 and localhost: one per
        // trust answer, and three more for tests of their own.
        std::string script;
        for (int i = 1; i <= 10; ++i)
            script += "key s" + std::to_string(i) + " 2048\nopenssl req -new -x509 -key s" + std::to_string(i) +
                      ".key -subj '/O=Open Test/CN=Server " + std::to_string(i) +
                      "' -days 30 -sha256 -addext subjectAltName=IP:127.0.0.1,DNS:localhost -out s" +
                      std::to_string(i) + ".pem 2>>openssl.err\n";
        ASSERT_EQ(work_->run(script), 0);
    }

protected:
    void SetUp() override {
        g_answer = 1;
        g_asked = 0;
        g_reason = 0;
    }
    // s_server on the port given, else on one it chose and tells.
    bool serve(LoopbackPeer &peer, const std::string &options, const std::string &cert, int port = 0) {
        return sslsocket_test::serve(peer, work_->path(), options, cert, port);
    }
    static inline certops_test::OpensslWork *work_ = nullptr;
};

TEST_F(SSLOpen, OpenWriteReadCloseUnderTls12AndTls13) {
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        LoopbackPeer peer;
        ASSERT_TRUE(serve(peer, std::string(version) + " -rev", "s8")) << version;
        SSLSocketImpl s;
        ASSERT_EQ(try_open(s, "127.0.0.1", peer.port()), "OK") << version;
        write_text(s, "hello world\n");
        EXPECT_EQ(read_until(s, "\n"), "dlrow olleh\n") << version;
        EXPECT_EQ(getp(s, "isClientAuthUsed"), "FALSE");
        qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(s.getSessionInfo());
        CORBA::String_var host(info->getProperty("host"));
        EXPECT_STREQ(host.in(), "127.0.0.1");
        s.close(false);
        EXPECT_THROW(write_text(s, "x"), QelSecurity_SSLException);
        EXPECT_EQ(try_open(s, "127.0.0.1", peer.port()), "SSL Open: No SSL descriptor available");
    }
}

TEST_F(SSLOpen, ASecondOpenResumesTheSessionOnlyAfterALastingAnswer) {
    // Each case with settings of its own (a socket that finds a cached
    // profile stores no session ID), and a host of its own for answer 5,
    // which is remembered for the certificate and the host.
    struct Case {
        int answer;
        const char *version;
        const char *qop;
        const char *pin;  // null: none
        const char *host;
        std::vector<std::string> reuse;
        int asked;
    } cases[] = {
        {1, "-tls1_2", "tndpks_intl", nullptr, "127.0.0.1", {"FALSE", "FALSE"}, 2},
        {1, "-tls1_3", "tndpks_domestic", nullptr, "127.0.0.1", {"FALSE", "FALSE"}, 2},
        {5, "-tls1_2", "tndpks_intl", "tandor", "127.0.0.1", {"FALSE", "TRUE"}, 1},
        {5, "-tls1_3", "tndpks_domestic", "tandor", "localhost", {"FALSE", "TRUE"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("answer ") + std::to_string(c.answer) + " " + c.version);
        LoopbackPeer peer;
        ASSERT_TRUE(serve(peer, std::string(c.version) + " -www", "s9"));
        g_answer = c.answer;
        g_asked = 0;
        std::vector<std::string> pages;
        std::vector<std::string> reuse;
        for (int i = 0; i < 2; ++i) {
            SSLSocketImpl s;
            setp(s, "qop", c.qop);
            if (c.pin) setp(s, "pin", c.pin);
            ASSERT_EQ(try_open(s, c.host, peer.port()), "OK");
            reuse.push_back(getp(s, "reuseSession"));
            write_text(s, "GET / HTTP/1.0\r\n\r\n");
            pages.push_back(read_until(s, "</HTML>"));
            s.close(false);
        }
        // Accepted for this time only, a peer is asked again on the next
        // open, which does not resume its session.
        EXPECT_EQ(reuse, c.reuse);
        EXPECT_EQ(g_asked.load(), c.asked);
        EXPECT_EQ(pages[0].find("Reused"), std::string::npos);
        EXPECT_EQ(pages[1].find("Reused") != std::string::npos, c.reuse[1] == "TRUE") << pages[1];
    }
}

// What an open of a socket with the settings given by ini saw: the
// socket's reuseSession, whether the s_server -www page says the session
// was reused, and the session ID the socket offered (empty: none).
struct Seen {
    std::string reuse;
    bool page_reused;
    std::string offered;
};
Seen open_and_get(const char *ini, int port) {
    SSLSocketImpl s;
    setp(s, "entrustIniFile", ini);
    Seen seen{};
    const std::string result = try_open(s, "127.0.0.1", port);
    EXPECT_EQ(result, "OK");
    if (result != "OK") return seen;
    seen.reuse = getp(s, "reuseSession");
    const SSLOctets &id = s.descriptor()->sessionID;
    if (id.data) seen.offered.assign(reinterpret_cast<const char *>(id.data), id.length);
    write_text(s, "GET / HTTP/1.0\r\n\r\n");
    // Read until the peer closes, as an HTTP/1.0 client does; the TLS 1.3
    // tickets that follow the handshake arrive on the way.
    const std::string page = read_until(s, std::string(1, '\0'));
    EXPECT_NE(page.find("</HTML>"), std::string::npos) << page;
    seen.page_reused = page.find("Reused, TLSv") != std::string::npos;
    return seen;
}

TEST_F(SSLOpen, EveryFullHandshakeLeavesItsSessionForTheNextOpenToThatPeer) {
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        // Settings of their own: the open to the first peer makes their
        // profile, the opens to the second find it cached.
        const std::string ini = std::string("two-peers") + version + ".ini";
        LoopbackPeer first, second;
        ASSERT_TRUE(serve(first, std::string(version) + " -www", "s9"));
        ASSERT_TRUE(serve(second, std::string(version) + " -www", "s9"));
        g_answer = 5;
        for (LoopbackPeer *peer : {&first, &second}) {
            const Seen a = open_and_get(ini.c_str(), peer->port());
            const Seen b = open_and_get(ini.c_str(), peer->port());
            EXPECT_EQ(a.reuse + " " + b.reuse, "FALSE TRUE") << peer->port();
            EXPECT_FALSE(a.page_reused);
            EXPECT_TRUE(b.page_reused);
        }
    }
}

TEST_F(SSLOpen, OneCachedSessionIDResumesOpenAfterOpen) {
    for (const char *version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        const std::string ini = std::string("again") + version + ".ini";
        LoopbackPeer peer;
        ASSERT_TRUE(serve(peer, std::string(version) + " -www", "s9"));
        g_answer = 5;
        std::vector<Seen> opens;
        for (int i = 0; i < 5; ++i) opens.push_back(open_and_get(ini.c_str(), peer.port()));
        EXPECT_EQ(opens[0].reuse, "FALSE");
        EXPECT_FALSE(opens[0].page_reused);
        EXPECT_EQ(opens[1].offered.size(), size_t(RLX_SESSION_TOKEN_LENGTH));
        for (size_t i = 1; i < opens.size(); ++i) {
            EXPECT_EQ(opens[i].reuse, "TRUE") << "open " << i;
            EXPECT_TRUE(opens[i].page_reused) << "open " << i;
            // Every one offered the session ID the first open left.
            EXPECT_EQ(opens[i].offered, opens[1].offered) << "open " << i;
        }
    }
}

TEST_F(SSLOpen, APeerAcceptedForThisTimeOnlyLeavesNothingToResume) {
    // A server certificate of its own, for which no answer is remembered.
    ASSERT_EQ(work_->run("key once 2048\nopenssl req -new -x509 -key once.key -subj '/O=Open Test/CN=Once' -days 30 "
                         "-sha256 -addext subjectAltName=IP:127.0.0.1 -out once.pem 2>>openssl.err\n"),
              0);
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        const std::string ini = std::string("once") + version + ".ini";
        // A peer accepted for good leaves a session ID for its port; a new
        // server process there, with the other certificate, cannot resume it.
        LoopbackPeer peer, other;
        ASSERT_TRUE(serve(peer, std::string(version) + " -www", "s9"));
        g_answer = 5;
        EXPECT_EQ(open_and_get(ini.c_str(), peer.port()).reuse, "FALSE");
        const int port = peer.port();
        peer.stop();
        ASSERT_TRUE(serve(peer, std::string(version) + " -www", "once", port));
        // And a second port, reached with the profile cached.
        ASSERT_TRUE(serve(other, std::string(version) + " -www", "once"));
        g_answer = 1;
        for (int p : {port, other.port()}) {
            g_asked = 0;
            for (int i = 0; i < 3; ++i) {
                const Seen seen = open_and_get(ini.c_str(), p);
                EXPECT_EQ(seen.reuse, "FALSE") << p << " open " << i;
                EXPECT_FALSE(seen.page_reused) << p << " open " << i;
            }
            EXPECT_EQ(g_asked.load(), 3) << p;
        }
    }
}

TEST_F(SSLOpen, TheCallbacksTrustAnswersActAsTheirTable) {
    struct Case {
        int answer;
        const char *first;    // the first open
        const char *second;   // the second open with the same peer
        bool asked_second;    // whether the second open asked again
        int installed, trusted;  // CA certificates and trusted CAs added
    } cases[] = {
        {1, "OK", "OK", true, 0, 0},   {2, "SSL", "SSL", true, 0, 0}, {3, "OK", "OK", false, 1, 1},
        {4, "SSL", "SSL", false, 1, 0}, {5, "OK", "OK", false, 0, 0}, {6, "SSL", "SSL", false, 0, 0},
        {7, "SSL", "SSL", true, 0, 0},
    };
    for (const Case &c : cases) {
        LoopbackPeer peer;
        ASSERT_TRUE(serve(peer, "-tls1_2 -www", "s" + std::to_string(c.answer)));
        const auto before = token_ca_counts();
        g_answer = c.answer;
        g_asked = 0;
        std::string results[2];
        int asked[2];
        for (int i = 0; i < 2; ++i) {
            // A new server process each time, so that nothing is resumed.
            if (i == 1) {
                const int port = peer.port();
                peer.stop();
                ASSERT_TRUE(serve(peer, "-tls1_2 -www", "s" + std::to_string(c.answer), port));
            }
            SSLSocketImpl s;
            setp(s, "pin", "tandor");
            const int was = g_asked;
            results[i] = try_open(s, "127.0.0.1", peer.port()).substr(0, 3);
            asked[i] = g_asked - was;
            if (i == 0) {
                EXPECT_EQ(g_reason.load(), 3) << c.answer;  // an untrusted self-signed root
            }
        }
        EXPECT_EQ(results[0].substr(0, 2), std::string(c.first).substr(0, 2)) << c.answer;
        EXPECT_EQ(results[1].substr(0, 2), std::string(c.second).substr(0, 2)) << c.answer;
        // Asked once, also when the open that was refused used a cached
        // profile: the user's own rejection is not retried.
        EXPECT_EQ(asked[0], 1) << c.answer;
        EXPECT_EQ(asked[1], c.asked_second ? 1 : 0) << c.answer;
        const auto after = token_ca_counts();
        EXPECT_EQ(after.first - before.first, c.installed) << c.answer;
        EXPECT_EQ(after.second - before.second, c.trusted) << c.answer;
    }
}

TEST_F(SSLOpen, AFailedOpenLeavesTheSocketAsBeforeTheOpen) {
    LoopbackPeer peer;
    ASSERT_TRUE(serve(peer, "-tls1_2 -rev", "s10"));
    const int nothing_listens = qeltest::free_loopback_port();
    // Settings no other test uses: the first socket makes their profile,
    // the second finds it cached.
    for (const char *profile : {"a new profile", "the cached profile"}) {
        SCOPED_TRACE(profile);
        SSLSocketImpl s;
        setp(s, "entrustIniFile", "failed-open.ini");
        setp(s, "userdata", "kept");
        EXPECT_EQ(try_open(s, "127.0.0.1", nothing_listens).substr(0, 9), "TRANSPORT");
        g_answer = 2;
        g_asked = 0;
        EXPECT_EQ(try_open(s, "127.0.0.1", peer.port()).substr(0, 4), "SSL ");
        EXPECT_EQ(g_asked.load(), 1);
        EXPECT_EQ(getp(s, "reuseSession"), "TRUE");  // as in a socket never opened
        EXPECT_EQ(getp(s, "entrustIniFile"), "failed-open.ini");
        g_answer = 1;
        ASSERT_EQ(try_open(s, "127.0.0.1", peer.port()), "OK");
        write_text(s, "again\n");
        EXPECT_EQ(read_until(s, "\n"), "niaga\n");
        qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(s.getSessionInfo());
        CORBA::String_var user(info->getProperty("userdata"));
        EXPECT_STREQ(user.in(), "kept");
        EXPECT_EQ(try_open(s, "127.0.0.1", peer.port()), "SSL Open: already open");
        s.close(false);
        EXPECT_EQ(try_open(s, "127.0.0.1", peer.port()), "SSL Open: No SSL descriptor available");
    }
}

// Relays every connection to its port to the port given, and tells its own.
const char kForwarderScript[] = R"PY(
import socket, sys, threading
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
def pump(source, sink):
  try:
    while True:
      data = source.recv(65536)
      if not data: break
      sink.sendall(data)
  except OSError: pass
  try: sink.shutdown(socket.SHUT_WR)
  except OSError: pass
while True:
  client, _ = listener.accept()
  server = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
  for ends in ((client, server), (server, client)):
    threading.Thread(target=pump, args=ends, daemon=True).start()
)PY";

TEST_F(SSLOpen, AFailedOpenLeavesNoSessionForTheNextOpenToAnotherPort) {
    // One server on two ports: its own, and a forwarder's.  The open to the
    // forwarder's port leaves a session for it; once the forwarder has gone,
    // an open there finds that session and fails, and the same socket's
    // next open, to the server's own port, must offer it nothing.
    LoopbackPeer server, forwarder;
    ASSERT_TRUE(serve(server, "-tls1_2 -www", "s9"));
    qeltest::ScratchDir scratch;
    qeltest::write_file(scratch.file("forward.py"), kForwarderScript);
    ASSERT_TRUE(forwarder.start(scratch.path(), "exec python3 forward.py " + std::to_string(server.port())))
        << forwarder.failure();
    const char ini[] = "failed-open-other-port.ini";  // settings of their own
    g_answer = 5;
    EXPECT_EQ(open_and_get(ini, forwarder.port()).reuse, "FALSE");
    const int gone = forwarder.port();
    forwarder.stop();
    SSLSocketImpl s;
    setp(s, "entrustIniFile", ini);
    EXPECT_EQ(try_open(s, "127.0.0.1", gone).substr(0, 9), "TRANSPORT");
    ASSERT_EQ(try_open(s, "127.0.0.1", server.port()), "OK");
    EXPECT_EQ(getp(s, "reuseSession"), "FALSE");
    write_text(s, "GET / HTTP/1.0\r\n\r\n");
    const std::string page = read_until(s, std::string(1, '\0'));
    EXPECT_NE(page.find("</HTML>"), std::string::npos) << page;
    EXPECT_EQ(page.find("Reused, TLSv"), std::string::npos) << page;
}

TEST_F(SSLOpen, AClosedSocketLeavesAloneTheDescriptorOfARefusedConnection) {
    SSLSocketImpl s;
    const std::string port = std::to_string(qeltest::free_loopback_port());
    EXPECT_THROW(s.connectTransport("127.0.0.1", port.c_str()), QelSecurity_TransportException);
    // The driver closed the refused connection's socket; its number now
    // belongs to whoever opens the next one.
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    s.close(true);
    EXPECT_NE(fcntl(other, F_GETFD), -1) << "close closed a socket the SSL socket did not hold";
    close(other);
}

TEST_F(SSLOpen, AnAnswerWhoseInstallationFailsIsNotRemembered) {
    LoopbackPeer peer;
    ASSERT_TRUE(serve(peer, "-tls1_2 -www", "s7"));
    EXPECT_EQ(qeltest::run_in_child([&] {
                  g_answer = 3;
                  std::string out;  // a failed open caches nothing, so nothing is resumed
                  for (int i = 0; i < 2; ++i) {
                      g_asked = 0;
                      SSLSocketImpl s;
                      setp(s, "pin", "not-the-pin");  // the login of the installation fails
                      const std::string result = try_open(s, "127.0.0.1", peer.port()).substr(0, 3);
                      out += result + " asked " + std::to_string(g_asked.load() > 0) + ";";
                  }
                  return out;
              }),
              "SSL asked 1;SSL asked 1;");
}

TEST_F(SSLOpen, AnInstalledRootCountsInANewProcessWithoutAsking) {
    LoopbackPeer peer;
    ASSERT_TRUE(serve(peer, "-tls1_2 -www", "s3"));
    g_answer = 3;
    {
        SSLSocketImpl s;
        setp(s, "pin", "tandor");
        (void)try_open(s, "127.0.0.1", peer.port());  // installs it (answer 3), or finds it from the table test
    }
    // A new process that reads the token afresh, opening to a host name
    // no decision was remembered for: the anchor alone lets it through.
    const std::string child = qeltest::run_in_child([&] {
        g_asked = 0;
        g_answer = 2;
        SSLSocketImpl s;
        setp(s, "pin", "tandor");
        const std::string result = try_open(s, "localhost", peer.port());
        return result + " asked " + std::to_string(g_asked.load());
    });
    EXPECT_EQ(child, "OK asked 0");
}

TEST_F(SSLOpen, ANameMismatchAsksTheCallback) {
    LoopbackPeer peer;
    ASSERT_TRUE(serve(peer, "-tls1_2 -www", "s3"));  // trusted in the token by now
    g_answer = 3;
    {
        SSLSocketImpl s;
        setp(s, "pin", "tandor");
        (void)try_open(s, "127.0.0.1", peer.port());
    }
    // 127.0.0.2 reaches the same listener on Linux only when bound to it;
    // use a host name the certificate does not carry instead.
    LoopbackPeer wide;
    ASSERT_TRUE(wide.start(work_->path(), "exec openssl s_server -tls1_2 -www -accept 0 -cert s3.pem -key s3.key"))
        << wide.failure();
    g_answer = 1;
    g_asked = 0;
    SSLSocketImpl s;
    setp(s, "pin", "tandor");
    EXPECT_EQ(try_open(s, "127.0.0.2", wide.port()), "OK");
    EXPECT_EQ(g_asked.load(), 1);
    EXPECT_EQ(g_reason.load(), 1);  // a name mismatch has no reason of its own
}

TEST_F(SSLOpen, ClientAuthenticationWithATokenKey) {
    TndCertImpl store;
    CORBA::Long token = 0, err = 0;
    ASSERT_TRUE(store.GetTokenContext("tndpkcs11", "TANDOR                          ", token, err));
    ASSERT_TRUE(issue_alice(store, token, "Open Test", 2048, err)) << err;
    TndCert_BINARY_var ca;
    ASSERT_TRUE(store.GetCert(token, kTcTestCALabel, 2, ca.out(), err)) << err;
    qeltest::write_file(work_->file("testca.der"), qeltest::Bytes(ca->get_buffer(), ca->get_buffer() + ca->length()));
    ASSERT_EQ(work_->run("openssl x509 -inform DER -in testca.der -out testca.pem 2>>openssl.err\n"), 0);

    LoopbackPeer peer;
    ASSERT_TRUE(serve(peer,
                      "-tls1_2 -Verify 1 -verify_return_error -cipher 'DEFAULT:@SECLEVEL=0' -CAfile testca.pem -rev",
                      "s8"));
    SSLSocketImpl s;
    setp(s, "pin", "tandor");
    setp(s, "certificateLabel", "alice");
    ASSERT_EQ(try_open(s, "127.0.0.1", peer.port()), "OK");
    EXPECT_EQ(getp(s, "isClientAuthUsed"), "TRUE");
    write_text(s, "signed\n");
    EXPECT_EQ(read_until(s, "\n"), "dengis\n");
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> session(s.getSessionInfo());
    CORBA::String_var label(session->getProperty("certificateLabel"));
    EXPECT_STREQ(label.in(), "alice");

    s.close(false);  // the server serves one connection at a time

    // Without a label the server refuses the connection.
    SSLSocketImpl anonymous;
    EXPECT_EQ(try_open(anonymous, "127.0.0.1", peer.port()).substr(0, 3), "SSL");
}

TEST_F(SSLOpen, MemoryAndLoginUpcalls) {
    // Blocks grow by replacement with their contents and never shrink.
    auto *block = static_cast<unsigned char *>(SSLSocketReallocUpcall(nullptr, nullptr, 8));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "12345678", 8);
    EXPECT_EQ(SSLSocketReallocUpcall(nullptr, block, 4), block);
    auto *grown = static_cast<unsigned char *>(SSLSocketReallocUpcall(nullptr, block, 4096));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(grown), 8), "12345678");
    SSLSocketFreeUpcall(nullptr, grown);

    SSLSocketImpl s;
    SSLSocketDesc *d = s.descriptor();
    unsigned char buffer[16] = {};
    RLX_PIN_BUFFER pin{3, buffer};
    // The profile's PIN, only when shorter than the buffer.
    setp(s, "pin", "abc");
    EXPECT_EQ(SSLSocketLogin(nullptr, "TANDOR", d, &pin), 0);
    pin.length = 4;
    EXPECT_EQ(SSLSocketLogin(nullptr, "TANDOR", d, &pin), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), pin.length), "abc");
    EXPECT_EQ(SSLSocketLogin(nullptr, "TANDOR", nullptr, &pin), 0);

    // Without one the callback's PIN, kept for a later CA installation.
    SSLSocketImpl asking;
    SSLSocketDesc *a = asking.descriptor();
    pin.length = 6;  // "tandor" needs 7
    EXPECT_EQ(SSLSocketLogin(nullptr, "TANDOR", a, &pin), 0);
    pin.length = 7;
    EXPECT_EQ(SSLSocketLogin(nullptr, "TANDOR", a, &pin), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), pin.length), "tandor");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a->loginData.data), a->loginData.length), "tandor");

    // A label asked for without candidates: removable tokens, nothing set.
    EXPECT_EQ(CredFunc(nullptr, a, RLX_PROF_KEY_CONT_NAME, 0, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(CredFunc(nullptr, nullptr, RLX_PROF_KEY_CONT_NAME, 0, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(CredFunc(nullptr, a, 0x99, 0, nullptr, nullptr, 0, nullptr), 0);
}

// ---- The web proxy -------------------------------------------------------------------

TEST(SSLTunnel, TheConnectRequestEndsInAnEmptyLine) {
    const std::string ua = "User-Agent: Orvane/" QEL_TEST_VERSION "\r\n\r\n";
    struct Case {
        const char *header;  // null: none
        std::string expected;
    } cases[] = {
        {nullptr, "CONNECT h:443 HTTP/1.0\r\n" + ua},
        {"X-A: 1", "CONNECT h:443 HTTP/1.0\r\nX-A: 1\r\n" + ua},
        {"X-A: 1\r\n", "CONNECT h:443 HTTP/1.0\r\nX-A: 1\r\n" + ua},
        {"", "CONNECT h:443 HTTP/1.0\r\n\r\n" + ua},
        {"User-Agent: me\r\n", "CONNECT h:443 HTTP/1.0\r\nUser-Agent: me\r\n\r\n"},
        {"User-Agent: me", "CONNECT h:443 HTTP/1.0\r\nUser-Agent: me\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SSLText header{};
        ASSERT_TRUE(sslTextSet(header, c.header));
        EXPECT_EQ(tunnelRequest("h", "443", header), c.expected) << (c.header ? c.header : "(none)");
        sslTextClear(header);
    }
}

TEST(SSLTunnel, OnlyAStatusLineWithCode200Succeeds) {
    struct Case {
        const char *head;
        bool accepted;
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", true},
        {"HTTP/1.1 200 ok\r\n\r\n", true},
        {"HTTP/1.1 200\r\n\r\n", true},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false},
        {"HTTP/1.0 403 Forbidden 200 OK\r\n\r\n", false},
        {"HTTP/1.0 2000 OK\r\n\r\n", false},
        {"garbage 200 OK\r\n\r\n", false},
        {"\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tunnelAnswerAccepted(c.head, std::strlen(c.head)), c.accepted) << c.head;
    }
    uint32_t port = 0;
    EXPECT_TRUE(sslPortValid("65535", &port));
    EXPECT_EQ(port, 65535u);
    for (const char *bad : {"", "65536", "80x", "-1", "123456", " 80"}) EXPECT_FALSE(sslPortValid(bad, &port)) << bad;
    EXPECT_TRUE(sslHostValid("example.com"));
    for (const char *bad : {"", "a b", "a,b", "a\r\nb", "a\tb"}) EXPECT_FALSE(sslHostValid(bad)) << bad;
}

TEST_F(SSLOpen, TheTunnelWorksThroughARealProxyAndFailsCleanlyOnBadAnswers) {
    LoopbackPeer server;
    ASSERT_TRUE(serve(server, "-tls1_2 -rev", "s8"));
    qeltest::ScratchDir scratch;
    LoopbackPeer proxy;
    ASSERT_TRUE(start_tinyproxy(proxy, scratch, server.port()));
    {
        SSLSocketImpl s;
        setp(s, "WebProxyHost", "127.0.0.1");
        setp(s, "WebProxyPort", std::to_string(proxy.port()).c_str());
        setp(s, "HttpExtraHeader", "Proxy-Authorization: Basic c2VjcmV0");
        ASSERT_EQ(try_open(s, "127.0.0.1", server.port()), "OK");
        write_text(s, "through the tunnel\n");
        EXPECT_EQ(read_until(s, "\n"), "lennut eht hguorht\n");
    }

    for (const char *mode : {"refuse", "auth", "malformed", "endless", "close"}) {
        LoopbackPeer bad;
        ASSERT_TRUE(bad.start(scratch.path(), web_proxy_command(mode))) << bad.failure();
        SSLSocketImpl s;
        setp(s, "WebProxyHost", "127.0.0.1");
        setp(s, "WebProxyPort", std::to_string(bad.port()).c_str());
        setp(s, "HttpExtraHeader", "Proxy-Authorization: Basic c2VjcmV0");
        EXPECT_EQ(try_open(s, "127.0.0.1", server.port()).substr(0, 9), "TRANSPORT") << mode;
    }
    const qeltest::Bytes sent = qeltest::read_file(scratch.file("request.txt"));
    const std::string request(sent.begin(), sent.end());
    EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.0\r\n", 0), 0u) << request;
}

// ---- The IIOP-over-SSL socket ----------------------------------------------------

TEST_F(SSLOpen, TheIiopSocketMovesDataReconnectsAndDescribesItsSession) {
    LoopbackPeer peer;
    ASSERT_TRUE(serve(peer, "-tls1_2 -rev", "s8"));
    OrvIIOPSConfig config{};
    config.qop = "tndpks_intl";
    config.userdata = "iiop user";
    config.pin = "tandor";
    OrvIIOPSSocket *record = new_OrvIIOPSSocket(&config, "127.0.0.1", uint16_t(peer.port()));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->error, 0u);
    EXPECT_EQ(std::string(record->address), "127.0.0.1 " + std::to_string(peer.port()));
    EXPECT_EQ(record->hostLength, 9u);
    EXPECT_EQ(record->port, uint16_t(peer.port()));
    EXPECT_NE(record->cipherSuite, 0);
    EXPECT_EQ(record->clientAuth, 0);

    auto exchange = [&](const std::string &text) {
        std::string data = text;
        OrvIIOPSBuffer out{uint32_t(data.size()), reinterpret_cast<unsigned char *>(&data[0])};
        record->ops->write(record, &out);
        std::string back(text.size(), '\0');
        OrvIIOPSBuffer in{0, reinterpret_cast<unsigned char *>(&back[0])};
        record->ops->read(nullptr, record, &in, uint32_t(back.size()), nullptr);
        back.resize(in.count);
        return back;
    };
    EXPECT_EQ(exchange("abc\n"), "cba\n");
    OrvObjectRef *info = record->ops->getSSLSessionInfo(record);
    ASSERT_NE(info, nullptr);
    {
        QelSecurity_SSLSessionInfo proxy(info);  // adopts the reference
        CORBA::String_var user(proxy.getProperty("userdata"));
        EXPECT_STREQ(user.in(), "iiop user");
        proxy._reference_slot() = nullptr;
        delete_OrvObjectRef(info);
    }
    char *address_before = record->address;
    record->ops->reconnect(&config, record);
    EXPECT_EQ(record->error, 0u);
    EXPECT_EQ(record->address, address_before);
    EXPECT_EQ(exchange("again\n"), "niaga\n");

    // A failed read marks the record; later calls leave the buffer alone.
    peer.stop();
    std::string scratch(8, 'x');
    OrvIIOPSBuffer in{77, reinterpret_cast<unsigned char *>(&scratch[0])};
    record->ops->read(nullptr, record, &in, 8, nullptr);
    EXPECT_NE(record->error, 0u);
    in.count = 77;
    record->ops->read(nullptr, record, &in, 8, nullptr);
    EXPECT_EQ(in.count, 77u);
    EXPECT_EQ(record->ops->getSSLSessionInfo(record), nullptr);
    record->ops->close(record);

    // Nothing listens: no record.
    EXPECT_EQ(new_OrvIIOPSSocket(&config, "127.0.0.1", uint16_t(peer.port())), nullptr);
}

}  // namespace

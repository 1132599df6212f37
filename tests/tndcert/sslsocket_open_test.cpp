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
#include "shell.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" void _sk_QelSecurityInternal_SSLSessionInfo(OrvSkeletonRegistry *registry);
extern "C" void _sk_QelSecurity_SSLServiceProvider(OrvSkeletonRegistry *registry);
extern "C" void _sk_QelSecurityInternal_SSLSocket(OrvSkeletonRegistry *registry);

namespace {

int connect_tcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A peer started with a shell command in a folder, listening on port.
struct Peer {
    pid_t pid = -1;
    int port = 0;
    // On the given port, or a free one when 0.
    bool start(const std::string &folder, const std::string &command_with_port, int on_port = 0) {
        port = on_port ? on_port : free_port();
        std::string command = command_with_port;
        for (size_t at; (at = command.find("PORT")) != std::string::npos;)
            command.replace(at, 4, std::to_string(port));
        pid = fork();
        if (pid == 0) {
            if (chdir(folder.c_str()) != 0) _exit(127);
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            const int fd = connect_tcp(port);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~Peer() { stop(); }
};

// The user's callback component: trustVerify answers g_answer and records
// the reason; getPin gives the token's PIN.
std::atomic<int> g_answer{1};
std::atomic<int> g_asked{0};
std::atomic<int> g_reason{0};
void trust_verify(OrvStream *s, void *) {
    OrvObjectRef *session = nullptr;
    CORBA::Long reason = 0;
    s->ops->read_object(s, &session);
    s->ops->read_long(s, &reason);
    s->ops->end_in_args(s);
    delete_OrvObjectRef(session);
    ++g_asked;
    g_reason = reason;
    CORBA::Long answer = g_answer;
    s->ops->write_long(s, &answer);
}
void get_pin(OrvStream *s, void *) {
    OrvObjectRef *session = nullptr;
    CORBA::Boolean retry = 0;
    s->ops->read_object(s, &session);
    s->ops->read_boolean(s, &retry);
    s->ops->end_in_args(s);
    delete_OrvObjectRef(session);
    QelSecurity_OctetSeq pin;
    pin.length(6);
    std::memcpy(&pin[0], "tandor", 6);
    pin._marshal(s);
}
int g_component = 0;
void create_component(OrvStream *, void *slot) { *static_cast<void **>(slot) = &g_component; }
void destroy_component(OrvStream *, void *) {}
void callback_registrar(OrvSkeletonRegistry *r) {
    r->ops->register_operation(r, "trustVerify", trust_verify);
    r->ops->register_operation(r, "getPin", get_pin);
    r->ops->register_operation(r, "_create", create_component);
    r->ops->register_operation(r, "_destroy", destroy_component);
}

std::string setp(SSLSocketImpl &s, const char *name, const char *value) {
    CORBA::String_var previous(s.setProperty(name, value));
    return previous.in();
}
std::string getp(SSLSocketImpl &s, const char *name) {
    CORBA::String_var value(s.getProperty(name));
    return value.in();
}

// What an open gave: "OK", "SSL <message>" or "TRANSPORT <code>".
std::string try_open(SSLSocketImpl &s, const std::string &host, int port) {
    try {
        s.open(host.c_str(), std::to_string(port).c_str(), false);
        return "OK";
    } catch (const QelSecurity_SSLException &e) {
        return std::string("SSL ") + e.message.in();
    } catch (const QelSecurity_TransportException &e) {
        return "TRANSPORT " + std::to_string(e.code);
    }
}

std::string seq_text(const QelSecurity_OctetSeq &seq) {
    return std::string(reinterpret_cast<const char *>(seq.get_buffer()), seq.length());
}

void write_text(SSLSocketImpl &s, const std::string &text) {
    QelSecurity_OctetSeq seq;
    seq.length(CORBA::ULong(text.size()));
    if (!text.empty()) std::memcpy(&seq[0], text.data(), text.size());
    s.write(seq);
}

// Reads until the peer closes or the text holds needle.
std::string read_until(SSLSocketImpl &s, const std::string &needle) {
    std::string got;
    try {
        while (got.find(needle) == std::string::npos) {
            QelSecurity::OctetSeq_var part(s.read(1, 4096));
            got += seq_text(*part.operator->());
        }
    } catch (const QelSecurity_SSLException &) {
    }
    return got;
}

class SSLOpen : public qeltest::SharedSetUpTest<SSLOpen> {
public:
    static void PrepareSuite() {
        certops_test::start_store();
        static const char *const info_ids[] = {"IDL:QelSecurityInternal/SSLSessionInfo:1.0",
                                               "IDL:QelSecurity/SSLSessionInfo:1.0", nullptr};
        qeltest::register_component("QelSecurityInternal", "SSLSessionInfo", _sk_QelSecurityInternal_SSLSessionInfo,
                                    info_ids);
        static const char *const provider_ids[] = {"IDL:QelSecurity/SSLServiceProvider:1.0", nullptr};
        qeltest::register_component("QelSecurity", "SSLServiceProvider", _sk_QelSecurity_SSLServiceProvider,
                                    provider_ids);
        static const char *const socket_ids[] = {"IDL:QelSecurityInternal/SSLSocket:1.0", nullptr};
        qeltest::register_component("QelSecurityInternal", "SSLSocket", _sk_QelSecurityInternal_SSLSocket,
                                    socket_ids);
        static const char *const callback_ids[] = {"IDL:QelSecurity/SSLCallback:1.0", nullptr};
        ASSERT_EQ(OrvHost_registerComponent("pseudo://cpp/OpenTestCallback", callback_registrar, callback_ids), 0);
        ASSERT_EQ(sslSocketGlobalInit(), 0);
        delete SSLServiceProviderImpl::globalProperty("callbackImpl", "OpenTestCallback", true);
        delete SSLServiceProviderImpl::globalProperty("qop", "tndpks_intl", true);

        work_ = new certops_test::OpensslWork;
        // Self-signed servers, one per trust answer, and one named for
        // localhost as well.
        std::string script;
        for (int i = 1; i <= 8; ++i)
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
    bool serve(Peer &peer, const std::string &options, const std::string &cert, int port = 0) {
        return peer.start(work_->path(),
                          "openssl s_server -quiet " + options + " -accept 127.0.0.1:PORT -cert " + cert + ".pem -key " +
                              cert + ".key >/dev/null 2>&1",
                          port);
    }
    static inline certops_test::OpensslWork *work_ = nullptr;
};

TEST_F(SSLOpen, OpenWriteReadCloseUnderTls12AndTls13) {
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        Peer peer;
        ASSERT_TRUE(serve(peer, std::string(version) + " -rev", "s8")) << version;
        SSLSocketImpl s;
        ASSERT_EQ(try_open(s, "127.0.0.1", peer.port), "OK") << version;
        write_text(s, "hello world\n");
        EXPECT_EQ(read_until(s, "\n"), "dlrow olleh\n") << version;
        EXPECT_EQ(getp(s, "isClientAuthUsed"), "FALSE");
        qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(s.getSessionInfo());
        CORBA::String_var host(info->getProperty("host"));
        EXPECT_STREQ(host.in(), "127.0.0.1");
        s.close(false);
        EXPECT_THROW(write_text(s, "x"), QelSecurity_SSLException);
        EXPECT_EQ(try_open(s, "127.0.0.1", peer.port), "SSL Open: No SSL descriptor available");
    }
}

TEST_F(SSLOpen, ASecondOpenResumesTheSession) {
    // Each version with settings of its own: a socket that finds a cached
    // profile stores no session ID.
    for (auto [version, qop] : {std::pair{"-tls1_2", "tndpks_intl"}, std::pair{"-tls1_3", "tndpks_domestic"}}) {
        Peer peer;
        ASSERT_TRUE(serve(peer, std::string(version) + " -www", "s8")) << version;
        std::vector<std::string> pages;
        std::vector<std::string> reuse;
        for (int i = 0; i < 2; ++i) {
            SSLSocketImpl s;
            setp(s, "qop", qop);
            setp(s, "userdata", "resume");
            ASSERT_EQ(try_open(s, "127.0.0.1", peer.port), "OK") << version;
            reuse.push_back(getp(s, "reuseSession"));
            write_text(s, "GET / HTTP/1.0\r\n\r\n");
            pages.push_back(read_until(s, "</HTML>"));
            s.close(false);
        }
        EXPECT_EQ(reuse, (std::vector<std::string>{"FALSE", "TRUE"})) << version;
        EXPECT_EQ(pages[0].find("Reused"), std::string::npos) << version;
        EXPECT_NE(pages[1].find("Reused"), std::string::npos) << version << pages[1];
    }
}

TEST_F(SSLOpen, TheCallbacksTrustAnswersActAsTheirTable) {
    TndCertImpl store;
    CORBA::Long token = 0, err = 0;
    ASSERT_TRUE(store.GetTokenContext("tndpkcs11", "TANDOR                          ", token, err));
    auto counts = [&] {
        TndCert_LABELS_var cas, trusted;
        EXPECT_TRUE(store.GetCACertificates(token, cas.out(), err));
        EXPECT_TRUE(store.GetTrustedCAs(token, trusted.out(), err));
        return std::make_pair(int(cas->length()), int(trusted->length()));
    };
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
        Peer peer;
        ASSERT_TRUE(serve(peer, "-tls1_2 -www", "s" + std::to_string(c.answer)));
        const auto before = counts();
        g_answer = c.answer;
        g_asked = 0;
        std::string results[2];
        int asked[2];
        for (int i = 0; i < 2; ++i) {
            // A new server process each time, so that nothing is resumed.
            if (i == 1) {
                const int port = peer.port;
                peer.stop();
                ASSERT_TRUE(serve(peer, "-tls1_2 -www", "s" + std::to_string(c.answer), port));
            }
            SSLSocketImpl s;
            setp(s, "pin", "tandor");
            const int was = g_asked;
            results[i] = try_open(s, "127.0.0.1", peer.port).substr(0, 3);
            asked[i] = g_asked - was;
            if (i == 0) {
                EXPECT_EQ(g_reason.load(), 3) << c.answer;  // an untrusted self-signed root
            }
        }
        EXPECT_EQ(results[0].substr(0, 2), std::string(c.first).substr(0, 2)) << c.answer;
        EXPECT_EQ(results[1].substr(0, 2), std::string(c.second).substr(0, 2)) << c.answer;
        // A refusal after a cached profile is tried once more with a new one.
        EXPECT_GE(asked[0], 1) << c.answer;
        EXPECT_EQ(asked[1] > 0, c.asked_second) << c.answer;
        const auto after = counts();
        EXPECT_EQ(after.first - before.first, c.installed) << c.answer;
        EXPECT_EQ(after.second - before.second, c.trusted) << c.answer;
    }
}

TEST_F(SSLOpen, AnAnswerWhoseInstallationFailsIsNotRemembered) {
    Peer peer;
    ASSERT_TRUE(serve(peer, "-tls1_2 -www", "s7"));
    EXPECT_EQ(qeltest::run_in_child([&] {
                  g_answer = 3;
                  std::string out;  // a failed open caches nothing, so nothing is resumed
                  for (int i = 0; i < 2; ++i) {
                      g_asked = 0;
                      SSLSocketImpl s;
                      setp(s, "pin", "not-the-pin");  // the login of the installation fails
                      const std::string result = try_open(s, "127.0.0.1", peer.port).substr(0, 3);
                      out += result + " asked " + std::to_string(g_asked.load() > 0) + ";";
                  }
                  return out;
              }),
              "SSL asked 1;SSL asked 1;");
}

TEST_F(SSLOpen, AnInstalledRootCountsInANewProcessWithoutAsking) {
    Peer peer;
    ASSERT_TRUE(serve(peer, "-tls1_2 -www", "s3"));
    g_answer = 3;
    {
        SSLSocketImpl s;
        setp(s, "pin", "tandor");
        (void)try_open(s, "127.0.0.1", peer.port);  // installs it (answer 3), or finds it from the table test
    }
    // A new process that reads the token afresh, opening to a host name
    // no decision was remembered for: the anchor alone lets it through.
    const std::string child = qeltest::run_in_child([&] {
        g_asked = 0;
        g_answer = 2;
        SSLSocketImpl s;
        setp(s, "pin", "tandor");
        const std::string result = try_open(s, "localhost", peer.port);
        return result + " asked " + std::to_string(g_asked.load());
    });
    EXPECT_EQ(child, "OK asked 0");
}

TEST_F(SSLOpen, ANameMismatchAsksTheCallback) {
    Peer peer;
    ASSERT_TRUE(serve(peer, "-tls1_2 -www", "s3"));  // trusted in the token by now
    g_answer = 3;
    {
        SSLSocketImpl s;
        setp(s, "pin", "tandor");
        (void)try_open(s, "127.0.0.1", peer.port);
    }
    // 127.0.0.2 reaches the same listener on Linux only when bound to it;
    // use a host name the certificate does not carry instead.
    Peer wide;
    ASSERT_TRUE(wide.start(work_->path(), "openssl s_server -quiet -tls1_2 -www -accept PORT -cert s3.pem -key "
                                          "s3.key >/dev/null 2>&1"));
    g_answer = 1;
    g_asked = 0;
    SSLSocketImpl s;
    setp(s, "pin", "tandor");
    EXPECT_EQ(try_open(s, "127.0.0.2", wide.port), "OK");
    EXPECT_EQ(g_asked.load(), 1);
    EXPECT_EQ(g_reason.load(), 1);  // a name mismatch has no reason of its own
}

TEST_F(SSLOpen, ClientAuthenticationWithATokenKey) {
    TndCertImpl store;
    CORBA::Long token = 0, err = 0;
    ASSERT_TRUE(store.GetTokenContext("tndpkcs11", "TANDOR                          ", token, err));
    TndCert_BINARY password;
    password.length(6);
    std::memcpy(&password[0], "capass", 6);
    ASSERT_TRUE(store.GenerateTestCA(token, password, err)) << err;
    TndCert_CERTREQINFO info;
    info.CommonName = "alice";
    info.Org = "Open Test";
    info.Country = "DE";
    ASSERT_TRUE(store.GenerateAndSaveCertSignedByTestCA(token, password, info, "alice", 2048, 12, 1, err)) << err;
    TndCert_BINARY_var ca;
    ASSERT_TRUE(store.GetCert(token, kTcTestCALabel, 2, ca.out(), err)) << err;
    qeltest::write_file(work_->file("testca.der"), qeltest::Bytes(ca->get_buffer(), ca->get_buffer() + ca->length()));
    ASSERT_EQ(work_->run("openssl x509 -inform DER -in testca.der -out testca.pem 2>>openssl.err\n"), 0);

    Peer peer;
    ASSERT_TRUE(serve(peer,
                      "-tls1_2 -Verify 1 -verify_return_error -cipher 'DEFAULT:@SECLEVEL=0' -CAfile testca.pem -rev",
                      "s8"));
    SSLSocketImpl s;
    setp(s, "pin", "tandor");
    setp(s, "certificateLabel", "alice");
    ASSERT_EQ(try_open(s, "127.0.0.1", peer.port), "OK");
    EXPECT_EQ(getp(s, "isClientAuthUsed"), "TRUE");
    write_text(s, "signed\n");
    EXPECT_EQ(read_until(s, "\n"), "dengis\n");
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> session(s.getSessionInfo());
    CORBA::String_var label(session->getProperty("certificateLabel"));
    EXPECT_STREQ(label.in(), "alice");

    s.close(false);  // the server serves one connection at a time

    // Without a label the server refuses the connection.
    SSLSocketImpl anonymous;
    EXPECT_EQ(try_open(anonymous, "127.0.0.1", peer.port).substr(0, 3), "SSL");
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

// The test's proxy: for each connection, reads the request head and sends
// the answer that the mode names, then (mode "tunnel-drop") closes.
const char kProxyScript[] = R"PY(
import socket, sys
mode, port = sys.argv[1], int(sys.argv[2])
answers = {
  "refuse": b"HTTP/1.0 403 Forbidden\r\n\r\n",
  "auth": b"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
  "malformed": b"garbage\r\n\r\n",
  "endless": b"HTTP/1.0 200 OK\r\n" + b"X-Fill: " + b"a" * 20000 + b"\r\n\r\n",
  "close": b"HTTP/1.0 2",
}
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(8)
while True:
  c, _ = s.accept()
  head = b""
  while b"\r\n\r\n" not in head:
    part = c.recv(4096)
    if not part: break
    head += part
  open("request.txt", "ab").write(head)
  try: c.sendall(answers[mode])
  except OSError: pass
  c.close()
)PY";

TEST_F(SSLOpen, TheTunnelWorksThroughARealProxyAndFailsCleanlyOnBadAnswers) {
    Peer server;
    ASSERT_TRUE(serve(server, "-tls1_2 -rev", "s8"));
    qeltest::ScratchDir scratch;
    const int proxy_port = free_port();
    qeltest::write_file(scratch.file("tinyproxy.conf"),
                        "Port " + std::to_string(proxy_port) +
                            "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nConnectPort " +
                            std::to_string(server.port) + "\nMaxClients 4\nLogLevel Critical\n" +
                            (geteuid() == 0 ? "User nobody\nGroup nogroup\n" : ""));
    Peer proxy;
    proxy.port = proxy_port;
    // tinyproxy -d stays in the foreground; its port is the config's.
    proxy.pid = fork();
    if (proxy.pid == 0) {
        setpgid(0, 0);
        execlp("tinyproxy", "tinyproxy", "-d", "-c", scratch.file("tinyproxy.conf").c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
        const int fd = connect_tcp(proxy_port);
        if (fd >= 0) {
            close(fd);
            ready = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ASSERT_TRUE(ready) << "tinyproxy did not start";
    {
        SSLSocketImpl s;
        setp(s, "WebProxyHost", "127.0.0.1");
        setp(s, "WebProxyPort", std::to_string(proxy_port).c_str());
        setp(s, "HttpExtraHeader", "Proxy-Authorization: Basic c2VjcmV0");
        ASSERT_EQ(try_open(s, "127.0.0.1", server.port), "OK");
        write_text(s, "through the tunnel\n");
        EXPECT_EQ(read_until(s, "\n"), "lennut eht hguorht\n");
    }

    qeltest::write_file(scratch.file("proxy.py"), kProxyScript);
    for (const char *mode : {"refuse", "auth", "malformed", "endless", "close"}) {
        Peer bad;
        ASSERT_TRUE(bad.start(scratch.path(), std::string("python3 proxy.py ") + mode + " PORT"));
        SSLSocketImpl s;
        setp(s, "WebProxyHost", "127.0.0.1");
        setp(s, "WebProxyPort", std::to_string(bad.port).c_str());
        setp(s, "HttpExtraHeader", "Proxy-Authorization: Basic c2VjcmV0");
        EXPECT_EQ(try_open(s, "127.0.0.1", server.port).substr(0, 9), "TRANSPORT") << mode;
    }
    const qeltest::Bytes sent = qeltest::read_file(scratch.file("request.txt"));
    const std::string request(sent.begin(), sent.end());
    EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:" + std::to_string(server.port) + " HTTP/1.0\r\n", 0), 0u) << request;
}

// ---- The IIOP-over-SSL socket ----------------------------------------------------

TEST_F(SSLOpen, TheIiopSocketMovesDataReconnectsAndDescribesItsSession) {
    Peer peer;
    ASSERT_TRUE(serve(peer, "-tls1_2 -rev", "s8"));
    OrvIIOPSConfig config{};
    config.qop = "tndpks_intl";
    config.userdata = "iiop user";
    config.pin = "tandor";
    OrvIIOPSSocket *record = new_OrvIIOPSSocket(&config, "127.0.0.1", uint16_t(peer.port));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->error, 0u);
    EXPECT_EQ(std::string(record->address), "127.0.0.1 " + std::to_string(peer.port));
    EXPECT_EQ(record->hostLength, 9u);
    EXPECT_EQ(record->port, uint16_t(peer.port));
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
    EXPECT_EQ(new_OrvIIOPSSocket(&config, "127.0.0.1", uint16_t(peer.port)), nullptr);
}

}  // namespace

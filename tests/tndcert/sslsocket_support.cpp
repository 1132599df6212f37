/*
 * Sets up one process for tests that open real SSL connections and turns socket calls into plain
 * strings a test can compare. prepare_components comes first: it starts the store, registers the
 * components and the callback, starts the layer and sets the provider's defaults, which sockets
 * made afterwards take over. The callback and the tests share three atomics, one for the answer
 * and two for the record. Peers run as child processes whose start failure is added to the running
 * test, and the remaining helpers drive a socket the test owns.
 */
#include "sslsocket_support.h"

#include "SSLServiceProviderImpl.h"
#include "SSLSocketLayer.h"
#include "TndCertImpl.h"
#include "certops_support.h"
#include "library_components.h"
#include "orb_call.h"
#include "ssl_callback.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

namespace sslsocket_test {

// The callback loads this at the moment it is asked, so a test can change the answer without
// registering the component again.
std::atomic<int> g_answer{1};
// Nothing here sets the count back, so a test stores 0 or compares with the value it saw before.
std::atomic<int> g_asked{0};
std::atomic<int> g_reason{0};

namespace {

std::string seq_text(const QelSecurity_OctetSeq &seq) {
    return std::string(reinterpret_cast<const char *>(seq.get_buffer()), seq.length());
}

}  // namespace

void prepare_components() {
    // The ASSERT macros return from this function alone, so after a failed step the caller still
    // goes on.
    certops_test::start_store();
    ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurityInternal, SSLSessionInfo), 0);
    ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurity, SSLServiceProvider), 0);
    ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurityInternal, SSLSocket), 0);
    qeltest::SSLCallbackAnswers answers;
    answers.trust = [](OrvObjectRef *, int32_t reason) -> std::optional<int32_t> {
        ++g_asked;
        g_reason = reason;
        return g_answer.load();
    };
    answers.pin = "tandor";
    ASSERT_EQ(qeltest::register_ssl_callback("SSLTestCallback", answers), 0);
    ASSERT_EQ(sslSocketGlobalInit(), 0);
    // The call hands its answer over to the caller, and deleting it here keeps that text from
    // leaking.
    delete SSLServiceProviderImpl::globalProperty("callbackImpl", "SSLTestCallback", true);
    delete SSLServiceProviderImpl::globalProperty("qop", "tndpks_intl", true);
}

bool serve(qeltest::LoopbackPeer &peer, const std::string &folder, const std::string &options,
           const std::string &cert, int port) {
    const bool ready = peer.start(folder,
                                  "exec openssl s_server " + options + " -accept 127.0.0.1:" + (port ? "PORT" : "0") +
                                      " -cert " + cert + ".pem -key " + cert + ".key",
                                  port);
    if (!ready) ADD_FAILURE() << peer.failure();
    return ready;
}

bool start_tinyproxy(qeltest::LoopbackPeer &proxy, const qeltest::ScratchDir &folder, int connect_port) {
    // tinyproxy -d stays in the foreground; its port is the config's.
    const bool ready = proxy.start(folder.path(), "exec tinyproxy -d -c tinyproxy.conf", [&](int port) {
        // Written from inside start, because the port is known only when this function is called
        // with it. Root gets User and Group lines to give up its rights.
        qeltest::write_file(folder.file("tinyproxy.conf"),
                            "Port " + std::to_string(port) +
                                "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nConnectPort " +
                                std::to_string(connect_port) + "\nMaxClients 4\nLogLevel Critical\n" +
                                (geteuid() == 0 ? "User nobody\nGroup nogroup\n" : ""));
    });
    if (!ready) ADD_FAILURE() << proxy.failure();
    return ready;
}

std::pair<int, int> token_ca_counts() {
    static TndCertImpl *store = new TndCertImpl;  // kept for the process, as its token context
    static CORBA::Long token = 0;
    CORBA::Long err = 0;
    // The token stays 0 after a failure, so the next call tries again.
    if (token == 0) {
        EXPECT_TRUE(store->GetTokenContext("tndpkcs11", "TANDOR                          ", token, err));
    }
    TndCert_LABELS_var cas, trusted;
    EXPECT_TRUE(store->GetCACertificates(token, cas.out(), err));
    EXPECT_TRUE(store->GetTrustedCAs(token, trusted.out(), err));
    // A missing list gives -1, which keeps it apart from an empty list with its 0.
    return {cas.in() ? int(cas->length()) : -1, trusted.in() ? int(trusted->length()) : -1};
}

std::string setp(SSLSocketImpl &s, const char *name, const char *value) {
    CORBA::String_var previous(s.setProperty(name, value));
    return previous.in();
}

std::string getp(SSLSocketImpl &s, const char *name) {
    CORBA::String_var value(s.getProperty(name));
    return value.in();
}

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

void write_text(SSLSocketImpl &s, const std::string &text) {
    QelSecurity_OctetSeq seq;
    seq.length(CORBA::ULong(text.size()));
    // Element 0 does not exist in an empty sequence, so the copy is skipped, yet write is still
    // called.
    if (!text.empty()) std::memcpy(&seq[0], text.data(), text.size());
    s.write(seq);
}

std::string web_proxy_command(const std::string &arguments) {
    return "exec python3 " + std::string(QEL_SOURCE_DIR) + "/tests/tndcert/web_proxy.py " + arguments;
}

std::string read_until(SSLSocketImpl &s, const std::string &needle) {
    std::string got;
    try {
        // The search covers all text so far, so a needle split over two reads is found. An SSL
        // exception ends the loop and keeps what arrived; a transport exception goes on to the
        // caller.
        while (got.find(needle) == std::string::npos) {
            QelSecurity::OctetSeq_var part(s.read(1, 4096));
            got += seq_text(*part.operator->());
        }
    } catch (const QelSecurity_SSLException &) {
    }
    return got;
}

}  // namespace sslsocket_test

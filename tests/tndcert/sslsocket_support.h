// Shared by the SSL socket suites that open real connections: the
// components registered with the ORB stand-in, the user's callback
// component (its trust answer set by the test, what it was asked
// recorded), small helpers over the socket, and a user certificate made
// on the token.
#ifndef QEL_TESTS_TNDCERT_SSLSOCKET_SUPPORT_H
#define QEL_TESTS_TNDCERT_SSLSOCKET_SUPPORT_H

#include "SSLSocketImpl.h"
#include "TndCertImpl.h"
#include "peer.h"
#include "shell.h"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

namespace sslsocket_test {

// What the callback's trustVerify answers, and what it was asked: the
// number of questions and the reason of the last one.
extern std::atomic<int> g_answer;
extern std::atomic<int> g_asked;
extern std::atomic<int> g_reason;

// Once per process: the store on a fresh token (certops_test::start_store),
// the session-information, provider and socket components and the
// callback component registered, the layer started, and the provider's
// callbackImpl and qop ("tndpks_intl") set.  The callback's getPin gives
// the token's default user PIN.
void prepare_components();

// openssl s_server with options and the certificate cert (cert.pem and
// cert.key in folder) on 127.0.0.1: on the port given, else on one it
// chose and tells.  False, with the failure added, when it did not start.
bool serve(qeltest::LoopbackPeer &peer, const std::string &folder, const std::string &options,
           const std::string &cert, int port = 0);
// tinyproxy on 127.0.0.1, its configuration in folder, allowing CONNECT
// to connect_port only.  False, with the failure added, when it did not start.
bool start_tinyproxy(qeltest::LoopbackPeer &proxy, const qeltest::ScratchDir &folder, int connect_port);

// The numbers of CA certificates and of trusted CAs on the token.
std::pair<int, int> token_ca_counts();

std::string setp(SSLSocketImpl &s, const char *name, const char *value);
std::string getp(SSLSocketImpl &s, const char *name);
// What an open gave: "OK", "SSL <message>" or "TRANSPORT <code>".
std::string try_open(SSLSocketImpl &s, const std::string &host, int port);
void write_text(SSLSocketImpl &s, const std::string &text);
// The command line of tests/tndcert/web_proxy.py with the arguments.
std::string web_proxy_command(const std::string &arguments);
// Reads until the peer closes or the text holds needle.
std::string read_until(SSLSocketImpl &s, const std::string &needle);

// A user certificate "alice" of organization org in country DE, its key
// of key_bits bits, issued by a test CA the store makes first (with the
// CA password "capass").  True when both were made; the store's error in
// err.  Defined here, for the suites that link no more of this file.
inline bool issue_alice(TndCertImpl &store, CORBA::Long token, const char *org, CORBA::Long key_bits,
                        CORBA::Long &err) {
    TndCert_BINARY password;
    password.length(6);
    std::memcpy(&password[0], "capass", 6);
    if (!store.GenerateTestCA(token, password, err)) return false;
    TndCert_CERTREQINFO info;
    info.CommonName = "alice";
    info.Org = org;
    info.Country = "DE";
    return store.GenerateAndSaveCertSignedByTestCA(token, password, info, "alice", key_bits, 12, 1, err);
}

}  // namespace sslsocket_test

#endif  // QEL_TESTS_TNDCERT_SSLSOCKET_SUPPORT_H

// Shared pieces of the engine's tests: callbacks over the C library and
// OpenSSL's random generator, an in-memory transport, a session cache,
// credentials made by the openssl command line, and a driver that runs a
// client and a server in one process.
#ifndef QEL_TESTS_SSLENGINE_SUPPORT_H
#define QEL_TESTS_SSLENGINE_SUPPORT_H

#include "internal.h"
#include "shell.h"
#include "sslengine.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace enginetest {

using Bytes = std::vector<uint8_t>;

// One direction of a connection.
struct Pipe {
    std::deque<uint8_t> bytes;
    bool closed = false;
    // Bytes a reader may take per call (0: no limit); models a slow network.
    size_t dribble = 0;
    // Reads still to answer "call again" with nothing, whatever is waiting;
    // models data that arrives just after a read found none.
    int stalls = 0;
    // Called on every chunk written, to tamper with bytes in flight.
    std::function<void(std::vector<uint8_t> &)> tamper;
    std::vector<uint8_t> log;  // everything written
};

struct Cache {
    std::map<std::string, Bytes> entries;
    int stores = 0;
    uint32_t lastRecordLength = 0;
};

// A certificate for victim.test and the certificate that signed it.
struct IssuedLeaf {
    Bytes issuer, leaf;
};

// Credentials: a CA, a server and a client certificate under it, a
// self-signed certificate, and their keys as PKCS #8 DER.  Leaves for
// victim.test, all with victimKey, each signed by another issuer and kept
// under the issuer's name, which is also the leaf's OU and the name of the
// files (<name>.pem, <name>-victim.pem; victim.key): under the
// CA "notca" with cA FALSE, "nobc" of version 3 without basicConstraints,
// "inter" with cA TRUE and "v1inter" of version 1; and "v1root", a
// self-signed root of version 1.
struct Credentials {
    Bytes caCert, serverCert, serverKey, clientCert, clientKey, selfCert, selfKey;
    Bytes server512Cert, server512Key;
    std::map<std::string, IssuedLeaf> issued;
    Bytes victimKey;
    std::string dir;  // scratch folder holding the PEM files
};
const Credentials &TestCredentials();

// The time the engines see (seconds since 1970); 0 means the clock.
extern uint32_t g_fixedTime;

B_KEY_OBJ LoadPrivateKey(const Bytes &pkcs8);
B_ALGORITHM_OBJ MakeDhParams();

class Peer {
public:
    Peer(uint32_t role, Pipe *in, Pipe *out);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    SslEngineContext *ctx() { return ctx_; }
    void UseCache(Cache *cache, const std::string &key);
    void SetCredentials(const Bytes &cert, const Bytes &key);
    void Trust(const Bytes &cert, uint32_t mark = 1);
    void Prefer(std::vector<uint32_t> suites);

private:
    SslEngineContext *ctx_;
    std::unique_ptr<uint8_t[]> storage_;
};

// Runs both handshakes until both are done; the first failure other than
// "call again" is returned in *clientRc / *serverRc.
bool RunHandshake(Peer &client, Peer &server, int *clientRc = nullptr, int *serverRc = nullptr);
// What each side's reads gave while a new handshake ran: the bytes
// delivered and the first failure other than "call again".
struct ReadOutcome {
    Bytes clientGot, serverGot;
    int clientRc = 0, serverRc = 0;
};
// The server asks for a new handshake; one-byte reads on both sides carry it
// along until the client has completed one more.
void RequestNewHandshake(Peer &client, Peer &server, ReadOutcome *outcome = nullptr);
// Sends data from one peer and reads it at the other; true when it arrived whole.
bool Transfer(Peer &from, Peer &to, const Bytes &data);
Bytes Pattern(size_t n, uint8_t seed = 1);

// Base of a suite on the engine's test credentials and its default suite
// list, set up once.
template <class Suite>
class EngineSuite : public qeltest::SharedSetUpTest<Suite> {
public:
    static void PrepareSuite() {
        SslSelectSuiteList(0, 2);
        TestCredentials();
    }

protected:
    const Credentials &creds = TestCredentials();
};

// The digest of data by md, computed with OpenSSL.
Bytes Digest(const EVP_MD *md, const Bytes &data);

}  // namespace enginetest

#endif  // QEL_TESTS_SSLENGINE_SUPPORT_H

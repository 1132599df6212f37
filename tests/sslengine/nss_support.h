// The engine over TCP on loopback, and NSS's tools around it: a
// certificate database in a scratch folder, `selfserv` started and killed
// by the test.
#ifndef QEL_TESTS_SSLENGINE_NSS_SUPPORT_H
#define QEL_TESTS_SSLENGINE_NSS_SUPPORT_H

#include "engine_support.h"
#include "peer.h"

#include <string>

namespace nsstest {

// The scratch folder holding db/ (the CA trusted, the server's certificate
// and key under the nickname "server", each victim.test leaf of the test
// credentials under its issuer's name) and the files it was made from.
const qeltest::ScratchDir &NssDatabase();

class Listener {
public:
    Listener();
    ~Listener();
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    int accept_one();  // -1 after three minutes without a connection

private:
    int fd_ = -1;
    int port_ = 0;
};

// `selfserv` with SSL 3.0 only and the given extra options, on loopback,
// serving the certificate of the nickname.
class Selfserv {
public:
    explicit Selfserv(const std::string &options, const std::string &nickname = "server");
    bool ready() const { return ready_; }
    int port() const { return peer_.port(); }

private:
    qeltest::LoopbackPeer peer_;
    bool ready_ = false;
};

// An engine peer whose transport is a connected socket (closed with it).
class SocketPeer : public enginetest::Peer {
public:
    SocketPeer(uint32_t role, int fd);
    ~SocketPeer();
    // Server: handshake, read `expect` bytes and answer `reply`, close; "ok <suite>" or what failed.
    std::string ServeOnce(size_t expect, const enginetest::Bytes &reply);
    // Server: handshake, read an HTTP request head, answer a short page, close.
    bool ServeHttp();
    // Client: handshake, send request, read the response to the end.
    int Exchange(const std::string &request, std::string *response);

private:
    int fd_;
};

}  // namespace nsstest

#endif  // QEL_TESTS_SSLENGINE_NSS_SUPPORT_H

/*
 * Sets up engine tests that talk to NSS tools over real loopback TCP instead of in-memory pipes.
 * One certificate database is built on first use and shared by every server started here. A
 * connected socket goes to a peer object, whose callbacks carry the engine's reads and writes and
 * whose methods play one side of a whole connection: handshake, data, close. Waiting is done by
 * polling briefly and calling again, bounded at about three minutes per phase.
 */
#include "nss_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace nsstest {

// Built once per process, on the first call. The second batch of commands needs the db directory
// made by the first. Its loops exit on the first failure because a shell loop otherwise reports
// only its last round.
const qeltest::ScratchDir &NssDatabase() {
    static qeltest::ScratchDir *dir = [] {
        // Never deleted, so the directory object outlives every static that may still use the
        // path.
        auto *d = new qeltest::ScratchDir;
        const std::string pem = enginetest::TestCredentials().dir;
        EXPECT_EQ(0, d->run("openssl pkcs12 -export -in " + pem + "/server.pem -inkey " + pem +
                            "/server.key -name server -passout pass:pw -out server.p12 2>/dev/null && mkdir db && "
                            "certutil -N -d sql:db --empty-password && "
                            "pk12util -i server.p12 -d sql:db -W pw -K '' >/dev/null && "
                            "certutil -A -n ca -t CT,C,C -i " + pem + "/ca.pem -d sql:db"));
        // The victim.test leaves under the nicknames of their issuers, the
        // issuers beside them (untrusted) for the chain selfserv sends; the
        // one key comes with the first leaf.
        EXPECT_EQ(0, d->run("openssl pkcs12 -export -in " + pem + "/notca-victim.pem -inkey " + pem +
                            "/victim.key -name notca -passout pass:pw -out victim.p12 2>/dev/null && "
                            "pk12util -i victim.p12 -d sql:db -W pw -K '' >/dev/null && "
                            "for n in nobc inter v1inter v1root; do certutil -A -n $n -t ,, -i " + pem +
                            "/$n-victim.pem -d sql:db || exit 1; done && "
                            "for n in notca nobc inter v1inter v1root; do certutil -A -n $n-issuer -t ,, -i " + pem +
                            "/$n.pem -d sql:db || exit 1; done"));
        return d;
    }();
    return *dir;
}

// The port is left at zero, so the kernel picks a free one and getsockname reads it back. On
// failure fd_ becomes -1, which the destructor checks.
Listener::Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0) close(fd_);
}

// Gives up after 180000 ms with -1. The caller owns the returned descriptor; a SocketPeer given it
// closes it.
int Listener::accept_one() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 180000) != 1) return -1;
    return accept(fd_, nullptr, nullptr);
}

Selfserv::Selfserv(const std::string &options, const std::string &nickname) {
    // With exec the shell is replaced, so the started process is selfserv itself.
    ready_ = peer_.start(NssDatabase().path(),
                         "exec selfserv -d sql:db -n " + nickname + " -p PORT -V ssl3:ssl3 " + options);
    if (!ready_) ADD_FAILURE() << peer_.failure();
}

namespace {

int SockRead(uint32_t wanted, uint8_t *out, uint32_t *got, void *context) {
    int fd = *static_cast<int *>(context);
    *got = 0;
    // Non-blocking in effect: nothing within a moment means "call again".
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) return SSL_E_WOULD_BLOCK;
    ssize_t n = recv(fd, out, wanted, 0);
    if (n <= 0) return SSL_E_IO_ENDED;
    *got = static_cast<uint32_t>(n);
    // A short read still hands over its octets: with 5 wanted and 3 received, *got is 3 and the
    // code is "would block", so the caller must count *got even then.
    return *got == wanted ? 0 : SSL_E_WOULD_BLOCK;
}

int SockWrite(uint32_t length, const uint8_t *data, uint32_t *written, void *context) {
    int fd = *static_cast<int *>(context);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. A partial send is a success with a smaller *written.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) {
        *written = 0;
        return SSL_E_IO_ENDED;
    }
    *written = static_cast<uint32_t>(n);
    return 0;
}

bool InTime(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start < std::chrono::minutes(3);
}

// Starting from "would block" makes the first call happen. No sleep is needed while the engine
// waits for input, since SockRead waits up to 20 ms itself. When time runs out the result is still
// "would block".
int Retry(const std::function<int()> &call) {
    int rc = SSL_E_WOULD_BLOCK;
    for (auto start = std::chrono::steady_clock::now(); rc == SSL_E_WOULD_BLOCK && InTime(start);) rc = call();
    return rc;
}

}  // namespace

SocketPeer::SocketPeer(uint32_t role, int fd) : Peer(role, nullptr, nullptr), fd_(fd) {
    SslEngineSetReadCallback(ctx(), SockRead);
    SslEngineSetWriteCallback(ctx(), SockWrite);
    // The callbacks get the address of the member, so this object must stay where it is while the
    // engine can do I/O.
    SslEngineSetIoContext(ctx(), &fd_);
}

SocketPeer::~SocketPeer() {
    if (fd_ >= 0) close(fd_);
}

std::string SocketPeer::ServeOnce(size_t expect, const enginetest::Bytes &reply) {
    if (fd_ < 0) return "no connection";
    int rc = Retry([&] { return SslEngineHandshake(ctx()); });
    if (rc != 0) return "handshake " + std::to_string(rc);
    enginetest::Bytes got(expect);
    size_t have = 0;
    for (auto start = std::chrono::steady_clock::now(); have < expect && InTime(start);) {
        uint32_t n = static_cast<uint32_t>(expect - have);
        rc = SslEngineRead(got.data() + have, &n, ctx());
        // n goes in as the room left and comes back as the octets delivered, so it is added before
        // rc is looked at.
        have += n;
        if (rc != 0 && rc != SSL_E_WOULD_BLOCK) return "read " + std::to_string(rc);
    }
    if (got != enginetest::Pattern(expect, 11)) return "request differs";
    uint32_t n = static_cast<uint32_t>(reply.size());
    if ((rc = SslEngineWrite(reply.data(), &n, ctx())) != 0) return "write " + std::to_string(rc);
    SslEngineClose(ctx());
    // Ends only the sending direction, after the engine's close; the descriptor stays open until
    // the destructor.
    shutdown(fd_, SHUT_WR);
    return "ok " + std::to_string(ctx()->suite);
}

bool SocketPeer::ServeHttp() {
    int hs = fd_ < 0 ? -1 : Retry([&] { return SslEngineHandshake(ctx()); });
    if (hs != 0) return false;
    std::string head;
    for (auto start = std::chrono::steady_clock::now();
         head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && InTime(start);) {
        uint8_t buffer[512];
        uint32_t n = sizeof buffer;
        int rc = SslEngineRead(buffer, &n, ctx());
        head.append(reinterpret_cast<char *>(buffer), n);
        if (rc != 0 && rc != SSL_E_WOULD_BLOCK) return false;
    }
    // Without a Content-Length, the end of the connection marks the end of the body.
    const std::string page = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nengine\r\n";
    uint32_t n = static_cast<uint32_t>(page.size());
    if (SslEngineWrite(reinterpret_cast<const uint8_t *>(page.data()), &n, ctx()) != 0) return false;
    SslEngineClose(ctx());
    shutdown(fd_, SHUT_WR);
    return true;
}

// Appends to *response without clearing it. Returns 0 once the peer has ended the connection, -1
// without a socket, otherwise the engine's code.
int SocketPeer::Exchange(const std::string &request, std::string *response) {
    if (fd_ < 0) return -1;
    int rc = Retry([&] { return SslEngineHandshake(ctx()); });
    if (rc != 0) return rc;
    uint32_t n = static_cast<uint32_t>(request.size());
    if ((rc = SslEngineWrite(reinterpret_cast<const uint8_t *>(request.data()), &n, ctx())) != 0) return rc;
    for (auto start = std::chrono::steady_clock::now(); InTime(start);) {
        uint8_t buffer[4096];
        n = sizeof buffer;
        rc = SslEngineRead(buffer, &n, ctx());
        response->append(reinterpret_cast<char *>(buffer), n);
        // Checked before rc, because a close_notify makes the read return a nonzero code although
        // the exchange ended well.
        if (ctx()->state == SSL_ST_CLOSED) return 0;
        if (rc == SSL_E_IO_ENDED) return 0;  // the peer closed without close_notify
        if (rc != 0 && rc != SSL_E_WOULD_BLOCK) return rc;
    }
    return SSL_E_WOULD_BLOCK;
}

}  // namespace nsstest

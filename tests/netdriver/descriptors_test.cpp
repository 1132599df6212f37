// Connections in a process that holds more descriptors than an fd_set can
// name: each test runs in a child that holds over a thousand files open, so
// that the connection's socket lies above FD_SETSIZE.  The driver reads and
// checks an idle connection, and an SSL open to openssl s_server works.
#include "SSLSocketImpl.h"
#include "certops_support.h"
#include "sslsocket_support.h"
#include "child.h"
#include "nxd.h"
#include "peer.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// More than FD_SETSIZE (1024), as a busy server holds.
constexpr int kHeldDescriptors = 1100;
// Room above the held ones for the connection, the peer and the layer.
constexpr rlim_t kDescriptorsNeeded = kHeldDescriptors + 100;

// In a child: raises the soft limit of open files to the hard one and
// holds kHeldDescriptors copies of /dev/null, so the next descriptor lies
// above FD_SETSIZE.  "" on success, else why not.
std::string hold_many_descriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("getrlimit: ") + std::strerror(errno);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kDescriptorsNeeded)
        return "the hard limit of open files is " + std::to_string(limit.rlim_max) + ", below the " +
               std::to_string(kDescriptorsNeeded) + " this test needs: raise it (ulimit -Hn)";
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kDescriptorsNeeded) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0) return std::string("/dev/null: ") + std::strerror(errno);
    for (int i = 0; i < kHeldDescriptors; ++i) {
        if (dup(null) < 0) return std::string("dup: ") + std::strerror(errno);
    }
    const int next = dup(null);
    close(next);
    if (next < FD_SETSIZE) return "the next descriptor is " + std::to_string(next) + ", not above FD_SETSIZE";
    return "";
}

// A listening socket on 127.0.0.1; its port in *port.
int listen_loopback(int *port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    *port = ntohs(addr.sin_port);
    return fd;
}

TEST(ManyDescriptors, TheDriverReadsAndChecksAnIdleSocketAboveFdSetSize) {
    const std::string out = qeltest::run_in_child([] {
        const std::string held = hold_many_descriptors();
        if (!held.empty()) return held;
        int port = 0;
        const int listener = listen_loopback(&port);
        if (listener < 0) return std::string("no listener");
        NET_DRVERR error{};
        uint32_t version = 0;
        NXD_EP ep{};
        if (nxd_init(0, "This is not used", &version, &error) != 0 ||
            nxd_connect(0, &ep, ("127.0.0.1 " + std::to_string(port)).c_str(), &error) != 0)
            return "connect failed: " + std::to_string(error.category) + "/" + std::to_string(error.oserr);
        const int peer = accept(listener, nullptr, nullptr);
        const int fd = static_cast<int>(ep.socket);
        std::string result = fd >= FD_SETSIZE ? "above" : "below " + std::to_string(fd);

        result += "; idle " + std::to_string(nxd_idle_usable(0, &ep));
        if (send(peer, "hello", 5, 0) != 5) return result + "; send failed";
        std::string got;
        char buffer[16];
        int32_t oob = 0;
        while (got.size() < 5) {
            const int32_t n = nxd_read(0, &ep, buffer, sizeof buffer, sizeof buffer, &oob, &error);
            if (n <= 0) return result + "; read " + std::to_string(n) + " " + std::to_string(error.oserr);
            got.append(buffer, static_cast<size_t>(n));
        }
        result += "; read " + got;

        // Octets nobody asked for make the idle connection unusable; wait
        // for them to arrive without taking them.
        if (send(peer, "x", 1, 0) != 1 || recv(fd, buffer, 1, MSG_PEEK) != 1) return result + "; no unasked octet";
        result += "; unasked " + std::to_string(nxd_idle_usable(0, &ep));
        close(peer);
        result += "; then " + std::to_string(nxd_read(0, &ep, buffer, sizeof buffer, sizeof buffer, &oob, &error));
        result += "; closed " + std::to_string(nxd_read(0, &ep, buffer, sizeof buffer, sizeof buffer, &oob, &error));
        result += "; close " + std::to_string(nxd_close(0, &ep, 1, &error));
        return result;
    });
    EXPECT_EQ(out, "above; idle 0; read hello; unasked -11; then 1; closed -11; close 0");
}

class ManyDescriptorsSsl : public qeltest::SharedSetUpTest<ManyDescriptorsSsl> {
public:
    static void PrepareSuite() {
        sslsocket_test::prepare_components();
        work_ = new certops_test::OpensslWork;
        ASSERT_EQ(work_->run("key server 2048\nopenssl req -new -x509 -key server.key -subj '/CN=Descriptors Test' "
                             "-days 30 -sha256 -out server.pem 2>>openssl.err\n"),
                  0);
    }

protected:
    static inline certops_test::OpensslWork *work_ = nullptr;
};

TEST_F(ManyDescriptorsSsl, AnSslOpenWritesAndReadsOnASocketAboveFdSetSize) {
    qeltest::LoopbackPeer server;
    ASSERT_TRUE(server.start(work_->path(), "exec openssl s_server -rev -accept 127.0.0.1:0 -cert server.pem "
                                            "-key server.key"))
        << server.failure();
    sslsocket_test::g_answer = 1;  // the self-signed peer is accepted for this connection

    const std::string out = qeltest::run_in_child([&] {
        const std::string held = hold_many_descriptors();
        if (!held.empty()) return held;
        SSLSocketImpl s;
        const std::string opened = sslsocket_test::try_open(s, "127.0.0.1", server.port());
        if (opened != "OK") return opened;
        sslsocket_test::write_text(s, "hello world\n");
        const std::string got = sslsocket_test::read_until(s, "\n");
        s.close(false);
        return "OK " + got;
    });
    EXPECT_EQ(out, "OK dlrow olleh\n");
}

}  // namespace

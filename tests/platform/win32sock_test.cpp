/*
 * Drives a Winsock-style call layer on a POSIX system with real TCP sockets over loopback, and
 * checks both the results and the codes WSAGetLastError gives. The fixture opens one Winsock start
 * for a test and ends it afterwards. Its tests mostly take a listener on a port the kernel chose,
 * connect a client, accept the server end, and then send, receive, select or close on the pair. A
 * code is read straight after the call that failed, before another failure can replace it. The
 * last test does without the fixture, because it checks calls made with no start active.
 */
#include "posix_socket_helper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>

#include "win32sock.h" // last: it maps the Windows call names

namespace {

// Starts are counted for the whole process, so the cleanup in TearDown has to match the start in
// SetUp. A start left over would break WinsockStartupTest, which expects the count to be zero.
class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
        EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
    }
    void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }

    // A listening socket on 127.0.0.1 and a port the kernel chose.
    SOCKET listenLoopback(int& port)
    {
        // The checks here are EXPECT, since ASSERT can only be used in a function returning void.
        // connectPair hands its sockets back by reference and so can use ASSERT.
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(s, INVALID_SOCKET);
        int one = 1;
        EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one), 0);
        sockaddr_in addr = loopback(0);
        EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(s, 4), 0);
        // Port 0 in the bind left the choice to the kernel, so the real number can only be asked
        // for after the bind.
        port = boundPort(static_cast<int>(s));
        EXPECT_GT(port, 0);
        return s;
    }

    static sockaddr_in loopback(int port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        // inet_addr already answers in network byte order, so unlike the port this value gets no
        // htons.
        addr.sin_addr.s_addr = inet_addr("127.0.0.1");
        return addr;
    }

    // Connects a client to the listener and accepts it: {client, server}.
    void connectPair(SOCKET listener, int port, SOCKET& client, SOCKET& server)
    {
        client = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(client, INVALID_SOCKET);
        int one = 1;
        EXPECT_EQ(setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one), 0);
        sockaddr_in addr = loopback(port);
        // This works on a single thread because the kernel completes the handshake for a listening
        // socket on its own; accept below then picks up the finished connection.
        ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
            << WSAGetLastError();
        server = accept(listener, nullptr, nullptr);
        ASSERT_NE(server, INVALID_SOCKET);
    }
};

TEST_F(WinsockTest, LoopbackExchange)
{
    int port = 0;
    SOCKET listener = listenLoopback(port);
    SOCKET client, server;
    connectPair(listener, port, client, server);

    // The select below has no time-out, so it blocks until these bytes have arrived.
    ASSERT_EQ(send(client, "hello", 5, 0), 5);
    fd_set readable, exceptional;
    FD_ZERO(&readable);
    FD_ZERO(&exceptional);
    FD_SET(server, &readable);
    FD_SET(server, &exceptional);
    // nfds 0, as Windows callers pass it: the sets alone count.
    ASSERT_EQ(select(0, &readable, nullptr, &exceptional, nullptr), 1);
    EXPECT_TRUE(FD_ISSET(server, &readable));
    EXPECT_FALSE(FD_ISSET(server, &exceptional));
    char buf[16] = {};
    // Five of the 16 zeroed bytes are filled, so buf[5] stays 0 and ends the string for the
    // comparison. That is also why buf is cleared before the next exchange.
    ASSERT_EQ(recv(server, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "hello");

    ASSERT_EQ(send(server, "world", 5, 0), 5);
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(recv(client, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "world");

    sockaddr_in peer{};
    int peerLen = sizeof peer;
    ASSERT_EQ(getpeername(server, reinterpret_cast<sockaddr*>(&peer), &peerLen), 0);
    EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");

    // Nothing waiting: a zero time-out answers 0 and stays as it was.
    const timeval zero{0, 0};
    // select leaves only the ready sockets in a set, so the set is built anew before each call.
    FD_ZERO(&readable);
    FD_SET(server, &readable);
    // The time-out is const here, while the select of Linux writes the remaining time back into
    // its argument.
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &zero), 0);

    EXPECT_EQ(closesocket(client), 0);
    EXPECT_EQ(recv(server, buf, sizeof buf, 0), 0) << "peer closed";
    EXPECT_EQ(closesocket(server), 0);
    EXPECT_EQ(closesocket(listener), 0);
}

TEST_F(WinsockTest, UrgentDataIsAnExceptionalCondition)
{
    int port = 0;
    SOCKET listener = listenLoopback(port);
    SOCKET client, server;
    connectPair(listener, port, client, server);

    ASSERT_EQ(send(client, "!", 1, MSG_OOB), 1);
    fd_set readable, exceptional;
    FD_ZERO(&readable);
    FD_ZERO(&exceptional);
    FD_SET(server, &readable);
    FD_SET(server, &exceptional);
    // The result counts over both sets: a server that was also readable would give 2, hence "at
    // least 1".
    ASSERT_GE(select(0, &readable, nullptr, &exceptional, nullptr), 1);
    ASSERT_TRUE(FD_ISSET(server, &exceptional));
    char c = 0;
    EXPECT_EQ(recv(server, &c, 1, MSG_OOB), 1);
    EXPECT_EQ(c, '!');

    closesocket(client);
    closesocket(server);
    closesocket(listener);
}

TEST_F(WinsockTest, RefusedConnectionGivesWsaeconnrefused)
{
    int port = 0;
    SOCKET listener = listenLoopback(port);
    // Binding first and closing again yields a port number that was free a moment ago, so the
    // connect below meets no listener.
    ASSERT_EQ(closesocket(listener), 0); // nobody listens on the port now

    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(client, INVALID_SOCKET);
    sockaddr_in addr = loopback(port);
    EXPECT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    // The second read shows that asking for the code does not clear it, and the literal pins the
    // constant to the Windows number.
    EXPECT_EQ(WSAGetLastError(), 10061);
    EXPECT_EQ(closesocket(client), 0);
}

TEST_F(WinsockTest, ResetConnectionGivesWsaeconnresetWithoutSigpipe)
{
    int port = 0;
    SOCKET listener = listenLoopback(port);
    SOCKET client, server;
    connectPair(listener, port, client, server);

    linger hardClose{1, 0}; // close with a reset
    ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hardClose), sizeof hardClose), 0);
    ASSERT_EQ(closesocket(server), 0);

    char buf[8];
    // With lingering on and a time of 0, close sends a reset instead of an orderly end, so recv
    // fails here; after a normal close it would return 0.
    EXPECT_EQ(recv(client, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    // POSIX would raise SIGPIPE here and end the process.
    EXPECT_EQ(send(client, "x", 1, 0), SOCKET_ERROR);
    // recv has already reported the reset, so a plain POSIX send would now fail with EPIPE. The
    // caller must still see WSAECONNRESET.
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);

    closesocket(client);
    closesocket(listener);
}

TEST_F(WinsockTest, HandlesThatAreNoSockets)
{
    EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    // An open descriptor that is no socket must be refused without being closed; fcntl below would
    // give -1 if it had been.
    EXPECT_EQ(closesocket(static_cast<SOCKET>(fd)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the file stays open";
    std::fclose(file);

    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(closesocket(s), 0);
    char buf[4];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(send(INVALID_SOCKET, buf, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

    fd_set none;
    FD_ZERO(&none);
    EXPECT_EQ(select(0, &none, nullptr, nullptr, nullptr), SOCKET_ERROR) << "would wait forever";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockTest, HostNamesAndAddresses)
{
    hostent* local = gethostbyname("localhost");
    ASSERT_NE(local, nullptr) << WSAGetLastError();
    EXPECT_EQ(local->h_addrtype, AF_INET);
    EXPECT_EQ(local->h_length, 4);
    ASSERT_NE(local->h_addr_list[0], nullptr);
    EXPECT_EQ(static_cast<unsigned char>(local->h_addr_list[0][0]), 127);

    // This lookup may reuse the structure behind local, so the checks on local come before it.
    hostent* dotted = gethostbyname("127.0.0.1");
    ASSERT_NE(dotted, nullptr);
    EXPECT_STREQ(dotted->h_name, "127.0.0.1");
    in_addr first;
    std::memcpy(&first, dotted->h_addr_list[0], sizeof first);
    EXPECT_EQ(first.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(dotted->h_addr_list[1], nullptr);
    EXPECT_EQ(dotted->h_aliases[0], nullptr);

    // One structure per thread.
    hostent* other = nullptr;
    std::thread([&] { other = gethostbyname("127.0.0.1"); }).join();
    EXPECT_NE(other, nullptr);
    // Only the addresses are compared. The thread that made the other structure has ended, so
    // nothing is read through that pointer.
    EXPECT_NE(other, dotted);

    in_addr loop;
    loop.s_addr = inet_addr("127.0.0.1");
    hostent* named = gethostbyaddr(reinterpret_cast<const char*>(&loop), sizeof loop, AF_INET);
    ASSERT_NE(named, nullptr) << WSAGetLastError();
    EXPECT_GT(std::strlen(named->h_name), 0u);
    // An IPv4 address has 4 bytes, so a length of 3 is refused.
    EXPECT_EQ(gethostbyaddr(reinterpret_cast<const char*>(&loop), 3, AF_INET), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

    // ".invalid" never resolves; without a reachable name server the lookup
    // may only be able to say "try again".
    EXPECT_EQ(gethostbyname("qel-no-such-host.invalid"), nullptr);
    EXPECT_TRUE(WSAGetLastError() == WSAHOST_NOT_FOUND || WSAGetLastError() == WSATRY_AGAIN)
        << WSAGetLastError();
    EXPECT_EQ(gethostbyname(nullptr), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(WinsockStartupTest, VersionsAndCallsBeforeStartup)
{
    // Every other test ends its start, so none is active here.
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(gethostbyname("localhost"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), nullptr), WSAEFAULT);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR) << "failed starts count for nothing";

    // A request gets the highest supported version that is not above it: 1.5 gives 1.1, and 3.1
    // gives 2.2. MAKEWORD puts the major number in the low byte.
    struct Case {
        WORD requested;
        WORD granted;
    } cases[] = {
        {MAKEWORD(1, 0), MAKEWORD(1, 0)}, {MAKEWORD(1, 1), MAKEWORD(1, 1)},
        {MAKEWORD(1, 5), MAKEWORD(1, 1)}, {MAKEWORD(2, 0), MAKEWORD(2, 0)},
        {MAKEWORD(2, 2), MAKEWORD(2, 2)}, {MAKEWORD(3, 1), MAKEWORD(2, 2)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(WSAStartup(c.requested, &data), 0);
        EXPECT_EQ(data.wVersion, c.granted) << std::hex << c.requested;
        EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    }
    // The six starts above were made without a cleanup between them, so six cleanups succeed and
    // the seventh fails.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

} // namespace

// WSAPoll of the Windows Sockets stand-in: the events of several sockets at
// once, handles that name no socket, and a socket numbered above
// FD_SETSIZE, which no fd_set can hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "win32sock.h" // last: it maps the Windows call names

namespace {

// Gives each test a listener on the loopback address and a way to make connected pairs from it.
// Sockets listed in opened_ are closed in TearDown, before the listener and the final WSACleanup.
class WinsockPollTest : public ::testing::Test {
protected:
    struct Pair {
        SOCKET client = INVALID_SOCKET;
        SOCKET server = INVALID_SOCKET;
    };

    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(listener_, INVALID_SOCKET);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr("127.0.0.1");
        ASSERT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        // The bind left the port at zero, so the system chose a free one. Reading the address back
        // gives connectPair the port to connect to.
        socklen_t len = sizeof addr_;
        ASSERT_EQ(::getsockname(static_cast<int>(listener_), reinterpret_cast<sockaddr*>(&addr_), &len), 0);
    }
    void TearDown() override
    {
        for (SOCKET s : opened_)
            closesocket(s);
        closesocket(listener_);
        EXPECT_EQ(WSACleanup(), 0);
    }

    // One thread can do both ends: the system completes the connection from the listen backlog, so
    // connect returns before accept is called.
    Pair connectPair()
    {
        Pair p;
        p.client = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(p.client, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), 0);
        p.server = accept(listener_, nullptr, nullptr);
        EXPECT_NE(p.server, INVALID_SOCKET);
        opened_.push_back(p.client);
        opened_.push_back(p.server);
        return p;
    }

    SOCKET listener_ = INVALID_SOCKET;
    sockaddr_in addr_{};
    // A test that closes one of these itself must take it out, or TearDown would close the same
    // number twice.
    std::vector<SOCKET> opened_;
};

TEST_F(WinsockPollTest, ReportsEachSocketsEventsAndCountsTheReadyOnes)
{
    const Pair a = connectPair();
    const Pair b = connectPair();

    WSAPOLLFD idle{b.server, POLLIN, 0};
    EXPECT_EQ(WSAPoll(&idle, 1, 0), 0) << "nothing waits: no time-out, no wait";
    EXPECT_EQ(idle.revents, 0);

    ASSERT_EQ(send(a.client, "x", 1, 0), 1);
    WSAPOLLFD arrived{a.server, POLLIN, 0};
    // Waits until the byte has arrived. Without this, the poll of three sockets could return early
    // with only b.client ready to write, and count 1 instead of 2.
    ASSERT_EQ(WSAPoll(&arrived, 1, -1), 1);

    WSAPOLLFD fds[] = {{a.server, POLLIN, 0}, {b.server, POLLIN, 0}, {b.client, POLLOUT, 0}};
    EXPECT_EQ(WSAPoll(fds, 3, -1), 2);
    EXPECT_EQ(fds[0].revents, POLLIN);
    EXPECT_EQ(fds[1].revents, 0);
    EXPECT_EQ(fds[2].revents, POLLOUT);

    // The peer's close: readable, and the receive tells the end.
    closesocket(b.client);
    opened_.erase(std::find(opened_.begin(), opened_.end(), b.client));
    // Reuses the entry from the first poll: its revents is written anew, while events still asks
    // for POLLIN.
    ASSERT_EQ(WSAPoll(&idle, 1, -1), 1);
    EXPECT_TRUE(idle.revents & POLLIN);
    char c;
    EXPECT_EQ(recv(b.server, &c, 1, 0), 0);
}

TEST_F(WinsockPollTest, HandlesThatNameNoSocketAreFoundInvalidWithoutWaiting)
{
    const Pair idle = connectPair();
    // Opened after the pair, and nothing is opened afterwards, so the freed number is not taken by
    // another socket of this test.
    SOCKET closed = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(closesocket(closed), 0);
    // Three kinds of bad handle: a number just freed, the invalid marker, and a value one past
    // what an int descriptor can hold.
    for (SOCKET bad : {closed, INVALID_SOCKET, static_cast<SOCKET>(INT_MAX) + 1}) {
        // A wait without end: an idle socket beside the bad handle must not hold it.
        WSAPOLLFD fds[] = {{idle.server, POLLIN, 0}, {bad, POLLIN, 0}};
        EXPECT_EQ(WSAPoll(fds, 2, -1), 1) << bad;
        EXPECT_EQ(fds[0].revents, 0) << bad;
        EXPECT_EQ(fds[1].revents, POLLNVAL) << bad;
    }
}

TEST_F(WinsockPollTest, NothingToWaitForIsRefused)
{
    WSAPOLLFD fd{listener_, POLLIN, 0};
    // A count of zero is refused even with a usable array and an endless time-out; a null array
    // gets a different error.
    EXPECT_EQ(WSAPoll(&fd, 0, -1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(WSAPoll(nullptr, 1, -1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(WinsockPollTest, WaitsForASocketNumberedAboveFdSetSize)
{
    // Where FD_SETSIZE is 1024, this is 1124.
    constexpr int kHigh = FD_SETSIZE + 100;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_TRUE(limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(kHigh))
        << "the hard limit of open files (" << limit.rlim_max << ") is too low for this test: raise it (ulimit -Hn)";
    // Descriptor numbers stay below the soft limit, so it must be greater than kHigh. The raised
    // limit stays in force for the rest of the process.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= static_cast<rlim_t>(kHigh)) {
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const Pair p = connectPair();
    // F_DUPFD picks the lowest free number from kHigh upwards. The duplicate refers to the same
    // socket as p.server, so what the client sends can be polled and received through it.
    const int high = ::fcntl(static_cast<int>(p.server), F_DUPFD, kHigh);
    ASSERT_GE(high, kHigh);
    opened_.push_back(static_cast<SOCKET>(high));

    WSAPOLLFD fd{static_cast<SOCKET>(high), POLLIN, 0};
    EXPECT_EQ(WSAPoll(&fd, 1, 0), 0);
    ASSERT_EQ(send(p.client, "x", 1, 0), 1);
    ASSERT_EQ(WSAPoll(&fd, 1, -1), 1);
    EXPECT_EQ(fd.revents, POLLIN);
    char c = 0;
    EXPECT_EQ(recv(static_cast<SOCKET>(high), &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
}

} // namespace

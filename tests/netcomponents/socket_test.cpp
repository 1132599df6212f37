// The socket component against a loopback echo peer: the skeleton's
// registrations, data both ways through the ORB (octet sequences and the
// caller's registered buffers), the idle pool (last saved reused first,
// at most ten, a connection its peer closed never reused), and the stand-
// alone stream components.
#include "NetComponents_Socket.h"
#include "SocketImpl.h"
#include "library_components.h"
#include "net_fixture.h"
#include "orb_call.h"
#include "qelhandles.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qeltest::Value;

TEST(SocketSkeleton, RegistersOperationsInOrder) {
    using Names = std::vector<std::string>;
    // Whole vectors are compared, so an operation that is added, dropped or moved fails the test,
    // not just one that is renamed.
    EXPECT_EQ(qeltest::registered_operations(_sk_NetComponents_Socket),
              (Names{"open", "close", "readIntoBuffer", "read", "writeFromBuffer", "write", "_create", "_destroy"}));
    EXPECT_EQ(qeltest::registered_operations(_sk_NetComponents_SocketInputStream),
              (Names{"readIntoBuffer", "read", "_create", "_destroy"}));
    EXPECT_EQ(qeltest::registered_operations(_sk_NetComponents_SocketOutputStream),
              (Names{"writeFromBuffer", "write", "_create", "_destroy"}));
}

class SocketTest : public nettest::OddServerSuite<SocketTest> {};

// An index past the end gives "", the same as an empty octet value. Where the difference matters,
// the caller checks values.size() first.
std::string octets(const qeltest::Reply &r, size_t i) { return i < r.values.size() ? r.values[i].bytes : ""; }

TEST_F(SocketTest, DataBothWaysThroughTheSkeleton) {
    qeltest::Object socket("NetComponents/Socket");
    ASSERT_EQ(socket.call("open", {Value::Str("127.0.0.1"), Value::Str(port()), Value::Bool(false)}).status, 0);
    qeltest::Reply r = socket.call("write", {Value::Octets("ECHO hello")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.values.empty());  // write has no result on the wire
    std::string echoed;
    // Only ten octets are on their way, so a minimum of 100 must not keep the read waiting. The
    // echo may come in several pieces, and the check for an empty piece ends the test instead of
    // looping forever.
    while (echoed.size() < 10) {
        r = socket.call("read", {Value::Long(100), Value::Long(200)});
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.values.size(), 1u);
        ASSERT_FALSE(octets(r, 0).empty());
        echoed += octets(r, 0);
    }
    EXPECT_EQ(echoed, "ECHO hello");

    // The caller's own buffers, named by a 4-octet handle.
    std::vector<unsigned char> out = {'a', 'b', 'c', 'd'};
    std::vector<unsigned char> in(50, 0);
    // The handles are registered with the vectors' raw storage. Neither vector may be resized
    // before its handle is removed below, or the handle would point to freed memory.
    const uint32_t out_handle = qel_handles::add(qel_handles::Kind::kBuffer, out.data(), out.size());
    const uint32_t in_handle = qel_handles::add(qel_handles::Kind::kBuffer, in.data(), in.size());
    unsigned char wire[4];
    qel_handles::to_octets(out_handle, wire);
    // The length 4 is given explicitly because the octets of a handle may include zeros, which
    // would cut short a string built from a plain char pointer.
    r = socket.call("writeFromBuffer", {Value::Long(4), Value::Octets(std::string(reinterpret_cast<char *>(wire), 4))});
    EXPECT_EQ(r.status, 0);
    qel_handles::to_octets(in_handle, wire);
    r = socket.call("readIntoBuffer", {Value::Long(50), Value::Octets(std::string(reinterpret_cast<char *>(wire), 4))});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.values.size(), 1u);  // only the length comes back
    // The echo may arrive in part, so any length from 1 to 4 is right and only that much of the
    // buffer is compared: if 2 octets came, "ab" is expected.
    const int64_t got = r.values[0].integer;
    EXPECT_GE(got, 1);
    EXPECT_LE(got, 4);
    EXPECT_EQ(std::string(in.begin(), in.begin() + got), std::string("abcd").substr(0, size_t(got)));
    // A handle that names no buffer is refused.
    r = socket.call("readIntoBuffer", {Value::Long(50), Value::Octets("xy")});
    // A user exception comes back as a status, with its repository id as the first value.
    EXPECT_EQ(r.status, ORV_USER_EXCEPTION);
    ASSERT_FALSE(r.values.empty());
    EXPECT_EQ(r.values[0].bytes, "IDL:NetComponents/TransportException:1.0");
    qel_handles::remove(out_handle);
    qel_handles::remove(in_handle);

    // Nothing to do: no read, no write, no failure.
    EXPECT_EQ(socket.call("write", {Value::Octets("")}).status, 0);
    // The empty octets name no buffer, yet a count of 0 must succeed: the handle matters only when
    // there is something to write.
    EXPECT_EQ(socket.call("writeFromBuffer", {Value::Long(0), Value::Octets("")}).status, 0);
    r = socket.call("read", {Value::Long(0), Value::Long(100)});
    EXPECT_EQ(r.status, 0);
    // This passes for a reply with an empty value and for one with no value at all, since octets()
    // gives "" for both.
    EXPECT_EQ(octets(r, 0), "");
    EXPECT_EQ(socket.call("close", {Value::Bool(true)}).status, 0);
}

TEST_F(SocketTest, StubRaisesTheSocketsTransportException) {
    qeltest::Object socket("NetComponents/Socket");
    // The stub takes over the reference it is given. The duplicate lets the proxy release its own
    // while the socket object still holds the other.
    std::unique_ptr<NetComponents_Socket, void (*)(NetComponents_Socket *)> proxy(
        qel_stub::adopt_reference<NetComponents_Socket>(OrvObjectRef_dup(socket.ref())),
        [](NetComponents_Socket *p) { CORBA::release(p); });
    ASSERT_FALSE(CORBA::is_nil(proxy.get()));
    try {
        // Nothing listens on the free port, so the connect is refused. The exception is caught by
        // hand because its fields are checked too; the code is only required to be nonzero.
        proxy->open("127.0.0.1", std::to_string(qeltest::free_loopback_port()).c_str(), false);
        FAIL() << "connected to a closed port";
    } catch (const NetComponents_TransportException &e) {
        EXPECT_STREQ(e.message.in(), "Network Connect Failed");
        EXPECT_TRUE(e.networkError);
        EXPECT_FALSE(e.sslError);
        EXPECT_NE(e.code, 0);
    }
}

// The record id a trace line names, or 0.
int id_in(const std::vector<std::string> &lines, const std::string &prefix) {
    // Searching from the end finds the newest matching line, so after several opens the id belongs
    // to the last one. atoi stops at the first character that is not a digit.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->rfind(prefix, 0) == 0) return std::atoi(it->c_str() + prefix.size());
    return 0;
}

TEST_F(SocketTest, PoolReusesTheLastSavedFirst) {
    nettest::ScopedEnv level("SOCKET_LOG_LEVEL", "4");
    nettest::LogCapture log;
    const int before = SocketImpl::poolCount();
    SocketImpl a, b;
    a.open("127.0.0.1", port().c_str(), true);
    const int id_a = id_in(log.lines(), "open() - creating new socket ");
    b.open("127.0.0.1", port().c_str(), false);
    const int id_b = id_in(log.lines(), "open() - creating new socket ");
    ASSERT_NE(id_a, id_b);
    // The order of the closes decides the rest: b is saved last, so c must get b's record, and a's
    // is left for e. Starting from an empty pool, the count goes 2, 1 after c, still 1 after d,
    // and 0 after e.
    a.close(false);
    b.close(false);
    EXPECT_EQ(SocketImpl::poolCount(), before + 2);

    SocketImpl c;
    c.open("127.0.0.1", port().c_str(), true);
    EXPECT_EQ(id_in(log.lines(), "open() - trying to re-use socket "), id_b);
    EXPECT_EQ(SocketImpl::poolCount(), before + 1);
    // The port text must be the decimal one the record was stored under.
    SocketImpl d;
    // The leading zero still names the same port, so the open succeeds, but with a new connection:
    // a's record stays in the pool.
    d.open("127.0.0.1", ("0" + port()).c_str(), true);
    // The result is 0 only if lines() no longer returns the re-use line that c's open logged.
    EXPECT_EQ(id_in(log.lines(), "open() - trying to re-use socket "), 0);
    EXPECT_EQ(SocketImpl::poolCount(), before + 1);
    // Closing with true drops the connection instead of saving it. Otherwise e would find the
    // record of c or d ahead of a's.
    c.close(true);
    d.close(true);
    SocketImpl e;
    e.open("127.0.0.1", port().c_str(), true);
    EXPECT_EQ(id_in(log.lines(), "open() - trying to re-use socket "), id_a);
    e.close(true);
    EXPECT_EQ(SocketImpl::poolCount(), before);
}

TEST_F(SocketTest, PoolKeepsAtMostTen) {
    nettest::ScopedEnv level("SOCKET_LOG_LEVEL", "4");
    nettest::LogCapture log;
    std::vector<std::unique_ptr<SocketImpl>> sockets;
    // All eleven are open at the same time, one more than the pool holds, and opened with false so
    // that none of them takes an idle connection.
    for (int i = 0; i < 11; ++i) {
        sockets.push_back(std::make_unique<SocketImpl>());
        sockets.back()->open("127.0.0.1", port().c_str(), false);
    }
    for (auto &s : sockets) s->close(false);
    EXPECT_EQ(SocketImpl::poolCount(), SocketImpl::kPoolLimit);
    // The limit is written out in this text and in the eleven opens above, so both must change
    // along with kPoolLimit.
    EXPECT_TRUE(log.contains("close() - tyring to save, but socket pool max of 10 reached."));
    // Empty the pool again for the other tests.
    for (int i = 0; i < SocketImpl::kPoolLimit; ++i) {
        // Each pass takes one idle connection out and drops it. A pass that found none would open
        // and drop a new one and leave the count as it was, which the final check for 0 would
        // show.
        SocketImpl s;
        s.open("127.0.0.1", port().c_str(), true);
        s.close(true);
    }
    EXPECT_EQ(SocketImpl::poolCount(), 0);
}

TEST_F(SocketTest, ConnectionClosedByItsPeerIsNotReused) {
    // This test stops its peer, so it needs one of its own; the suite's server is shared with the
    // other tests.
    auto own = std::make_unique<nettest::OddServer>();
    ASSERT_TRUE(own->started());
    const std::string own_port = std::to_string(own->port());
    const int before = SocketImpl::poolCount();
    {
        SocketImpl s;
        s.open("127.0.0.1", own_port.c_str(), false);
        s.close(false);
    }
    EXPECT_EQ(SocketImpl::poolCount(), before + 1);
    own.reset();  // the peer goes away and its end of the idle connection closes
    // The close needs a moment to reach this end. Without the pause the idle connection could
    // still look usable when the pool is asked for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    nettest::ScopedEnv level("SOCKET_LOG_LEVEL", "4");
    nettest::LogCapture log;
    SocketImpl s;
    // The dead record is dropped and a new connection is tried, which fails because the server is
    // gone. The count must fall back even though the open throws.
    EXPECT_THROW(s.open("127.0.0.1", own_port.c_str(), true), NetComponents_TransportException);
    EXPECT_TRUE(log.contains("was closed by its peer"));
    EXPECT_EQ(SocketImpl::poolCount(), before);
    EXPECT_FALSE(s.isOpen());
}

TEST_F(SocketTest, RefusedReadsAndLogLevels) {
    struct LevelCase {
        const char *level;
        // Whether the refused read below is expected to leave its line in the log: yes for levels
        // above 0, no for 0, a negative level or an unset variable.
        bool startup_line;
    } cases[] = {{"4", true}, {"1", true}, {"0", false}, {"-1", false}, {nullptr, false}};
    for (const LevelCase &c : cases) {
        // The level changes on each pass within one process, so a level remembered from the first
        // socket would fail the later rows.
        nettest::ScopedEnv level("SOCKET_LOG_LEVEL", c.level);
        nettest::LogCapture log;
        SocketImpl s;
        s.open("127.0.0.1", port().c_str(), false);
        // The peer has sent nothing, so a read that waited would hang here. A maximum below the
        // minimum and, further down, a minimum of 0 both return null at once.
        EXPECT_EQ(s.read(5, 3), nullptr);
        EXPECT_EQ(log.contains("SocketImpl::read() - maxLength < minLength!"), c.startup_line)
            << (c.level ? c.level : "unset");
        EXPECT_EQ(s.read(0, 100), nullptr);
        s.close(true);
    }
}

TEST_F(SocketTest, StandaloneStreamsServeNothing) {
    qeltest::Object input("NetComponents/SocketInputStream");
    qeltest::Reply r = input.call("read", {Value::Long(1), Value::Long(1)});
    // No connection stands behind a stream created on its own, so the call fails with this status
    // and carries no result.
    EXPECT_EQ(r.status, ORV_NO_IMPLEMENT);
    EXPECT_TRUE(r.values.empty());
    qeltest::Object output("NetComponents/SocketOutputStream");
    EXPECT_EQ(output.call("write", {Value::Octets("x")}).status, ORV_NO_IMPLEMENT);
}

TEST_F(SocketTest, BadArgumentsSkipTheServant) {
    qeltest::Object socket("NetComponents/Socket");
    // A string where a long belongs fails while the arguments are being read. For the missing
    // arguments below, any nonzero status will do.
    qeltest::Reply r = socket.call("read", {Value::Str("one"), Value::Long(1)});
    EXPECT_EQ(r.status, ORV_MARSHAL);
    r = socket.call("open", {Value::Str("127.0.0.1")});
    EXPECT_NE(r.status, 0);
}

}  // namespace

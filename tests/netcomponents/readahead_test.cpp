// The socket component's read-ahead: octets received ahead of the reads
// reach every later read in order (a pooled connection's next owner, the
// raw input stream after an HTTP head), and an idle connection with
// buffered octets is never handed out again.
#include "HttpURLConnectionImpl.h"
#include "NetComponents_SocketInputStream.h"
#include "SocketImpl.h"
#include "net_fixture.h"
#include "shell.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

class ReadAhead : public nettest::OddServerSuite<ReadAhead> {};

void send(SocketImpl &socket, const std::string &text) {
    XDT_Binary b;
    b.length(static_cast<CORBA::ULong>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) b[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Octet>(text[i]);
    socket.write(b);
}

// count octets, each from a read(1, 1) that must give exactly one.
template <class Source>
std::string octets(Source &source, size_t count) {
    std::string out;
    while (out.size() < count) {
        XDT::Binary_var one(source.read(1, 1));
        if (!one.in() || one->length() != 1) break;
        out.push_back(static_cast<char>(one[0]));
    }
    return out;
}

TEST_F(ReadAhead, BufferedOctetsMakeAPooledConnectionUnusable) {
    const int before = SocketImpl::poolCount();
    // The echo peer answers the twelve octets at once; after a pause they
    // have all arrived, so the first read(1, 1) buffers the eleven after it
    // and the kernel has nothing left to show.
    SocketImpl a;
    a.open("127.0.0.1", port().c_str(), true);
    send(a, "ECHOabcdefgh");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(octets(a, 1), "E");
    a.close(false);
    EXPECT_EQ(SocketImpl::poolCount(), before + 1);

    // The next owner gets a new connection, not the leftover octets.
    SocketImpl b;
    b.open("127.0.0.1", port().c_str(), true);
    EXPECT_EQ(SocketImpl::poolCount(), before);
    send(b, "ECHOxyz");
    EXPECT_EQ(octets(b, 7), "ECHOxyz");

    // Read to the end, the same connection is reused and goes on in order.
    b.close(false);
    EXPECT_EQ(SocketImpl::poolCount(), before + 1);
    SocketImpl c;
    c.open("127.0.0.1", port().c_str(), true);
    EXPECT_EQ(SocketImpl::poolCount(), before);
    send(c, "ECHO5");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(octets(c, 2), "EC");
    std::string rest;
    while (rest.size() < 3) {
        XDT::Binary_var part(c.read(100, 200));
        if (!part.in() || part->length() == 0) break;
        rest.append(reinterpret_cast<const char *>(part->get_buffer()), part->length());
    }
    EXPECT_EQ(rest, "HO5");
    c.close(true);
    EXPECT_EQ(SocketImpl::poolCount(), before);
}

TEST_F(ReadAhead, TheRawStreamStartsRightAfterTheHead) {
    // The head and its 3000-octet body leave the server in one send.
    const std::string expected = qeltest::capture_command(nettest::odd_server_command("body 3000"));
    ASSERT_EQ(expected.size(), 3000u);
    for (bool one_by_one : {false, true}) {
        SCOPED_TRACE(one_by_one ? "read(1, 1)" : "read(1000, 1000)");
        HttpURLConnectionImpl c;
        c.setURL(server_->url("/sized/3000").c_str());
        c.setDoInput(true);
        c.connect();
        ASSERT_EQ(c.getResponseCode(), 200);
        EXPECT_EQ(c.getContentLength(), 3000);
        NetComponents::SocketInputStream_var in(c.getInputStream());
        ASSERT_FALSE(CORBA::is_nil(in.in()));
        std::string got;
        if (one_by_one) {
            got = octets(*in.in(), expected.size());
        } else {
            while (got.size() < expected.size()) {
                XDT::Binary_var part(in->read(1000, 1000));
                if (!part.in() || part->length() == 0) break;
                ASSERT_LE(part->length(), 1000u);
                got.append(reinterpret_cast<const char *>(part->get_buffer()), part->length());
            }
        }
        EXPECT_TRUE(got == expected) << got.size() << " octets";
        c.disconnect();
    }
}

}  // namespace

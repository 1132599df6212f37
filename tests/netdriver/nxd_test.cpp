// The network driver against a python3 peer on loopback: every byte of a
// large write arrives, a reset and a closed peer give the driver's results,
// and bad address texts are refused without a name lookup.
#include "nxd.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <string>
#include <vector>

// Every name lookup of the process passes through here (the driver's
// Windows Sockets layer resolves with getaddrinfo), so a test can tell
// that a refusal came before any lookup.
std::atomic<int> g_lookups{0};

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
    using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    ++g_lookups;
    return real(node, service, hints, res);
}

namespace {

constexpr int32_t kWsaConnReset = 10054;
constexpr int32_t kWsaConnRefused = 10061;

// The python3 peer on a port it chose, stopped with the object.
class Peer {
public:
    explicit Peer(const std::string &mode) {
        const std::string script = std::string(QEL_SOURCE_DIR) + "/tests/netdriver/peer.py";
        if (peer_.start(QEL_BINARY_DIR, "exec python3 '" + script + "' " + mode))
            port_ = std::to_string(peer_.port());
        else
            ADD_FAILURE() << peer_.failure();
    }
    const std::string &port() const { return port_; }
    // The next line the peer printed, without its line feed.
    std::string line() {
        std::string text;
        return peer_.read_line(&text) ? text : std::string();
    }

private:
    qeltest::LoopbackPeer peer_;
    std::string port_;
};

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        uint32_t version = 0;
        ASSERT_EQ(nxd_init(0, "This is not used", &version, &error_), 0);
        EXPECT_EQ(version, NXD_VERSION);
    }
    // Connects to a peer of the mode.
    void connect_to(Peer &peer) {
        ASSERT_FALSE(peer.port().empty()) << "the python3 peer did not start";
        ASSERT_EQ(nxd_connect(0, &ep_, ("127.0.0.1 " + peer.port()).c_str(), &error_), 0)
            << error_.category << "/" << error_.oserr;
    }

    NXD_EP ep_{};
    NET_DRVERR error_{};
};

TEST_F(Driver, EveryByteOfALargeWriteArrives) {
    Peer peer("sink");
    connect_to(peer);
    std::vector<unsigned char> data(8u << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(7 * i + 3);
    EXPECT_EQ(nxd_write(0, &ep_, data.data(), static_cast<uint32_t>(data.size()), 0, &error_),
              static_cast<int32_t>(data.size()));
    EXPECT_EQ(nxd_close(0, &ep_, 1, &error_), 0);
    EXPECT_EQ(peer.line(), std::to_string(data.size()) + " ok");
}

TEST_F(Driver, AResetConnectionIsLostForReadsAndWrites) {
    Peer peer("reset");
    connect_to(peer);
    char buffer[16];
    int32_t oob = 0;
    EXPECT_EQ(nxd_read(0, &ep_, buffer, sizeof buffer, sizeof buffer, &oob, &error_), NXD_LOST);
    EXPECT_EQ(error_.category, NXD_CAT_READ);
    EXPECT_EQ(error_.oserr, kWsaConnReset);
    error_ = {};
    EXPECT_EQ(nxd_write(0, &ep_, "x", 1, 0, &error_), NXD_LOST);
    EXPECT_EQ(error_.category, NXD_CAT_WRITE);
    EXPECT_EQ(error_.oserr, kWsaConnReset);
    EXPECT_EQ(oob, 0);
    EXPECT_EQ(nxd_close(0, &ep_, 1, &error_), 0);
}

TEST_F(Driver, AClosedPeerEndsTheStreamWithoutAnError) {
    Peer peer("close");
    connect_to(peer);
    char buffer[16];
    int32_t oob = 0;
    EXPECT_EQ(nxd_read(0, &ep_, buffer, sizeof buffer, sizeof buffer, &oob, &error_), 2);
    EXPECT_EQ(std::string(buffer, 2), "hi");
    error_ = {77, 88};
    EXPECT_EQ(nxd_read(0, &ep_, buffer, sizeof buffer, sizeof buffer, &oob, &error_), NXD_LOST);
    EXPECT_EQ(error_.category, 77);  // left as it was
    EXPECT_EQ(error_.oserr, 88);
    EXPECT_EQ(nxd_close(0, &ep_, 1, &error_), 0);
    // Closing again: the handle names no socket any more.
    EXPECT_EQ(nxd_close(0, &ep_, 1, &error_), NXD_FAILED);
    EXPECT_EQ(error_.category, NXD_CAT_CLOSE);
    // Nor does a read wait on it, or the idle check take it.
    EXPECT_EQ(nxd_read(0, &ep_, buffer, sizeof buffer, sizeof buffer, &oob, &error_), NXD_LOST);
    EXPECT_EQ(error_.category, NXD_CAT_READ);
    EXPECT_EQ(error_.oserr, 10038);  // WSAENOTSOCK
    EXPECT_EQ(nxd_idle_usable(0, &ep_), NXD_LOST);
}

TEST_F(Driver, AddressTextsAreReadAsTheDriverReadsThem) {
    Peer peer("close");
    ASSERT_FALSE(peer.port().empty());
    // Leading blanks, TABs and commas, and the same between the words.
    ASSERT_EQ(nxd_connect(0, &ep_, (" \t,127.0.0.1 ,\t" + peer.port() + " anything").c_str(), &error_), 0);
    EXPECT_EQ(nxd_close(0, &ep_, 1, &error_), 0);

    // Nobody listens on port 1: the connect itself fails.
    EXPECT_EQ(nxd_connect(0, &ep_, "127.0.0.1 1", &error_), NXD_FAILED);
    EXPECT_EQ(error_.category, NXD_CAT_CONNECT);
    EXPECT_EQ(error_.oserr, kWsaConnRefused);
}

TEST_F(Driver, BadAddressesAreRefusedWithoutANameLookup) {
    const std::string long_word(kNxdMaxWordLength + 1, 'a');
    const char *const cases[] = {
        "",            "  \t,",        "127.0.0.1 70000", "127.0.0.1 65536", "1.2.3.999 80", "nosuch.invalid 99999",
        "bad%host 80", "bad\x01host 80", "h\xc3\xa9te 80",
    };
    std::vector<std::string> texts(std::begin(cases), std::end(cases));
    texts.push_back(long_word + " 80");
    texts.push_back("127.0.0.1 " + std::string(kNxdMaxWordLength + 1, '1'));
    const int lookups = g_lookups.load();
    for (const std::string &text : texts) {
        error_ = {};
        EXPECT_EQ(nxd_connect(0, &ep_, text.c_str(), &error_), NXD_FAILED) << text;
        EXPECT_EQ(error_.category, NXD_CAT_ADDRESS) << text;
        EXPECT_EQ(error_.oserr, 0) << text;
    }
    EXPECT_EQ(g_lookups.load(), lookups);
    // The lookup counter does see lookups: a name goes to the resolver.
    nxd_connect(0, &ep_, "localhost 1", &error_);
    EXPECT_GT(g_lookups.load(), lookups);
}

TEST(DriverProperties, NumbersAndTexts) {
    NET_DRVERR error{};
    NXD_EP ep{};
    uint32_t value = 0, length = 0;
    EXPECT_EQ(nxd_get_property(0, &ep, 9, &value, sizeof value, &length, &error), 0);
    EXPECT_EQ(value, 70u);
    char text[16];
    EXPECT_EQ(nxd_get_property(0, &ep, 13, text, sizeof text, &length, &error), 0);
    EXPECT_STREQ(text, "vnwsock");
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(nxd_get_property(0, &ep, 12, text, 11, &length, &error), NXD_FAILED);  // no room for the NUL
    EXPECT_EQ(length, 11u);
    EXPECT_EQ(nxd_get_property(0, &ep, 55, text, sizeof text, &length, &error), NXD_FAILED);
    EXPECT_EQ(length, 0u);
}

}  // namespace

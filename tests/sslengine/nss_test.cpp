// The engine against NSS's SSL 3.0 on loopback: as server for `tstclnt`
// and `strsclnt` (session cache hits), as client of `selfserv`, for every
// suite both know, with data both ways.  NSS's certificate database is made
// at test time with certutil and pk12util.
#include "nss_support.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

using enginetest::Bytes;
using namespace nsstest;

class Nss : public qeltest::SharedSetUpTest<Nss> {
public:
    static void PrepareSuite() {
        SslSelectSuiteList(0, 2);
        NssDatabase();
    }

protected:
    const enginetest::Credentials &creds = enginetest::TestCredentials();
};

struct NssSuite {
    uint32_t suite;
    const char *name;
};

class NssSuites : public Nss, public ::testing::WithParamInterface<NssSuite> {};

std::string Hex(uint32_t suite) {
    char text[8];
    std::snprintf(text, sizeof text, ":%04X", suite);
    return text;
}

TEST_P(NssSuites, EngineServerWithTstclnt) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    const Bytes request = enginetest::Pattern(5000, 11), reply = enginetest::Pattern(3000, 13);
    qeltest::write_file(NssDatabase().file("request.bin"), request);
    std::string outcome;
    std::thread server([&] {
        SocketPeer peer(SSL_ROLE_SERVER, listener.accept_one());
        peer.SetCredentials(creds.serverCert, creds.serverKey);
        outcome = peer.ServeOnce(request.size(), reply);
    });
    int status = NssDatabase().run("timeout 180 tstclnt -d sql:db -h 127.0.0.1 -p " + std::to_string(listener.port()) +
                                   " -V ssl3:ssl3 -o -c " + Hex(GetParam().suite) +
                                   " < request.bin > reply.bin 2> tstclnt.log");
    server.join();
    EXPECT_EQ("ok " + std::to_string(GetParam().suite), outcome);
    EXPECT_EQ(0, status) << qeltest::capture_command("cat " + NssDatabase().file("tstclnt.log"));
    EXPECT_EQ(reply, qeltest::read_file(NssDatabase().file("reply.bin")));
}

TEST_P(NssSuites, EngineClientWithSelfserv) {
    Selfserv selfserv("-c " + Hex(GetParam().suite));
    ASSERT_TRUE(selfserv.ready());
    SocketPeer peer(SSL_ROLE_CLIENT, qeltest::connect_loopback(selfserv.port()));
    peer.Trust(creds.caCert);
    peer.Prefer({GetParam().suite});
    std::string request = "GET /engine HTTP/1.0\r\n\r\n";
    std::string response;
    ASSERT_EQ(0, peer.Exchange(request, &response));
    EXPECT_EQ(GetParam().suite, peer.ctx()->suite);
    EXPECT_EQ(1u, peer.ctx()->peerVerified);
    EXPECT_NE(std::string::npos, response.find("HTTP/1.0 200 OK")) << response;
    EXPECT_NE(std::string::npos, response.find("GET /engine HTTP/1.0")) << response;
}

INSTANTIATE_TEST_SUITE_P(Ssl3, NssSuites,
                         ::testing::Values(NssSuite{0x0001, "NULL_MD5"}, NssSuite{0x0002, "NULL_SHA"},
                                           NssSuite{0x0004, "RC4_128_MD5"}, NssSuite{0x0005, "RC4_128_SHA"},
                                           NssSuite{0x0009, "DES_SHA"}, NssSuite{0x000A, "3DES_SHA"}),
                         [](const auto &info) { return std::string(info.param.name); });

// selfserv serves a victim.test leaf; the engine client knows its issuer
// without a trust mark (NSS leaves out of its chain an issuer it does not
// take for a CA) and trusts the CA.  A chain through an issuer that is not a
// version 3 CA's (cA FALSE, version 3 without basicConstraints, or a version
// 1 intermediate) fails the handshake as a trust question (-6986); one
// through a CA or a trusted version 1 root completes.
struct IssuerCase {
    const char *issuer;
    int expected;
};

class NssIssuers : public Nss, public ::testing::WithParamInterface<IssuerCase> {};

TEST_P(NssIssuers, EngineClientChecksWhoIssued) {
    const std::string issuer = GetParam().issuer;
    Selfserv selfserv("-c :0004", issuer);
    ASSERT_TRUE(selfserv.ready());
    SocketPeer peer(SSL_ROLE_CLIENT, qeltest::connect_loopback(selfserv.port()));
    const Bytes &issuerCert = creds.issued.at(issuer).issuer;
    peer.Trust(issuer == "v1root" ? issuerCert : creds.caCert);
    if (issuer != "v1root") peer.Trust(issuerCert, 0);
    std::string response;
    EXPECT_EQ(GetParam().expected, peer.Exchange("GET /engine HTTP/1.0\r\n\r\n", &response));
    EXPECT_EQ(issuer == "v1root" ? 2u : 3u, SslCountCerts(peer.ctx()->peerChain)) << "root, issuer and leaf";
}

INSTANTIATE_TEST_SUITE_P(Chains, NssIssuers,
                         ::testing::Values(IssuerCase{"notca", SSL_E_NO_ISSUER}, IssuerCase{"nobc", SSL_E_NO_ISSUER},
                                           IssuerCase{"inter", 0}, IssuerCase{"v1inter", SSL_E_NO_ISSUER},
                                           IssuerCase{"v1root", 0}),
                         [](const auto &info) { return std::string(info.param.issuer); });

TEST_F(Nss, ResumptionWithStrsclnt) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    enginetest::Cache cache;
    constexpr int kConnections = 4;
    int served = 0;
    std::thread server([&] {
        for (int i = 0; i < kConnections; ++i) {
            SocketPeer peer(SSL_ROLE_SERVER, listener.accept_one());
            peer.SetCredentials(creds.serverCert, creds.serverKey);
            peer.UseCache(&cache, "on");
            if (peer.ServeHttp()) ++served;
        }
    });
    std::string log = NssDatabase().capture("timeout 240 strsclnt -d sql:db -p " + std::to_string(listener.port()) +
                                            " -V ssl3:ssl3 -o -q -t 1 -c " + std::to_string(kConnections) +
                                            " -C :0004 127.0.0.1 2>&1");
    server.join();
    EXPECT_EQ(kConnections, served) << log;
    // The first connection is a full handshake; the others resume.
    EXPECT_NE(std::string::npos, log.find(std::to_string(kConnections - 1) + " cache hits")) << log;
}

}  // namespace

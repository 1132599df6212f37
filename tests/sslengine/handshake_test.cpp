// Engine against engine in one process: every suite of the full list, the
// SSL 2.0 kinds, resumption, the SSL 2.0-format hello handed over to SSL
// 3.0, client certificates, renegotiation, and the faults a peer can cause.
#include "engine_support.h"
#include "issuer_chains.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace {

using enginetest::Bytes;
using enginetest::Digest;
using enginetest::Cache;
using enginetest::Peer;
using enginetest::Pipe;
using enginetest::RequestNewHandshake;

class Engine : public enginetest::EngineSuite<Engine> {
protected:
    Pipe c2s, s2c;
    Peer client{SSL_ROLE_CLIENT, &s2c, &c2s};
    Peer server{SSL_ROLE_SERVER, &c2s, &s2c};

    Engine() { enginetest::g_fixedTime = 0; }

    void Standard() {
        server.SetCredentials(creds.serverCert, creds.serverKey);
        SslEngineSetDhParams(server.ctx(), nullptr);
        B_ALGORITHM_OBJ dh = enginetest::MakeDhParams();
        SslEngineSetDhParams(server.ctx(), &dh);
        client.Trust(creds.caCert);
    }

    // The server's credentials, the client's trust and a session cache on each side.
    void WithCaches(Peer &c, Peer &s, Cache &clientCache, Cache &serverCache) {
        s.SetCredentials(creds.serverCert, creds.serverKey);
        c.Trust(creds.caCert);
        c.UseCache(&clientCache, "server:443");
        s.UseCache(&serverCache, "on");
    }

    // The server asks for a client certificate and trusts the test CA; the
    // client holds its certificate.
    void AskForClientCertificate(Peer &c, Peer &s) {
        SslEngineSetRequestClientCert(s.ctx(), 1);
        s.Trust(creds.caCert);
        c.SetCredentials(creds.clientCert, creds.clientKey);
    }

    // Puts before the client a server hello of version 3.0, with random
    // octets 7 and then rest (session id, suite, compression), in one record.
    void ServerHelloToClient(const Bytes &rest) {
        Bytes body = {3, 0};
        body.resize(2 + 32, 7);
        body.insert(body.end(), rest.begin(), rest.end());
        Bytes record = {22, 3, 0, 0, static_cast<uint8_t>(4 + body.size()), 2, 0, 0, static_cast<uint8_t>(body.size())};
        record.insert(record.end(), body.begin(), body.end());
        s2c.bytes.insert(s2c.bytes.end(), record.begin(), record.end());
    }
};

uint32_t PeerCertCount(Peer &peer) {
    uint32_t count = 0;
    SslEngineGetPeerCertCount(peer.ctx(), &count);
    return count;
}

Bytes SessionId(Peer &peer) {
    const SslBuffer &id = peer.ctx()->sessionId;
    return Bytes(id.data, id.data + id.length);
}

struct SuiteCase {
    uint32_t suite;
    const char *name;
};

class EngineSuites : public Engine, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(EngineSuites, HandshakeAndDataBothWays) {
    Standard();
    client.Prefer({GetParam().suite});
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    uint16_t cs = 0, ss = 0;
    SslEngineGetSuite(client.ctx(), &cs);
    SslEngineGetSuite(server.ctx(), &ss);
    EXPECT_EQ(GetParam().suite, cs);
    EXPECT_EQ(GetParam().suite, ss);
    uint32_t version = 0;
    SslEngineGetVersion(client.ctx(), &version);
    EXPECT_EQ(768u, version);
    EXPECT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(40000, 3)));
    EXPECT_TRUE(enginetest::Transfer(server, client, enginetest::Pattern(777, 9)));
    bool anonymous = GetParam().suite >= 0x0018;
    EXPECT_EQ(anonymous ? 0u : 1u, client.ctx()->peerVerified);
    EXPECT_EQ(anonymous ? 0u : 2u, PeerCertCount(client));  // the CA was put in front of the server's certificate
    EXPECT_EQ(0, SslEngineClose(client.ctx()));
    EXPECT_EQ(SSL_ST_CLOSED, client.ctx()->state);
    uint8_t byte;
    uint32_t n = 1;
    EXPECT_EQ(0, SslEngineRead(&byte, &n, server.ctx()));  // close_notify ends the read
    EXPECT_EQ(SSL_ST_CLOSED, server.ctx()->state);
}

INSTANTIATE_TEST_SUITE_P(FullList, EngineSuites,
                         ::testing::Values(SuiteCase{0x000A, "3DES_SHA"}, SuiteCase{0x0005, "RC4_128_SHA"},
                                           SuiteCase{0x0004, "RC4_128_MD5"}, SuiteCase{0x0009, "DES_SHA"},
                                           SuiteCase{0x0003, "EXPORT_RC4_40_MD5"},
                                           SuiteCase{0x0008, "EXPORT_DES40_SHA"},
                                           SuiteCase{0x001B, "DH_anon_3DES_SHA"},
                                           SuiteCase{0x0018, "DH_anon_RC4_128_MD5"},
                                           SuiteCase{0x001A, "DH_anon_DES_SHA"}, SuiteCase{0x0002, "NULL_SHA"},
                                           SuiteCase{0x0001, "NULL_MD5"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Engine, ExportWithSmallKeySendsNoKeyExchange) {
    server.SetCredentials(creds.server512Cert, creds.server512Key);
    client.Trust(creds.caCert);
    client.Prefer({0x0003});
    // The server signs a temporary key whenever it has a software key and an export suite.
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    EXPECT_NE(nullptr, server.ctx()->tempRsaKey);
    EXPECT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(100)));
}

TEST_F(Engine, ClientOrderWins) {
    Standard();
    server.Prefer({0x000A, 0x0004});
    client.Prefer({0x0004, 0x000A});
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    EXPECT_EQ(0x0004, server.ctx()->suite);
}

TEST_F(Engine, NoCommonSuite) {
    Standard();
    server.Prefer({0x000A});
    client.Prefer({0x0004});
    int c = 0, s = 0;
    EXPECT_FALSE(enginetest::RunHandshake(client, server, &c, &s));
    EXPECT_EQ(SSL_E_NO_SUITE, s);
    EXPECT_EQ(SSL_E_ALERT_RECEIVED, SslEngineHandshake(client.ctx()));
}

TEST_F(Engine, SlowTransportOneByteAtATime) {
    Standard();
    c2s.dribble = s2c.dribble = 1;
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    EXPECT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(300)));
}

TEST_F(Engine, WritesRecordsOfAtMost16300Bytes) {
    Standard();
    client.Prefer({0x0001});  // null cipher, MD5: each record is data + 16
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    c2s.log.clear();
    ASSERT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(40000)));
    std::vector<uint32_t> lengths;
    for (size_t at = 0; at + 5 <= c2s.log.size();) {
        uint32_t n = (c2s.log[at + 3] << 8) | c2s.log[at + 4];
        EXPECT_EQ(23, c2s.log[at]);
        lengths.push_back(n - 16);
        at += 5 + n;
    }
    EXPECT_EQ((std::vector<uint32_t>{16300, 16300, 7400}), lengths);
}

TEST_F(Engine, ResumptionThroughTheCache) {
    Standard();
    Cache clientCache, serverCache;
    client.UseCache(&clientCache, "server:443");
    server.UseCache(&serverCache, "on");
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    Bytes firstId = SessionId(client);
    ASSERT_EQ(16u, firstId.size());
    // The record: 96 octets, then per certificate a 4-octet length and its DER.
    EXPECT_EQ(96u + 8u + creds.caCert.size() + creds.serverCert.size(), clientCache.lastRecordLength);

    Pipe c2, s2;
    Peer client2(SSL_ROLE_CLIENT, &s2, &c2), server2(SSL_ROLE_SERVER, &c2, &s2);
    client2.UseCache(&clientCache, "server:443");
    server2.UseCache(&serverCache, "on");
    server2.SetCredentials(creds.serverCert, creds.serverKey);
    ASSERT_TRUE(enginetest::RunHandshake(client2, server2));
    EXPECT_EQ(firstId, SessionId(client2));
    EXPECT_EQ(0, std::memcmp(client.ctx()->masterSecret, client2.ctx()->masterSecret, 48));
    // No certificate went over the wire: the chain came from the cache.
    EXPECT_EQ(2u, PeerCertCount(client2));
    EXPECT_LT(s2.log.size(), 200u);
    EXPECT_TRUE(enginetest::Transfer(client2, server2, enginetest::Pattern(1000)));
}

TEST_F(Engine, ClientCertificateRequested) {
    Standard();
    AskForClientCertificate(client, server);
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    uint32_t sent = 0;
    SslEngineGetClientCertSent(client.ctx(), &sent);
    EXPECT_EQ(1u, sent);
    EXPECT_EQ(1u, server.ctx()->peerVerified);
    // The request named the server's trusted root: its subject, as it stands in the certificate.
    ASSERT_NE(nullptr, client.ctx()->caNames);
    const SslBuffer &name = client.ctx()->caNames->name;
    ASSERT_GT(name.length, 10u);
    EXPECT_NE(creds.caCert.end(), std::search(creds.caCert.begin(), creds.caCert.end(), name.data, name.data + name.length));
    SslBuffer der = {};
    ASSERT_EQ(0, SslEngineGetPeerCert(server.ctx(), 2, &der));
    EXPECT_EQ(creds.clientCert, Bytes(der.data, der.data + der.length));
    SslEngineFree(&der, server.ctx());
    EXPECT_EQ(SSL_E_INDEX, SslEngineGetPeerCert(server.ctx(), 3, &der));
    ASSERT_EQ(0, SslEngineGetPeerCert(server.ctx(), 0, &der));
    EXPECT_EQ(creds.caCert, Bytes(der.data, der.data + der.length));
    SslEngineFree(&der, server.ctx());
}

TEST_F(Engine, ClientWithoutCertificateAnswersNoCertificate) {
    Standard();
    SslEngineSetRequestClientCert(server.ctx(), 1);
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    uint32_t sent = 1;
    SslEngineGetClientCertSent(client.ctx(), &sent);
    EXPECT_EQ(0u, sent);
    // Asked and given nothing: the peer is not verified.
    EXPECT_EQ(0u, server.ctx()->peerVerified);
}

TEST_F(Engine, UnanchoredSelfSignedServerIsRefused) {
    server.SetCredentials(creds.selfCert, creds.selfKey);
    int c = 0, s = 0;
    EXPECT_FALSE(enginetest::RunHandshake(client, server, &c, &s));
    EXPECT_EQ(SSL_E_NOT_ROOTED, c);
    EXPECT_EQ(SSL_ST_FAILED, client.ctx()->state);
}

int TrustAll(SslTrustListNode *, uint32_t, int, void *) { return 0; }
int Refuse(uint32_t, const SslCertItem *, void *) { return -42; }

TEST_F(Engine, TrustCallbacksDecide) {
    server.SetCredentials(creds.selfCert, creds.selfKey);
    SslEngineSetTrustListCallback(client.ctx(), TrustAll);
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    EXPECT_EQ(1u, client.ctx()->peerVerified);

    Pipe a, b;
    Peer c2(SSL_ROLE_CLIENT, &b, &a), s2(SSL_ROLE_SERVER, &a, &b);
    s2.SetCredentials(creds.serverCert, creds.serverKey);
    c2.Trust(creds.caCert);
    SslEngineSetTrustArrayCallback(c2.ctx(), Refuse);
    int rc = 0;
    EXPECT_FALSE(enginetest::RunHandshake(c2, s2, &rc));
    EXPECT_EQ(-42, rc);
}

int HearAndAccept(SslTrustListNode *, uint32_t, int result, void *heard) {
    *static_cast<int *>(heard) = result;
    return 0;
}

// A server chain through a certificate that may not issue (cA FALSE,
// version 3 without basicConstraints, or version 1 below the trusted root)
// is a trust question: without a callback the handshake fails with -6986,
// and a list callback hears -6986.  A CA and a trusted version 1 root may
// issue.
TEST_F(Engine, OnlyACaOrTheTrustedRootIssues) {
    const struct {
        std::string issuer;
        int expected;
    } cases[] = {{"notca", SSL_E_NO_ISSUER}, {"nobc", SSL_E_NO_ISSUER}, {"inter", 0}, {"v1inter", SSL_E_NO_ISSUER},
                 {"v1root", 0}};
    for (const auto &c : cases) {
        for (bool callback : {false, true}) {
            SCOPED_TRACE(c.issuer + (callback ? ", list callback" : ""));
            const enginetest::IssuedLeaf &issued = creds.issued.at(c.issuer);
            Pipe a, b;
            Peer c2(SSL_ROLE_CLIENT, &b, &a), s2(SSL_ROLE_SERVER, &a, &b);
            // The leaf goes first, then its issuer.
            ASSERT_EQ(0, SslEngineAddOwnCertificate(s2.ctx(), static_cast<uint32_t>(issued.issuer.size()),
                                                    issued.issuer.data(), 0, 0));
            s2.SetCredentials(issued.leaf, creds.victimKey);
            c2.Trust(c.issuer == "v1root" ? issued.issuer : creds.caCert);
            int heard = 1;
            if (callback) {
                SslEngineSetTrustListCallback(c2.ctx(), HearAndAccept);
                SslEngineSetTrustContext(c2.ctx(), &heard);
            }
            int rc = 1;
            enginetest::RunHandshake(c2, s2, &rc);
            EXPECT_EQ(c.issuer == "v1root" ? 2u : 3u, PeerCertCount(c2)) << "the chain reached the root";
            EXPECT_EQ(callback ? 0 : c.expected, rc);
            if (callback) {
                EXPECT_EQ(c.expected, heard);
            }
        }
    }
}

// The chains of the rule of who may issue and of the extension rules, with
// the root trusted, each sent by the server to the client and by a client
// to the server that asks for it: the handshake completes and the data
// arrives exactly where openssl verify accepts the chain (but for a
// critical nameConstraints, refused unread); elsewhere the judging side
// refuses it as a trust question (-6986) with the whole chain at hand.
TEST_F(Engine, WhoMayIssueAgreesWithOpensslVerify) {
    std::vector<qeltest::IssuerChain> chains = qeltest::issuer_chains();
    const std::vector<qeltest::IssuerChain> &extensions = qeltest::extension_chains();
    ASSERT_FALSE(chains.empty());
    ASSERT_FALSE(extensions.empty());
    chains.insert(chains.end(), extensions.begin(), extensions.end());
    const Bytes data = enginetest::Pattern(300);
    for (const qeltest::IssuerChain &chain : chains) {
        SCOPED_TRACE(chain.name);
        EXPECT_EQ(chain.accepted != chain.departs, chain.opensslStatus == 0) << chain.opensslSaid;
        if (!chain.accepted && !chain.departs) {
            EXPECT_NE(chain.opensslSaid.find(chain.opensslError), std::string::npos) << chain.opensslSaid;
        }
        for (bool serverSends : {true, false}) {
            SCOPED_TRACE(serverSends ? "the server's chain" : "a client's chain");
            Pipe a, b;
            Peer c2(SSL_ROLE_CLIENT, &b, &a), s2(SSL_ROLE_SERVER, &a, &b);
            Peer &sender = serverSends ? s2 : c2;
            Peer &judge = serverSends ? c2 : s2;
            judge.Trust(chain.certs.front());
            if (!serverSends) {
                s2.SetCredentials(creds.serverCert, creds.serverKey);
                c2.Trust(creds.caCert);
                SslEngineSetRequestClientCert(s2.ctx(), 1);
            }
            // The intermediates from the root down, then the leaf.
            for (size_t i = 1; i + 1 < chain.certs.size(); ++i)
                ASSERT_EQ(0, SslEngineAddOwnCertificate(sender.ctx(), static_cast<uint32_t>(chain.certs[i].size()),
                                                        chain.certs[i].data(), 0, 0));
            sender.SetCredentials(chain.certs.back(), chain.leafKey);
            int clientRc = 1, serverRc = 1;
            const bool completed = enginetest::RunHandshake(c2, s2, &clientRc, &serverRc);
            EXPECT_EQ(chain.accepted ? 0 : SSL_E_NO_ISSUER, serverSends ? clientRc : serverRc);
            EXPECT_EQ(chain.certs.size(), SslCountCerts(judge.ctx()->peerChain)) << "the chain reached the root";
            EXPECT_EQ(chain.accepted, completed && enginetest::Transfer(s2, c2, data));
        }
    }
}

// A peer's own certificate, and each CA above it, must allow the peer's
// role, as openssl verify -purpose judges them: a server's chain as
// sslserver, a client's as sslclient.  A chain that does not is a trust
// question (-6986): refused without a trust callback, heard and accepted by
// a list callback.
TEST_F(Engine, PeerCertificatePurposeAgreesWithOpensslVerify) {
    const std::vector<qeltest::IssuerChain> &chains = qeltest::purpose_chains();
    ASSERT_FALSE(chains.empty());
    for (const qeltest::IssuerChain &chain : chains) {
        SCOPED_TRACE(chain.name);
        EXPECT_EQ(chain.accepted, chain.opensslStatus == 0) << chain.opensslSaid;
        if (!chain.accepted) {
            EXPECT_NE(chain.opensslSaid.find(chain.opensslError), std::string::npos) << chain.opensslSaid;
        }
        const bool asServer = std::string(chain.purpose) == "sslserver";
        for (bool callback : {false, true}) {
            SCOPED_TRACE(callback ? "list callback" : "no callback");
            Pipe a, b;
            Peer c2(SSL_ROLE_CLIENT, &b, &a), s2(SSL_ROLE_SERVER, &a, &b);
            Peer &judge = asServer ? c2 : s2;
            Peer &sender = asServer ? s2 : c2;
            judge.Trust(chain.certs.front());
            if (!asServer) {
                s2.SetCredentials(creds.serverCert, creds.serverKey);
                c2.Trust(creds.caCert);
                SslEngineSetRequestClientCert(s2.ctx(), 1);
            }
            // The intermediates from the root down, then the leaf.
            for (size_t i = 1; i + 1 < chain.certs.size(); ++i)
                ASSERT_EQ(0, SslEngineAddOwnCertificate(sender.ctx(), static_cast<uint32_t>(chain.certs[i].size()),
                                                        chain.certs[i].data(), 0, 0));
            sender.SetCredentials(chain.certs.back(), chain.leafKey);
            int heard = 1;
            if (callback) {
                SslEngineSetTrustListCallback(judge.ctx(), HearAndAccept);
                SslEngineSetTrustContext(judge.ctx(), &heard);
            }
            int clientRc = 1, serverRc = 1;
            const bool completed = enginetest::RunHandshake(c2, s2, &clientRc, &serverRc);
            EXPECT_EQ(chain.certs.size(), SslCountCerts(judge.ctx()->peerChain)) << "the chain reached the root";
            const int expected = chain.accepted ? 0 : SSL_E_NO_ISSUER;
            if (callback) {
                EXPECT_TRUE(completed) << clientRc << " " << serverRc;
                EXPECT_EQ(expected, heard);
            } else {
                EXPECT_EQ(expected, asServer ? clientRc : serverRc);
                EXPECT_EQ(chain.accepted, completed && enginetest::Transfer(c2, s2, enginetest::Pattern(100)));
            }
        }
    }
}

TEST_F(Engine, TamperedRecordFailsItsMac) {
    Standard();
    client.Prefer({0x0005});
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    c2s.tamper = [](std::vector<uint8_t> &chunk) { chunk.back() ^= 1; };
    Bytes data = enginetest::Pattern(50);
    uint32_t n = 50;
    ASSERT_EQ(0, SslEngineWrite(data.data(), &n, client.ctx()));
    uint8_t out[50];
    n = 50;
    EXPECT_EQ(SSL_E_PROTOCOL, SslEngineRead(out, &n, server.ctx()));
    EXPECT_EQ(SSL_ST_FAILED, server.ctx()->state);
    (void)SslEngineFlushOutput(server.ctx());
    // The answer is one fatal bad_record_mac alert, protected by the write state.
    n = 1;
    EXPECT_EQ(SSL_E_ALERT_RECEIVED, SslEngineRead(out, &n, client.ctx()));
}

TEST_F(Engine, BadKeyExchangeContinuesUntilFinished) {
    Standard();
    client.Prefer({0x0004});
    // Flip a byte of the client key exchange ciphertext.  Only records before
    // the change cipher spec are looked at: the first octet of the encrypted
    // finished after it is 16 once in 256 handshakes.
    int records = 0;
    bool changed = false;
    c2s.tamper = [&](std::vector<uint8_t> &chunk) {
        if (chunk.size() > 5 && chunk[0] == 20) changed = true;
        if (!changed && chunk.size() > 20 && chunk[0] == 22 && chunk[5] == 16 && ++records == 1) chunk[20] ^= 0x55;
    };
    int c = 0, s = 0;
    EXPECT_FALSE(enginetest::RunHandshake(client, server, &c, &s));
    EXPECT_EQ(1, records);
    // The server went on with a secret of its own and noticed only at the
    // client's finished record, whose MAC its keys do not match: a
    // bad_record_mac in the clear (its write side has not switched yet), not
    // an answer to the key exchange.
    EXPECT_EQ(SSL_E_PROTOCOL, s);
    const Bytes badRecordMac = {21, 3, 0, 0, 2, 2, 20};
    ASSERT_GE(s2c.log.size(), badRecordMac.size());
    EXPECT_EQ(badRecordMac, Bytes(s2c.log.end() - badRecordMac.size(), s2c.log.end()));
    EXPECT_NE(0, std::memcmp(client.ctx()->masterSecret, server.ctx()->masterSecret, 48));
}

TEST_F(Engine, OversizedRecordHeader) {
    Standard();
    for (uint32_t length : {18432u, 18433u}) {
        Pipe in, out;
        Peer s(SSL_ROLE_SERVER, &in, &out);
        std::vector<uint8_t> header = {22, 3, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        in.bytes.insert(in.bytes.end(), header.begin(), header.end());
        int rc = SslEngineHandshake(s.ctx());
        if (length == 18432) {
            EXPECT_EQ(SSL_E_WOULD_BLOCK, rc);
        } else {
            EXPECT_EQ(SSL_E_PROTOCOL, rc);
            ASSERT_EQ(0, SslEngineFlushOutput(s.ctx()));
            EXPECT_EQ((std::vector<uint8_t>{21, 3, 0, 0, 2, 2, 10}), out.log);
        }
    }
}

TEST_F(Engine, MalformedClientHello) {
    // Version 3.0 and 40 bytes of body: refused with illegal_parameter.
    std::vector<uint8_t> record = {22, 3, 0, 0, 44, 1, 0, 0, 40, 3, 0};
    record.resize(5 + 44, 0);
    c2s.bytes.insert(c2s.bytes.end(), record.begin(), record.end());
    EXPECT_EQ(SSL_E_PROTOCOL, SslEngineHandshake(server.ctx()));
    ASSERT_EQ(0, SslEngineFlushOutput(server.ctx()));
    EXPECT_EQ((std::vector<uint8_t>{21, 3, 0, 0, 2, 2, 47}), s2c.log);
}

TEST_F(Engine, ServerHelloWithCompressionIsRefused) {
    client.Prefer({0x0004});
    ASSERT_EQ(SSL_E_WOULD_BLOCK, SslEngineHandshake(client.ctx()));
    ServerHelloToClient({0, 0, 4, 1});  // no session id, suite 4, compression 1
    EXPECT_EQ(SSL_E_UNSUPPORTED, SslEngineHandshake(client.ctx()));
}

TEST_F(Engine, ServerChoosingAnUnofferedSuiteIsRefused) {
    client.Prefer({0x0004});
    ASSERT_EQ(SSL_E_WOULD_BLOCK, SslEngineHandshake(client.ctx()));
    ServerHelloToClient({0, 0, 5, 0});  // suite 5, not offered
    EXPECT_EQ(SSL_E_NO_SUITE, SslEngineHandshake(client.ctx()));
}

TEST_F(Engine, AlertsInOneRecord) {
    Standard();
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    const uint8_t twoWarnings[] = {1, 10, 1, 42};
    EXPECT_EQ(0, SslEngineDispatchRecord(21, 768, 4, twoWarnings, server.ctx()));
    const uint8_t odd[] = {1, 10, 1};
    EXPECT_EQ(SSL_E_PROTOCOL, SslEngineDispatchRecord(21, 768, 3, odd, server.ctx()));
    EXPECT_EQ(SSL_ST_FAILED, server.ctx()->state);
}

TEST_F(Engine, PendingApplicationDataIsKept) {
    Standard();
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    Bytes data = enginetest::Pattern(10);
    uint32_t n = 10;
    ASSERT_EQ(0, SslEngineWrite(data.data(), &n, client.ctx()));
    uint8_t out[10];
    n = 4;
    ASSERT_EQ(0, SslEngineRead(out, &n, server.ctx()));
    EXPECT_EQ(4u, n);
    uint32_t buffered = 0;
    SslEngineGetBufferedInput(server.ctx(), &buffered);
    EXPECT_EQ(6u, buffered);
    n = 6;
    ASSERT_EQ(0, SslEngineRead(out + 4, &n, server.ctx()));
    EXPECT_EQ(data, Bytes(out, out + 10));
}

TEST_F(Engine, RenegotiationOnHelloRequest) {
    Standard();
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    uint32_t flag = 1;
    SslEngineTakeRenegotiated(client.ctx(), &flag);
    EXPECT_EQ(0u, flag);
    RequestNewHandshake(client, server);
    EXPECT_EQ(1, client.ctx()->handshakeCount);
    EXPECT_EQ(1, server.ctx()->handshakeCount);
    SslEngineTakeRenegotiated(client.ctx(), &flag);
    EXPECT_EQ(1u, flag);
    EXPECT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(100)));
}

// A client whose handshake resumed a cached session offers that session
// again when asked for a new handshake; a server that takes the offer
// resumes, and so does the client.
TEST_F(Engine, RenegotiationResumesTheOfferedSession) {
    Cache clientCache, serverCache;
    {
        Pipe a, b;
        Peer c(SSL_ROLE_CLIENT, &b, &a), s(SSL_ROLE_SERVER, &a, &b);
        WithCaches(c, s, clientCache, serverCache);
        ASSERT_TRUE(enginetest::RunHandshake(c, s));
    }
    WithCaches(client, server, clientCache, serverCache);
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    ASSERT_LT(s2c.log.size(), 200u) << "the first handshake on this pair resumed";
    Bytes master(client.ctx()->masterSecret, client.ctx()->masterSecret + 48);
    s2c.log.clear();
    RequestNewHandshake(client, server);
    EXPECT_EQ(SSL_ST_CLIENT_READY, client.ctx()->state);
    EXPECT_EQ(1, client.ctx()->handshakeCount);
    EXPECT_EQ(1, server.ctx()->handshakeCount);
    EXPECT_LT(s2c.log.size(), 350u) << "no certificate: the second handshake resumed too";
    EXPECT_EQ(master, Bytes(client.ctx()->masterSecret, client.ctx()->masterSecret + 48));
    EXPECT_EQ(2u, PeerCertCount(client));
    EXPECT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(100)));
}

TEST_F(Engine, EachCertificateRequestReplacesTheNamesOfTheOneBefore) {
    Standard();
    AskForClientCertificate(client, server);
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    auto names = [&] {
        int n = 0;
        for (SslNameNode *node = client.ctx()->caNames; node; node = node->next) ++n;
        return n;
    };
    EXPECT_EQ(1, names());
    for (int round = 1; round <= 3; ++round) {
        RequestNewHandshake(client, server);
        ASSERT_EQ(round, client.ctx()->handshakeCount);
        EXPECT_EQ(1, names()) << round;
    }
    EXPECT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(100)));
}

TEST_F(Engine, ClientHelloInTheMiddleOfAHandshakeIsRefused) {
    Standard();
    ASSERT_EQ(SSL_E_WOULD_BLOCK, SslEngineHandshake(client.ctx()));
    Bytes hello(c2s.bytes.begin(), c2s.bytes.end());
    ASSERT_EQ(SSL_E_WOULD_BLOCK, SslEngineHandshake(server.ctx()));  // answered the hello
    c2s.bytes.insert(c2s.bytes.end(), hello.begin(), hello.end());
    EXPECT_EQ(SSL_E_PROTOCOL, SslEngineHandshake(server.ctx()));
}

// ---- SSL 2.0 -------------------------------------------------------------------------

struct V2Case {
    uint32_t clientVersion, serverVersion, suite, expectVersion;
    const char *name;
};

class EngineV2 : public Engine, public ::testing::WithParamInterface<V2Case> {};

TEST_P(EngineV2, Handshake) {
    const V2Case &p = GetParam();
    Standard();
    SslEngineSetVersion(client.ctx(), p.clientVersion);
    SslEngineSetVersion(server.ctx(), p.serverVersion);
    if (p.suite) client.Prefer({p.suite});
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    uint32_t cv = 0, sv = 0;
    SslEngineGetVersion(client.ctx(), &cv);
    SslEngineGetVersion(server.ctx(), &sv);
    EXPECT_EQ(p.expectVersion, cv);
    EXPECT_EQ(p.expectVersion, sv);
    if (p.suite) {
        EXPECT_EQ(p.suite, client.ctx()->suite);
    }
    EXPECT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(20000, 5)));
    EXPECT_TRUE(enginetest::Transfer(server, client, enginetest::Pattern(333, 6)));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, EngineV2,
    ::testing::Values(V2Case{2, 2, 0x0004, 2, "V2_RC4_128"}, V2Case{2, 2, 0x0003, 2, "V2_RC4_40"},
                      V2Case{2, 0, 0x0004, 2, "V2ClientAnyServer"},
                      V2Case{0, 2, 0x0003, 2, "AnyClientV2Server"},
                      V2Case{0, 0, 0x000A, 768, "V2HelloHandedToV3"},
                      V2Case{100, 0, 0x0005, 768, "V2HelloExpectingV3"},
                      V2Case{768, 0, 0x0009, 768, "V3ClientAnyServer"},
                      V2Case{100, 100, 0x001B, 768, "V2HelloDhAnon"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Engine, V2Resumption) {
    Standard();
    Cache clientCache, serverCache;
    for (int round = 0; round < 2; ++round) {
        Pipe a, b;
        Peer c(SSL_ROLE_CLIENT, &b, &a), s(SSL_ROLE_SERVER, &a, &b);
        s.SetCredentials(creds.serverCert, creds.serverKey);
        c.Trust(creds.caCert);
        SslEngineSetVersion(c.ctx(), 2);
        SslEngineSetVersion(s.ctx(), 2);
        c.UseCache(&clientCache, "peer");
        s.UseCache(&serverCache, "on");
        ASSERT_TRUE(enginetest::RunHandshake(c, s)) << round;
        EXPECT_EQ(round == 1 ? 1u : 0u, c.ctx()->v2SessionHit);
        EXPECT_EQ(1u, c.ctx()->peerVerified) << round;  // a hit keeps the verdict of the full handshake
        EXPECT_TRUE(enginetest::Transfer(c, s, enginetest::Pattern(500)));
    }
}

TEST_F(Engine, V2ServerExpectingV3RefusesV2Hello) {
    Standard();
    SslEngineSetVersion(client.ctx(), 2);
    SslEngineSetVersion(server.ctx(), 100);
    int c = 0, s = 0;
    EXPECT_FALSE(enginetest::RunHandshake(client, server, &c, &s));
    EXPECT_EQ(SSL_E_PROTOCOL, s);
}

TEST_F(Engine, V2ClientOffersOnlyExportableKindWithExportPrefs) {
    Standard();
    SslEngineSetVersion(client.ctx(), 2);
    client.Prefer({0x0003, 0x0008, 0x0002, 0x0001});
    ASSERT_EQ(SSL_E_WOULD_BLOCK, SslEngineHandshake(client.ctx()));
    Bytes hello(c2s.bytes.begin(), c2s.bytes.end());
    // 2-byte header, CLIENT-HELLO, version 2, specs length 3, the kind 0x020080.
    ASSERT_GE(hello.size(), 14u);
    EXPECT_EQ(1, hello[2]);
    EXPECT_EQ((Bytes{0, 2, 0, 3}), Bytes(hello.begin() + 3, hello.begin() + 7));
    EXPECT_EQ((Bytes{2, 0, 0x80}), Bytes(hello.begin() + 11, hello.begin() + 14));
}

TEST_F(Engine, V2RequestCertificateIsAnsweredWithError) {
    SslEngineSetVersion(client.ctx(), 2);
    client.ctx()->state = SSL2_ST_C_VERIFY;
    const uint8_t request[] = {7, 1, 0};
    EXPECT_EQ(0, SslEngineDispatchRecord(0, 2, 3, request, client.ctx()));
    ASSERT_EQ(0, SslEngineFlushOutput(client.ctx()));
    EXPECT_EQ((Bytes{0x80, 3, 0, 0, 2}), c2s.log);
}

TEST_F(Engine, V2EscapeBitIsRefused) {
    SslEngineSetVersion(server.ctx(), 2);
    c2s.bytes.insert(c2s.bytes.end(), {0x40, 0x10, 0x00});
    EXPECT_EQ(SSL_E_PROTOCOL, SslEngineHandshake(server.ctx()));
}

}  // namespace

namespace {

// An SSL 2.0 CLIENT-HELLO record with the given version, specs and challenge length.
Bytes V2Hello(uint16_t version, const Bytes &specs, size_t challenge) {
    Bytes body = {1, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version), 0,
                  static_cast<uint8_t>(specs.size()), 0, 0, 0, static_cast<uint8_t>(challenge)};
    body.insert(body.end(), specs.begin(), specs.end());
    for (size_t i = 0; i < challenge; ++i) body.push_back(static_cast<uint8_t>(0xA0 + i));
    Bytes record = {static_cast<uint8_t>(0x80 | (body.size() >> 8)), static_cast<uint8_t>(body.size())};
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

TEST_F(Engine, V2ChallengeLengths) {
    for (size_t challenge : {15u, 16u, 32u}) {
        Pipe in, out;
        Peer s(SSL_ROLE_SERVER, &in, &out);
        s.SetCredentials(creds.serverCert, creds.serverKey);
        SslEngineSetVersion(s.ctx(), 2);
        Bytes hello = V2Hello(2, {1, 0, 0x80}, challenge);
        in.bytes.insert(in.bytes.end(), hello.begin(), hello.end());
        int rc = SslEngineHandshake(s.ctx());
        if (challenge == 15) {
            EXPECT_EQ(SSL_E_PROTOCOL, rc);
            continue;
        }
        EXPECT_EQ(SSL_E_WOULD_BLOCK, rc) << challenge;
        EXPECT_EQ(SSL2_ST_S_MASTER_KEY, s.ctx()->state);
        EXPECT_EQ(challenge, s.ctx()->v2ChallengeLength);
        EXPECT_EQ(0xA0, s.ctx()->clientRandom[32 - challenge]);
        if (challenge == 16) {
            EXPECT_EQ(0, s.ctx()->clientRandom[15]);
        }
        EXPECT_EQ(0x04, s.ctx()->suite);
    }
}

TEST_F(Engine, V2HelloWithTls10VersionNegotiatesSsl3) {
    server.SetCredentials(creds.serverCert, creds.serverKey);
    SslEngineSetVersion(server.ctx(), 0);
    Bytes hello = V2Hello(0x0301, {0, 0, 4, 1, 0, 0x80}, 16);
    c2s.bytes.insert(c2s.bytes.end(), hello.begin(), hello.end());
    EXPECT_EQ(SSL_E_WOULD_BLOCK, SslEngineHandshake(server.ctx()));
    EXPECT_EQ(768u, server.ctx()->protocolVersion);
    EXPECT_EQ(0x0004, server.ctx()->suite);
    // The answer is an SSL 3.0 server hello record.
    ASSERT_GE(s2c.log.size(), 6u);
    EXPECT_EQ((Bytes{22, 3, 0}), Bytes(s2c.log.begin(), s2c.log.begin() + 3));
    EXPECT_EQ(2, s2c.log[5]);
}

// Rollback marks: an SSL 2.0 client that could have spoken SSL 3.0 puts
// eight 0x03 bytes at the end of its padding; a server that also allows
// SSL 3.0 treats such a block as a failed decryption, so the handshake
// fails at the finished exchange.
TEST_F(Engine, V2RollbackMarksAreRefused) {
    Standard();
    SslEngineSetVersion(client.ctx(), 0);  // offers SSL 3.0 too: marks its block
    client.ctx()->ssl3Allowed = 1;
    SslEngineSetVersion(server.ctx(), 0);
    client.Prefer({0x0004});
    server.Prefer({0x0004});
    // The server sees an SSL 2.0-only hello (a man in the middle rewrote the version and specs).
    c2s.tamper = [](std::vector<uint8_t> &chunk) {
        if (chunk.size() > 5 && chunk[2] == 1 && chunk[3] == 3) {
            chunk[3] = 0;
            chunk[4] = 2;
        }
    };
    int c = 0, s = 0;
    EXPECT_FALSE(enginetest::RunHandshake(client, server, &c, &s));
    EXPECT_EQ(2u, server.ctx()->protocolVersion);
    EXPECT_NE(0, memcmp(client.ctx()->masterSecret, server.ctx()->masterSecret, 16));

    // The same client with SSL 3.0 not allowed on the server side completes.
    Pipe a, b;
    Peer c2(SSL_ROLE_CLIENT, &b, &a), s2(SSL_ROLE_SERVER, &a, &b);
    s2.SetCredentials(creds.serverCert, creds.serverKey);
    c2.Trust(creds.caCert);
    SslEngineSetVersion(c2.ctx(), 0);
    SslEngineSetVersion(s2.ctx(), 2);  // ssl3Allowed clear: marks are not looked at
    c2.Prefer({0x0004});
    a.tamper = c2s.tamper;
    EXPECT_TRUE(enginetest::RunHandshake(c2, s2));
}

TEST_F(Engine, HandshakeMessageSplitOverThreeRecords) {
    Standard();
    ASSERT_EQ(SSL_E_WOULD_BLOCK, SslEngineHandshake(client.ctx()));
    Bytes record(c2s.bytes.begin(), c2s.bytes.end());
    c2s.bytes.clear();
    Bytes message(record.begin() + 5, record.end());
    size_t third = message.size() / 3;
    for (size_t at = 0; at < message.size();) {
        size_t n = std::min(third, message.size() - at);
        if (message.size() - at - n < 3) n = message.size() - at;
        Bytes piece = {22, 3, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        piece.insert(piece.end(), message.begin() + at, message.begin() + at + n);
        c2s.bytes.insert(c2s.bytes.end(), piece.begin(), piece.end());
        at += n;
    }
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
}

TEST_F(Engine, EmptyCertificateListAndAnonymousRequest) {
    // A certificate message with an empty list: -6986.
    client.ctx()->state = SSL_ST_C_CERTIFICATE;
    const SslSuiteEntry *rsa = nullptr;
    ASSERT_EQ(0, SslFindSuite(0x0004, &rsa));
    client.ctx()->suiteEntry = rsa;
    client.ctx()->suite = 4;
    const uint8_t empty[] = {11, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(SSL_E_NO_ISSUER, SslEngineDispatchRecord(22, 768, sizeof empty, empty, client.ctx()));

    // A certificate request from a server that sent no certificate: handshake_failure.
    Pipe a, b;
    Peer c2(SSL_ROLE_CLIENT, &b, &a);
    const SslSuiteEntry *anon = nullptr;
    ASSERT_EQ(0, SslFindSuite(0x0018, &anon));
    c2.ctx()->suiteEntry = anon;
    c2.ctx()->state = SSL_ST_C_REQUEST_OR_DONE;
    const uint8_t request[] = {13, 0, 0, 4, 1, 1, 0, 0};
    EXPECT_EQ(SSL_E_PROTOCOL, SslEngineDispatchRecord(22, 768, sizeof request, request, c2.ctx()));
    ASSERT_EQ(0, SslEngineFlushOutput(c2.ctx()));
    EXPECT_EQ((Bytes{21, 3, 0, 0, 2, 2, 40}), a.log);
}

}  // namespace

namespace {

// OpenSSL's view of a PKCS #8 key, for signing and for its public numbers.
struct EvpKey {
    EVP_PKEY *key = nullptr;
    explicit EvpKey(const Bytes &pkcs8) {
        const uint8_t *p = pkcs8.data();
        key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size()));
    }
    ~EvpKey() { EVP_PKEY_free(key); }
    Bytes Number(const char *name) const {
        BIGNUM *bn = nullptr;
        if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
        Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    }
    // RSA PKCS #1 type 1 over the 36 octets as they stand (no DigestInfo).
    Bytes Sign(const Bytes &hash) const {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t length = 0;
        Bytes out;
        if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_sign(ctx, nullptr, &length, hash.data(), hash.size()) == 1) {
            out.resize(length);
            if (EVP_PKEY_sign(ctx, out.data(), &length, hash.data(), hash.size()) != 1) out.clear();
        }
        EVP_PKEY_CTX_free(ctx);
        return out;
    }
};

void PutLength(Bytes &out, size_t n, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// A server key exchange with a temporary RSA key, signed by the server's
// certificate key with OpenSSL: export suites take keys of at most 512 bits,
// plain RSA suites only larger ones, and always with a good signature.
TEST_F(Engine, TemporaryKeySizeFollowsTheSuite) {
    EvpKey signer(creds.serverKey), small(creds.server512Key), large(creds.clientKey);
    ASSERT_NE(nullptr, signer.key);
    struct Case {
        uint32_t suite;
        const EvpKey *temp;
        bool goodSignature;
        int expected;
        const char *why;
    } cases[] = {
        {0x0004, &small, true, SSL_E_PROTOCOL, "export-strength key in a plain RSA suite"},
        {0x0004, &large, true, 0, "1024-bit key in a plain RSA suite"},
        {0x0004, &large, false, SSL_E_PROTOCOL, "bad signature"},
        {0x0003, &small, true, 0, "512-bit key in an export suite"},
        {0x0003, &large, true, SSL_E_PROTOCOL, "export suite over 512 bits"},
    };
    for (const Case &c : cases) {
        Pipe a, b;
        Peer peer(SSL_ROLE_CLIENT, &b, &a);
        SslEngineContext *ctx = peer.ctx();
        const SslSuiteEntry *entry = nullptr;
        ASSERT_EQ(0, SslFindSuite(c.suite, &entry));
        ctx->suiteEntry = entry;
        ctx->suite = static_cast<uint16_t>(c.suite);
        ctx->state = SSL_ST_C_REQUEST_OR_DONE;
        ASSERT_EQ(0, SslNewCertNode(static_cast<uint32_t>(creds.serverCert.size()), creds.serverCert.data(),
                                    &ctx->peerChain, ctx));
        ctx->peerPublicKey = ctx->peerChain->parsed.publicKey;
        for (int i = 0; i < 32; ++i) {
            ctx->clientRandom[i] = static_cast<uint8_t>(i);
            ctx->serverRandom[i] = static_cast<uint8_t>(0x80 + i);
        }
        Bytes n = c.temp->Number(OSSL_PKEY_PARAM_RSA_N), e = c.temp->Number(OSSL_PKEY_PARAM_RSA_E);
        Bytes params;
        PutLength(params, n.size(), 2);
        params.insert(params.end(), n.begin(), n.end());
        PutLength(params, e.size(), 2);
        params.insert(params.end(), e.begin(), e.end());
        Bytes signed_(ctx->clientRandom, ctx->clientRandom + 32);
        signed_.insert(signed_.end(), ctx->serverRandom, ctx->serverRandom + 32);
        signed_.insert(signed_.end(), params.begin(), params.end());
        Bytes hash = Digest(EVP_md5(), signed_), sha1 = Digest(EVP_sha1(), signed_);
        hash.insert(hash.end(), sha1.begin(), sha1.end());
        if (!c.goodSignature) hash[0] ^= 1;
        Bytes signature = signer.Sign(hash);
        ASSERT_EQ(128u, signature.size());
        Bytes message = {12};
        PutLength(message, params.size() + 2 + signature.size(), 3);
        message.insert(message.end(), params.begin(), params.end());
        PutLength(message, signature.size(), 2);
        message.insert(message.end(), signature.begin(), signature.end());
        EXPECT_EQ(c.expected, SslEngineDispatchRecord(22, 768, static_cast<uint32_t>(message.size()),
                                                      message.data(), ctx))
            << c.why;
        ASSERT_EQ(0, SslEngineFlushOutput(ctx));
        if (c.expected == 0) {
            uint32_t modulus = 0;
            ASSERT_EQ(0, SslRsaModulusLength(ctx->peerPublicKey, &modulus));
            EXPECT_EQ(n.size(), modulus) << c.why;
            EXPECT_TRUE(a.log.empty()) << c.why;
        } else {
            EXPECT_EQ((Bytes{21, 3, 0, 0, 2, 2, 47}), a.log) << c.why;
        }
    }
}

TEST_F(Engine, V2MasterKeyWithWrongClearLength) {
    server.SetCredentials(creds.serverCert, creds.serverKey);
    SslEngineSetVersion(server.ctx(), 2);
    Bytes hello = V2Hello(2, {2, 0, 0x80}, 16);  // RC4-40 export: 11 clear bytes, 5 secret
    c2s.bytes.insert(c2s.bytes.end(), hello.begin(), hello.end());
    ASSERT_EQ(SSL_E_WOULD_BLOCK, SslEngineHandshake(server.ctx()));
    ASSERT_EQ(SSL2_ST_S_MASTER_KEY, server.ctx()->state);
    for (uint8_t clear : {10, 12}) {
        Bytes body = {2, 2, 0, 0x80, 0, clear, 0, 128, 0, 0};
        body.resize(body.size() + clear, 0x11);
        body.resize(body.size() + 128, 0x22);
        EXPECT_EQ(SSL_E_PROTOCOL, SslEngineDispatchRecord(0, 2, static_cast<uint32_t>(body.size()), body.data(),
                                                          server.ctx()));
    }
}

TEST_F(Engine, CloseOnSsl2SendsNothing) {
    Standard();
    SslEngineSetVersion(client.ctx(), 2);
    SslEngineSetVersion(server.ctx(), 2);
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    c2s.log.clear();
    EXPECT_EQ(0, SslEngineClose(client.ctx()));
    EXPECT_TRUE(c2s.log.empty());
    EXPECT_EQ(SSL_E_CLOSED, SslEngineClose(client.ctx()));
}

}  // namespace

namespace {

// A read whose handshake step finds nothing yet ends there: a record that
// comes in just after is not taken as application data, in either role,
// over SSL 3.0 and SSL 2.0.
TEST_F(Engine, NoApplicationDataBeforeTheHandshake) {
    const Bytes v3Record = {23, 3, 0, 0, 8, 'i', 'n', 'j', 'e', 'c', 't', 'e', 'd'};
    const Bytes v2Record = {0x80, 8, 'i', 'n', 'j', 'e', 'c', 't', 'e', 'd'};
    struct Case {
        uint32_t role, version;
        const Bytes *record;
        const char *why;
    } cases[] = {
        {SSL_ROLE_SERVER, 768, &v3Record, "SSL 3.0 server"},
        {SSL_ROLE_CLIENT, 768, &v3Record, "SSL 3.0 client"},
        {SSL_ROLE_SERVER, 2, &v2Record, "SSL 2.0 server"},
        {SSL_ROLE_CLIENT, 2, &v2Record, "SSL 2.0 client"},
    };
    for (const Case &c : cases) {
        Pipe in, out;
        Peer peer(c.role, &in, &out);
        peer.SetCredentials(creds.serverCert, creds.serverKey);
        SslEngineSetVersion(peer.ctx(), c.version);
        in.bytes.insert(in.bytes.end(), c.record->begin(), c.record->end());
        in.stalls = 1;
        uint8_t buffer[64];
        uint32_t n = sizeof buffer;
        EXPECT_EQ(SSL_E_WOULD_BLOCK, SslEngineRead(buffer, &n, peer.ctx())) << c.why;
        EXPECT_EQ(0u, n) << c.why;
        n = sizeof buffer;
        EXPECT_EQ(SSL_E_PROTOCOL, SslEngineRead(buffer, &n, peer.ctx())) << c.why;
        EXPECT_EQ(0u, n) << c.why;
        EXPECT_EQ(SSL_ST_FAILED, peer.ctx()->state) << c.why;
    }
}


// A change cipher spec that comes while part of a handshake message is held
// is an unexpected message: the held bytes are not joined to what the new
// keys bring.  The attacked side has not switched its write state yet, so its
// alert is in the clear: the server of a full handshake, the client of a
// resumed one.
TEST_F(Engine, ChangeCipherSpecInsideAHandshakeMessage) {
    const Bytes changeCipherSpec = {20, 3, 0, 0, 1, 1};
    const Bytes partial = {22, 3, 0, 0, 6, 20, 0, 0, 36, 0xAA, 0xBB};
    auto inject = [&](std::vector<uint8_t> &chunk) {
        if (chunk == changeCipherSpec) chunk.insert(chunk.begin(), partial.begin(), partial.end());
    };
    const Bytes unexpected = {21, 3, 0, 0, 2, 2, 10};
    auto endsWith = [](const Bytes &log, const Bytes &tail) {
        return log.size() >= tail.size() && std::equal(tail.begin(), tail.end(), log.end() - tail.size());
    };

    // Server: the client's flight is attacked.
    Standard();
    c2s.tamper = inject;
    int c = 0, s = 0;
    EXPECT_FALSE(enginetest::RunHandshake(client, server, &c, &s));
    EXPECT_EQ(SSL_E_PROTOCOL, s);
    EXPECT_TRUE(endsWith(s2c.log, unexpected));
    EXPECT_EQ(1u, server.ctx()->pendingRead.active);  // the read side never switched

    // Client: the server's flight of a resumed handshake is attacked.
    Cache clientCache, serverCache;
    for (int round = 0; round < 2; ++round) {
        Pipe a, b;
        Peer c2(SSL_ROLE_CLIENT, &b, &a), s2(SSL_ROLE_SERVER, &a, &b);
        WithCaches(c2, s2, clientCache, serverCache);
        if (round == 0) {
            ASSERT_TRUE(enginetest::RunHandshake(c2, s2));
            continue;
        }
        b.tamper = inject;
        EXPECT_FALSE(enginetest::RunHandshake(c2, s2, &c, &s));
        EXPECT_EQ(SSL_E_PROTOCOL, c);
        EXPECT_TRUE(endsWith(a.log, unexpected));
        EXPECT_EQ(1u, c2.ctx()->pendingRead.active);
    }
}

// Application data in the middle of a handshake is an unexpected message for
// each public call that meets it, in either role: a fatal alert 10 (in the
// clear from the server, which has not switched its write side yet, and
// readable under NULL_SHA from the client, which has), the failed state,
// and -6989 from then on.
TEST_F(Engine, ApplicationDataInTheMiddleOfAHandshakeFailsEveryCall) {
    enum Call { kHandshake, kRead, kWrite };
    const Bytes appData = {23, 3, 0, 0, 4, 'd', 'a', 't', 'a'};
    for (uint32_t role : {SSL_ROLE_SERVER, SSL_ROLE_CLIENT}) {
        for (Call call : {kHandshake, kRead, kWrite}) {
            SCOPED_TRACE(std::string(role == SSL_ROLE_SERVER ? "server" : "client") + ", call " +
                         std::to_string(call));
            Pipe a, b;
            Peer c2(SSL_ROLE_CLIENT, &b, &a), s2(SSL_ROLE_SERVER, &a, &b);
            s2.SetCredentials(creds.serverCert, creds.serverKey);
            c2.Trust(creds.caCert);
            c2.Prefer({0x0002});
            ASSERT_EQ(SSL_E_WOULD_BLOCK, SslEngineHandshake(c2.ctx()));  // the client hello
            const bool server = role == SSL_ROLE_SERVER;
            if (!server) {
                ASSERT_EQ(SSL_E_WOULD_BLOCK, SslEngineHandshake(s2.ctx()));  // the server's flight
            }
            Peer &tested = server ? s2 : c2;
            Pipe &in = server ? a : b;
            const Bytes &sent = server ? b.log : a.log;
            in.bytes.insert(in.bytes.end(), appData.begin(), appData.end());
            auto run = [&] {
                uint8_t buffer[16] = {};
                uint32_t n = sizeof buffer;
                switch (call) {
                    case kHandshake: return SslEngineHandshake(tested.ctx());
                    case kRead: return SslEngineRead(buffer, &n, tested.ctx());
                    case kWrite: return SslEngineWrite(buffer, &n, tested.ctx());
                }
                return 0;
            };
            EXPECT_EQ(SSL_E_PROTOCOL, run());
            EXPECT_EQ(SSL_ST_FAILED, tested.ctx()->state);
            const size_t alertRecord = server ? 7 : 5 + 2 + 20;
            ASSERT_GE(sent.size(), alertRecord);
            EXPECT_EQ((Bytes{21, 3, 0, 0, static_cast<uint8_t>(alertRecord - 5), 2, 10}),
                      Bytes(sent.end() - alertRecord, sent.end() - alertRecord + 7));
            EXPECT_EQ(SSL_E_FAILED, run());
        }
    }
}

// A refused read or write sets the caller's length to 0, whatever went in:
// closed, failed, and null arguments.  So does a refused peer certificate.
TEST_F(Engine, RefusedCallsLeaveNoLength) {
    Pipe a, b, c, d;
    Peer closed(SSL_ROLE_CLIENT, &a, &b), failed(SSL_ROLE_SERVER, &c, &d);
    SslEngineClose(closed.ctx());
    const Bytes alert = {21, 3, 0, 0, 2, 2, 40};
    c.bytes.insert(c.bytes.end(), alert.begin(), alert.end());
    ASSERT_EQ(SSL_E_ALERT_RECEIVED, SslEngineHandshake(failed.ctx()));
    uint8_t buffer[100];
    const struct {
        SslEngineContext *context;
        uint8_t *data;
        int expected;
        const char *why;
    } cases[] = {
        {closed.ctx(), buffer, SSL_E_CLOSED, "closed"},
        {failed.ctx(), buffer, SSL_E_FAILED, "failed"},
        {client.ctx(), nullptr, SSL_E_ARGUMENT, "no data"},
        {nullptr, buffer, SSL_E_ARGUMENT, "no context"},
    };
    for (const auto &c : cases) {
        uint32_t n = sizeof buffer;
        EXPECT_EQ(c.expected, SslEngineRead(c.data, &n, c.context)) << c.why;
        EXPECT_EQ(0u, n) << c.why;
        n = sizeof buffer;
        EXPECT_EQ(c.expected, SslEngineWrite(c.data, &n, c.context)) << c.why;
        EXPECT_EQ(0u, n) << c.why;
    }
    EXPECT_EQ(SSL_E_ARGUMENT, SslEngineRead(buffer, nullptr, client.ctx()));
    EXPECT_EQ(SSL_E_ARGUMENT, SslEngineWrite(buffer, nullptr, client.ctx()));
    EXPECT_EQ(SSL_ST_START, client.ctx()->state);
    SslBuffer cert = {sizeof buffer, buffer};
    EXPECT_EQ(SSL_E_INDEX, SslEngineGetPeerCert(client.ctx(), 1, &cert));
    EXPECT_EQ(0u, cert.length);
    EXPECT_EQ(nullptr, cert.data);
}

// A fatal alert received fails the context: the handshake it ended cannot
// be continued.
TEST_F(Engine, ReceivedFatalAlertFailsTheContext) {
    for (uint32_t role : {SSL_ROLE_SERVER, SSL_ROLE_CLIENT}) {
        Pipe in, out;
        Peer peer(role, &in, &out);
        const Bytes alert = {21, 3, 0, 0, 2, 2, 40};
        in.bytes.insert(in.bytes.end(), alert.begin(), alert.end());
        EXPECT_EQ(SSL_E_ALERT_RECEIVED, SslEngineHandshake(peer.ctx())) << role;
        EXPECT_EQ(SSL_ST_FAILED, peer.ctx()->state) << role;
        EXPECT_EQ(SSL_E_FAILED, SslEngineHandshake(peer.ctx())) << role;
    }
}

// A close_notify during a handshake closes the context (state 1) in either
// role: it is answered with one, the call gives -6990, and nothing after it
// is read.
TEST_F(Engine, CloseNotifyDuringAHandshakeClosesTheContext) {
    const Bytes closeNotify = {21, 3, 0, 0, 2, 1, 0};
    const Bytes fatal = {21, 3, 0, 0, 2, 2, 40};
    for (uint32_t role : {SSL_ROLE_SERVER, SSL_ROLE_CLIENT}) {
        Pipe in, out;
        Peer peer(role, &in, &out);
        in.bytes.insert(in.bytes.end(), closeNotify.begin(), closeNotify.end());
        in.bytes.insert(in.bytes.end(), fatal.begin(), fatal.end());
        EXPECT_EQ(SSL_E_CLOSED, SslEngineHandshake(peer.ctx())) << role;
        EXPECT_EQ(SSL_ST_CLOSED, peer.ctx()->state) << role;
        ASSERT_GE(out.log.size(), closeNotify.size()) << role;
        EXPECT_EQ(closeNotify, Bytes(out.log.end() - closeNotify.size(), out.log.end())) << role;
        EXPECT_EQ(fatal, Bytes(in.bytes.begin(), in.bytes.end())) << role;
        EXPECT_EQ(SSL_E_CLOSED, SslEngineHandshake(peer.ctx())) << role;
    }
}

// A resumed session answers whether its peer was verified as the full
// handshake did, on both sides, through the first reserved octet of the
// cached record (offset 90).
TEST_F(Engine, ResumedSessionKeepsItsVerdict) {
    Cache clientCache, serverCache;
    auto run = [&](Peer &c, Peer &s) {
        WithCaches(c, s, clientCache, serverCache);
        AskForClientCertificate(c, s);
        return enginetest::RunHandshake(c, s);
    };
    ASSERT_TRUE(run(client, server));
    ASSERT_EQ(1u, client.ctx()->peerVerified);
    ASSERT_EQ(1u, server.ctx()->peerVerified);
    ASSERT_EQ(1u, clientCache.entries.size());
    ASSERT_EQ(1u, serverCache.entries.size());
    for (Cache *cache : {&clientCache, &serverCache}) {
        const Bytes &record = cache->entries.begin()->second;
        ASSERT_GT(record.size(), 96u);
        EXPECT_EQ(1, record[90]);
        EXPECT_EQ(0, record[91]);
    }
    for (uint8_t flag : {1, 0}) {
        // Clearing the octet in the client's record is what an unverified
        // session would have left there.
        clientCache.entries.begin()->second[90] = flag;
        Pipe a, b;
        Peer c2(SSL_ROLE_CLIENT, &b, &a), s2(SSL_ROLE_SERVER, &a, &b);
        ASSERT_TRUE(run(c2, s2));
        EXPECT_LT(b.log.size(), 200u) << "resumed";
        EXPECT_EQ(flag, c2.ctx()->peerVerified);
        EXPECT_EQ(1u, s2.ctx()->peerVerified);
        EXPECT_EQ(2u, PeerCertCount(s2));
    }
}

// An SSL 2.0 record at an SSL 3.0-only context fails the SSL 3.0 header
// check: -6996 and no alert.
TEST_F(Engine, V2HelloAtAnSsl3OnlyServer) {
    server.SetCredentials(creds.serverCert, creds.serverKey);
    Bytes hello = V2Hello(0x0300, {0, 0, 4}, 16);
    c2s.bytes.insert(c2s.bytes.end(), hello.begin(), hello.end());
    EXPECT_EQ(SSL_E_PROTOCOL, SslEngineHandshake(server.ctx()));
    EXPECT_TRUE(s2c.log.empty());
}

// SSL 2.0 records with each digest of the suites: the MAC, computed here with
// OpenSSL over data and sequence number (the null cipher has no key), must
// match, SHA-1's twenty octets included.
TEST_F(Engine, V2RecordMacWithEachDigest) {
    struct Case {
        uint32_t suite;
        const EVP_MD *md;
    } cases[] = {{0x0001, EVP_md5()}, {0x0002, EVP_sha1()}};
    for (const Case &c : cases) {
        for (bool good : {true, false}) {
            Pipe in, out;
            Peer peer(SSL_ROLE_SERVER, &in, &out);
            SslEngineContext *ctx = peer.ctx();
            SslEngineSetVersion(ctx, 2);
            const SslSuiteEntry *entry = nullptr;
            ASSERT_EQ(0, SslFindSuite(c.suite, &entry));
            for (SslCipherState *state : {&ctx->readState, &ctx->writeState}) {
                state->digest = entry->digest;
                state->cipher = entry->cipher;
                state->active = 1;
                state->seqLow = 5;
            }
            ctx->state = SSL2_ST_S_FINISHED;
            const Bytes data = {'s', 'e', 'c', 'o', 'n', 'd'};
            Bytes macInput = data;
            macInput.insert(macInput.end(), {0, 0, 0, 5});
            Bytes mac = Digest(c.md, macInput);
            if (!good) mac.back() ^= 1;
            Bytes record = {0x80, static_cast<uint8_t>(mac.size() + data.size())};
            record.insert(record.end(), mac.begin(), mac.end());
            record.insert(record.end(), data.begin(), data.end());
            in.bytes.insert(in.bytes.end(), record.begin(), record.end());
            uint8_t buffer[16];
            uint32_t n = static_cast<uint32_t>(data.size());
            int rc = SslEngineRead(buffer, &n, ctx);
            if (good) {
                EXPECT_EQ(0, rc) << c.suite;
                EXPECT_EQ(data, Bytes(buffer, buffer + n)) << c.suite;
            } else {
                EXPECT_EQ(SSL_E_PROTOCOL, rc) << c.suite;
                EXPECT_EQ(0u, n) << c.suite;
            }
        }
    }
}

}  // namespace

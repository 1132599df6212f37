// The checks that hold a connection together once the keys agree: the
// finished message against the hash of the handshake, and the padding length
// of a CBC record against the block size.  The expected sides (key block,
// record MAC, 3DES) are computed here with OpenSSL from the published
// SSL 3.0 rules, not with the engine.
#include "engine_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

using enginetest::Bytes;
using enginetest::Digest;
using enginetest::Cache;
using enginetest::Peer;
using enginetest::Pipe;

const Bytes kIllegalParameterInTheClear = {21, 3, 0, 0, 2, 2, 47};

bool EndsWith(const Bytes &log, const Bytes &tail) {
    return log.size() >= tail.size() && std::equal(tail.begin(), tail.end(), log.end() - tail.size());
}

// A tamper hook that changes the first handshake record carrying a message
// of the given type, and nothing after it.
std::function<void(Bytes &)> OnFirst(uint8_t type, std::function<void(Bytes &)> change) {
    auto done = std::make_shared<bool>(false);
    return [=](Bytes &chunk) {
        if (*done || chunk.size() < 9 || chunk[0] != 22 || chunk[5] != type) return;
        *done = true;
        change(chunk);
    };
}

// Swaps the first two suites of a client hello record: the server still
// picks the one suite it prefers, so both sides derive the same keys and only
// the hash of the handshake differs.
void SwapFirstSuites(Bytes &record) {
    size_t at = 5 + 4 + 2 + 32;  // the session id length
    at += 1 + record[at];
    ASSERT_GE(SslGetUint(record.data() + at, 2), 4u);
    std::swap_ranges(record.begin() + at + 2, record.begin() + at + 4, record.begin() + at + 4);
}

class Integrity : public enginetest::EngineSuite<Integrity> {
protected:
    static void Configure(Peer &client, Peer &server, const enginetest::Credentials &creds) {
        server.SetCredentials(creds.serverCert, creds.serverKey);
        client.Trust(creds.caCert);
        client.Prefer({0x000A, 0x0004});
        server.Prefer({0x000A});
    }

    // A client and a server with the test credentials, the client offering
    // one suite.
    struct Connection {
        Pipe c2s, s2c;
        Peer client{SSL_ROLE_CLIENT, &s2c, &c2s};
        Peer server{SSL_ROLE_SERVER, &c2s, &s2c};
        Connection(const enginetest::Credentials &creds, uint32_t suite) {
            server.SetCredentials(creds.serverCert, creds.serverKey);
            client.Trust(creds.caCert);
            client.Prefer({suite});
        }
    };
};

// A handshake message changed on the wire in a way the keys do not see is
// caught by the finished check of the side that checks first: the server in
// a full handshake, whichever direction was changed; the client in a resumed
// one, where the server's finished comes first.  The finished record's MAC
// is good (the keys agree), so the answer is illegal_parameter, sent in the
// clear because the checking side has not switched its write side yet, and
// not bad_record_mac.
TEST_F(Integrity, FinishedCoversEveryHandshakeMessage) {
    struct Case {
        bool resumed;
        bool fromClient;  // which direction is changed
        uint8_t type;
        std::function<void(Bytes &)> change;
        uint32_t detector;
        const char *why;
    } cases[] = {
        {false, true, 1, SwapFirstSuites, SSL_ROLE_SERVER, "client hello suites reordered, full handshake"},
        // An octet inside the first distinguished name of the certificate request.
        {false, false, 13, [](Bytes &r) { r[5 + 4 + 1 + 1 + 2 + 2 + 8] ^= 0x01; }, SSL_ROLE_SERVER,
         "certificate request name changed, full handshake"},
        {true, true, 1, SwapFirstSuites, SSL_ROLE_CLIENT, "client hello suites reordered, resumed handshake"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Cache clientCache, serverCache;
        if (c.resumed) {
            Pipe a, b;
            Peer client(SSL_ROLE_CLIENT, &b, &a), server(SSL_ROLE_SERVER, &a, &b);
            Configure(client, server, creds);
            client.UseCache(&clientCache, "server:443");
            server.UseCache(&serverCache, "on");
            ASSERT_TRUE(enginetest::RunHandshake(client, server));
        }
        Pipe c2s, s2c;
        Peer client(SSL_ROLE_CLIENT, &s2c, &c2s), server(SSL_ROLE_SERVER, &c2s, &s2c);
        Configure(client, server, creds);
        if (c.resumed) {
            client.UseCache(&clientCache, "server:443");
            server.UseCache(&serverCache, "on");
        }
        if (c.type == 13) {
            SslEngineSetRequestClientCert(server.ctx(), 1);
            server.Trust(creds.caCert);
        }
        (c.fromClient ? c2s : s2c).tamper = OnFirst(c.type, c.change);
        int clientRc = 0, serverRc = 0;
        EXPECT_FALSE(enginetest::RunHandshake(client, server, &clientRc, &serverRc));
        // The premise: same suite, same secret, so the records' MACs agree.
        EXPECT_EQ(0x000A, client.ctx()->suite);
        EXPECT_EQ(0x000A, server.ctx()->suite);
        EXPECT_EQ(0, std::memcmp(client.ctx()->masterSecret, server.ctx()->masterSecret, 48));
        if (c.resumed) {
            EXPECT_GT(200u, s2c.log.size()) << "no certificate went over the wire";
        } else {
            EXPECT_LT(400u, s2c.log.size());
        }

        bool serverChecks = c.detector == SSL_ROLE_SERVER;
        Peer &checker = serverChecks ? server : client;
        Peer &other = serverChecks ? client : server;
        EXPECT_EQ(SSL_E_PROTOCOL, serverChecks ? serverRc : clientRc);
        EXPECT_EQ(SSL_ST_FAILED, checker.ctx()->state);
        EXPECT_EQ(0u, checker.ctx()->readState.active);
        EXPECT_TRUE(EndsWith(serverChecks ? s2c.log : c2s.log, kIllegalParameterInTheClear));
        // The other side learns of it from the alert, at once or on its next call.
        int otherRc = serverChecks ? clientRc : serverRc;
        if (otherRc == SSL_E_WOULD_BLOCK) otherRc = SslEngineHandshake(other.ctx());
        EXPECT_EQ(SSL_E_ALERT_RECEIVED, otherRc);
    }
}

// ---- CBC padding --------------------------------------------------------------------

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The SSL 3.0 key block (RFC 6101 6.2.2).
Bytes KeyBlock(const SslEngineContext *ctx, size_t length) {
    Bytes master(ctx->masterSecret, ctx->masterSecret + 48);
    Bytes server(ctx->serverRandom, ctx->serverRandom + 32), client(ctx->clientRandom, ctx->clientRandom + 32);
    Bytes block;
    for (size_t i = 0; block.size() < length; ++i) {
        Bytes label(i + 1, static_cast<uint8_t>('A' + i));
        Bytes inner = Digest(EVP_sha1(), Concat({label, master, server, client}));
        Bytes part = Digest(EVP_md5(), Concat({master, inner}));
        block.insert(block.end(), part.begin(), part.end());
    }
    block.resize(length);
    return block;
}

// The SSL 3.0 record MAC with SHA-1 (RFC 6101 5.2.3.1): 40 pad octets.
Bytes RecordMac(const Bytes &secret, uint64_t sequence, uint8_t type, const Bytes &data) {
    Bytes header;
    for (int i = 7; i >= 0; --i) header.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
    header.push_back(type);
    header.push_back(static_cast<uint8_t>(data.size() >> 8));
    header.push_back(static_cast<uint8_t>(data.size()));
    Bytes inner = Digest(EVP_sha1(), Concat({secret, Bytes(40, 0x36), header, data}));
    return Digest(EVP_sha1(), Concat({secret, Bytes(40, 0x5C), inner}));
}

Bytes Des3Cbc(bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int n = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              static_cast<size_t>(n) == in.size();
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
}

// Key block of SSL_RSA_WITH_3DES_EDE_CBC_SHA: two MAC secrets of 20, two
// keys of 24, two IVs of 8, client's first.
struct Keys {
    Bytes clientMac, serverMac, clientKey, serverKey, clientIv, serverIv;
    explicit Keys(const SslEngineContext *ctx) {
        Bytes b = KeyBlock(ctx, 104);
        clientMac.assign(b.begin(), b.begin() + 20);
        serverMac.assign(b.begin() + 20, b.begin() + 40);
        clientKey.assign(b.begin() + 40, b.begin() + 64);
        serverKey.assign(b.begin() + 64, b.begin() + 88);
        clientIv.assign(b.begin() + 88, b.begin() + 96);
        serverIv.assign(b.begin() + 96, b.begin() + 104);
    }
};

// A 3DES record of type carrying data: the data, its MAC, then the padding
// that fills the last block.
Bytes SealedRecord(uint8_t type, const Bytes &data, const Bytes &mac, const Bytes &key, const Bytes &iv,
                   uint64_t sequence) {
    Bytes plain = Concat({data, RecordMac(mac, sequence, type, data)});
    const uint8_t pad = static_cast<uint8_t>(7 - plain.size() % 8);
    plain.insert(plain.end(), pad + 1u, pad);
    const Bytes fragment = Des3Cbc(true, key, iv, plain);
    return Concat({Bytes{type, 3, 0, static_cast<uint8_t>(fragment.size() >> 8), static_cast<uint8_t>(fragment.size())},
                   fragment});
}

// The chaining value of the next record in one direction: CBC runs on
// across records, so it is the last ciphertext block on the wire.
Bytes NextIv(const Bytes &log, size_t end) { return Bytes(log.begin() + end - 8, log.begin() + end); }

// A 3DES record built here, data, then a MAC that is good over the data,
// then padding whose length octet says `pad`, is taken only when that length
// is below the block size (8).  A refused record is answered with a fatal
// unexpected_message, which is read back here with the server's keys.
TEST_F(Integrity, CbcPaddingLengthIsBoundedByTheBlock) {
    struct Case {
        size_t dataLength;
        uint8_t pad;        // the padding-length octet
        size_t padOctets;   // padding octets before it
        bool taken;
        const char *why;
    } cases[] = {
        {12, 7, 7, true, "block - 1"},
        {11, 8, 8, false, "block"},
        {10, 9, 9, false, "block + 1"},
        {3, 255, 0, false, "longer than the fragment"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Connection connection(creds, 0x000A);
        Pipe &c2s = connection.c2s, &s2c = connection.s2c;
        Peer &client = connection.client, &server = connection.server;
        ASSERT_TRUE(enginetest::RunHandshake(client, server));
        Keys keys(client.ctx());
        // The finished records were each number 0 of their direction.
        ASSERT_EQ(0, std::memcmp(keys.clientMac.data(), server.ctx()->readState.macSecret, 20));
        ASSERT_EQ(1u, server.ctx()->readState.seqLow);

        Bytes data = enginetest::Pattern(c.dataLength, 0x40);
        Bytes plain = Concat({data, RecordMac(keys.clientMac, 1, 23, data), Bytes(c.padOctets, c.pad), Bytes{c.pad}});
        ASSERT_EQ(0u, plain.size() % 8);
        Bytes fragment = Des3Cbc(true, keys.clientKey, NextIv(c2s.log, c2s.log.size()), plain);
        Bytes record = {23, 3, 0, static_cast<uint8_t>(fragment.size() >> 8), static_cast<uint8_t>(fragment.size())};
        record.insert(record.end(), fragment.begin(), fragment.end());
        c2s.bytes.insert(c2s.bytes.end(), record.begin(), record.end());

        size_t sentBefore = s2c.log.size();
        uint8_t buffer[64];
        uint32_t n = static_cast<uint32_t>(c.dataLength);
        int rc = SslEngineRead(buffer, &n, server.ctx());
        if (c.taken) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(data, Bytes(buffer, buffer + n));
            EXPECT_EQ(sentBefore, s2c.log.size());
            continue;
        }
        EXPECT_EQ(SSL_E_PROTOCOL, rc);
        EXPECT_EQ(0u, n);
        EXPECT_EQ(SSL_ST_FAILED, server.ctx()->state);
        // One alert record: level and description, the server's MAC (its
        // sequence number 1), one padding octet and the length octet.
        ASSERT_EQ(sentBefore + 5 + 24, s2c.log.size());
        EXPECT_EQ((Bytes{21, 3, 0, 0, 24}), Bytes(s2c.log.begin() + sentBefore, s2c.log.begin() + sentBefore + 5));
        Bytes alert = Des3Cbc(false, keys.serverKey, NextIv(s2c.log, sentBefore),
                              Bytes(s2c.log.begin() + sentBefore + 5, s2c.log.end()));
        Bytes expected = Concat({Bytes{2, 10}, RecordMac(keys.serverMac, 1, 21, Bytes{2, 10}), Bytes{1, 1}});
        EXPECT_EQ(expected, alert);
    }
}

// ---- Between a change cipher spec and its finished ----------------------------------

// Only handshake records may follow a peer's change cipher spec until its
// finished is verified.  In a new handshake on a NULL_SHA connection an
// application data record is put right after the change cipher spec of the
// side under test's peer, its MAC good under the new keys (computed here,
// sequence number 0): the side under test answers a fatal
// unexpected_message (readable, the cipher being null) and its application
// gets nothing, in either role.
TEST_F(Integrity, NoApplicationDataBetweenChangeCipherSpecAndFinished) {
    for (uint32_t attacked : {SSL_ROLE_SERVER, SSL_ROLE_CLIENT}) {
        SCOPED_TRACE(attacked == SSL_ROLE_SERVER ? "server" : "client");
        Connection connection(creds, 0x0002);
        Pipe &c2s = connection.c2s, &s2c = connection.s2c;
        Peer &client = connection.client, &server = connection.server;
        ASSERT_TRUE(enginetest::RunHandshake(client, server));
        const bool serverAttacked = attacked == SSL_ROLE_SERVER;
        Peer &sender = serverAttacked ? client : server;
        Pipe &toAttacked = serverAttacked ? c2s : s2c;
        const Bytes data = enginetest::Pattern(8, 0x30);
        toAttacked.tamper = [&](Bytes &chunk) {
            if (chunk.empty() || chunk[0] != 20) return;
            // The sender's new keys are in place once its flight is queued.
            const Bytes block = KeyBlock(sender.ctx(), 40);
            const Bytes mac(block.begin() + (serverAttacked ? 0 : 20), block.begin() + (serverAttacked ? 20 : 40));
            const Bytes record = Concat({Bytes{23, 3, 0, 0, 28}, data, RecordMac(mac, 0, 23, data)});
            chunk.insert(chunk.end(), record.begin(), record.end());
        };
        enginetest::ReadOutcome outcome;
        enginetest::RequestNewHandshake(client, server, &outcome);
        Peer &victim = serverAttacked ? server : client;
        const Bytes &victimLog = serverAttacked ? s2c.log : c2s.log;
        EXPECT_EQ(SSL_E_PROTOCOL, serverAttacked ? outcome.serverRc : outcome.clientRc);
        EXPECT_TRUE((serverAttacked ? outcome.serverGot : outcome.clientGot).empty());
        EXPECT_EQ(SSL_ST_FAILED, victim.ctx()->state);
        // The last record: a fatal unexpected_message and its 20-octet MAC.
        ASSERT_GE(victimLog.size(), 27u);
        EXPECT_EQ((Bytes{21, 3, 0, 0, 22, 2, 10}), Bytes(victimLog.end() - 27, victimLog.end() - 20));
    }
}

// In a first handshake a record built here under the new keys (sequence
// number 0, the direction's first IV) is put right after the change cipher
// spec of the side under test's peer, before its finished.  An alert there
// is read as anywhere: a fatal one, or a warning that ends the handshake,
// gives -6994 and is not answered; a close_notify closes the context and is
// answered with the side's own.  Application data and a second change
// cipher spec stay unexpected messages, an unknown content type stays
// refused without an alert.  The side under test answers in the clear as
// the server, which has not switched its write side yet, and under its new
// keys (sequence number 1) as the client.
TEST_F(Integrity, RecordsBetweenChangeCipherSpecAndFinished) {
    struct Case {
        uint8_t type;
        Bytes data;
        int rc;
        int state;     // the side's state afterwards; -1: not looked at
        Bytes answer;  // the data of the side's one answer record; empty: none
        const char *why;
    } cases[] = {
        {21, {2, 40}, SSL_E_ALERT_RECEIVED, SSL_ST_FAILED, {}, "fatal handshake_failure"},
        {21, {1, 40}, SSL_E_ALERT_RECEIVED, -1, {}, "warning handshake_failure"},
        {21, {1, 0}, SSL_E_CLOSED, SSL_ST_CLOSED, {1, 0}, "close_notify"},
        {23, {'d', 'a', 't', 'a'}, SSL_E_PROTOCOL, SSL_ST_FAILED, {2, 10}, "application data"},
        {20, {1}, SSL_E_PROTOCOL, SSL_ST_FAILED, {2, 10}, "a second change cipher spec"},
        {24, {1, 0}, SSL_E_PROTOCOL, -1, {}, "an unknown content type"},
    };
    const Bytes changeCipherSpec = {20, 3, 0, 0, 1, 1};
    for (uint32_t tested : {SSL_ROLE_SERVER, SSL_ROLE_CLIENT}) {
        for (const Case &c : cases) {
            const bool server = tested == SSL_ROLE_SERVER;
            SCOPED_TRACE(std::string(server ? "server, " : "client, ") + c.why);
            Connection connection(creds, 0x000A);
            Peer &side = server ? connection.server : connection.client;
            Peer &peer = server ? connection.client : connection.server;
            Pipe &toSide = server ? connection.c2s : connection.s2c;
            const Bytes &sent = server ? connection.s2c.log : connection.c2s.log;
            size_t sentBefore = 0;
            bool injected = false;
            toSide.tamper = [&](Bytes &chunk) {
                if (injected || chunk != changeCipherSpec) return;
                injected = true;
                sentBefore = sent.size();
                // The peer's new keys are in place once its flight is queued.
                const Keys keys(peer.ctx());
                const Bytes record = server ? SealedRecord(c.type, c.data, keys.clientMac, keys.clientKey,
                                                           keys.clientIv, 0)
                                            : SealedRecord(c.type, c.data, keys.serverMac, keys.serverKey,
                                                           keys.serverIv, 0);
                chunk.insert(chunk.end(), record.begin(), record.end());
            };
            int clientRc = 0, serverRc = 0;
            EXPECT_FALSE(enginetest::RunHandshake(connection.client, connection.server, &clientRc, &serverRc));
            ASSERT_TRUE(injected);
            EXPECT_EQ(c.rc, server ? serverRc : clientRc);
            if (c.state >= 0) {
                EXPECT_EQ(static_cast<uint32_t>(c.state), side.ctx()->state);
            }
            // The change cipher spec was taken, the finished never came.
            EXPECT_EQ(0u, side.ctx()->pendingRead.active);
            EXPECT_EQ(0u, side.ctx()->readState.active);

            const Bytes answer(sent.begin() + sentBefore, sent.end());
            if (c.answer.empty()) {
                EXPECT_TRUE(answer.empty()) << answer.size() << " octets sent";
                continue;
            }
            if (server) {
                EXPECT_EQ(Concat({Bytes{21, 3, 0, 0, 2}, c.answer}), answer);
            } else {
                // After the client's finished, the last block on the wire is
                // its chaining value.
                const Keys keys(side.ctx());
                EXPECT_EQ(SealedRecord(21, c.answer, keys.clientMac, keys.clientKey, NextIv(sent, sentBefore), 1),
                          answer);
            }
        }
    }
}

}  // namespace

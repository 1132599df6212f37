// Signing through a signing provider: a test provider over OpenSSL that
// hashes its MD5 and SHA-1 streams and signs the 36 bytes with RSA (PKCS #1
// type 1).  The server signs its temporary export key through it; a client
// signs its certificate verify through it.
#include "engine_support.h"
#include "suite_setup.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using enginetest::Bytes;
using enginetest::Peer;
using enginetest::Pipe;

struct ProviderSession {
    EVP_PKEY *key = nullptr;
    EVP_MD_CTX *md5 = nullptr;
    EVP_MD_CTX *sha1 = nullptr;
    uint8_t signature[512];
    int signs = 0;
};

int SignBegin(void *s, void *) {
    auto *p = static_cast<ProviderSession *>(s);
    return EVP_DigestInit_ex(p->md5, EVP_md5(), nullptr) == 1 && EVP_DigestInit_ex(p->sha1, EVP_sha1(), nullptr) == 1
               ? 0
               : 1;
}
int SignUpdate(void *s, const SslItem *m, const SslItem *h, void *) {
    auto *p = static_cast<ProviderSession *>(s);
    return EVP_DigestUpdate(p->md5, m->data, m->length) == 1 && EVP_DigestUpdate(p->sha1, h->data, h->length) == 1
               ? 0
               : 1;
}
int SignFinal(void *s, SslItem *signature, void *) {
    auto *p = static_cast<ProviderSession *>(s);
    uint8_t hash[36];
    unsigned n = 0;
    EVP_DigestFinal_ex(p->md5, hash, &n);
    EVP_DigestFinal_ex(p->sha1, hash + 16, &n);
    if (signature->data == nullptr && signature->length == 0 && p->signs < 0) return 0;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(p->key, nullptr);
    size_t len = sizeof p->signature;
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, p->signature, &len, hash, 36) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return 1;
    signature->data = p->signature;
    signature->length = static_cast<uint32_t>(len);
    ++p->signs;
    return 0;
}
int VerifyBegin(void *, const SslItem *, const SslItem *, void *) { return 1; }
int VerifyUpdate(void *, const SslItem *, const SslItem *, void *) { return 1; }
int VerifyFinal(void *, int *outcome, void *) {
    *outcome = 1;
    return 1;
}

ProviderSession g_session;
int OpenSession(SslSigningProvider *, void **session, void *, void *) {
    *session = &g_session;
    return 0;
}
int CloseSession(SslSigningProvider *, void *, void *) { return 0; }

const SslProviderMethods kMethods = {{nullptr, nullptr}, SignBegin,    SignUpdate,  SignFinal, VerifyBegin,
                                     VerifyUpdate,       VerifyFinal,  OpenSession, CloseSession};

class Provider : public enginetest::EngineSuite<Provider> {
protected:
    Pipe c2s, s2c;
    Peer client{SSL_ROLE_CLIENT, &s2c, &c2s};
    Peer server{SSL_ROLE_SERVER, &c2s, &s2c};
    uint8_t tokenRecord[32] = {};
    SslSigningProvider provider = {};

    void Use(Peer &peer, const Bytes &cert, const Bytes &pkcs8) {
        const uint8_t *p = pkcs8.data();
        EVP_PKEY_free(g_session.key);
        g_session.key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size()));
        ASSERT_NE(nullptr, g_session.key);
        if (!g_session.md5) g_session.md5 = EVP_MD_CTX_new();
        if (!g_session.sha1) g_session.sha1 = EVP_MD_CTX_new();
        g_session.signs = 0;
        provider.methods = &kMethods;
        provider.tokenRecord = tokenRecord;
        ASSERT_EQ(0, SslEngineAddOwnCertificate(peer.ctx(), static_cast<uint32_t>(cert.size()), cert.data(), 0, 0));
        SslEngineSetProvider(peer.ctx(), &provider);
    }

    // The server signs through the provider; the client trusts the test CA
    // and offers only the suite.
    void ServerSignsThroughTheProvider(uint32_t suite) {
        Use(server, creds.serverCert, creds.serverKey);
        client.Trust(creds.caCert);
        client.Prefer({suite});
    }

    // The server asks for a client certificate; both sides trust the test CA.
    void AskForClientCertificate() {
        SslEngineSetRequestClientCert(server.ctx(), 1);
        server.Trust(creds.caCert);
        client.Trust(creds.caCert);
    }
};

TEST_F(Provider, ServerSignsItsTemporaryKeyThroughTheProvider) {
    ServerSignsThroughTheProvider(0x0003);
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    EXPECT_EQ(1u, server.ctx()->useTempKey);
    EXPECT_EQ(1, g_session.signs);
    uint32_t kind = 0;
    void *object = nullptr;
    SslEngineGetKeySource(server.ctx(), &kind, &object);
    EXPECT_EQ(2u, kind);
    EXPECT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(64)));
}

TEST_F(Provider, ClientSignsItsCertificateVerifyThroughTheProvider) {
    server.SetCredentials(creds.serverCert, creds.serverKey);
    AskForClientCertificate();
    Use(client, creds.clientCert, creds.clientKey);
    client.Prefer({0x000A});
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    EXPECT_EQ(1, g_session.signs);
    EXPECT_EQ(1u, server.ctx()->peerVerified);  // the server checked the signature locally
}

TEST_F(Provider, AServerWhoseProviderDoesNotVouchStillDecidesOnTheClientsChain) {
    // The provider refuses every verification: the server checks the
    // signature itself, and the unanchored self-signed client chain must
    // still go to the trust decision (none set: refused).
    Use(server, creds.serverCert, creds.serverKey);
    AskForClientCertificate();
    client.SetCredentials(creds.selfCert, creds.selfKey);
    client.Prefer({0x0003});
    int c = 0, s = 0;
    EXPECT_FALSE(enginetest::RunHandshake(client, server, &c, &s));
    EXPECT_EQ(SSL_E_NOT_ROOTED, s);
    EXPECT_EQ(0u, server.ctx()->peerVerified);
}

TEST_F(Provider, AServerWhoseProviderDoesNotVouchTakesAClientChainOfItsRoots) {
    Use(server, creds.serverCert, creds.serverKey);
    AskForClientCertificate();
    client.SetCredentials(creds.clientCert, creds.clientKey);
    client.Prefer({0x0003});
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    EXPECT_EQ(1u, server.ctx()->peerVerified);
}

TEST_F(Provider, GeneratedTemporaryKeyForRsaIsTakenByTheClient) {
    // With only a provider the server cannot decrypt, so for plain RSA it
    // signs a generated 1024-bit key, which the client checks and encrypts to.
    ServerSignsThroughTheProvider(0x0004);
    ASSERT_TRUE(enginetest::RunHandshake(client, server));
    EXPECT_EQ(1u, server.ctx()->useGeneratedTempKey);
    EXPECT_EQ(1, g_session.signs);
    uint32_t modulus = 0;
    ASSERT_EQ(0, SslRsaModulusLength(client.ctx()->peerPublicKey, &modulus));
    EXPECT_EQ(128u, modulus);
    EXPECT_EQ(client.ctx()->serverExchangeKey, client.ctx()->peerPublicKey);
    EXPECT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(64)));
    EXPECT_TRUE(enginetest::Transfer(server, client, enginetest::Pattern(64, 2)));
}

TEST_F(Provider, GeneratedTemporaryKeyWithAnAlteredModulusIsRefused) {
    ServerSignsThroughTheProvider(0x0004);
    // Flip an octet of the modulus in the (plaintext) server key exchange.
    s2c.tamper = [](std::vector<uint8_t> &chunk) {
        if (chunk.size() > 40 && chunk[0] == 22 && chunk[5] == 12) chunk[5 + 4 + 2 + 20] ^= 0x01;
    };
    int c = 0, s = 0;
    EXPECT_FALSE(enginetest::RunHandshake(client, server, &c, &s));
    EXPECT_EQ(SSL_E_PROTOCOL, c);
    EXPECT_EQ(SSL_ST_FAILED, client.ctx()->state);
}

}  // namespace

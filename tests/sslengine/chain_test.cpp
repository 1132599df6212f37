// The chain check: completion from trusted roots, signatures, validity
// times at the edges, and the trust decision's anchor mark.
#include "engine_support.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

namespace {

using enginetest::Bytes;

class Chain : public qeltest::SharedSetUpTest<Chain> {
public:
    static void PrepareSuite() { enginetest::TestCredentials(); }

protected:
    const enginetest::Credentials &creds = enginetest::TestCredentials();
    enginetest::Pipe a, b;
    enginetest::Peer peer{SSL_ROLE_CLIENT, &a, &b};
    SslEngineContext *ctx = peer.ctx();

    Chain() { enginetest::g_fixedTime = 0; }
    ~Chain() override { enginetest::g_fixedTime = 0; }

    void PeerSends(const Bytes &cert) { Prepend(ctx, cert); }

    static void Prepend(SslEngineContext *context, const Bytes &cert) {
        SslCertNode *node = nullptr;
        ASSERT_EQ(0, SslNewCertNode(static_cast<uint32_t>(cert.size()), cert.data(), &node, context));
        node->next = context->peerChain;
        context->peerChain = node;
    }
};

TEST_F(Chain, SelfSignedCertificateChecksClean) {
    PeerSends(creds.selfCert);
    EXPECT_EQ(0, SslVerifyCertChain(ctx->peerChain, ctx));
    // Clean, but not anchored in a root the application marked trusted.
    EXPECT_EQ(SSL_E_NOT_ROOTED, SslCheckPeerTrust(0, ctx));
    EXPECT_EQ(0u, ctx->peerVerified);
}

uint32_t g_anchor = 0;
int g_result = 1;
int RecordList(SslTrustListNode *first, uint32_t anchor, int result, void *) {
    g_anchor = anchor;
    g_result = result;
    return first ? 0 : -1;
}

TEST_F(Chain, MarkedRootIsTheAnchor) {
    peer.Trust(creds.selfCert, 5);
    PeerSends(creds.selfCert);
    ASSERT_EQ(0, SslCompleteChainFromRoots(ctx));
    EXPECT_EQ(5u, ctx->peerChain->trustMark);
    SslEngineSetTrustListCallback(ctx, RecordList);
    EXPECT_EQ(0, SslCheckPeerTrust(SslVerifyCertChain(ctx->peerChain, ctx), ctx));
    EXPECT_EQ(5u, g_anchor);
    EXPECT_EQ(0, g_result);
    EXPECT_EQ(1u, ctx->peerVerified);
}

// What the list callback hears, and the list form's own check of the list.
struct Heard {
    SslEngineContext *context;
    int result, listCheck;
};
int HearList(SslTrustListNode *first, uint32_t, int result, void *trustContext) {
    auto *heard = static_cast<Heard *>(trustContext);
    heard->result = result;
    heard->listCheck = SslVerifyCertList(first, heard->context);
    return 0;
}

// A certificate that signs another of the chain must be a version 3 CA's
// (cA TRUE), unless it is the trust anchor: the chain's first certificate,
// when the application trusts it.  Else the chain is a trust question,
// -6986, in both forms and for the callback.  Below the trusted root a
// trust mark exempts no issuer; a trusted certificate that ends the chain
// issues whatever its version, and the chain is then only not rooted.
TEST_F(Chain, OnlyACaOrTheTrustAnchorIssues) {
    struct Case {
        const char *issuer;
        bool trustCa, trustIssuer;
        uint32_t issuerMark;
        int check, heard;
        const char *why;
    } cases[] = {
        {"notca", true, false, 0, SSL_E_NO_ISSUER, SSL_E_NO_ISSUER, "cA FALSE"},
        {"nobc", true, false, 0, SSL_E_NO_ISSUER, SSL_E_NO_ISSUER, "version 3 without basicConstraints"},
        {"inter", true, false, 0, 0, 0, "cA TRUE"},
        {"v1inter", true, false, 0, SSL_E_NO_ISSUER, SSL_E_NO_ISSUER, "version 1 intermediate"},
        {"v1root", true, false, 0, SSL_E_NO_ISSUER, SSL_E_NO_ISSUER, "version 1 root, not trusted"},
        {"v1root", false, true, 3, 0, 0, "version 1 root, trusted"},
        {"notca", true, true, 7, SSL_E_NO_ISSUER, SSL_E_NO_ISSUER, "cA FALSE, marked trusted below the root"},
        {"v1inter", false, true, 7, SSL_E_NOT_ROOTED, SSL_E_NOT_ROOTED, "version 1, marked, ends the chain"},
        {"v1inter", false, true, 0, SSL_E_NOT_ROOTED, SSL_E_NOT_ROOTED, "version 1, trusted unmarked, ends the chain"},
    };
    for (const Case &c : cases) {
        const enginetest::IssuedLeaf &issued = creds.issued.at(c.issuer);
        enginetest::Pipe in, out;
        enginetest::Peer client(SSL_ROLE_CLIENT, &in, &out);
        SslEngineContext *context = client.ctx();
        if (c.trustCa) client.Trust(creds.caCert);
        if (c.trustIssuer) client.Trust(issued.issuer, c.issuerMark);
        Prepend(context, issued.leaf);
        Prepend(context, issued.issuer);
        ASSERT_EQ(0, SslCompleteChainFromRoots(context)) << c.why;
        const int check = SslVerifyCertChain(context->peerChain, context);
        EXPECT_EQ(c.check, check) << c.why;
        Heard heard = {context, 1, 1};
        SslEngineSetTrustListCallback(context, HearList);
        SslEngineSetTrustContext(context, &heard);
        EXPECT_EQ(0, SslCheckPeerTrust(check, context)) << c.why;
        EXPECT_EQ(c.heard, heard.result) << c.why;
        EXPECT_EQ(c.check, heard.listCheck) << c.why;
    }
}

// A CA's key rollover made by openssl in dir: root.der (the old key,
// pathLenConstraint 0), rekey.der (the new key under the same name, signed
// by the old), newroot.der (the new key self-signed under that name) and
// leaf.der (signed by the new key).
void MakeKeyRollover(const qeltest::ScratchDir &dir) {
    qeltest::write_file(dir.file("openssl.cnf"),
                        "[req]\ndistinguished_name = dn\n[dn]\n"
                        "[root]\nbasicConstraints = critical,CA:true,pathlen:0\n"
                        "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
                        "[rekey]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
                        "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n"
                        "[leaf]\nbasicConstraints = CA:false\nauthorityKeyIdentifier = keyid:always\n");
    const std::string sign = " -days 30 -sha1 -extfile openssl.cnf -extensions ";
    ASSERT_EQ(0, dir.run("set -e; for n in root rekey leaf; do openssl genpkey -algorithm RSA -pkeyopt "
                         "rsa_keygen_bits:1024 -out $n.key 2>/dev/null; done; "
                         "openssl req -new -x509 -config openssl.cnf -key root.key -subj '/CN=Rekeyed CA' "
                         "-extensions root -set_serial 1 -days 30 -sha1 -out root.pem; "
                         "openssl req -new -x509 -config openssl.cnf -key rekey.key -subj '/CN=Rekeyed CA' "
                         "-extensions root -set_serial 4 -days 30 -sha1 -out newroot.pem; "
                         "openssl req -new -config openssl.cnf -key rekey.key -subj '/CN=Rekeyed CA' -out rekey.csr; "
                         "openssl x509 -req -in rekey.csr -CA root.pem -CAkey root.key -set_serial 2" + sign +
                         "rekey -out rekey.pem 2>/dev/null; "
                         "openssl req -new -config openssl.cnf -key leaf.key -subj '/CN=rekeyed.test' -out leaf.csr; "
                         "openssl x509 -req -in leaf.csr -CA rekey.pem -CAkey rekey.key -set_serial 3" + sign +
                         "leaf -out leaf.pem 2>/dev/null; "
                         "for n in root rekey newroot leaf; do "
                         "openssl x509 -in $n.pem -outform DER -out $n.der; done"));
}

// A self-issued intermediate (the CA's new key under its old name) does not
// count against the root's pathLenConstraint of 0, as openssl verify agrees.
TEST_F(Chain, SelfIssuedIntermediateIsNotCountedForPathLen) {
    qeltest::ScratchDir dir;
    MakeKeyRollover(dir);
    EXPECT_EQ("leaf.pem: OK\n",
              dir.capture("openssl verify -auth_level 0 -CAfile root.pem -untrusted rekey.pem leaf.pem 2>&1"));

    peer.Trust(qeltest::read_file(dir.file("root.der")));
    for (const char *name : {"leaf", "rekey", "root"})
        PeerSends(qeltest::read_file(dir.file(std::string(name) + ".der")));
    ASSERT_EQ(0, SslCompleteChainFromRoots(ctx));
    ASSERT_EQ(3u, SslCountCerts(ctx->peerChain));
    EXPECT_EQ(0, SslVerifyCertChain(ctx->peerChain, ctx));
}

// A key rollover sent by the peer is not taken for a root: the completion
// puts in front of it the trusted root whose key signed it, not another
// trusted root of the same name (the new key's own self-signed one).  With
// no such root it stays as received and does not verify under its own key.
TEST_F(Chain, KeyRolloverIsCompletedFromTheRootThatSignedIt) {
    qeltest::ScratchDir dir;
    MakeKeyRollover(dir);
    ASSERT_EQ(0, dir.run("cat newroot.pem root.pem > anchors.pem"));
    EXPECT_EQ("leaf.pem: OK\n",
              dir.capture("openssl verify -auth_level 0 -CAfile anchors.pem -untrusted rekey.pem leaf.pem 2>&1"));
    const Bytes root = qeltest::read_file(dir.file("root.der"));
    const Bytes newRoot = qeltest::read_file(dir.file("newroot.der"));

    peer.Trust(root);
    peer.Trust(newRoot);  // looked at first
    for (const char *name : {"leaf", "rekey"}) PeerSends(qeltest::read_file(dir.file(std::string(name) + ".der")));
    ASSERT_EQ(0, SslCompleteChainFromRoots(ctx));
    ASSERT_EQ(3u, SslCountCerts(ctx->peerChain));
    EXPECT_EQ(root, Bytes(ctx->peerChain->der.data, ctx->peerChain->der.data + ctx->peerChain->der.length));
    EXPECT_EQ(0, SslVerifyCertChain(ctx->peerChain, ctx));
    EXPECT_EQ(0, SslCheckPeerTrust(0, ctx));

    enginetest::Pipe in, out;
    enginetest::Peer other(SSL_ROLE_CLIENT, &in, &out);
    other.Trust(newRoot);
    for (const char *name : {"leaf", "rekey"})
        Prepend(other.ctx(), qeltest::read_file(dir.file(std::string(name) + ".der")));
    ASSERT_EQ(0, SslCompleteChainFromRoots(other.ctx()));
    EXPECT_EQ(2u, SslCountCerts(other.ctx()->peerChain));
    EXPECT_EQ(ASN_E_SIGNATURE, SslVerifyCertChain(other.ctx()->peerChain, other.ctx()));
}

TEST_F(Chain, RootIsPutInFrontBorrowed) {
    peer.Trust(creds.caCert, 1);
    PeerSends(creds.serverCert);
    ASSERT_EQ(0, SslCompleteChainFromRoots(ctx));
    ASSERT_NE(nullptr, ctx->peerChain->next);
    EXPECT_EQ(1, ctx->peerChain->borrowed);
    EXPECT_EQ(ctx->trustedRoots->der.data, ctx->peerChain->der.data);
    EXPECT_EQ(0, SslVerifyCertChain(ctx->peerChain, ctx));
    EXPECT_EQ(0, SslCheckPeerTrust(0, ctx));
}

TEST_F(Chain, UnknownIssuerIsNotRooted) {
    peer.Trust(creds.selfCert, 1);
    PeerSends(creds.serverCert);
    ASSERT_EQ(0, SslCompleteChainFromRoots(ctx));
    EXPECT_EQ(nullptr, ctx->peerChain->next);
    EXPECT_EQ(SSL_E_NOT_ROOTED, SslVerifyCertChain(ctx->peerChain, ctx));
}

TEST_F(Chain, WrongIssuerOrderAndBadSignature) {
    PeerSends(creds.serverCert);  // ends up second
    PeerSends(creds.selfCert);    // not its issuer
    EXPECT_EQ(SSL_E_NO_ISSUER, SslVerifyCertChain(ctx->peerChain, ctx));
    EXPECT_EQ(SSL_E_NO_ISSUER, SslVerifyCertChain(nullptr, ctx));
    EXPECT_EQ(ASN_E_ARGUMENT, SslVerifyCertChain(ctx->peerChain, nullptr));
}

TEST_F(Chain, ValidityEdges) {
    PeerSends(creds.selfCert);
    uint32_t notAfter = ctx->peerChain->parsed.notAfter, notBefore = ctx->peerChain->parsed.notBefore;
    enginetest::g_fixedTime = notAfter;
    EXPECT_EQ(0, SslVerifyCertChain(ctx->peerChain, ctx));
    enginetest::g_fixedTime = notAfter + 1;
    EXPECT_EQ(SSL_E_NOT_VALID_NOW, SslVerifyCertChain(ctx->peerChain, ctx));
    enginetest::g_fixedTime = notBefore;
    EXPECT_EQ(0, SslVerifyCertChain(ctx->peerChain, ctx));
    enginetest::g_fixedTime = notBefore - 1;
    EXPECT_EQ(SSL_E_NOT_VALID_NOW, SslVerifyCertChain(ctx->peerChain, ctx));
}

int BrokenClock(uint32_t *, void *) { return -77; }

TEST_F(Chain, FailingClockComesFirst) {
    SslEngineSetTimeCallback(ctx, BrokenClock);
    PeerSends(creds.selfCert);
    EXPECT_EQ(-77, SslVerifyCertChain(ctx->peerChain, ctx));
}

TEST_F(Chain, OwnChainCheckedOnAdd) {
    EXPECT_EQ(0, SslEngineAddOwnCertificate(ctx, static_cast<uint32_t>(creds.selfCert.size()),
                                            creds.selfCert.data(), 0, 1));
    Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_NE(0, SslEngineAddOwnCertificate(ctx, 5, junk.data(), 0, 0));
    EXPECT_EQ(1u, SslCountCerts(ctx->ownChain));
    EXPECT_EQ(0, SslEngineAddOwnCertificate(ctx, 0, nullptr, 0, 1));
}

}  // namespace

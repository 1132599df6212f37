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

// A certificate that signs another of the chain must be a CA's (cA TRUE) or
// of version 1, unless the application marked it trusted; else the chain is
// a trust question, -6986, in both forms and for the callback.  A version 1
// root that is not marked checks clean but is no anchor (-6983).
TEST_F(Chain, OnlyACaOrAVersion1CertificateIssues) {
    struct Case {
        const char *issuer;
        uint32_t issuerMark;
        int check, heard;
        const char *why;
    } cases[] = {
        {"notca", 0, SSL_E_NO_ISSUER, SSL_E_NO_ISSUER, "cA FALSE"},
        {"nobc", 0, SSL_E_NO_ISSUER, SSL_E_NO_ISSUER, "version 3 without basicConstraints"},
        {"inter", 0, 0, 0, "cA TRUE"},
        {"v1inter", 0, 0, 0, "version 1 intermediate"},
        {"v1root", 0, 0, SSL_E_NOT_ROOTED, "version 1 root, not marked"},
        {"notca", 7, 0, 0, "cA FALSE, marked trusted"},
    };
    for (const Case &c : cases) {
        const enginetest::IssuedLeaf &issued = creds.issued.at(c.issuer);
        enginetest::Pipe in, out;
        enginetest::Peer client(SSL_ROLE_CLIENT, &in, &out);
        SslEngineContext *context = client.ctx();
        client.Trust(creds.caCert);
        if (c.issuerMark) client.Trust(issued.issuer, c.issuerMark);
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

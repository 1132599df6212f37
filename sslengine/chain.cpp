// The peer chain: completion from the trusted roots, the check of names,
// signatures and validity times, and the trust decision.
#include "internal.h"
#include "pkcs.h"

#include <cstring>

namespace {

// A view of one chain certificate, whichever list form holds it.
struct CertView {
    X509CertificateData *parsed;
    uint32_t trustMark;
    uint32_t length;
    const uint8_t *der;
};

// Whether the application trusts the certificate: marked, or added as a
// trusted root (with any mark).
bool Trusted(const CertView &c, const SslEngineContext *context) {
    if (c.trustMark != 0) return true;
    for (const SslCertNode *root = context->trustedRoots; root; root = root->next)
        if (root->der.length == c.length && std::memcmp(root->der.data, c.der, c.length) == 0) return true;
    return false;
}

template <typename Node, typename View>
int VerifyChain(Node *first, View view, SslEngineContext *context) {
    if (!context) return ASN_E_ARGUMENT;
    if (!first) return SSL_E_NO_ISSUER;
    uint32_t now = 0;
    int rc = context->timeCallback ? context->timeCallback(&now, context->timeContext) : SSL_E_ARGUMENT;
    if (rc != 0) return rc;

    CertView head = view(first);
    rc = ASNCompareDER(head.parsed->issuer, head.parsed->subject);
    bool selfIssued = rc == 0;
    if (rc != 0 && rc != ASN_E_DIFFERENT) return rc;
    if (selfIssued && head.trustMark == 0) {
        rc = X509VerifySignature(head.parsed->tree, head.parsed->publicKey);
        if (rc != 0) return rc;
    }
    if (now < head.parsed->notBefore || now > head.parsed->notAfter) return SSL_E_NOT_VALID_NOW;

    // The chain ends at its first certificate, the trust anchor when the
    // application trusts it; the intermediates below an issuer are the
    // non-self-issued certificates between it and the last.
    const int anchored = Trusted(head, context) ? 1 : 0;
    uint32_t intermediates = 0;
    for (Node *node = first->next; node && node->next; node = node->next)
        if (!X509IsSelfIssued(view(node).parsed)) ++intermediates;
    for (Node *node = first; node && node->next; node = node->next) {
        CertView issuer = view(node);
        CertView subject = view(node->next);
        rc = ASNCompareDER(subject.parsed->issuer, issuer.parsed->subject);
        if (rc == ASN_E_DIFFERENT) return SSL_E_NO_ISSUER;
        if (rc != 0) return rc;
        // A certificate that may not issue is no issuer.
        if (X509CheckIssuer(issuer.parsed, node == first ? anchored : 0, intermediates) != 0)
            return SSL_E_NO_ISSUER;
        if (subject.trustMark == 0) {
            rc = X509VerifySignature(subject.parsed->tree, issuer.parsed->publicKey);
            if (rc != 0) return rc;
        }
        if (node->next->next && !X509IsSelfIssued(subject.parsed)) --intermediates;
    }
    for (Node *node = first; node; node = node->next) {
        CertView c = view(node);
        if (now < c.parsed->notBefore || now > c.parsed->notAfter) return SSL_E_NOT_VALID_NOW;
    }
    return selfIssued ? 0 : SSL_E_NOT_ROOTED;
}

}  // namespace

int SslVerifyCertChain(SslCertNode *first, SslEngineContext *context) {
    return VerifyChain(
        first, [](SslCertNode *n) { return CertView{&n->parsed, n->trustMark, n->der.length, n->der.data}; },
        context);
}

int SslVerifyCertList(SslTrustListNode *first, SslEngineContext *context) {
    return VerifyChain(
        first, [](SslTrustListNode *n) { return CertView{n->parsed, n->trustMark, n->length, n->der}; }, context);
}

int SslCompleteChainFromRoots(SslEngineContext *context) {
    int kept = 0;
    // Roots that issue each other in a cycle must not grow the chain without end.
    for (uint32_t added = 0; context->peerChain && added < kSslMaxChainLength; ++added) {
        SslCertNode *head = context->peerChain;
        int rc = ASNCompareDER(head->parsed.subject, head->parsed.issuer);
        if (rc != ASN_E_DIFFERENT) {
            if (rc != 0) kept = rc;
            break;
        }
        SslCertNode *match = nullptr;
        for (SslCertNode *root = context->trustedRoots; root; root = root->next) {
            rc = ASNCompareDER(root->parsed.subject, head->parsed.issuer);
            if (rc == 0) {
                match = root;
                break;
            }
            if (rc != ASN_E_DIFFERENT) return rc;
        }
        if (!match) break;
        SslCertNode *node = SslNew<SslCertNode>(context);
        if (!node) return ASN_E_OUT_OF_MEMORY;
        node->der = match->der;
        node->parsed = match->parsed;
        node->trustMark = match->trustMark;
        node->borrowed = 1;
        node->next = context->peerChain;
        context->peerChain = node;
    }
    for (SslCertNode *node = context->peerChain; node; node = node->next) {
        if (node->trustMark != 0) continue;
        for (SslCertNode *root = context->trustedRoots; root; root = root->next) {
            if (root->der.length == node->der.length &&
                std::memcmp(root->der.data, node->der.data, node->der.length) == 0) {
                node->trustMark = root->trustMark;
                break;
            }
        }
    }
    return kept;
}

int SslCheckPeerTrust(int result, SslEngineContext *context) {
    // A clean chain counts only when its root is one the application marked trusted.
    if (result == 0 && context->peerChain && context->peerChain->trustMark == 0) result = SSL_E_NOT_ROOTED;
    int answer;
    uint32_t count = SslCountCerts(context->peerChain);
    if (context->trustArrayCallback) {
        if (result != 0) return result;
        SslScopedBuffer array(context);
        int rc = SslEngineAlloc(array.get(), (count ? count : 1) * sizeof(SslCertItem), context);
        if (rc != 0) return rc;
        auto *items = reinterpret_cast<SslCertItem *>(array.data());
        uint32_t i = 0;
        for (SslCertNode *n = context->peerChain; n; n = n->next, ++i) items[i] = {n->der.length, n->der.data};
        answer = context->trustArrayCallback(count, items, context->trustContext);
    } else if (context->trustListCallback) {
        SslTrustListNode *first = nullptr;
        SslTrustListNode **tail = &first;
        uint32_t anchor = 0;
        int rc = 0;
        for (SslCertNode *n = context->peerChain; n; n = n->next) {
            SslTrustListNode *t = SslNew<SslTrustListNode>(context);
            if (!t) {
                rc = ASN_E_OUT_OF_MEMORY;
                break;
            }
            *t = {nullptr, n->der.length, n->der.data, n->trustMark, &n->parsed};
            *tail = t;
            tail = &t->next;
            if (n->trustMark != 0) anchor = n->trustMark;
        }
        if (rc == 0) answer = context->trustListCallback(first, anchor, result, context->trustContext);
        while (first) {
            SslTrustListNode *next = first->next;
            SslDelete(first, context);
            first = next;
        }
        if (rc != 0) return rc;
    } else {
        answer = result;
    }
    // No certificate at all is never a verified peer, whatever the decision.
    if (answer == 0 && context->peerChain) context->peerVerified = 1;
    return answer;
}

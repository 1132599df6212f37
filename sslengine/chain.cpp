// The peer chain: completion from the trusted roots, the check of names,
// signatures, issuers, extensions, the purposes of the peer's chain and
// validity times, and the trust decision.
#include "internal.h"
#include "pkcs.h"
#include "x509_policy.h"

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

// The role the peer's certificate must allow: the other side's.
int PeerRole(const SslEngineContext *context) {
    switch (context->role) {
    case SSL_ROLE_CLIENT: return X509_SSL_SERVER;
    case SSL_ROLE_SERVER: return X509_SSL_CLIENT;
    default: return 0;
    }
}

// 0 when the certificate carries each extension once, well-formed, and
// every critical one is understood (RFC 5280 4.2); -6986 when not, or a
// codec's code.
int CheckExtensions(const X509CertificateData *cert) {
    const int rc = X509CheckExtensions(cert);
    return rc == ASN_E_UNSUPPORTED_CRITICAL ? SSL_E_NO_ISSUER : rc;
}

// peerChain says whether the chain is the peer's, whose certificates must
// then allow the peer's role.
template <typename Node, typename View>
int VerifyChain(Node *first, View view, bool peerChain, SslEngineContext *context) {
    if (!context) return ASN_E_ARGUMENT;
    const int peerRole = peerChain ? PeerRole(context) : 0;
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
    // A certificate anywhere in the peer's chain, the anchor too, that
    // carries an extension twice, a malformed one or a critical one the
    // check does not read is a trust question (RFC 5280 4.2).
    if (peerChain)
        for (Node *node = first; node; node = node->next)
            if ((rc = CheckExtensions(view(node).parsed)) != 0) return rc;
    // A certificate that is not for the peer's role is a trust question too:
    // the peer's own, and each CA above it, the anchor included.
    for (Node *node = peerRole != 0 ? first : nullptr; node; node = node->next) {
        const X509CertificateData *cert = view(node).parsed;
        if ((node->next ? X509CheckSslCaPurpose(cert, peerRole) : X509CheckSslPurpose(cert, peerRole)) != 0)
            return SSL_E_NO_ISSUER;
    }
    for (Node *node = first; node; node = node->next) {
        CertView c = view(node);
        if (now < c.parsed->notBefore || now > c.parsed->notAfter) return SSL_E_NOT_VALID_NOW;
    }
    return selfIssued ? 0 : SSL_E_NOT_ROOTED;
}

bool SameDer(const SslCertNode *a, const SslCertNode *b) {
    return a->der.length == b->der.length && std::memcmp(a->der.data, b->der.data, a->der.length) == 0;
}

// The trusted root that issued head: of those whose subject is head's
// issuer, the first whose key verifies head's signature, else the first.  A
// self-issued head (a key rollover) is taken only by a root that signed it
// and is not head itself.  0 with *match, null when none; or the code of a
// name comparison.
int FindIssuingRoot(const SslCertNode *head, bool selfIssued, const SslEngineContext *context,
                    SslCertNode **match) {
    *match = nullptr;
    SslCertNode *byName = nullptr;
    for (SslCertNode *root = context->trustedRoots; root; root = root->next) {
        int rc = ASNCompareDER(root->parsed.subject, head->parsed.issuer);
        if (rc == ASN_E_DIFFERENT) continue;
        if (rc != 0) return rc;
        if (SameDer(root, head)) continue;
        if (X509VerifySignature(head->parsed.tree, root->parsed.publicKey) == 0) {
            *match = root;
            return 0;
        }
        if (!byName) byName = root;
    }
    if (!selfIssued) *match = byName;
    return 0;
}

}  // namespace

int SslVerifyCertChain(SslCertNode *first, SslEngineContext *context) {
    // The peer's chain is judged for its extensions and the peer's own
    // certificate for its role; a chain of the application's own is not.
    const bool peerChain = context && first == context->peerChain;
    return VerifyChain(
        first, [](SslCertNode *n) { return CertView{&n->parsed, n->trustMark, n->der.length, n->der.data}; },
        peerChain, context);
}

int SslVerifyCertList(SslTrustListNode *first, SslEngineContext *context) {
    // The list form is the peer's chain.
    return VerifyChain(
        first, [](SslTrustListNode *n) { return CertView{n->parsed, n->trustMark, n->length, n->der}; },
        true, context);
}

int SslCompleteChainFromRoots(SslEngineContext *context) {
    int kept = 0;
    // Roots that issue each other in a cycle must not grow the chain without end.
    for (uint32_t added = 0; context->peerChain && added < kSslMaxChainLength; ++added) {
        SslCertNode *head = context->peerChain;
        int rc = ASNCompareDER(head->parsed.subject, head->parsed.issuer);
        if (rc != 0 && rc != ASN_E_DIFFERENT) {
            kept = rc;
            break;
        }
        // A self-signed head is a root; a self-issued one that its own key
        // does not verify is a key rollover, issued by the CA's old key.
        const bool selfIssued = rc == 0;
        if (selfIssued && X509VerifySignature(head->parsed.tree, head->parsed.publicKey) == 0) break;
        SslCertNode *match = nullptr;
        if ((rc = FindIssuingRoot(head, selfIssued, context, &match)) != 0) return rc;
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
            if (SameDer(root, node)) {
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

// Owners of the engine's blocks, codec buffers, ASN.1 trees and parsed
// certificates, freed on every way out of a function.
#ifndef TCHOLDERS_H
#define TCHOLDERS_H

#include <openssl/crypto.h>

#include <memory>

#include "asn.h"
#include "tcutil.h"
#include "x509.h"

namespace tcholders {

// A block of TNDCERT_MALLOC.
struct EngineFree {
    void operator()(void *block) const { TNDCERT_FREE(block); }
};
using EngineText = std::unique_ptr<char, EngineFree>;
using EngineBytes = std::unique_ptr<unsigned char, EngineFree>;

// An ASN.1 tree.
struct NodeFree {
    void operator()(ASNNode *node) const { ASNFreeNode(node); }
};
using Node = std::unique_ptr<ASNNode, NodeFree>;

// A buffer of the codecs (not wiped: for public data); its bytes are freed
// when it owns them.
struct OwnedBuffer {
    ASNBuffer b{0, nullptr, 0};
    OwnedBuffer() = default;
    OwnedBuffer(const OwnedBuffer &) = delete;
    OwnedBuffer &operator=(const OwnedBuffer &) = delete;
    ~OwnedBuffer() { ASNFreeBuffer(&b); }
    // Frees what it holds and gives the empty buffer, for a call to fill.
    ASNBuffer *cleared() {
        ASNFreeBuffer(&b);
        return &b;
    }
};

// A buffer of the codecs that may hold secrets: wiped, when `secret` and it
// owns its bytes, before it is freed.
struct Buffer {
    ASNBuffer b{0, nullptr, 0};
    bool secret;
    explicit Buffer(bool is_secret = false) : secret(is_secret) {}
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { reset(); }
    void reset() {
        if (secret && b.owned && b.data && b.length) OPENSSL_cleanse(b.data, b.length);
        ASNFreeBuffer(&b);
    }
};

// A certificate record of X509ParseCertificateData.
struct ParsedCert {
    X509CertificateData data{};
    ParsedCert() = default;
    ParsedCert(const ParsedCert &) = delete;
    ParsedCert &operator=(const ParsedCert &) = delete;
    ~ParsedCert() { X509FreeCertificateData(&data); }
};

}  // namespace tcholders

#endif  // TCHOLDERS_H

// Helpers shared by the key-format, PKCS #5/#8 and signing code: owners
// that free trees, buffers and toolkit objects on every path, wiping the
// ones that hold secrets.  Not for use outside pki/.
#ifndef PKI_PKCS_INTERNAL_H
#define PKI_PKCS_INTERNAL_H

#include "asn.h"
#include "cryptokit.h"

#include <cstdint>
#include <memory>

namespace pkcs_internal {

// Wipes the owned contents of every node of the tree (key material).
void WipeTree(ASNNode *node);

struct NodeDeleter {
    void operator()(ASNNode *node) const { ASNFreeNode(node); }
};
struct SecretNodeDeleter {
    void operator()(ASNNode *node) const {
        WipeTree(node);
        ASNFreeNode(node);
    }
};
using NodePtr = std::unique_ptr<ASNNode, NodeDeleter>;
using SecretNodePtr = std::unique_ptr<ASNNode, SecretNodeDeleter>;

// A new empty node into *out: 0 or 3004.
template <class Ptr>
[[nodiscard]] int NewNode(Ptr *out) {
    ASNNode *node = nullptr;
    if (int rc = ASNNewNode(&node)) return rc;
    out->reset(node);
    return ASN_OK;
}

struct AlgorithmDeleter {
    void operator()(B_ALGORITHM_OBJ object) const { B_DestroyAlgorithmObject(&object); }
};
struct KeyDeleter {
    void operator()(B_KEY_OBJ key) const { B_DestroyKeyObject(&key); }
};
using AlgorithmPtr = std::unique_ptr<B_AlgorithmObject, AlgorithmDeleter>;
using KeyPtr = std::unique_ptr<B_KeyObject, KeyDeleter>;

// A new algorithm object set up with the selector: 0 or a toolkit status.
[[nodiscard]] int NewAlgorithm(B_ALG_INFO_TYPE selector, const void *params, AlgorithmPtr *out);

// An ASNBuffer released when it goes out of scope; a secret one is wiped
// first.  release() hands the buffer over to the caller.
class ScopedBuffer {
public:
    explicit ScopedBuffer(bool secret) : secret_(secret) {}
    ScopedBuffer(const ScopedBuffer &) = delete;
    ScopedBuffer &operator=(const ScopedBuffer &) = delete;
    ~ScopedBuffer() { reset(); }

    ASNBuffer *get() { return &buffer_; }
    ASNBuffer *operator->() { return &buffer_; }
    void reset();
    ASNBuffer release() {
        ASNBuffer out = buffer_;
        ASNClearBuffer(&buffer_);
        return out;
    }

private:
    ASNBuffer buffer_{};
    bool secret_;
};

// Wipes an owned buffer, then frees it; a view is only cleared.
void FreeSecretBuffer(ASNBuffer *buffer);

// DER of a tree that is only read: a scratch copy is encoded, so the
// caller's nodes keep their views.  0 or a codec code; the output is an
// owned buffer on success and empty on failure.
[[nodiscard]] int EncodeDetached(const ASNNode *node, ASNBuffer *der);

// A buffer is readable when it is given and its bytes are there.
inline bool IsReadable(const ASNBuffer *buffer) { return buffer && (buffer->length == 0 || buffer->data); }

}  // namespace pkcs_internal

#endif  // PKI_PKCS_INTERNAL_H

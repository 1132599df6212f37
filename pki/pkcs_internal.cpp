// Owners and helpers shared by the key-format, PKCS #5/#8 and signing code.
#include "pkcs_internal.h"

#include <openssl/crypto.h>

namespace pkcs_internal {

// Siblings are handled by the loop and children by recursion, so the stack grows with the depth of
// the tree only. Siblings after the starting node are wiped too. Views are skipped, since their
// bytes belong to another buffer.
void WipeTree(ASNNode *node) {
    for (; node; node = node->nextSibling) {
        if (node->contents.owned && node->contents.data && node->contents.length)
            OPENSSL_cleanse(node->contents.data, node->contents.length);
        WipeTree(node->firstChild);
    }
}

void FreeSecretBuffer(ASNBuffer *buffer) {
    if (!buffer) return;
    if (buffer->owned && buffer->data && buffer->length) OPENSSL_cleanse(buffer->data, buffer->length);
    ASNFreeBuffer(buffer);
}

void ScopedBuffer::reset() {
    if (secret_) FreeSecretBuffer(&buffer_);
    else ASNFreeBuffer(&buffer_);
}

int NewAlgorithm(B_ALG_INFO_TYPE selector, const void *params, AlgorithmPtr *out) {
    B_ALGORITHM_OBJ object = nullptr;
    if (int rc = B_CreateAlgorithmObject(&object)) return rc;
    // Ownership passes before the setup call, so an object that cannot be set up is still
    // destroyed by its owner.
    out->reset(object);
    return B_SetAlgorithmInfo(object, selector, params);
}

int EncodeDetached(const ASNNode *node, ASNBuffer *der) {
    if (!node || !der) return ASN_E_ARGUMENT;
    ASNClearBuffer(der);
    SecretNodePtr copy;  // the tree may hold key bytes
    if (int rc = NewNode(&copy)) return rc;
    // The copy is what gets encoded, and its wiping deleter runs on failure too.
    if (int rc = ASNCopyNode(node, copy.get())) return rc;
    if (int rc = ASNEncodeDER(copy.get(), der)) {
        ASNFreeBuffer(der);
        return rc;
    }
    return ASN_OK;
}

}  // namespace pkcs_internal

// RSA keys as PKCS #1 RSAPrivateKey and RSAPublicKey (RFC 8017 A.1) and as
// the subjectPublicKey BIT STRING of X.509 (RFC 3279 2.3.1); the item and
// INTEGER conversions they travel through.
#include "pkcs.h"

#include "asn_values.h"
#include "pkcs_internal.h"

using namespace pkcs_internal;

namespace {

// RSAPrivateKey: version and eight INTEGERs.
constexpr unsigned kPrivateKeyElements = 9;

// The node's n children, each an INTEGER, as items; 3000 when a child is
// missing or not an INTEGER.
int integers_to_items(const ASNNode *first, ITEM *items, unsigned n) {
    // The null test sits inside the loop, so a list that ends early gives ASN_E_ARGUMENT, while
    // children after the first n are not looked at. The items filled in are views into the nodes
    // and last only as long as the tree does.
    const ASNNode *child = first;
    for (unsigned i = 0; i < n; ++i, child = child->nextSibling) {
        if (!child) return ASN_E_ARGUMENT;
        if (int rc = ASNIntegerToItem(child, &items[i])) return rc;
    }
    return ASN_OK;
}

// Makes the node a SEQUENCE whose children from position `from` on are the
// INTEGERs of the items.
int items_to_sequence(const ITEM *items, unsigned n, unsigned from, ASNNode *node) {
    // All from + n children are created first, and those before position from are left for the
    // caller to fill. For a private key n is 8 and from is 1: nine children are made and the items
    // go into children 2 to 9.
    if (int rc = ASNMakeSequence(node, from + n)) return rc;
    // ASNGetChild counts from 1, so position from is child from + 1.
    ASNNode *child = ASNGetChild(node, from + 1);
    for (unsigned i = 0; i < n; ++i, child = child->nextSibling)
        if (int rc = ASNItemToInteger(&items[i], child)) return rc;
    return ASN_OK;
}

}  // namespace

int ASNBufferFromItem(const ITEM *item, ASNBuffer *buffer) {
    // The two structures hold the same pair in opposite order: ASNBuffer starts with the length,
    // ITEM with the pointer. The trailing 0 marks the buffer as not owning the bytes, so freeing
    // it must not release the item's data.
    if (!item || !buffer) return ASN_E_ARGUMENT;
    *buffer = ASNBuffer{item->len, item->data, 0};
    return ASN_OK;
}

int ASNItemFromBuffer(const ASNBuffer *buffer, ITEM *item) {
    if (!buffer || !item) return ASN_E_ARGUMENT;
    *item = ITEM{buffer->data, buffer->length};
    return ASN_OK;
}

int ASNIntegerToItem(const ASNNode *node, ITEM *item) {
    if (!node || !item) return ASN_E_ARGUMENT;
    // A constructed INTEGER's contents are its children's encodings.
    if (node->firstChild) return ASN_E_ARGUMENT;
    // A view of the node's contents, passed on as an item without copying, so the node must
    // outlive the item.
    ASNBuffer bytes{};
    if (int rc = ASNGetBigInteger(node, &bytes)) return rc;
    return ASNItemFromBuffer(&bytes, item);
}

int ASNItemToInteger(const ITEM *item, ASNNode *node) {
    if (!item || !node) return ASN_E_ARGUMENT;
    ASNBuffer bytes{};
    if (int rc = ASNBufferFromItem(item, &bytes)) return rc;
    return ASNSetBigInteger(&bytes, node);
}

int RSAGetModulusLength(B_KEY_OBJ key, uint32_t *length) {
    if (!key || !length) return ASN_E_ARGUMENT;
    void *info = nullptr;
    // Asking for the public form lets the same call serve public and private keys.
    if (int rc = B_GetKeyInfo(&info, key, KeyInfoRSAPublic)) return rc;
    *length = static_cast<const B_RSA_KEY *>(info)->modulus.len;
    return ASN_OK;
}

int PKCS1EncodePrivateKey(B_KEY_OBJ privateKey, ASNNode *node) {
    if (!privateKey || !node) return ASN_E_ARGUMENT;
    void *info = nullptr;
    if (int rc = B_GetKeyInfo(&info, privateKey, KeyInfoRSAPrivate)) return rc;
    const auto *key = static_cast<const B_RSA_PRIVATE_KEY *>(info);
    // This order is the element order of RSAPrivateKey after the version, and
    // PKCS1DecodePrivateKey reads the items back by the same positions. Changing one side alone
    // would swap key components without any error.
    const ITEM items[] = {key->modulus, key->publicExponent, key->privateExponent, key->prime1,
                          key->prime2,  key->exponent1,      key->exponent2,       key->coefficient};
    // Ties the array to the element count: nine elements less the version leaves eight items.
    static_assert(sizeof items / sizeof items[0] == kPrivateKeyElements - 1, "RSAPrivateKey items");
    if (int rc = items_to_sequence(items, kPrivateKeyElements - 1, 1, node)) return rc;
    // The version goes in last, into the first child that items_to_sequence left unfilled.
    return ASNSetInteger(0, ASNGetChild(node, 1));
}

int PKCS1EncodePublicKey(B_KEY_OBJ key, ASNNode *node) {
    if (!key || !node) return ASN_E_ARGUMENT;
    void *info = nullptr;
    if (int rc = B_GetKeyInfo(&info, key, KeyInfoRSAPublic)) return rc;
    const auto *rsa = static_cast<const B_RSA_KEY *>(info);
    // Modulus first, then exponent, which is both the RSAPublicKey order and the order
    // PKCS1DecodePublicKey expects.
    const ITEM items[] = {rsa->modulus, rsa->exponent};
    return items_to_sequence(items, 2, 0, node);
}

int PKCS1DecodePrivateKey(const ASNNode *node, B_KEY_OBJ privateKey) {
    if (!node || !privateKey || ASNGetTag(node) != ASN_SEQUENCE) return ASN_E_ARGUMENT;
    // The version is checked before the other elements are read, so another key layout is refused
    // as unsupported instead of being misread.
    const ASNNode *version = node->firstChild;
    if (!version) return ASN_E_ARGUMENT;
    uint32_t number = 0;
    if (int rc = ASNGetInteger(version, &number)) return rc;
    if (number != 0) return ASN_E_UNSUPPORTED;
    ITEM items[kPrivateKeyElements - 1] = {};
    // If the version is the only child, nextSibling is null and the helper reports the missing
    // INTEGER.
    if (int rc = integers_to_items(version->nextSibling, items, kPrivateKeyElements - 1)) return rc;
    // The items view the node; the toolkit keeps its own copy.
    const B_RSA_PRIVATE_KEY key = {items[0], items[1], items[2], items[3],
                                   items[4], items[5], items[6], items[7]};
    return B_SetKeyInfo(privateKey, KeyInfoRSAPrivate, &key);
}

int PKCS1DecodePublicKey(const ASNNode *node, B_KEY_OBJ key) {
    if (!node || !key || ASNGetTag(node) != ASN_SEQUENCE) return ASN_E_ARGUMENT;
    ITEM items[2] = {};
    if (int rc = integers_to_items(node->firstChild, items, 2)) return rc;
    const B_RSA_KEY rsa = {items[0], items[1]};
    return B_SetKeyInfo(key, KeyInfoRSAPublic, &rsa);
}

int X509EncodePublicKey(B_KEY_OBJ key, ASNNode *node) {
    if (!key || !node) return ASN_E_ARGUMENT;
    NodePtr rsa;
    // The key is built in a temporary tree, because the BIT STRING holds the finished DER bytes of
    // RSAPublicKey and not child nodes. For the same reason X509DecodePublicKey needs a second
    // decoding pass.
    if (int rc = NewNode(&rsa)) return rc;
    if (int rc = PKCS1EncodePublicKey(key, rsa.get())) return rc;
    ScopedBuffer der(false);
    if (int rc = ASNEncodeDER(rsa.get(), der.get())) return rc;
    return ASNSetBitString(der.get(), node);
}

int X509DecodePublicKey(const ASNNode *bitString, B_KEY_OBJ key) {
    if (!bitString || !key) return ASN_E_ARGUMENT;
    ASNBuffer bytes{};
    if (int rc = ASNGetBitString(bitString, &bytes)) return rc;
    NodePtr rsa;
    if (int rc = NewNode(&rsa)) return rc;
    // The bit string's bytes are a complete encoding of their own and are decoded into a separate
    // tree. That tree may go on return, since loading the key copies the numbers out of it.
    if (int rc = ASNDecodeBER(bytes, rsa.get())) return rc;
    return PKCS1DecodePublicKey(rsa.get(), key);
}

// Setters and getters of INTEGER, BIT STRING, OCTET STRING and other
// strings, NULL and BMPString leaves.
#include "asn_values.h"

#include <cstring>

namespace {

// Stores typed values in leaf nodes and reads them back. Setters check their arguments, replace
// the node's contents, mostly through new_contents, and then fill in the octets. The old contents
// are freed before the source is copied, so the source bytes must not point into the same node.
// Getters go through has_contents first; the big integer and bit string ones return views that
// last only as long as the node's contents, while ASNGetBMPString allocates text that the caller
// frees.
void set_tag(ASNNode *node, uint32_t tag) {
    if (node->explicitTag == 1) node->innerTag = tag;
    else node->tag = tag;
    node->tagClass = ASN_CLASS_UNIVERSAL;
}

// Frees the node's contents and gives it n new owned bytes and the tag;
// an allocation failure leaves the contents empty.
int new_contents(ASNNode *node, uint32_t tag, uint32_t n) {
    ASNFreeBuffer(&node->contents);
    if (int rc = ASNAllocBuffer(&node->contents, n)) return rc;
    set_tag(node, tag);
    return ASN_OK;
}

// An empty buffer may have a null pointer, which is why the setters skip memcpy when the length is
// 0.
bool is_readable(const ASNBuffer *bytes) { return bytes && (bytes->length == 0 || bytes->data); }

// A leaf of the effective tag with at least one contents octet.
bool has_contents(const ASNNode *node, uint32_t tag) {
    // The length test lets the getters read the first octet without a further check.
    return node && ASNGetTag(node) == tag && node->contents.length && node->contents.data;
}

}  // namespace

int ASNSetInteger(uint32_t value, ASNNode *node) {
    if (!node) return ASN_E_ARGUMENT;
    // Each limit is half of what the octets could hold, because the top bit is the sign: 127 is
    // 7F, but 128 needs 00 80.
    uint32_t n = value < 0x80u ? 1 : value < 0x8000u ? 2 : value < 0x800000u ? 3 : value < 0x80000000u ? 4 : 5;
    if (int rc = new_contents(node, ASN_INTEGER, n)) return rc;
    // With five octets the first shift is by 32 bits, which is undefined on a 32-bit value; in 64
    // bits it yields the leading 00.
    uint64_t wide = value;
    for (uint32_t i = 0; i < n; ++i) node->contents.data[i] = static_cast<uint8_t>(wide >> (8 * (n - 1 - i)));
    return ASN_OK;
}

int ASNGetInteger(const ASNNode *node, uint32_t *value) {
    if (!value || !has_contents(node, ASN_INTEGER)) return ASN_E_ARGUMENT;
    const ASNBuffer &c = node->contents;
    // Five octets are fine only when the first is the 00 that keeps the number positive: 00 FF FF
    // FF FF reads as 0xFFFFFFFF. A set top bit means a negative number.
    if (c.length > 5 || (c.length == 5 && c.data[0] != 0) || (c.data[0] & 0x80)) return ASN_E_INTEGER;
    uint32_t v = 0;
    for (uint32_t i = 0; i < c.length; ++i) v = (v << 8) | c.data[i];
    *value = v;
    return ASN_OK;
}

int ASNSetBigInteger(const ASNBuffer *bytes, ASNNode *node) {
    if (!node || !is_readable(bytes)) return ASN_E_ARGUMENT;
    // No bytes is the number zero, whose INTEGER is the one octet 00.
    bool pad = bytes->length == 0 || (bytes->data[0] & 0x80);
    // One more octet would wrap the length to 0, and the copy would then run past the allocation.
    if (pad && bytes->length == 0xFFFFFFFFu) return ASN_E_ARGUMENT;
    if (int rc = new_contents(node, ASN_INTEGER, bytes->length + (pad ? 1 : 0))) return rc;
    if (pad) node->contents.data[0] = 0;
    if (bytes->length) std::memcpy(node->contents.data + (pad ? 1 : 0), bytes->data, bytes->length);
    return ASN_OK;
}

int ASNGetBigInteger(const ASNNode *node, ASNBuffer *bytes) {
    if (!bytes) return ASN_E_ARGUMENT;
    ASNClearBuffer(bytes);
    if (!has_contents(node, ASN_INTEGER)) return ASN_E_ARGUMENT;
    const ASNBuffer &c = node->contents;
    // Undoes the padding of ASNSetBigInteger: 00 80 comes back as 80. The single octet 00 leaves
    // nothing, so zero comes back as the empty buffer set above.
    uint32_t skip = c.data[0] == 0 ? 1 : 0;
    if (c.length > skip) *bytes = ASNBuffer{c.length - skip, c.data + skip, 0};
    return ASN_OK;
}

int ASNSetBitString(const ASNBuffer *bytes, ASNNode *node) {
    // The largest length is refused because the unused-bits octet adds one.
    if (!node || !is_readable(bytes) || bytes->length == 0xFFFFFFFFu) return ASN_E_ARGUMENT;
    if (int rc = new_contents(node, ASN_BIT_STRING, bytes->length + 1)) return rc;
    node->contents.data[0] = 0;
    if (bytes->length) std::memcpy(node->contents.data + 1, bytes->data, bytes->length);
    return ASN_OK;
}

int ASNGetBitString(const ASNNode *node, ASNBuffer *bytes) {
    if (!bytes) return ASN_E_ARGUMENT;
    ASNClearBuffer(bytes);
    if (!has_contents(node, ASN_BIT_STRING)) return ASN_E_ARGUMENT;
    const ASNBuffer &c = node->contents;
    // Only whole octets are handed out, since the view has no place to report a count of unused
    // bits.
    if (c.data[0] != 0) return ASN_E_MALFORMED;
    // A lone count octet is an empty bit string and leaves bytes cleared, with a null pointer.
    if (c.length > 1) *bytes = ASNBuffer{c.length - 1, c.data + 1, 0};
    return ASN_OK;
}

int ASNSetPrimitive(const ASNBuffer *bytes, ASNNode *node, uint32_t tag) {
    if (!node || !is_readable(bytes)) return ASN_E_ARGUMENT;
    if (int rc = new_contents(node, tag, bytes->length)) return rc;
    if (bytes->length) std::memcpy(node->contents.data, bytes->data, bytes->length);
    return ASN_OK;
}

int ASNSetNull(ASNNode *node) {
    if (!node) return ASN_E_ARGUMENT;
    // NULL has no contents octets, so nothing is allocated and memory cannot run out here.
    ASNFreeBuffer(&node->contents);
    set_tag(node, ASN_NULL);
    return ASN_OK;
}

int ASNSetBMPString(const ASNBuffer *text, ASNNode *node) {
    if (!node || !is_readable(text)) return ASN_E_ARGUMENT;
    const char *chars = reinterpret_cast<const char *>(text->data);
    uint32_t n = text->length ? static_cast<uint32_t>(strnlen(chars, text->length)) : 0;
    // Twice a larger count would not fit in the 32-bit length.
    if (n > 0x7FFFFFFFu) return ASN_E_ARGUMENT;
    if (int rc = new_contents(node, ASN_BMP_STRING, 2 * n)) return rc;
    for (uint32_t i = 0; i < n; ++i) {
        // Each input byte becomes one big-endian two-octet unit: "Hi" is stored as 00 48 00 69.
        node->contents.data[2 * i] = 0;
        node->contents.data[2 * i + 1] = text->data[i];
    }
    return ASN_OK;
}

int ASNGetBMPString(const ASNNode *node, ASNBuffer *text) {
    if (!text) return ASN_E_ARGUMENT;
    ASNClearBuffer(text);
    if (!has_contents(node, ASN_BMP_STRING)) return ASN_E_ARGUMENT;
    const ASNBuffer &c = node->contents;
    uint32_t units = c.length / 2;
    // The test of units comes first, because a single stray octet gives none and the index would
    // wrap.
    bool ends_with_nul = units && c.data[2 * units - 2] == 0 && c.data[2 * units - 1] == 0;
    // At least 1 in either case, so the final write at length - 1 is in range. 00 48 00 69 has 2
    // units and gives length 3; with 00 00 after it there are 3 units and the length is still 3.
    uint32_t length = ends_with_nul ? units : units + 1;
    if (int rc = ASNAllocBuffer(text, length)) return rc;
    // The high octet is dropped, so characters above 00FF do not survive the conversion.
    for (uint32_t i = 0; i < units; ++i) text->data[i] = c.data[2 * i + 1];
    text->data[length - 1] = 0;
    return ASN_OK;
}

// DER encoding (X.690) in two passes: the length pass stores every node's
// contents length, the write pass fills one exactly sized buffer.
#include "asn.h"
#include "bytes.h"

namespace {

// Turns an ASNNode tree into DER bytes. ASNEncodeDER first runs ASNComputeLengths, which works
// from the leaves up and stores contentLength in each node it visits, then allocates exactly the
// total and lets write_node walk the tree again. write_node emits identifier, length and contents,
// and write_contents calls back into it for the children of a SEQUENCE or SET. The write pass
// takes contentLength as it stands, so the tree must not change between the passes. Afterwards the
// written nodes' spans point into the output buffer and are good only as long as it lives.
bool add(uint32_t a, uint32_t b, uint32_t *sum) {
    if (a > 0xFFFFFFFFu - b) return false;
    *sum = a + b;
    return true;
}

int write_node(ASNNode *node, ByteWriter &out);

bool write_identifier(const ASNNode *node, ByteWriter &out) {
    uint8_t first = static_cast<uint8_t>((node->tagClass & 3) << 6);
    // The bit follows the effective tag, so a context node whose explicitTag is 1 and whose
    // innerTag is SEQUENCE is marked constructed whatever its own tag number is.
    if (ASNIsConstructedTag(node)) first |= 0x20;
    if (node->tag < 31) return out.write_u8(first | static_cast<uint8_t>(node->tag));
    out.write_u8(first | 0x1F);
    // Five groups of seven bits cover a 32-bit tag. They are collected lowest first and written
    // highest first, with bit 8 set on all but the last: tag 201 in the context class, primitive,
    // gives 9F 81 49.
    uint8_t groups[5];
    unsigned n = 0;
    for (uint32_t t = node->tag; t; t >>= 7) groups[n++] = t & 0x7F;
    while (n > 1) out.write_u8(groups[--n] | 0x80);
    return out.write_u8(groups[0]);
}

bool write_length(uint32_t length, ByteWriter &out) {
    if (length < 128) return out.write_u8(static_cast<uint8_t>(length));
    // ASNLengthOfLength counts the leading octet too, hence the minus 1. Length 300 gives n = 2
    // and the octets 82 01 2C.
    unsigned n = ASNLengthOfLength(length) - 1;
    out.write_u8(static_cast<uint8_t>(0x80 | n));
    for (unsigned i = n; i > 0; --i) out.write_u8(static_cast<uint8_t>(length >> (8 * (i - 1))));
    return out.ok();
}

// A leaf's contents; a BIT STRING's unused bits (count in its first octet,
// at most 7) are cleared in the last octet on the way out.
bool write_leaf(const ASNNode *node, ByteWriter &out) {
    const ASNBuffer &c = node->contents;
    if (c.length == 0) return true;
    // Taken before the write so that the mask below lands on the copy in the output; the node's
    // own contents may be a view into the input and stay unchanged.
    uint8_t *at = out.position();
    if (!out.write(c.data, c.length)) return false;
    // With a single octet there is only the count and nothing to mask. A count of 3 gives the mask
    // F8, so a last octet FF goes out as F8.
    if (ASNGetTag(node) == ASN_BIT_STRING && c.length >= 2 && c.data[0] <= 7)
        at[c.length - 1] &= static_cast<uint8_t>(0xFF << c.data[0]);
    return true;
}

int write_contents(ASNNode *node, ByteWriter &out) {
    uint32_t tag = ASNGetTag(node);
    if (tag == ASN_SEQUENCE || tag == ASN_SET) {
        for (ASNNode *c = node->firstChild; c; c = c->nextSibling)
            if (int rc = write_node(c, out)) return rc;
        return ASN_OK;
    }
    // Any other tag with children is a string in constructed form; without children the contents
    // are the value itself.
    if (!node->firstChild) return write_leaf(node, out) ? ASN_OK : ASN_E_SMALL_OUTPUT;
    switch (tag) {
    case ASN_BOOLEAN:
    case ASN_INTEGER:
    case ASN_NULL:
    case ASN_OBJECT_IDENTIFIER: return ASN_E_CONSTRUCTED;
    // Each piece of a constructed BIT STRING starts with its own unused-bits octet, so joining the
    // pieces' contents would put those counts among the data.
    case ASN_BIT_STRING: return ASN_E_UNSUPPORTED;
    default: break;
    }
    // A constructed string comes out as one primitive string.
    for (const ASNNode *c = node->firstChild; c; c = c->nextSibling)
        if (c->contents.length && !out.write(c->contents.data, c->contents.length)) return ASN_E_SMALL_OUTPUT;
    return ASN_OK;
}

int write_node(ASNNode *node, ByteWriter &out) {
    uint8_t *start = out.position();
    size_t before = out.written();
    if (!write_identifier(node, out) || !write_length(node->contentLength, out)) return ASN_E_SMALL_OUTPUT;
    if (int rc = write_contents(node, out)) return rc;
    // The span covers header and contents and is not owned, so freeing the node leaves the output
    // buffer alone.
    node->span = ASNBuffer{static_cast<uint32_t>(out.written() - before), start, 0};
    return ASN_OK;
}

}  // namespace

unsigned ASNLengthOfLength(uint32_t length) {
    if (length < 128) return 1;
    unsigned n = 1;
    while (n < 4 && (length >> (8 * n)) != 0) ++n;
    return 1 + n;
}

// Octets of the identifier: one below 31, otherwise the lead octet plus one per seven bits, so tag
// 31 takes 2 and tag 128 takes 3. This must agree with write_identifier, or the buffer would be
// sized wrongly.
unsigned ASNLengthOfIdentifier(uint32_t tag) {
    if (tag < 31) return 1;
    unsigned n = 0;
    for (uint32_t t = tag; t; t >>= 7) ++n;
    return 1 + n;
}

bool ASNIsConstructedTag(const ASNNode *node) {
    uint32_t tag = ASNGetTag(node);
    return node && (tag == ASN_SEQUENCE || tag == ASN_SET);
}

int ASNComputeLengths(ASNNode *node, uint32_t *total) {
    if (!node || !total) return ASN_E_ARGUMENT;
    uint32_t tag = ASNGetTag(node);
    uint32_t length = 0;
    if (tag == ASN_SEQUENCE || tag == ASN_SET) {
        for (ASNNode *c = node->firstChild; c; c = c->nextSibling) {
            uint32_t child = 0;
            // The child's total includes its header, which is part of the parent's contents.
            if (int rc = ASNComputeLengths(c, &child)) return rc;
            if (!add(length, child, &length)) return ASN_E_LENGTH;
        }
    } else if (!node->firstChild) {
        length = node->contents.length;
    } else {
        for (const ASNNode *c = node->firstChild; c; c = c->nextSibling) {
            // Only one level of pieces is joined, here and in write_contents. Each piece must
            // carry the string's own effective tag and no explicit one.
            if (c->firstChild) return ASN_E_UNSUPPORTED;
            if (c->explicitTag != 0 || c->tag != tag) return ASN_E_CONSTRUCTED;
            if (!add(length, c->contents.length, &length)) return ASN_E_LENGTH;
        }
    }
    node->contentLength = length;
    // The header is sized from the node's own tag, not the effective one, because write_identifier
    // writes node->tag.
    uint32_t header = ASNLengthOfLength(length) + ASNLengthOfIdentifier(node->tag);
    return add(length, header, total) ? ASN_OK : ASN_E_LENGTH;
}

int ASNEncodeDER(ASNNode *node, ASNBuffer *output) {
    if (!node || !output) return ASN_E_ARGUMENT;
    // Drops whatever output held without freeing it; a caller reusing an owned buffer frees it
    // first.
    ASNClearBuffer(output);
    uint32_t total = 0;
    if (int rc = ASNComputeLengths(node, &total)) return rc;
    if (int rc = ASNAllocBuffer(output, total)) return rc;
    ByteWriter out(output->data, output->length);
    int rc = write_node(node, out);
    // Fewer octets written than computed would leave the end of the buffer unset, so the two
    // passes have to agree exactly.
    if (rc == ASN_OK && out.written() != total) rc = ASN_E_SMALL_OUTPUT;
    return rc;
}

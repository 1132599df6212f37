// BER decoding (X.690): definite and indefinite lengths, constructed
// strings, high tag numbers.  The tree's byte strings are views into the
// input, and every read goes through a bounded reader.
#include "asn.h"
#include "bytes.h"

namespace {

ASNBuffer view(const uint8_t *data, uint32_t length) { return ASNBuffer{length, length ? const_cast<uint8_t *>(data) : nullptr, 0}; }

int decode(ByteReader input, ASNNode *node, unsigned depth);

// Children of a constructed encoding, read from room.  For the indefinite
// form the children end at the octets 00 00, which are left in room.
int decode_children(ByteReader &room, ASNNode *node, bool indefinite, unsigned depth) {
    ASNNode *last = nullptr;
    while (indefinite || !room.empty()) {
        if (indefinite) {
            if (room.remaining() < 2) return ASN_E_TRUNCATED;
            static const uint8_t kEnd[2] = {0, 0};
            if (room.starts_with(kEnd, 2)) return ASN_OK;
        }
        ASNNode *child = nullptr;
        if (int rc = ASNNewNode(&child)) return rc;
        int rc = decode(room, child, depth + 1);
        if (rc == ASN_E_ARGUMENT) {
            ASNFreeNode(child);
            return rc;
        }
        if (last) last->nextSibling = child;
        else node->firstChild = child;
        last = child;
        if (rc != ASN_OK) return rc;
        if (!room.skip(child->span.length)) return ASN_E_TRUNCATED;
    }
    return ASN_OK;
}

int decode(ByteReader input, ASNNode *node, unsigned depth) {
    if (!node || input.remaining() < 2) return ASN_E_ARGUMENT;
    node->firstChild = nullptr;
    node->nextSibling = nullptr;
    if (depth >= kAsnMaxDepth) return ASN_E_MALFORMED;

    const uint8_t *start = input.data();
    const size_t available = input.remaining();
    uint8_t identifier = 0;
    if (!input.read_u8(&identifier)) return ASN_E_TRUNCATED;
    node->tagClass = identifier >> 6;
    const bool constructed = (identifier & 0x20) != 0;
    uint32_t tag = identifier & 0x1F;
    if (tag == 0x1F) {
        tag = 0;
        for (uint8_t octet = 0x80; octet & 0x80;) {
            if (tag > 0x1FFFFFF) return ASN_E_TAG;
            if (!input.read_u8(&octet)) return ASN_E_TRUNCATED;
            tag = (tag << 7) | (octet & 0x7F);
        }
    }
    node->tag = tag;
    // SEQUENCE and SET are constructed (X.690 8.9.1, 8.11.1).  A primitive
    // one would carry contents that no reader sees and the DER writer drops.
    if (node->tagClass == ASN_CLASS_UNIVERSAL && !constructed && (tag == ASN_SEQUENCE || tag == ASN_SET))
        return ASN_E_MALFORMED;
    if (node->tagClass == ASN_CLASS_CONTEXT) {
        node->explicitTag = 1;
        node->innerTag = constructed ? ASN_SEQUENCE : ASN_OCTET_STRING;
    } else {
        node->explicitTag = 0;
        node->innerTag = constructed && node->tagClass == ASN_CLASS_UNIVERSAL ? uint32_t{ASN_SEQUENCE} : 0u;
    }

    uint8_t first = 0;
    if (!input.read_u8(&first)) return ASN_E_TRUNCATED;
    bool indefinite = false;
    uint32_t length = 0;
    if (first < 0x80) {
        length = first;
    } else if (first == 0x80) {
        indefinite = true;
    } else {
        for (unsigned n = first & 0x7F; n > 0; --n) {
            if (length > 0xFFFFFF) return ASN_E_LENGTH;
            uint8_t octet = 0;
            if (!input.read_u8(&octet)) return ASN_E_TRUNCATED;
            length = (length << 8) | octet;
        }
    }
    const size_t header = available - input.remaining();

    if (!indefinite) {
        ByteReader contents;
        if (!input.read_bytes(length, &contents)) return ASN_E_TRUNCATED;
        node->contents = view(contents.data(), length);
        node->span = view(start, static_cast<uint32_t>(header + length));
        if (constructed && length > 0) return decode_children(contents, node, false, depth);
        return ASN_OK;
    }

    ByteReader room = input;
    if (constructed) {
        if (int rc = decode_children(room, node, true, depth)) return rc;
    }
    // room now starts at the end-of-contents octets.
    static const uint8_t kEnd[2] = {0, 0};
    if (!room.starts_with(kEnd, 2)) return ASN_E_TRUNCATED;
    size_t used = input.remaining() - room.remaining();
    node->contents = view(input.data(), static_cast<uint32_t>(used));
    node->span = view(start, static_cast<uint32_t>(header + used + 2));
    return ASN_OK;
}

}  // namespace

int ASNDecodeBER(ASNBuffer input, ASNNode *node) {
    if (!input.data || !node) return ASN_E_ARGUMENT;
    return decode(ByteReader(input.data, input.length), node, 0);
}

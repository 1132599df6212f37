// ASN.1 node trees and buffers.
#include "asn.h"

#include <cstdlib>
#include <cstring>

// Manages the buffers and node trees that the decoder, the encoder and the value functions share.
// A buffer with owned set holds malloc memory that ASNFreeBuffer releases; with owned 0 it is a
// view whose bytes belong to someone else. Nodes hang together through firstChild and nextSibling,
// and freeing a node frees its whole subtree. The reading functions take a childless node's
// contents as its bytes and a node with children as the concatenation of its pieces.
int ASNAllocBuffer(ASNBuffer *buffer, uint32_t n) {
    if (!buffer) return ASN_E_ARGUMENT;
    // malloc(0) may return null, so an empty buffer still asks for one byte; a null pointer here
    // then always means failure.
    buffer->data = static_cast<uint8_t *>(std::malloc(n ? n : 1));
    if (!buffer->data) {
        buffer->length = 0;
        buffer->owned = 0;
        return ASN_E_MEMORY;
    }
    buffer->length = n;
    buffer->owned = 1;
    return ASN_OK;
}

// Releases owned memory only, then resets the buffer, so that freeing a view or freeing twice does
// no harm.
int ASNFreeBuffer(ASNBuffer *buffer) {
    if (!buffer) return ASN_E_ARGUMENT;
    if (buffer->owned && buffer->data) std::free(buffer->data);
    return ASNClearBuffer(buffer);
}

// Forgets the bytes without releasing them, which suits views and fresh structs; owned memory goes
// through ASNFreeBuffer.
int ASNClearBuffer(ASNBuffer *buffer) {
    if (buffer) *buffer = ASNBuffer{0, nullptr, 0};
    return ASN_OK;
}

int ASNCopyBuffer(const ASNBuffer *source, ASNBuffer *destination) {
    if (!source || !destination || (source->length && !source->data)) return ASN_E_ARGUMENT;
    // Filled in a local first, so a failed allocation leaves the destination as it was. On success
    // the destination is overwritten, and its earlier memory is not freed here.
    ASNBuffer copy{};
    if (int rc = ASNAllocBuffer(&copy, source->length)) return rc;
    if (source->length) std::memcpy(copy.data, source->data, source->length);
    *destination = copy;
    return ASN_OK;
}

// calloc leaves the node with tag 0, no links and two empty, unowned buffers, so it can be passed
// to ASNFreeNode at any time.
int ASNNewNode(ASNNode **node) {
    if (!node) return ASN_E_ARGUMENT;
    *node = static_cast<ASNNode *>(std::calloc(1, sizeof(ASNNode)));
    return *node ? ASN_OK : ASN_E_MEMORY;
}

// Does not follow the node's own nextSibling, so a node still linked under a parent has to be
// unlinked before it is freed on its own.
int ASNFreeNode(ASNNode *node) {
    if (!node) return ASN_E_ARGUMENT;
    // Siblings iteratively, children by recursion: a decoded tree is at
    // most kAsnMaxDepth deep.
    ASNFreeBuffer(&node->span);
    ASNFreeBuffer(&node->contents);
    ASNNode *child = node->firstChild;
    while (child) {
        // Read before the child is freed, since the link lives inside it.
        ASNNode *next = child->nextSibling;
        ASNFreeNode(child);
        child = next;
    }
    std::free(node);
    return ASN_OK;
}

// Gives a bare node n blank children for the caller to fill in. If memory runs out midway, the
// children made so far stay attached and go when the node is freed.
int ASNPrependChildren(ASNNode *node, unsigned n) {
    if (!node || node->firstChild || node->contents.data) return ASN_E_ARGUMENT;
    for (unsigned i = 0; i < n; ++i) {
        ASNNode *child = nullptr;
        if (ASNNewNode(&child) != ASN_OK) return ASN_E_MEMORY;
        child->nextSibling = node->firstChild;
        node->firstChild = child;
    }
    return ASN_OK;
}

static int make_constructed(ASNNode *node, unsigned n, uint32_t tag) {
    if (int rc = ASNPrependChildren(node, n)) return rc;
    // Reached only once the children exist, so a failure above leaves the tag as it was.
    if (node->explicitTag) node->innerTag = tag;
    else node->tag = tag;
    node->tagClass = ASN_CLASS_UNIVERSAL;
    return ASN_OK;
}

int ASNMakeSequence(ASNNode *node, unsigned n) { return make_constructed(node, n, ASN_SEQUENCE); }

int ASNMakeSet(ASNNode *node, unsigned n) { return make_constructed(node, n, ASN_SET); }

// Children are numbered from 1: i = 2 takes one step and returns the second child. Index 0 and
// indexes past the last child give null.
ASNNode *ASNGetChild(const ASNNode *node, unsigned i) {
    if (!node || i == 0) return nullptr;
    ASNNode *child = node->firstChild;
    while (child && --i > 0) child = child->nextSibling;
    return child;
}

unsigned ASNCountChildren(const ASNNode *node) {
    unsigned n = 0;
    for (const ASNNode *c = node ? node->firstChild : nullptr; c; c = c->nextSibling) ++n;
    return n;
}

int ASNAppendChild(ASNNode *parent, ASNNode *child) {
    if (!parent || !child) return ASN_E_ARGUMENT;
    // The child joins alone; siblings it was linked to before are cut off from it. The walk below
    // goes over the links themselves, so an empty list needs no special case.
    child->nextSibling = nullptr;
    ASNNode **slot = &parent->firstChild;
    while (*slot) slot = &(*slot)->nextSibling;
    *slot = child;
    return ASN_OK;
}

// Deep copy in which leaf contents become owned, so the copy can outlive the input the source
// points into. The span and contentLength are not carried over.
int ASNCopyNode(const ASNNode *source, ASNNode *destination) {
    if (!source || !destination) return ASN_E_ARGUMENT;
    destination->tag = source->tag;
    destination->tagClass = source->tagClass;
    destination->explicitTag = source->explicitTag;
    destination->innerTag = source->innerTag;
    // In a decoded node with children, contents is a view of the children's encodings; the copied
    // children already hold that data.
    if (source->contents.data && !source->firstChild) {
        if (int rc = ASNCopyBuffer(&source->contents, &destination->contents)) return rc;
    } else {
        ASNClearBuffer(&destination->contents);
    }
    for (const ASNNode *child = source->firstChild; child; child = child->nextSibling) {
        ASNNode *copy = nullptr;
        if (int rc = ASNNewNode(&copy)) return rc;
        // Attached before it is filled, so that after a failure freeing the destination also frees
        // the partial copy.
        ASNAppendChild(destination, copy);
        if (int rc = ASNCopyNode(child, copy)) return rc;
    }
    return ASN_OK;
}

// The tag that says what the contents are: innerTag when explicitTag is exactly 1, otherwise the
// node's own tag. A null node yields an error code in place of a tag.
uint32_t ASNGetTag(const ASNNode *node) {
    if (!node) return ASN_E_ARGUMENT;
    return node->explicitTag == 1 ? node->innerTag : node->tag;
}

// Sums the leaves below the node. The sum is kept in 64 bits and saturates at 0xFFFFFFFF, the
// value also given for a null node.
uint32_t ASNGetFlatLength(const ASNNode *node) {
    if (!node) return 0xFFFFFFFFu;
    if (!node->firstChild) return node->contents.length;
    uint64_t sum = 0;
    for (const ASNNode *c = node->firstChild; c; c = c->nextSibling) {
        sum += ASNGetFlatLength(c);
        if (sum >= 0xFFFFFFFFu) return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(sum);
}

// Out of range reads as 0, the same as a real zero octet, so callers that care compare the offset
// with the length first.
uint8_t ASNGetLeafByte(const ASNNode *node, uint32_t offset) {
    if (!node || !node->contents.data || offset >= node->contents.length) return 0;
    return node->contents.data[offset];
}

uint8_t ASNGetByte(const ASNNode *node, uint32_t offset) {
    if (!node) return 0;
    if (!node->firstChild) return ASNGetLeafByte(node, offset);
    uint32_t before = 0;
    for (const ASNNode *c = node->firstChild; c; c = c->nextSibling) {
        uint32_t length = ASNGetFlatLength(c);
        // Offset 5 over pieces of 3 and 4 octets: 5 is not below 3, before becomes 3, and 5 - 3 =
        // 2 picks the third octet of the second piece. The subtraction cannot wrap, because before
        // only grows by lengths that offset has already passed.
        if (offset - before < length) return ASNGetByte(c, offset - before);
        if (length > 0xFFFFFFFFu - before) return 0;
        before += length;
    }
    return 0;
}

int ASNFlattenOctetString(const ASNNode *node, ASNBuffer *destination, uint32_t *position) {
    if (!node) return ASN_OK;
    if (!destination || !position) return ASN_E_ARGUMENT;
    if (node->tag != ASN_OCTET_STRING && node->tag != 0) return ASN_E_OCTET_PIECE;
    // The decoder sets this innerTag on constructed universal and context encodings, so it tells a
    // list of pieces from a primitive one.
    if (node->innerTag == ASN_SEQUENCE) {
        for (const ASNNode *c = node->firstChild; c; c = c->nextSibling)
            if (int rc = ASNFlattenOctetString(c, destination, position)) return rc;
        return ASN_OK;
    }
    uint32_t n = node->contents.length;
    // Written as a subtraction so that a large n cannot wrap; it needs *position to be within the
    // destination's length, which each copy preserves.
    if (n > destination->length - *position) return ASN_E_OCTET_PIECE;
    if (n) std::memcpy(destination->data + *position, node->contents.data, n);
    *position += n;
    return ASN_OK;
}

int ASNGetOctetString(const ASNNode *node, ASNBuffer *destination) {
    if (!node || !destination) return ASN_E_ARGUMENT;
    ASNClearBuffer(destination);
    // In a decoded tree the contents of a constructed string include the pieces' headers, so this
    // is an upper bound. Pieces of 2 and 3 octets with two-octet headers allocate 9, and the
    // length is cut to the 5 written at the end.
    if (int rc = ASNAllocBuffer(destination, node->contents.length)) return rc;
    uint32_t written = 0;
    if (int rc = ASNFlattenOctetString(node, destination, &written)) {
        ASNFreeBuffer(destination);
        return rc;
    }
    destination->length = written;
    return ASN_OK;
}

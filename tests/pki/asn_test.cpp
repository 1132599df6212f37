// The node tree, the BER decoder and the DER encoder.
#include "asn.h"
#include "asn_holders.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using NodePtr = asn_holders::Tree;

// EXPECT_EQ lets the function go on after a failed creation, so the pointer starts as null and the
// caller then gets an empty owner instead of an indeterminate address.
NodePtr new_node() {
    ASNNode *n = nullptr;
    EXPECT_EQ(ASNNewNode(&n), 0);
    return NodePtr(n);
}

using asn_holders::view;

// Returns a copy of the DER, or no bytes when a refusal is expected, in which case out.length is
// not consulted. The encoder leaves spans in the tree that point into its output, and that output
// is freed here, so a test that looks at spans has to call ASNEncodeDER itself and keep the
// buffer.
Bytes encode(ASNNode *n, int expected = 0) {
    ASNBuffer out{};
    EXPECT_EQ(ASNEncodeDER(n, &out), expected);
    Bytes bytes(out.data, out.data + (expected == 0 ? out.length : 0));
    ASNFreeBuffer(&out);
    return bytes;
}

// {input, decode result, DER of the decoded tree when it decodes}
struct DecodeCase {
    Bytes input;
    int result;
    // Left empty for refused inputs, where it is not compared.
    Bytes der;
    const char *why;
};

TEST(AsnDecode, TableOfEncodings) {
    // Two rows worked through: 0x85 announces five length octets, and 00 00 00 00 02 still means
    // 2, so DER shortens the header to 84 02. In 1F 81 00 the tag is carried seven bits at a time,
    // 1 * 128 + 0 = 128, and comes back unchanged.
    const DecodeCase cases[] = {
        {{0x02, 0x01, 0x05}, 0, {0x02, 0x01, 0x05}, "INTEGER leaf"},
        {{0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}, 0, {0x30, 0x03, 0x02, 0x01, 0x05}, "indefinite SEQUENCE"},
        {{0x30, 0x80, 0x02, 0x01, 0x05}, 3001, {}, "indefinite without end octets"},
        {{0x04, 0x05, 0x01, 0x02}, 3001, {}, "contents past the input"},
        {{0x84, 0x85, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 0, {0x84, 0x02, 0xAA, 0xBB}, "long length, zeros"},
        {{0x84, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, 3002, {}, "length over 32 bits"},
        {{0x1F, 0x81, 0x00, 0x01, 0x07}, 0, {0x1F, 0x81, 0x00, 0x01, 0x07}, "tag 128"},
        {{0x1F, 0x90, 0x80, 0x80, 0x80, 0x00, 0x00}, 3003, {}, "tag over 32 bits"},
        {{0x1F, 0x81}, 3001, {}, "tag runs out"},
        {{0x02}, 3000, {}, "one octet"},
        {{0x30, 0x04, 0x02, 0x01, 0x05, 0x00}, 3000, {}, "stray octet at the end of a SEQUENCE"},
        {{0x30, 0x03, 0x02, 0x05, 0x05}, 3001, {}, "child runs past its parent"},
        {{0x24, 0x80, 0x04, 0x02, 0x01, 0x02, 0x04, 0x01, 0x03, 0x00, 0x00},
         0, {0x04, 0x03, 0x01, 0x02, 0x03}, "constructed OCTET STRING"},
        {{0x30, 0x00}, 0, {0x30, 0x00}, "empty SEQUENCE"},
        {{0x31, 0x00}, 0, {0x31, 0x00}, "empty SET"},
        // SEQUENCE and SET are never primitive: the writer would drop the contents.
        {{0x10, 0x03, 0x41, 0x42, 0x43}, 3008, {}, "primitive SEQUENCE"},
        {{0x11, 0x02, 0x41, 0x42}, 3008, {}, "primitive SET"},
        {{0x10, 0x00}, 3008, {}, "empty primitive SEQUENCE"},
        {{0x1F, 0x10, 0x00}, 3008, {}, "primitive SEQUENCE, high tag form"},
        {{0x30, 0x07, 0x02, 0x01, 0x05, 0x11, 0x02, 0x41, 0x42}, 3008, {}, "primitive SET inside a SEQUENCE"},
        {{0x30, 0x80, 0x10, 0x80, 0x00, 0x00, 0x00, 0x00}, 3008, {}, "indefinite primitive SEQUENCE"},
        {{0x02, 0x01, 0x05, 0xFF, 0xFF}, 0, {0x02, 0x01, 0x05}, "trailing bytes are ignored"},
    };
    for (const DecodeCase &c : cases) {
        NodePtr n = new_node();
        // The view borrows c.input, which outlives the node, so the tree can still be encoded
        // below.
        EXPECT_EQ(ASNDecodeBER(view(c.input), n.get()), c.result) << c.why;
        if (c.result == 0) {
            EXPECT_EQ(encode(n.get()), c.der) << c.why;
        }
    }
}

TEST(AsnDecode, IndefiniteSpansAndEffectiveTags) {
    Bytes in = {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00};
    NodePtr n = new_node();
    ASSERT_EQ(ASNDecodeBER(view(in), n.get()), 0);
    // The span covers the whole encoding: 2 header octets, 3 of contents and 2 end octets. The
    // contents leave out the header and the end octets.
    EXPECT_EQ(n->span.length, 7u);
    EXPECT_EQ(n->contents.length, 3u);
    EXPECT_EQ(ASNCountChildren(n.get()), 1u);

    Bytes explicit_ctx = {0xA0, 0x03, 0x02, 0x01, 0x05};
    NodePtr e = new_node();
    ASSERT_EQ(ASNDecodeBER(view(explicit_ctx), e.get()), 0);
    // The octet A0 carries number 0, but a constructed context-specific node reports 16, the
    // number of SEQUENCE. The primitive one below carries 1 and reports 4, that of OCTET STRING.
    EXPECT_EQ(ASNGetTag(e.get()), 16u);
    Bytes primitive_ctx = {0x81, 0x01, 0xFF};
    NodePtr p = new_node();
    ASSERT_EQ(ASNDecodeBER(view(primitive_ctx), p.get()), 0);
    EXPECT_EQ(ASNGetTag(p.get()), 4u);
}

// Nesting is limited to 64 levels: accepted at the limit, refused one past
// it and far past it (without a limit, 10000 levels exhaust the stack).
TEST(AsnDecode, NestingIsBounded) {
    // Each level opens with 30 80 and is closed by its own 00 00, so the input is well formed at
    // every depth and only the nesting can cause a refusal.
    const auto nested = [](unsigned levels) {
        Bytes der;
        for (unsigned i = 0; i < levels; ++i) der.insert(der.end(), {0x30, 0x80});
        for (unsigned i = 0; i < levels; ++i) der.insert(der.end(), {0x00, 0x00});
        NodePtr n = new_node();
        return ASNDecodeBER(view(der), n.get());
    };
    EXPECT_EQ(nested(64), 0);
    EXPECT_EQ(nested(65), 3008);
    EXPECT_EQ(nested(10000), 3008);
}

TEST(AsnDecode, OctetStringPiecesGathered) {
    Bytes in = {0x24, 0x80, 0x04, 0x02, 0x01, 0x02, 0x04, 0x01, 0x03, 0x00, 0x00};
    NodePtr n = new_node();
    ASSERT_EQ(ASNDecodeBER(view(in), n.get()), 0);
    ASNBuffer out{};
    ASSERT_EQ(ASNGetOctetString(n.get(), &out), 0);
    EXPECT_EQ(Bytes(out.data, out.data + out.length), (Bytes{1, 2, 3}));
    ASNFreeBuffer(&out);

    Bytes wrong = {0x24, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00};  // an INTEGER piece
    NodePtr w = new_node();
    // Decoding accepts the INTEGER piece; its type is refused only when the pieces are gathered.
    ASSERT_EQ(ASNDecodeBER(view(wrong), w.get()), 0);
    EXPECT_EQ(ASNGetOctetString(w.get(), &out), -6988);
    EXPECT_EQ(out.data, nullptr);
}

TEST(AsnTree, ChildrenBytesAndCopies) {
    NodePtr seq = new_node();
    ASSERT_EQ(ASNMakeSequence(seq.get(), 3), 0);
    // Children are numbered from 1, so both 0 and 4 lie outside a sequence of three.
    EXPECT_EQ(ASNGetChild(seq.get(), 1), seq->firstChild);
    EXPECT_EQ(ASNGetChild(seq.get(), 4), nullptr);
    EXPECT_EQ(ASNGetChild(seq.get(), 0), nullptr);
    // A second call on the same node is refused and leaves the three children in place.
    EXPECT_EQ(ASNMakeSequence(seq.get(), 1), 3000);
    EXPECT_EQ(ASNCountChildren(seq.get()), 3u);

    Bytes in = {0x30, 0x08, 0x02, 0x01, 0x0A, 0x02, 0x03, 0x0B, 0x0C, 0x0D};
    NodePtr decoded = new_node();
    ASSERT_EQ(ASNDecodeBER(view(in), decoded.get()), 0);
    // Only the contents of the leaves count: 0A from the first INTEGER and 0B 0C 0D from the
    // second. Byte 1 is therefore already in the second leaf, and index 4, one past the end, reads
    // as 0.
    EXPECT_EQ(ASNGetFlatLength(decoded.get()), 4u);
    EXPECT_EQ(ASNGetByte(decoded.get(), 1), 0x0B);
    EXPECT_EQ(ASNGetByte(decoded.get(), 4), 0);

    NodePtr copy = new_node();
    {
        Bytes transient = in;
        NodePtr from_transient = new_node();
        ASSERT_EQ(ASNDecodeBER(view(transient), from_transient.get()), 0);
        ASSERT_EQ(ASNCopyNode(from_transient.get(), copy.get()), 0);
    }  // the decoder's input is gone; the copy owns its bytes
    EXPECT_EQ(encode(copy.get()), in);

    ASNBuffer empty{};
    ASSERT_EQ(ASNAllocBuffer(&empty, 0), 0);
    EXPECT_NE(empty.data, nullptr);
    EXPECT_EQ(empty.length, 0u);
    ASNFreeBuffer(&empty);
    uint8_t outside[2] = {1, 2};
    // The owned field is 0, so freeing only detaches the pointer. The array is on the stack and
    // must not reach the allocator.
    ASNBuffer borrowed{2, outside, 0};
    EXPECT_EQ(ASNFreeBuffer(&borrowed), 0);
    EXPECT_EQ(borrowed.data, nullptr);
    EXPECT_EQ(outside[0], 1);
}

// Builds a primitive node with its own copy of the contents, taken as they are: nothing checks
// that they suit the tag.
NodePtr leaf(uint32_t tag, Bytes contents) {
    NodePtr n = new_node();
    n->tag = tag;
    if (ASNAllocBuffer(&n->contents, static_cast<uint32_t>(contents.size())) == 0 && !contents.empty())
        std::copy(contents.begin(), contents.end(), n->contents.data);
    return n;
}

TEST(AsnEncode, FormsAndRefusals) {
    // The first octet of a BIT STRING counts the unused bits, so 3 clears the low three bits of FF
    // and gives F8.
    EXPECT_EQ(encode(leaf(3, {0x03, 0xFF}).get()), (Bytes{0x03, 0x02, 0x03, 0xF8}));
    EXPECT_EQ(encode(leaf(3, {0x09, 0xFF}).get()), (Bytes{0x03, 0x02, 0x09, 0xFF}));  // no shift past 7
    EXPECT_EQ(encode(leaf(3, {0x07}).get()), (Bytes{0x03, 0x01, 0x07}));  // no last octet to clear

    NodePtr integer = leaf(2, {});
    // release() hands the child over to the parent's tree; keeping it in its own NodePtr as well
    // would free it twice.
    ASNAppendChild(integer.get(), leaf(2, {1}).release());
    encode(integer.get(), 3006);

    NodePtr bits = leaf(3, {});
    ASNAppendChild(bits.get(), leaf(3, {0, 1}).release());
    encode(bits.get(), 3005);

    NodePtr octets = leaf(4, {});
    ASNAppendChild(octets.get(), leaf(4, {1, 2}).release());
    ASNAppendChild(octets.get(), leaf(4, {3, 4, 5}).release());
    // The pieces are joined under one header, 2 + 3 = 5 octets, and their own headers disappear.
    EXPECT_EQ(encode(octets.get()), (Bytes{0x04, 0x05, 1, 2, 3, 4, 5}));

    NodePtr mixed = leaf(4, {});
    ASNAppendChild(mixed.get(), leaf(2, {1}).release());
    encode(mixed.get(), 3006);

    EXPECT_EQ(ASNLengthOfLength(200), 2u);
    Bytes big = encode(leaf(4, Bytes(200, 0)).get());
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 3), (Bytes{0x04, 0x81, 0xC8}));
    Bytes bigger = encode(leaf(4, Bytes(70000, 0)).get());
    // 70000 is 0x011170, which takes three length octets after the 0x83.
    EXPECT_EQ(Bytes(bigger.begin(), bigger.begin() + 5), (Bytes{0x04, 0x83, 0x01, 0x11, 0x70}));
    // Tag 31 is the first to need the high form, since 1F in the leading octet is the marker for
    // it.
    EXPECT_EQ(encode(leaf(31, {}).get()), (Bytes{0x1F, 0x1F, 0x00}));
    EXPECT_EQ(encode(leaf(128, {}).get()), (Bytes{0x1F, 0x81, 0x00, 0x00}));
}

TEST(AsnEncode, SpansPointIntoTheOutput) {
    NodePtr seq = new_node();
    ASSERT_EQ(ASNMakeSequence(seq.get(), 0), 0);
    ASNAppendChild(seq.get(), leaf(2, {5}).release());
    ASNBuffer out{};
    ASSERT_EQ(ASNEncodeDER(seq.get(), &out), 0);
    EXPECT_EQ(out.owned, 1);
    // The child starts after the two header octets 30 03.
    EXPECT_EQ(seq->firstChild->span.data, out.data + 2);
    EXPECT_EQ(seq->firstChild->span.length, 3u);
    EXPECT_EQ(seq->contentLength, 3u);
    ASNFreeBuffer(&out);

    // A context-specific [0] EXPLICIT wrapper keeps its own number.
    NodePtr wrapper = new_node();
    ASSERT_EQ(ASNMakeSequence(wrapper.get(), 0), 0);
    ASNAppendChild(wrapper.get(), leaf(2, {5}).release());
    wrapper->explicitTag = 1;
    wrapper->tagClass = ASN_CLASS_CONTEXT;
    // The number must be saved in innerTag before the next line overwrites tag with 0.
    wrapper->innerTag = wrapper->tag;
    wrapper->tag = 0;
    // A0 is the context class 0x80, the constructed bit 0x20 and number 0.
    EXPECT_EQ(encode(wrapper.get()), (Bytes{0xA0, 0x03, 0x02, 0x01, 0x05}));
}

}  // namespace

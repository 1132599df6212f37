// ASN.1 trees: the node and buffer records, their plain operations, the BER
// decoder and the DER encoder (X.690), and the codec error codes that every
// PKI function returns.
#ifndef PKI_ASN_H
#define PKI_ASN_H

#include <cstddef>
#include <cstdint>

// Codec results: 0 is success.
enum : int {
    ASN_OK = 0,
    ASN_E_ARGUMENT = 3000,      // null pointer, short input, wrong tag or form, bad text
    ASN_E_TRUNCATED = 3001,     // the encoding runs past the end of the input
    ASN_E_LENGTH = 3002,        // a length does not fit in 32 bits
    ASN_E_TAG = 3003,           // a tag number does not fit in 32 bits
    ASN_E_MEMORY = 3004,        // memory exhausted
    ASN_E_UNSUPPORTED = 3005,   // version, algorithm or kind not handled
    ASN_E_CONSTRUCTED = 3006,   // constructed form not allowed here
    ASN_E_NOT_UTCTIME = 3007,   // the node is not a time
    ASN_E_MALFORMED = 3008,     // malformed data or a missing element
    ASN_E_UNKNOWN_OID = 3009,   // the object identifier is not in the OID table
    ASN_E_SMALL_OUTPUT = 3010,  // the output area is too small
    ASN_E_ARITHMETIC = 3011,    // a step of the PKCS#12 key derivation failed
    ASN_E_INTEGER = 3012,       // an INTEGER is negative or does not fit in 32 bits
    ASN_E_FILE = 3013,          // writing to a file failed
    ASN_E_DIFFERENT = 3014,     // two trees have different DER encodings
    ASN_E_SIGNATURE = 3015,     // a signature does not verify
    ASN_E_UNSUPPORTED_CRITICAL = -6977,  // a critical extension that the check does not process
    ASN_E_NOT_FOUND = -6982,             // no such name attribute or extension
    ASN_E_CHAIN_NOT_ROOTED = -6983,      // the chain's top certificate is not self-signed
    ASN_E_NOT_VALID_NOW = -6985,         // the check time lies outside a validity period
    ASN_E_NO_ISSUER = -6986,             // no certificate, or its issuer is not in the chain
    ASN_E_NOT_CERTIFICATE = -6987,       // data that is not a decodable certificate
    ASN_E_OCTET_PIECE = -6988,           // an OCTET STRING piece has another tag or overruns
    ASN_E_NO_ROOM = -6997,               // a text does not fit its output
    ASN_E_OUT_OF_MEMORY = -7000          // a work area could not be allocated
};

// More levels of nesting than this are refused as malformed: real certificates,
// requests and PKCS#12 files stay far below it.
constexpr unsigned kAsnMaxDepth = 64;

// Universal tag numbers the library uses.
enum : uint32_t {
    ASN_BOOLEAN = 1,
    ASN_INTEGER = 2,
    ASN_BIT_STRING = 3,
    ASN_OCTET_STRING = 4,
    ASN_NULL = 5,
    ASN_OBJECT_IDENTIFIER = 6,
    ASN_UTF8_STRING = 12,
    ASN_SEQUENCE = 16,
    ASN_SET = 17,
    ASN_PRINTABLE_STRING = 19,
    ASN_T61_STRING = 20,
    ASN_IA5_STRING = 22,
    ASN_UTC_TIME = 23,
    ASN_GENERALIZED_TIME = 24,
    ASN_UNIVERSAL_STRING = 28,
    ASN_BMP_STRING = 30
};

enum : uint8_t { ASN_CLASS_UNIVERSAL = 0, ASN_CLASS_APPLICATION = 1, ASN_CLASS_CONTEXT = 2, ASN_CLASS_PRIVATE = 3 };

// A byte string; data is freed with the buffer only when owned.
struct ASNBuffer {
    uint32_t length;
    uint8_t *data;
    uint8_t owned;
};

// One node of a decoded or to-be-encoded tree.
struct ASNNode {
    ASNBuffer span;           // the whole encoding (decoded: view of the input; encoded: of the output)
    ASNBuffer contents;       // contents octets of a leaf (decoded constructed: all of its contents)
    uint32_t tag;             // tag number of the identifier octets
    uint8_t tagClass;         // ASN_CLASS_*
    uint8_t explicitTag;      // 1: context-specific, innerTag tells what it holds
    uint32_t innerTag;        // tag callers see when explicit; 16 for a decoded constructed node
    uint32_t contentLength;   // contents length from the DER length pass
    ASNNode *firstChild;
    ASNNode *nextSibling;
};

// Node tree.
int ASNNewNode(ASNNode **node);
int ASNFreeNode(ASNNode *node);
int ASNMakeSequence(ASNNode *node, unsigned n);
int ASNMakeSet(ASNNode *node, unsigned n);
int ASNPrependChildren(ASNNode *node, unsigned n);
ASNNode *ASNGetChild(const ASNNode *node, unsigned i);  // from 1
unsigned ASNCountChildren(const ASNNode *node);
int ASNAppendChild(ASNNode *parent, ASNNode *child);
int ASNCopyNode(const ASNNode *source, ASNNode *destination);
uint32_t ASNGetTag(const ASNNode *node);                // effective tag; 3000 for null
uint32_t ASNGetFlatLength(const ASNNode *node);         // 0xFFFFFFFF for null
uint8_t ASNGetByte(const ASNNode *node, uint32_t offset);
uint8_t ASNGetLeafByte(const ASNNode *node, uint32_t offset);
int ASNGetOctetString(const ASNNode *node, ASNBuffer *destination);
int ASNFlattenOctetString(const ASNNode *node, ASNBuffer *destination, uint32_t *position);

// Buffers.
int ASNAllocBuffer(ASNBuffer *buffer, uint32_t n);
int ASNFreeBuffer(ASNBuffer *buffer);
int ASNClearBuffer(ASNBuffer *buffer);
int ASNCopyBuffer(const ASNBuffer *source, ASNBuffer *destination);

// BER decoding into a tree of views into input; bytes after the first
// encoding are ignored (the root's span tells how many were used).  A
// primitive SEQUENCE or SET is refused with 3008.
int ASNDecodeBER(ASNBuffer input, ASNNode *node);

// DER encoding into a new owned buffer of exactly the encoded length.
int ASNEncodeDER(ASNNode *node, ASNBuffer *output);
int ASNComputeLengths(ASNNode *node, uint32_t *total);
unsigned ASNLengthOfLength(uint32_t length);
unsigned ASNLengthOfIdentifier(uint32_t tag);
bool ASNIsConstructedTag(const ASNNode *node);

#endif  // PKI_ASN_H

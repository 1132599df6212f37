// The certificate record and its accessors.
#include "x509.h"

#include "asn_values.h"
#include "oid.h"
#include "pkcs.h"
#include "x509_internal.h"

#include <cstring>
#include <initializer_list>
#include <memory>

namespace x509_internal {

// An extension is {identifier, value} or {identifier, critical, value}, so the child count tells
// where the value is. Null for any other count means malformed, and callers must test for it.
ASNNode *value_node(const ASNNode *extension) {
    switch (ASNCountChildren(extension)) {
    case 2: return ASNGetChild(extension, 2);
    case 3: return ASNGetChild(extension, 3);
    default: return nullptr;
    }
}

// With two children the flag is absent and takes its default, false. Any nonzero octet counts as
// true, as BER allows.
bool critical_flag(const ASNNode *extension) {
    return ASNCountChildren(extension) == 3 && ASNGetByte(ASNGetChild(extension, 2), 0) != 0;
}

// The first octet tells how many low bits of the last octet are unused, from 0 to 7. A lone 00 is
// the empty string and passes; a lone 03 fails because there is no octet to hold unused bits; 03
// A8 passes.
bool bit_string_contents(const ASNBuffer &contents) {
    if (contents.length < 1 || !contents.data) return false;
    const uint8_t unused = contents.data[0];
    return unused <= 7 && (unused == 0 || contents.length > 1);
}

// The record keeps the [3] wrapper; the SEQUENCE of extensions is its first child. Null when the
// certificate has none.
const ASNNode *extension_list(const X509CertificateData *record) {
    return record->extensions ? record->extensions->firstChild : nullptr;
}

}  // namespace x509_internal

using namespace x509_internal;

namespace {

// Sizes the stack array in X509FindExtensionByOID, which must refuse anything longer.
constexpr uint32_t kMaxOidOctets = 49;

struct NodeDeleter {
    void operator()(ASNNode *n) const { ASNFreeNode(n); }
};
using NodePtr = std::unique_ptr<ASNNode, NodeDeleter>;

// A new node holding a deep copy of source.
int copy_of(const ASNNode *source, ASNNode **out) {
    *out = nullptr;
    // Callers pass a next sibling without testing it first, so a missing field is reported here.
    if (!source) return ASN_E_ARGUMENT;
    ASNNode *copy = nullptr;
    if (int rc = ASNNewNode(&copy)) return rc;
    *out = copy;  // the record takes even a partial copy, and frees it
    return ASNCopyNode(source, copy);
}

// Decodes every extension value into the first child of its value node.
int decode_extension_values(ASNNode *extensions) {
    ASNNode *list = extensions->firstChild;
    if (!list) return ASN_OK;
    for (ASNNode *ext = list->firstChild; ext; ext = ext->nextSibling) {
        ASNNode *value = value_node(ext);
        // The decoded value is about to become the first child, so a value node that already has
        // one, such as a constructed string, is refused instead of having its child overwritten.
        if (!value || value->firstChild) return ASN_E_MALFORMED;
        ASNNode *decoded = nullptr;
        if (int rc = ASNNewNode(&decoded)) return rc;
        if (int rc = ASNDecodeBER(value->contents, decoded)) {
            ASNFreeNode(decoded);
            return rc;
        }
        // The raw octets stay in contents beside the decoded child, which is how fill_extension
        // can offer both.
        value->firstChild = decoded;
    }
    return ASN_OK;
}

// The value and decoded pointers lead into the record, so they end with it.
int fill_extension(const ASNNode *ext, uint32_t id, X509Extension *out) {
    const ASNNode *value = value_node(ext);
    if (!value) return ASN_E_MALFORMED;
    out->oid = id;
    out->critical = critical_flag(ext) ? 1 : 0;
    out->length = value->contents.length;
    out->value = value->contents.data;
    out->decoded = value->firstChild;
    return ASN_OK;
}

// Whether element may follow the subject public key (RFC 5280 4.1) where
// the element before it has the context tag number previous (0 for the
// key): issuerUniqueID [1] and subjectUniqueID [2], implicitly tagged and so
// primitive, holding a BIT STRING's contents, then extensions [3], an
// explicit tag around exactly one SEQUENCE; each at most once and in that
// order.  Any other class, form or content would be read as one of them by
// its tag number alone, and a second list inside [3] would go unseen by
// every check, which reads the first.
bool trailing_element_allowed(const ASNNode *element, uint32_t previous) {
    // Requiring a rising tag gives both the order and the at-most-once rule. Tags 1, 3 pass as 0 <
    // 1 < 3; 2, 1 fails at the 1, and 3, 3 at the second 3.
    if (element->tagClass != ASN_CLASS_CONTEXT || element->tag <= previous) return false;
    switch (element->tag) {
    case 1:
    case 2:
        // Implicit tagging replaces the BIT STRING tag, so the contents are tested for that form
        // instead.
        return element->innerTag != ASN_SEQUENCE && !element->firstChild && bit_string_contents(element->contents);
    case 3: {
        const ASNNode *list = element->firstChild;
        return element->innerTag == ASN_SEQUENCE && list && !list->nextSibling &&
               list->tagClass == ASN_CLASS_UNIVERSAL && list->explicitTag == 0 && list->tag == ASN_SEQUENCE;
    }
    default: return false;
    }
}

// The version of a TBSCertificate from its first field: 0 when the [0]
// element is absent.
int read_version(const ASNNode *first_field, uint32_t *version) {
    *version = 0;
    // Without a version the first field is the serial number, whose INTEGER tag is 2. The number
    // read is the encoded one: 0 for version 1, 2 for version 3.
    if (first_field->tag != 0) return ASN_OK;
    return ASNGetInteger(first_field->firstChild, version);
}

// Copies the leaves depth first, so nested segments join in their written order. The caller must
// provide room for the flat length of the node. Segments of 2 and 1 bytes move position from 0 to
// 2 to 3.
void copy_segments(const ASNNode *node, uint8_t *out, uint32_t *position) {
    if (!node->firstChild) {
        // An empty segment may have no data pointer, and memcpy must not be given null.
        if (node->contents.length) std::memcpy(out + *position, node->contents.data, node->contents.length);
        *position += node->contents.length;
        return;
    }
    for (const ASNNode *c = node->firstChild; c; c = c->nextSibling) copy_segments(c, out, position);
}

// Makes every attribute value of name that came as a constructed (BER)
// string one primitive string of the joined segments, so that the name
// accessors see its bytes as they see those of a primitive value.  The DER
// of the name does not change.
int join_constructed_values(ASNNode *name) {
    for (ASNNode *rdn = name ? name->firstChild : nullptr; rdn; rdn = rdn->nextSibling) {
        for (ASNNode *attribute = rdn->firstChild; attribute; attribute = attribute->nextSibling) {
            ASNNode *value = ASNGetChild(attribute, 2);
            // Children under a universal tag other than SEQUENCE or SET mean a string sent in
            // segments; everything else is left as it is.
            if (!value || !value->firstChild || value->tagClass != ASN_CLASS_UNIVERSAL ||
                value->tag == ASN_SEQUENCE || value->tag == ASN_SET)
                continue;
            const uint32_t length = ASNGetFlatLength(value);  // nested segments too
            // This value is the failure mark of the length function, not a size to allocate.
            if (length == 0xFFFFFFFFu) return ASN_E_LENGTH;
            ASNBuffer joined{};
            if (int rc = ASNAllocBuffer(&joined, length)) return rc;
            uint32_t position = 0;
            // The segments are read here, so they can be freed only after this step.
            copy_segments(value, joined.data, &position);
            for (ASNNode *c = value->firstChild; c;) {
                // The link is saved first because the node that holds it is about to be freed.
                ASNNode *next = c->nextSibling;
                ASNFreeNode(c);
                c = next;
            }
            value->firstChild = nullptr;
            ASNFreeBuffer(&value->contents);
            // The node takes over the joined buffer; nothing else frees it.
            value->contents = joined;
            value->innerTag = 0;
        }
    }
    return ASN_OK;
}

}  // namespace

// Walks the to-be-signed fields in their fixed order and stores copies, so the caller may free its
// tree afterwards. On failure the record is partly filled, but each pointer is null or owned, so
// X509FreeCertificateData can release it.
int X509FillCertificateData(const ASNNode *certificate, X509CertificateData *record) {
    if (!certificate || !record) return ASN_E_ARGUMENT;
    // Old pointers are overwritten, not freed, so a filled record must be released before it is
    // used again.
    record->tree = record->serialNumber = record->subject = record->issuer = nullptr;
    record->subjectUniqueID = record->issuerUniqueID = record->extensions = nullptr;
    record->publicKey = nullptr;

    if (int rc = copy_of(certificate, &record->tree)) return rc;
    // The copy keeps the contents octets the certificate came in, so that
    // its signature is checked over the to-be-signed octets received.
    if (certificate->firstChild && certificate->contents.data && certificate->contents.length)
        if (int rc = ASNCopyBuffer(&certificate->contents, &record->tree->contents)) return rc;
    const ASNNode *tbs = ASNGetChild(certificate, 1);
    const ASNNode *field = tbs ? tbs->firstChild : nullptr;
    if (!field) return ASN_E_ARGUMENT;

    uint32_t version = 0;  // must read; the fields after the key do not depend on it
    if (int rc = read_version(field, &version)) return rc;
    // Steps over the version only when it is there, so that field is the serial number in both
    // layouts.
    if (field->tag == 0) field = field->nextSibling;
    // A missing serial number fails inside copy_of, which is why field can be followed on the next
    // line without a test.
    if (int rc = copy_of(field, &record->serialNumber)) return rc;
    field = field->nextSibling;  // the signature algorithm
    if (!field || !(field = field->nextSibling)) return ASN_E_ARGUMENT;
    if (int rc = copy_of(field, &record->issuer)) return rc;
    if (int rc = join_constructed_values(record->issuer)) return rc;

    const ASNNode *validity = field->nextSibling;
    if (!validity) return ASN_E_ARGUMENT;
    if (int rc = ASNGetUTCTime(ASNGetChild(validity, 1), &record->notBefore)) return rc;
    if (int rc = ASNGetUTCTime(ASNGetChild(validity, 2), &record->notAfter)) return rc;
    // This also proves that the subject exists, which the step to the key info below depends on.
    if (int rc = copy_of(validity->nextSibling, &record->subject)) return rc;
    if (int rc = join_constructed_values(record->subject)) return rc;

    const ASNNode *key_info = validity->nextSibling->nextSibling;
    if (!key_info) return ASN_E_ARGUMENT;
    uint32_t algorithm = 0;
    if (int rc = ASNGetOID(ASNGetChild(ASNGetChild(key_info, 1), 1), &algorithm)) return rc;
    if (algorithm != kOidRsaEncryption) return ASN_E_UNSUPPORTED;
    if (B_CreateKeyObject(&record->publicKey) != 0) return ASN_E_MEMORY;
    // The record already owns the key object, so a failed decode leaves it for
    // X509FreeCertificateData.
    if (int rc = X509DecodePublicKey(ASNGetChild(key_info, 2), record->publicKey)) return rc;

    // The unique identifiers and extensions are read whatever the version
    // (RFC 5280 4.1.2.9 gives extensions to version 3 only), as other
    // readers take them: a version 1 certificate that carries extensions is
    // judged by them.
    uint32_t previous = 0;
    for (const ASNNode *extra = key_info->nextSibling; extra; extra = extra->nextSibling) {
        // Passing this test leaves only tags 1, 2 and 3, so the last arm of the slot choice means
        // 3. As no tag repeats, no slot is filled twice and no copy is lost.
        if (!trailing_element_allowed(extra, previous)) return ASN_E_UNSUPPORTED;
        previous = extra->tag;
        ASNNode **slot = extra->tag == 1 ? &record->issuerUniqueID
                         : extra->tag == 2 ? &record->subjectUniqueID
                                           : &record->extensions;
        if (int rc = copy_of(extra, slot)) return rc;
    }
    // Decoding works on the record's own copy and leaves the caller's certificate unchanged.
    return record->extensions ? decode_extension_values(record->extensions) : ASN_OK;
}

// The decoded tree is temporary, since the record keeps copies. A decoding failure returns before
// the record is touched, so a caller that frees the record after a failure must have initialised
// it.
int X509ParseCertificateData(const ASNBuffer *der, X509CertificateData *record) {
    if (!der || !der->data || !record) return ASN_E_ARGUMENT;
    ASNNode *raw = nullptr;
    if (int rc = ASNNewNode(&raw)) return rc;
    NodePtr tree(raw);
    if (int rc = ASNDecodeBER(*der, tree.get())) return rc;
    return X509FillCertificateData(tree.get(), record);
}

// Attribute and extension results taken from the record point into these trees and are invalid
// afterwards. Each tree slot is set to null, so a second call passes over it.
int X509FreeCertificateData(X509CertificateData *record) {
    if (!record) return ASN_E_ARGUMENT;
    for (ASNNode **slot : {&record->tree, &record->serialNumber, &record->subject, &record->issuer,
                           &record->subjectUniqueID, &record->issuerUniqueID, &record->extensions}) {
        if (*slot) ASNFreeNode(*slot);
        *slot = nullptr;
    }
    B_DestroyKeyObject(&record->publicKey);
    record->publicKey = nullptr;
    return ASN_OK;
}

// Returns 0 for equal encodings. The nodes themselves are encoded, not scratch copies as in
// EncodeDetached, so earlier pointers into their contents should not be relied on.
int ASNCompareDER(ASNNode *a, ASNNode *b) {
    ASNBuffer first{}, second{};
    int rc = ASNEncodeDER(a, &first);
    if (rc == ASN_OK) rc = ASNEncodeDER(b, &second);
    // Lengths are compared first, which keeps memcmp inside both buffers.
    if (rc == ASN_OK)
        rc = first.length == second.length && std::memcmp(first.data, second.data, first.length) == 0
                 ? ASN_OK
                 : ASN_E_DIFFERENT;
    // Both buffers start empty, so this cleanup also serves the case where the first encoding
    // failed.
    ASNFreeBuffer(&first);
    ASNFreeBuffer(&second);
    return rc;
}

// Adds one {identifier, value} pair to the node and makes the node a SET. Calling it again on the
// same node gives one name component with several attributes.
int X509BuildNameComponent(ASNNode *node, uint32_t id, uint32_t tag, const ASNBuffer *value) {
    if (!node || !value) return ASN_E_ARGUMENT;
    ASNNode *raw = nullptr;
    if (int rc = ASNNewNode(&raw)) return rc;
    NodePtr attribute(raw);
    if (int rc = ASNMakeSequence(attribute.get(), 2)) return rc;
    if (int rc = ASNSetOID(id, ASNGetChild(attribute.get(), 1))) return rc;
    if (int rc = ASNSetPrimitive(value, ASNGetChild(attribute.get(), 2), tag)) return rc;
    // The pair is complete by now, so a failure above leaves the node unchanged. From here the
    // node owns it.
    ASNAppendChild(node, attribute.release());
    node->tag = ASN_SET;
    node->explicitTag = 0;
    node->tagClass = ASN_CLASS_UNIVERSAL;
    return ASN_OK;
}

// Counts across all components, the same flat numbering that X509GetNameAttribute uses.
int X509CountNameAttributes(const X509CertificateData *record, uint32_t *count) {
    if (!record || !count) return ASN_E_ARGUMENT;
    uint32_t n = 0;
    for (const ASNNode *rdn = record->subject ? record->subject->firstChild : nullptr; rdn; rdn = rdn->nextSibling)
        n += ASNCountChildren(rdn);
    *count = n;
    return ASN_OK;
}

// The index runs over all attributes, while rdn_number tells which component holds the one found.
// With components of 1, 2 and 1 attributes, index 2 is the second attribute of component 1. The
// value points into the record.
int X509GetNameAttribute(const X509CertificateData *record, uint32_t index, X509NameAttribute *out) {
    if (!record || !out) return ASN_E_ARGUMENT;
    uint32_t rdn_number = 0;
    for (const ASNNode *rdn = record->subject ? record->subject->firstChild : nullptr; rdn;
         rdn = rdn->nextSibling, ++rdn_number) {
        for (const ASNNode *attribute = rdn->firstChild; attribute; attribute = attribute->nextSibling) {
            // Counts down once per attribute and stops when it was zero beforehand; for index 2
            // that is the third attribute visited.
            if (index-- != 0) continue;
            uint32_t id = 0;
            if (int rc = ASNGetOID(ASNGetChild(attribute, 1), &id)) return rc;
            const ASNNode *value = ASNGetChild(attribute, 2);
            if (!value) return ASN_E_MALFORMED;
            *out = X509NameAttribute{id, rdn_number, value->tag, value->contents.length, value->contents.data};
            return ASN_OK;
        }
    }
    return ASN_E_NOT_FOUND;
}

// Returns the first match. An error from an earlier attribute, an unknown identifier included,
// ends the search with that code.
int X509FindNameAttribute(const X509CertificateData *record, uint32_t id, X509NameAttribute *out) {
    if (!record || !out) return ASN_E_ARGUMENT;
    uint32_t count = 0;
    if (int rc = X509CountNameAttributes(record, &count)) return rc;
    for (uint32_t i = 0; i < count; ++i) {
        X509NameAttribute attribute{};
        if (int rc = X509GetNameAttribute(record, i, &attribute)) return rc;
        if (attribute.oid == id) {
            *out = attribute;
            return ASN_OK;
        }
    }
    return ASN_E_NOT_FOUND;
}

int X509FindExtension(const X509CertificateData *record, uint32_t id, X509Extension *out) {
    if (!record || !out) return ASN_E_ARGUMENT;
    const ASNNode *list = extension_list(record);
    if (!list) return ASN_E_NOT_FOUND;
    for (const ASNNode *ext = list->firstChild; ext; ext = ext->nextSibling) {
        uint32_t ext_id = 0;
        int rc = ASNGetOID(ASNGetChild(ext, 1), &ext_id);
        // An identifier outside the table cannot equal the id sought, so the search goes on; other
        // errors stop it.
        if (rc == ASN_E_UNKNOWN_OID) continue;
        if (rc != ASN_OK) return rc;
        // The first match wins when an identifier occurs twice.
        if (ext_id == id) return fill_extension(ext, id, out);
    }
    return ASN_E_NOT_FOUND;
}

int X509GetVersion(const X509CertificateData *record, uint32_t *version) {
    if (!record || !version) return ASN_E_ARGUMENT;
    const ASNNode *tbs = ASNGetChild(record->tree, 1);
    if (!tbs || !tbs->firstChild) return ASN_E_ARGUMENT;
    return read_version(tbs->firstChild, version);
}

int X509ReadBasicConstraints(const ASNNode *decoded, X509BasicConstraints *out) {
    if (!decoded || !out) return ASN_E_ARGUMENT;
    *out = X509BasicConstraints{};
    if (ASNGetTag(decoded) != ASN_SEQUENCE) return ASN_E_MALFORMED;
    // BasicConstraints ::= SEQUENCE {cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL}
    const ASNNode *element = decoded->firstChild;
    // The flag may be left out, in which case ca stays 0 and the same element is tried as the path
    // length.
    if (element && ASNGetTag(element) == ASN_BOOLEAN) {
        out->ca = ASNGetByte(element, 0) != 0 ? 1 : 0;
        element = element->nextSibling;
    }
    if (!element) return ASN_OK;
    if (ASNGetTag(element) != ASN_INTEGER) return ASN_E_MALFORMED;
    if (int rc = ASNGetInteger(element, &out->pathLen)) return rc;
    // Set only after a successful read, so a limit of 0 can be told from no limit.
    out->hasPathLen = 1;
    return ASN_OK;
}

// The first data octet fills bits 0 to 7 of the result and the second bits 8 to 15, each keeping
// its own bit order. Contents 05 A0 give 0xA0, named bits 0 and 2; contents 07 00 80 give 0x8000,
// named bit 8.
int X509ReadNamedBits(const ASNNode *decoded, uint32_t *bits) {
    if (!decoded || !bits) return ASN_E_ARGUMENT;
    *bits = 0;
    // A named bit list: the unused-bits octet, then the bits from the top of
    // each octet (X.690 8.6); DER drops trailing zero bits.
    const ASNBuffer &contents = decoded->contents;
    if (ASNGetTag(decoded) != ASN_BIT_STRING || decoded->firstChild || !bit_string_contents(contents))
        return ASN_E_MALFORMED;
    const uint8_t unused = contents.data[0];
    // Octets after the second are ignored, so a longer list still reads.
    for (uint32_t i = 1; i < contents.length && i <= 2; ++i) {
        uint8_t octet = contents.data[i];
        // Only the last octet has unused bits. With 5 unused the mask is 0xE0, which drops stray
        // low bits that BER permits.
        if (i + 1 == contents.length) octet &= static_cast<uint8_t>(0xFF << unused);
        *bits |= static_cast<uint32_t>(octet) << (8 * (i - 1));
    }
    return ASN_OK;
}

bool X509IsSelfIssued(const X509CertificateData *record) {
    return record && ASNCompareDER(record->issuer, record->subject) == 0;
}

// The names are compared first, so the costlier signature check runs only when they match.
bool X509IsSelfSigned(const X509CertificateData *record) {
    return X509IsSelfIssued(record) && X509VerifySignature(record->tree, record->publicKey) == 0;
}

// Mode 0 takes the identifier as text and mode 1 as its encoded octets, such as 55 1D 13 for
// 2.5.29.19. Matching on octets also finds extensions whose identifiers are not in the table.
int X509FindExtensionByOID(const X509CertificateData *record, const ASNBuffer *identifier, int mode,
                           X509Extension *out) {
    if (!out) return ASN_E_ARGUMENT;
    *out = X509Extension{};
    if (!record || !identifier || !identifier->data || (mode != 0 && mode != 1)) return ASN_E_ARGUMENT;
    uint8_t wanted[kMaxOidOctets];
    uint32_t wanted_length = 0;
    if (mode == 0) {
        if (ASNOIDTextToBytes(reinterpret_cast<const char *>(identifier->data), identifier->length, kMaxOidOctets,
                              wanted, &wanted_length) != 0)
            return ASN_E_UNKNOWN_OID;
    } else {
        // A longer identifier would overrun the array, so it is reported as not found without a
        // search.
        if (identifier->length > kMaxOidOctets) return ASN_E_NOT_FOUND;
        wanted_length = identifier->length;
        std::memcpy(wanted, identifier->data, wanted_length);
    }
    const ASNNode *list = extension_list(record);
    for (const ASNNode *ext = list ? list->firstChild : nullptr; ext; ext = ext->nextSibling) {
        const ASNNode *ext_id = ASNGetChild(ext, 1);
        if (!ext_id || ASNGetTag(ext_id) != ASN_OBJECT_IDENTIFIER) return ASN_E_MALFORMED;
        // The zero-length test keeps memcmp away from pointers that may be null.
        if (ext_id->contents.length != wanted_length ||
            (wanted_length && std::memcmp(ext_id->contents.data, wanted, wanted_length) != 0))
            continue;
        uint32_t id = 0;
        int rc = ASNGetOID(ext_id, &id);
        if (rc != ASN_OK && rc != ASN_E_UNKNOWN_OID) return rc;
        if (int fill = fill_extension(ext, id, out)) return fill;
        if (rc == ASN_E_UNKNOWN_OID) {
            // The error code stands in for the missing id, so the caller still gets the value and
            // can see that the identifier is unknown.
            out->oid = ASN_E_UNKNOWN_OID;
        }
        return ASN_OK;
    }
    return ASN_E_NOT_FOUND;
}

int X509CountExtensions(const X509CertificateData *record, uint32_t *count) {
    if (!record || !count) return ASN_E_ARGUMENT;
    *count = ASNCountChildren(extension_list(record));
    return ASN_OK;
}

int X509GetExtension(const X509CertificateData *record, uint32_t index, X509Extension *out) {
    if (!record || !out) return ASN_E_ARGUMENT;
    // The index starts at 0, but child numbers start at 1.
    const ASNNode *ext = ASNGetChild(extension_list(record), index + 1);
    // The highest index wraps to child number 0 above, so it is refused whatever that lookup
    // returned.
    if (!ext || index == 0xFFFFFFFFu) return ASN_E_NOT_FOUND;
    uint32_t id = 0;
    // Unlike X509FindExtensionByOID, an unknown identifier is returned as an error here and out is
    // left unfilled.
    if (int rc = ASNGetOID(ASNGetChild(ext, 1), &id)) return rc;
    return fill_extension(ext, id, out);
}

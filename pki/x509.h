// X.509 certificates (RFC 5280): the parsed certificate record, its name
// attribute and extension accessors, DER comparison of two trees and the
// builder of one name component.
#ifndef PKI_X509_H
#define PKI_X509_H

#include "asn.h"
#include "cryptokit.h"

#include <cstdint>

// A parsed certificate.  It owns its trees and key object and does not
// depend on the bytes it was parsed from.
struct X509CertificateData {
    ASNNode *tree;             // the whole Certificate; its contents are the octets received
    ASNNode *serialNumber;     // INTEGER
    ASNNode *subject;          // Name
    ASNNode *issuer;           // Name
    B_KEY_OBJ publicKey;       // the subject's RSA public key
    uint32_t notBefore;        // seconds since 1970 UTC
    uint32_t notAfter;
    ASNNode *subjectUniqueID;  // the [2] element, or null
    ASNNode *issuerUniqueID;   // the [1] element, or null
    ASNNode *extensions;       // the [3] element, or null; each extnValue carries its decoded value as first child
};

// One attribute of a Name; value is a view into the record.
struct X509NameAttribute {
    uint32_t oid;     // OIDTable id of the attribute type
    uint32_t rdn;     // its RelativeDistinguishedName, from 0
    uint32_t tag;     // tag number of the value (19, 20, 22, 30 ...)
    uint32_t length;
    const uint8_t *value;
};

// One extension; views into the record.
struct X509Extension {
    uint32_t oid;       // OIDTable id of extnID
    uint32_t critical;  // 0 or 1
    uint32_t length;    // extnValue contents: the DER of the value
    const uint8_t *value;
    ASNNode *decoded;   // the decoded value
};

// Parses one DER certificate into record, whose tree and key fields must be
// free.  On failure the record keeps what was filled; release it with
// X509FreeCertificateData either way.
[[nodiscard]] int X509ParseCertificateData(const ASNBuffer *der, X509CertificateData *record);
[[nodiscard]] int X509FillCertificateData(const ASNNode *certificate, X509CertificateData *record);
// Frees the record's trees and key and leaves them null; 3000 for null.
int X509FreeCertificateData(X509CertificateData *record);

// 0 when the DER encodings of a and b are equal, 3014 when they differ.
[[nodiscard]] int ASNCompareDER(ASNNode *a, ASNNode *b);

// Appends SEQUENCE {OID of id, primitive of tag holding value} to node and
// makes node a SET: one RelativeDistinguishedName.
[[nodiscard]] int X509BuildNameComponent(ASNNode *node, uint32_t id, uint32_t tag, const ASNBuffer *value);

// Accessors of the attributes of the record's subject field.
[[nodiscard]] int X509CountNameAttributes(const X509CertificateData *record, uint32_t *count);
[[nodiscard]] int X509GetNameAttribute(const X509CertificateData *record, uint32_t index, X509NameAttribute *out);
[[nodiscard]] int X509FindNameAttribute(const X509CertificateData *record, uint32_t id, X509NameAttribute *out);

// The version field of the record's certificate: 0 for version 1 (no
// field), 2 for version 3.  0 with *version set, or the codec's code.
[[nodiscard]] int X509GetVersion(const X509CertificateData *record, uint32_t *version);

// A BasicConstraints value (RFC 5280 4.2.1.9).
struct X509BasicConstraints {
    uint32_t ca;          // 1 when cA is TRUE (FALSE when absent)
    uint32_t hasPathLen;  // 1 when pathLenConstraint is present
    uint32_t pathLen;
};
// Reads the decoded value of a basicConstraints extension (the decoded
// member of its X509Extension).  0 with out filled; 3000 for null, 3008 for
// a value that is not a SEQUENCE or whose elements are not BOOLEAN and
// INTEGER in that order, or the INTEGER's code.
[[nodiscard]] int X509ReadBasicConstraints(const ASNNode *decoded, X509BasicConstraints *out);

// The named bits of a KeyUsage or NetscapeCertType BIT STRING (the decoded
// member of its X509Extension): bit 0 of the list (digitalSignature, SSL
// client) is 0x80, bit 7 is 0x01, bit 8 (decipherOnly) 0x8000; bits past
// the second octet are not read.  0 with *bits; 3000 for null, 3008 for a
// value that is not a primitive BIT STRING or whose unused-bits count is
// wrong.
[[nodiscard]] int X509ReadNamedBits(const ASNNode *decoded, uint32_t *bits);

// KeyUsage bits (RFC 5280 4.2.1.3) and NetscapeCertType bits, as
// X509ReadNamedBits gives them.
enum : uint32_t {
    kX509KeyUsageDigitalSignature = 0x80,
    kX509KeyUsageKeyEncipherment = 0x20,
    kX509KeyUsageKeyAgreement = 0x08,
    kX509KeyUsageKeyCertSign = 0x04,
    kX509NetscapeSslClient = 0x80,
    kX509NetscapeSslServer = 0x40,
    kX509NetscapeSslCa = 0x04,
};

// Whether the certificate is self-issued: its issuer and subject names are
// the same (RFC 5280 6.1), as a root's and a re-keyed CA's are.
[[nodiscard]] bool X509IsSelfIssued(const X509CertificateData *record);

// Whether the certificate is self-signed: self-issued, and its signature
// verifies with its own public key.  A self-issued certificate that is not
// self-signed is a CA's key rollover (its new key under the name, signed by
// the old) and needs an issuer of its own.
[[nodiscard]] bool X509IsSelfSigned(const X509CertificateData *record);

// Extensions: by OIDTable id, by identifier (mode 0: NUL-terminated dotted
// text; mode 1: DER contents octets), by position.
[[nodiscard]] int X509FindExtension(const X509CertificateData *record, uint32_t id, X509Extension *out);
[[nodiscard]] int X509FindExtensionByOID(const X509CertificateData *record, const ASNBuffer *identifier, int mode,
                                         X509Extension *out);
[[nodiscard]] int X509CountExtensions(const X509CertificateData *record, uint32_t *count);
[[nodiscard]] int X509GetExtension(const X509CertificateData *record, uint32_t index, X509Extension *out);

#endif  // PKI_X509_H

// Object identifiers: the OID table that the library names identifiers by,
// the OBJECT IDENTIFIER setter and getters, and conversions between DER
// contents octets and dotted text (X.690 8.19).
#ifndef PKI_OID_H
#define PKI_OID_H

#include "asn.h"

#include <cstdint>

// The largest arc accepted in either direction; a larger one is refused.
constexpr uint32_t kOidMaxArc = 0x7FFFFFFFu;

// One known identifier.  The layout is read directly by other subsystems.
struct OIDTableEntry {
    uint32_t id;      // 0 ends an entry array
    ASNBuffer der;    // DER contents octets (no tag, no length); a view, owned 0
    const char *name;
};

// The table is a list of entry arrays, walked in order; the first match wins.
struct OIDTableNode {
    const OIDTableNode *next;
    const OIDTableEntry *entries;
};

// Head of the list: ids 4 to 71, then ids 72 to 101.
extern const OIDTableNode *const OIDTable;

// The table ids the library names in code.
enum : uint32_t {
    kOidRsaEncryption = 4,
    kOidMd2WithRsa = 5,
    kOidMd5WithRsa = 7,
    kOidSha1WithRsa = 8,
    kOidPbeMd2Des = 10,
    kOidPbeMd5Des = 11,
    kOidEmailAddress = 12,
    kOidCommonName = 21,
    kOidCountryName = 24,
    kOidLocalityName = 25,
    kOidStateProvinceName = 26,
    kOidOrganizationName = 28,
    kOidOrganizationalUnitName = 29,
    kOidKeyUsage = 51,
    kOidBasicConstraints = 52,
    kOidAuthorityKeyId = 53,
    kOidSubjectKeyId = 54,
    kOidExtendedKeyUsage = 58,
    kOidNetscapeCertSequence = 59,
    kOidNetscapeCertType = 60,
    kOidCrlBag = 81,
    kOidSecretBag = 82,
    kOidSafeContentsBag = 83,
    kOidFriendlyName = 84,
    kOidLocalKeyId = 85,
    kOidX509Certificate = 88,
    kOidSdsiCertificate = 89,
    kOidData = 91,
    kOidSignedData = 92,
    kOidEnvelopedData = 93,
    kOidSignedAndEnvelopedData = 94,
    kOidDigestedData = 95,
    kOidEncryptedData = 96,
    kOidSha1 = 100,
};

// Entry lookups: 0 and *entry set, 3000 for a null argument, 3009 when no
// entry matches (DER: same length and bytes).
[[nodiscard]] int ASNFindOIDByDER(const ASNBuffer *der, const OIDTableEntry **entry);
[[nodiscard]] int ASNFindOIDById(uint32_t id, const OIDTableEntry **entry);

// Table id of an OBJECT IDENTIFIER node: 0; 3000 for a null argument or an
// effective tag other than 6; 3009 when it is not in the table (*id untouched).
[[nodiscard]] int ASNGetOID(const ASNNode *node, uint32_t *id);

// Makes the node an OBJECT IDENTIFIER whose contents view the table's octets
// (not copied): 0; 3000 for a null node; 3009 for an unknown id (node unchanged).
[[nodiscard]] int ASNSetOID(uint32_t id, ASNNode *node);

// Dotted text of DER contents octets, NUL-terminated in text[text_size].
// *text_len gets the text's length without the NUL, also when the area is
// too small (so a call with text null measures).  0; 3000 for a null
// argument; 3008 for no octets, a truncated last arc, an arc above
// kOidMaxArc or a text whose length does not fit 32 bits; 3010 when text_size does not hold the text and its NUL.
[[nodiscard]] int ASNOIDBytesToText(const uint8_t *der, uint32_t der_len, char *text, uint32_t text_size,
                                    uint32_t *text_len);

// Writes value in decimal (no NUL) before end; returns the position after
// it, or null when it does not fit.
char *ASNWriteDecimal(char *position, char *end, uint32_t value);

// DER contents octets of dotted text.  The text ends at text_len or at a
// NUL, whichever comes first; one trailing "." is accepted.  0 and *out_len;
// 3000 for a null argument, an arc that is not a decimal number or exceeds
// kOidMaxArc, a character other than "." after an arc, fewer than two arcs,
// or more than max_len octets; -1 when the first arc is above 2 or the
// second is 40 or more.
[[nodiscard]] int ASNOIDTextToBytes(const char *text, uint32_t text_len, uint32_t max_len, uint8_t *out,
                                    uint32_t *out_len);

// Writes value in base 128, most significant group first, bit 8 set on every
// octet but the last; flag is OR'ed into the last octet (0 ends an arc).
// Returns the position after it, or null when end is reached.
uint8_t *ASNWriteBase128(uint8_t *position, uint32_t value, uint8_t flag, uint8_t *end);

// Dotted text of a table entry as a new owned buffer whose length counts the
// NUL: 0; 3000 for a null output; 3004; 3009 for an unknown id.
[[nodiscard]] int ASNOIDIdToText(uint32_t id, ASNBuffer *text);

// Dotted text of an OBJECT IDENTIFIER node as a new owned buffer whose
// length counts the NUL, sized from the node's octets: 0; 3000 for a null
// argument or an effective tag other than 6; 3004; 3008 as ASNOIDBytesToText.
[[nodiscard]] int ASNOIDToText(const ASNNode *node, ASNBuffer *text);

#endif  // PKI_OID_H

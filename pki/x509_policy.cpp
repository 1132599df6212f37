// Policies on the certificate record: who may issue, the SSL purposes, the
// extension checks.
#include "x509_policy.h"

#include "asn_values.h"
#include "oid.h"
#include "x509_internal.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

using namespace x509_internal;

namespace {

// The named bits of the extension id of record: 0 with *present and *bits;
// 0 with *present false when there is none; 3008 when it cannot be read.
int extension_bits(const X509CertificateData *record, uint32_t id, bool *present, uint32_t *bits) {
    *present = false;
    *bits = 0;
    X509Extension extension{};
    const int found = X509FindExtension(record, id, &extension);
    if (found == ASN_E_NOT_FOUND) return ASN_OK;
    if (found != ASN_OK) return ASN_E_MALFORMED;
    *present = true;
    return X509ReadNamedBits(extension.decoded, bits) == ASN_OK ? ASN_OK : ASN_E_MALFORMED;
}

// KeyPurposeId contents octets (RFC 5280 4.2.1.12): id-kp-serverAuth
// 1.3.6.1.5.5.7.3.1, id-kp-clientAuth 1.3.6.1.5.5.7.3.2, Netscape's
// server-gated crypto 2.16.840.1.113730.4.1 and Microsoft's
// 1.3.6.1.4.1.311.10.3.3.
constexpr uint8_t kServerAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
constexpr uint8_t kClientAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
constexpr uint8_t kNetscapeSgc[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x04, 0x01};
constexpr uint8_t kMicrosoftSgc[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0A, 0x03, 0x03};

struct KeyPurpose {
    const uint8_t *der;
    uint32_t length;
    int role;
};
const KeyPurpose kSslPurposes[] = {
    {kServerAuth, sizeof kServerAuth, X509_SSL_SERVER},
    {kNetscapeSgc, sizeof kNetscapeSgc, X509_SSL_SERVER},
    {kMicrosoftSgc, sizeof kMicrosoftSgc, X509_SSL_SERVER},
    {kClientAuth, sizeof kClientAuth, X509_SSL_CLIENT},
};

// Whether an extendedKeyUsage value (SEQUENCE OF KeyPurposeId) allows role.
bool purposes_allow(const ASNNode *decoded, int role) {
    if (!decoded || ASNGetTag(decoded) != ASN_SEQUENCE) return false;
    bool allowed = false;
    for (const ASNNode *purpose = decoded->firstChild; purpose; purpose = purpose->nextSibling) {
        if (ASNGetTag(purpose) != ASN_OBJECT_IDENTIFIER || purpose->firstChild) return false;
        for (const KeyPurpose &known : kSslPurposes)
            if (known.role == role && purpose->contents.length == known.length &&
                std::memcmp(purpose->contents.data, known.der, known.length) == 0)
                allowed = true;
    }
    return allowed;
}

// 0 when the certificate carries no extendedKeyUsage or one that allows
// role; -6986 when it does not or cannot be read.
int check_extended_usage(const X509CertificateData *cert, int role) {
    X509Extension purposes{};
    const int found = X509FindExtension(cert, kOidExtendedKeyUsage, &purposes);
    if (found == ASN_E_NOT_FOUND) return ASN_OK;
    if (found != ASN_OK || !purposes_allow(purposes.decoded, role)) return ASN_E_NO_ISSUER;
    return ASN_OK;
}

bool valid_role(int role) { return role == X509_SSL_SERVER || role == X509_SSL_CLIENT; }

}  // namespace

int X509CheckIssuer(const X509CertificateData *issuer, int trustAnchor, uint32_t intermediates) {
    if (!issuer) return ASN_E_ARGUMENT;
    X509Extension extension{};
    X509BasicConstraints constraints{};
    const int found = X509FindExtension(issuer, kOidBasicConstraints, &extension);
    if (found == ASN_OK) {
        if (X509ReadBasicConstraints(extension.decoded, &constraints) != ASN_OK || !constraints.ca)
            return ASN_E_NO_ISSUER;
    } else if (found != ASN_E_NOT_FOUND || !trustAnchor) {
        return ASN_E_NO_ISSUER;
    }
    if (!trustAnchor) {
        uint32_t version = 0;
        if (X509GetVersion(issuer, &version) != ASN_OK || version != 2) return ASN_E_NO_ISSUER;
    }
    bool has_usage = false;
    uint32_t usage = 0;
    if (extension_bits(issuer, kOidKeyUsage, &has_usage, &usage) != ASN_OK) return ASN_E_NO_ISSUER;
    if (has_usage && !(usage & kX509KeyUsageKeyCertSign)) return ASN_E_NO_ISSUER;
    if (constraints.hasPathLen && intermediates > constraints.pathLen) return ASN_E_NO_ISSUER;
    return ASN_OK;
}

namespace {

// The extnID of an Extension, or null when it is not an OBJECT IDENTIFIER.
const ASNNode *extension_id(const ASNNode *extension) {
    const ASNNode *id = ASNGetChild(extension, 1);
    return id && ASNGetTag(id) == ASN_OBJECT_IDENTIFIER && !id->firstChild ? id : nullptr;
}

bool id_before(const ASNNode *a, const ASNNode *b) {
    if (a->contents.length != b->contents.length) return a->contents.length < b->contents.length;
    return a->contents.length && std::memcmp(a->contents.data, b->contents.data, a->contents.length) < 0;
}

bool universal(const ASNNode *node, uint32_t tag) {
    return node && node->tagClass == ASN_CLASS_UNIVERSAL && node->explicitTag == 0 && node->tag == tag;
}

bool one_octet_boolean(const ASNNode *flag) {
    return universal(flag, ASN_BOOLEAN) && !flag->firstChild && flag->contents.length == 1;
}

// RFC 5280 4.1: extnID, a primitive one-octet BOOLEAN critical when
// present, and an OCTET STRING extnValue (its decoded value is its child).
bool well_formed_extension(const ASNNode *extension) {
    const ASNNode *value = value_node(extension), *flag = ASNGetChild(extension, 2);
    return extension_id(extension) && universal(value, ASN_OCTET_STRING) && (flag == value || one_octet_boolean(flag));
}

// A flag TRUE, or one that is not a one-octet BOOLEAN at all, which one
// reader takes as TRUE and another as FALSE: an extension that may be
// critical is taken as critical.
bool critical(const ASNNode *extension) {
    return critical_flag(extension) ||
           (ASNCountChildren(extension) == 3 && !one_octet_boolean(ASNGetChild(extension, 2)));
}

// Whether each extension comes at most once, by the DER of the extnIDs.
// 0 when so; -6986 when one comes twice or an extnID is not an OBJECT
// IDENTIFIER; -7000 when no work area could be had.
int check_unique(const ASNNode *list) {
    const unsigned num_extensions = ASNCountChildren(list);
    if (num_extensions < 2) return ASN_OK;
    // Sorted, so that a certificate of many extensions costs no more than its parse.
    std::unique_ptr<const ASNNode *[]> ids(new (std::nothrow) const ASNNode *[num_extensions]);
    if (!ids) return ASN_E_OUT_OF_MEMORY;
    unsigned n = 0;
    for (const ASNNode *ext = list->firstChild; ext && n < num_extensions; ext = ext->nextSibling) {
        if (!(ids[n++] = extension_id(ext))) return ASN_E_NO_ISSUER;
    }
    std::sort(ids.get(), ids.get() + n, id_before);
    for (unsigned i = 1; i < n; ++i)
        if (!id_before(ids[i - 1], ids[i])) return ASN_E_NO_ISSUER;
    return ASN_OK;
}

// The extensions the chain checks process: those who may issue and the
// SSL purposes of a peer's chain read (extendedKeyUsage only where a role
// is judged: the store's check, which has none, takes it as processed as
// well), and the key identifiers, which only help to find an issuer.  Any
// other that is critical is not understood, name constraints among them.
constexpr uint32_t kProcessedExtensions[] = {kOidBasicConstraints, kOidKeyUsage,     kOidExtendedKeyUsage,
                                             kOidNetscapeCertType, kOidSubjectKeyId, kOidAuthorityKeyId};

bool processed(const ASNNode *extension) {
    uint32_t id = 0;
    if (ASNGetOID(extension_id(extension), &id) != ASN_OK) return false;
    return std::find(std::begin(kProcessedExtensions), std::end(kProcessedExtensions), id) !=
           std::end(kProcessedExtensions);
}

}  // namespace

int X509CheckCriticalExtensions(const X509CertificateData *record) {
    if (!record) return ASN_E_ARGUMENT;
    const ASNNode *list = extension_list(record);
    for (const ASNNode *ext = list ? list->firstChild : nullptr; ext; ext = ext->nextSibling)
        if (critical(ext) && !processed(ext)) return ASN_E_UNSUPPORTED_CRITICAL;
    return ASN_OK;
}

int X509CheckExtensions(const X509CertificateData *record) {
    if (!record) return ASN_E_ARGUMENT;
    const ASNNode *list = extension_list(record);
    for (const ASNNode *ext = list ? list->firstChild : nullptr; ext; ext = ext->nextSibling)
        if (!well_formed_extension(ext)) return ASN_E_NO_ISSUER;
    if (int rc = check_unique(list)) return rc;
    return X509CheckCriticalExtensions(record);
}

int X509CheckSslPurpose(const X509CertificateData *cert, int role) {
    if (!cert || !valid_role(role)) return ASN_E_ARGUMENT;
    const bool server = role == X509_SSL_SERVER;
    if (int rc = check_extended_usage(cert, role)) return rc;

    bool present = false;
    uint32_t bits = 0;
    if (extension_bits(cert, kOidNetscapeCertType, &present, &bits) != ASN_OK) return ASN_E_NO_ISSUER;
    if (present && !(bits & (server ? kX509NetscapeSslServer : kX509NetscapeSslClient))) return ASN_E_NO_ISSUER;

    if (extension_bits(cert, kOidKeyUsage, &present, &bits) != ASN_OK) return ASN_E_NO_ISSUER;
    const uint32_t wanted = server ? kX509KeyUsageDigitalSignature | kX509KeyUsageKeyEncipherment |
                                         kX509KeyUsageKeyAgreement
                                   : kX509KeyUsageDigitalSignature | kX509KeyUsageKeyAgreement;
    if (present && !(bits & wanted)) return ASN_E_NO_ISSUER;
    return ASN_OK;
}

int X509CheckSslCaPurpose(const X509CertificateData *ca, int role) {
    if (!ca || !valid_role(role)) return ASN_E_ARGUMENT;
    if (int rc = check_extended_usage(ca, role)) return rc;

    // The Netscape certificate type counts only for a certificate that
    // nothing else makes a CA: no basicConstraints, no keyUsage, and not a
    // self-issued version 1 root.
    X509Extension constraints{};
    const int found = X509FindExtension(ca, kOidBasicConstraints, &constraints);
    if (found != ASN_E_NOT_FOUND) return found == ASN_OK ? ASN_OK : ASN_E_NO_ISSUER;
    bool present = false;
    uint32_t bits = 0;
    if (extension_bits(ca, kOidKeyUsage, &present, &bits) != ASN_OK) return ASN_E_NO_ISSUER;
    if (present) return ASN_OK;
    uint32_t version = 0;
    if (X509GetVersion(ca, &version) != ASN_OK) return ASN_E_NO_ISSUER;
    if (version == 0 && X509IsSelfIssued(ca)) return ASN_OK;
    if (extension_bits(ca, kOidNetscapeCertType, &present, &bits) != ASN_OK) return ASN_E_NO_ISSUER;
    return present && !(bits & kX509NetscapeSslCa) ? ASN_E_NO_ISSUER : ASN_OK;
}

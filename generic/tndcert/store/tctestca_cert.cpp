// The TBSCertificate of a certificate the test CA issues (RFC 5280 4.1).
#include "tctestca.h"

#include "asn_values.h"
#include "oid.h"
#include "tcerrors.h"
#include "tclog.h"
#include "tclookup.h"
#include "tctrust.h"
#include "tcutil.h"
#include "x509.h"
#include "tcholders.h"

#include <cstring>
#include <ctime>
#include <memory>

namespace {

// Fills a caller's empty node with the body of an X.509 version 3 certificate, leaving the signing
// and the storing of the new serial to the caller. tc_genCert first settles the key identifiers
// and the issuer name, from the subject itself when self-signed and otherwise from the CA
// certificate on the token. It then raises the serial, works out the validity and builds the eight
// fields in order. The set_ helpers return ASN.1 status codes with 0 for success, while tc_genCert
// returns 1 for success, so their codes go through fail() and never straight out.
constexpr const char *kUnit = "tcpkcs11";

// X.509 counts versions from 0, so 2 stands for version 3, the first that may carry extensions.
constexpr uint32_t kCertificateVersion3 = 2;

using tcholders::EngineBytes;
using tcholders::EngineFree;
using tcholders::Node;
using tcholders::NodeFree;
using tcholders::OwnedBuffer;
using tcholders::ParsedCert;

uint32_t current_time() {
    const std::time_t now = std::time(nullptr);
    // std::time gives -1 when it fails; that becomes 0 instead of wrapping to 0xFFFFFFFF. A time
    // too large for 32 bits is held at the largest value instead of wrapping to a small one.
    if (now < 0) return 0;
    if (static_cast<unsigned long long>(now) > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(now);
}

// The same day and time of day months later: the month (0 to 11) may run
// to 22 and then wraps into the next year; a day beyond the month's end
// counts on into the next month.
uint32_t months_later(uint32_t start, int32_t months) {
    ASNDate date{};
    ASNTimeToDate(start, &date);
    // Whole years go to the year and the rest to the month: 60 months add 5 and 0, 14 months add 1
    // and 2. tc_genCert has refused negative months and replaced 0 before this runs.
    date.year += months / 12;
    date.month += months % 12;
    if (date.month > 12) {
        date.month %= 12;
        date.year += 1;
    }
    return ASNDateToTime(&date);
}

// Makes node a context-class [number] element holding its children, as
// EXPLICIT tagging writes it.
void make_explicit(ASNNode *node, uint32_t number) {
    // Called once the children are in place: the version and the extension list are built as
    // ordinary sequences and only then take number 0 or 3 here.
    node->explicitTag = 1;
    node->innerTag = ASN_SEQUENCE;
    node->tag = number;
    node->tagClass = ASN_CLASS_CONTEXT;
}

int set_algorithm(ASNNode *node, uint32_t id) {
    // Children are counted from 1. The second is a written-out NULL, which RSA signature
    // algorithms carry as their parameters.
    if (int rc = ASNMakeSequence(node, 2)) return rc;
    if (int rc = ASNSetOID(id, ASNGetChild(node, 1))) return rc;
    return ASNSetNull(ASNGetChild(node, 2));
}

// Makes node the Extension {extnID, extnValue} whose value is the DER of
// the tree that build makes.
template <typename Build>
int set_extension(ASNNode *node, uint32_t id, Build build) {
    // The value gets a tree of its own because extnValue is an OCTET STRING around finished DER,
    // so it must be encoded before node can be filled. After a failure the remaining steps are
    // skipped, and value and der are released on return.
    ASNNode *raw = nullptr;
    int rc = ASNNewNode(&raw);
    Node value(raw);
    if (rc == 0) rc = build(value.get());
    OwnedBuffer der;
    if (rc == 0) rc = ASNEncodeDER(value.get(), &der.b);
    if (rc == 0) rc = ASNMakeSequence(node, 2);
    if (rc == 0) rc = ASNSetOID(id, ASNGetChild(node, 1));
    if (rc == 0) rc = ASNSetPrimitive(&der.b, ASNGetChild(node, 2), ASN_OCTET_STRING);
    return rc;
}

// The four extensions in their order, none critical.
int set_extensions(ASNNode *list, bool ca, uint8_t *subject_key_id, uint8_t *authority_key_id, uint8_t ns_type) {
    if (int rc = ASNMakeSequence(list, 4)) return rc;
    ASNBuffer subject_id = {TC_KEY_ID_LEN, subject_key_id, 0};
    ASNBuffer authority_id = {TC_KEY_ID_LEN, authority_key_id, 0};
    // DER allows only 0xFF for TRUE, so the value inside the extension becomes 30 03 01 01 FF for
    // the CA and 30 03 01 01 00 otherwise.
    uint8_t ca_byte = ca ? 0xFF : 0x00;
    ASNBuffer ca_flag = {1, &ca_byte, 0};
    ASNBuffer type = {1, &ns_type, 0};

    // BasicConstraints {cA}: the flag is written out also when FALSE.
    int rc = set_extension(ASNGetChild(list, 1), kOidBasicConstraints, [&](ASNNode *value) {
        int r = ASNMakeSequence(value, 1);
        return r ? r : ASNSetPrimitive(&ca_flag, ASNGetChild(value, 1), ASN_BOOLEAN);
    });
    if (rc == 0)
        rc = set_extension(ASNGetChild(list, 2), kOidSubjectKeyId,
                           [&](ASNNode *value) { return ASNSetPrimitive(&subject_id, value, ASN_OCTET_STRING); });
    // AuthorityKeyIdentifier {[0] IMPLICIT keyIdentifier}.
    if (rc == 0)
        rc = set_extension(ASNGetChild(list, 3), kOidAuthorityKeyId, [&](ASNNode *value) {
            int r = ASNMakeSequence(value, 1);
            if (r) return r;
            ASNNode *key_id = ASNGetChild(value, 1);
            key_id->explicitTag = 1;
            key_id->tag = 0;
            r = ASNSetPrimitive(&authority_id, key_id, ASN_OCTET_STRING);
            key_id->tagClass = ASN_CLASS_CONTEXT;
            return r;
        });
    if (rc == 0)
        rc = set_extension(ASNGetChild(list, 4), kOidNetscapeCertType,
                           [&](ASNNode *value) { return ASNSetBitString(&type, value); });
    return rc;
}

int fail(int32_t code, const char *what, int line, int detail, int32_t *err) {
    *err = code;
    // The failing call's own status goes only to the log; the caller sees just the engine code.
    tndcert_log_message(what, kUnit, line, detail);
    return 0;
}

}  // namespace

int tc_genCert(ASNNode *tbs, const ASNNode *subject, const ASNNode *spki, B_KEY_OBJ subject_key, int32_t months,
               uint8_t ns_type, uint32_t *serial, int self_signed, int32_t *err) {
    *err = TC_OK;
    if (!tbs || !subject || !spki || !subject_key || !serial)
        return fail(TC_E_INPUT_BUFFER, "tc_genCert", __LINE__, 0, err);
    // A negative validity would end before it begins.
    if (months < 0) return fail(TC_E_INPUT_BUFFER, "tc_genCert", __LINE__, months, err);
    if (months == 0) months = kTcTestCADefaultMonths;

    void *info = nullptr;
    // The identifier is a digest of subject_key's public key, while the certificate's key field is
    // copied from spki further down, so both arguments must describe the same key. A failing
    // digest is also reported as TC_E_TOOLKIT, whatever code it set.
    const int status = B_GetKeyInfo(&info, subject_key, KeyInfoRSAPublicBER);
    const ITEM *subject_spki = static_cast<const ITEM *>(info);
    uint8_t subject_key_id[TC_KEY_ID_LEN];
    if (status != 0 || !subject_spki ||
        !tc__computeKeyDigest(subject_spki->data, subject_spki->len, subject_key_id, err))
        return fail(TC_E_TOOLKIT, "tc_genCert", __LINE__, status, err);

    uint8_t authority_key_id[TC_KEY_ID_LEN];
    // Declared outside the branch because issuer may point into it until the name is copied into
    // tbs.
    ParsedCert ca;
    const ASNNode *issuer = subject;
    if (self_signed) {
        std::memcpy(authority_key_id, subject_key_id, sizeof authority_key_id);
    } else {
        uint8_t *raw_der = nullptr;
        uint32_t der_len = 0;
        // The reader has set err itself, so its code goes out unchanged.
        if (!tc__getCACertData(kTcTestCALabel, nullptr, 0, &raw_der, &der_len, err)) return 0;
        EngineBytes der(raw_der);
        const ASNBuffer view = {der_len, der.get(), 0};
        const int rc = X509ParseCertificateData(&view, &ca.data);
        if (rc != 0 || !ca.data.issuer) return fail(TC_E_PARSE_TEST_CA, "tc_genCert", __LINE__, rc, err);
        if (!tc_getCertKeyId(&ca.data, authority_key_id)) return fail(TC_E_TOOLKIT, "tc_genCert", __LINE__, 0, err);
        issuer = ca.data.issuer;
    }

    *serial += 1;

    const uint32_t not_before = current_time();
    const uint32_t not_after = months_later(not_before, months);
    // The defaults come to 0x04 | 0x02 = 0x06 for the CA itself and 0x80 | 0x40 | 0x20 = 0xE0 for
    // the certificates it signs.
    if (ns_type == 0) ns_type = self_signed ? (TC_NS_SSL_CA | TC_NS_SMIME_CA)
                                            : (TC_NS_SSL_CLIENT | TC_NS_SSL_SERVER | TC_NS_SMIME);

    int rc = ASNMakeSequence(tbs, 8);
    ASNNode *version = ASNGetChild(tbs, 1);
    if (rc == 0) rc = ASNMakeSequence(version, 1);
    if (rc == 0) rc = ASNSetInteger(kCertificateVersion3, ASNGetChild(version, 1));
    if (rc == 0) make_explicit(version, 0);
    // The counter was raised just above, so a stored 7 gives certificate 8 and hands 8 back. A
    // failure from here on leaves it raised; the earlier ones leave it untouched.
    if (rc == 0) rc = ASNSetInteger(*serial, ASNGetChild(tbs, 2));
    // This must name the algorithm the certificate is then signed with, since X.509 repeats the
    // identifier beside the signature and wants both equal.
    if (rc == 0) rc = set_algorithm(ASNGetChild(tbs, 3), kOidMd5WithRsa);
    if (rc != 0) return fail(TC_E_ASN_INTERNAL, "tc_genCert", __LINE__, rc, err);
    rc = ASNCopyNode(issuer, ASNGetChild(tbs, 4));
    if (rc != 0) return fail(TC_E_ASN_COPY, "tc_genCert", __LINE__, rc, err);
    ASNNode *validity = ASNGetChild(tbs, 5);
    rc = ASNMakeSequence(validity, 2);
    if (rc == 0) rc = ASNSetUTCTime(not_before, ASNGetChild(validity, 1));
    if (rc == 0) rc = ASNSetUTCTime(not_after, ASNGetChild(validity, 2));
    if (rc != 0) return fail(TC_E_ASN_INTERNAL, "tc_genCert", __LINE__, rc, err);
    rc = ASNCopyNode(subject, ASNGetChild(tbs, 6));
    if (rc == 0) rc = ASNCopyNode(spki, ASNGetChild(tbs, 7));
    if (rc != 0) return fail(TC_E_ASN_COPY, "tc_genCert", __LINE__, rc, err);
    ASNNode *extensions = ASNGetChild(tbs, 8);
    rc = ASNMakeSequence(extensions, 1);
    if (rc == 0)
        rc = set_extensions(ASNGetChild(extensions, 1), self_signed != 0, subject_key_id, authority_key_id, ns_type);
    if (rc == 0) make_explicit(extensions, 3);
    // After a failure tbs may be partly filled; it is still the caller's to dispose of.
    if (rc != 0) return fail(TC_E_ASN_INTERNAL, "tc_genCert", __LINE__, rc, err);
    return 1;
}

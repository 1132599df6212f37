// Certificate installation into the token.
#include "tcinstall.h"

#include "tcattribute.h"
#include "asn_values.h"
#include "cryptokit.h"
#include "oid.h"
#include "tcengine.h"
#include "tclog.h"
#include "tclookup.h"
#include "tcmaint.h"
#include "tctoken.h"
#include "tctrust.h"
#include "tcutil.h"
#include "tcholders.h"
#include "tndpkcs11_module.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Puts certificates on the token from DER or base64, singly or as a PKCS#7 or Netscape set.
// tc_installCertificate strips base64, tells the forms apart by a leading object identifier and
// hands the certificates to install_x509, which parses one and runs install_parsed inside
// tc_inOneChange. An end-entity certificate is paired with its private key by install_user;
// without a key, and for a CA, install_ca_object stores it under an unused label. Sets wrap their
// elements in an outer change, so one failure takes back the rest. The bodies given to
// tc_inOneChange first clear what an earlier run left. Labels are engine blocks that pass to the
// caller on success.
constexpr const char *kUnit = "tcpkcs11";
// Size of the buffer create_user_cert reads a key's CKA_ID into; a key with a longer identifier
// cannot be given a certificate there.
constexpr CK_ULONG kMaxKeyIdLen = 36;

// Signed with the private key and recovered with the certificate's public
// key to prove that the two belong together.
constexpr unsigned char kTestBlock[36] = {'c', 'e', 'r', 't', 'i', 'f', 'i', 'c', 'a', 't', 'e', ' ',
                                          'a', 'n', 'd', ' ', 'k', 'e', 'y', ' ', 'm', 'a', 't', 'c',
                                          'h', ' ', 't', 'e', 's', 't', ' ', 'b', 'l', 'o', 'c', 'k'};

using tcholders::EngineBytes;
using tcholders::EngineFree;
using tcholders::EngineText;
using tcholders::Node;
using tcholders::OwnedBuffer;
using tcholders::ParsedCert;

// B_DestroyAlgorithmObject takes the address of a handle, so a local copy of the pointer is
// passed.
struct AlgorithmDeleter {
    void operator()(B_AlgorithmObject *object) const {
        B_ALGORITHM_OBJ handle = object;
        B_DestroyAlgorithmObject(&handle);
    }
};
using AlgorithmPtr = std::unique_ptr<B_AlgorithmObject, AlgorithmDeleter>;

// A null node gives false, so results of ASNGetChild or firstChild can be passed without a check
// of their own.
bool is_universal(const ASNNode *node, uint32_t tag) {
    return node && node->tagClass == ASN_CLASS_UNIVERSAL && node->tag == tag;
}
bool is_context(const ASNNode *node, uint32_t tag) {
    return node && node->tagClass == ASN_CLASS_CONTEXT && node->tag == tag;
}

// DER of a node of the parsed certificate; false after logging.
bool encode(ASNNode *node, OwnedBuffer &out, int line) {
    // A field missing from the record becomes ASN_E_ARGUMENT instead of reaching the encoder. line
    // is the caller's, so the log shows which field failed.
    const int rc = node ? ASNEncodeDER(node, &out.b) : ASN_E_ARGUMENT;
    if (rc != 0) {
        tndcert_log_codec("ASNEncodeDER", kUnit, line, rc);
        return false;
    }
    return true;
}

// Opens the session and requires it to be read-write with a USER login.
bool writable_session(int32_t *err) {
    if (!tc_initPKCSSession(err)) return false;
    // 0 means that writing is allowed; another value is itself the error code to report.
    if (const int32_t refusal = tc_rwUserSessionRefusal()) {
        *err = refusal;
        tndcert_log_message("session not writeable", kUnit, __LINE__, 0);
        return false;
    }
    *err = 0;
    return true;
}

// Creates a public certificate object with the eleven-attribute template.
CK_RV create_cert_object(CK_SESSION_HANDLE session, const ASNBuffer *der, const ASNBuffer &subject,
                         const uint8_t *id, CK_ULONG id_len, const ASNBuffer &issuer, const ASNBuffer &serial,
                         const char *label, CK_OBJECT_HANDLE *object) {
    // Class and type are handed over as raw CK_ULONG bytes, so the build stops on a platform where
    // that type has another width.
    static_assert(sizeof(CK_ULONG) == 8, "template values are CK_ULONG");
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE cert_type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // The entries borrow their pointers, which have to stay valid until C_CreateObject returns.
    // The label goes in without its terminating zero. CKA_TOKEN makes the object outlast the
    // session, and CKA_PRIVATE false makes it readable without a login.
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cert_class, sizeof cert_class},
        {CKA_CERTIFICATE_TYPE, &cert_type, sizeof cert_type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_SUBJECT, subject.data, subject.length},
        {CKA_ID, const_cast<uint8_t *>(id), id_len},
        {CKA_VALUE, der->data, der->length},
        {CKA_ISSUER, issuer.data, issuer.length},
        {CKA_SERIAL_NUMBER, serial.data, serial.length},
        {CKA_MODIFIABLE, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_LABEL, const_cast<char *>(label), std::strlen(label)},
    };
    return tc_functionList()->C_CreateObject(session, templ, sizeof templ / sizeof templ[0], object);
}

// The label of a CA (kind 1) or other (kind 3) certificate made from its
// names; empty after logging when a name is missing or memory runs out.
std::string derived_label(X509CertificateData *record, int kind) {
    int32_t code = 0;
    char *raw = nullptr;
    // For the organisation "Example Org" the label is "Example Org's  CA", with two blanks before
    // CA. The blanks matter to anyone who looks the certificate up by label.
    if (kind == TC_CERT_KIND_CA) {
        tc__getOrgNameFromCert(record, &raw, &code);
        EngineText org(raw);
        if (!org) {
            tndcert_log_codec("tc__getOrgNameFromCert", kUnit, __LINE__, code);
            return {};
        }
        return std::string(org.get()) + "'s  CA";
    }
    tc__getDNAttribute(record, &raw, kOidCommonName, &code);
    EngineText common_name(raw);
    // No common name and code 0 means the subject has none, which is allowed and becomes "Unknown"
    // below. A code other than 0 is a real failure.
    if (!common_name && code != 0) {
        tndcert_log_codec("TNDCERT_MALLOC", kUnit, __LINE__, code);
        return {};
    }
    // The issuer's organisation: the name accessors read the subject field.
    raw = nullptr;
    // The exchange lasts for one call and is undone before any return, since install_ca_object
    // passes the same record on and a lasting swap would confuse subject and issuer.
    std::swap(record->subject, record->issuer);
    tc__getOrgNameFromCert(record, &raw, &code);
    std::swap(record->subject, record->issuer);
    EngineText issuer_org(raw);
    if (!issuer_org) {
        tndcert_log_codec("tc__getOrgNameFromCert", kUnit, __LINE__, code);
        return {};
    }
    // Common name "Web Server" and issuer organisation "Example Org" give "Web Server's Example
    // Org ID".
    return std::string(common_name ? common_name.get() : "Unknown") + "'s " + issuer_org.get() + " ID";
}

using MadeCert = TcInstalledCert;

int install_x509(int32_t format, const uint8_t *data, uint32_t length, const char *given_label, char **label,
                 MadeCert *made, int32_t *err);
int install_ca_object(const ASNBuffer *der, X509CertificateData *record, int kind, const char *given_label,
                      char **label, CK_OBJECT_HANDLE *object, int32_t *err);
int install_user(const ASNBuffer *der, X509CertificateData *record, char **label, MadeCert *made, int32_t *err);
int create_user_cert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const ASNBuffer *der,
                     X509CertificateData *record, const char *label, MadeCert *made, int32_t *err);

// Installs a label-owning success of one element of a set: the label of
// the first element goes to *first, later ones are freed.
void keep_first_label(char *element_label, int32_t result_err, bool first_position, char **first) {
    // An element already on the token has no label. If that is the first element, *first stays
    // null although the set succeeds, because later labels are freed and do not take its place.
    if (!element_label) return;
    tndcert_log_result(element_label, 1, result_err);
    if (first_position && !*first)
        *first = element_label;
    else
        TNDCERT_FREE(element_label);
}

}  // namespace

int tc_installCertificate(int32_t format, const uint8_t *data, uint32_t length, const char *given_label,
                          char **label, int32_t *err) {
    return tc_installCertificate(format, data, length, given_label, label, nullptr, err);
}

int tc_installCertificate(int32_t format, const uint8_t *data, uint32_t length, const char *given_label,
                          char **label, TcInstalledCert *installed, int32_t *err) {
    // Reset before the first check, so that a failed call does not leave an old result in the
    // caller's record.
    if (installed) *installed = TcInstalledCert{};
    if (!err) return 0;
    if (!data || length == 0 || !label) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc_installCertificate", kUnit, __LINE__, 0);
        return 0;
    }
    *label = nullptr;
    *err = 0;

    OwnedBuffer extracted;
    ASNBuffer der{length, const_cast<uint8_t *>(data), 0};
    int32_t ignored = 0;
    // Base64 is tried whatever the format says. When it fails, the input is taken as DER, unless
    // the PEM bit requires base64. The code goes to ignored because a failure here is a normal
    // answer.
    if (tc__decodeBase64Buffer(reinterpret_cast<const char *>(data), length, &extracted.b, &ignored)) {
        der = extracted.b;
        // der now shares the bytes of extracted; clearing owned keeps extracted their single
        // owner.
        der.owned = 0;
    } else if (format & TC_INSTALL_PEM) {
        *err = TC_E_DECODE_CERT;
        tndcert_log_message("tc_installCertificate", kUnit, __LINE__, 0);
        return 0;
    }

    int ret = 0;
    // The caller states that this is one certificate, so the form is not examined. The format is
    // reduced to TC_INSTALL_X509 because base64 is already gone. This is also the one branch that
    // fills *installed.
    if (format & TC_INSTALL_X509) {
        MadeCert made;
        ret = install_x509(TC_INSTALL_X509, der.data, der.length, given_label, label, &made, err);
        if (ret && installed) *installed = std::move(made);
    } else {
        ASNNode *raw = nullptr;
        int rc = ASNNewNode(&raw);
        Node tree(raw);
        if (rc == 0) rc = ASNDecodeBER(der, tree.get());
        uint32_t content_type = 0;
        const ASNNode *first = rc == 0 ? tree->firstChild : nullptr;
        // A ContentInfo and a Netscape sequence both begin with an object identifier, while a
        // certificate begins with the SEQUENCE of its signed part. The first child therefore
        // decides between container and certificate.
        const bool typed = first && is_universal(first, ASN_OBJECT_IDENTIFIER);
        if (rc == 0 && typed) rc = ASNGetOID(first, &content_type);
        if (rc != 0) {
            *err = TC_E_DECODE_CERT;
            tndcert_log_codec("tc_installCertificate", kUnit, __LINE__, rc);
        } else if (!typed) {
            // The bytes are handed over, not the tree, so install_x509 decodes them again for
            // itself.
            ret = tc_installX509Certificate(TC_INSTALL_X509, der.data, der.length, given_label, label, err);
        } else if (content_type == kOidSignedData) {
            ret = tc__installPKCS7SignedCerts(tree.get(), label, err);
        } else if (content_type == kOidNetscapeCertSequence) {
            // Child 2 is the [0] EXPLICIT wrapper and its first child the SEQUENCE OF
            // certificates. If either is missing, sequence is null and fails the test below.
            const ASNNode *wrapper = ASNGetChild(tree.get(), 2);
            const ASNNode *sequence = wrapper ? wrapper->firstChild : nullptr;
            if (!is_universal(sequence, ASN_SEQUENCE)) {
                *err = TC_E_DECODE_CERT;
                tndcert_log_message("tc_installCertificate", kUnit, __LINE__, 0);
            } else {
                // A set that fails installs none of its certificates.
                ret = tc_inOneChange(
                    [&] {
                        // Clears what an earlier run of this body left, so that running it again
                        // neither leaks nor returns a stale label.
                        TNDCERT_FREE(*label);
                        *label = nullptr;
                        bool first_position = true;
                        for (const ASNNode *element = sequence->firstChild; element;
                             element = element->nextSibling) {
                            char *element_label = nullptr;
                            MadeCert one;
                            // span covers the element's own bytes inside der, so the certificate
                            // is stored as it was received. The same given_label goes to the
                            // elements in turn; where it is already in use, install_ca_object adds
                            // a number.
                            if (!install_x509(TC_INSTALL_X509, element->span.data, element->span.length,
                                              given_label, &element_label, &one, err)) {
                                // A certificate that is already there does not fail the set.
                                // Another code returns 0, and the outer change then drops the
                                // elements installed before it.
                                if (*err != TC_E_ALREADY_PRESENT) return 0;
                                *err = 0;
                            }
                            if (element_label) tndcert_log_result("tc_installCertificate", 1, *err);
                            keep_first_label(element_label, *err, first_position, label);
                            first_position = false;
                        }
                        return 1;
                    },
                    err);
            }
        } else {
            *err = TC_E_CERT_FORMAT;
            tndcert_log_message("tc_installCertificate", kUnit, __LINE__, 0);
        }
    }

    // Common exit for the failed branches: the caller gets a null label and a code other than 0.
    if (!ret) {
        TNDCERT_FREE(*label);
        *label = nullptr;
        if (*err == 0) *err = TC_E_INSTALL_CERT;
    }
    tndcert_log_result("tc_installCertificate", ret, *err);
    return ret;
}

int tc_installX509Certificate(int32_t format, const uint8_t *data, uint32_t length, const char *given_label,
                              char **label, int32_t *err) {
    MadeCert made;
    // Unlike tc_installCertificate, this path removes base64 solely when the format has both the
    // PEM and the X509 bit.
    return install_x509(format, data, length, given_label, label, &made, err);
}

namespace {

// The installation of one parsed certificate by its kind, from the look at
// the token to the last change, all in the caller's one change of the token.
int install_parsed(const ASNBuffer *der, X509CertificateData *record, const char *given_label, char **label,
                   MadeCert *made, int32_t *err) {
    CK_OBJECT_HANDLE existing = CK_INVALID_HANDLE;
    int32_t lookup = 0;
    // The match is made on the key, so a renewed certificate for a key that already has one counts
    // as present too.
    if (tc__findObjectByKeyId(record, nullptr, nullptr, nullptr, &existing, &lookup) == 1) {
        *err = TC_E_ALREADY_PRESENT;
        tndcert_log_message("tc__findObjectByKeyId", kUnit, __LINE__, 0);
        return 0;
    }
    if (tc__isEndEntityCert(record)) {
        if (install_user(der, record, label, made, err)) return 1;
        // TC_E_NO_MATCHING_KEY is the one failure that leads on: the certificate belongs to
        // somebody else's key and is stored without one, as kind OTHER. Other codes end the
        // installation.
        if (*err != TC_E_NO_MATCHING_KEY) return 0;
        *err = 0;
        if (!install_ca_object(der, record, TC_CERT_KIND_OTHER, given_label, label, &made->object, err)) return 0;
        made->label = *label;
        return 1;
    }
    if (!install_ca_object(der, record, TC_CERT_KIND_CA, given_label, label, &made->object, err)) return 0;
    made->label = *label;
    // A new CA starts as not trusted. If that setting cannot be written, the installation fails as
    // a whole: the label is freed, *made is emptied, and the surrounding change is left to take
    // back the object.
    if (tc_modifyCATrustInfo(*label, kTcNotTrusted, err)) return 1;
    if (*err == 0) *err = TC_E_INSTALL_CA_CERT;
    TNDCERT_FREE(*label);
    *label = nullptr;
    *made = MadeCert{};
    return 0;
}

int install_x509(int32_t format, const uint8_t *data, uint32_t length, const char *given_label, char **label,
                 MadeCert *made, int32_t *err) {
    *err = 0;
    tndcert_log_result("tc_installX509Certificate", 0, 0);
    *label = nullptr;
    if (!data || length == 0) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc_installX509Certificate", kUnit, __LINE__, 0);
        return 0;
    }
    // Checked before any decoding, so a session that cannot write is reported as such even for
    // malformed input.
    if (const int32_t refusal = tc_rwUserSessionRefusal()) {
        *err = refusal;
        tndcert_log_message("session not writeable", kUnit, __LINE__, 0);
        return 0;
    }

    OwnedBuffer extracted;
    ASNBuffer der{length, const_cast<uint8_t *>(data), 0};
    // Both bits are needed to decode base64. The PEM bit alone falls to the next branch and ends
    // in TC_E_CERT_FORMAT.
    if ((format & (TC_INSTALL_PEM | TC_INSTALL_X509)) == (TC_INSTALL_PEM | TC_INSTALL_X509)) {
        int32_t ignored = 0;
        if (!tc__decodeBase64Buffer(reinterpret_cast<const char *>(data), length, &extracted.b, &ignored)) {
            *err = TC_E_DECODE_CERT;
            tndcert_log_message("tc__decodeBase64Buffer", kUnit, __LINE__, 0);
            return 0;
        }
        der = extracted.b;
        der.owned = 0;
    } else if (!(format & TC_INSTALL_X509)) {
        *err = TC_E_CERT_FORMAT;
        tndcert_log_message("tc_installX509Certificate", kUnit, __LINE__, 0);
        return 0;
    }

    ParsedCert cert;
    ASNNode *raw = nullptr;
    int rc = ASNNewNode(&raw);
    Node tree(raw);
    // BER is accepted, which is wider than DER. The object later receives these input bytes and
    // not a new encoding, so the certificate's signature still fits them.
    if (rc == 0) rc = ASNDecodeBER(der, tree.get());
    if (rc == 0) rc = X509FillCertificateData(tree.get(), &cert.data);
    if (rc != 0) {
        *err = TC_E_DECODE_CERT;
        tndcert_log_codec("ParseCertificateData", kUnit, __LINE__, rc);
        return 0;
    }
    // The object keeps the certificate's own encoding, not what followed it.
    der.length = tree->span.length;

    // The look (a certificate of this key there, the labels in use) and the
    // changes after it are of one state of the token, committed at once.
    const int ret = tc_inOneChange(
        [&] {
            // Outputs are reset inside the body, not before it, so that a repeated run starts from
            // nothing.
            TNDCERT_FREE(*label);
            *label = nullptr;
            *made = MadeCert{};
            return install_parsed(&der, &cert.data, given_label, label, made, err);
        },
        err);
    // Gives a failure that set no code a general one, so that 0 with *err 0 is not returned.
    if (!ret && *err == 0) *err = TC_E_INSTALL_CERT;
    if (*label) tndcert_log_result(*label, ret, *err);
    // The change can fail after the body has made a label; that label names no installed object
    // and is freed.
    if (!ret) {
        TNDCERT_FREE(*label);
        *label = nullptr;
    }
    tndcert_log_result("tc_installX509Certificate", ret, *err);
    return ret;
}

}  // namespace

int tc__installPKCS7SignedCerts(ASNNode *content_info, char **label, int32_t *err) {
    *label = nullptr;
    *err = 0;
    // Child 2 of the ContentInfo is the [0] EXPLICIT wrapper around the SignedData. A missing one
    // gives null, which is_universal turns into ASN_E_MALFORMED.
    const ASNNode *wrapper = ASNGetChild(content_info, 2);
    const ASNNode *signed_data = wrapper ? wrapper->firstChild : nullptr;
    uint32_t version = 0;
    uint32_t inner_type = 0;
    int rc = is_universal(signed_data, ASN_SEQUENCE) ? ASNGetInteger(ASNGetChild(signed_data, 1), &version)
                                                      : ASN_E_MALFORMED;
    const ASNNode *inner = rc == 0 ? ASNGetChild(signed_data, 3) : nullptr;
    // Versions 0 and 1 pass; the export side writes 1.
    if (rc == 0 && version > 1) rc = ASN_E_MALFORMED;
    // One child means a content type with no content. A message that carries signed data has a
    // second child and is refused, since this function takes bare certificate sets.
    if (rc == 0 && (!inner || ASNCountChildren(inner) != 1)) rc = ASN_E_MALFORMED;
    if (rc == 0) rc = ASNGetOID(inner->firstChild, &inner_type);
    if (rc == 0 && inner_type != kOidData) rc = ASN_E_MALFORMED;
    if (rc != 0) {
        *err = TC_E_ASN_ENCODE;
        tndcert_log_codec("tc__installPKCS7SignedCerts", kUnit, __LINE__, rc);
        tndcert_log_result("tc__installPKCS7SignedCerts", 0, *err);
        return 0;
    }
    // The certificates field is optional in a SignedData. Where it is absent, another field stands
    // in fourth place and fails the [0] test.
    const ASNNode *certificates = ASNGetChild(signed_data, 4);
    if (!is_context(certificates, 0)) {
        *err = TC_E_DECODE_CERT;
        tndcert_log_message("tc__installPKCS7SignedCerts", kUnit, __LINE__, 0);
        tndcert_log_result("tc__installPKCS7SignedCerts", 0, *err);
        return 0;
    }

    // A set that fails installs none of its certificates.
    const int ret = tc_inOneChange(
        [&] {
            TNDCERT_FREE(*label);
            *label = nullptr;
            bool first_position = true;
            for (const ASNNode *element = certificates->firstChild; element; element = element->nextSibling) {
                // The position is taken before the skip below, so an extended certificate in first
                // place uses it up and the set returns no label.
                const bool position_zero = first_position;
                first_position = false;
                if (is_context(element, 0)) continue;  // an extended certificate
                if (!is_universal(element, ASN_SEQUENCE)) {
                    *err = TC_E_DECODE_CERT;
                    tndcert_log_message("tc__installPKCS7SignedCerts", kUnit, __LINE__, 0);
                    return 0;
                }
                char *element_label = nullptr;
                MadeCert one;
                // No label is given, so the names in the certificate, or the private key's label,
                // supply it.
                if (!install_x509(TC_INSTALL_X509, element->span.data, element->span.length, nullptr,
                                  &element_label, &one, err)) {
                    // As in the Netscape set, a duplicate is passed over and any other failure
                    // takes the whole set back.
                    if (*err != TC_E_ALREADY_PRESENT) return 0;
                    *err = 0;
                }
                keep_first_label(element_label, *err, position_zero, label);
            }
            return 1;
        },
        err);
    if (!ret) {
        TNDCERT_FREE(*label);
        *label = nullptr;
    }
    tndcert_log_result("tc__installPKCS7SignedCerts", ret, *err);
    return ret;
}

int tc__installCACert(const ASNBuffer *der, X509CertificateData *record, int kind, const char *given_label,
                      char **label, int32_t *err) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    // Opens no change of its own and drops the object handle.
    return install_ca_object(der, record, kind, given_label, label, &object, err);
}

int tc__installUserCert(const ASNBuffer *der, X509CertificateData *record, char **label, int32_t *err) {
    // A look the change undid leaves no label behind.
    char *made_label = nullptr;
    // The label is kept in a local until the change has ended, so *label receives either the label
    // of an installed certificate or null.
    const int ret = tc_inOneChange(
        [&] {
            TNDCERT_FREE(made_label);
            made_label = nullptr;
            MadeCert made;
            return install_user(der, record, &made_label, &made, err);
        },
        err);
    if (!ret) {
        TNDCERT_FREE(made_label);
        made_label = nullptr;
    }
    *label = made_label;
    return ret;
}

int tc__createUserCertObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const ASNBuffer *der,
                             X509CertificateData *record, const char *label, int32_t *err) {
    // Creating the certificate and writing the key's subject are two writes; one change around
    // them keeps the token from holding the first without the second.
    return tc_inOneChange(
        [&] {
            MadeCert made;
            return create_user_cert(session, key, der, record, label, &made, err);
        },
        err);
}

namespace {

int install_ca_object(const ASNBuffer *der, X509CertificateData *record, int kind, const char *given_label,
                      char **label, CK_OBJECT_HANDLE *object, int32_t *err) {
    // The failures found in this function are reported by kind, so a caller can tell a CA from
    // another certificate.
    const int32_t failure = kind == TC_CERT_KIND_CA ? TC_E_INSTALL_CA_CERT : TC_E_INSTALL_CERT;
    *err = 0;
    *label = nullptr;
    if (!writable_session(err)) return 0;
    const CK_SESSION_HANDLE session = tc_sessionHandle();

    OwnedBuffer subject, issuer, serial;
    uint8_t id[TC_KEY_ID_LEN];
    // The steps stop at the first failure, and all of them precede the first write to the token.
    if (!encode(record->subject, subject, __LINE__) || !tc_getCertKeyId(record, id) ||
        !encode(record->issuer, issuer, __LINE__) || !encode(record->serialNumber, serial, __LINE__)) {
        *err = failure;
        return 0;
    }

    // A given label replaces the derived one. An empty given label is refused in the same way as a
    // certificate whose names yield none.
    const std::string base = given_label ? std::string(given_label) : derived_label(record, kind);
    if (base.empty()) {
        *err = failure;
        return 0;
    }
    std::string candidate = base;
    // The number is added to base and not to the last candidate: "Root", "Root 1", "Root 2", until
    // one is unused.
    for (unsigned n = 1;; ++n) {
        int32_t is_free = 0;
        int32_t code = 0;
        tc__isLabelInUse(session, candidate.c_str(), &is_free, &code);
        if (is_free) {
            // A nonzero is_free alone does not prove the label unused. TC_E_LABEL says that
            // nothing carries it; with another code the search itself failed, and using the label
            // could create a duplicate.
            if (code != TC_E_LABEL) {
                *err = code ? code : failure;
                return 0;
            }
            break;
        }
        candidate = base + " " + std::to_string(n);
    }

    // Copied before the object is created, so that running out of memory cannot leave an object
    // whose label the caller does not learn.
    EngineText text(tc__strdup(candidate.c_str()));
    if (!text) {
        *err = failure;
        tndcert_log_codec("TNDCERT_MALLOC", kUnit, __LINE__, ASN_E_OUT_OF_MEMORY);
        return 0;
    }
    const CK_RV rv =
        create_cert_object(session, der, subject.b, id, TC_KEY_ID_LEN, issuer.b, serial.b, text.get(), object);
    if (rv != CKR_OK) {
        *err = failure;
        tndcert_log_pkcs11("C_CREATEOBJECT", kUnit, __LINE__, rv);
        return 0;
    }
    *label = text.release();
    return 1;
}

// Finds the RSA private key whose CKA_ID equals the certificate's key identifier, proves that the
// two match, and creates the certificate under the key's label. Reports TC_E_NO_MATCHING_KEY when
// there is no such key, on which install_parsed relies for its fallback.
int install_user(const ASNBuffer *der, X509CertificateData *record, char **label, MadeCert *made, int32_t *err) {
    *err = 0;
    *label = nullptr;
    if (!tc_openWritableUserSession(err)) return 0;
    const CK_SESSION_HANDLE session = tc_sessionHandle();

    uint8_t id[TC_KEY_ID_LEN];
    if (!tc_getCertKeyId(record, id)) {
        *err = TC_E_INSTALL_USER_CERT;
        return 0;
    }
    TcSearchTemplate templ(TcObjectKind::kRsaPrivateKey);
    templ.with(CKA_ID, id, TC_KEY_ID_LEN);
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    CK_RV rv = f->C_FindObjectsInit(session, templ.entries(), templ.count());
    if (rv != CKR_OK) {
        *err = TC_E_INSTALL_USER_CERT;
        tndcert_log_pkcs11("C_FINDOBJECTSINIT", kUnit, __LINE__, rv);
        return 0;
    }
    CK_ULONG count = 0;
    // Called without an array to learn the number of matches. This depends on the module answering
    // such a call with the count and still delivering the handles to the next one.
    rv = f->C_FindObjects(session, nullptr, 0, &count);
    if (rv != CKR_OK || count == 0) {
        // An open search would block the next C_FindObjectsInit on this session, so it is closed
        // on the early returns as well.
        f->C_FindObjectsFinal(session);
        *err = rv != CKR_OK ? TC_E_INSTALL_USER_CERT : TC_E_NO_MATCHING_KEY;
        tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, rv);
        return 0;
    }
    EngineBytes block(static_cast<unsigned char *>(TNDCERT_CALLOC(count, sizeof(CK_OBJECT_HANDLE))));
    if (!block) {
        f->C_FindObjectsFinal(session);
        *err = TC_E_INSTALL_USER_CERT;
        tndcert_log_message("C_FINDOBJECTSFINAL", kUnit, __LINE__, 0);
        return 0;
    }
    CK_OBJECT_HANDLE *keys = reinterpret_cast<CK_OBJECT_HANDLE *>(block.get());
    CK_ULONG fetched = 0;
    rv = f->C_FindObjects(session, keys, count, &fetched);
    // Closed before either result is judged. Its code is kept apart so that an error of the fetch
    // is reported first.
    const CK_RV final_rv = f->C_FindObjectsFinal(session);
    if (rv != CKR_OK || fetched != count) {
        *err = TC_E_INSTALL_USER_CERT;
        tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, rv);
        return 0;
    }
    if (final_rv != CKR_OK) {
        *err = TC_E_INSTALL_USER_CERT;
        tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, final_rv);
        return 0;
    }

    char *raw = nullptr;
    // The first match is used even if several keys share the identifier. Its label becomes the
    // certificate's, which is why a label given by the caller has no effect for a user
    // certificate.
    if (!tc_getLabelFromPrivKey(session, keys[0], &raw, err)) return 0;
    EngineText key_label(raw);
    // Comes before the first write: an equal CKA_ID is a stored value and does not prove that the
    // keys belong together.
    if (!tc_verifyPrivKeyAndCert(session, keys[0], record, err)) return 0;
    if (!create_user_cert(session, keys[0], der, record, key_label.get(), made, err)) return 0;
    made->label = key_label.get();
    *label = key_label.release();
    return 1;
}

}  // namespace

int tc_verifyPrivKeyAndCert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, X509CertificateData *record,
                            int32_t *err) {
    *err = 0;
    void *info = nullptr;
    int status = B_GetKeyInfo(&info, record->publicKey, KeyInfoRSAPublic);
    if (status != 0 || !info) {
        *err = TC_E_VERIFY_CERT;
        tndcert_log_toolkit("B_GetKeyInfo", kUnit, __LINE__, static_cast<unsigned int>(status));
        return 0;
    }
    const B_RSA_KEY *public_key = static_cast<const B_RSA_KEY *>(info);
    unsigned int n = public_key->modulus.len;
    // Leading zero bytes do not count towards the length: a modulus held in 129 bytes with one
    // zero in front gives n = 128, the length of a signature.
    for (const unsigned char *p = public_key->modulus.data; n > 0 && p && *p == 0; ++p) --n;
    // PKCS #1 padding takes at least 11 bytes, so the 36-byte block needs a modulus of 47 bytes or
    // more.
    if (n < sizeof kTestBlock + 11) {  // too short for a PKCS #1 block of the test data
        *err = TC_E_VERIFY_CERT;
        tndcert_log_message("tc_verifyPrivKeyAndCert", kUnit, __LINE__, 0);
        return 0;
    }

    // The signature is as long as the key's modulus, which need not be the
    // certificate's.  A buffer too small for it would leave the signing
    // operation open on the session, so it is sized from the key.
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    // A null pointer asks for the length alone; the modulus itself is not needed.
    CK_ATTRIBUTE modulus = {CKA_MODULUS, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(session, key, &modulus, 1);
    if (rv != CKR_OK || modulus.ulValueLen == 0 || modulus.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        *err = TC_E_VERIFY_CERT;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        return 0;
    }
    // The two sizes differ on purpose: signature follows the key on the token, recovered follows
    // the certificate.
    EngineBytes signature(static_cast<unsigned char *>(TNDCERT_MALLOC(modulus.ulValueLen)));
    EngineBytes recovered(static_cast<unsigned char *>(TNDCERT_MALLOC(n)));
    if (!signature || !recovered) {
        *err = TC_E_MEMORY;
        tndcert_log_message("MALLOC", kUnit, __LINE__, 0);
        return 0;
    }

    // CKM_RSA_PKCS pads the data without hashing it, so the public key operation gives back the 36
    // bytes themselves.
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    rv = f->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK) {
        *err = TC_E_VERIFY_CERT;
        tndcert_log_pkcs11("C_SIGNINIT", kUnit, __LINE__, rv);
        return 0;
    }
    CK_ULONG signature_len = modulus.ulValueLen;
    rv = f->C_Sign(session, const_cast<unsigned char *>(kTestBlock), sizeof kTestBlock, signature.get(),
                   &signature_len);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        // A module that wants more than the modulus: finish the operation in
        // a buffer of the size it asks for, so that it does not stay open.
        signature.reset(static_cast<unsigned char *>(TNDCERT_MALLOC(signature_len)));
        // If this allocation fails, rv is still CKR_BUFFER_TOO_SMALL and the check below reports
        // the failure.
        if (signature) {
            rv = f->C_Sign(session, const_cast<unsigned char *>(kTestBlock), sizeof kTestBlock, signature.get(),
                           &signature_len);
        }
    }
    // A signature of another length comes from another key: 256 bytes against n = 128 ends here.
    // The check also ensures that the n bytes read from signature below are there.
    if (rv != CKR_OK || signature_len != n) {
        *err = TC_E_VERIFY_CERT;
        tndcert_log_pkcs11("C_SIGN", kUnit, __LINE__, rv);
        return 0;
    }

    static const B_ALGORITHM_METHOD *const kMethods[] = {&MethodRSAPublicDecrypt, nullptr};
    B_ALGORITHM_OBJ raw = nullptr;
    status = B_CreateAlgorithmObject(&raw);
    AlgorithmPtr algorithm(raw);
    // Names the step under way, so that one log line below serves the whole sequence. Each step
    // runs if status is still 0.
    const char *call = "B_CreateAlgorithmObject";
    unsigned int produced = 0;
    unsigned int tail = 0;
    if (status == 0) {
        call = "B_SetAlgorithmInfo";
        status = B_SetAlgorithmInfo(algorithm.get(), AlgInfoRSAPKCS1, nullptr);
    }
    if (status == 0) {
        call = "B_DecryptInit";
        status = B_DecryptInit(algorithm.get(), record->publicKey, kMethods, nullptr);
    }
    if (status == 0) {
        call = "B_DecryptUpdate";
        status = B_DecryptUpdate(algorithm.get(), recovered.get(), &produced, n, signature.get(), n, nullptr,
                                 nullptr);
    }
    if (status == 0) {
        call = "B_DecryptFinal";
        // With produced above n, the unsigned n - produced would wrap to a huge limit, so that
        // case becomes an error without a call.
        status = produced <= n ? B_DecryptFinal(algorithm.get(), recovered.get() + produced, &tail, n - produced,
                                                nullptr, nullptr)
                               : -1;
    }
    if (status != 0) {
        *err = TC_E_VERIFY_CERT;
        tndcert_log_toolkit(call, kUnit, __LINE__, static_cast<unsigned int>(status));
        return 0;
    }
    // The length is compared first, so memcmp sees 36 recovered bytes. n is at least 47, so they
    // fit the buffer.
    if (produced + tail != sizeof kTestBlock || std::memcmp(recovered.get(), kTestBlock, sizeof kTestBlock) != 0) {
        *err = TC_E_VERIFY_CERT;
        tndcert_log_message("tc_verifyPrivKeyAndCert", kUnit, __LINE__, 0);
        return 0;
    }
    return 1;
}

namespace {

int create_user_cert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const ASNBuffer *der,
                     X509CertificateData *record, const char *label, MadeCert *made, int32_t *err) {
    *err = 0;
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    OwnedBuffer subject, issuer, serial;
    if (!encode(record->subject, subject, __LINE__)) {
        *err = TC_E_INSTALL_USER_CERT;
        return 0;
    }
    // The identifier is read from the key, not computed from the certificate, so both objects
    // carry the same CKA_ID and can be found from each other.
    uint8_t id[kMaxKeyIdLen];
    CK_ATTRIBUTE id_attribute = {CKA_ID, id, sizeof id};
    // On success ulValueLen holds the true length, which is passed on below instead of the
    // buffer's 36.
    CK_RV rv = f->C_GetAttributeValue(session, key, &id_attribute, 1);
    if (rv != CKR_OK) {
        *err = TC_E_INSTALL_USER_CERT;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        return 0;
    }
    if (!encode(record->issuer, issuer, __LINE__) || !encode(record->serialNumber, serial, __LINE__)) {
        *err = TC_E_INSTALL_USER_CERT;
        return 0;
    }
    rv = create_cert_object(session, der, subject.b, id, id_attribute.ulValueLen, issuer.b, serial.b, label,
                            &made->object);
    if (rv != CKR_OK) {
        *err = TC_E_INSTALL_USER_CERT;
        tndcert_log_pkcs11("C_CREATEOBJECT", kUnit, __LINE__, rv);
        return 0;
    }
    made->label = label;
    // The key takes over the certificate's encoded subject, so it can also be found by that name.
    // This follows the creation, so a certificate that could not be stored leaves the key
    // untouched.
    CK_ATTRIBUTE subject_attribute = {CKA_SUBJECT, subject.b.data, subject.b.length};
    rv = f->C_SetAttributeValue(session, key, &subject_attribute, 1);
    if (rv != CKR_OK) {
        // The caller's change takes the certificate away with it.
        tndcert_log_pkcs11("C_SETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        *made = MadeCert{};
        *err = TC_E_INSTALL_USER_CERT;
        return 0;
    }
    return 1;
}

}  // namespace

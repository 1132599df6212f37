// Chain building and verification.
#include "tcverify.h"

#include "asn_values.h"
#include "oid.h"
#include "pkcs.h"
#include "tcattribute.h"
#include "tcengine.h"
#include "tclog.h"
#include "tclookup.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tcholders.h"
#include "x509_policy.h"

#include <ctime>
#include <memory>

namespace {

constexpr const char *kUnit = "tcpkcs11";

using tcholders::EngineBytes;
using tcholders::EngineFree;
using tcholders::OwnedBuffer;
using tcholders::ParsedCert;

bool has_bytes(const ASNBuffer *item) { return item && item->data && item->length > 0; }

// A context-specific element [number] of the decoder's form: explicit flag
// set, inner tag as given.
bool is_tagged(const ASNNode *node, uint32_t number, uint32_t inner) {
    return node && node->tagClass == ASN_CLASS_CONTEXT && node->explicitTag == 1 && node->tag == number &&
           node->innerTag == inner;
}

bool within_validity(const X509CertificateData *record, uint32_t now) {
    return record->notBefore <= now && now <= record->notAfter;
}

uint32_t current_time() {
    const std::time_t now = std::time(nullptr);
    if (now < 0) return 0;
    if (static_cast<unsigned long long>(now) > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(now);
}

// Whether chain[index] may issue the certificate below it: the rule of
// X509CheckIssuer, with the self-signed top of a complete chain as the
// trust anchor and the non-self-issued certificates between the issuer and
// the chain's first as its intermediates.
bool may_issue(X509CertificateData **chain, int32_t index, int32_t count, bool complete) {
    uint32_t intermediates = 0;
    for (int32_t k = 1; k < index; ++k)
        if (!X509IsSelfIssued(chain[k])) ++intermediates;
    const int anchor = complete && index == count - 1 ? 1 : 0;
    return X509CheckIssuer(chain[index], anchor, intermediates) == 0;
}

// The one certificate with the key identifier, issued under issuer_name
// with the serial number (the issuerAndSerialNumber of an
// AuthorityKeyIdentifier, RFC 5280 4.2.1.1), else the one with that issuer
// name and serial alone.  1 with *object; 0 with 37 when none matches, -2
// for a failed search or more than one match.
int find_by_issuer_and_serial(const ASNBuffer *key_id, const ASNBuffer *issuer_name, const ASNBuffer *serial,
                              CK_OBJECT_HANDLE *object, int32_t *err) {
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions) {
        *err = -2;
        return 0;
    }
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    TcSearchTemplate templ(TcObjectKind::kX509Certificate);
    templ.with(CKA_ISSUER, issuer_name->data, issuer_name->length)
        .with(CKA_SERIAL_NUMBER, serial->data, serial->length)
        .with(CKA_ID, key_id->data, key_id->length);
    // With the key identifier first, then without it.
    for (CK_ULONG num_attributes : {templ.count(), templ.count() - 1}) {
        CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
        const TcSearchOutcome search =
            tc_searchObjects(functions, session, templ.entries(), num_attributes, false, found, 2);
        if (search.failed == TcSearchCall::kInit) {
            *err = -2;
            tndcert_log_pkcs11("C_FINDOBJECTSINIT", kUnit, __LINE__, search.rv);
            return 0;
        }
        if (search.failed != TcSearchCall::kNone || search.final_rv != CKR_OK || search.fetched > 1) {
            *err = -2;
            tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, tc_failedSearchRv(search));
            return 0;
        }
        if (search.fetched == 1) {
            *object = found[0];
            return 1;
        }
    }
    *err = TC_E_NO_OBJECT_FOR_LABEL;
    tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, 0);
    return 0;
}

// Certificates of one subject name looked at for the issuer of another.
constexpr CK_ULONG kMaxSameSubject = 32;

// The issuer of below (the certificate object below_object) among the
// certificates whose subject is name: of those other than below_object,
// the first whose key verifies below's signature, a self-signed one before
// another (a CA's key rollover and the CA's root have the same name), else
// the first.  One match is taken unread, as tc__findCertBySubject takes it.
// 1 with *object; 0 with 32 when there is none, 37 when a search call fails.
int find_issuer_by_subject(const ASNBuffer *name, const X509CertificateData *below, CK_OBJECT_HANDLE below_object,
                           CK_OBJECT_HANDLE *object, int32_t *err) {
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    if (!below || !functions) return tc__findCertBySubject(session, name, object, err);
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE cert_type = CKC_X_509;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cert_class, sizeof cert_class},
        {CKA_CERTIFICATE_TYPE, &cert_type, sizeof cert_type},
        {CKA_SUBJECT, name->data, name->length},
    };
    CK_OBJECT_HANDLE found[kMaxSameSubject];
    const TcSearchOutcome search = tc_searchObjects(functions, session, templ, 3, false, found, kMaxSameSubject);
    if (search.failed != TcSearchCall::kNone || search.final_rv != CKR_OK) {
        *err = TC_E_NO_OBJECT_FOR_LABEL;
        tndcert_log_pkcs11(tc_failedSearchCall(search), kUnit, __LINE__, tc_failedSearchRv(search));
        return 0;
    }
    const CK_ULONG num_found = search.fetched;

    CK_OBJECT_HANDLE first = CK_INVALID_HANDLE, signer = CK_INVALID_HANDLE;
    CK_ULONG num_others = 0;
    for (CK_ULONG i = 0; i < num_found; ++i)
        if (found[i] != below_object) {
            if (first == CK_INVALID_HANDLE) first = found[i];
            ++num_others;
        }
    for (CK_ULONG i = 0; num_others > 1 && i < num_found; ++i) {
        if (found[i] == below_object) continue;
        unsigned char *raw_value = nullptr;
        CK_ULONG value_len = 0;
        CK_RV read_rv = CKR_OK;
        if (tc_readAttribute(session, found[i], CKA_VALUE, 0, &raw_value, &value_len, &read_rv) != TC_ATTR_OK)
            continue;  // gone meanwhile, or unreadable: not the issuer
        EngineBytes value(raw_value);
        ParsedCert candidate;
        const ASNBuffer der{static_cast<uint32_t>(value_len), value.get(), 0};
        if (value_len > 0xFFFFFFFFu || X509ParseCertificateData(&der, &candidate.data) != 0) continue;
        if (X509VerifySignature(below->tree, candidate.data.publicKey) != 0) continue;
        if (X509IsSelfSigned(&candidate.data)) {
            signer = found[i];
            break;
        }
        if (signer == CK_INVALID_HANDLE) signer = found[i];
    }
    if (first == CK_INVALID_HANDLE) {
        *err = TC_E_NO_MATCHING_KEY;
        tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, 0);
        return 0;
    }
    *object = signer != CK_INVALID_HANDLE ? signer : first;
    return 1;
}

int append_and_climb(X509CertificateData **chain, int32_t *count, int32_t max_depth, CK_OBJECT_HANDLE object,
                     int32_t &status, int32_t *err);

// One step of the walk: finds the certificate by the first given of key_id,
// subject and label (below_object, when valid, is the certificate object
// whose issuer is sought), then appends it and climbs on.  Writes the walk's
// status into status.
int walk(X509CertificateData **chain, int32_t *count, int32_t max_depth, const char *label,
         const ASNBuffer *key_id, const ASNBuffer *subject, const ASNBuffer *serial, CK_OBJECT_HANDLE below_object,
         int32_t &status, int32_t *err) {
    status = TC_VERIFY_INTERNAL;
    if (*count >= max_depth || *count >= kTcMaxChainDepth) {
        status = TC_VERIFY_CHAIN_TOO_LONG;
        return 0;
    }

    const X509CertificateData *below = below_object != CK_INVALID_HANDLE && *count > 0 ? chain[*count - 1] : nullptr;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    int found = 0;
    // No certificate is its own issuer: a self-issued one names itself.
    if (has_bytes(key_id) && has_bytes(serial) && has_bytes(subject)) {
        // Named by issuer and serial: that certificate or none.
        found = find_by_issuer_and_serial(key_id, subject, serial, &object, err);
        if (found && object == below_object) {
            found = 0;
            *err = TC_E_NO_OBJECT_FOR_LABEL;
        }
    } else if (has_bytes(key_id)) {
        found = tc__findObjectByKeyId(nullptr, key_id, nullptr, nullptr, &object, err) && object != below_object;
        if (!found && has_bytes(subject)) found = find_issuer_by_subject(subject, below, below_object, &object, err);
    } else if (has_bytes(subject)) {
        found = find_issuer_by_subject(subject, below, below_object, &object, err);
    } else if (label) {
        found = tc_getCertByLabel(label, &object, err);
    } else {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc__getCertChain", kUnit, __LINE__, 0);
    }
    if (!found) {
        status = TC_VERIFY_INCOMPLETE;
        return 0;
    }
    return append_and_climb(chain, count, max_depth, object, status, err);
}

// Walks on from record (the certificate object at the top of the chain) to
// its issuer, by its AuthorityKeyIdentifier when there is one (RFC 5280
// 4.2.1.1): keyIdentifier [0], authorityCertIssuer [1], serial [2].
int climb(X509CertificateData **chain, int32_t *count, int32_t max_depth, const X509CertificateData *record,
          CK_OBJECT_HANDLE object, int32_t &status, int32_t *err) {
    OwnedBuffer issuer;
    if (int rc = ASNEncodeDER(record->issuer, &issuer.b)) {
        status = rc;
        return 1;
    }

    X509Extension authority{};
    const ASNNode *elements = X509FindExtension(record, kOidAuthorityKeyId, &authority) == 0 ? authority.decoded
                                                                                             : nullptr;
    const ASNNode *key_element = elements ? elements->firstChild : nullptr;
    if (!is_tagged(key_element, 0, ASN_OCTET_STRING))
        return walk(chain, count, max_depth, nullptr, nullptr, &issuer.b, nullptr, object, status, err);
    const ASNBuffer authority_key{key_element->contents.length, key_element->contents.data, 0};
    if (ASNCountChildren(elements) <= 2)
        return walk(chain, count, max_depth, nullptr, &authority_key, &issuer.b, nullptr, object, status, err);

    const ASNNode *names = ASNGetChild(elements, 2);
    const ASNNode *general_name = is_tagged(names, 1, ASN_SEQUENCE) ? names->firstChild : nullptr;
    ASNNode *directory_name =
        general_name && general_name->tagClass == ASN_CLASS_CONTEXT && general_name->tag == 4
            ? general_name->firstChild
            : nullptr;
    ASNNode *serial_element = ASNGetChild(elements, 3);
    if (!directory_name || !is_tagged(serial_element, 2, ASN_OCTET_STRING))
        return walk(chain, count, max_depth, nullptr, &authority_key, &issuer.b, nullptr, object, status, err);

    // authorityCertIssuer and authorityCertSerialNumber name the issuing
    // certificate by its own issuer and serial, not by its subject.
    OwnedBuffer authority_issuer, authority_serial;
    if (int rc = ASNEncodeDER(directory_name, &authority_issuer.b)) {
        status = rc;
        return 1;
    }
    if (int rc = ASNEncodeDER(serial_element, &authority_serial.b)) {
        status = rc;
        return 1;
    }
    // [2] 0x82 becomes INTEGER 0x02, the form of CKA_SERIAL_NUMBER.
    authority_serial.b.data[0] &= 0x3F;
    return walk(chain, count, max_depth, nullptr, &authority_key, &authority_issuer.b, &authority_serial.b, object,
                status, err);
}

// Reads, parses and appends the certificate object, then climbs to its
// issuer unless it is self-signed.
int append_and_climb(X509CertificateData **chain, int32_t *count, int32_t max_depth, CK_OBJECT_HANDLE object,
                     int32_t &status, int32_t *err) {
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    unsigned char *raw_value = nullptr;
    CK_ULONG value_len = 0;
    CK_RV rv = CKR_OK;
    const TcAttributeRead read = tc_readAttribute(session, object, CKA_VALUE, 0, &raw_value, &value_len, &rv);
    EngineBytes value(raw_value);
    switch (read) {
    case TC_ATTR_OK: break;
    case TC_ATTR_LENGTH_FAILED:
        *err = TC_E_PARSE_CERT;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        status = TC_VERIFY_NO_DATA;
        return 1;
    case TC_ATTR_NO_MEMORY:
        *err = TC_E_MEMORY;
        tndcert_log_message("malloc", kUnit, __LINE__, 0);
        status = TC_VERIFY_INTERNAL;
        return 1;
    case TC_ATTR_VALUE_FAILED:
        *err = TC_E_PARSE_CERT;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        status = TC_VERIFY_INTERNAL;
        return 1;
    }

    ParsedCert parsed;
    const ASNBuffer der{static_cast<uint32_t>(value_len), value.get(), 0};
    const int parse_status = value_len > 0xFFFFFFFFu ? ASN_E_LENGTH : X509ParseCertificateData(&der, &parsed.data);
    if (parse_status != 0) {
        *err = TC_E_PARSE_CERT;
        tndcert_log_codec("X509ParseCertificateData", kUnit, __LINE__, parse_status);
        status = parse_status;
        return 1;
    }

    auto *record = static_cast<X509CertificateData *>(TNDCERT_MALLOC(sizeof(X509CertificateData)));
    if (!record) {
        *err = TC_E_MEMORY;
        tndcert_log_message("malloc", kUnit, __LINE__, 0);
        status = 0;
        return 1;
    }
    *record = parsed.data;
    parsed.data = X509CertificateData{};
    chain[(*count)++] = record;

    const int compared = ASNCompareDER(record->subject, record->issuer);
    if (compared != 0 && compared != ASN_E_DIFFERENT) {
        status = compared;
        return 0;
    }
    if (compared == ASN_E_DIFFERENT) return climb(chain, count, max_depth, record, object, status, err);
    if (X509IsSelfSigned(record)) {
        status = TC_VERIFY_OK;
        return 1;
    }
    // Self-issued and not self-signed: a CA's key rollover, whose issuer
    // (the old key) has the same name.  Without one on the token the chain
    // ends here, as at a root, and its verification answers for it.
    const int32_t count_before = *count;
    const int32_t err_before = *err;
    const int climbed = climb(chain, count, max_depth, record, object, status, err);
    if (!climbed && status == TC_VERIFY_INCOMPLETE && *count == count_before) {
        *err = err_before;
        status = TC_VERIFY_OK;
        return 1;
    }
    return climbed;
}

}  // namespace

int tc__getCertChain(X509CertificateData **chain, int32_t *count, int32_t max_depth, const char *label,
                     const ASNBuffer *key_id, const ASNBuffer *subject, const ASNBuffer *serial, int32_t *status,
                     int32_t *err) {
    TcEngineLock lock;
    int32_t walk_status = TC_VERIFY_INTERNAL;
    const int result =
        walk(chain, count, max_depth, label, key_id, subject, serial, CK_INVALID_HANDLE, walk_status, err);
    *status = walk_status;
    return result;
}

int tc__findCertBySubject(CK_SESSION_HANDLE session, const ASNBuffer *subject, CK_OBJECT_HANDLE *object,
                          int32_t *err) {
    TcEngineLock lock;
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions || !has_bytes(subject) || !object) {
        *err = TC_E_NO_OBJECT_FOR_LABEL;
        tndcert_log_pkcs11("C_FINDOBJECTSINIT", kUnit, __LINE__, 0);
        return 0;
    }
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE cert_type = CKC_X_509;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cert_class, sizeof cert_class},
        {CKA_CERTIFICATE_TYPE, &cert_type, sizeof cert_type},
        {CKA_SUBJECT, subject->data, subject->length},
    };
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    const TcSearchOutcome search = tc_searchObjects(functions, session, templ, 3, true, &found, 1);
    if (search.failed == TcSearchCall::kInit || search.failed == TcSearchCall::kCount) {
        *err = TC_E_NO_OBJECT_FOR_LABEL;
        tndcert_log_pkcs11(tc_failedSearchCall(search), kUnit, __LINE__, search.rv);
        return 0;
    }
    if (search.matches == 0) {
        *err = TC_E_NO_MATCHING_KEY;
        tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, 0);
        return 0;
    }
    if (search.failed == TcSearchCall::kFetch || search.fetched != 1) {
        *err = TC_E_NO_OBJECT_FOR_LABEL;
        tndcert_log_pkcs11(search.failed == TcSearchCall::kFetch ? "C_FINDOBJECTS " : "C_FINDOBJECTS", kUnit,
                           __LINE__, search.rv);
        return 0;
    }
    if (search.final_rv != CKR_OK) {
        *err = TC_E_NO_OBJECT_FOR_LABEL;
        tndcert_log_pkcs11("C_FINDOBJECTSFINAL", kUnit, __LINE__, search.final_rv);
        return 0;
    }
    *object = found;
    return 1;
}

int tc__checkCriticalExtensions(X509CertificateData **chain, int32_t count) {
    TcEngineLock lock;
    for (int32_t i = 0; chain && i < count; ++i) {
        if (!chain[i]) continue;
        const int rc = X509CheckExtensions(chain[i]);
        if (rc == ASN_E_UNSUPPORTED_CRITICAL) return TC_VERIFY_UNSUPPORTED_CRITICAL;
        // An extension twice, or one whose critical flag reads as critical
        // to one reader and not to another, makes the certificate invalid.
        if (rc != 0) return TC_VERIFY_INVALID;
    }
    return 0;
}

int tc__verifyCertChain(X509CertificateData **chain, int32_t count) {
    TcEngineLock lock;
    if (!chain || count < 1) return TC_VERIFY_INVALID;
    for (int32_t i = 0; i < count; ++i)
        if (!chain[i]) return TC_VERIFY_INVALID;

    X509CertificateData *top = chain[count - 1];
    bool incomplete = false;
    const int top_names = ASNCompareDER(top->subject, top->issuer);
    if (top_names == 0) {
        if (int rc = X509VerifySignature(top->tree, top->publicKey)) return rc;
    } else if (top_names == ASN_E_DIFFERENT) {
        incomplete = true;
    } else {
        return top_names;
    }

    const uint32_t now = current_time();
    if (!within_validity(top, now)) return TC_VERIFY_EXPIRED;

    for (int32_t i = count - 2; i >= 0; --i) {
        X509CertificateData *issuer = chain[i + 1];
        const int linked = ASNCompareDER(chain[i]->issuer, issuer->subject);
        if (linked == ASN_E_DIFFERENT) return TC_VERIFY_INVALID;
        if (linked != 0) return linked;
        if (int rc = X509VerifySignature(chain[i]->tree, issuer->publicKey)) return rc;
        if (!may_issue(chain, i + 1, count, !incomplete)) return TC_VERIFY_PATHLEN;
    }
    for (int32_t i = count - 1; i >= 0; --i)
        if (!within_validity(chain[i], now)) return TC_VERIFY_EXPIRED;
    return incomplete ? TC_VERIFY_INCOMPLETE : TC_VERIFY_OK;
}

const char *tc__getVerifyStatusText(int32_t status) {
    static const struct {
        int32_t status;
        const char *text;
    } kTexts[] = {
        {TC_VERIFY_OK, "Verification successful"},
        {TC_VERIFY_CHAIN_TOO_LONG, "Certificate chain too long"},
        {TC_VERIFY_UNSUPPORTED_CRITICAL, "Certificate has unsupported critical extensions."},
        {TC_VERIFY_PATHLEN, "Certificate chain - CA certificate pathlen constraint check failed."},
        {TC_VERIFY_NO_DATA, "Data not found in certificate."},
        {TC_VERIFY_INCOMPLETE, "Certificate chain is incomplete"},
        {TC_VERIFY_EXPIRED, "Certificate has expired."},
        {TC_VERIFY_INVALID, "Certificate chain is invalid."},
        {TC_VERIFY_UNDECODABLE, "Unable to decode certificate."},
    };
    for (const auto &row : kTexts)
        if (row.status == status) return row.text;
    return "Internal error";
}

int tc__freeCertChain(X509CertificateData **chain, int32_t count, int32_t * /*err*/) {
    TcEngineLock lock;
    for (int32_t i = 0; chain && i < count; ++i) {
        if (!chain[i]) continue;
        X509FreeCertificateData(chain[i]);
        TNDCERT_FREE(chain[i]);
        chain[i] = nullptr;
    }
    return 1;
}

int tc_getExportChain(const char *label, TcCertChain *chain, int32_t *err) {
    TcEngineLock lock;
    int32_t status = TC_VERIFY_INTERNAL;
    const int built = tc__getCertChain(chain->entries, &chain->count, kTcMaxChainDepth, label, nullptr, nullptr,
                                       nullptr, &status, err);
    if (chain->count == 0) {
        if (*err == 0) *err = TC_E_PARSE_CERT;
        return 0;
    }
    if (!built && status != TC_VERIFY_INCOMPLETE) {
        // Not the certificate's chain: cut at the depth limit, or a loop.
        *err = status;
        tndcert_log_message("tc__getCertChain", kUnit, __LINE__, status);
        return 0;
    }
    *err = 0;
    return 1;
}

int tc_verifyCert(const char *label, char **text, int32_t *err) {
    TcEngineLock lock;
    *text = nullptr;
    *err = 0;
    int32_t status = TC_VERIFY_INTERNAL;
    int result = 0;
    if (!label) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc_verifyCert", kUnit, __LINE__, 0);
    } else if (tc_initPKCSSession(err)) {
        *err = 0;  // a read-only session verifies like any other
        TcCertChain chain;
        result = tc__getCertChain(chain.entries, &chain.count, kTcMaxChainDepth, label, nullptr, nullptr, nullptr,
                                  &status, err);
        if (result == 1) {
            status = tc__checkCriticalExtensions(chain.entries, chain.count);
            if (status == 0) status = tc__verifyCertChain(chain.entries, chain.count);
            if (status == ASN_E_SIGNATURE) {
                // A certificate that its issuer did not sign: the chain is
                // not the certificate's, and the verification fails.
                *err = TC_E_VERIFY_CERT;
                status = TC_VERIFY_INVALID;
                result = 0;
            }
        }
    }
    *text = tc__strdup(tc__getVerifyStatusText(status));
    return result;
}

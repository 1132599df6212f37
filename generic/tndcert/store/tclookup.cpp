// Certificate kinds and object lookups on the token.
#include "tclookup.h"

#include "tcattribute.h"

#include "tcengine.h"
#include "tclog.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tndpkcs11_module.h"
#include "tcholders.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Unit text put in front of the line number in each log line written here. tcmaint.cpp logs under
// the same text, so a unit and line pair in the log does not say by itself which of the two
// sources it came from; the call name has to settle that.
constexpr const char *kUnit = "tcpkcs11";
// Room for "<bits> bit RSA Key".
constexpr size_t kKeyDescriptionSize = 128;

// Has static storage so that templates can point at it for as long as a search runs. The token is
// handed its address, not its value.
CK_BBOOL g_true = CK_TRUE;

// Only wraps the pointer: the bytes behind value must outlive the PKCS#11 call that uses the
// entry. The const_cast is needed because CK_ATTRIBUTE holds a plain void pointer even for search
// input. With null and 0 the entry asks C_GetAttributeValue for a length.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}

// A parsed certificate, freed on every return.
using tcholders::ParsedCert;

}  // namespace

// PKCS#11 allows one active search per session, so a search left open would make the next
// C_FindObjectsInit fail. That is why there are early returns only up to a failed begin; from then
// on every path falls through to C_FindObjectsFinal.
TcSearchOutcome tc_searchObjects(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ,
                                  CK_ULONG num_attributes, bool count_first, CK_OBJECT_HANDLE *found,
                                  CK_ULONG room) {
    TcSearchOutcome out;
    if (!functions) {
        out.failed = TcSearchCall::kInit;
        out.rv = CKR_GENERAL_ERROR;
        return out;
    }
    out.rv = functions->C_FindObjectsInit(session, templ, num_attributes);
    if (out.rv != CKR_OK) {
        out.failed = TcSearchCall::kInit;
        return out;
    }
    // The count is taken before any handle is fetched, because the token reports what it has not
    // yet handed out. With three matches and room 1, the outcome is matches 3 and fetched 1.
    // Without count_first, matches stays 0 even when handles are fetched, so callers must then
    // look at fetched.
    if (count_first) {
        out.rv = functions->C_FindObjects(session, nullptr, 0, &out.matches);
        if (out.rv != CKR_OK) out.failed = TcSearchCall::kCount;
    }
    // After a failed count the fetch is skipped, so rv keeps the answer of the first failing call.
    // A counted 0 also skips it, which leaves failed at kNone: finding nothing is not a failure.
    if (out.failed == TcSearchCall::kNone && room > 0 && (!count_first || out.matches > 0)) {
        out.rv = functions->C_FindObjects(session, found, room, &out.fetched);
        if (out.rv != CKR_OK) out.failed = TcSearchCall::kFetch;
    }
    // Kept apart from rv so that the answer to ending the search cannot hide the answer of an
    // earlier failed call.
    out.final_rv = functions->C_FindObjectsFinal(session);
    return out;
}

// Meant for an outcome already known to have failed: with kNone it names C_FINDOBJECTSFINAL
// without looking at whether that call succeeded.
const char *tc_failedSearchCall(const TcSearchOutcome &search) {
    switch (search.failed) {
    case TcSearchCall::kInit: return "C_FINDOBJECTSINIT";
    case TcSearchCall::kCount:
    case TcSearchCall::kFetch: return "C_FINDOBJECTS";
    case TcSearchCall::kNone: break;
    }
    return "C_FINDOBJECTSFINAL";
}

// Pairs with tc_failedSearchCall: both choose by the same field, so the logged name and the logged
// answer belong to the same call.
CK_RV tc_failedSearchRv(const TcSearchOutcome &search) {
    return search.failed != TcSearchCall::kNone ? search.rv : search.final_rv;
}

uint64_t tc_tokenVersion() {
    uint64_t version = 0;
    return TNDCKIGetTokenVersion(&version) == CKR_OK ? version : 0;
}

// The test against 0 comes first because 0 stands for an unreadable version. Two failed reads
// would otherwise compare equal and pass for an unchanged token.
bool tc_tokenStillAt(uint64_t version) { return version != 0 && tc_tokenVersion() == version; }

TcPass tc_readFailed(const char *call, int line, CK_RV rv, int32_t *err) {
    tndcert_log_pkcs11(call, kUnit, line, rv);
    // On this path *err is left as it was, since the caller is expected to search again rather
    // than report an error.
    if (rv == CKR_OBJECT_HANDLE_INVALID) return TcPass::kAgain;
    *err = TC_E_PKCS11_SEARCH;
    return TcPass::kFailed;
}

// A return of 1 says only that the search ran; the caller must still compare *object with
// CK_INVALID_HANDLE. At most one handle is asked for and nothing is counted, so further matches go
// unnoticed.
int tc_findOneObject(CK_ATTRIBUTE *templ, CK_ULONG num_attributes, const char *init_name, CK_OBJECT_HANDLE *object,
                      int32_t *err) {
    *object = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    const TcSearchOutcome search =
        tc_searchObjects(tc_functionList(), tc_sessionHandle(), templ, num_attributes, false, &found, 1);
    if (search.failed != TcSearchCall::kNone) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11(search.failed == TcSearchCall::kInit ? init_name : "C_FINDOBJECTS", kUnit, __LINE__,
                           search.rv);
        return 0;
    }
    // With no match fetched is 0 and *object keeps the CK_INVALID_HANDLE it was given at the
    // start.
    if (search.fetched == 1) *object = found;
    return 1;
}

// Turns the empty success of tc_findOneObject into a failure with TC_E_LABEL, so callers can tell
// "nothing carries it" from a failed search by the code. On failure *object is not written.
int tc_findFirstObject(CK_ATTRIBUTE *templ, CK_ULONG num_attributes, CK_OBJECT_HANDLE *object, int32_t *err) {
    *err = 0;
    if (!tc_functionList() || !object) {
        *err = TC_E_PKCS11_SEARCH;
        return 0;
    }
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    if (!tc_findOneObject(templ, num_attributes, "C_FINDOBJINIT", &found, err)) return 0;
    if (found == CK_INVALID_HANDLE) {
        *err = TC_E_LABEL;
        // The logged answer is 0 because no PKCS#11 call failed; the search merely matched
        // nothing.
        tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, 0);
        return 0;
    }
    *object = found;
    return 1;
}

// The digest covers the encoded public key alone, so two certificates issued for the same key get
// the same identifier. That is what lets a certificate be matched to its private key through
// CKA_ID.
int tc_getCertKeyId(X509CertificateData *record, uint8_t id[TC_KEY_ID_LEN]) {
    void *info = nullptr;
    const int status = B_GetKeyInfo(&info, record->publicKey, KeyInfoRSAPublicBER);
    if (status != 0 || !info) {
        tndcert_log_toolkit("B_GetKeyInfo", kUnit, __LINE__, static_cast<unsigned int>(status));
        return 0;
    }
    const ITEM *spki = static_cast<const ITEM *>(info);
    unsigned int produced = 0;
    const int digest_status = tc_computeDigest(AlgInfoSHA1, spki->data, spki->len, id, TC_KEY_ID_LEN, &produced);
    // A digest of another length is refused even when the status is 0, since callers search with
    // exactly TC_KEY_ID_LEN bytes. The log line then shows status 0.
    if (digest_status != 0 || produced != TC_KEY_ID_LEN) {
        tndcert_log_toolkit("tc_computeDigest", kUnit, __LINE__, static_cast<unsigned int>(digest_status));
        return 0;
    }
    return 1;
}

// The checks run from cheap to costly: parse, then the end-entity test, then the login, and only
// then a token search. A CA is therefore recognised without any login. The engine lock is held
// throughout, so login state and search belong together.
int tc_findcerttype(CK_OBJECT_HANDLE /*object*/, const uint8_t * /*subject*/, uint32_t /*subject_len*/,
                    const uint8_t * /*issuer*/, uint32_t /*issuer_len*/, const uint8_t *id, uint32_t id_len,
                    const uint8_t *value, uint32_t value_len, int32_t *err) {
    TcEngineLock lock;
    *err = 0;
    int kind = 0;
    ParsedCert cert;
    const ASNBuffer der{value_len, const_cast<uint8_t *>(value), 0};
    // A null value is kept from the parser and takes a nonzero status instead, so it leaves
    // through the failure branch below with kind 0.
    const int parse_status = value ? X509ParseCertificateData(&der, &cert.data) : 3000;
    if (parse_status != 0) {
        // Running out of memory says nothing about the certificate.
        *err = parse_status == ASN_E_MEMORY ? TC_E_MEMORY : TC_E_PARSE_CERT;
        tndcert_log_codec("X509ParseCertificateData", kUnit, __LINE__, parse_status);
    } else if (tc__isEndEntityCert(&cert.data) == 0) {
        kind = TC_CERT_KIND_CA;
    } else if (!tc_isUserLoggedIn()) {
        // Private keys are normally hidden from a session without a user login, so a search now
        // could not show whether the key is there. The same certificate may be reported as user
        // once the login is made.
        kind = TC_CERT_KIND_OTHER;
    } else {
        TcSearchTemplate templ(TcObjectKind::kRsaPrivateKey);
        templ.with(CKA_ID, id, id_len);
        // Room 0 with count_first makes this a pure count: no handle is needed, only how many keys
        // share the identifier.
        const TcSearchOutcome search = tc_searchObjects(tc_functionList(), tc_sessionHandle(), templ.entries(),
                                                         templ.count(), true, nullptr, 0);
        if (search.failed != TcSearchCall::kNone) {
            *err = TC_E_PKCS11_SEARCH;
            kind = -1;
            tndcert_log_pkcs11(tc_failedSearchCall(search), kUnit, __LINE__, search.rv);
        } else {
            // No matching key gives other, one gives user, and two or more give other again,
            // because the certificate then has no single key.
            kind = search.matches == 1 ? TC_CERT_KIND_USER : TC_CERT_KIND_OTHER;
        }
    }
    tndcert_log_result("tc_findcerttype", kind, *err);
    return kind;
}

int tc_getPrivKeyByLabel(const char *label, CK_OBJECT_HANDLE *object, int32_t *err) {
    TcEngineLock lock;
    TcSearchTemplate templ(TcObjectKind::kRsaPrivateKey);
    // The length test keeps a null label away from strlen; the template entry then has length 0.
    templ.with(CKA_LABEL, label, label ? strlen(label) : 0);
    return tc_findFirstObject(templ.entries(), templ.count(), object, err);
}

int tc_getCertByLabel(const char *label, CK_OBJECT_HANDLE *object, int32_t *err) {
    TcEngineLock lock;
    TcSearchTemplate templ(TcObjectKind::kX509Certificate);
    templ.with(CKA_LABEL, label, label ? strlen(label) : 0);
    return tc_findFirstObject(templ.entries(), templ.count(), object, err);
}

// A given record wins over key_id, and subject and serial are then ignored. The first pass
// searches by identifier; if that counts nothing and a name was given, a second pass searches by
// subject and serial. More than one match is refused rather than settled by picking the first.
int tc__findObjectByKeyId(X509CertificateData *record, const ASNBuffer *key_id, const ASNBuffer *subject,
                          const ASNBuffer *serial, CK_OBJECT_HANDLE *object, int32_t *err) {
    TcEngineLock lock;
    const bool have_id = key_id && key_id->data && key_id->length > 0;
    if (!record && !have_id) return 0;
    *err = 0;

    uint8_t digest[TC_KEY_ID_LEN];
    const uint8_t *id = nullptr;
    CK_ULONG id_len = 0;
    bool with_name = false;
    if (record) {
        if (!tc_getCertKeyId(record, digest)) {
            *err = -2;
            return 0;
        }
        id = digest;
        id_len = TC_KEY_ID_LEN;
    } else {
        id = key_id->data;
        id_len = key_id->length;
        // Both parts are needed, because a serial number is unique only within one issuer and a
        // subject can have several certificates.
        with_name = subject && subject->data && serial && serial->data;
    }

    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions || !object) {
        *err = -2;
        return 0;
    }
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE cert_type = CKC_X_509;
    // Subject and serial stand last on purpose: a count of 4 cuts them off and a count of 6
    // includes them. The entries point at digest or at the caller's buffers, which stay in place
    // until the function returns.
    CK_ATTRIBUTE by_id[] = {
        attribute(CKA_ID, id, id_len),
        attribute(CKA_CLASS, &cert_class, sizeof cert_class),
        attribute(CKA_CERTIFICATE_TYPE, &cert_type, sizeof cert_type),
        attribute(CKA_TOKEN, &g_true, sizeof g_true),
        attribute(CKA_SUBJECT, with_name ? subject->data : nullptr, with_name ? subject->length : 0),
        attribute(CKA_SERIAL_NUMBER, with_name ? serial->data : nullptr, with_name ? serial->length : 0),
    };
    CK_ATTRIBUTE by_name[] = {
        attribute(CKA_SUBJECT, with_name ? subject->data : nullptr, with_name ? subject->length : 0),
        attribute(CKA_CLASS, &cert_class, sizeof cert_class),
        attribute(CKA_CERTIFICATE_TYPE, &cert_type, sizeof cert_type),
        attribute(CKA_TOKEN, &g_true, sizeof g_true),
        attribute(CKA_SERIAL_NUMBER, with_name ? serial->data : nullptr, with_name ? serial->length : 0),
    };

    CK_ATTRIBUTE *templ = by_id;
    CK_ULONG num_attributes = with_name ? 6 : 4;
    // Runs at most twice: the switch to by_name requires templ to be by_id still, so an empty
    // second pass ends in the error below.
    for (;;) {
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        const TcSearchOutcome search = tc_searchObjects(functions, session, templ, num_attributes, true, &found, 1);
        if (search.failed == TcSearchCall::kInit || search.failed == TcSearchCall::kCount) {
            *err = -2;
            tndcert_log_pkcs11(tc_failedSearchCall(search), kUnit, __LINE__, search.rv);
            return 0;
        }
        if (search.matches == 0) {
            if (templ == by_id && with_name) {
                templ = by_name;
                num_attributes = 5;
                continue;
            }
            *err = TC_E_NO_OBJECT_FOR_LABEL;
            tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, 0);
            return 0;
        }
        // Reached with at least one match counted. The count and the fetch are separate calls, so
        // the handle is accepted only when the fetch really delivered one.
        if (search.failed == TcSearchCall::kFetch || search.fetched != 1) {
            *err = -2;
            tndcert_log_pkcs11("tc__findObjectByKeyId", kUnit, __LINE__, search.rv);
            return 0;
        }
        if (search.matches > 1) {
            *err = -2;
            tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, 0);
            return 0;
        }
        // The handle is already in hand, so a failure to end the search is logged and does not
        // turn the result into an error.
        if (search.final_rv != CKR_OK) tndcert_log_pkcs11("C_FINDOBJECTSFINAL", kUnit, __LINE__, search.final_rv);
        *object = found;
        return 1;
    }
}

int tc_getPrivateKeyInfo(const char *label, char **description, int32_t *protected_flag, int32_t *err) {
    // tc_getPrivKeyByLabel takes the same lock again on this thread, so the engine lock has to
    // allow nested holding.
    TcEngineLock lock;
    *description = nullptr;
    *protected_flag = 0;
    *err = 0;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (!tc_getPrivKeyByLabel(label, &key, err)) {
        *err = TC_E_NO_OBJECT_FOR_LABEL;
        tndcert_log_message("tc_getPrivKeyByLabel", kUnit, __LINE__, 0);
        return 0;
    }
    // Both start at the protected answer and are overwritten by the token's values.
    CK_BBOOL sensitive = CK_TRUE;
    CK_BBOOL extractable = CK_FALSE;
    // The null modulus entry asks for its length alone; the modulus itself is not copied.
    CK_ATTRIBUTE templ[] = {
        attribute(CKA_MODULUS, nullptr, 0),
        attribute(CKA_SENSITIVE, &sensitive, sizeof sensitive),
        attribute(CKA_EXTRACTABLE, &extractable, sizeof extractable),
    };
    // Needs no null test: the lookup above fails without a function list, so a found key implies
    // one.
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    const CK_RV rv = functions->C_GetAttributeValue(tc_sessionHandle(), key, templ, 3);
    if (rv != CKR_OK || templ[0].ulValueLen == 0 || templ[0].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_GETATTRVAL", kUnit, __LINE__, rv);
        return 0;
    }
    char *text = static_cast<char *>(TNDCERT_MALLOC(kKeyDescriptionSize));
    if (!text) {
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_getPrivateKeyInfo", kUnit, __LINE__, 0);
        return 0;
    }
    // ulValueLen counts bytes, so a modulus of 256 bytes gives "2048 bit RSA Key".
    snprintf(text, kKeyDescriptionSize, "%ld bit RSA Key", static_cast<long>(templ[0].ulValueLen * 8));
    tndcert_log_result("tc_getPrivateKeyInfo: Sensitive:", sensitive, *err);
    tndcert_log_result("tc_getPrivateKeyInfo: extract:", extractable, *err);
    *protected_flag = (sensitive == CK_FALSE && extractable == CK_TRUE) ? 0 : 1;
    *description = text;
    return 1;
}

// Reads in two calls, first the length and then the bytes, using the session passed in rather than
// the store's own. *label is set only at the end, so it stays null on every failure after the lock
// is taken.
int tc_getLabelFromPrivKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, char **label, int32_t *err) {
    TcEngineLock lock;
    *err = 0;
    *label = nullptr;
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions) {
        *err = TC_E_PKCS11_READ;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, 0);
        return 0;
    }
    CK_ATTRIBUTE templ = attribute(CKA_LABEL, nullptr, 0);
    CK_RV rv = functions->C_GetAttributeValue(session, object, &templ, 1);
    if (rv != CKR_OK || templ.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        *err = TC_E_PKCS11_READ;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        return 0;
    }
    if (templ.ulValueLen == 0) {
        *err = TC_E_PKCS11_INTERNAL;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, 0);
        return 0;
    }
    const CK_ULONG length = templ.ulValueLen;
    // PKCS#11 labels carry no terminator, so one extra byte is needed: a label of 5 bytes takes a
    // block of 6.
    char *text = static_cast<char *>(TNDCERT_MALLOC(length + 1));
    if (!text) {
        *err = TC_E_MEMORY;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, 0);
        return 0;
    }
    templ.pValue = text;
    rv = functions->C_GetAttributeValue(session, object, &templ, 1);
    // The label may change between the two calls. Another length is refused, so that the
    // terminator below cannot be placed after bytes the token did not fill.
    if (rv != CKR_OK || templ.ulValueLen != length) {
        TNDCERT_FREE(text);
        *err = TC_E_PKCS11_READ;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        return 0;
    }
    text[length] = '\0';
    *label = text;
    return 1;
}

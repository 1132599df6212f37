// PKCS#12 export and private-key sensitivity.
#include "tcp12export.h"

#include "tcattribute.h"
#include "pkcs12.h"
#include "tcexport.h"
#include "tcerrors.h"
#include "tclog.h"
#include "tclookup.h"
#include "tcp12write.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tcverify.h"
#include "tcholders.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>

// Writes a certificate, and on request its CA chain and RSA private key, from the token into a
// password-protected PKCS#12 file, and can close a key to such export for good. An export checks
// suites, iteration counts and passwords before it touches the session, then gathers copies of the
// token's data in one ExportRecords and hands them to tc__encodeP12BER. The certificate's CKA_ID
// ties the parts together: it becomes the certificate's local key id and is the search key for the
// private key. The records own what they hold and clear it when the export returns, on success and
// on failure. The token calls share the engine's current session, so a session must be set up and
// the user logged in first.
const TcPbeAlgorithm tc_pbeAlgorithms[5] = {
    {1, PKCS12_PBE_SHA1_3DES},    {3, PKCS12_PBE_SHA1_RC2_128}, {4, PKCS12_PBE_SHA1_RC2_40},
    {5, PKCS12_PBE_SHA1_RC4_128}, {6, PKCS12_PBE_SHA1_RC4_40},
};

namespace {

const char kUnit[] = "tcpkcs11";

// The records the export fills, at most one per chain certificate.
constexpr int32_t kMaxExportedCerts = kTcMaxChainDepth;
// Room for "CA: <n>" and its zero.
constexpr size_t kCaNameSize = 16;

// Not const because CK_ATTRIBUTE takes its value through a non-const pointer; nothing here changes
// it.
CK_BBOOL g_true = CK_TRUE;

using tcholders::EngineBytes;
using tcholders::EngineFree;
using tcholders::Node;
using tcholders::NodeFree;

// A BMP password, wiped and freed when it goes.
struct Bmp : tcholders::Buffer {
    Bmp() : Buffer(true) {}
};

// The records handed to the writer, cleared when they go.
struct ExportRecords {
    // Slot 0 is the certificate asked for; with a chain, its CAs follow from slot 1.
    P12_CERTINFO certs[kMaxExportedCerts] = {};
    int32_t count = 0;
    P12_KEYINFO key = {};
    ExportRecords() = default;
    // The destructor frees what the records own, so a copy would free the same buffers a second
    // time.
    ExportRecords(const ExportRecords &) = delete;
    ExportRecords &operator=(const ExportRecords &) = delete;
    ~ExportRecords() {
        // Clears every slot, not just the first count ones: when a step fails halfway through a
        // certificate, its slot is partly filled but not yet counted.
        for (P12_CERTINFO &cert : certs) tc_clearP12CertInfo(&cert);
        tc_clearP12KeyInfo(&key);
    }
};

// Stores the code and returns 0, so that a caller can fail in one return statement. The caller
// passes its own function name and line, which makes the log entry point at the failing check and
// not at this helper.
int failed(const char *function, int line, int32_t code, int32_t *err) {
    *err = code;
    tndcert_log_message(function, kUnit, line, 0);
    return 0;
}

// A null pointer and a zero length both mean that no password was given.
bool given(const char *text, uint32_t length) { return text && length != 0; }

// length leaves out the terminating zero, yet text must have one at text[length]: PKCS#12 derives
// its keys from a BMP string that includes the terminator, so one more byte is passed. For "abc"
// with length 3 the buffer covers 4 bytes. The const_cast is there because ASNBuffer has a
// non-const data pointer.
int to_bmp(const char *text, uint32_t length, Bmp *bmp, int32_t *err) {
    const ASNBuffer buffer{length + 1, reinterpret_cast<uint8_t *>(const_cast<char *>(text)), 0};
    if (PKCS12PasswordToBMP(&buffer, &bmp->b) != 0) return failed("tc_exportPKCS12CertAndKey", __LINE__, TC_E_MEMORY, err);
    return 1;
}

// A zero-terminated text into buffer (its length counting the zero).
bool set_text(ASNBuffer *buffer, const char *text) {
    // Buffer lengths are 32 bits wide, so a longer text has to be refused before the cast cuts its
    // length.
    const size_t n = std::strlen(text) + 1;
    if (n > UINT32_MAX || ASNAllocBuffer(buffer, static_cast<uint32_t>(n)) != 0) return false;
    std::memcpy(buffer->data, text, n);
    return true;
}

// The records of the chain of the certificate carrying label.
int chain_records(const char *label, ExportRecords &records, int32_t *err) {
    // The chain must outlive the loop, since its entries are read and copied there. Everything
    // stored in records is a separate encoding or text, so the records stay valid after the chain
    // is gone.
    TcCertChain chain;
    if (!tc_getExportChain(label, &chain, err)) return 0;
    for (int32_t i = 0; i < chain.count && i < kMaxExportedCerts; ++i) {
        // The encoding of a copy: the chain's trees are views of its DER.
        ASNNode *raw = nullptr;
        int rc = ASNNewNode(&raw);
        Node copy(raw);
        if (rc == 0) rc = ASNCopyNode(chain.entries[i]->tree, copy.get());
        // A failed step leaves rc set and skips the following ones; memory trouble is then
        // reported apart from an encoding that cannot be handled.
        if (rc == 0) rc = ASNEncodeDER(copy.get(), &records.certs[i].certificate);
        if (rc != 0) {
            *err = rc == ASN_E_MEMORY ? TC_E_ASN_ALLOC : TC_E_ASN_DECODE;
            tndcert_log_codec("tc_exportPKCS12CertAndKey", kUnit, __LINE__, rc);
            return 0;
        }
        char name[kCaNameSize];
        // The CAs are numbered by their place above the certificate: a chain of three gets label,
        // "CA: 1" and "CA: 2". For i = 0 name stays unset and is not used.
        if (i > 0) std::snprintf(name, sizeof name, "CA: %d", static_cast<int>(i));
        if (!set_text(&records.certs[i].friendlyName, i == 0 ? label : name))
            return failed("tc_exportPKCS12CertAndKey", __LINE__, TC_E_MEMORY, err);
        // Raised only when both the encoding and the name are in place, so the writer is never
        // given a half-filled record.
        records.count = i + 1;
    }
    return 1;
}

}  // namespace

// Code 4, for example, gives PKCS12_PBE_SHA1_RC2_40, while code 2 has no row and gives 0.
uint32_t tndcert_pbe_alg_map(int32_t code) {
    for (const TcPbeAlgorithm &row : tc_pbeAlgorithms)
        if (row.code == code) return row.suite;
    return 0;
}

int tc__findPrivKeyByKeyId(const ASNBuffer *key_id, CK_OBJECT_HANDLE *object, int32_t *err) {
    TcSearchTemplate templ(TcObjectKind::kRsaPrivateKey);
    // The entry points at the caller's identifier, so key_id must stay unchanged until the search
    // is done.
    templ.with(CKA_ID, key_id->data, key_id->length);
    const TcSearchOutcome search =
        tc_searchObjects(tc_functionList(), tc_sessionHandle(), templ.entries(), templ.count(), false, object, 1);
    if (search.failed == TcSearchCall::kInit) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_FINDOBJECTSINIT", kUnit, __LINE__, search.rv);
        return 0;
    }
    const CK_RV rv = tc_failedSearchRv(search);
    // A search that runs well but finds nothing also ends here, with rv still CKR_OK: the log then
    // shows a success code although the function fails with TC_E_PKCS11_SEARCH.
    if (rv != CKR_OK || search.fetched != 1) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, rv);
        return 0;
    }
    return 1;
}

// Reads in two passes: the first fetches the small fixed attributes and the lengths of the others,
// the second fetches the others into buffers of those lengths. The values become a toolkit key
// object, which is put into info only at the very end; until then each failure path has to destroy
// it itself.
int tc__extractPrivateKeyInfo(CK_OBJECT_HANDLE object, P12_KEYINFO *info, int32_t *err) {
    static const char kName[] = "tc__extractPrivateKeyInfo";
    // Frees what an earlier use left in the two buffers, which are allocated anew below.
    ASNClearBuffer(&info->friendlyName);
    ASNClearBuffer(&info->localKeyID);
    CK_OBJECT_CLASS key_class = 0;
    CK_KEY_TYPE key_type = 0;
    CK_BBOOL token = 0, sensitive = 0, decrypt = 0, sign = 0;
    // Has room for identifiers of up to TC_KEY_ID_LEN bytes; a longer CKA_ID makes the first read
    // fail with a buffer error.
    uint8_t id[TC_KEY_ID_LEN];
    // The seven fixed attributes, then the ten read in a second pass.
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &key_class, sizeof key_class},  {CKA_KEY_TYPE, &key_type, sizeof key_type},
        {CKA_TOKEN, &token, sizeof token},          {CKA_ID, id, sizeof id},
        {CKA_SENSITIVE, &sensitive, sizeof sensitive}, {CKA_DECRYPT, &decrypt, sizeof decrypt},
        {CKA_SIGN, &sign, sizeof sign},             {CKA_MODULUS, nullptr, 0},
        {CKA_PUBLIC_EXPONENT, nullptr, 0},          {CKA_PRIVATE_EXPONENT, nullptr, 0},
        {CKA_PRIME_1, nullptr, 0},                  {CKA_PRIME_2, nullptr, 0},
        {CKA_EXPONENT_1, nullptr, 0},               {CKA_EXPONENT_2, nullptr, 0},
        {CKA_COEFFICIENT, nullptr, 0},              {CKA_SUBJECT, nullptr, 0},
        {CKA_LABEL, nullptr, 0},
    };
    // Splits the template: entries 0 to 6 have their buffers already, entries 7 to 16 start with
    // null pointers, which makes C_GetAttributeValue report just their lengths. Later code uses
    // fixed indexes (3 for CKA_ID, 7 to 14 for the key numbers, the last for the label), so a
    // change of the template's order must be carried through there.
    constexpr size_t kFixed = 7;
    constexpr size_t kCount = sizeof templ / sizeof templ[0];
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    CK_RV rv = f->C_GetAttributeValue(session, object, templ, kCount);
    if (rv != CKR_OK) {
        *err = rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_KEY_UNEXTRACTABLE ? TC_E_KEY_NOT_EXPORTABLE : TC_E_PKCS11_READ;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        return 0;
    }

    // The key items, wiped and freed on every path.
    struct Items {
        CK_ATTRIBUTE *attributes;
        size_t count;
        ~Items() {
            for (size_t i = 0; i < count; ++i) {
                // Entries the loop below has not reached yet still have a null pointer when it
                // returns early.
                if (!attributes[i].pValue) continue;
                OPENSSL_cleanse(attributes[i].pValue, attributes[i].ulValueLen);
                TNDCERT_FREE(attributes[i].pValue);
            }
        }
    } items{templ + kFixed, kCount - kFixed};
    for (size_t i = kFixed; i < kCount; ++i) {
        if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return failed(kName, __LINE__, TC_E_PKCS11_READ, err);
        // An attribute may be empty, such as a missing label; one byte is then allocated, so a
        // null pointer still means that memory ran out.
        templ[i].pValue = TNDCERT_MALLOC(templ[i].ulValueLen ? templ[i].ulValueLen : 1);
        if (!templ[i].pValue) return failed(kName, __LINE__, TC_E_MEMORY, err);
    }
    rv = f->C_GetAttributeValue(session, object, templ + kFixed, kCount - kFixed);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_READ;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        return 0;
    }

    // Gives a view of the buffer in templ without copying it; the views hold until items goes at
    // the end of the function.
    auto item = [&](size_t i) {
        return ITEM{static_cast<unsigned char *>(templ[i].pValue), static_cast<unsigned int>(templ[i].ulValueLen)};
    };
    // The order follows B_RSA_PRIVATE_KEY: modulus, public exponent, private exponent, the two
    // primes, their two exponents and the coefficient.
    B_RSA_PRIVATE_KEY key_items = {item(7), item(8), item(9), item(10), item(11), item(12), item(13), item(14)};
    B_KEY_OBJ key = nullptr;
    int status = B_CreateKeyObject(&key);
    if (status == 0) status = B_SetKeyInfo(key, KeyInfoRSAPrivate, &key_items);
    if (status != 0) {
        B_DestroyKeyObject(&key);
        *err = TC_E_TOOLKIT;
        tndcert_log_toolkit("B_SetKeyInfo", kUnit, __LINE__, static_cast<unsigned int>(status));
        return 0;
    }
    const CK_ATTRIBUTE &label = templ[kCount - 1];
    const CK_ULONG id_len = templ[3].ulValueLen;
    // The label comes from the token without a terminator, so one byte is added for it: a label of
    // 5 bytes takes 6. The local key id is binary and gets none.
    if (ASNAllocBuffer(&info->friendlyName, static_cast<uint32_t>(label.ulValueLen + 1)) != 0 ||
        ASNAllocBuffer(&info->localKeyID, static_cast<uint32_t>(id_len)) != 0) {
        B_DestroyKeyObject(&key);
        tc_clearP12KeyInfo(info);
        return failed(kName, __LINE__, TC_E_MEMORY, err);
    }
    if (label.ulValueLen) std::memcpy(info->friendlyName.data, label.pValue, label.ulValueLen);
    info->friendlyName.data[label.ulValueLen] = 0;
    if (id_len) std::memcpy(info->localKeyID.data, id, id_len);
    // From here on the record owns the key object and tc_clearP12KeyInfo releases it.
    info->key = key;
    return 1;
}

// A one-way change: PKCS#11 lets CKA_SENSITIVE go only to true and CKA_EXTRACTABLE only to false.
// Afterwards tc__extractPrivateKeyInfo fails for this key with TC_E_KEY_NOT_EXPORTABLE.
int tc_setPrivateKeySensitivity(const char *label, int32_t *err) {
    static const char kName[] = "tc_setPrivateKeySensitivity";
    if (!err) return 0;
    *err = TC_OK;
    if (!label) return failed(kName, __LINE__, TC_E_INPUT_BUFFER, err);
    if (!tc_initPKCSSession(err)) return failed(kName, __LINE__, TC_E_USER_LOGIN_REQUIRED, err);
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    if (const int32_t refusal = tc_rwUserSessionRefusal()) return failed(kName, __LINE__, refusal, err);
    if (!tc_isUSERLoggedIn(session)) return failed(kName, __LINE__, TC_E_USER_LOGIN_REQUIRED, err);
    *err = TC_OK;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // Whatever code the lookup gave is replaced, so a failed search and an unknown label look the
    // same to the caller.
    if (!tc_getPrivKeyByLabel(label, &key, err)) return failed(kName, __LINE__, TC_E_NO_OBJECT_FOR_LABEL, err);
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE templ[] = {
        {CKA_SENSITIVE, &g_true, sizeof g_true},
        {CKA_EXTRACTABLE, &no, sizeof no},
    };
    // Both attributes go in one call, so there is no step between in which one is changed and the
    // other not yet asked for.
    const CK_RV rv = tc_functionList()->C_SetAttributeValue(session, key, templ, 2);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_WRITE;
        tndcert_log_pkcs11("C_SETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        return 0;
    }
    return 1;
}

int tc_exportPKCS12CertAndKey(const char *label, int include_key, int include_chain, uint32_t key_suite,
                              uint32_t cert_suite, int32_t mac_iterations, int32_t enc_iterations,
                              int separate_passwords, const char *integrity_password, uint32_t integrity_len,
                              const char *privacy_password, uint32_t privacy_len, uint8_t **pfx, uint32_t *pfx_len,
                              int32_t *err) {
    static const char kName[] = "tc_exportPKCS12CertAndKey";
    if (!err) return 0;
    if (!label || !pfx || !pfx_len) return failed(kName, __LINE__, TC_E_INPUT_BUFFER, err);
    *err = TC_OK;
    *pfx = nullptr;
    *pfx_len = 0;
    // Declared before the first step that fills it, so that each later return clears the
    // certificates and the key.
    ExportRecords records;

    // PKCS12IsSupportedPBE answers 0 for a suite it supports. The certificate suite and the key
    // suite are both checked, even when no key is exported.
    if (PKCS12IsSupportedPBE(key_suite) != 0 || PKCS12IsSupportedPBE(cert_suite) != 0)
        return failed(kName, __LINE__, TC_E_PBE_UNSUPPORTED, err);
    // A count the reader would refuse, and that would keep the server busy.
    if (mac_iterations > kTcMaxPKCS12Iterations || enc_iterations > kTcMaxPKCS12Iterations)
        return failed(kName, __LINE__, TC_E_PKCS12_ITERATIONS, err);

    Bmp integrity, privacy;
    const ASNBuffer *integrity_bmp = &integrity.b;
    const ASNBuffer *privacy_bmp = &privacy.b;
    if (separate_passwords == 1) {
        // Any value of separate_passwords other than 1 means one password for both uses.
        if (!given(integrity_password, integrity_len) || !given(privacy_password, privacy_len))
            return failed(kName, __LINE__, TC_E_INPUT_BUFFER, err);
        if (!to_bmp(integrity_password, integrity_len, &integrity, err) ||
            !to_bmp(privacy_password, privacy_len, &privacy, err))
            return 0;
    } else {
        if (given(integrity_password, integrity_len)) {
            if (!to_bmp(integrity_password, integrity_len, &integrity, err)) return 0;
        } else if (given(privacy_password, privacy_len)) {
            // The single password goes into integrity whichever parameter it came in; privacy
            // stays empty, and privacy_bmp is pointed at the same buffer below.
            if (!to_bmp(privacy_password, privacy_len, &integrity, err)) return 0;
        } else {
            return failed(kName, __LINE__, TC_E_INPUT_BUFFER, err);
        }
        privacy_bmp = integrity_bmp;
    }

    if (!tc_initPKCSSession(err)) return 0;
    if (!tc_isUSERLoggedIn(tc_sessionHandle())) return failed(kName, __LINE__, TC_E_USER_LOGIN_REQUIRED, err);
    *err = TC_OK;

    // Only the value 1 asks for the chain, and likewise for the key below; 2 counts as no.
    if (include_chain == 1) {
        if (!chain_records(label, records, err)) return 0;
    } else {
        unsigned char *der = nullptr;
        uint32_t der_len = 0;
        if (!tc_exportCertificate(label, TC_EXPORT_X509, &der, &der_len, err)) return 0;
        // Takes over the exported block, so it is freed at the end of this branch once the record
        // has its own copy.
        EngineBytes owned(der);
        if (ASNAllocBuffer(&records.certs[0].certificate, der_len) != 0) return failed(kName, __LINE__, TC_E_MEMORY, err);
        if (der_len) std::memcpy(records.certs[0].certificate.data, der, der_len);
        records.count = 1;
    }

    // Both branches above deliver just encodings, so the certificate object is looked up here for
    // its CKA_ID.
    CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
    if (!tc_getCertByLabel(label, &cert, err)) return 0;
    uint8_t id[TC_KEY_ID_LEN];
    CK_ATTRIBUTE id_attribute = {CKA_ID, id, sizeof id};
    const CK_RV rv = tc_functionList()->C_GetAttributeValue(tc_sessionHandle(), cert, &id_attribute, 1);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_READ;
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        return 0;
    }
    // The same identifier is stored with the key by tc__extractPrivateKeyInfo; equal local key ids
    // are how a PKCS#12 reader matches the certificate with its key.
    if (ASNAllocBuffer(&records.certs[0].localKeyID, static_cast<uint32_t>(id_attribute.ulValueLen)) != 0)
        return failed(kName, __LINE__, TC_E_MEMORY, err);
    std::memcpy(records.certs[0].localKeyID.data, id, id_attribute.ulValueLen);

    if (include_key == 1) {
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        // The key is found by identifier and not by label, so it belongs to this certificate even
        // if the two carry different labels.
        const ASNBuffer key_id{static_cast<uint32_t>(id_attribute.ulValueLen), id, 0};
        if (!tc__findPrivKeyByKeyId(&key_id, &key, err)) return 0;
        if (!tc__extractPrivateKeyInfo(key, &records.key, err)) return 0;
    }
    return tc__encodeP12BER(key_suite, cert_suite, mac_iterations, enc_iterations, integrity_bmp, privacy_bmp,
                            include_key == 1 ? &records.key : nullptr, records.certs, records.count, pfx, pfx_len,
                            err);
}

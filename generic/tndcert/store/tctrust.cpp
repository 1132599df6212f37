// The CA trust list: loading, lookup, change and save of the token's
// trust-list data object.
#include "tctrust.h"

#include "tcattribute.h"
#include "tcengine.h"
#include "tclog.h"
#include "tclookup.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tndpkcs11_module.h"
#include "tcholders.h"

#include <cstring>
#include <functional>
#include <memory>

namespace {

constexpr const char *kUnit = "tcpkcs11";
constexpr size_t kKeyIdLen = TNDCKI_KEY_ID_LEN;
constexpr size_t kHeaderLen = TNDCKI_TRUST_HEADER_LEN;
constexpr size_t kEntryLen = TNDCKI_TRUST_ENTRY_LEN;
constexpr int kModeRemove = 1;

CK_BBOOL g_true = CK_TRUE;

// The token's version when tc_trustData was read (tc_tokenVersion), 0 for none.
uint64_t g_trustVersion = 0;

CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}

using tcholders::EngineFree;
using tcholders::ParsedCert;
template <typename T>
using EngineBlock = std::unique_ptr<T, EngineFree>;

// The five attributes that find, and create, the trust-list object.
struct TrustObjectTemplate {
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_ATTRIBUTE attributes[5];
    TrustObjectTemplate()
        : attributes{
              attribute(CKA_CLASS, &data_class, sizeof data_class),
              attribute(CKA_TOKEN, &g_true, sizeof g_true),
              attribute(CKA_PRIVATE, &g_true, sizeof g_true),
              attribute(CKA_LABEL, TNDCKI_TRUST_LABEL, strlen(TNDCKI_TRUST_LABEL)),
              attribute(CKA_APPLICATION, TNDCKI_TRUST_APPLICATION, strlen(TNDCKI_TRUST_APPLICATION)),
          } {}
    TrustObjectTemplate(const TrustObjectTemplate &) = delete;
    TrustObjectTemplate &operator=(const TrustObjectTemplate &) = delete;
};

// Searches for the trust-list object.  1 with *object (CK_INVALID_HANDLE
// when there is none); 0 with 114 when a search call fails, logged under
// init_name or "C_FINDOBJECTS".
int find_trust_object(const char *init_name, CK_OBJECT_HANDLE *object, int32_t *err) {
    TrustObjectTemplate templ;
    return tc_findOneObject(templ.attributes, 5, init_name, object, err);
}

// The key identifier of the public key of the certificate DER.  0 with 34
// (parse) or 399 (key or digest).
int cert_key_id(const uint8_t *der, uint32_t der_len, uint8_t id[kKeyIdLen], int32_t *err) {
    ParsedCert cert;
    const ASNBuffer buffer{der_len, const_cast<uint8_t *>(der), 0};
    const int status = X509ParseCertificateData(&buffer, &cert.data);
    if (status != 0) {
        *err = TC_E_PARSE_CERT;
        tndcert_log_codec("X509ParseCertificateData", kUnit, __LINE__, status);
        return 0;
    }
    void *info = nullptr;
    const int key_status = B_GetKeyInfo(&info, cert.data.publicKey, KeyInfoRSAPublicBER);
    if (key_status != 0 || !info) {
        *err = TC_E_TOOLKIT;
        tndcert_log_toolkit("B_GetKeyInfo", kUnit, __LINE__, static_cast<unsigned int>(key_status));
        return 0;
    }
    const ITEM *spki = static_cast<const ITEM *>(info);
    return tc__computeKeyDigest(spki->data, spki->len, id, err);
}

// Index of the first entry with the identifier, or count when none.
uint32_t find_entry(const TcTrustData *list, const uint8_t id[kKeyIdLen]) {
    for (uint32_t i = 0; i < list->count; ++i)
        if (memcmp(list->entries[i].keyId, id, kKeyIdLen) == 0) return i;
    return list->count;
}

uint32_t read_be32(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

void write_be32(uint8_t *bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// Searches for the trust object and reads its value into a new list in
// *out (the empty list when there is no object or its value is empty).
// kAgain when the object found is gone before it is read; kFailed with 114,
// 115 (a value whose length is not 6 + 21 * N) or 6.
TcPass read_trust_list(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, EngineBlock<TcTrustData> *out,
                       int32_t *err) {
    EngineBlock<TcTrustData> list(static_cast<TcTrustData *>(TNDCERT_MALLOC(sizeof(TcTrustData))));
    if (!list) {
        *err = TC_E_MEMORY;
        tndcert_log_message("get trust info:memory alloc failed", kUnit, __LINE__, 0);
        return TcPass::kFailed;
    }
    *list = TcTrustData{{0, 0}, 0, nullptr};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!find_trust_object("C_FINDOBJECTSINIT", &object, err)) return TcPass::kFailed;
    if (object == CK_INVALID_HANDLE) {
        *out = std::move(list);
        return TcPass::kDone;
    }
    CK_ATTRIBUTE value = attribute(CKA_VALUE, nullptr, 0);
    CK_RV rv = functions->C_GetAttributeValue(session, object, &value, 1);
    if (rv != CKR_OK) return tc_readFailed("C_GETATTR", __LINE__, rv, err);
    if (value.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_GETATTR", kUnit, __LINE__, rv);
        return TcPass::kFailed;
    }
    const CK_ULONG length = value.ulValueLen;
    if (length == 0) {
        *out = std::move(list);
        return TcPass::kDone;
    }
    EngineBlock<uint8_t> bytes(static_cast<uint8_t *>(TNDCERT_MALLOC(length)));
    if (!bytes) {
        *err = TC_E_MEMORY;
        tndcert_log_message("get trust info:memory alloc failed", kUnit, __LINE__, 0);
        return TcPass::kFailed;
    }
    value.pValue = bytes.get();
    rv = functions->C_GetAttributeValue(session, object, &value, 1);
    if (rv != CKR_OK) return tc_readFailed("C_GETATTR", __LINE__, rv, err);
    if (value.ulValueLen != length) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_GETATTR", kUnit, __LINE__, rv);
        return TcPass::kFailed;
    }
    // A damaged value is refused rather than read as empty: the next save
    // would otherwise overwrite every entry.
    const uint32_t count = length >= kHeaderLen ? read_be32(bytes.get() + 2) : 0;
    if (length < kHeaderLen || uint64_t{length} != kHeaderLen + uint64_t{kEntryLen} * count) {
        *err = TC_E_PKCS11_READ;
        tndcert_log_message("get trust info:trust value damaged", kUnit, __LINE__,
                            static_cast<int>(length > 0x7FFFFFFF ? 0x7FFFFFFF : length));
        return TcPass::kFailed;
    }
    list->header[0] = bytes.get()[0];
    list->header[1] = bytes.get()[1];
    if (count > 0) {
        list->entries =
            static_cast<TNDPKCS11_TRUST_ENTRY *>(TNDCERT_CALLOC(count, sizeof(TNDPKCS11_TRUST_ENTRY)));
        if (!list->entries) {
            *err = TC_E_MEMORY;
            tndcert_log_message("get trust info:memory alloc failed", kUnit, __LINE__, 0);
            return TcPass::kFailed;
        }
        const uint8_t *entry = bytes.get() + kHeaderLen;
        for (uint32_t i = 0; i < count; ++i, entry += kEntryLen) {
            memcpy(list->entries[i].keyId, entry, kKeyIdLen);
            list->entries[i].trusted = entry[kKeyIdLen];
        }
        list->count = count;
    }
    *out = std::move(list);
    return TcPass::kDone;
}

// One search for the CA certificate carrying label, or (label null) the
// certificate whose CKA_ID is the id_len bytes of id, and the read of its
// value into *der (der_len bytes).  kAgain when the certificate found is
// gone before it is read; kFailed with 114 when none is found or a read
// fails, 6 for memory, 36 when it is not a CA.
TcPass read_ca_cert(const char *label, const uint8_t *id, uint32_t id_len, EngineBlock<uint8_t> *der,
                    uint32_t *der_len, int32_t *err) {
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("cert object search failed", kUnit, __LINE__, 0);
        return TcPass::kFailed;
    }
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    TcSearchTemplate templ(TcObjectKind::kX509Certificate);
    if (label)
        templ.with(CKA_LABEL, label, strlen(label));
    else
        templ.with(CKA_ID, id, id_len);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!tc_findOneObject(templ.entries(), templ.count(), "cert object search failed", &object, err))
        return TcPass::kFailed;
    if (object == CK_INVALID_HANDLE) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("cert object search failed", kUnit, __LINE__, CKR_OK);
        return TcPass::kFailed;
    }

    CK_ATTRIBUTE parts[] = {
        attribute(CKA_VALUE, nullptr, 0),
        attribute(CKA_SUBJECT, nullptr, 0),
        attribute(CKA_ISSUER, nullptr, 0),
        attribute(CKA_ID, nullptr, 0),
    };
    CK_RV rv = functions->C_GetAttributeValue(session, object, parts, 4);
    if (rv != CKR_OK) return tc_readFailed("cert object search failed", __LINE__, rv, err);
    EngineBlock<uint8_t> blocks[4];
    for (int i = 0; i < 4; ++i) {
        if (parts[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || parts[i].ulValueLen > 0xFFFFFFFFul) {
            *err = TC_E_PKCS11_SEARCH;
            tndcert_log_pkcs11("cert object search failed", kUnit, __LINE__, 0);
            return TcPass::kFailed;
        }
        blocks[i].reset(static_cast<uint8_t *>(TNDCERT_MALLOC(parts[i].ulValueLen ? parts[i].ulValueLen : 1)));
        if (!blocks[i]) {
            *err = TC_E_MEMORY;
            tndcert_log_message("get CA cert data :memory alloc failed", kUnit, __LINE__, 0);
            return TcPass::kFailed;
        }
        parts[i].pValue = blocks[i].get();
    }
    rv = functions->C_GetAttributeValue(session, object, parts, 4);
    if (rv != CKR_OK) return tc_readFailed("cert object read failed", __LINE__, rv, err);
    int32_t kind_err = 0;
    const int kind = tc_findcerttype(object, blocks[1].get(), static_cast<uint32_t>(parts[1].ulValueLen),
                                     blocks[2].get(), static_cast<uint32_t>(parts[2].ulValueLen), blocks[3].get(),
                                     static_cast<uint32_t>(parts[3].ulValueLen), blocks[0].get(),
                                     static_cast<uint32_t>(parts[0].ulValueLen), &kind_err);
    if (kind != TC_CERT_KIND_CA) {
        *err = TC_E_NOT_CA_LABEL;
        tndcert_log_message("get CA cert data : not a CA cert", kUnit, __LINE__, 0);
        return TcPass::kFailed;
    }
    *der_len = static_cast<uint32_t>(parts[0].ulValueLen);
    *der = std::move(blocks[0]);
    return TcPass::kDone;
}

// The failure of a lookup every search of which was cut short: 0 with 114.
int searched_too_often(int32_t *err) {
    *err = TC_E_PKCS11_SEARCH;
    tndcert_log_message("cut short by another process on every search", kUnit, __LINE__, kTcSearchPasses);
    return 0;
}

}  // namespace

bool tc_trustInfoCurrent() { return tc_trustData && tc_tokenStillAt(g_trustVersion); }

int tc__getTrustInfo(int32_t *err) {
    TcEngineLock lock;
    // Another process may have changed the list since it was read: the
    // token's version tells.
    if (tc_trustInfoCurrent()) return 1;
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_FINDOBJECTSINIT", kUnit, __LINE__, 0);
        return 0;
    }
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    TNDCKIFolderLock hold;
    for (int pass = 1;; ++pass) {
        tc_holdFolderWhenOvertaken(pass, &hold);
        // Taken before the search: the list read is at least as new.
        const uint64_t version = tc_tokenVersion();
        EngineBlock<TcTrustData> list;
        const TcPass read = read_trust_list(functions, session, &list, err);
        if (read == TcPass::kFailed) return 0;
        // The object is private: a search after another process's change of
        // the PIN ended the login finds none, and that empty list must not
        // stand for the token's.  A login the session shows now was there
        // during the search, since nothing but this process logs it in.
        if (read == TcPass::kDone && !tc_isUSERLoggedIn(session)) {
            *err = TC_E_USER_LOGIN_REQUIRED;
            tndcert_log_pkcs11("tc_isUSERLoggedIn", kUnit, __LINE__, 0);
            return 0;
        }
        if (read == TcPass::kDone) {
            // The new list stands before the old one is retired, so that no
            // fork in between hands a child a freed list.
            TcTrustData *old = tc_trustData;
            tc_trustData = list.release();
            tc_freeTrustData(old);
            g_trustVersion = version;
            return 1;
        }
        if (pass == kTcSearchPasses) return searched_too_often(err);
    }
}

int tc__saveTrustInfo(int32_t *err) {
    TcEngineLock lock;
    const TcTrustData *list = tc_trustData;
    if (!list) return 1;
    const size_t length = kHeaderLen + kEntryLen * size_t{list->count};
    EngineBlock<uint8_t> bytes(static_cast<uint8_t *>(TNDCERT_MALLOC(length)));
    if (!bytes) {
        *err = TC_E_MEMORY;
        tndcert_log_message("save trust info:memory alloc failed", kUnit, __LINE__, 0);
        return 0;
    }
    uint8_t *out = bytes.get();
    out[0] = list->header[0];
    out[1] = list->header[1];
    write_be32(out + 2, list->count);
    out += kHeaderLen;
    for (uint32_t i = 0; i < list->count; ++i, out += kEntryLen) {
        memcpy(out, list->entries[i].keyId, kKeyIdLen);
        out[kKeyIdLen] = list->entries[i].trusted;
    }

    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("save trust info failed", kUnit, __LINE__, 0);
        return 0;
    }
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    // A failed search must not be taken for a missing object: that would
    // create a second trust object.
    if (!find_trust_object("save trust info failed", &object, err)) return 0;

    CK_ATTRIBUTE value = attribute(CKA_VALUE, bytes.get(), length);
    if (object != CK_INVALID_HANDLE) {
        const CK_RV rv = functions->C_SetAttributeValue(session, object, &value, 1);
        if (rv != CKR_OK) {
            *err = TC_E_PKCS11_WRITE;
            tndcert_log_pkcs11("save trust info failed", kUnit, __LINE__, rv);
            return 0;
        }
        return 1;
    }
    // The object is created whole, value included, so that a failure
    // leaves no trust object without its value.
    TrustObjectTemplate templ;
    CK_ATTRIBUTE create[6];
    memcpy(create, templ.attributes, sizeof templ.attributes);
    create[5] = value;
    const CK_RV rv = functions->C_CreateObject(session, create, 6, &object);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("create trustinfo obj failed", kUnit, __LINE__, rv);
        return 0;
    }
    return 1;
}

int tc__getCACertData(const char *label, const uint8_t *id, uint32_t id_len, uint8_t **der, uint32_t *der_len,
                      int32_t *err) {
    TcEngineLock lock;
    *der = nullptr;
    *der_len = 0;
    TNDCKIFolderLock hold;
    for (int pass = 1;; ++pass) {
        tc_holdFolderWhenOvertaken(pass, &hold);
        EngineBlock<uint8_t> value;
        const TcPass read = read_ca_cert(label, id, id_len, &value, der_len, err);
        if (read == TcPass::kFailed) return 0;
        if (read == TcPass::kDone) {
            *der = value.release();
            return 1;
        }
        if (pass == kTcSearchPasses) return searched_too_often(err);
    }
}

int tc_loadedCertTrust(const uint8_t *der, uint32_t der_len, int32_t *trust, int32_t *err) {
    TcEngineLock lock;
    *err = 0;
    uint8_t id[kKeyIdLen];
    if (!cert_key_id(der, der_len, id, err)) return 0;
    *trust = 0;
    const uint32_t index = tc_trustData ? find_entry(tc_trustData, id) : 0;
    if (tc_trustData && index < tc_trustData->count) *trust = tc_trustData->entries[index].trusted;
    return 1;
}

int tc_findTrustEntry(const uint8_t *id, bool *listed, int32_t *trust, int32_t *err) {
    TcEngineLock lock;
    *listed = false;
    *trust = 0;
    if (!tc__getTrustInfo(err)) return 0;
    const uint32_t index = find_entry(tc_trustData, id);
    if (index < tc_trustData->count) {
        *listed = true;
        *trust = tc_trustData->entries[index].trusted;
    }
    return 1;
}

int tc_getCATrustInfo(const char *label, int32_t *trust, int32_t *err) {
    return tc_getCATrustAndKeyId(label, trust, nullptr, err);
}

int tc_getCATrustAndKeyId(const char *label, int32_t *trust, uint8_t *id, int32_t *err) {
    TcEngineLock lock;
    *err = 0;
    if (!tc_initPKCSSession(err)) return 0;
    if (!tc_isUSERLoggedIn(tc_sessionHandle())) {
        *err = TC_E_USER_LOGIN_REQUIRED;
        tndcert_log_pkcs11("tc_isUSERLoggedIn", kUnit, __LINE__, 0);
        return 0;
    }
    // The certificate and the list are of one moment when the token did not
    // change from the list's load to the certificate's read.
    TNDCKIFolderLock hold;
    for (int pass = 1;; ++pass) {
        tc_holdFolderWhenOvertaken(pass, &hold);
        if (!tc__getTrustInfo(err)) return 0;
        EngineBlock<uint8_t> der;
        uint32_t der_len = 0;
        const TcPass read = read_ca_cert(label, nullptr, 0, &der, &der_len, err);
        if (read == TcPass::kFailed) return 0;
        if (read == TcPass::kDone && tc_trustInfoCurrent())
            return (!id || cert_key_id(der.get(), der_len, id, err)) &&
                   tc_loadedCertTrust(der.get(), der_len, trust, err);
        if (pass == kTcSearchPasses) return searched_too_often(err);
    }
}

namespace {

// Sets (mode 0) or removes (mode 1) the entry of the CA whose key
// identifier is id in the list as the token holds it now, and saves the
// list when it changed.  A failed save puts the list in memory back as it
// was and has the next use read it again: another process's change may be
// what refused it.
int change_entry(const uint8_t id[kKeyIdLen], int32_t trust, int mode, int32_t *err) {
    if (!tc__getTrustInfo(err)) return 0;
    TcTrustData *list = tc_trustData;
    const uint8_t value = static_cast<uint8_t>(trust & 0xFF);
    const uint32_t index = find_entry(list, id);
    const bool found = index < list->count;
    // The list goes back as it was, and is read again at its next use.
    auto not_saved = [] {
        g_trustVersion = 0;
        return 0;
    };

    if (mode == kModeRemove) {
        if (!found) return 1;
        const uint32_t last = list->count - 1;
        const TNDPKCS11_TRUST_ENTRY removed = list->entries[index];
        list->entries[index] = list->entries[last];
        list->count = last;
        if (tc__saveTrustInfo(err)) return 1;
        // Put the list back as it was, so memory keeps matching the object.
        list->entries[last] = list->entries[index];
        list->entries[index] = removed;
        list->count = last + 1;
        return not_saved();
    }

    if (found) {
        const uint8_t before = list->entries[index].trusted;
        if (before == value) return 1;
        list->entries[index].trusted = value;
        if (tc__saveTrustInfo(err)) return 1;
        list->entries[index].trusted = before;
        return not_saved();
    }

    auto *grown = static_cast<TNDPKCS11_TRUST_ENTRY *>(
        TNDCERT_CALLOC(size_t{list->count} + 1, sizeof(TNDPKCS11_TRUST_ENTRY)));
    if (!grown || list->count == UINT32_MAX) {
        TNDCERT_FREE(grown);
        *err = TC_E_MEMORY;
        tndcert_log_message("set trust info:memory alloc failed", kUnit, __LINE__, 0);
        return 0;
    }
    if (list->count > 0) memcpy(grown, list->entries, sizeof(TNDPKCS11_TRUST_ENTRY) * list->count);
    memcpy(grown[list->count].keyId, id, kKeyIdLen);
    grown[list->count].trusted = value;
    TNDPKCS11_TRUST_ENTRY *previous = list->entries;
    list->entries = grown;
    list->count += 1;
    if (tc__saveTrustInfo(err)) {
        TNDCERT_FREE(previous);
        return 1;
    }
    list->entries = previous;
    list->count -= 1;
    TNDCERT_FREE(grown);
    return not_saved();
}

// Runs change, a look at the list and its save, on a read-write USER
// session as one change of the token (tc_inOneChange): a save that another
// process's change of the token since the look refuses is looked at again,
// on the list read again, so that no process writes a list over another's.
int held_trust_change(const std::function<int()> &change, int32_t *err) {
    *err = 0;
    if (!tc_openWritableUserSession(err)) return 0;
    return tc_inOneChange(change, err);
}

}  // namespace

int tc__setCATrustInfo(const char *label, int32_t trust, int mode, int32_t *err) {
    TcEngineLock lock;
    return held_trust_change(
        [&] {
            uint8_t *der = nullptr;
            uint32_t der_len = 0;
            if (!tc__getCACertData(label, nullptr, 0, &der, &der_len, err)) {
                if (*err != TC_E_NOT_CA_LABEL) return 0;
                // Callers rely on a certificate that is not a CA simply
                // keeping no trust entry.
                *err = 0;
                tndcert_log_message("set trust info: not a CA cert, trust list unchanged", kUnit, __LINE__, 0);
                return 1;
            }
            EngineBlock<uint8_t> owned(der);
            uint8_t id[kKeyIdLen];
            if (!cert_key_id(der, der_len, id, err)) return 0;
            return change_entry(id, trust, mode, err);
        },
        err);
}

int tc_modifyCATrustInfo(const char *label, int32_t trust, int32_t *err) {
    TcEngineLock lock;
    *err = 0;
    return tc__setCATrustInfo(label, trust, 0, err);
}

int tc__deleteCATrustInfo(const char *label, int32_t *err) {
    TcEngineLock lock;
    *err = 0;
    return tc__setCATrustInfo(label, 0, kModeRemove, err);
}

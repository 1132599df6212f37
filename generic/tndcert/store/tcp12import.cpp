// PKCS#12 import: the private-key installation, the token's installations
// for the reader, the import itself, its labels and its undoing.
#include "tcp12import.h"

#include "tcattribute.h"
#include "bsv.h"
#include "tcerrors.h"
#include "tcinstall.h"
#include "tclog.h"
#include "tclookup.h"
#include "tcmaint.h"
#include "tcrlx.h"
#include "tctoken.h"
#include "tctrust.h"
#include "tcutil.h"
#include "x509.h"
#include "tcholders.h"
#include "tndpkcs11_module.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char kUnit[] = "tcpkcs11";

// The label base of a key without a friendly name.
const char kDefaultKeyLabel[] = "Private Key: ";
// The largest number a label's suffix takes (seven digits).
constexpr unsigned kMaxLabelNumber = 9999999;
// Keys of more than this many modulus bytes need strong keys allowed.
constexpr unsigned kWeakKeyModulusBytes = 64;

using tcholders::EngineBytes;
using tcholders::EngineFree;
using tcholders::EngineText;
using tcholders::ParsedCert;

CK_BBOOL g_true = CK_TRUE;

int failed(int32_t code, int32_t *err) {
    *err = code;
    return 0;
}

// The number of RSA private keys with CKA_ID id (the search template of the
// key installation).  false when a search call fails, after logging.
bool count_private_keys(const uint8_t *id, CK_ULONG id_len, CK_ULONG *count, CK_OBJECT_HANDLE *first) {
    TcSearchTemplate templ(TcObjectKind::kRsaPrivateKey);
    templ.with(CKA_ID, id, id_len);
    const TcSearchOutcome search = tc_searchObjects(tc_functionList(), tc_sessionHandle(), templ.entries(),
                                                     templ.count(), true, first, first ? 1 : 0);
    *count = search.matches;
    if (search.failed == TcSearchCall::kInit) {
        tndcert_log_pkcs11("C_FINDOBJECTSINIT", kUnit, __LINE__, search.rv);
        return false;
    }
    CK_RV rv = search.failed != TcSearchCall::kNone ? search.rv : CKR_OK;
    if (rv == CKR_OK && first && search.matches > 0 && search.fetched != 1) rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) {
        tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, rv);
        return false;
    }
    return true;
}

// An attribute of object in two passes, as engine memory.
bool read_attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, EngineBytes *value, uint32_t *length) {
    unsigned char *raw = nullptr;
    CK_ULONG value_len = 0;
    CK_RV rv = CKR_OK;
    const TcAttributeRead read = tc_readAttribute(tc_sessionHandle(), object, type, 0, &raw, &value_len, &rv);
    value->reset(raw);
    if (read == TC_ATTR_NO_MEMORY) {
        tndcert_log_message("TNDCERT_MALLOC", kUnit, __LINE__, 0);
        return false;
    }
    if (read != TC_ATTR_OK || value_len > UINT32_MAX) {
        tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        return false;
    }
    *length = static_cast<uint32_t>(value_len);
    return true;
}

// The first of base, "base 1", "base 2", ... that no certificate and no
// private key carries.  0 with the label lookup's code, 24 when the numbers
// run out, 6 for memory.
int choose_free_label(const std::string &base, char **label, int32_t *err) {
    std::string candidate = base;
    for (unsigned n = 1;; ++n) {
        int32_t is_free = 0;
        int32_t code = 0;
        tc__isLabelInUse(tc_sessionHandle(), candidate.c_str(), &is_free, &code);
        if (is_free) {
            if (code != TC_E_LABEL) return failed(code ? code : TC_E_PKCS11_SEARCH, err);
            break;
        }
        if (n > kMaxLabelNumber) return failed(TC_E_LABEL, err);
        candidate = base + " " + std::to_string(n);
    }
    *label = tc__strdup(candidate.c_str());
    if (!*label) {
        tndcert_log_message("tc__installPrivateKey", kUnit, __LINE__, 0);
        return failed(TC_E_MEMORY, err);
    }
    return 1;
}

// The private-key installation; the key's CKA_ID goes to id.
int install_private_key(P12_KEYINFO *info, int sensitive, char **label, uint8_t id[TC_KEY_ID_LEN], int32_t *err) {
    void *raw = nullptr;
    int status = B_GetKeyInfo(&raw, info->key, KeyInfoRSAPrivate);
    if (status != 0 || !raw) {
        tndcert_log_toolkit("B_GetKeyInfo", kUnit, __LINE__, static_cast<unsigned int>(status));
        return failed(TC_E_TOOLKIT, err);
    }
    const B_RSA_PRIVATE_KEY *key = static_cast<const B_RSA_PRIVATE_KEY *>(raw);
    if (!tc__isStrongKeyAllowed() && key->modulus.len > kWeakKeyModulusBytes) {
        tndcert_log_message("tc__installPrivateKey", kUnit, __LINE__, 0);
        return failed(TC_E_IMPORT_KEY_STRENGTH, err);
    }
    void *public_raw = nullptr;
    status = B_GetKeyInfo(&public_raw, info->key, KeyInfoRSAPublicBER);
    if (status != 0 || !public_raw) {
        tndcert_log_toolkit("B_GetKeyInfo", kUnit, __LINE__, static_cast<unsigned int>(status));
        return failed(TC_E_TOOLKIT, err);
    }
    const ITEM *spki = static_cast<const ITEM *>(public_raw);
    unsigned int produced = 0;
    status = tc_computeDigest(AlgInfoSHA1, spki->data, spki->len, id, TC_KEY_ID_LEN, &produced);
    if (status != 0 || produced != TC_KEY_ID_LEN) {
        tndcert_log_toolkit("tc_computeDigest", kUnit, __LINE__, static_cast<unsigned int>(status));
        return failed(TC_E_TOOLKIT, err);
    }

    CK_ULONG present = 0;
    if (!count_private_keys(id, TC_KEY_ID_LEN, &present, nullptr)) return failed(TC_E_PKCS11_SEARCH, err);
    if (present > 1) {
        tndcert_log_message("tc__installPrivateKey", kUnit, __LINE__, 0);
        return failed(TC_E_DUPLICATE_OBJECT, err);
    }
    if (present == 1) {
        tndcert_log_message("tc__installPrivateKey", kUnit, __LINE__, 0);
        return failed(TC_E_ALREADY_PRESENT, err);
    }

    // A certificate of the key already on the token gives its label and its
    // subject, whichever came first in the file.
    EngineText chosen;
    EngineBytes subject;
    uint32_t subject_len = 0;
    const ASNBuffer key_id{TC_KEY_ID_LEN, id, 0};
    CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
    int32_t lookup = 0;
    if (tc__findObjectByKeyId(nullptr, &key_id, nullptr, nullptr, &cert, &lookup)) {
        char *text = nullptr;
        if (!tc_getLabelFromPrivKey(tc_sessionHandle(), cert, &text, err)) return 0;
        chosen.reset(text);
        if (!read_attribute(cert, CKA_SUBJECT, &subject, &subject_len)) return failed(TC_E_PKCS11_READ, err);
    } else if (lookup != TC_E_NO_OBJECT_FOR_LABEL) {
        return failed(TC_E_PKCS11_SEARCH, err);
    } else {
        std::string base = kDefaultKeyLabel;
        if (info->friendlyName.data && info->friendlyName.length && info->friendlyName.data[0])
            base.assign(reinterpret_cast<const char *>(info->friendlyName.data),
                        strnlen(reinterpret_cast<const char *>(info->friendlyName.data), info->friendlyName.length));
        char *text = nullptr;
        if (!choose_free_label(base, &text, err)) return 0;
        chosen.reset(text);
    }
    *err = TC_OK;

    const CK_RV rv = tc_createPrivateKeyObject(*key, id, chosen.get(), sensitive, subject.get(), subject_len);
    if (rv != CKR_OK) {
        tndcert_log_pkcs11("C_CREATEOBJECT", kUnit, __LINE__, rv);
        return failed(TC_E_PKCS11_CREATE_KEY, err);
    }
    *label = chosen.release();
    return 1;
}

// The one object of class with CKA_ID id; CK_INVALID_HANDLE when there is
// none or the search fails.
CK_OBJECT_HANDLE find_by_id(CK_OBJECT_CLASS object_class, const uint8_t id[TC_KEY_ID_LEN]) {
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_ID, const_cast<uint8_t *>(id), TC_KEY_ID_LEN},
        {CKA_TOKEN, &g_true, sizeof g_true},
    };
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    const TcSearchOutcome search = tc_searchObjects(tc_functionList(), tc_sessionHandle(), templ,
                                                     sizeof templ / sizeof templ[0], false, &found, 1);
    return search.failed == TcSearchCall::kNone && search.fetched == 1 ? found : CK_INVALID_HANDLE;
}

// Takes one installed bag off the token again; what stays is logged by its
// label.
void remove_entry(const P12_INSTALLEDBAGS &entry) {
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    int32_t err = TC_OK;
    const bool cert_bag = entry.bagType == TC_P12_CERT_BAG;
    if (!entry.hasKeyId) {
        // Not known by identifier: by its label.
        if (!(cert_bag ? tc_deleteCert(entry.label, &err) : tc_deletePrivKey(entry.label, &err)))
            tndcert_log_left("PKCS#12 object", entry.label, kUnit, __LINE__, err);
        return;
    }
    if (!cert_bag) {
        const CK_OBJECT_HANDLE key = find_by_id(CKO_PRIVATE_KEY, entry.keyId);
        const CK_RV rv = key == CK_INVALID_HANDLE ? CKR_OBJECT_HANDLE_INVALID : f->C_DestroyObject(session, key);
        if (rv == CKR_OK) return;
        tndcert_log_pkcs11("C_DESTROYOBJECT", kUnit, __LINE__, rv);
        tndcert_log_left("PKCS#12 private key", entry.label, kUnit, __LINE__, 0);
        return;
    }
    const CK_OBJECT_HANDLE cert = find_by_id(CKO_CERTIFICATE, entry.keyId);
    if (cert == CK_INVALID_HANDLE) {
        tndcert_log_message("PKCS#12 certificate not found", kUnit, __LINE__, 0);
        return;
    }
    CK_RV rv = f->C_DestroyObject(session, cert);
    if (rv != CKR_OK) {
        // Left whole, as it was made: its trust entry and its key's subject
        // stay with it.
        tndcert_log_pkcs11("C_DESTROYOBJECT", kUnit, __LINE__, rv);
        tndcert_log_left("PKCS#12 certificate", entry.label, kUnit, __LINE__, 0);
        return;
    }
    // By its key identifier: another process may have given the label to
    // another certificate meanwhile.
    if (!tc_removeTrustEntry(entry.keyId, &err)) tndcert_log_left("trust entry", entry.label, kUnit, __LINE__, err);
    if (!entry.keySubject) return;
    const CK_OBJECT_HANDLE key = find_by_id(CKO_PRIVATE_KEY, entry.keyId);
    CK_ATTRIBUTE subject = {CKA_SUBJECT, entry.keySubject, entry.keySubjectLength};
    rv = key == CK_INVALID_HANDLE ? CKR_OBJECT_HANDLE_INVALID : f->C_SetAttributeValue(session, key, &subject, 1);
    if (rv != CKR_OK) {
        tndcert_log_pkcs11("C_SETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        tndcert_log_left("the certificate's subject on its key", entry.label, kUnit, __LINE__, 0);
    }
}

}  // namespace

int tc__installPrivateKey(P12_KEYINFO *info, int sensitive, char **label, int32_t *err) {
    if (!err) return 0;
    if (!info || !info->key || !label) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc__installPrivateKey", kUnit, __LINE__, 0);
        return 0;
    }
    *label = nullptr;
    *err = TC_OK;
    uint8_t id[TC_KEY_ID_LEN];
    const int ret = install_private_key(info, sensitive, label, id, err);
    if (!ret) tndcert_log_result("tc__installPrivateKey", 0, *err);
    return ret;
}

int tc_installPKCS12PrivateKey(P12_KEYINFO *info, int sensitive, char **label, P12_INSTALLEDBAGS *entry,
                                int32_t *err) {
    if (!info || !info->key || !label || !entry) return failed(TC_E_INPUT_BUFFER, err);
    *label = nullptr;
    *err = TC_OK;
    const int ret = install_private_key(info, sensitive, label, entry->keyId, err);
    if (!ret) {
        tndcert_log_result("tc__installPrivateKey", 0, *err);
        return 0;
    }
    entry->hasKeyId = 1;
    return 1;
}

int tc_installPKCS12Certificate(const ASNBuffer *der, const char *friendlyName, char **label,
                                 P12_INSTALLEDBAGS *entry, int32_t *err) {
    if (!der || !label || !entry) return failed(TC_E_INPUT_BUFFER, err);
    // The certificate's key identifier, and the subject of a key already on
    // the token that it will become the user certificate of, for undoing.
    ParsedCert cert;
    if (X509ParseCertificateData(der, &cert.data) == 0 && tc_getCertKeyId(&cert.data, entry->keyId)) {
        entry->hasKeyId = 1;
        CK_ULONG keys = 0;
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        if (count_private_keys(entry->keyId, TC_KEY_ID_LEN, &keys, &key) && keys == 1) {
            EngineBytes subject;
            uint32_t length = 0;
            if (!read_attribute(key, CKA_SUBJECT, &subject, &length)) return failed(TC_E_PKCS11_READ, err);
            entry->keySubject = subject.release();
            entry->keySubjectLength = length;
        }
    }
    return tc_installCertificate(TC_INSTALL_X509, der->data, der->length, friendlyName, label, err);
}

int tc__constructPKCS12InstalledLabels(char ***labels, uint32_t *count, P12_INSTALLEDBAGS *list, int32_t *err) {
    *labels = nullptr;
    *count = 0;
    size_t entries = 0;
    for (const P12_INSTALLEDBAGS *e = list; e; e = e->next) ++entries;
    auto **array = static_cast<char **>(TNDCERT_CALLOC(entries + 1, sizeof(char *)));
    if (!array) {
        tndcert_log_message("tc__constructPKCS12InstalledLabels", kUnit, __LINE__, 0);
        return failed(TC_E_MEMORY, err);
    }
    uint32_t taken = 0;
    for (P12_INSTALLEDBAGS *e = list; e; e = e->next) {
        if (!e->label) continue;
        uint32_t partner_type = 0;
        if (e->bagType == TC_P12_KEY_BAG || e->bagType == TC_P12_SHROUDED_KEY_BAG) partner_type = TC_P12_CERT_BAG;
        else if (e->bagType != TC_P12_CERT_BAG) bsv_bomb(kUnit, __LINE__);
        P12_INSTALLEDBAGS *source = e;
        for (P12_INSTALLEDBAGS *later = e->next; later; later = later->next) {
            const bool partner = partner_type ? later->bagType == partner_type
                                              : later->bagType == TC_P12_KEY_BAG ||
                                                    later->bagType == TC_P12_SHROUDED_KEY_BAG;
            if (partner && later->label && std::strcmp(later->label, e->label) == 0) {
                source = later;
                break;
            }
        }
        array[taken++] = source->label;
        source->label = nullptr;
    }
    *labels = array;
    *count = taken;
    return 1;
}

void tc_removePKCS12InstalledBags(const P12_INSTALLEDBAGS *list) {
    if (!list) return;
    // Last installed first: the entries after the head, then the head.
    for (const P12_INSTALLEDBAGS *e = list->next; e; e = e->next) remove_entry(*e);
    remove_entry(*list);
}

int tc_importPKCS12CertAndKey(const uint8_t *pfx, uint32_t pfx_len, int /*flag*/, const char *integrity_password,
                              uint32_t integrity_len, const char *privacy_password, uint32_t privacy_len,
                              int sensitive, char ***labels, uint32_t *count, int32_t *err) {
    if (!err) return 0;
    if (!pfx || pfx_len == 0 || !integrity_password || integrity_len == 0 || !privacy_password ||
        privacy_len == 0 || !labels || !count) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc_importPKCS12CertAndKey", kUnit, __LINE__, 0);
        return 0;
    }
    *err = TC_OK;
    *labels = nullptr;
    *count = 0;
    if (!tc_initPKCSSession(err)) {
        tndcert_log_result("tc_importPKCS12CertAndKey", 0, *err);
        return 0;
    }
    if (const int32_t refusal = tc_rwUserSessionRefusal()) {
        *err = refusal;
        tndcert_log_message("tc_importPKCS12CertAndKey", kUnit, __LINE__, 0);
        return 0;
    }
    *err = TC_OK;
    // What is on the token and the labels in use decide what is imported,
    // and a failed import takes back what it made: no other process changes
    // the token meanwhile.
    TNDCKIFolderLock hold;
    if (!tc_holdTokenFolder(&hold, err)) return 0;

    const ASNBuffer data{pfx_len, const_cast<uint8_t *>(pfx), 0};
    const ASNBuffer integrity{integrity_len + 1, reinterpret_cast<uint8_t *>(const_cast<char *>(integrity_password)), 0};
    const ASNBuffer privacy{privacy_len + 1, reinterpret_cast<uint8_t *>(const_cast<char *>(privacy_password)), 0};
    // The labels and objects looked at and the objects made are of one
    // state of the token.
    const int ret = tc_inOneView([&] {
        P12_INSTALLEDBAGS *installed = nullptr;
        int done = tc__pkcs12ParseBER(&data, &integrity, &privacy, sensitive, &installed, err);
        if (done) done = tc__constructPKCS12InstalledLabels(labels, count, installed, err);
        if (done && *count == 0) {
            *err = TC_E_ALREADY_PRESENT;
            tndcert_log_message("tc_importPKCS12CertAndKey", kUnit, __LINE__, 0);
            done = 0;
        }
        if (!done) {
            // All or nothing: what this import put on the token goes again.
            TNDCKIUncheckedChanges unchecked;
            tc_removePKCS12InstalledBags(installed);
            if (*labels) {
                for (uint32_t i = 0; i < *count; ++i) TNDCERT_FREE((*labels)[i]);
                TNDCERT_FREE(*labels);
            }
            *labels = nullptr;
            *count = 0;
        }
        tc_freePKCS12InstalledBags(installed);
        return done;
    }, err);
    tndcert_log_result("tc_importPKCS12CertAndKey", ret, *err);
    return ret;
}

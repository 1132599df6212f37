// PKCS#12 import: the private-key installation, the token's installations
// for the reader, the import itself as one change of the token, and its
// labels.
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

// Installs the private keys and certificates of a PKCS#12 file on the token and reports the labels
// they got. tc_importPKCS12CertAndKey checks its input and the session, then lets
// tc__pkcs12ParseBER and the label collection run inside tc_inOneChange, so that a failure leaves
// the token as it was. A key's CKA_ID is computed from its public half; it serves to refuse a key
// that is already there and to find a certificate whose label and subject the key takes over.
// Labels are owned by the list of installed bags until tc__constructPKCS12InstalledLabels moves
// them into the caller's array.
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

// Logs nothing, so callers log before it or leave that to the functions above them.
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
    // Matches were counted but no handle came back: this is turned into an error, because the
    // caller would otherwise use *first without a value in it.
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
    // Taken over before the result is looked at, so that a block handed back along with an error
    // is freed too.
    value->reset(raw);
    if (read == TC_ATTR_NO_MEMORY) {
        tndcert_log_message("TNDCERT_MALLOC", kUnit, __LINE__, 0);
        return false;
    }
    // Callers keep lengths in 32 bits, so a longer value is treated as a failed read.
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
    // The bare base is tried first, then the numbers from 1. With "Key" and "Key 1" taken, the
    // third round finds "Key 2" free. The result is sure only while the token does not change,
    // which is why this runs within the import's one change.
    for (unsigned n = 1;; ++n) {
        int32_t is_free = 0;
        int32_t code = 0;
        tc__isLabelInUse(tc_sessionHandle(), candidate.c_str(), &is_free, &code);
        if (is_free) {
            // is_free is also 1 when the key lookup failed, so the code has to decide: TC_E_LABEL
            // means that nothing carries the label, anything else is a failed search. A code of 0
            // is replaced, as a failure must not carry the success code.
            if (code != TC_E_LABEL) return failed(code ? code : TC_E_PKCS11_SEARCH, err);
            break;
        }
        // Checked after candidate was found taken: "base 9999999" is still tried, and the round
        // after it, with n at 10000000, gives up.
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
    // A 512-bit modulus has 64 bytes and passes; one of 1024 bits has 128 and is refused unless
    // strong keys are allowed.
    if (!tc__isStrongKeyAllowed() && key->modulus.len > kWeakKeyModulusBytes) {
        tndcert_log_message("tc__installPrivateKey", kUnit, __LINE__, 0);
        return failed(TC_E_IMPORT_KEY_STRENGTH, err);
    }
    void *public_raw = nullptr;
    // The encoded public key is the input of the identifier, so the same key gets the same CKA_ID
    // whatever file or name it comes with.
    status = B_GetKeyInfo(&public_raw, info->key, KeyInfoRSAPublicBER);
    if (status != 0 || !public_raw) {
        tndcert_log_toolkit("B_GetKeyInfo", kUnit, __LINE__, static_cast<unsigned int>(status));
        return failed(TC_E_TOOLKIT, err);
    }
    const ITEM *spki = static_cast<const ITEM *>(public_raw);
    unsigned int produced = 0;
    status = tc_computeDigest(AlgInfoSHA1, spki->data, spki->len, id, TC_KEY_ID_LEN, &produced);
    // A digest of another length would leave part of id unset, and id is used as a search key and
    // stored on the token.
    if (status != 0 || produced != TC_KEY_ID_LEN) {
        tndcert_log_toolkit("tc_computeDigest", kUnit, __LINE__, static_cast<unsigned int>(status));
        return failed(TC_E_TOOLKIT, err);
    }

    CK_ULONG present = 0;
    if (!count_private_keys(id, TC_KEY_ID_LEN, &present, nullptr)) return failed(TC_E_PKCS11_SEARCH, err);
    // Zero matches is the one case that goes on. One match means the key is there already; several
    // are reported with a code of their own.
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
    // This matches a certificate only if its CKA_ID is the digest computed above.
    if (tc__findObjectByKeyId(nullptr, &key_id, nullptr, nullptr, &cert, &lookup)) {
        char *text = nullptr;
        // Called with the certificate's handle, in spite of its name, so that the key gets the
        // certificate's label; tc_deleteCertAndPrivKey, for instance, looks for both under one
        // label. No search for a free label is made here, since the label is meant to be shared.
        if (!tc_getLabelFromPrivKey(tc_sessionHandle(), cert, &text, err)) return 0;
        chosen.reset(text);
        if (!read_attribute(cert, CKA_SUBJECT, &subject, &subject_len)) return failed(TC_E_PKCS11_READ, err);
    } else if (lookup != TC_E_NO_OBJECT_FOR_LABEL) {
        return failed(TC_E_PKCS11_SEARCH, err);
    } else {
        std::string base = kDefaultKeyLabel;
        // An empty name, or one that starts with a zero byte, counts as none and keeps the default
        // base. strnlen stops at the first zero or at the buffer's end, so the name need not be
        // terminated.
        if (info->friendlyName.data && info->friendlyName.length && info->friendlyName.data[0])
            base.assign(reinterpret_cast<const char *>(info->friendlyName.data),
                        strnlen(reinterpret_cast<const char *>(info->friendlyName.data), info->friendlyName.length));
        char *text = nullptr;
        if (!choose_free_label(base, &text, err)) return 0;
        chosen.reset(text);
    }
    *err = TC_OK;

    // Without a certificate subject is null with length 0. The label passes to the caller only
    // after the object exists; if creation fails, chosen frees it and *label stays null.
    const CK_RV rv = tc_createPrivateKeyObject(*key, id, chosen.get(), sensitive, subject.get(), subject_len);
    if (rv != CKR_OK) {
        tndcert_log_pkcs11("C_CREATEOBJECT", kUnit, __LINE__, rv);
        return failed(TC_E_PKCS11_CREATE_KEY, err);
    }
    *label = chosen.release();
    return 1;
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
    // The identifier is needed only during the installation and is not handed to the caller.
    uint8_t id[TC_KEY_ID_LEN];
    const int ret = install_private_key(info, sensitive, label, id, err);
    if (!ret) tndcert_log_result("tc__installPrivateKey", 0, *err);
    return ret;
}

int tc_installPKCS12PrivateKey(P12_KEYINFO *info, int sensitive, char **label, P12_INSTALLEDBAGS *entry,
                                int32_t *err) {
    // err is written without a check, so it must not be null here, unlike in
    // tc__installPrivateKey. entry must be given as well, though this function does not fill it.
    if (!info || !info->key || !label || !entry) return failed(TC_E_INPUT_BUFFER, err);
    *label = nullptr;
    *err = TC_OK;
    uint8_t id[TC_KEY_ID_LEN];
    const int ret = install_private_key(info, sensitive, label, id, err);
    if (!ret) tndcert_log_result("tc__installPrivateKey", 0, *err);
    return ret;
}

int tc_installPKCS12Certificate(const ASNBuffer *der, const char *friendlyName, char **label,
                                 P12_INSTALLEDBAGS *entry, int32_t *err) {
    if (!der || !label || !entry) return failed(TC_E_INPUT_BUFFER, err);
    // The label is chosen by tc_installCertificate; friendlyName is passed on as it came, null
    // included.
    return tc_installCertificate(TC_INSTALL_X509, der->data, der->length, friendlyName, label, err);
}

// Gives one label for each key and certificate that share it, in the order of their first
// appearance. For key "A", certificate "A" and certificate "B" the result is "A", "B" with a count
// of 2. The strings are moved and not copied, so the list must still be freed afterwards, but
// without the moved ones.
int tc__constructPKCS12InstalledLabels(char ***labels, uint32_t *count, P12_INSTALLEDBAGS *list, int32_t *err) {
    *labels = nullptr;
    *count = 0;
    size_t entries = 0;
    for (const P12_INSTALLEDBAGS *e = list; e; e = e->next) ++entries;
    // One element more than the list has entries: the block is never of size zero, and the array
    // ends with a null pointer even if every entry gives a label.
    auto **array = static_cast<char **>(TNDCERT_CALLOC(entries + 1, sizeof(char *)));
    if (!array) {
        tndcert_log_message("tc__constructPKCS12InstalledLabels", kUnit, __LINE__, 0);
        return failed(TC_E_MEMORY, err);
    }
    uint32_t taken = 0;
    for (P12_INSTALLEDBAGS *e = list; e; e = e->next) {
        // Either the bag got no label, or its label was already taken as the partner of an earlier
        // entry.
        if (!e->label) continue;
        uint32_t partner_type = 0;
        if (e->bagType == TC_P12_KEY_BAG || e->bagType == TC_P12_SHROUDED_KEY_BAG) partner_type = TC_P12_CERT_BAG;
        else if (e->bagType != TC_P12_CERT_BAG) bsv_bomb(kUnit, __LINE__);
        P12_INSTALLEDBAGS *source = e;
        // Only later entries need a look, because an earlier partner would have claimed this label
        // already. A partner_type of 0 means that e is a certificate, which may pair with either
        // kind of key bag.
        for (P12_INSTALLEDBAGS *later = e->next; later; later = later->next) {
            const bool partner = partner_type ? later->bagType == partner_type
                                              : later->bagType == TC_P12_KEY_BAG ||
                                                    later->bagType == TC_P12_SHROUDED_KEY_BAG;
            if (partner && later->label && std::strcmp(later->label, e->label) == 0) {
                source = later;
                break;
            }
        }
        // When a partner was found, its string is the one taken and its entry is emptied, so the
        // outer loop passes over it. The equal string of e stays in the list and is freed with it.
        array[taken++] = source->label;
        source->label = nullptr;
    }
    *labels = array;
    *count = taken;
    return 1;
}

int tc_importPKCS12CertAndKey(const uint8_t *pfx, uint32_t pfx_len, int /*flag*/, const char *integrity_password,
                              uint32_t integrity_len, const char *privacy_password, uint32_t privacy_len,
                              int sensitive, char ***labels, uint32_t *count, int32_t *err) {
    if (!err) return 0;
    // Both passwords must be given, also when they are the same; unlike the export, the import
    // does not let one stand in for the other.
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
    // Asked before the file is parsed, since an installation needs a read-write user session.
    if (const int32_t refusal = tc_rwUserSessionRefusal()) {
        *err = refusal;
        tndcert_log_message("tc_importPKCS12CertAndKey", kUnit, __LINE__, 0);
        return 0;
    }
    *err = TC_OK;

    const ASNBuffer data{pfx_len, const_cast<uint8_t *>(pfx), 0};
    // One byte more than the given length, to take in the terminating zero, which is part of a
    // PKCS#12 password; the caller's text must therefore be terminated.
    const ASNBuffer integrity{integrity_len + 1, reinterpret_cast<uint8_t *>(const_cast<char *>(integrity_password)), 0};
    const ASNBuffer privacy{privacy_len + 1, reinterpret_cast<uint8_t *>(const_cast<char *>(privacy_password)), 0};
    // The labels and objects looked at and the objects made are one change
    // of the token: all of the import or none of it.
    // The labels of a pass whose commit is refused go with it.
    auto drop_labels = [&] {
        if (*labels) {
            for (uint32_t i = 0; i < *count; ++i) TNDCERT_FREE((*labels)[i]);
            TNDCERT_FREE(*labels);
        }
        *labels = nullptr;
        *count = 0;
    };
    // The body may run more than once, as a pass can be repeated when its commit is refused. It
    // must therefore start from nothing each time and keep no result of an earlier pass.
    const int ret = tc_inOneChange([&] {
        drop_labels();
        P12_INSTALLEDBAGS *installed = nullptr;
        int done = tc__pkcs12ParseBER(&data, &integrity, &privacy, sensitive, &installed, err);
        if (done) done = tc__constructPKCS12InstalledLabels(labels, count, installed, err);
        // No label at all means that this import put nothing new on the token, which is reported
        // as a failure and not as an empty success.
        if (done && *count == 0) {
            *err = TC_E_ALREADY_PRESENT;
            tndcert_log_message("tc_importPKCS12CertAndKey", kUnit, __LINE__, 0);
            done = 0;
        }
        // Comes after the labels were moved out, and runs on failure too, so that a list left by a
        // parse that stopped halfway is released.
        tc_freePKCS12InstalledBags(installed);
        return done;
    }, err);
    // The body may have succeeded and the commit failed after it; the labels would then name
    // objects that are not on the token.
    if (!ret) drop_labels();
    tndcert_log_result("tc_importPKCS12CertAndKey", ret, *err);
    return ret;
}

/*
 * Changes and describes what the token holds: it renames and deletes labelled certificates and
 * private keys, sets PINs, and reports module and token details. The changing functions first
 * check the login and the session, then find objects by label through the lookups of tclookup.h,
 * and only then write. Work that touches several objects runs as a callback inside tc_inOneChange,
 * so that checks and writes belong to one change of the token. Results are 1 or 0 with a code in
 * *err, and most entry points log that pair as they return. The two information calls fill records
 * shared by the whole process.
 */
#include "tcmaint.h"

#include "tcattribute.h"
#include "tclog.h"
#include "tclookup.h"
#include "tctoken.h"
#include "tctrust.h"
#include "tcutil.h"
#include "tcholders.h"
#include "tndpkcs11_module.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// The same text as in tclookup.cpp, so log lines of both sources carry one unit name.
const char kUnit[] = "tcpkcs11";

// One record for the whole process: tc_getModuleInfo hands out its address, so the caller must not
// free it, and the next successful call overwrites what an earlier caller still points at.
// tc_tokenInfo below works the same way for tc_getTokenInfo.
TcModuleInfo tc_moduleInfo;
TcTokenInfo tc_tokenInfo;

const char kModuleName[] = "tndpkcs11";

using tcholders::EngineFree;
using EngineBlock = std::unique_ptr<uint8_t, EngineFree>;

// The current function list and session, or 26 while there is no context
// or no open session.
bool currentSession(CK_FUNCTION_LIST_PTR *functions, CK_SESSION_HANDLE *session) {
    *functions = tc_functionList();
    *session = tc_sessionHandle();
    // Only reports the state; the caller sets the error code. Both outputs are written even when
    // the answer is false.
    return *functions && *session != CK_INVALID_HANDLE;
}

// The checks of every changing function: a USER login (26) on a read-write
// session (44).
bool checkWritableUser(CK_FUNCTION_LIST_PTR *functions, CK_SESSION_HANDLE *session, int32_t *err) {
    (void)currentSession(functions, session);  // no list or session: no login either
    return tc_checkWritableUser(*session, err);
}

// Passes ret through so that a caller can log and return in one statement. *err must already hold
// its final value, because it is what gets logged.
int finish(const char *name, int ret, int32_t *err) {
    tndcert_log_result(name, ret, *err);
    return ret;
}

[[nodiscard]] bool destroyObject(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                 CK_OBJECT_HANDLE object, int32_t *err) {
    // The handle must come from a lookup in the same session state; once this succeeds it is dead
    // and must not be used again.
    CK_RV rv = functions->C_DestroyObject(session, object);
    if (rv == CKR_OK) return true;
    *err = TC_E_PKCS11_INTERNAL;
    tndcert_log_pkcs11("C_DESTROYOBJECT", kUnit, __LINE__, rv);
    return false;
}

// The CKA_ID of object in two passes, as a block of engine memory.
[[nodiscard]] bool readObjectId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, EngineBlock *id,
                                CK_ULONG *id_len, int32_t *err) {
    unsigned char *raw = nullptr;
    CK_RV rv = CKR_OK;
    const TcAttributeRead read = tc_readAttribute(session, object, CKA_ID, 0, &raw, id_len, &rv);
    // Ownership is taken before the outcome is looked at, so a block handed back together with a
    // failure is still freed.
    id->reset(raw);
    if (read == TC_ATTR_NO_MEMORY) {
        *err = TC_E_MEMORY;
        tndcert_log_message("C_GETATTRVAL", kUnit, __LINE__, 0);
        return false;
    }
    if (read != TC_ATTR_OK) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_GETATTRVAL", kUnit, __LINE__, rv);
        return false;
    }
    return true;
}

// For the fixed-width PKCS#11 texts, which are padded with blanks and have no terminator. Clearing
// first supplies the ending zero, and at most field_size - 1 bytes are copied: a 32-byte value
// fits whole into a field of 33 but loses its last byte in a field of 32. The padding blanks are
// kept. field_size must be at least 1.
void copyField(char *field, size_t field_size, const CK_UTF8CHAR *value, size_t value_len) {
    std::memset(field, 0, field_size);
    std::memcpy(field, value, value_len < field_size ? value_len : field_size - 1);
}

void copyText(char *field, size_t field_size, const char *text) {
    // snprintf ends the text itself; the clearing removes leftovers of an earlier, longer text,
    // since the records are reused.
    std::memset(field, 0, field_size);
    std::snprintf(field, field_size, "%s", text);
}

// The minor number counts hundredths, hence two digits: major 2 with minor 1 reads "2.01", and
// minor 40 reads "2.40".
void copyVersion(char *field, size_t field_size, CK_VERSION version) {
    std::memset(field, 0, field_size);
    std::snprintf(field, field_size, "%d.%02d", version.major, version.minor);
}

// The look and the relabelling of a rename.
int renameOnce(CK_SESSION_HANDLE session, const char *old_label, const char *new_label, int32_t *err) {
    CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // Takes the codes of the lookups apart from *err, because an object that is not found is
    // normal here: a label may belong to a key alone or to a certificate alone.
    int32_t lookup = 0;
    bool have_cert = tc_getCertByLabel(old_label, &cert, &lookup);
    lookup = 0;
    bool have_key = tc_getPrivKeyByLabel(old_label, &key, &lookup);
    // A key search that failed (rather than found nothing) would leave the
    // key behind under its old label.
    if (!have_key && lookup != TC_E_LABEL) {
        *err = lookup;
        tndcert_log_pkcs11("tc_getPrivKeyByLabel", kUnit, __LINE__, 0);
        return 0;
    }
    // One of the two is enough to go on; the rename fails here only when neither was found.
    if (!have_cert && !have_key) {
        *err = TC_E_NO_OBJECT_FOR_LABEL;
        tndcert_log_pkcs11("tc_getPrivKeyByLabel", kUnit, __LINE__, 0);
        return 0;
    }
    int32_t is_free = 0;
    // Runs while the objects still carry the old label. Renaming a label to itself therefore ends
    // in TC_E_LABEL_NOT_UNIQUE, as the object being renamed already holds it.
    tc__isLabelInUse(session, new_label, &is_free, &lookup);
    if (!is_free) {
        *err = TC_E_LABEL_NOT_UNIQUE;
        tndcert_log_pkcs11("tc_getPrivKeyByLabel", kUnit, __LINE__, 0);
        return 0;
    }

    // Either write can fail after the other has succeeded, so the pair relies on the caller's
    // tc_inOneChange to keep key and certificate under one label.
    if (have_key && !tc__setLabel(session, key, new_label, err)) return 0;
    if (have_cert && !tc__setLabel(session, cert, new_label, err)) return 0;
    *err = 0;
    return 1;
}

// The removal of the certificate carrying label (with its trust entry, a
// CA's) and of key when given, in the caller's change of the token.
int removeCertAndKey(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, const char *label,
                     CK_OBJECT_HANDLE cert, CK_OBJECT_HANDLE key, int32_t *err) {
    // The steps run from left to right and stop at the first failure, whose code stays in *err.
    // The trust entry is looked up by label, so it goes while the certificate still exists. Must
    // be called inside tc_inOneChange, since nothing here restores a step already done.
    return tc__deleteCATrustInfo(label, err) && destroyObject(functions, session, cert, err) &&
           (key == CK_INVALID_HANDLE || destroyObject(functions, session, key, err));
}

}  // namespace

// The answer is in *is_free, with 1 meaning free, the reverse of what the name suggests; the
// return value is 1 on every path. For a free label *err is left at TC_E_LABEL by the key search,
// so callers must not read it as a failure. The session argument is not used, as the lookups take
// the store's own session.
int tc__isLabelInUse(CK_SESSION_HANDLE, const char *label, int32_t *is_free, int32_t *err) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    *is_free = 1;
    *err = 0;
    if (tc_getCertByLabel(label, &object, err)) {
        *is_free = 0;
        return 1;
    }
    *err = 0;
    // Reached when no certificate was found; a label held by a private key alone counts as taken
    // too.
    if (tc_getPrivKeyByLabel(label, &object, err)) *is_free = 0;
    return 1;
}

// Writes without checking login, uniqueness or a null label; the caller must have done that, as
// strlen needs a real text.
int tc__setLabel(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const char *label, int32_t *err) {
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions) {
        *err = TC_E_USER_LOGIN_REQUIRED;
        return 0;
    }
    // The length leaves out the ending zero, so the token stores the bare characters.
    // tc_getLabelFromPrivKey adds the terminator again when reading.
    CK_ATTRIBUTE attribute = {CKA_LABEL, const_cast<char *>(label), std::strlen(label)};
    CK_RV rv = functions->C_SetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_WRITE;
        tndcert_log_pkcs11("C_SETATTRIBUTEVALUE", kUnit, __LINE__, rv);
        return 0;
    }
    return 1;
}

// The login check comes before the null check, so a call without a login reports the login error
// whatever the labels are. Unlike the delete functions, it writes no closing result line.
int tc_renameLabel(const char *old_label, const char *new_label, int32_t *err) {
    *err = 0;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!checkWritableUser(&functions, &session, err)) return 0;
    if (!old_label || !new_label) {
        *err = TC_E_NO_OBJECT_FOR_LABEL;
        return 0;
    }
    // The new label is checked free and given to the key and the
    // certificate in one change of the token.
    return tc_inOneChange([&] { return renameOnce(session, old_label, new_label, err); }, err);
}

// Removes the certificate and its trust entry but leaves a private key under the same label in
// place. The lookup runs inside the change, so the handle is found and destroyed in the same
// change.
int tc_deleteCert(const char *label, int32_t *err) {
    *err = 0;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!checkWritableUser(&functions, &session, err)) return finish("tc_deleteCert", 0, err);
    const int ret = tc_inOneChange(
        [&] {
            CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
            if (!tc_getCertByLabel(label, &cert, err)) {
                // No certificate carries the label: the trust list's search
                // for it is what fails.
                if (*err == TC_E_LABEL) *err = TC_E_PKCS11_SEARCH;
                return 0;
            }
            // CK_INVALID_HANDLE tells removeCertAndKey that there is no key to destroy.
            return removeCertAndKey(functions, session, label, cert, CK_INVALID_HANDLE, err);
        },
        err);
    return finish("tc_deleteCert", ret, err);
}

// Destroys one object with one call, so it needs no tc_inOneChange. A certificate with the same
// label stays. A label without a key fails with TC_E_LABEL straight from the lookup.
int tc_deletePrivKey(const char *label, int32_t *err) {
    *err = 0;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!checkWritableUser(&functions, &session, err)) return finish("tc_deletePrivKey", 0, err);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (!tc_getPrivKeyByLabel(label, &key, err)) return finish("tc_deletePrivKey", 0, err);
    if (!destroyObject(functions, session, key, err)) return finish("tc_deletePrivKey", 0, err);
    return finish("tc_deletePrivKey", 1, err);
}

// Requires both objects, and requires that they belong together: a shared label alone does not
// prove that, so their CKA_ID values must match. All reading and comparing comes before the first
// destruction.
int tc_deleteCertAndPrivKey(const char *label, int32_t *err) {
    static const char kName[] = "tc_deleteCertAndPrivKey";
    *err = 0;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!checkWritableUser(&functions, &session, err)) return finish(kName, 0, err);
    // The certificate, its trust entry and the key go together or not at all.
    const int ret = tc_inOneChange(
        [&] {
            CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
            CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
            // If either one is missing nothing is deleted, and *err is the code of the lookup that
            // failed. The key is looked for first, so its code is reported when both are missing.
            if (!tc_getPrivKeyByLabel(label, &key, err) || !tc_getCertByLabel(label, &cert, err)) return 0;
            EngineBlock key_id;
            EngineBlock cert_id;
            CK_ULONG key_id_len = 0;
            CK_ULONG cert_id_len = 0;
            if (!readObjectId(session, key, &key_id, &key_id_len, err) ||
                !readObjectId(session, cert, &cert_id, &cert_id_len, err))
                return 0;
            // The lengths are compared first so that memcmp stays inside both blocks: identifiers
            // of 20 and 16 bytes are refused without comparing their contents.
            if (key_id_len != cert_id_len || std::memcmp(key_id.get(), cert_id.get(), key_id_len) != 0) {
                *err = TC_E_PKCS11_INTERNAL;
                tndcert_log_pkcs11("invalidIDs", kUnit, __LINE__, 0);
                return 0;
            }
            return removeCertAndKey(functions, session, label, cert, key, err);
        },
        err);
    return finish(kName, ret, err);
}

// Needs the old PIN as well as a user login, because C_SetPIN checks it. Both PINs are passed with
// their lengths and need no terminator.
int tc_ChangePin(const uint8_t *old_pin, CK_ULONG old_len, const uint8_t *new_pin, CK_ULONG new_len,
                 int32_t *err) {
    *err = 0;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!checkWritableUser(&functions, &session, err)) return finish("tc_ChangePin", 0, err);
    CK_RV rv = functions->C_SetPIN(session, const_cast<CK_UTF8CHAR_PTR>(old_pin), old_len,
                                   const_cast<CK_UTF8CHAR_PTR>(new_pin), new_len);
    // Only a new PIN of unsuitable length gets a code of its own. Other refusals, a wrong old PIN
    // among them, share TC_E_PKCS11_INTERNAL, and the log line with rv tells them apart.
    if (rv != CKR_OK) {
        *err = rv == CKR_PIN_LEN_RANGE ? TC_E_PIN_LENGTH : TC_E_PKCS11_INTERNAL;
        tndcert_log_pkcs11("C_SETPIN", kUnit, __LINE__, rv);
        return finish("tc_ChangePin", 0, err);
    }
    return finish("tc_ChangePin", 1, err);
}

// Sets the user's PIN without knowing an old one, which PKCS#11 reserves for the security officer.
// It therefore uses currentSession instead of checkWritableUser, whose demand for a user login
// could not be met here: a token does not have both logged in at once.
int tc_initUserPin(const uint8_t *pin, CK_ULONG pin_len, int32_t *err) {
    *err = 0;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // Tested before the officer check, so that tc_isSOLoggedIn is asked about an open session.
    // Each of the two refusals has its own code, though both log the same call name.
    if (!currentSession(&functions, &session)) {
        *err = TC_E_USER_LOGIN_REQUIRED;
        tndcert_log_pkcs11("tc_isSOLoggedIn", kUnit, __LINE__, 0);
        return finish("tc_initUserPin", 0, err);
    }
    if (!tc_isSOLoggedIn(session)) {
        *err = TC_E_SO_LOGIN_REQUIRED;
        tndcert_log_pkcs11("tc_isSOLoggedIn", kUnit, __LINE__, 0);
        return finish("tc_initUserPin", 0, err);
    }
    CK_RV rv = functions->C_InitPIN(session, const_cast<CK_UTF8CHAR_PTR>(pin), pin_len);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_INTERNAL;
        tndcert_log_pkcs11("C_INITPIN", kUnit, __LINE__, rv);
        return finish("tc_initUserPin", 0, err);
    }
    return finish("tc_initUserPin", 1, err);
}

// Needs a function list but no session or login; a missing list is still reported as
// TC_E_USER_LOGIN_REQUIRED.
int tc_getModuleInfo(const TcModuleInfo **info, int32_t *err) {
    *err = 0;
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions) {
        *err = TC_E_USER_LOGIN_REQUIRED;
        return finish("tc_getModuleInfo", 0, err);
    }
    // Filled locally first, so a failed C_GetInfo leaves the shared record and *info as they were.
    CK_INFO module = {};
    CK_RV rv = functions->C_GetInfo(&module);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_INTERNAL;
        tndcert_log_pkcs11("C_GETINFO", kUnit, __LINE__, rv);
        return finish("tc_getModuleInfo", 0, err);
    }
    TcModuleInfo &record = tc_moduleInfo;
    // The module name is this file's own constant; the fields below come from the module's answer.
    copyText(record.moduleName, sizeof record.moduleName, kModuleName);
    copyField(record.manufacturer, sizeof record.manufacturer, module.manufacturerID, sizeof module.manufacturerID);
    copyField(record.libraryDescription, sizeof record.libraryDescription, module.libraryDescription,
              sizeof module.libraryDescription);
    copyVersion(record.cryptokiVersion, sizeof record.cryptokiVersion, module.cryptokiVersion);
    copyVersion(record.libraryVersion, sizeof record.libraryVersion, module.libraryVersion);
    *info = &record;
    return finish("tc_getModuleInfo", 1, err);
}

// Joins two answers, one about the slot and one about the token in it. Both calls must succeed
// before the shared record is touched, so it does not end up mixing a new slot with an old token.
int tc_getTokenInfo(const TcTokenInfo **info, int32_t *err) {
    *err = 0;
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions) {
        *err = TC_E_USER_LOGIN_REQUIRED;
        return finish("tc_getTokenInfo", 0, err);
    }
    CK_SLOT_INFO slot = {};
    CK_RV rv = functions->C_GetSlotInfo(tc_getSlotId(), &slot);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_SLOT;
        tndcert_log_pkcs11("C_GETSLOTINFO", kUnit, __LINE__, rv);
        return finish("tc_getTokenInfo", 0, err);
    }
    CK_TOKEN_INFO token = {};
    // A slot can answer while its token does not, for example when none is present. Both failures
    // give TC_E_PKCS11_SLOT; the logged call name shows which one it was.
    rv = functions->C_GetTokenInfo(tc_getSlotId(), &token);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_SLOT;
        tndcert_log_pkcs11("C_GETTOKENINFO", kUnit, __LINE__, rv);
        return finish("tc_getTokenInfo", 0, err);
    }
    TcTokenInfo &record = tc_tokenInfo;
    copyField(record.slotDescription, sizeof record.slotDescription, slot.slotDescription,
              sizeof slot.slotDescription);
    copyField(record.slotManufacturer, sizeof record.slotManufacturer, slot.manufacturerID,
              sizeof slot.manufacturerID);
    copyVersion(record.slotHardwareVersion, sizeof record.slotHardwareVersion, slot.hardwareVersion);
    copyVersion(record.slotFirmwareVersion, sizeof record.slotFirmwareVersion, slot.firmwareVersion);
    copyField(record.tokenLabel, sizeof record.tokenLabel, token.label, sizeof token.label);
    copyField(record.tokenManufacturer, sizeof record.tokenManufacturer, token.manufacturerID,
              sizeof token.manufacturerID);
    copyField(record.model, sizeof record.model, token.model, sizeof token.model);
    copyField(record.serialNumber, sizeof record.serialNumber, token.serialNumber, sizeof token.serialNumber);
    copyVersion(record.tokenHardwareVersion, sizeof record.tokenHardwareVersion, token.hardwareVersion);
    copyVersion(record.tokenFirmwareVersion, sizeof record.tokenFirmwareVersion, token.firmwareVersion);
    copyText(record.loginType, sizeof record.loginType,
             (token.flags & CKF_LOGIN_REQUIRED) ? "Login Required" : "Public (no login required)");
    // Reflects the user PIN flag alone: a token whose user PIN has not been set yet reads
    // "Uninitialized", even if it already has a label.
    copyText(record.state, sizeof record.state, (token.flags & CKF_USER_PIN_INITIALIZED) ? "Ready" : "Uninitialized");
    *info = &record;
    return finish("tc_getTokenInfo", 1, err);
}

// Object maintenance on the token and the module and token descriptions:
// renaming a certificate and its private key, deleting a certificate, a
// private key or both, the user's PIN, and the records behind ModuleInfo and
// TokenInfo.
//
// Engine convention: 1 success, 0 failure with a code of tc_errorTable in
// the last parameter.  The caller holds the engine lock.  The functions work
// on the current module's one session as they find it and open none; with
// no token context or no open session they fail with 26.  A change of
// several objects is one change of the token (tc_inOneChange): all of it is
// on the token when the function answers 1, none of it when it answers 0.
#ifndef TCMAINT_H
#define TCMAINT_H

#include "pkcs11.h"

#include <cstdint>

// The module description: fixed-width texts, each zero-terminated and padded
// with zero bytes.  The PKCS#11 fields are copied whole (blank padding kept).
struct TcModuleInfo {
    char moduleName[33];          // "tndpkcs11"
    char manufacturer[33];        // CK_INFO.manufacturerID
    char libraryDescription[33];  // CK_INFO.libraryDescription
    char cryptokiVersion[11];     // "%d.%02d"
    char libraryVersion[11];      // "%d.%02d"
};

// The token and slot description, as TcModuleInfo.
struct TcTokenInfo {
    char slotDescription[65];
    char slotManufacturer[33];
    char slotHardwareVersion[11];
    char slotFirmwareVersion[11];
    char tokenLabel[33];
    char tokenManufacturer[33];
    char model[17];
    char serialNumber[17];
    char tokenHardwareVersion[11];
    char tokenFirmwareVersion[11];
    char loginType[33];  // "Login Required" or "Public (no login required)"
    char state[33];      // "Ready" or "Uninitialized"
};

// Gives the certificate carrying old_label, and the private key carrying it,
// the label new_label.  Needs a read-write USER session (26, 44).  0 with 37
// when nothing carries old_label, 39 when new_label is taken (also when it
// is old_label), 119 when a write fails or the token folder's lock cannot
// be taken (tc_holdTokenFolder), both labels then as they were.  When another process changed the
// token since the look for the objects and the new label, it looks again.
[[nodiscard]] int tc_renameLabel(const char *old_label, const char *new_label, int32_t *err);

// Always 1.  *is_free is 1 when no certificate and no private key carries
// label, 0 when one does.  The slot is left as the last lookup left it: 0
// when an object carries the label, else the key lookup's code (24 for a
// free label, 114 for a failed search).  session is not used.
int tc__isLabelInUse(CK_SESSION_HANDLE session, const char *label, int32_t *is_free, int32_t *err);

// Sets the CKA_LABEL of object to label (without its terminator).  1; 0 with
// 119.
[[nodiscard]] int tc__setLabel(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const char *label,
                               int32_t *err);

// Removes the certificate carrying label and its CA trust-list entry.  Needs
// a read-write USER session (26, 44).  0 with 114 when no certificate
// carries the label or the lookup fails, the trust list's code, or 199
// (destroy); nothing is removed then.
[[nodiscard]] int tc_deleteCert(const char *label, int32_t *err);

// Removes the private key carrying label.  Needs a read-write USER session
// (26, 44).  0 with 24 or 114 (lookup) or 199 (destroy).
[[nodiscard]] int tc_deletePrivKey(const char *label, int32_t *err);

// Removes the private key and the certificate carrying label, which must
// have the same CKA_ID, and the certificate's trust-list entry.  Needs a
// read-write USER session (26, 44).  0 with 24 or 114 (lookup), 114 or 6
// (identifier read), 199 when the identifiers differ (nothing removed), the
// trust list's code, or 199 when a destroy fails; nothing is removed then.
[[nodiscard]] int tc_deleteCertAndPrivKey(const char *label, int32_t *err);

// Changes the user's PIN with C_SetPIN.  Needs a read-write USER session
// (26, 44).  0 with 122 when the token refuses the new PIN's length, else
// 199.  The PINs stay the caller's; nothing of them is logged.
[[nodiscard]] int tc_ChangePin(const uint8_t *old_pin, CK_ULONG old_len, const uint8_t *new_pin,
                               CK_ULONG new_len, int32_t *err);

// Sets the user's PIN with C_InitPIN.  Needs an SO login (27).  0 with 199
// when the token refuses.
[[nodiscard]] int tc_initUserPin(const uint8_t *pin, CK_ULONG pin_len, int32_t *err);

// Refills the one module record from C_GetInfo and hands out its address.
// 0 with 199.
[[nodiscard]] int tc_getModuleInfo(const TcModuleInfo **info, int32_t *err);

// Refills the one token record from C_GetSlotInfo and C_GetTokenInfo of the
// selected slot and hands out its address.  0 with 101.
[[nodiscard]] int tc_getTokenInfo(const TcTokenInfo **info, int32_t *err);

#endif  // TCMAINT_H

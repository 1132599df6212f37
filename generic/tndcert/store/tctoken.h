// The certificate store's token context: the one PKCS#11 module (the
// library's software token, reached only through its function list), the
// slot of its token, the one session and the login, and the backup copies
// of the token files.
//
// Engine convention: an engine function returns 1 or 0 and takes the
// caller's error slot last; it sets the slot to 0 on entry and to a code of
// tc_errorTable on failure (a few successes leave 44: read-only session).
// The state here is process-wide and used under the engine lock
// (tcengine.h); every function below expects the caller to hold it.
#ifndef TCTOKEN_H
#define TCTOKEN_H

#include "corba.h"
#include "pkcs11.h"
#include "tndpkcs11_anchors.h"
#include "tndpkcs11_lock.h"

#include <stdint.h>

#include <functional>

// The module and token names GetTokenContext accepts.
constexpr char kTcModuleName[] = "tndpkcs11";
constexpr char kTcTokenName[] = "TANDOR                          ";  // 32 characters

// The token context of this process: a fixed value of our own, never 0.
constexpr int32_t kTcTokenContext = 0x54434B31;

struct PKCS11ModuleDesc;

struct PKCS11SessionDesc {
    PKCS11ModuleDesc *module;
    CK_SLOT_ID slotId;
    CK_SESSION_HANDLE session;
    int open;  // 1 while open
};

struct PKCS11ModuleDesc {
    char *moduleName;
    CK_FUNCTION_LIST_PTR functionList;
    PKCS11SessionDesc *session;
};

// The loaded CA trust list (filled and changed by the trust-list code).
// Allocate the record and its entry array with TNDCERT_MALLOC; the release
// of the context frees both with TNDCERT_FREE.
struct TcTrustData {
    CK_BYTE header[2];
    uint32_t count;
    TNDPKCS11_TRUST_ENTRY *entries;
};

extern PKCS11ModuleDesc *tc_currentModule;  // null while no context is current
extern PKCS11ModuleDesc *tc_loadedModule;   // kept from the first start
extern CK_SLOT_ID tc_slotId;
extern int16_t tc_userLoggedIn;  // set by tc_Login, cleared by tc_Logout and every start
extern TcTrustData *tc_trustData;

// Frees a trust list, or keeps it while a call of another thread is in the
// token's wait (tc_engineCallsWaiting), which may still point into it,
// until a later free finds none.  With the engine lock held.
void tc_freeTrustData(TcTrustData *list);

// The child's side of a fork without exec, run alone in the child (plain
// stores): the token is uninitialised there, so the parent's session and
// login are forgotten, and the child's first call with the token context,
// or its first GetTokenContext, starts the token again.
void tc_forgetTokenContextInChild();

// True when ref is not the current token context (always while no module
// is current).  Every method taking a token reference checks this first.
// In a forked child it first starts the token again (a failure makes the
// reference invalid).
bool tndcert_token_ref_invalid(CORBA::Long ref);

// The function list of the current module; null while none is current.
CK_FUNCTION_LIST_PTR tc_functionList();
// The handle of the current session; CK_INVALID_HANDLE while none is open.
CK_SESSION_HANDLE tc_sessionHandle();
// The slot of the selected token.
CK_SLOT_ID tc_getSlotId();
// True while tc_Login's login is in effect (tc_userLoggedIn) and the
// session still shows it: another process may have changed the PIN.
bool tc_isUserLoggedIn();
// True when the login of tc_Login has gone from the session without a
// tc_Logout since: another process changed the PIN.  Until the next login,
// logout, start or new session.
bool tc_loginEndedElsewhere();
// The code of a refusal for want of a read-write user session: 26 when the
// login was ended by another process (tc_loginEndedElsewhere), else 44.
int32_t tc_notRWUserSessionError();
// The refusal of a change for want of a read-write user session, from one
// read of the session's state: 0 when it is one; 119 when the token cannot
// give the state (logged: the token's own failure, such as a temporary
// another process holds, not a read-only session); else
// tc_notRWUserSessionError.
int32_t tc_rwUserSessionRefusal();

// Starts the module "tndpkcs11" on first use (security layer, function
// list, C_Initialize, C_GetInfo), makes the random generator when there is
// none and makes the module current.  1, or 0 with 3, 6, 100, 503 or the
// generator's code.
[[nodiscard]] int initPKCSModule(const char *module_name, int32_t *error_slot);
// Closes the session (logging out first), makes no module current, frees
// the trust list and destroys the random generator.  Always 1.  Waits,
// with the engine lock let go, until no call is in the token's wait.
int relPKCSModule(const char *module_name, int32_t *error_slot);
// Frees the kept descriptor; always 1.  The library itself never calls it.
int freePKCSModule(const char *module_name, int32_t *error_slot);
// Finds the slot whose token label equals the first 32 characters of
// token_name and selects it.  1, or 0 with 6, 101 or 102.
[[nodiscard]] int tc_verifyToken(const char *token_name, int32_t *error_slot);
// Opens the one session when none is open: read-write, or read-only with
// code 44 (result still 1) when the token is write-protected.  A new
// read-write session refreshes the backups of the token files.  0 with 6
// or 103, or 100 when no module is current.
[[nodiscard]] int tc_initPKCSSession(int32_t *error_slot);
// Ends the token's login (tc_Logout) and closes the session.  Always 1;
// the slot keeps tc_Logout's code.
int tc_relPKCSSession(int32_t *error_slot);
// Logs in as user_type (CKU_SO or CKU_USER) with the PIN, opening the
// session first; logs out and in again when already logged in.  1 (slot 0
// or 44), or 0 with the session's code or 111.
[[nodiscard]] int tc_Login(CK_USER_TYPE user_type, const unsigned char *pin, CK_ULONG pin_len,
                           int32_t *error_slot);
// Ends the token's login when the session shows one.  1 when nobody is
// logged in afterwards; 0 with 112.
[[nodiscard]] int tc_Logout(int32_t *error_slot);

// Holds the token folder's exclusive lock in *hold (TNDCKIHoldTokenFolder)
// from a look at the token to the change that depends on it, made through
// several calls: another process sharing the folder changes nothing in
// between.  1, or 0 with 119.
[[nodiscard]] int tc_holdTokenFolder(TNDCKIFolderLock *hold, int32_t *error_slot);
// For a lookup of passes that other processes' changes cut short: from
// its second pass on (one was cut short) it holds the folder's lock in
// *hold (tc_holdTokenFolder), so that those changes wait for one whole
// pass rather than cut each one short; a process that may not take the
// lock goes on without it.
void tc_holdFolderWhenOvertaken(int pass, TNDCKIFolderLock *hold);

// Runs change (a look at the token and the changes that depend on it) as one
// change of the token (TNDCKIChange, which holds the folder's exclusive
// lock): what it makes, changes and removes on the token is committed once,
// all of it, when it answers 1, and none of it stays when it answers 0.
// When a call in it was refused because another process changed the token
// since the look, or the commit met another process's (a temporary held
// meanwhile, which the next pass waits for), it runs again with
// *error_slot cleared, kTcSearchPasses times at most.  Nested in another it
// runs once, its own changes undone when it answers 0, and the outermost
// commits.  Answers what change answered, or 0 with 119 when the change
// cannot begin or its commit fails.
[[nodiscard]] int tc_inOneChange(const std::function<int()> &change, int32_t *error_slot);

// Stores the current token context in *context, 0 when none is current.
void tc_getTokenContext(int32_t *context);

// Session-state tests; false when C_GetSessionInfo fails.  Callers report
// 26, 44 and 27 when the answer is false.
bool tc_isUSERLoggedIn(CK_SESSION_HANDLE session);
bool tc__isRWUserSession(CK_SESSION_HANDLE session);
bool tc_isSOLoggedIn(CK_SESSION_HANDLE session);

// The check of a change made on session, from one read of its state: a
// USER login, else 26, on a read-write session, else 44; 119 when the
// token cannot give the state.  The failure is logged.
[[nodiscard]] bool tc_checkWritableUser(CK_SESSION_HANDLE session, int32_t *err);

// The session opened when none is (tc_initPKCSSession), *err cleared, then
// tc_checkWritableUser on it.
[[nodiscard]] bool tc_openWritableUserSession(int32_t *err);

// Replaces "tndcert.db.bak" and "tndkey.db.bak" in the token folder with
// fresh copies of the token files, under the folder's exclusive lock (no
// copies when it cannot be taken).  First removes the temporaries of
// backups ("." and a backup's name, ".tmp-" and six letters or digits) of
// this user that no process holds, left by makers that were killed; no
// other name.  True when the folder was found.
bool tc__backupTokenDB();
// Copies source to destination through a temporary file beside it
// (".<destination's name>.tmp-XXXXXX"), held under flock from before it has
// that name until it is flushed and renamed over it, with the source's
// permission bits.  True
// when the copy is complete (once renamed into place it is, whatever its
// close answers); on failure the old destination stays as it was.
bool tc__copyFile(const char *destination, const char *source);

#endif  // TCTOKEN_H

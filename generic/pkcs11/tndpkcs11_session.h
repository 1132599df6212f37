/*
 * Sessions of the software token: opening, closing, login and logout, and
 * the token and PIN initialisation entry points (C_OpenSession,
 * C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_Login, C_Logout,
 * C_InitPIN, C_SetPIN, the plain extern "C" functions of pkcs11.h).
 *
 * Login is a property of the token shared by every session; each session's
 * state mirrors it. It ends, too, when another process sharing the token
 * folder changes its PIN (tndpkcs11_sync.h). Logging out, by C_Logout or by closing the last session,
 * ends every session's sign and decrypt operation, so that no operation
 * outlives the key records the logout releases.
 */
#ifndef TNDPKCS11_SESSION_H
#define TNDPKCS11_SESSION_H

#include "pkcs11.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_store.h"

/*
 * Ends a session's sign and decrypt operations: destroys their toolkit
 * algorithm objects (B_DestroyAlgorithmObject), wipes and releases the held
 * output (TNDCKIFree: the buffers come from TNDCKIMalloc), clears both
 * states. A null session does nothing. The caller holds the token lock.
 */
void TNDCKIEndOperations(TNDCKISession *session);

/*
 * Releases everything a session holds (the found-handle array, from
 * TNDCKIMalloc/TNDCKICalloc, and both operations)
 * and the record itself. The caller holds the token lock and has taken the
 * session out of the session array.
 */
void TNDCKIFreeSession(TNDCKISession *session);

/*
 * Closes every session (C_CloseAllSessions, C_Finalize) with the token lock
 * held: frees them, empties the session array and logs out whoever is
 * logged in (the login is dropped even when the save of a pending change
 * fails). *readOnlyClosed and *readWriteClosed receive the number of each
 * kind closed, for the release of the reader and writer counts after the
 * lock. Returns the save's result (CKR_OK when nothing was pending).
 */
[[nodiscard]] CK_RV TNDCKICloseAllSessionsLocked(CK_ULONG *readOnlyClosed,
                                                 CK_ULONG *readWriteClosed);

/* What a session lookup brings up to date and locks besides the session. */
enum class TNDCKIFind {
  Session,   /* the session only */
  InStep,    /* then the token brought up to date with its files */
  ForChange, /* the folder's exclusive lock first, then as InStep */
};

/*
 * The locks and the session of an entry point that works on one session,
 * declared once TNDCKICheckInitialized has succeeded. Declaring it takes
 * the token lock; both locks are released when it goes, on every return.
 */
struct TNDCKISessionCall {
  TNDCKITokenLock lock;
  TNDCKIFolderLock folderLock; /* held for TNDCKIFind::ForChange only */
  TNDCKISession *session = nullptr;
  CK_ULONG index = 0; /* the session's place in the session array */

  /* The session by handle, with what `how` names: the token lock's
   * failure, or as TNDCKILockForChange, TNDCKIFindSession and
   * TNDCKIEnsureTokenLoaded (TNDCKIEnsureTokenLoadedForChange for a
   * change), in that order. */
  [[nodiscard]] CK_RV find(CK_SESSION_HANDLE handle, TNDCKIFind how);
};

/*
 * An entry point on one session: the boundary (TNDCKIEntry), the
 * initialised check, the session's lookup as `how` names, then fn(call)
 * with the locks held. The first failure is returned.
 */
template <typename Fn>
CK_RV TNDCKIOnSession(CK_SESSION_HANDLE handle, TNDCKIFind how, Fn &&fn) noexcept {
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckInitialized();
    if (rv != CKR_OK) return rv;
    TNDCKISessionCall call;
    rv = call.find(handle, how);
    return rv != CKR_OK ? rv : fn(call);
  });
}

#endif /* TNDPKCS11_SESSION_H */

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

/*
 * The locks and the session of an entry point that works on one session,
 * declared once TNDCKICheckInitialized has succeeded. Declaring it takes
 * the token lock; both locks are released when it goes, on every return.
 */
struct TNDCKISessionCall {
  TNDCKITokenLock lock;
  TNDCKIFolderLock folderLock; /* held by findForChange only */
  TNDCKISession *session = nullptr;

  /* The session by handle: the token lock's failure, or as
   * TNDCKIFindSession. */
  [[nodiscard]] CK_RV find(CK_SESSION_HANDLE handle);

  /* find, then the token brought up to date with its files
   * (TNDCKIEnsureTokenLoaded). */
  [[nodiscard]] CK_RV findInStep(CK_SESSION_HANDLE handle);

  /* findInStep for a change: the folder's exclusive lock
   * (TNDCKILockForChange) is taken first. */
  [[nodiscard]] CK_RV findForChange(CK_SESSION_HANDLE handle);
};

#endif /* TNDPKCS11_SESSION_H */

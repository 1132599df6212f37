/*
 * Module state of the software token and the steps every entry point
 * shares: the initialised check, the token lock, the load of the token,
 * the reader and writer counts, the default mutex callbacks over the
 * thread layer, and the boundary that turns exceptions into CK_RV.
 *
 * The token record, its loaded flag and the session data are the store's
 * (TNDCKITokenRecord, TNDCKITokenLoaded, TNDCKISessionData); every read or
 * change of them happens under the token lock.
 *
 * Other processes may share the token folder. Every entry point that reads
 * the token first brings it up to date with its files
 * (TNDCKIEnsureTokenLoaded); every one that changes it takes the folder's
 * exclusive lock before that (TNDCKILockForChange) and keeps it to the end
 * of its commit, so that its change applies to what is on disk.
 *
 * The general entry points (C_Initialize, C_Finalize, C_GetInfo,
 * C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo, C_GetMechanismList,
 * C_GetMechanismInfo, C_InitToken) are the plain extern "C" functions
 * declared in pkcs11.h.
 */
#ifndef TNDPKCS11_MODULE_H
#define TNDPKCS11_MODULE_H

#include <new>

#include "pkcs11.h"
#include "tndpkcs11_lock.h"
#include "tndpkcs11_recovery.h"
#include "tndpkcs11_store.h"

/* The one slot of the module. */
constexpr CK_SLOT_ID TNDCKI_SLOT_ID = 1;

/* PIN length range of the PIN entry points. */
constexpr CK_ULONG TNDCKI_MIN_PIN_LEN = 6;
constexpr CK_ULONG TNDCKI_MAX_PIN_LEN = 256;

/* Key size range of CKM_RSA_PKCS, in bits. */
constexpr CK_ULONG TNDCKI_RSA_MIN_KEY_BITS = 512;
constexpr CK_ULONG TNDCKI_RSA_MAX_KEY_BITS = 512;

/* The module state: one instance for the process, zero at load. */
struct TNDCKI_MODULESTATE {
  CK_C_INITIALIZE_ARGS initArgs; /* the caller's, the defaults, or all zero */
  CK_BBOOL initialized;          /* 1 between C_Initialize and C_Finalize */
  CK_VOID_PTR tokenMutex;        /* guards the token, the sessions and every entry point's work */
  CK_VOID_PTR countMutex;        /* guards the two counts below only */
  CK_ULONG TNDCKIReaderCount;    /* open read-only sessions, under countMutex */
  CK_ULONG TNDCKIWriterCount;    /* open read/write sessions (0 or 1), under countMutex */
};

extern TNDCKI_MODULESTATE TNDCKIModuleState;

/* CKR_CRYPTOKI_NOT_INITIALIZED unless the module is initialised, else CKR_OK. */
[[nodiscard]] CK_RV TNDCKICheckInitialized();

/* The first check of an entry point on the slot: as TNDCKICheckInitialized,
 * then CKR_SLOT_ID_INVALID for any slot but TNDCKI_SLOT_ID. */
[[nodiscard]] CK_RV TNDCKICheckSlot(CK_SLOT_ID slotID);

/*
 * The token lock of one entry point. Construction takes the process's
 * folder-lock mutex (TNDCKIFolderLockMutex, so that a thread holding the
 * folder lock across several calls never waits for the token mutex held by
 * one waiting for it), then the token mutex when the module was initialised
 * with mutex callbacks (LockMutex and the mutex both present); without them
 * only the first. Once the mutex is
 * held the initialised flag is checked again, since the module may have
 * been finalised while this thread waited. result() is CKR_OK, the
 * LockMutex callback's own failure, or CKR_CRYPTOKI_NOT_INITIALIZED; on
 * failure nothing is held. The destructor releases what is held.
 *
 *   TNDCKITokenLock lock;
 *   if (lock.result() != CKR_OK) return lock.result();
 *
 * unlock() releases early; relock() takes the mutex again with the same
 * checks: whatever was checked before unlock() must be checked again.
 */
class TNDCKITokenLock {
 public:
  TNDCKITokenLock();
  ~TNDCKITokenLock();
  TNDCKITokenLock(const TNDCKITokenLock &) = delete;
  TNDCKITokenLock &operator=(const TNDCKITokenLock &) = delete;

  [[nodiscard]] CK_RV result() const { return result_; }
  [[nodiscard]] bool held() const { return held_; }
  void unlock();
  [[nodiscard]] CK_RV relock();

 private:
  CK_RV take();

  CK_RV result_ = CKR_OK;
  bool held_ = false;
  bool folderMutexHeld_ = false;
  CK_UNLOCKMUTEX unlockFn_ = nullptr; /* what was locked, for the release */
  CK_VOID_PTR mutex_ = nullptr;
  uint64_t epoch_ = 0; /* TNDCKIForkEpoch when taken */
};

/*
 * The load step: loads TNDCKITokenRecord unless TNDCKITokenLoaded is set,
 * and otherwise brings it up to date with its files (TNDCKISyncToken: a
 * read of the folder's change counter when nothing changed). The load's or
 * the reload's failure is returned; a load that succeeds without setting
 * the flag gives CKR_TOKEN_NOT_RECOGNIZED. The caller holds the token lock.
 */
[[nodiscard]] CK_RV TNDCKIEnsureTokenLoaded();

/*
 * The folder lock of a change: the exclusive lock on the loaded token's
 * folder, into *lock. A changing entry point takes it under the token lock
 * before it looks at the token (then TNDCKIEnsureTokenLoaded) and holds it
 * to the end of its commit. Nothing is taken while no token is loaded (no
 * session exists to change anything) or for a write-protected token, which
 * refuses every change. CKR_OK; CKR_TOKEN_WRITE_PROTECTED when the lock is
 * refused for a cause of write protection that has arisen since the token
 * was read (the token then holds it, as if read so); else the lock's code.
 */
[[nodiscard]] CK_RV TNDCKILockForChange(TNDCKIFolderLock *lock);

/*
 * The load step of a change, after TNDCKILockForChange into *lock:
 * TNDCKIEnsureTokenLoaded, and where that found a write protection gone (or
 * loaded the token), the folder's exclusive lock taken into *lock and the
 * token looked at again under it, so that the change applies to what is on
 * disk. CKR_OK, or the load's or the lock's code.
 */
[[nodiscard]] CK_RV TNDCKIEnsureTokenLoadedForChange(TNDCKIFolderLock *lock);

/* ---- for the certificate store, beside the function list ------------ */

/*
 * Holds the token folder's exclusive lock in *lock for a read and the
 * write that depends on it, made through several calls of the function
 * list by this thread: no other process changes the token in between.
 * Holds nothing where TNDCKILockForChange takes nothing.
 * CKR_CRYPTOKI_NOT_INITIALIZED, or as TNDCKILockForChange.
 */
[[nodiscard]] CK_RV TNDCKIHoldTokenFolder(TNDCKIFolderLock *lock);

/*
 * Brings the token up to date with its files (TNDCKIEnsureTokenLoaded) and
 * gives its version in *version: what was read from the token under
 * another version may be out of date. CKR_CRYPTOKI_NOT_INITIALIZED, or the
 * load's code.
 */
[[nodiscard]] CK_RV TNDCKIGetTokenVersion(uint64_t *version);

/*
 * Finds an open session by handle (linear search). CKR_SESSION_HANDLE_INVALID
 * for 0 or a handle not yet given; CKR_SESSION_CLOSED for a handle given
 * once and no longer open; CKR_OK with *session (and *index, when given,
 * its place in the session array). The caller holds the token lock.
 */
[[nodiscard]] CK_RV TNDCKIFindSession(CK_SESSION_HANDLE handle, TNDCKISession **session,
                                      CK_ULONG *index = nullptr);

/*
 * Reader and writer counts of the open sessions, under the count mutex
 * (taken when locking is on; its LockMutex failure is returned). A second
 * writer is refused with CKR_FUNCTION_FAILED, never waited for. Called
 * without the token mutex held, except by C_Finalize.
 */
[[nodiscard]] CK_RV TNDCKIAcquireReader();
[[nodiscard]] CK_RV TNDCKIAcquireWriter();
[[nodiscard]] CK_RV TNDCKIReleaseReader();
[[nodiscard]] CK_RV TNDCKIReleaseWriter();

/* Releases `readers` reader and `writers` writer counts, every one of them
 * whatever an earlier release gave; the first failure, else CKR_OK. */
[[nodiscard]] CK_RV TNDCKIReleaseCounts(CK_ULONG readers, CK_ULONG writers);

/* Default mutex callbacks over the thread layer (qtk), installed for
 * CKF_OS_LOCKING_OK without callbacks. Create and destroy failures give
 * CKR_FUNCTION_FAILED, a lock failure CKR_CANT_LOCK, an unlock failure
 * CKR_FUNCTION_FAILED. */
CK_RV TNDCKICreateMutex(CK_VOID_PTR_PTR mutex);
CK_RV TNDCKIDestroyMutex(CK_VOID_PTR mutex);
CK_RV TNDCKILockMutex(CK_VOID_PTR mutex);
CK_RV TNDCKIUnlockMutex(CK_VOID_PTR mutex);

/*
 * The entry points' boundary: runs fn() and returns its CK_RV; an
 * exception never leaves: std::bad_alloc gives CKR_HOST_MEMORY, any other
 * CKR_GENERAL_ERROR. Locks held by guards inside fn are released by the
 * unwinding.
 */
template <typename Fn>
CK_RV TNDCKIEntry(Fn &&fn) noexcept {
  try {
    /* A temporary held by another process is waited for here, with every
     * lock fn took let go, and fn runs again once it is let go. */
    TNDCKIEntryWait wait;
    CK_RV rv;
    do rv = fn();
    while (wait.again(rv));
    return rv;
  } catch (const std::bad_alloc &) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

#endif /* TNDPKCS11_MODULE_H */

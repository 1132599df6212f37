/*
 * Module state, locking and the general entry points of the software
 * token: initialisation and finalisation, library, slot, token and
 * mechanism information, token initialisation.
 */
#include "tndpkcs11_module.h"

#include <cstring>

#include "qtk.h"
#include "tndpkcs11_change.h"
#include "tndpkcs11_commit.h"
#include "tndpkcs11_fork.h"
#include "tndpkcs11_protect.h"
#include "tndpkcs11_recovery.h"
#include "tndpkcs11_session.h"
#include "tndpkcs11_state.h"
#include "tndpkcs11_steps.h"
#include "tndpkcs11_sync.h"

TNDCKI_MODULESTATE TNDCKIModuleState;

namespace {

/* Identity of the module, its slot and its token. */
constexpr CK_VERSION kCryptokiVersion = {2, 1};
constexpr CK_VERSION kLibraryVersion = {1, 0};
constexpr CK_VERSION kHardwareVersion = {1, 0};
constexpr CK_VERSION kFirmwareVersion = {0, 0};
constexpr const char *kManufacturer = "Tandor, Inc.";
constexpr const char *kLibraryDescription = "Tandor PKCS11 Library";
constexpr const char *kSlotDescription = "Tandor User Private Key and Certificate Services";
constexpr const char *kTokenModel = "Libtndpkcs11 1.0";
constexpr const char *kTokenSerial = "0000000000000000";
/* Session and memory figures the token reports. */
constexpr CK_ULONG kUnlimited = 0xFFFFFFFFUL;
constexpr CK_ULONG kMaxRwSessions = 1;
constexpr CK_FLAGS kRsaPkcsFlags = CKF_DECRYPT | CKF_SIGN;

/* Copies text into a fixed-width field, blank-padded, no terminator. */
void padCopy(CK_UTF8CHAR *field, size_t width, const char *text) {
  std::memset(field, ' ', width);
  const size_t len = std::strlen(text);
  std::memcpy(field, text, len < width ? len : width);
}

bool lockingOn(const TNDCKI_MODULESTATE &state) {
  return state.initArgs.LockMutex != nullptr && state.tokenMutex != nullptr;
}

/* Runs change(state) under the count mutex, when there is one: the
 * LockMutex callback's failure, else change's result. */
template <typename Change>
CK_RV underCounts(Change &&change) {
  TNDCKI_MODULESTATE &state = TNDCKIModuleState;
  if (state.initArgs.LockMutex != nullptr && state.countMutex != nullptr) {
    const CK_RV rv = state.initArgs.LockMutex(state.countMutex);
    if (rv != CKR_OK) return rv;
  }
  const CK_RV result = change(state);
  if (state.initArgs.UnlockMutex != nullptr && state.countMutex != nullptr)
    (void)state.initArgs.UnlockMutex(state.countMutex);
  return result;
}

/* Takes one from a count of the open sessions; one already 0 stays so. */
CK_RV releaseOne(CK_ULONG TNDCKI_MODULESTATE::*count) {
  return underCounts([count](TNDCKI_MODULESTATE &state) -> CK_RV {
    if (state.*count > 0) --(state.*count);
    return CKR_OK;
  });
}

/* One-entry list in the two-call size protocol. */
CK_RV fillOneEntryList(CK_ULONG value, CK_ULONG *list, CK_ULONG *count) {
  CK_RV rv = CKR_OK;
  if (list != nullptr) {
    if (*count == 0)
      rv = CKR_BUFFER_TOO_SMALL;
    else
      list[0] = value;
  }
  *count = 1;
  return rv;
}

/* Takes the token lock and loads the token: the first steps of every entry
 * point that reads the token's information. */
CK_RV lockAndLoad(TNDCKITokenLock &lock) {
  if (lock.result() != CKR_OK) return lock.result();
  return TNDCKIEnsureTokenLoaded();
}

/* The same with the lock let go again, for an entry point that only needs
 * the token loaded. */
CK_RV loadOnce() {
  TNDCKITokenLock lock;
  return lockAndLoad(lock);
}

}  // namespace

/* ---- shared steps -------------------------------------------------- */

CK_RV TNDCKICheckInitialized() {
  return TNDCKIModuleState.initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV TNDCKICheckSlot(CK_SLOT_ID slotID) {
  const CK_RV rv = TNDCKICheckInitialized();
  if (rv != CKR_OK) return rv;
  return slotID == TNDCKI_SLOT_ID ? CKR_OK : CKR_SLOT_ID_INVALID;
}

TNDCKITokenLock::TNDCKITokenLock() { result_ = take(); }

TNDCKITokenLock::~TNDCKITokenLock() { unlock(); }

CK_RV TNDCKITokenLock::take() {
  const TNDCKI_MODULESTATE &state = TNDCKIModuleState;
  epoch_ = TNDCKIForkEpoch();
  TNDCKIFolderLockMutex().lock();
  folderMutexHeld_ = true;
  if (lockingOn(state)) {
    const CK_RV rv = state.initArgs.LockMutex(state.tokenMutex);
    if (rv != CKR_OK) {
      unlock();
      return rv;
    }
    held_ = true;
    unlockFn_ = state.initArgs.UnlockMutex;
    mutex_ = state.tokenMutex;
  }
  /* The module may have been finalised while this thread waited. */
  if (!state.initialized) {
    unlock();
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  return CKR_OK;
}

void TNDCKITokenLock::unlock() {
  /* Taken in the parent of this process: nothing of it is this child's to
   * release. */
  if (epoch_ != TNDCKIForkEpoch()) {
    held_ = false;
    folderMutexHeld_ = false;
    unlockFn_ = nullptr;
    mutex_ = nullptr;
    return;
  }
  if (held_) {
    held_ = false;
    if (unlockFn_ != nullptr) (void)unlockFn_(mutex_);
    unlockFn_ = nullptr;
    mutex_ = nullptr;
  }
  if (folderMutexHeld_) {
    folderMutexHeld_ = false;
    TNDCKIFolderLockMutex().unlock();
  }
}

CK_RV TNDCKITokenLock::relock() {
  unlock();
  result_ = take();
  return result_;
}

CK_RV TNDCKIEnsureTokenLoaded() {
  /* A change of several objects holding its objects in memory is never
   * read over: files changed under it refuse the change instead. */
  if (TNDCKITokenLoaded && TNDCKIChangeHoldsObjects())
    return TNDCKIStampCurrent(&TNDCKITokenRecord.stamp) ? CKR_OK : TNDCKIRefuseChange();
  if (TNDCKITokenLoaded) {
    if (TNDCKIInChange() && !TNDCKIStepAllowed(TNDCKICommitStep::LookInChange))
      return CKR_DEVICE_ERROR;
    TNDCKIForgetRecoveryFound();
    const CK_RV rv = TNDCKISyncToken(&TNDCKITokenRecord, TNDCKISessionData.sessions,
                                     TNDCKISessionData.TNDCKITotalSessionCount);
    /* Under a change this thread holds the folder's lock and may not wait
     * for another process's temporary: the change looks again, waiting
     * at its start. */
    if (rv == CKR_DEVICE_ERROR && TNDCKIInChange() && TNDCKIRecoveryFoundHeld())
      return TNDCKIRefuseChangeForHeld();
    return rv;
  }
  const CK_RV rv = TNDCKILoadToken(&TNDCKITokenRecord, &TNDCKITokenLoaded);
  if (rv != CKR_OK) return rv;
  return TNDCKITokenLoaded ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV TNDCKILockForChange(TNDCKIFolderLock *lock) {
  /* Without a loaded token there is no session, so nothing to change; a
   * write-protected token refuses every change before it would commit, and
   * its folder may refuse the lock as well. */
  if (!TNDCKITokenLoaded || (TNDCKITokenRecord.flags & CKF_WRITE_PROTECTED) != 0) return CKR_OK;
  TNDCKIToken &token = TNDCKITokenRecord;
  if (!token.folder[0]) {
    char folder[TNDCKI_TOKEN_FOLDER_MAX + 1];
    const CK_RV rv = TNDCKITokenFolder(folder, sizeof folder);
    if (rv != CKR_OK) return rv;
    return lock->acquire(folder, TNDCKILockMode::Exclusive);
  }
  const CK_RV rv = lock->acquire(token.folder, TNDCKILockMode::Exclusive);
  if (rv == CKR_OK) return CKR_OK;
  /* A lock refused for a cause of write protection that arose since the
   * token was read answers as one found then. */
  return TNDCKIRefuseForWriteCauses(&token, rv);
}

CK_RV TNDCKIEnsureTokenLoadedForChange(TNDCKIFolderLock *lock) {
  /* TNDCKILockForChange took nothing for a token not loaded or
   * write-protected; a look that loads it, or lifts its write protection,
   * leaves the change without the lock: it is taken now, and the token
   * looked at again under it. */
  const bool unlocked = !TNDCKITokenLoaded || (TNDCKITokenRecord.flags & CKF_WRITE_PROTECTED) != 0;
  CK_RV rv = TNDCKIEnsureTokenLoaded();
  if (rv != CKR_OK || !unlocked || (TNDCKITokenRecord.flags & CKF_WRITE_PROTECTED) != 0) return rv;
  rv = TNDCKILockForChange(lock);
  return rv == CKR_OK ? TNDCKIEnsureTokenLoaded() : rv;
}

CK_RV TNDCKIHoldTokenFolder(TNDCKIFolderLock *lock) {
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckInitialized();
    if (rv != CKR_OK) return rv;
    TNDCKITokenLock tokenLock;
    if (tokenLock.result() != CKR_OK) return tokenLock.result();
    return TNDCKILockForChange(lock);
  });
}

CK_RV TNDCKIGetTokenVersion(uint64_t *version) {
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckInitialized();
    if (rv != CKR_OK) return rv;
    TNDCKITokenLock lock;
    rv = lockAndLoad(lock);
    if (rv != CKR_OK) return rv;
    *version = TNDCKITokenRecord.version;
    return CKR_OK;
  });
}

CK_RV TNDCKIFindSession(CK_SESSION_HANDLE handle, TNDCKISession **session, CK_ULONG *index) {
  const TNDCKI_SESSIONDATA &data = TNDCKISessionData;
  if (handle == 0 || handle >= data.nextSessionHandle) return CKR_SESSION_HANDLE_INVALID;
  for (CK_ULONG i = 0; i < data.TNDCKITotalSessionCount; ++i) {
    if (data.sessions[i]->handle != handle) continue;
    if (session != nullptr) *session = data.sessions[i];
    if (index != nullptr) *index = i;
    return CKR_OK;
  }
  return CKR_SESSION_CLOSED;
}

CK_RV TNDCKIAcquireReader() {
  return underCounts([](TNDCKI_MODULESTATE &state) -> CK_RV {
    ++state.TNDCKIReaderCount;
    return CKR_OK;
  });
}

CK_RV TNDCKIAcquireWriter() {
  return underCounts([](TNDCKI_MODULESTATE &state) -> CK_RV {
    if (state.TNDCKIWriterCount != 0) return CKR_FUNCTION_FAILED;
    state.TNDCKIWriterCount = 1;
    return CKR_OK;
  });
}

CK_RV TNDCKIReleaseReader() { return releaseOne(&TNDCKI_MODULESTATE::TNDCKIReaderCount); }

CK_RV TNDCKIReleaseWriter() { return releaseOne(&TNDCKI_MODULESTATE::TNDCKIWriterCount); }

CK_RV TNDCKIReleaseCounts(CK_ULONG readers, CK_ULONG writers) {
  CK_RV first = CKR_OK;
  for (CK_ULONG i = 0; i < readers; ++i) {
    const CK_RV rv = TNDCKIReleaseReader();
    if (first == CKR_OK) first = rv;
  }
  for (CK_ULONG i = 0; i < writers; ++i) {
    const CK_RV rv = TNDCKIReleaseWriter();
    if (first == CKR_OK) first = rv;
  }
  return first;
}

void TNDCKIForgetModuleInChild() {
  /* The parent's mutexes may be held by its threads, and its token and
   * sessions be half changed: all of it is left as it is, unused, never
   * locked, released or freed, and the child starts uninitialised with no
   * token loaded and no session. The stamps' descriptors are closed
   * already. Session handles go on counting, so none of the parent's is
   * taken for one of the child's. */
  TNDCKIModuleState = TNDCKI_MODULESTATE{};
  std::memset(static_cast<void *>(&TNDCKITokenRecord), 0, sizeof TNDCKITokenRecord);
  TNDCKITokenLoaded = CK_FALSE;
  const CK_SESSION_HANDLE nextSession = TNDCKISessionData.nextSessionHandle;
  TNDCKISessionData = TNDCKI_SESSIONDATA{};
  TNDCKISessionData.nextSessionHandle = nextSession;
}

/* ---- default mutex callbacks over the thread layer ----------------- */

CK_RV TNDCKICreateMutex(CK_VOID_PTR_PTR mutex) {
  if (mutex == nullptr) return CKR_FUNCTION_FAILED;
  qtk_mutex made = nullptr;
  if (qtk_mutex_alloc(&made, nullptr) != 0) return CKR_FUNCTION_FAILED;
  *mutex = made;
  return CKR_OK;
}

CK_RV TNDCKIDestroyMutex(CK_VOID_PTR mutex) {
  return qtk_mutex_free(static_cast<qtk_mutex>(mutex)) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV TNDCKILockMutex(CK_VOID_PTR mutex) {
  return qtk_mutex_lock(static_cast<qtk_mutex>(mutex)) == 0 ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV TNDCKIUnlockMutex(CK_VOID_PTR mutex) {
  return qtk_mutex_unlock(static_cast<qtk_mutex>(mutex)) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

/* ---- entry points -------------------------------------------------- */

extern "C" CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return TNDCKIEntry([&]() -> CK_RV {
    /* A child forked from now on starts uninitialised. */
    TNDCKIWatchForks();
    TNDCKI_MODULESTATE &state = TNDCKIModuleState;
    if (state.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;

    CK_C_INITIALIZE_ARGS args = {};
    if (pInitArgs != nullptr) args = *static_cast<const CK_C_INITIALIZE_ARGS *>(pInitArgs);

    const int given = (args.CreateMutex != nullptr) + (args.DestroyMutex != nullptr) +
                      (args.LockMutex != nullptr) + (args.UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;

    if ((args.flags & CKF_OS_LOCKING_OK) != 0 && args.CreateMutex == nullptr) {
      args.CreateMutex = TNDCKICreateMutex;
      args.DestroyMutex = TNDCKIDestroyMutex;
      args.LockMutex = TNDCKILockMutex;
      args.UnlockMutex = TNDCKIUnlockMutex;
    }

    CK_VOID_PTR tokenMutex = nullptr;
    CK_VOID_PTR countMutex = nullptr;
    if (args.CreateMutex != nullptr) {
      if (args.CreateMutex(&tokenMutex) != CKR_OK) return CKR_HOST_MEMORY;
      if (args.CreateMutex(&countMutex) != CKR_OK) {
        (void)args.DestroyMutex(tokenMutex);
        return CKR_HOST_MEMORY;
      }
    }

    /* The state changes only once everything has succeeded: a failed call
     * leaves the module as it was. */
    state.initArgs = args;
    state.tokenMutex = tokenMutex;
    state.countMutex = countMutex;
    state.TNDCKIReaderCount = 0;
    state.TNDCKIWriterCount = 0;
    state.initialized = CK_TRUE;
    return CKR_OK;
  });
}

extern "C" CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return TNDCKIEntry([&]() -> CK_RV {
    if (const CK_RV busy = TNDCKIChangeRefusesCall(); busy != CKR_OK) return busy;
    CK_RV rv = TNDCKICheckInitialized();
    if (rv != CKR_OK) return rv;
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;

    TNDCKITokenLock lock;
    if (lock.result() != CKR_OK) return lock.result();

    CK_ULONG readOnlyClosed = 0;
    CK_ULONG readWriteClosed = 0;
    const CK_RV saved = TNDCKICloseAllSessionsLocked(&readOnlyClosed, &readWriteClosed);
    /* Only here are the counts released with the token mutex held. */
    (void)TNDCKIReleaseCounts(readOnlyClosed, readWriteClosed);

    (void)TNDCKIFreeToken(&TNDCKITokenRecord, &TNDCKITokenLoaded);

    TNDCKI_MODULESTATE &state = TNDCKIModuleState;
    state.initialized = CK_FALSE;
    lock.unlock();

    if (state.initArgs.DestroyMutex != nullptr) {
      if (state.tokenMutex != nullptr) (void)state.initArgs.DestroyMutex(state.tokenMutex);
      if (state.countMutex != nullptr) (void)state.initArgs.DestroyMutex(state.countMutex);
    }
    state.initArgs = CK_C_INITIALIZE_ARGS{};
    state.tokenMutex = nullptr;
    state.countMutex = nullptr;
    state.TNDCKIReaderCount = 0;
    state.TNDCKIWriterCount = 0;
    /* A pending change that could not be saved is reported, although the
     * module is finalised either way. */
    return saved;
  });
}

extern "C" CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return TNDCKIEntry([&]() -> CK_RV {
    const CK_RV rv = TNDCKICheckInitialized();
    if (rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = CK_INFO{};
    pInfo->cryptokiVersion = kCryptokiVersion;
    padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    pInfo->flags = 0;
    padCopy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, kLibraryDescription);
    pInfo->libraryVersion = kLibraryVersion;
    return CKR_OK;
  });
}

extern "C" CK_RV C_GetSlotList(CK_BBOOL /*tokenPresent*/, CK_SLOT_ID_PTR pSlotList,
                               CK_ULONG_PTR pulCount) {
  return TNDCKIEntry([&]() -> CK_RV {
    const CK_RV rv = TNDCKICheckInitialized();
    if (rv != CKR_OK) return rv;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    return fillOneEntryList(TNDCKI_SLOT_ID, pSlotList, pulCount);
  });
}

extern "C" CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return TNDCKIEntry([&]() -> CK_RV {
    const CK_RV rv = TNDCKICheckSlot(slotID);
    if (rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = CK_SLOT_INFO{};
    padCopy(pInfo->slotDescription, sizeof pInfo->slotDescription, kSlotDescription);
    padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    pInfo->flags = CKF_TOKEN_PRESENT;
    pInfo->hardwareVersion = kHardwareVersion;
    pInfo->firmwareVersion = kFirmwareVersion;
    return CKR_OK;
  });
}

extern "C" CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckSlot(slotID);
    if (rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;

    TNDCKITokenLock lock;
    rv = lockAndLoad(lock);
    if (rv != CKR_OK) return rv;

    const TNDCKIToken &token = TNDCKITokenRecord;
    const TNDCKI_SESSIONDATA &sessions = TNDCKISessionData;
    CK_TOKEN_INFO info = {};
    std::memcpy(info.label, token.tokenInfo.label, sizeof info.label);
    padCopy(info.manufacturerID, sizeof info.manufacturerID, kManufacturer);
    padCopy(info.model, sizeof info.model, kTokenModel);
    padCopy(info.serialNumber, sizeof info.serialNumber, kTokenSerial);
    info.flags = token.flags;
    info.ulMaxSessionCount = kUnlimited;
    info.ulSessionCount = sessions.TNDCKITotalSessionCount;
    info.ulMaxRwSessionCount = kMaxRwSessions;
    info.ulRwSessionCount = sessions.TNDCKIReadWriteSessionCount;
    info.ulMaxPinLen = TNDCKI_MAX_PIN_LEN;
    info.ulMinPinLen = TNDCKI_MIN_PIN_LEN;
    info.ulTotalPublicMemory = kUnlimited;
    info.ulFreePublicMemory = kUnlimited;
    info.ulTotalPrivateMemory = kUnlimited;
    info.ulFreePrivateMemory = kUnlimited;
    info.hardwareVersion = kHardwareVersion;
    info.firmwareVersion = kFirmwareVersion;
    std::memset(info.utcTime, ' ', sizeof info.utcTime);
    *pInfo = info;
    return CKR_OK;
  });
}

extern "C" CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount) {
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckSlot(slotID);
    if (rv != CKR_OK) return rv;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    rv = loadOnce();
    if (rv != CKR_OK) return rv;
    return fillOneEntryList(CKM_RSA_PKCS, pMechanismList, pulCount);
  });
}

extern "C" CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR pInfo) {
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckSlot(slotID);
    if (rv != CKR_OK) return rv;
    if (type != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    rv = loadOnce();
    if (rv != CKR_OK) return rv;
    pInfo->ulMinKeySize = TNDCKI_RSA_MIN_KEY_BITS;
    pInfo->ulMaxKeySize = TNDCKI_RSA_MAX_KEY_BITS;
    pInfo->flags = kRsaPkcsFlags;
    return CKR_OK;
  });
}

extern "C" CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                             CK_UTF8CHAR_PTR pLabel) {
  return TNDCKIEntry([&]() -> CK_RV {
    if (const CK_RV busy = TNDCKIChangeRefusesCall(); busy != CKR_OK) return busy;
    CK_RV rv = TNDCKICheckSlot(slotID);
    if (rv != CKR_OK) return rv;
    if (pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    if (pPin == nullptr && ulPinLen != 0) return CKR_PIN_INVALID;

    TNDCKITokenLock lock;
    rv = lockAndLoad(lock);
    if (rv != CKR_OK) return rv;
    /* Loaded, the token's folder is known: its SO PIN is checked and the
     * token replaced under the folder's exclusive lock. */
    TNDCKIFolderLock folderLock;
    rv = TNDCKILockForChange(&folderLock);
    if (rv == CKR_OK) rv = TNDCKIEnsureTokenLoadedForChange(&folderLock);
    if (rv != CKR_OK) return rv;
    if (TNDCKISessionData.TNDCKITotalSessionCount != 0) return CKR_SESSION_EXISTS;
    /* A token that cannot be written keeps what it has: refuse before the
     * initialisation drops the loaded token. */
    if ((TNDCKITokenRecord.flags & CKF_WRITE_PROTECTED) != 0) return CKR_TOKEN_WRITE_PROTECTED;
    return TNDCKIInitToken(pPin, ulPinLen, pLabel, &TNDCKITokenRecord, &TNDCKITokenLoaded);
  });
}

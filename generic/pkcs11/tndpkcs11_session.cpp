/*
 * Session, login and PIN entry points of the software token.
 */
#include "tndpkcs11_session.h"

#include <cstring>

#include "tndpkcs11_change.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_state.h"

namespace {

// C_OpenSession stores the caller's flags unchanged in info.flags, so the answer at closing
// matches the kind of count taken at opening.
bool isReadWrite(const TNDCKISession *session) {
  return (session->info.flags & CKF_RW_SESSION) != 0;
}

// Both ends are inclusive. C_InitPIN and C_SetPIN apply this to the new PIN; an old PIN or a login
// PIN is passed on unmeasured.
bool pinLengthInRange(CK_ULONG len) {
  return len >= TNDCKI_MIN_PIN_LEN && len <= TNDCKI_MAX_PIN_LEN;
}

// The loop dereferences every slot below TNDCKITotalSessionCount without a null check, so the
// array must stay gapless. C_CloseSession keeps it so by moving the last pointer into the hole.
// The caller holds the token lock.
bool anySoSession() {
  const TNDCKI_SESSIONDATA &data = TNDCKISessionData;
  for (CK_ULONG i = 0; i < data.TNDCKITotalSessionCount; ++i)
    if (data.sessions[i]->info.state == CKS_RW_SO_FUNCTIONS) return true;
  return false;
}

/* The state a session opens in, by the token's login. */
CK_STATE openingState(bool readWrite) {
  // Login belongs to the token, so a session opened after a login starts out logged in. The SO
  // case ignores readWrite because PKCS #11 has no read-only SO state; openChecks turns away a
  // read-only open while any session is in the SO state.
  const TNDCKIToken &token = TNDCKITokenRecord;
  if (!token.loggedin) return readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  if (token.userType == CKU_SO) return CKS_RW_SO_FUNCTIONS;
  return readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
}

/* The checks C_OpenSession makes under the token lock, before it leaves the
 * lock to take a count and again after it has taken the lock back. */
CK_RV openChecks(bool readWrite) {
  const CK_RV rv = TNDCKIEnsureTokenLoaded();
  if (rv != CKR_OK) return rv;
  // A read-only open is settled here. Neither write protection nor an open read-write session
  // stops it, so readers can join a writer whose user is not the SO.
  if (!readWrite) return anySoSession() ? CKR_SESSION_READ_WRITE_SO_EXISTS : CKR_OK;
  if ((TNDCKITokenRecord.flags & CKF_WRITE_PROTECTED) != 0) return CKR_TOKEN_WRITE_PROTECTED;
  // Allows one read-write session at a time: with the count at 1, the next such open gets
  // CKR_SESSION_COUNT.
  if (TNDCKISessionData.TNDCKIReadWriteSessionCount != 0) return CKR_SESSION_COUNT;
  return CKR_OK;
}

// Called with the token lock free. Each success must be matched by one releaseCount with the same
// readWrite, either on a failed open or when the session closes.
CK_RV acquireCount(bool readWrite) {
  return readWrite ? TNDCKIAcquireWriter() : TNDCKIAcquireReader();
}

CK_RV releaseCount(bool readWrite) {
  return readWrite ? TNDCKIReleaseWriter() : TNDCKIReleaseReader();
}

/* Makes room for one more session pointer; grows the array by 2. */
CK_RV reserveSessionSlot() {
  TNDCKI_SESSIONDATA &data = TNDCKISessionData;
  // Only capacity changes here; the caller stores the pointer and raises the total. With 2
  // sessions in a buffer of 2, a new array of 4 is made, 2 pointers are copied and slots 2 and 3
  // stay null.
  if (data.TNDCKITotalSessionCount < data.TNDCKISessionBufSize) return CKR_OK;
  const CK_ULONG capacity = data.TNDCKISessionBufSize + TNDCKI_SESSION_ARRAY_STEP;
  auto **grown = static_cast<TNDCKISession **>(TNDCKICalloc(capacity, sizeof(TNDCKISession *)));
  // The old array is still in place, so running out of memory costs the open sessions nothing.
  if (grown == nullptr) return CKR_HOST_MEMORY;
  if (data.TNDCKITotalSessionCount > 0)
    std::memcpy(grown, data.sessions, data.TNDCKITotalSessionCount * sizeof(TNDCKISession *));
  // Frees the pointer array alone. The session records keep their addresses, but a saved copy of
  // data.sessions would now dangle.
  TNDCKIFree(data.sessions);
  data.sessions = grown;
  data.TNDCKISessionBufSize = capacity;
  return CKR_OK;
}

/* Logout when no session is left, dropping the login whatever the save of
 * a pending change gives; the save's result. */
CK_RV logoutWithoutSessions() {
  // Callers bring TNDCKITotalSessionCount to 0 first, which is why 0 is passed on as the number of
  // sessions.
  if (!TNDCKITokenRecord.loggedin) return CKR_OK;
  return TNDCKILogoutAlways(&TNDCKITokenRecord, TNDCKISessionData.sessions, 0);
}

}  // namespace

/* ---- the entry points' lookup ---------------------------------------- */

CK_RV TNDCKISessionCall::find(CK_SESSION_HANDLE handle, TNDCKIFind how) {
  // The order decides which error wins: token lock, then the folder lock for a change, then the
  // handle, then the token's load. A bad handle is thus reported before any load is tried.
  // TNDCKIFind::Session skips the load, so closing or logging out does not depend on it.
  if (lock.result() != CKR_OK) return lock.result();
  CK_RV rv = how == TNDCKIFind::ForChange ? TNDCKILockForChange(&folderLock) : CKR_OK;
  if (rv == CKR_OK) rv = TNDCKIFindSession(handle, &session, &index);
  if (rv == CKR_OK && how != TNDCKIFind::Session)
    rv = how == TNDCKIFind::ForChange ? TNDCKIEnsureTokenLoadedForChange(&folderLock)
                                      : TNDCKIEnsureTokenLoaded();
  return rv;
}

/* ---- session records ----------------------------------------------- */

void TNDCKIEndOperations(TNDCKISession *session) {
  // Resetting each state to its empty value makes a second call harmless. That matters because
  // C_Logout ends the operations of sessions that stay open and are later freed through
  // TNDCKIFreeSession.
  if (session == nullptr) return;
  TNDCKI_SIGNSTATE &sign = session->sign;
  if (sign.algorithm != nullptr) B_DestroyAlgorithmObject(&sign.algorithm);
  TNDCKIWipeAndFree(sign.output, sign.outputSize);
  sign = TNDCKI_SIGNSTATE{};

  TNDCKI_DECRYPTSTATE &decrypt = session->decrypt;
  if (decrypt.algorithm != nullptr) B_DestroyAlgorithmObject(&decrypt.algorithm);
  /* Plaintext of a private-key operation. */
  TNDCKIWipeAndFree(decrypt.output, decrypt.outputCapacity);
  decrypt = TNDCKI_DECRYPTSTATE{};
}

void TNDCKIFreeSession(TNDCKISession *session) {
  if (session == nullptr) return;
  TNDCKIFree(session->handles);
  // Must come before the memset, which would erase the algorithm and output pointers still to be
  // released.
  TNDCKIEndOperations(session);
  std::memset(session, 0, sizeof *session);
  TNDCKIFree(session);
}

// The caller holds the token lock. The counts are copied out before they are zeroed, so that the
// caller can release them after unlocking: 3 readers and 1 writer give 3 and 1. The pointer array
// and its capacity are kept for later opens.
CK_RV TNDCKICloseAllSessionsLocked(CK_ULONG *readOnlyClosed, CK_ULONG *readWriteClosed) {
  TNDCKI_SESSIONDATA &data = TNDCKISessionData;
  *readOnlyClosed = data.TNDCKIReadOnlySessionCount;
  *readWriteClosed = data.TNDCKIReadWriteSessionCount;
  for (CK_ULONG i = 0; i < data.TNDCKITotalSessionCount; ++i) {
    TNDCKIFreeSession(data.sessions[i]);
    data.sessions[i] = nullptr;
  }
  data.TNDCKITotalSessionCount = 0;
  data.TNDCKIReadOnlySessionCount = 0;
  data.TNDCKIReadWriteSessionCount = 0;
  return logoutWithoutSessions();
}

/* ---- entry points -------------------------------------------------- */

extern "C" CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/,
                               CK_NOTIFY /*Notify*/, CK_SESSION_HANDLE_PTR phSession) {
  // TNDCKIEntry may run this body again after a wait for a held temporary, so each failing path
  // has to give back the count it took.
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckSlot(slotID);
    if (rv != CKR_OK) return rv;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    const bool readWrite = (flags & CKF_RW_SESSION) != 0;

    TNDCKITokenLock lock;
    if (lock.result() != CKR_OK) return lock.result();
    // This first pass refuses a hopeless open before any count is taken.
    rv = openChecks(readWrite);
    if (rv != CKR_OK) return rv;

    /* The count is taken outside the token lock; a second writer that got
     * past the checks is refused here. */
    lock.unlock();
    rv = acquireCount(readWrite);
    if (rv != CKR_OK) return rv;

    /* Everything checked before may have changed while the lock was free. */
    rv = lock.relock();
    // For example, an SO login made while the lock was free now refuses a read-only open, and the
    // count just taken is given back below.
    if (rv == CKR_OK) rv = openChecks(readWrite);
    // Growing the array before the record is allocated means that storing the pointer later cannot
    // fail.
    if (rv == CKR_OK) rv = reserveSessionSlot();
    TNDCKISession *session = nullptr;
    if (rv == CKR_OK) {
      session = static_cast<TNDCKISession *>(TNDCKICalloc(1, sizeof(TNDCKISession)));
      if (session == nullptr) rv = CKR_HOST_MEMORY;
    }
    if (rv != CKR_OK) {
      // The count is released outside the token lock, as it was taken. The release's own result is
      // dropped so that the caller hears the first error.
      lock.unlock();
      (void)releaseCount(readWrite);
      return rv;
    }

    TNDCKI_SESSIONDATA &data = TNDCKISessionData;
    // The handle counter moves only on success, so a refused open uses up no handle.
    session->handle = data.nextSessionHandle;
    session->info.slotID = TNDCKI_SLOT_ID;
    session->info.state = openingState(readWrite);
    session->info.flags = flags;
    session->info.ulDeviceError = 0;
    data.sessions[data.TNDCKITotalSessionCount++] = session;
    if (readWrite)
      ++data.TNDCKIReadWriteSessionCount;
    else
      ++data.TNDCKIReadOnlySessionCount;
    ++data.nextSessionHandle;
    *phSession = session->handle;
    return CKR_OK;
  });
}

extern "C" CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return TNDCKIOnSession(hSession, TNDCKIFind::Session, [&](TNDCKISessionCall &call) -> CK_RV {
    if (const CK_RV busy = TNDCKIChangeRefusesCall(); busy != CKR_OK) return busy;
    TNDCKISession *session = call.session;
    TNDCKI_SESSIONDATA &data = TNDCKISessionData;
    // Read now because the record is freed before the count is released.
    const bool readWrite = isReadWrite(session);
    // The last pointer fills the hole: closing index 0 of A, B, C leaves C, B. Closing the last
    // one copies it onto itself, and the next line clears it. Array order is therefore not opening
    // order.
    data.sessions[call.index] = data.sessions[data.TNDCKITotalSessionCount - 1];
    data.sessions[--data.TNDCKITotalSessionCount] = nullptr;
    if (readWrite)
      --data.TNDCKIReadWriteSessionCount;
    else
      --data.TNDCKIReadOnlySessionCount;
    TNDCKIFreeSession(session);

    /* The last session takes the login with it, even when the save of a
     * pending change fails; that failure is what the caller hears. */
    const CK_RV saved = data.TNDCKITotalSessionCount == 0 ? logoutWithoutSessions() : CKR_OK;

    call.lock.unlock();
    const CK_RV released = releaseCount(readWrite);
    return saved != CKR_OK ? saved : released;
  });
}

extern "C" CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return TNDCKIEntry([&]() -> CK_RV {
    if (const CK_RV busy = TNDCKIChangeRefusesCall(); busy != CKR_OK) return busy;
    const CK_RV rv = TNDCKICheckSlot(slotID);
    if (rv != CKR_OK) return rv;

    TNDCKITokenLock lock;
    if (lock.result() != CKR_OK) return lock.result();
    CK_ULONG readOnlyClosed = 0;
    CK_ULONG readWriteClosed = 0;
    // The sessions are gone even when the save fails, so the counts are released below whatever
    // this returns.
    const CK_RV saved = TNDCKICloseAllSessionsLocked(&readOnlyClosed, &readWriteClosed);
    lock.unlock();

    const CK_RV released = TNDCKIReleaseCounts(readOnlyClosed, readWriteClosed);
    return saved != CKR_OK ? saved : released;
  });
}

extern "C" CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return TNDCKIOnSession(hSession, TNDCKIFind::InStep, [&](TNDCKISessionCall &call) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = call.session->info;
    return CKR_OK;
  });
}

extern "C" CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                         CK_ULONG ulPinLen) {
  return TNDCKIOnSession(hSession, TNDCKIFind::InStep, [&](TNDCKISessionCall &) -> CK_RV {
    const TNDCKIToken &token = TNDCKITokenRecord;
    if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    // The check is on the token's login, so a session that never called C_Login itself is still
    // told that a user is logged in.
    if (token.loggedin)
      return token.userType == userType ? CKR_USER_ALREADY_LOGGED_IN
                                        : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    // Counterpart of the read-only check in openChecks: together they keep read-only sessions and
    // an SO login apart, whichever comes first.
    if (userType == CKU_SO && TNDCKISessionData.TNDCKIReadOnlySessionCount != 0)
      return CKR_SESSION_READ_ONLY_EXISTS;
    // A null PIN of length 0 passes on to TNDCKILogin, which decides about it.
    if (pPin == nullptr && ulPinLen != 0) return CKR_PIN_INVALID;
    if (!TNDCKITokenLoaded) return CKR_GENERAL_ERROR;

    // The whole session array is handed over, not just hSession, since the login covers the token.
    return TNDCKILogin(userType, pPin, ulPinLen, &TNDCKITokenRecord, TNDCKISessionData.sessions,
                       TNDCKISessionData.TNDCKITotalSessionCount);
  });
}

extern "C" CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return TNDCKIOnSession(hSession, TNDCKIFind::Session, [&](TNDCKISessionCall &) -> CK_RV {
    if (const CK_RV busy = TNDCKIChangeRefusesCall(); busy != CKR_OK) return busy;
    if (!TNDCKITokenRecord.loggedin) return CKR_USER_NOT_LOGGED_IN;

    TNDCKI_SESSIONDATA &data = TNDCKISessionData;
    const CK_RV rv = TNDCKILogout(&TNDCKITokenRecord, data.sessions, data.TNDCKITotalSessionCount);
    // A failed logout leaves running operations alone, unlike closing the last session, which goes
    // through TNDCKILogoutAlways.
    if (rv != CKR_OK) return rv;
    /* The private keys are gone: no operation may go on with them. */
    for (CK_ULONG i = 0; i < data.TNDCKITotalSessionCount; ++i)
      TNDCKIEndOperations(data.sessions[i]);
    return CKR_OK;
  });
}

extern "C" CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return TNDCKIOnSession(hSession, TNDCKIFind::ForChange, [&](TNDCKISessionCall &call) -> CK_RV {
    if (const CK_RV busy = TNDCKIChangeRefusesCall(); busy != CKR_OK) return busy;
    const TNDCKISession *session = call.session;

    // A user's read-write session gets this answer too; only the SO may set a PIN here without
    // giving an old one.
    if (session->info.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    if (pPin == nullptr) return CKR_PIN_INVALID;
    if (!pinLengthInRange(ulPinLen)) return CKR_PIN_LEN_RANGE;
    if (!TNDCKITokenLoaded) return CKR_GENERAL_ERROR;
    if ((TNDCKITokenRecord.flags & CKF_WRITE_PROTECTED) != 0) return CKR_TOKEN_WRITE_PROTECTED;
    return TNDCKIInitPIN(pPin, ulPinLen, &TNDCKITokenRecord);
  });
}

extern "C" CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return TNDCKIOnSession(hSession, TNDCKIFind::ForChange, [&](TNDCKISessionCall &call) -> CK_RV {
    if (const CK_RV busy = TNDCKIChangeRefusesCall(); busy != CKR_OK) return busy;
    const TNDCKISession *session = call.session;

    // The session's state, not an argument, picks whose PIN is changed.
    CK_USER_TYPE whose = CKU_USER;
    if (session->info.state == CKS_RW_USER_FUNCTIONS)
      whose = CKU_USER;
    else if (session->info.state == CKS_RW_SO_FUNCTIONS)
      whose = CKU_SO;
    else
      return CKR_SESSION_READ_ONLY;
    if (pNewPin == nullptr) return CKR_PIN_INVALID;
    if (!pinLengthInRange(ulNewLen)) return CKR_PIN_LEN_RANGE;
    // An old PIN may be null when its length is 0, while the new one must be present and in range.
    if (pOldPin == nullptr && ulOldLen != 0) return CKR_PIN_INVALID;
    if (!TNDCKITokenLoaded) return CKR_GENERAL_ERROR;
    if ((TNDCKITokenRecord.flags & CKF_WRITE_PROTECTED) != 0) return CKR_TOKEN_WRITE_PROTECTED;
    return TNDCKISetPIN(whose, pOldPin, ulOldLen, pNewPin, ulNewLen, &TNDCKITokenRecord);
  });
}

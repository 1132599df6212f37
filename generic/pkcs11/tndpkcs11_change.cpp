/*
 * A change of several objects, committed once (tndpkcs11_change.h).
 */
#include "tndpkcs11_change.h"

#include <new>

#include "tndpkcs11_fork.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_recovery.h"
#include "tndpkcs11_state.h"
#include "tndpkcs11_steps.h"

namespace {

/* This thread's change: owned by its outermost TNDCKIChange, used under
 * the token lock with the folder's lock held by this thread. */
struct ChangeState {
  unsigned depth = 1;
  uint64_t version = 0;     /* the token as the start read it, or followed an undo */
  bool refused = false;
  CK_BBOOL wasModified = CK_FALSE;
  std::vector<TNDCKIChangeEntry> log;
};
thread_local ChangeState *tChange = nullptr;

/* Set when a commit of this thread failed for a temporary another process
 * holds: the next start looks for it under the lock, and waits. */
thread_local bool tWaitAtStart = false;

/* Undoes the entries from the last down to `mark`, with the token lock
 * held. Whatever read the token before now reads it again: the token
 * takes a new version, which the change follows. */
void undoTo(ChangeState *state, size_t mark) {
  if (state->log.size() <= mark) return;
  while (state->log.size() > mark) {
    TNDCKIUndoChangeEntry(state->log.back());
    state->log.pop_back();
  }
  TNDCKIToken &token = TNDCKITokenRecord;
  if (state->log.empty()) token.ismodified = state->wasModified;
  token.version = TNDCKINewTokenVersion();
  state->version = token.version;
}

/* The start under the token lock: the folder's exclusive lock, the token
 * brought up to date under it, and where a commit of this thread met a
 * held temporary, a recovery that finds it again (its entry point then
 * waits, with the lock let go). */
CK_RV start(TNDCKIFolderLock *lock, ChangeState *state) {
  CK_RV rv = TNDCKICheckInitialized();
  if (rv != CKR_OK) return rv;
  TNDCKITokenLock tokenLock;
  if (tokenLock.result() != CKR_OK) return tokenLock.result();
  rv = TNDCKILockForChange(lock);
  if (rv == CKR_OK) rv = TNDCKIEnsureTokenLoadedForChange(lock);
  if (rv == CKR_OK && tWaitAtStart && TNDCKITokenRecord.folder[0]) {
    rv = TNDCKIRecoverFiles(TNDCKITokenRecord.folder);
    if (rv == CKR_OK) rv = TNDCKIEnsureTokenLoaded();
  }
  if (rv != CKR_OK) {
    lock->release();
    return rv;
  }
  tWaitAtStart = false;
  state->version = TNDCKITokenRecord.version;
  state->wasModified = TNDCKITokenRecord.ismodified;
  return CKR_OK;
}

}  // namespace

TNDCKIChange::TNDCKIChange() {
  if (tChange != nullptr) {
    ++tChange->depth;
    mark_ = tChange->log.size();
    return;
  }
  outermost_ = true;
  auto *state = new (std::nothrow) ChangeState;
  if (state == nullptr) {
    result_ = CKR_HOST_MEMORY;
    return;
  }
  result_ = TNDCKIEntry([&]() -> CK_RV { return start(&lock_, state); });
  if (result_ != CKR_OK) {
    delete state;
    return;
  }
  tChange = state;
}

/* The undo runs also where the token lock cannot be taken (a host's lock
 * callback failing): the folder's lock this change holds keeps every other
 * thread's entry out, and an undo left out would leave its objects to the
 * next save. */
TNDCKIChange::~TNDCKIChange() {
  ChangeState *state = tChange;
  if (state == nullptr) return; /* never begun */
  if (!outermost_) {
    if (!done_) {
      TNDCKITokenLock tokenLock;
      undoTo(state, mark_);
    }
    --state->depth;
    return;
  }
  if (!state->log.empty()) {
    TNDCKITokenLock tokenLock;
    undoTo(state, 0);
  }
  tChange = nullptr;
  delete state;
  /* lock_ goes last, as the member it is. */
}

bool TNDCKIChange::refused() const { return tChange != nullptr && tChange->refused; }

CK_RV TNDCKIChange::commit() {
  if (result_ != CKR_OK) return result_;
  if (done_) return committed_;
  done_ = true;
  if (!outermost_) return CKR_OK;
  ChangeState *state = tChange;
  if (state == nullptr) return committed_ = CKR_TNDCKI_TOKEN_CHANGED; /* a forked child's copy */
  committed_ = TNDCKIEntry([&]() -> CK_RV {
    TNDCKITokenLock tokenLock;
    if (tokenLock.result() != CKR_OK) return tokenLock.result();
    /* A call of the change that was refused (its files changed) leaves
     * the change partial: none of it is committed. */
    if (state->refused) {
      undoTo(state, 0);
      return CKR_TNDCKI_TOKEN_CHANGED;
    }
    if (state->log.empty()) return CKR_OK;
    TNDCKIToken &token = TNDCKITokenRecord;
    bool overtaken = false;
    TNDCKIForgetRecoveryFound();
    CK_RV rv = TNDCKISaveToken(&token, &overtaken);
    if (rv == CKR_OK) {
      for (const TNDCKIChangeEntry &entry : state->log) TNDCKIFinishChangeEntry(entry);
      state->log.clear();
      return CKR_OK;
    }
    const bool held = rv == CKR_DEVICE_ERROR && TNDCKIRecoveryFoundHeld();
    undoTo(state, 0);
    if (held) return TNDCKIRefuseChangeForHeld();
    if (rv == CKR_DEVICE_ERROR && overtaken) return TNDCKIRefuseChange();
    return rv;
  });
  return committed_;
}

bool TNDCKIInChange() { return tChange != nullptr; }

bool TNDCKIChangeHoldsObjects() { return tChange != nullptr && !tChange->log.empty(); }

CK_RV TNDCKILogChange(const TNDCKIChangeEntry &entry) {
  ChangeState *state = tChange;
  if (state == nullptr) return CKR_FUNCTION_FAILED;
  if (!TNDCKIStepAllowed(TNDCKICommitStep::ApplyInChange)) return CKR_DEVICE_ERROR;
  try {
    state->log.push_back(entry);
  } catch (const std::bad_alloc &) {
    return CKR_HOST_MEMORY;
  }
  TNDCKITokenRecord.ismodified = CK_TRUE;
  return CKR_OK;
}

CK_RV TNDCKICheckUnchangedView(uint64_t version) {
  if (tChange == nullptr || version == tChange->version) return CKR_OK;
  return TNDCKIRefuseChange();
}

CK_RV TNDCKIRefuseChange() {
  if (tChange != nullptr) tChange->refused = true;
  return CKR_TNDCKI_TOKEN_CHANGED;
}

CK_RV TNDCKIRefuseChangeForHeld() {
  if (tChange == nullptr) return CKR_DEVICE_ERROR;
  tWaitAtStart = true;
  return TNDCKIRefuseChange();
}

CK_RV TNDCKIChangeRefusesCall() {
  return TNDCKIChangeHoldsObjects() ? CKR_OPERATION_ACTIVE : CKR_OK;
}

void TNDCKIForgetChangeInChild() {
  /* Its state is left as it is, unused. */
  tChange = nullptr;
  tWaitAtStart = false;
}

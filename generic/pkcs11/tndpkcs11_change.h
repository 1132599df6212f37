/*
 * A change of several objects, committed once: for the certificate store,
 * beside the function list (not a PKCS#11 entry point).
 *
 * While a TNDCKIChange stands on a thread, that thread's object changes
 * (C_CreateObject, C_CopyObject, C_SetAttributeValue, C_DestroyObject)
 * apply to the token in memory and are logged; commit() writes them all in
 * one crash-safe commit of both files, as every save is. A change not
 * committed (the scope left, or its commit failed) is undone in memory in
 * reverse order, so that the process's token is again what its files say;
 * a destroyed or replaced record is released only once the commit is done,
 * and handles stay as they were (the handle of an object made in a change
 * undone is never given again). A process killed before the commit point
 * leaves nothing of the change on disk, after it all of it.
 *
 * The change holds the folder's exclusive lock from its start (a look at
 * the token, then the changes that depend on it) to the end of its commit.
 * In the process one thread at a time holds that lock, and every entry
 * point takes it before the token mutex, so no other thread sees the
 * change before it is committed. The token is brought up to date with its
 * files under the lock first; where a temporary of another process's
 * commit is held then, the start waits for it as any entry point does
 * (TNDCKIEntryWait), holding no lock.
 *
 * The change is also a view of the token: a change of this thread is
 * refused with CKR_TNDCKI_TOKEN_CHANGED, before anything is applied, when
 * the token was read again since the start (another process changed the
 * files, such as one that locked a lock file put in place of the one this
 * process holds). Once the change holds objects of its own, the token is
 * never read again under it: a call that finds the files changed answers
 * CKR_TNDCKI_TOKEN_CHANGED instead. The commit refuses files that are not
 * those the start read (judged by the files themselves: device, inode,
 * size and times, whatever the lock file says) with CKR_TNDCKI_TOKEN_CHANGED,
 * and answers the same where another process holds a commit's temporary,
 * so that its caller looks again: the next start waits for that holder.
 *
 * A change inside another of the same thread is part of it (outermost()
 * false): its commit() does nothing, and one left uncommitted undoes only
 * what was made in it, so the outer change may go on.
 */
#ifndef TNDPKCS11_CHANGE_H
#define TNDPKCS11_CHANGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkcs11.h"
#include "tndpkcs11_lock.h"

/*
 * The answer of a change refused because the token was read again since
 * the look it depends on. Nothing was applied.
 */
constexpr CK_RV CKR_TNDCKI_TOKEN_CHANGED = CKR_VENDOR_DEFINED | 0x544331UL;

class TNDCKIChange {
 public:
  TNDCKIChange();
  ~TNDCKIChange();
  TNDCKIChange(const TNDCKIChange &) = delete;
  TNDCKIChange &operator=(const TNDCKIChange &) = delete;

  /* CKR_OK once begun; else the lock's or the load's failure, and nothing
   * is held (the thread's changes then pass unchecked, and fail on their
   * own). */
  [[nodiscard]] CK_RV result() const { return result_; }
  [[nodiscard]] bool outermost() const { return outermost_; }
  /* Whether a call of this thread was refused in it because the token was
   * read again since its start. */
  [[nodiscard]] bool refused() const;
  /* The outermost change: one commit of everything made in it (nothing to
   * write: CKR_OK). CKR_OK; CKR_TNDCKI_TOKEN_CHANGED (overtaken, a
   * temporary of another process held, or a call in it refused: undone,
   * look again); else the
   * save's failure (undone). A nested one: CKR_OK, and the outermost
   * commits. A second call answers as the first. */
  [[nodiscard]] CK_RV commit();

 private:
  TNDCKIFolderLock lock_;
  CK_RV result_ = CKR_OK;
  bool outermost_ = false;
  bool done_ = false;
  size_t mark_ = 0;
  CK_RV committed_ = CKR_OK;
};

/* ---- for the object entry points, under the token lock ---------------- */

/* What a change applied in memory, for its undo and its commit. */
enum class TNDCKIChangeKind {
  Created,   /* record added to the store */
  Destroyed, /* record taken out of its array from place `at`, kept */
  Replaced,  /* `other` (the live record, kept) replaced by `record` */
};

struct TNDCKIChangeEntry {
  TNDCKIChangeKind kind;
  CK_OBJECT_CLASS objClass;
  void *record;
  void *other;
  CK_ULONG at;
};

/* Whether this thread's object changes are logged for a TNDCKIChange (one
 * stands and has begun). */
[[nodiscard]] bool TNDCKIInChange();

/*
 * The deferred save of a change applied in memory: the test hook's
 * ApplyInChange step first (a refusal gives CKR_DEVICE_ERROR, and the
 * caller undoes the change as after a failed save), then the entry is
 * logged and the token marked modified. CKR_OK, CKR_HOST_MEMORY or
 * CKR_DEVICE_ERROR; on failure nothing is logged.
 */
[[nodiscard]] CK_RV TNDCKILogChange(const TNDCKIChangeEntry &entry);

/* CKR_OK when the token at `version` may be changed by this thread (no
 * change stands, or the token as its start read it), else
 * CKR_TNDCKI_TOKEN_CHANGED and the change counts as refused. */
[[nodiscard]] CK_RV TNDCKICheckUnchangedView(uint64_t version);

/* Whether a change of this thread holds objects in memory: the token is
 * then not read again from its files under it. */
[[nodiscard]] bool TNDCKIChangeHoldsObjects();

/* The answer of a call that found the files changed under such a change:
 * CKR_TNDCKI_TOKEN_CHANGED, and the change counts as refused. */
[[nodiscard]] CK_RV TNDCKIRefuseChange();

/* The answer of a reload under a change that met a temporary another
 * process holds: the change counts as refused, and its next start waits
 * for the temporary. CKR_DEVICE_ERROR outside a change. */
[[nodiscard]] CK_RV TNDCKIRefuseChangeForHeld();

/* CKR_OPERATION_ACTIVE while a change of this thread holds objects, else
 * CKR_OK: the answer of a call that would save the token or free its
 * records under it (logout, closing a session, finalizing, a PIN's
 * change, the token's initialisation). */
[[nodiscard]] CK_RV TNDCKIChangeRefusesCall();

/* Undoes one logged entry (object_ep), and releases what a committed one
 * kept. */
void TNDCKIUndoChangeEntry(const TNDCKIChangeEntry &entry);
void TNDCKIFinishChangeEntry(const TNDCKIChangeEntry &entry);

#endif /* TNDPKCS11_CHANGE_H */

// Recovery of what an interrupted commit left in the token folder, and the
// waits for a temporary that a live commit holds (protocol at the top of
// tndpkcs11_commit.h).
//
// Recovery itself never waits: it finds a held temporary with one
// non-blocking look and answers CKR_DEVICE_ERROR.  The entry point that ran
// it waits for the holder once every lock it took is let go
// (TNDCKIEntryWait), so no other thread's call waits on it, and then runs
// again.  A wait that had the whole bound and gave up is remembered: while
// the same file is held, every later recovery answers at once, and the log
// says so once.  One cut short by earlier waits of its TNDCKIWaitBudget
// marks nothing, and is logged once for the budget.
#ifndef TNDPKCS11_RECOVERY_H
#define TNDPKCS11_RECOVERY_H

#include "pkcs11.h"
#include "tndpkcs11_paths.h"

// How long recovery waits for a commit that holds a temporary to end
// before it gives up, by default: far longer than any commit takes on a
// loaded machine.  The bound is of a call's waits in all, from its first:
// one entry point's, or those of every call made while a TNDCKIWaitBudget
// stands on the thread.
constexpr int TNDCKI_LIVE_COMMIT_WAIT_SECONDS = 20;

// For tests: that bound in milliseconds; negative restores the default.
void TNDCKISetLiveCommitWaitBound(long milliseconds);

// While one stands on a thread, the waits of all its entry points share one
// bound (TNDCKI_LIVE_COMMIT_WAIT_SECONDS from the first wait), so that a
// caller making many calls, or running a change again after each refusal,
// waits no longer in all than one call.  They nest: the outermost counts.
// A wait cut short by what earlier waits spent gives up without marking the
// file given up on, so that other calls still wait for it.
class TNDCKIWaitBudget {
public:
    TNDCKIWaitBudget();
    ~TNDCKIWaitBudget();
    TNDCKIWaitBudget(const TNDCKIWaitBudget&) = delete;
    TNDCKIWaitBudget& operator=(const TNDCKIWaitBudget&) = delete;
};

// Finishes or discards what an interrupted commit left in the folder (see
// the top of tndpkcs11_commit.h), as TNDCKIPlanRecovery's look decides.
// Idempotent, and itself safe to interrupt.  CKR_OK, or CKR_DEVICE_ERROR when a leftover
// cannot be renamed or removed, or a process holds a temporary (one
// non-blocking look; nothing is done then).  A held temporary that the
// process has not yet waited for asks this thread's entry point to wait for
// it (TNDCKIEntryWait); while one that a wait gave up on is still held,
// every later call answers at once.
[[nodiscard]] CK_RV TNDCKIRecoverFiles(const char* folder);

// The wait of an entry point for a temporary its recovery found held, made
// once every lock the entry point took is let go, so that no call of another
// thread waits on it.  Made by TNDCKIEntry around each entry point; only
// the outermost of a thread waits.
//
//   TNDCKIEntryWait wait;
//   CK_RV rv;
//   do rv = work(); while (wait.again(rv));
//
// again(rv): after work answered CKR_DEVICE_ERROR because of a held
// temporary, waits for its holder to let go (the bound at most for one
// call, or for a TNDCKIWaitBudget's calls, and not where this thread still
// holds the folder's lock or another thread of the process already waits
// for that file); true when it did and the work is to run again.  A wait
// that gives up says so in the token's log, as the top of this file says.
class TNDCKIEntryWait {
public:
    TNDCKIEntryWait();
    ~TNDCKIEntryWait();
    TNDCKIEntryWait(const TNDCKIEntryWait&) = delete;
    TNDCKIEntryWait& operator=(const TNDCKIEntryWait&) = delete;
    [[nodiscard]] bool again(CK_RV rv);

private:
    bool outermost_;
};

// Whether any temporary of a commit, or the claim name of one, is in the
// folder: *any.  CKR_OK, or CKR_DEVICE_ERROR when a lookup fails.
[[nodiscard]] CK_RV TNDCKIHasLeftovers(const char* folder, bool* any);

// The file check of a load: runs TNDCKIRecoverFiles, then
// TNDCKIQueryTokenFiles.  CKR_OK with neither file present means a new token
// is to be created; with the certificate file alone, the token loads without
// a key file.  A key file without a certificate file gives CKR_DEVICE_ERROR,
// as does every failure of the two steps: never a reason to create a new
// token over an existing key file.
[[nodiscard]] CK_RV TNDCKICheckTokenFiles(const char* folder, TNDCKITokenFiles* present);

// Whether this thread's last TNDCKIRecoverFiles found a temporary that a
// process holds (it then answered CKR_DEVICE_ERROR), waited for or not.
[[nodiscard]] bool TNDCKIRecoveryFoundHeld();
// Clears that note, so that TNDCKIRecoveryFoundHeld tells of the next
// recovery alone (none may run).
void TNDCKIForgetRecoveryFound();

// This thread's entry point waits for nothing its recovery found held: the
// caller answers at once (a commit refused, which is not run again).
void TNDCKIDropEntryWait();

// Test hook: called while the process's note of a held temporary is locked,
// as a recovery notes the one it found held.  Null (the default) for none.
// For tests only; not synchronised.
using TNDCKIHeldNoteHook = void (*)(void* context);
void TNDCKISetHeldNoteHook(TNDCKIHeldNoteHook hook, void* context);

// What TNDCKIRecoverFiles would leave in the folder, found without changing
// anything by the look that decides what recovery does, for a process that
// may not recover: the certificate file to
// read (TNDCKI_CERT_FILE_NAME, or the complete "tndcert.db.new" that
// recovery would put in its place) and which token files there are then.
struct TNDCKIRecoveredFiles {
    TNDCKITokenFiles present;
    const char* certName;
};
[[nodiscard]] CK_RV TNDCKIPlanRecovery(const char* folder, TNDCKIRecoveredFiles* plan);

#endif // TNDPKCS11_RECOVERY_H

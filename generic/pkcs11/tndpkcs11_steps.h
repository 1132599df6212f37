// The I/O on the token files that the commit, its rollback, recovery and the
// load share, below all of them: each step of a commit, of its rollback and
// of recovery behind the test hook, and the bounded read of a whole file.
// The steps' order is the protocol's at the top of tndpkcs11_commit.h.
#ifndef TNDPKCS11_STEPS_H
#define TNDPKCS11_STEPS_H

#include "pkcs11.h"

#include <cstddef>
#include <signal.h>
#include <cstdint>
#include <vector>

// Largest token file TNDCKIReadFile accepts, so that a damaged or foreign
// file cannot make the load allocate without bound.
constexpr size_t TNDCKI_TOKEN_FILE_MAX = 16u * 1024u * 1024u;

// Reads a whole file through the localisation layer into `data` (replacing
// its contents).  CKR_OK; CKR_DEVICE_ERROR when the file does not open or is
// larger than TNDCKI_TOKEN_FILE_MAX; CKR_HOST_MEMORY; CKR_ARGUMENTS_BAD.
// A read error may end the data early; the record lengths inside the image
// then disagree with it, which the parser refuses.
[[nodiscard]] CK_RV TNDCKIReadFile(const char* path, std::vector<uint8_t>* data);

// Steps of a commit, of its rollback and of recovery, for the test hook:
// each names the I/O action about to run, in the order of the protocol.
enum class TNDCKICommitStep {
    // Pair commit.  Each Write step claims its temporary under the claim
    // name; its Link step gives the claim the temporary's name.
    WriteKeyTemp,
    LinkKeyTemp,
    SyncKeyTemp,
    SyncFolderAfterKeyTemp,
    WriteCertTemp,
    LinkCertTemp,
    SyncCertTemp,
    SyncFolderAfterCertTemp,
    RenameKey, // the commit point of a pair commit
    SyncFolderAfterKeyRename,
    RenameCert,
    SyncFolderAfterCertRename,
    // Certificate-only commit.
    ClaimCertOnlyKeyTemp, // the empty key temporary that keeps other commits out
    LinkCertOnlyKeyTemp,
    WriteCertOnlyTemp,
    LinkCertOnlyTemp,
    SyncCertOnlyTemp,
    RenameCertOnly, // the commit point of a certificate-only commit
    SyncFolderAfterCertOnlyRename,
    RemoveCertOnlyClaim,
    // Rollback of a pair commit that failed before its commit point; the
    // folder sync runs only when a cert temporary was removed.
    RollbackRemoveCertTemp,
    RollbackSyncFolderAfterCertTemp,
    RollbackRemoveKeyTemp,
    // Rollback of a certificate-only commit that failed before its rename.
    RollbackRemoveCertOnlyTemp,
    RollbackRemoveCertOnlyClaim,
    // Recovery, each step only when its leftover is there.
    RecoverRemoveCertTemp, // beside a key temporary
    RecoverSyncFolderAfterCertTemp,
    RecoverRemoveKeyTemp,
    RecoverReadLoneCertTemp, // a cert temporary alone, read to see whether it fits
    RecoverRenameCert, // a cert temporary alone
    RecoverRemoveLoneCertTemp, // one that is not the key file's certificate file
    RecoverRemoveCertOnlyTemp,
    RecoverRemoveStaleClaim, // a claim name no process holds
    RecoverSyncFolder, // once anything was changed
    // A change of several objects (tndpkcs11_change.h): each object change
    // applied in memory, before its commit.
    ApplyInChange,
    // Its look at the token files before its first object, where another
    // process's commit may show.
    LookInChange,
};

// Test hook: called before each step; answering false makes that step fail as
// if its I/O had failed.  Null (the default) runs every step.  For tests
// only; not synchronised.
using TNDCKICommitHook = bool (*)(TNDCKICommitStep step, void* context);
void TNDCKISetCommitHook(TNDCKICommitHook hook, void* context);

// Marks this thread's commit or recovery while it lives.  A child forked
// meanwhile (from a signal handler of the thread, or a callback) that
// returns into it is a copy of its parent's work: every step there is
// refused, so that it writes, links, renames and removes nothing of the
// parent's files, and closes none of the descriptors its fork handler
// already closed.
class TNDCKIFileWork {
public:
    TNDCKIFileWork();
    ~TNDCKIFileWork();
    TNDCKIFileWork(const TNDCKIFileWork&) = delete;
    TNDCKIFileWork& operator=(const TNDCKIFileWork&) = delete;

private:
    bool outermost_;
};

// Whether this thread is inside file work that began before a fork of
// this process: a forked child's copy of its parent's work.
[[nodiscard]] bool TNDCKIInParentsFileWork();

// Runs `call` as one step: the test hook first, then, with the thread's
// signals blocked so that no fork comes between the look and the call,
// `call` unless this is a child's copy of its parent's work.  False when
// the hook fails the step, in such a copy, or when `call` answers false.
template <class Call>
[[nodiscard]] bool TNDCKIRunStep(TNDCKICommitStep step, Call&& call);

// The steps that the commit and recovery both take, each behind the test
// hook.  TNDCKIStepAllowed runs the hook before a step: false when it fails
// the step.  The others run the hook, then their call: false when either
// fails.
[[nodiscard]] bool TNDCKIStepAllowed(TNDCKICommitStep step);
[[nodiscard]] bool TNDCKISyncFolderStep(const char* folder, TNDCKICommitStep step);
[[nodiscard]] bool TNDCKIRenameStep(const char* from, const char* to, TNDCKICommitStep step);
// Removes an entry; true when it is gone (also when it was never there).
// *removed tells whether this call took it away.
[[nodiscard]] bool TNDCKIRemoveStep(const char* path, TNDCKICommitStep step, bool* removed);

class TNDCKISignalsBlocked {
public:
    TNDCKISignalsBlocked();
    ~TNDCKISignalsBlocked();
    TNDCKISignalsBlocked(const TNDCKISignalsBlocked&) = delete;
    TNDCKISignalsBlocked& operator=(const TNDCKISignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

template <class Call>
bool TNDCKIRunStep(TNDCKICommitStep step, Call&& call)
{
    if (!TNDCKIStepAllowed(step))
        return false;
    TNDCKISignalsBlocked blocked;
    return !TNDCKIInParentsFileWork() && call();
}

#endif // TNDPKCS11_STEPS_H

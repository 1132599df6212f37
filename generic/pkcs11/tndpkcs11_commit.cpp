// The crash-safe commit of the token files, over the localisation layer's
// file calls (protocol at the top of the header).
#include "tndpkcs11_commit.h"

#include "lgx.h"
#include "tndpkcs11_fork.h"
#include "tndpkcs11_lock.h"
#include "tndpkcs11_log.h"
#include "tndpkcs11_recovery.h"
#include "tndpkcs11_steps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Token files are created private to their owner.
constexpr mode_t kNewTokenFileMode = S_IRUSR | S_IWUSR;

// The first steps of every commit: the folder's exclusive lock, then the
// change counter advanced.  False when either fails.
bool lockAndCount(const char* folder, TNDCKIFolderLock* lock)
{
    return lock->acquire(folder, TNDCKILockMode::Exclusive) == CKR_OK &&
           TNDCKIAdvanceChangeCounter(folder) == CKR_OK;
}

// What a temporary must look like to take the place of the file at `path`.
struct FileTemplate {
    bool replaces;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

CK_RV templateFor(const char* path, FileTemplate* tmpl)
{
    struct stat st;
    if (::stat(path, &st) == 0) {
        *tmpl = {true, static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
        return CKR_OK;
    }
    if (errno != ENOENT)
        return CKR_DEVICE_ERROR;
    *tmpl = {false, kNewTokenFileMode, 0, 0};
    return CKR_OK;
}

// The empty key temporary of a certificate-only commit replaces nothing.
constexpr FileTemplate kEmptyClaimTemplate = {false, kNewTokenFileMode, 0, 0};

// Owner first: a change of owner may clear mode bits.  An owner that cannot
// be kept fails the write rather than hand the file to someone else.
bool applyTemplate(int fd, const FileTemplate& tmpl)
{
    if (tmpl.replaces) {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            return false;
        if ((st.st_uid != tmpl.uid || st.st_gid != tmpl.gid) &&
            ::fchown(fd, tmpl.uid, tmpl.gid) != 0)
            return false;
    }
    // Explicit, so the process's umask cannot change the mode.
    return ::fchmod(fd, tmpl.mode) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A temporary this commit made and holds under flock, so that recovery in
// another process (one whose folder lock was not this one's: a lock file
// replaced by hand) leaves it alone.  It is made whole before its name can
// be seen: created exclusively under its claim name, flocked and given its
// mode and owner there, then linked to the temporary's name, which fails
// when that is taken (so two writers never write one file), and the claim
// name removed.  A claim name is never recovery's to remove while it is
// flocked; one left by a crash is unclaimed, and recovery removes it.
// The data is written through the claim's descriptor.  The lock stays with
// the file when it is renamed into place; it is released explicitly when
// the commit ends, so that a child forked meanwhile, which shares the
// descriptor, does not hold it on.
class Claim {
public:
    Claim() = default;
    ~Claim() { drop(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    [[nodiscard]] bool take(const char* claimPath, const char* path, const FileTemplate& tmpl,
                            TNDCKICommitStep linkStep)
    {
        drop();
        nameTaken_ = false;
        // A child forked from here on closes its copy (tndpkcs11_fork.h).
        const int fd = TNDCKIOpenHeldDescriptor(
            claimPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewTokenFileMode);
        if (fd < 0)
            return false;
        // Until it is flocked, a recovery may take the claim name for a
        // leftover: then it is gone or another's, and is left as it is.
        struct stat own;
        struct stat named;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &own) != 0 ||
            ::lstat(claimPath, &named) != 0 || !sameFile(own, named)) {
            TNDCKICloseHeldDescriptor(fd);
            return false;
        }
        // link() goes by name: the claim name may have been taken away since
        // it was checked and given to another writer's claim, which would
        // then be committed in place of this one's file.
        bool linked = applyTemplate(fd, tmpl) &&
                      TNDCKIRunStep(linkStep, [&] { return ::link(claimPath, path) == 0; }) &&
                      ::lstat(path, &named) == 0 && sameFile(own, named);
        // The temporary's name is another file's: another writer's commit,
        // or a leftover that appeared since this commit's recovery.
        nameTaken_ = !linked && ::lstat(path, &named) == 0 && !sameFile(own, named);
        {
            TNDCKISignalsBlocked blocked;
            if (TNDCKIInParentsFileWork())
                return false; // the claim is the parent's, its descriptor closed
            (void)::unlink(claimPath);
        }
        if (!linked) {
            release(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }
    [[nodiscard]] bool held() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    // Whether the last take failed because the temporary's name was taken.
    [[nodiscard]] bool nameTaken() const { return nameTaken_; }
    // Whether `path` still names this claim's file: renames and removals go
    // by name, and a file put there by hand (not under the folder's lock) is
    // never removed as this one.
    [[nodiscard]] bool named(const char* path) const
    {
        struct stat own;
        return fd_ >= 0 && ::fstat(fd_, &own) == 0 && namedBy(path, own);
    }
    // The same, and the file holds the `len` bytes written: never one
    // changed or put there by hand is committed as this one.
    [[nodiscard]] bool namedWhole(const char* path, size_t len) const
    {
        struct stat own;
        return fd_ >= 0 && ::fstat(fd_, &own) == 0 && namedBy(path, own) &&
               static_cast<uint64_t>(own.st_size) == len;
    }
    void drop()
    {
        if (fd_ >= 0)
            release(fd_);
        fd_ = -1;
    }

private:
    // A child's copy of the commit leaves the parent's claim alone: the
    // fork handler closed its copy of the descriptor, whose number may be
    // another file's by now.
    static void release(int fd)
    {
        TNDCKISignalsBlocked blocked;
        if (TNDCKIInParentsFileWork())
            return;
        (void)::flock(fd, LOCK_UN);
        TNDCKICloseHeldDescriptor(fd);
    }

    static bool namedBy(const char* path, const struct stat& own)
    {
        struct stat at;
        return ::lstat(path, &at) == 0 && S_ISREG(at.st_mode) && sameFile(own, at);
    }

    int fd_ = -1;
    bool nameTaken_ = false;
};

// Claims a temporary and writes it whole through the claim, waiting until
// it is on the disk.
bool writeTemporary(const char* claimPath, const char* path, const uint8_t* data, size_t len,
                    const FileTemplate& tmpl, TNDCKICommitStep writeStep,
                    TNDCKICommitStep linkStep, TNDCKICommitStep syncStep, Claim* claim)
{
    if (!TNDCKIStepAllowed(writeStep) || !claim->take(claimPath, path, tmpl, linkStep))
        return false;
    lgx_file* file = nullptr;
    {
        // The stream's descriptor shares the claim's lock.
        TNDCKIForkGate gate;
        file = lgx_iocsfdopen(claim->fd(), LGX_IOCSF_WRITE);
        TNDCKIHoldDescriptor(lgx_iocsffileno(file));
    }
    if (file == nullptr)
        return false;
    bool ok = true;
    if (len > 0)
        ok = lgx_iocsfwrite(data, len, 1, file) == 1;
    if (ok)
        ok = TNDCKIStepAllowed(syncStep) && lgx_iocsfsync(file) == 0;
    {
        TNDCKISignalsBlocked blocked;
        // In a child's copy the stream stays: its descriptor is closed.
        if (TNDCKIInParentsFileWork())
            return false;
        TNDCKIForkGate gate;
        TNDCKIReleaseDescriptor(lgx_iocsffileno(file));
        if (lgx_iocsfclose(file) != 0)
            ok = false;
    }
    return ok;
}

// Removes a temporary this commit claimed, while its name is still the
// claim's; one it did not claim is another writer's.
void removeClaimed(const char* path, const Claim& claim, TNDCKICommitStep step, bool* removed)
{
    *removed = false;
    if (claim.named(path))
        (void)TNDCKIRemoveStep(path, step, removed);
}

// Takes back a pair commit that failed before its commit point.  The cert
// temporary goes first, and its removal is on the disk before the key
// temporary goes: a cert temporary alone would be taken for a complete one.
// So a cert temporary this commit claimed that another file has replaced
// (by hand) keeps the key temporary beside it, and recovery discards both.
void discardPairTemporaries(const TNDCKITokenPaths& paths, const Claim& keyClaim,
                            const Claim& certClaim)
{
    bool removed = false;
    struct stat st;
    if (certClaim.held() && !certClaim.named(paths.certTemp) &&
        ::lstat(paths.certTemp, &st) == 0)
        return;
    if (certClaim.named(paths.certTemp) &&
        !TNDCKIRemoveStep(paths.certTemp, TNDCKICommitStep::RollbackRemoveCertTemp, &removed))
        return;
    if (removed &&
        !TNDCKISyncFolderStep(paths.folder, TNDCKICommitStep::RollbackSyncFolderAfterCertTemp))
        return;
    removeClaimed(paths.keyTemp, keyClaim, TNDCKICommitStep::RollbackRemoveKeyTemp, &removed);
}

// A commit that failed because a temporary's name was taken runs recovery,
// as its first step did, once it has let go of its claims (or recovery would
// find its own temporaries held): a temporary another process holds is noted
// for this thread's wait (TNDCKIRecoveryFoundHeld), and one a dead writer left
// is dealt with as any leftover.
void recoverWhereNameTaken(const char* folder, Claim* a, Claim* b)
{
    const bool taken = a->nameTaken() || b->nameTaken();
    a->drop();
    b->drop();
    if (taken && !TNDCKIInParentsFileWork() && TNDCKIRecoverFiles(folder) != CKR_OK)
        TNDCKIDropEntryWait();
}

// The files are still those the caller's images were made from (a token
// read by a process whose lock was not this one's may have committed in
// between): checked once this commit holds the key temporary, which every
// commit claims first.  *overtaken, when given, is set when they are not.
bool stillCurrent(const TNDCKITokenStamp* current, bool* overtaken)
{
    if (current == nullptr || TNDCKIStampFilesCurrent(current))
        return true;
    if (overtaken != nullptr)
        *overtaken = true;
    return false;
}

// The stamp of what a commit has just put in place, taken through the
// claims it still holds (see TNDCKIStampCommitted); none is "no stamp".
void stampCommitted(const TNDCKITokenPaths& paths, const Claim& certFile, const Claim* keyFile,
                    const TNDCKITokenStamp* current, TNDCKITokenStamp* committed)
{
    if (committed == nullptr)
        return;
    if (TNDCKIStampCommitted(paths.folder, certFile.fd(), keyFile ? keyFile->fd() : -1, current,
                             committed) != CKR_OK)
        TNDCKIReleaseStamp(committed);
}

// Each step after a commit point is tried this often before recovery
// finishes the commit.
constexpr int kStepsAfterCommitTries = 2;

// The answer of a commit whose steps after its commit point failed: the
// change is made (the next load reads it), so CKR_OK without a stamp, and
// the next check reads the files again.  Recovery finishes the commit here
// if it can; where the disk refuses even that, the token's log says so and
// the next recovery finishes it.  A child's copy of its parent's commit
// changed nothing, and answers so.
CK_RV madeAfterCommitPoint(const char* folder)
{
    if (TNDCKIInParentsFileWork())
        return CKR_DEVICE_ERROR;
    // A rename that failed may have been made: the folder is synced in any
    // case.
    if (TNDCKIRecoverFiles(folder) == CKR_OK &&
        TNDCKISyncFolderStep(folder, TNDCKICommitStep::RecoverSyncFolder))
        return CKR_OK;
    TNDCKIDropEntryWait();
    TNDCKITokenLog(folder, "a commit was made, but its files are not yet in place on the disk: "
                           "the next recovery finishes it");
    return CKR_OK;
}

CK_RV commitPair(const TNDCKITokenPaths& paths, const uint8_t* cert, size_t cert_len,
                 const uint8_t* key, size_t key_len, const TNDCKITokenStamp* current,
                 TNDCKITokenStamp* committed, bool* overtaken)
{
    FileTemplate certTemplate;
    FileTemplate keyTemplate;
    if (templateFor(paths.cert, &certTemplate) != CKR_OK ||
        templateFor(paths.key, &keyTemplate) != CKR_OK)
        return CKR_DEVICE_ERROR;

    using Step = TNDCKICommitStep;
    Claim keyClaim;
    Claim certClaim;
    bool ok = writeTemporary(paths.keyTempClaim, paths.keyTemp, key, key_len, keyTemplate,
                             Step::WriteKeyTemp, Step::LinkKeyTemp, Step::SyncKeyTemp,
                             &keyClaim) &&
              stillCurrent(current, overtaken) &&
              // The key temporary's entry is on the disk before the cert
              // temporary can appear.
              TNDCKISyncFolderStep(paths.folder, Step::SyncFolderAfterKeyTemp) &&
              writeTemporary(paths.certTempClaim, paths.certTemp, cert, cert_len, certTemplate,
                             Step::WriteCertTemp, Step::LinkCertTemp, Step::SyncCertTemp,
                             &certClaim) &&
              TNDCKISyncFolderStep(paths.folder, Step::SyncFolderAfterCertTemp) &&
              // Looked at again last, so that a file put in place by hand
              // meanwhile is overwritten only within the renames themselves.
              stillCurrent(current, overtaken) &&
              keyClaim.namedWhole(paths.keyTemp, key_len) &&
              certClaim.namedWhole(paths.certTemp, cert_len) &&
              TNDCKIRenameStep(paths.keyTemp, paths.key, Step::RenameKey);
    if (!ok) {
        discardPairTemporaries(paths, keyClaim, certClaim);
        recoverWhereNameTaken(paths.folder, &keyClaim, &certClaim);
        return CKR_DEVICE_ERROR;
    }

    // Committed: the change is made, and the call answers so.  The key
    // rename is on the disk before the cert rename can be.
    bool keySynced = false;
    bool certRenamed = false;
    bool certSynced = false;
    for (int attempt = 0; attempt < kStepsAfterCommitTries && !certSynced; ++attempt) {
        keySynced = keySynced || TNDCKISyncFolderStep(paths.folder, Step::SyncFolderAfterKeyRename);
        certRenamed = certRenamed ||
                      (keySynced && TNDCKIRenameStep(paths.certTemp, paths.cert, Step::RenameCert));
        certSynced = certRenamed &&
                     TNDCKISyncFolderStep(paths.folder, Step::SyncFolderAfterCertRename);
    }
    if (certSynced) {
        stampCommitted(paths, certClaim, &keyClaim, current, committed);
        return CKR_OK;
    }
    // What recovery does with a complete cert temporary alone, done now under
    // the lock this commit still holds; its claims go first, or recovery
    // would take the temporary for a live commit's.
    keyClaim.drop();
    certClaim.drop();
    return madeAfterCommitPoint(paths.folder);
}

// The key file stays as it is; the key temporary, claimed empty, keeps
// every other commit out meanwhile, and recovery discards it (a key
// temporary means a pair commit point not reached).
CK_RV commitCertOnly(const TNDCKITokenPaths& paths, const uint8_t* cert, size_t cert_len,
                     const TNDCKITokenStamp* current, TNDCKITokenStamp* committed,
                     bool* overtaken)
{
    FileTemplate certTemplate;
    if (templateFor(paths.cert, &certTemplate) != CKR_OK)
        return CKR_DEVICE_ERROR;

    using Step = TNDCKICommitStep;
    Claim keyClaim;
    Claim certClaim;
    bool removed = false;
    bool ok = TNDCKIStepAllowed(Step::ClaimCertOnlyKeyTemp) &&
              keyClaim.take(paths.keyTempClaim, paths.keyTemp, kEmptyClaimTemplate,
                            Step::LinkCertOnlyKeyTemp) &&
              stillCurrent(current, overtaken) &&
              writeTemporary(paths.certOnlyTempClaim, paths.certOnlyTemp, cert, cert_len,
                             certTemplate, Step::WriteCertOnlyTemp, Step::LinkCertOnlyTemp,
                             Step::SyncCertOnlyTemp, &certClaim) &&
              stillCurrent(current, overtaken) &&
              certClaim.namedWhole(paths.certOnlyTemp, cert_len) &&
              TNDCKIRenameStep(paths.certOnlyTemp, paths.cert, Step::RenameCertOnly);
    if (!ok) {
        removeClaimed(paths.certOnlyTemp, certClaim, Step::RollbackRemoveCertOnlyTemp, &removed);
        removeClaimed(paths.keyTemp, keyClaim, Step::RollbackRemoveCertOnlyClaim, &removed);
        recoverWhereNameTaken(paths.folder, &keyClaim, &certClaim);
        return CKR_DEVICE_ERROR;
    }
    // Committed: the change is made.  A claim left behind is discarded by
    // the next recovery.
    ok = false;
    for (int attempt = 0; attempt < kStepsAfterCommitTries && !ok; ++attempt)
        ok = TNDCKISyncFolderStep(paths.folder, Step::SyncFolderAfterCertOnlyRename);
    if (ok)
        stampCommitted(paths, certClaim, nullptr, current, committed);
    removeClaimed(paths.keyTemp, keyClaim, Step::RemoveCertOnlyClaim, &removed);
    if (ok)
        return CKR_OK;
    certClaim.drop();
    keyClaim.drop();
    return madeAfterCommitPoint(paths.folder);
}

} // namespace

CK_RV TNDCKICommitFiles(const char* folder, const uint8_t* cert, size_t cert_len,
                        const uint8_t* key, size_t key_len, const TNDCKITokenStamp* current,
                        TNDCKITokenStamp* committed, bool* overtaken)
{
    if (committed != nullptr)
        TNDCKIReleaseStamp(committed);
    if (overtaken != nullptr)
        *overtaken = false;
    if (folder == nullptr || cert == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Never write what the load would refuse to read back.
    if (cert_len > TNDCKI_TOKEN_FILE_MAX || (key != nullptr && key_len > TNDCKI_TOKEN_FILE_MAX))
        return CKR_DEVICE_ERROR;
    TNDCKITokenPaths paths;
    if (!paths.init(folder))
        return CKR_DEVICE_ERROR;
    TNDCKIFileWork work;
    // Counted before anything is written, so that a commit cut short by a
    // kill is counted too; one that cannot be counted is not made, since
    // other processes would not see it.
    TNDCKIFolderLock lock;
    if (!lockAndCount(folder, &lock))
        return CKR_DEVICE_ERROR;
    // An earlier commit cut short after its commit point is finished first,
    // so its complete cert temporary cannot be paired with this key file.
    // A temporary held there now is another writer's live commit (its lock
    // file another) or a dead commit's, held by a child: this commit is
    // refused, changing nothing, and not run again after a wait.
    if (TNDCKIRecoverFiles(folder) != CKR_OK) {
        TNDCKIDropEntryWait();
        return CKR_DEVICE_ERROR;
    }
    if (key == nullptr)
        return commitCertOnly(paths, cert, cert_len, current, committed, overtaken);
    return commitPair(paths, cert, cert_len, key, key_len, current, committed, overtaken);
}

bool TNDCKIFolderWritable(const char* folder)
{
    return folder != nullptr && ::access(folder, W_OK | X_OK) == 0;
}


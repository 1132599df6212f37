// The token folder's lock, the stamps of the token files, and the other
// files the token keeps beside them.
//
// Several processes may use one token folder.  They agree through one lock
// per folder: flock(2) on "<folder>/tndcert.lock", which is created beside
// the token files with their owner, kept open for the life of the process
// and never removed.  Reading the files holds it shared; recovery, a
// commit, and every change from its first look at the token to the end of
// its commit hold it exclusive, so no process recovers or reads while
// another commits.  The lock counts only while the path names the file
// locked: after taking it, a process checks that "tndcert.lock" is still
// that file (device and inode), and opens (or makes) and locks the one now
// there when it is not: after a lock file was replaced or removed by hand,
// every lock taken is taken on the file the name now gives.  A process that
// took the old one before that still holds it, so for a moment two
// processes may hold the lock at once; their commits are kept apart by the
// claims each commit takes on its temporaries (tndpkcs11_commit.h), not by
// this check.  Whoever may open the lock file may hold it as long as they
// like, so only those who may write the token files may: it is readable and
// writable by its owner, by its group when that is the token files' group
// and they let the group write, and by others when they let others write; a
// process that owns it (or root) sets that mode when it opens it, and opens
// it again for writing where the mode kept it from that.  Where the folder
// refuses writing, an existing lock file is opened for reading (flock needs
// no more); without one the folder is used unlocked, as a read-only token.  A lock file this process
// may not open or may open only for reading, one whose name is taken by
// something other than a regular file (never opened for more than a look),
// and a file system without locks (flock answering ENOLCK) leave the token
// write-protected for the process: it reads (unlocked where it could not
// open the file), the exclusive lock is refused, and the token's log says
// why, once for each cause.  All but the last an operator may mend while
// the process runs (a mode, an owner, a regular file put in the place of
// another); the token looks at them again (TNDCKILookAgainAtLockFile).
//
// In the process, one thread at a time holds the folder lock (a recursive
// mutex, which the token's entry points take before the token mutex).  A
// guard nested inside another of the same thread is covered by it, unless
// it would turn a shared hold exclusive: that is refused, so a path that
// changes the token takes the exclusive lock before anything else.
//
// The first 8 bytes of the lock file are a change counter, which every
// commit and every recovery that touched the files sets to a fresh random
// value (never the one it read) while it still holds the exclusive lock.  Each process reads it with one pread(2) of its
// 8 bytes, which no change to the file can turn into a fault: a file
// shorter than the counter, cut short by hand or an empty one of an earlier
// version, reads short and is "no counter", and the files are then looked
// at instead.  The value a process saw when it last
// read or wrote the files, under the lock, tells whether another process
// has changed them since.  A lock file shorter than the counter is grown to
// it by the next commit.
//
// What does not go through the lock, such as a token file put back by
// hand, is found by the stamps of the files: the device, inode, size and
// both times of each file as last read or written.  A stamp keeps the file
// open, so that its inode number cannot go to a newer file while the stamp
// refers to it.  Where the counter serves, the stamps are looked at at most
// once a second (and with them whether the lock file is still the one
// open), and at every check under the exclusive lock; a process without
// it (its lock file refused, or unlocked) looks at them on every check.
#ifndef TNDPKCS11_LOCK_H
#define TNDPKCS11_LOCK_H

#include "pkcs11.h"
#include "tndpkcs11_paths.h"
#include "tndpkcs11_protect.h"

#include <cstdint>
#include <mutex>

enum class TNDCKILockMode { None, Shared, Exclusive };

// The folder lock for a scope.
//
//   TNDCKIFolderLock lock(folder, TNDCKILockMode::Exclusive);
//   if (lock.result() != CKR_OK) return lock.result();
//
// result(): CKR_OK once held (or covered by an outer guard of this thread;
// a shared guard on a folder this process may not lock holds nothing);
// CKR_DEVICE_ERROR when the lock file cannot be opened or locked;
// CKR_GENERAL_ERROR for a guard nested in one of another folder, or an
// exclusive guard nested in a shared one.  Nothing is held on failure.
class TNDCKIFolderLock {
public:
    TNDCKIFolderLock() = default;
    TNDCKIFolderLock(const char* folder, TNDCKILockMode mode) { result_ = acquire(folder, mode); }
    ~TNDCKIFolderLock() { release(); }
    TNDCKIFolderLock(const TNDCKIFolderLock&) = delete;
    TNDCKIFolderLock& operator=(const TNDCKIFolderLock&) = delete;

    // Takes the lock (a guard that holds one releases it first).
    [[nodiscard]] CK_RV acquire(const char* folder, TNDCKILockMode mode);
    void release();
    [[nodiscard]] CK_RV result() const { return result_; }

private:
    bool held_ = false;
    CK_RV result_ = CKR_OK;
    uint64_t epoch_ = 0; // TNDCKIForkEpoch when taken
};

// True while this thread holds a folder lock guard (of any folder).
[[nodiscard]] bool TNDCKIThreadHoldsFolderLock();

// The mode this thread holds on `folder`: None when it holds nothing, or the
// lock of another folder.
[[nodiscard]] TNDCKILockMode TNDCKIHeldFolderLock(const char* folder);

// Why this process may not change the token through the folder's lock, as
// found when it last took the folder's lock (no new look): one cause of
// TNDCKI_WP_LOCK_CAUSES (tndpkcs11_protect.h), its lock file existing but
// refused, open for reading only, named by no regular file, or on a file
// system without locks; 0 when nothing keeps it.
[[nodiscard]] TNDCKIWriteCauses TNDCKILockFileWriteCauses(const char* folder);

// TNDCKILockFileWriteCauses after a new look at the lock file.  One this
// process may not open, or may open only for reading, or that is no regular
// file, is opened again (for reading and writing where it now may), as its
// mode or owner may have been mended or a regular file put in its place; a
// read-only lock file that opens no better stays open as it was, its
// counter with it.  One that served is checked to be still named by a
// regular file.  A file system without locks is not looked at again: it
// does not gain them by itself.  Looks at nothing while this thread holds
// the folder's lock.
[[nodiscard]] TNDCKIWriteCauses TNDCKILookAgainAtLockFile(const char* folder);

// Why this process may not take the folder's exclusive lock, as found when
// it last took a lock there, for the token's log; "" when nothing keeps it.
[[nodiscard]] const char* TNDCKIWhyNoExclusiveLock(const char* folder);

// The process's mutex of the folder lock (recursive).
std::recursive_mutex& TNDCKIFolderLockMutex();

// Opens `name` in the token folder with `flags` (an access mode and
// O_APPEND at most), creating it when the folder allows: created files get
// the mode (read and write bits) and owner of the certificate file, else of
// the key file, else 0600.  Never follows a symbolic link.  The descriptor
// (close-on-exec), or -1 with errno set.
[[nodiscard]] int TNDCKIOpenFolderFile(const char* folder, const char* name, int flags);

// ---- stamps --------------------------------------------------------------

struct TNDCKIFileStamp {
    CK_BBOOL exists;
    int pin; // the file held open, -1 when it is not
    uint64_t dev;
    uint64_t ino;
    uint64_t size;
    int64_t mtimeSec;
    int64_t mtimeNsec;
    int64_t ctimeSec;
    int64_t ctimeNsec;
};

// Both files of a folder, and the folder's change counter as then seen.  A
// record of zero bytes is "no stamp".
struct TNDCKITokenStamp {
    CK_BBOOL taken;
    char certPath[TNDCKI_TOKEN_PATH_MAX];
    char keyPath[TNDCKI_TOKEN_PATH_MAX];
    TNDCKIFileStamp cert;
    TNDCKIFileStamp key;
    CK_BBOOL counted;      // the counter was read under the folder's lock
    uint64_t counter;      // its value then
    uint64_t generation;   // the open of the lock file it was read through
    int64_t filesCheckedNs; // when the files were last found as stamped
};

// Stamps both files of `folder` as they are now, releasing what *stamp held
// first, with the change counter when this thread holds the folder's lock
// (it must, for the stamp to stand for what it reads or writes).  CKR_OK;
// CKR_DEVICE_ERROR when a file exists but cannot be looked up, or the paths
// do not fit (then *stamp is "no stamp").
[[nodiscard]] CK_RV TNDCKITakeStamp(const char* folder, TNDCKITokenStamp* stamp);

// Stamps both files as a commit of this thread left them, under the
// folder's exclusive lock, before it lets go of what it wrote: the
// certificate file by `certFd` and the key file by `keyFd`, descriptors of
// the very files it renamed into place, so that a file renamed in after
// them (by hand, or by a process whose lock file was another) is never
// taken for its own.  A key file the commit left as it was: `keyFd` -1, and
// its part of `unchangedKey` (the stamp the commit was checked against),
// else the file by its name.  CKR_OK; CKR_DEVICE_ERROR (then *stamp is "no
// stamp"); CKR_ARGUMENTS_BAD.
[[nodiscard]] CK_RV TNDCKIStampCommitted(const char* folder, int certFd, int keyFd,
                                         const TNDCKITokenStamp* unchangedKey,
                                         TNDCKITokenStamp* stamp);

// Closes the files a stamp holds and clears it.
void TNDCKIReleaseStamp(TNDCKITokenStamp* stamp);

// True when the folder is still as the stamp saw it: the change counter
// unchanged and, at most once a second (at every call under the exclusive
// lock, or where the stamp has no counter), both files as stamped: one
// stat(2) each.  "No stamp" is never current.
[[nodiscard]] bool TNDCKIStampCurrent(TNDCKITokenStamp* stamp);

// True when both files are as the stamp saw them (one stat(2) each),
// whatever the counter says.
[[nodiscard]] bool TNDCKIStampFilesCurrent(const TNDCKITokenStamp* stamp);

// After a commit of this thread that failed, under the folder's exclusive
// lock: when both files are still as stamped (the commit changed nothing),
// the stamp takes the counter as the commit left it.
void TNDCKIRecountStamp(const char* folder, TNDCKITokenStamp* stamp);

// Advances the folder's change counter: this thread holds the folder's
// exclusive lock and has changed, or may have changed, the token files.
// CKR_OK; CKR_DEVICE_ERROR when the lock is not held so or the counter
// cannot be written.
[[nodiscard]] CK_RV TNDCKIAdvanceChangeCounter(const char* folder);

// Now on the monotonic clock (coarse where it can be), in nanoseconds: the
// clock of the token's once-a-second looks.
[[nodiscard]] int64_t TNDCKIMonotonicNs();

// How often, on that clock, a token looks again at what does not go through
// the folder's lock: the stamps of its files where the counter serves
// (TNDCKIStampCurrent), and what may keep it from writing
// (TNDCKILookAgainAtWriteCauses).
constexpr int64_t TNDCKI_LOOK_INTERVAL_NS = 1000000000;

#endif // TNDPKCS11_LOCK_H

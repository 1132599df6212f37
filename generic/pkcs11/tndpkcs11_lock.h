// The token folder's lock, the stamps of the token files, and the other
// files the token keeps beside them.
//
// Several processes may use one token folder.  They agree through one lock
// per folder: flock(2) on "<folder>/tndcert.lock", which is created beside
// the token files with their owner, kept open for the life of the process
// and never removed.  Reading the files holds it shared; recovery, a
// commit, and every change from its first look at the token to the end of
// its commit hold it exclusive, so no process recovers or reads while
// another commits.  Whoever may open the lock file may hold it as long as
// they like, so only those who may write the token files may: it is
// readable and writable by its owner, by its group when that is the token
// files' group and they let the group write, and by others when they let
// others write; a process that owns it (or root) sets that mode when it
// opens it.  Where the folder refuses writing, an existing lock file is
// opened for reading (flock needs no more); without one the folder is used
// unlocked, as a read-only token.  A lock file this process may not open,
// and a file system without locks (flock answering ENOLCK, which the
// token's log notes), leave the token write-protected for the process: it
// reads unlocked, and the exclusive lock is refused.
//
// In the process, one thread at a time holds the folder lock (a recursive
// mutex, which the token's entry points take before the token mutex).  A
// guard nested inside another of the same thread is covered by it, unless
// it would turn a shared hold exclusive: that is refused, so a path that
// changes the token takes the exclusive lock before anything else.
//
// The token files are replaced by rename and never written in place, so a
// file's identity tells whether it changed.  A stamp keeps the device,
// inode, size and both times of each file as last read or written, and
// keeps the file open: its inode number cannot go to a newer file while the
// stamp refers to it.
#ifndef TNDPKCS11_LOCK_H
#define TNDPKCS11_LOCK_H

#include "pkcs11.h"
#include "tndpkcs11_commit.h"

#include <cstdint>
#include <mutex>

constexpr const char* TNDCKI_LOCK_FILE_NAME = "tndcert.lock";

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
};

// The mode this thread holds on `folder`: None when it holds nothing, or the
// lock of another folder.
[[nodiscard]] TNDCKILockMode TNDCKIHeldFolderLock(const char* folder);

// True when this process may not lock the folder: its lock file exists but
// this process may not open it, or its file system has no locks; as found
// when it last took the folder's lock.
[[nodiscard]] bool TNDCKIFolderLockRefused(const char* folder);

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

// Both files of a folder.  A record of zero bytes is "no stamp".
struct TNDCKITokenStamp {
    CK_BBOOL taken;
    char certPath[TNDCKI_TOKEN_PATH_MAX];
    char keyPath[TNDCKI_TOKEN_PATH_MAX];
    TNDCKIFileStamp cert;
    TNDCKIFileStamp key;
};

// Stamps both files of `folder` as they are now, releasing what *stamp held
// first.  CKR_OK; CKR_DEVICE_ERROR when a file exists but cannot be looked
// up, or the paths do not fit (then *stamp is "no stamp").
[[nodiscard]] CK_RV TNDCKITakeStamp(const char* folder, TNDCKITokenStamp* stamp);

// Closes the files a stamp holds and clears it.
void TNDCKIReleaseStamp(TNDCKITokenStamp* stamp);

// True when both files are still what the stamp saw: one stat(2) each.
// "No stamp" is never current.
[[nodiscard]] bool TNDCKIStampCurrent(const TNDCKITokenStamp* stamp);

#endif // TNDPKCS11_LOCK_H

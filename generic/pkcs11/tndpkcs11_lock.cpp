// The token folder's lock over flock(2), the stamps of the token files, and
// files beside them (protocol at the top of the header).
#include "tndpkcs11_lock.h"

#include "tndpkcs11_fork.h"
#include "tndpkcs11_log.h"
#include "tndpkcs11_protect.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Files the token creates beside its own are private to their owner unless
// the token files say otherwise.
constexpr mode_t kDefaultFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t kPermissionBits = 07777;

// The change counter at the start of the lock file.
constexpr size_t kCounterSize = sizeof(uint64_t);
// How often a lock is taken again when the lock file's name goes to another
// file each time it was taken.
constexpr int kMaxLockReopens = 64;
// How often the lock file is made again when it is removed between the
// look that finds it and the open.
constexpr int kLockOpenAttempts = 64;

// The process's hold on one folder's lock.  Every field is used under
// `mutex`.
struct ProcessLock {
    std::recursive_mutex mutex;
    int fd = -1;         // the open lock file; -1 for none
    bool refused = false; // there is one, but this process may not open it
    bool notRegular = false; // the lock file's name is taken by no regular file
    bool writable = false; // fd is open for reading and writing
    bool noLocks = false; // its file system has no locks (flock: ENOLCK)
    bool locked = false;  // fd holds the flock of `mode`
    bool open = false;   // fd (or none) is that of `folder` in process `pid`
    bool stale = false;  // the path no longer names fd's file: open it again
    pid_t pid = 0;
    char folder[TNDCKI_TOKEN_FOLDER_MAX + 1] = {};
    TNDCKILockMode mode = TNDCKILockMode::None;
    unsigned depth = 0; // guards holding it, nested in this thread
    uint64_t dev = 0;   // fd's file
    uint64_t ino = 0;
    uint64_t generation = 0; // changes whenever fd is opened or closed
    TNDCKIWriteCauses logged = 0; // the last cause noted in the token's log
};

// Guards this thread holds.
thread_local unsigned threadGuards = 0;

// Never destroyed: entry points may run from exit handlers.
ProcessLock* const theProcessLock = new ProcessLock;

ProcessLock& processLock()
{
    return *theProcessLock;
}

bool sameFolder(const ProcessLock& p, const char* folder)
{
    return std::strcmp(p.folder, folder) == 0;
}

// The certificate file's status, else the key file's: whose the token files
// are and who may write them.  False when neither exists.
bool tokenFileStatus(const char* folder, struct stat* out)
{
    for (const char* tokenFile : {TNDCKI_CERT_FILE_NAME, TNDCKI_KEY_FILE_NAME}) {
        char tokenPath[TNDCKI_TOKEN_PATH_MAX + 16];
        if (TNDCKITokenFilePath(folder, tokenFile, tokenPath, sizeof tokenPath) == CKR_OK &&
            ::stat(tokenPath, out) == 0)
            return true;
    }
    return false;
}

// "<folder>/<name>" into path; false with errno ENAMETOOLONG when it does
// not fit.
template <size_t N>
bool folderFilePath(const char* folder, const char* name, char (&path)[N])
{
    if (TNDCKITokenFilePath(folder, name, path, N) == CKR_OK)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

// Gives a file just made the token files' owner, where there are token
// files and this process may (root).
void giveTokenOwner(int fd, bool haveToken, const struct stat& token)
{
    if (haveToken && (token.st_uid != ::geteuid() || token.st_gid != ::getegid()))
        (void)::fchown(fd, token.st_uid, token.st_gid);
}

// Whether a refused exclusive create may still find the file there to open.
bool mayExistAfterCreate(int error)
{
    return error == EEXIST || error == EACCES || error == EROFS || error == EPERM;
}

// The mode of a lock file of group `lockGroup`: whoever may open it may
// stop every process of the token, so only those who may write the token
// files may: its owner, its group when that is the token files' group and
// they let the group write, others when they let others write.
mode_t lockFileMode(bool haveToken, const struct stat& token, gid_t lockGroup)
{
    mode_t mode = S_IRUSR | S_IWUSR;
    if (!haveToken)
        return mode;
    if ((token.st_mode & S_IWGRP) != 0 && token.st_gid == lockGroup)
        mode |= S_IRGRP | S_IWGRP;
    if ((token.st_mode & S_IWOTH) != 0)
        mode |= S_IROTH | S_IWOTH;
    return mode;
}

// How the lock file's path stands: a regular file (with its status in *st),
// missing, or taken by something else (a folder, a link, a FIFO).
enum class LockPathState { Regular, Missing, NotRegular, Unknown };

LockPathState lockPathState(const char* path, struct stat* st)
{
    if (::lstat(path, st) != 0)
        return errno == ENOENT ? LockPathState::Missing : LockPathState::Unknown;
    return S_ISREG(st->st_mode) ? LockPathState::Regular : LockPathState::NotRegular;
}

// Opens the folder's lock file for reading and writing (the counter), or
// for reading alone (flock needs no more) where writing is refused,
// creating it when the folder allows, with the token files' owner where
// this process may give it.  A lock file this process owns (or root) gets
// the mode of lockFileMode, so that one made wider than that is narrowed,
// and is opened again for writing where the mode kept this process from
// it.  The descriptor, *writable and its status in *st, or -1 with errno
// set; *notRegular when the lock file's name is taken by something other
// than a regular file, which is never opened for more than a look.
int openLockFileOf(const char* folder, bool* writable, bool* notRegular, struct stat* st)
{
    *notRegular = false;
    char path[TNDCKI_TOKEN_PATH_MAX + 16];
    if (!folderFilePath(folder, TNDCKI_LOCK_FILE_NAME, path))
        return -1;
    if (lockPathState(path, st) == LockPathState::NotRegular) {
        *notRegular = true;
        errno = EINVAL;
        return -1;
    }
    struct stat token;
    const bool haveToken = tokenFileStatus(folder, &token);
    // No link is followed, and a FIFO put in its place cannot block the open.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    for (int attempt = 1;; ++attempt) {
        *writable = true;
        fd = ::open(path, flags | O_RDWR | O_CREAT | O_EXCL, kDefaultFileMode);
        if (fd >= 0) {
            giveTokenOwner(fd, haveToken, token);
            break;
        }
        const int created = errno;
        if (!mayExistAfterCreate(created))
            break;
        fd = ::open(path, flags | O_RDWR);
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            *writable = false;
            fd = ::open(path, flags | O_RDONLY);
        }
        // A file that was there for the create and gone for the open was
        // removed in between: make it again.
        if (fd >= 0 || errno != ENOENT || created != EEXIST || attempt == kLockOpenAttempts)
            break;
    }
    if (fd < 0) {
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
            *notRegular = true;
            errno = EINVAL;
        }
        return -1;
    }
    if (::fstat(fd, st) != 0) {
        (void)::close(fd);
        errno = EIO;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        (void)::close(fd);
        *notRegular = true;
        errno = EINVAL;
        return -1;
    }
    if (st->st_uid == ::geteuid() || ::geteuid() == 0) {
        const mode_t mode = lockFileMode(haveToken, token, st->st_gid);
        if ((st->st_mode & kPermissionBits) != mode && ::fchmod(fd, mode) == 0 && !*writable) {
            const int again = ::open(path, flags | O_RDWR);
            struct stat reopened;
            if (again >= 0 && ::fstat(again, &reopened) == 0 && reopened.st_dev == st->st_dev &&
                reopened.st_ino == st->st_ino) {
                (void)::close(fd);
                fd = again;
                *writable = true;
            } else if (again >= 0) {
                (void)::close(again);
            }
        }
    }
    return fd;
}

// ---- the change counter ----------------------------------------------------
//
// Read with pread(2), which no change to the file can turn into a fault: a
// lock file cut short reads short, and that is "no counter".

bool readCounter(const ProcessLock& p, uint64_t* value)
{
    if (p.fd < 0)
        return false;
    unsigned char bytes[kCounterSize];
    if (::pread(p.fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return false;
    std::memcpy(value, bytes, sizeof *value);
    return true;
}

// The thread's hold on the folder's exclusive lock, with the flock taken.
bool holdsExclusive(const ProcessLock& p, const char* folder)
{
    return p.depth > 0 && p.mode == TNDCKILockMode::Exclusive && p.locked &&
           folder != nullptr && sameFolder(p, folder);
}

// Why this process may not commit through the folder's lock, as last found:
// one cause of TNDCKI_WP_LOCK_CAUSES, or 0.
TNDCKIWriteCauses lockCauses(const ProcessLock& p)
{
    if (p.notRegular)
        return TNDCKI_WP_LOCK_NOT_REGULAR;
    if (p.refused)
        return TNDCKI_WP_LOCK_REFUSED;
    if (p.noLocks)
        return TNDCKI_WP_NO_LOCKS;
    if (p.fd >= 0 && !p.writable)
        return TNDCKI_WP_LOCK_READ_ONLY;
    return 0;
}

// Notes in the token's log, once for each new cause, why this process reads
// the token without being able to change it, as the causes' table words it.
void noteLockState(ProcessLock& p, const char* folder)
{
    const TNDCKIWriteCauses cause = lockCauses(p);
    if (cause == p.logged)
        return;
    p.logged = cause;
    const TNDCKIWriteCauseRule* rule = TNDCKIWriteCauseRuleOf(cause);
    if (rule == nullptr || rule->logged == nullptr)
        return;
    TNDCKITokenLog(folder, (std::string(rule->text) + rule->logged).c_str());
}

void closeLockFile(ProcessLock& p)
{
    TNDCKICloseHeldDescriptor(p.fd);
    p.fd = -1;
    p.open = false;
    p.stale = false;
    ++p.generation;
}

// The folder's lock file as openLockFileOf opened it, or why not.
struct OpenedLockFile {
    int fd = -1;
    bool writable = false;
    bool notRegular = false;
    bool refused = false; // there is one, but this process may not open it
    int error = 0;        // errno of a failed open
    struct stat st {};

    // Whether the process may go on with it: open, or missing where the
    // folder refuses making it, or refused, or no regular file.
    bool usable() const { return fd >= 0 || error == ENOENT || refused || notRegular; }
};

OpenedLockFile openLockFileFor(const char* folder)
{
    OpenedLockFile out;
    {
        TNDCKIForkGate gate;
        out.fd = openLockFileOf(folder, &out.writable, &out.notRegular, &out.st);
        TNDCKIHoldDescriptor(out.fd);
    }
    if (out.fd < 0) {
        out.error = errno;
        out.refused = out.error == EACCES || out.error == EPERM;
    }
    return out;
}

// Makes the opened lock file (or none) the process's, for `folder`, which
// fits, once closeLockFile has let the one before go.
void adoptLockFile(ProcessLock& p, const char* folder, const OpenedLockFile& opened)
{
    std::memcpy(p.folder, folder, std::strlen(folder) + 1);
    p.fd = opened.fd;
    p.writable = opened.fd >= 0 && opened.writable;
    p.refused = opened.refused;
    p.notRegular = opened.notRegular;
    p.noLocks = false;
    p.dev = opened.fd >= 0 ? static_cast<uint64_t>(opened.st.st_dev) : 0;
    p.ino = opened.fd >= 0 ? static_cast<uint64_t>(opened.st.st_ino) : 0;
    p.pid = ::getpid();
    p.open = true;
}

// Opens the folder's lock file for the process, once, and again when its
// name went to another file.  A folder that refuses writing and holds no
// lock file is used without one, as is one whose lock file this process may
// not open or that is no regular file (its token is write-protected for it,
// see TNDCKILockFileWriteCauses); either is looked at again next time.
CK_RV openLockFile(ProcessLock& p, const char* folder)
{
    const pid_t self = ::getpid();
    if (p.open && !p.stale && p.pid == self && p.fd >= 0 && sameFolder(p, folder))
        return CKR_OK;
    // A forked child closes its copy: that leaves the parent's lock alone,
    // while locking through the shared descriptor would not.
    closeLockFile(p);
    if (std::strlen(folder) > TNDCKI_TOKEN_FOLDER_MAX)
        return CKR_DEVICE_ERROR;
    const OpenedLockFile opened = openLockFileFor(folder);
    if (!opened.usable())
        return CKR_DEVICE_ERROR;
    adoptLockFile(p, folder, opened);
    return CKR_OK;
}

// Whether the lock file's path still names the open lock file: a lock file
// replaced or removed by hand is another file, and a lock on the old one
// keeps out only those who still hold it.
bool lockStillNamed(const ProcessLock& p)
{
    char path[TNDCKI_TOKEN_PATH_MAX + 16];
    struct stat st;
    return p.fd >= 0 && folderFilePath(p.folder, TNDCKI_LOCK_FILE_NAME, path) &&
           lockPathState(path, &st) == LockPathState::Regular &&
           static_cast<uint64_t>(st.st_dev) == p.dev && static_cast<uint64_t>(st.st_ino) == p.ino;
}

// Takes the flock of `mode` on the open lock file: CKR_OK with *locked
// (false where the file system has no locks and a shared lock was asked).
CK_RV flockLockFile(ProcessLock& p, const char* folder, TNDCKILockMode mode, bool* locked)
{
    *locked = false;
    const int operation = mode == TNDCKILockMode::Exclusive ? LOCK_EX : LOCK_SH;
    p.noLocks = false;
    for (;;) {
        if (::flock(p.fd, operation) == 0) {
            *locked = true;
            return CKR_OK;
        }
        if (errno == ENOLCK) {
            // A file system without locks is used as a read-only folder
            // is: readers go on unlocked, nothing commits.
            p.noLocks = true;
            noteLockState(p, folder);
            return mode == TNDCKILockMode::Exclusive ? CKR_DEVICE_ERROR : CKR_OK;
        }
        if (errno != EINTR)
            return CKR_DEVICE_ERROR;
    }
}

void fillStamp(const struct stat& st, TNDCKIFileStamp* out)
{
    out->exists = CK_TRUE;
    out->dev = static_cast<uint64_t>(st.st_dev);
    out->ino = static_cast<uint64_t>(st.st_ino);
    out->size = static_cast<uint64_t>(st.st_size);
    out->mtimeSec = st.st_mtim.tv_sec;
    out->mtimeNsec = st.st_mtim.tv_nsec;
    out->ctimeSec = st.st_ctim.tv_sec;
    out->ctimeNsec = st.st_ctim.tv_nsec;
}

CK_RV stampFile(const char* path, TNDCKIFileStamp* out)
{
    *out = TNDCKIFileStamp{};
    out->pin = -1;
    struct stat st;
    // One step with its note, never blocking (a FIFO put in the file's
    // place opens at once), so that no forked child keeps a copy.
    const int fd = TNDCKIOpenHeldDescriptor(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        if (::fstat(fd, &st) != 0) {
            TNDCKICloseHeldDescriptor(fd);
            return CKR_DEVICE_ERROR;
        }
        out->pin = fd;
        fillStamp(st, out);
        return CKR_OK;
    }
    // A file that cannot be opened is stamped unheld; its load fails anyway.
    if (::stat(path, &st) == 0) {
        fillStamp(st, out);
        return CKR_OK;
    }
    return errno == ENOENT || errno == ENOTDIR ? CKR_OK : CKR_DEVICE_ERROR;
}

bool fileCurrent(const char* path, const TNDCKIFileStamp& seen)
{
    struct stat st;
    if (::stat(path, &st) != 0)
        return !seen.exists && (errno == ENOENT || errno == ENOTDIR);
    TNDCKIFileStamp now{};
    fillStamp(st, &now);
    return seen.exists && now.dev == seen.dev && now.ino == seen.ino && now.size == seen.size &&
           now.mtimeSec == seen.mtimeSec && now.mtimeNsec == seen.mtimeNsec &&
           now.ctimeSec == seen.ctimeSec && now.ctimeNsec == seen.ctimeNsec;
}

void closePin(TNDCKIFileStamp* file)
{
    TNDCKICloseHeldDescriptor(file->pin);
    file->pin = -1;
}

// The file open on `fd` as it is now, held by a descriptor of its own.
CK_RV stampDescriptor(int fd, TNDCKIFileStamp* out)
{
    *out = TNDCKIFileStamp{};
    out->pin = -1;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return CKR_DEVICE_ERROR;
    int pin;
    {
        TNDCKIForkGate gate;
        pin = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        TNDCKIHoldDescriptor(pin);
    }
    if (pin < 0)
        return CKR_DEVICE_ERROR;
    out->pin = pin;
    fillStamp(st, out);
    return CKR_OK;
}

// A copy of a file's stamp that holds the file by a descriptor of its own.
CK_RV copyFileStamp(const TNDCKIFileStamp& from, TNDCKIFileStamp* out)
{
    *out = from;
    out->pin = -1;
    if (from.pin < 0)
        return CKR_OK;
    {
        TNDCKIForkGate gate;
        out->pin = ::fcntl(from.pin, F_DUPFD_CLOEXEC, 0);
        TNDCKIHoldDescriptor(out->pin);
    }
    return out->pin < 0 ? CKR_DEVICE_ERROR : CKR_OK;
}

// A change counter value from the kernel's generator; the clock where that
// cannot answer, so that it is still unlikely to meet a value seen before.
uint64_t randomCounter()
{
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
        return value;
    struct timespec now;
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    static std::atomic<uint64_t> calls{0};
    value = (static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec)) ^
            (static_cast<uint64_t>(::getpid()) << 40) ^ (++calls * 0x9E3779B97F4A7C15u);
    return value;
}

} // namespace

CK_RV TNDCKIFolderLock::acquire(const char* folder, TNDCKILockMode mode)
{
    release();
    result_ = CKR_OK;
    if (folder == nullptr || mode == TNDCKILockMode::None)
        return result_ = CKR_ARGUMENTS_BAD;
    epoch_ = TNDCKIForkEpoch();
    ProcessLock& p = processLock();
    p.mutex.lock();
    if (p.depth > 0) {
        if (!sameFolder(p, folder) ||
            (mode == TNDCKILockMode::Exclusive && p.mode != TNDCKILockMode::Exclusive)) {
            p.mutex.unlock();
            return result_ = CKR_GENERAL_ERROR;
        }
        ++p.depth;
        held_ = true;
        ++threadGuards;
        return result_;
    }
    CK_RV rv = CKR_OK;
    bool locked = false;
    for (int attempt = 0;; ++attempt) {
        rv = openLockFile(p, folder);
        if (rv != CKR_OK)
            break;
        noteLockState(p, folder);
        // Readers go on without a lock they may not take; only a lock
        // file open for writing carries the counter a commit advances.
        if (mode == TNDCKILockMode::Exclusive && (p.fd < 0 || !p.writable)) {
            rv = CKR_DEVICE_ERROR;
            break;
        }
        if (p.fd < 0)
            break;
        rv = flockLockFile(p, folder, mode, &locked);
        if (rv != CKR_OK || !locked)
            break;
        // The lock counts only while the path names the locked file: one
        // replaced or removed since it was opened is opened (or made)
        // again and locked anew.
        if (lockStillNamed(p))
            break;
        (void)::flock(p.fd, LOCK_UN);
        locked = false;
        p.stale = true;
        if (attempt == kMaxLockReopens) {
            rv = CKR_DEVICE_ERROR;
            break;
        }
    }
    if (rv != CKR_OK) {
        p.mutex.unlock();
        return result_ = rv;
    }
    p.locked = locked;
    p.mode = mode;
    p.depth = 1;
    held_ = true;
    ++threadGuards;
    return result_;
}

void TNDCKIFolderLock::release()
{
    if (!held_)
        return;
    held_ = false;
    --threadGuards;
    // Taken in the parent of this process: the child's hold is another.
    if (epoch_ != TNDCKIForkEpoch())
        return;
    ProcessLock& p = processLock();
    if (--p.depth == 0) {
        if (p.locked)
            (void)::flock(p.fd, LOCK_UN);
        p.locked = false;
        p.mode = TNDCKILockMode::None;
    }
    p.mutex.unlock();
}

bool TNDCKIThreadHoldsFolderLock()
{
    return threadGuards > 0;
}

TNDCKILockMode TNDCKIHeldFolderLock(const char* folder)
{
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (p.depth == 0 || folder == nullptr || !sameFolder(p, folder))
        return TNDCKILockMode::None;
    return p.mode;
}

TNDCKIWriteCauses TNDCKILockFileWriteCauses(const char* folder)
{
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (folder == nullptr || !p.open || p.pid != ::getpid() || !sameFolder(p, folder))
        return 0;
    return lockCauses(p);
}

TNDCKIWriteCauses TNDCKILookAgainAtLockFile(const char* folder)
{
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (folder == nullptr || !p.open || p.pid != ::getpid() || !sameFolder(p, folder))
        return 0;
    const TNDCKIWriteCauses cause = lockCauses(p);
    if (cause == TNDCKI_WP_NO_LOCKS || p.depth > 0)
        return cause;
    if (cause == 0) {
        // The open lock file serves as long as its name is a regular file;
        // one that is none now is found so by the next lock, and meanwhile
        // keeps this process from changing the token.
        char path[TNDCKI_TOKEN_PATH_MAX + 16];
        struct stat st;
        if (!folderFilePath(folder, TNDCKI_LOCK_FILE_NAME, path) ||
            lockPathState(path, &st) != LockPathState::NotRegular)
            return 0;
        p.stale = true;
        return TNDCKI_WP_LOCK_NOT_REGULAR;
    }
    const OpenedLockFile opened = openLockFileFor(folder);
    // A lock file open for reading that opens no better now serves on, and
    // its counter with it.
    if (p.fd >= 0 && !(opened.fd >= 0 && opened.writable)) {
        TNDCKICloseHeldDescriptor(opened.fd);
        return cause;
    }
    if (!opened.usable())
        return cause;
    // The same file, now open for writing, holds the counter the stamps
    // were read from: they stand.
    const bool sameFile = p.fd >= 0 && opened.fd >= 0 &&
                          static_cast<uint64_t>(opened.st.st_dev) == p.dev &&
                          static_cast<uint64_t>(opened.st.st_ino) == p.ino;
    const uint64_t generation = p.generation;
    closeLockFile(p);
    adoptLockFile(p, folder, opened);
    if (sameFile)
        p.generation = generation;
    noteLockState(p, folder);
    return lockCauses(p);
}

const char* TNDCKIWhyNoExclusiveLock(const char* folder)
{
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (folder == nullptr || !p.open || p.pid != ::getpid() || !sameFolder(p, folder))
        return "";
    const TNDCKIWriteCauseRule* rule = TNDCKIWriteCauseRuleOf(lockCauses(p));
    if (rule != nullptr)
        return rule->text;
    return p.fd < 0 ? "there is no tndcert.lock and the folder refuses making one" : "";
}

std::recursive_mutex& TNDCKIFolderLockMutex()
{
    return processLock().mutex;
}

int TNDCKIOpenFolderFile(const char* folder, const char* name, int flags)
{
    char path[TNDCKI_TOKEN_PATH_MAX + 16];
    if (!folderFilePath(folder, name, path))
        return -1;
    struct stat owner;
    const bool haveOwner = tokenFileStatus(folder, &owner);
    const mode_t mode = haveOwner ? (owner.st_mode & 0666) : kDefaultFileMode;

    const int open = flags | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path, open | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
        // Explicit, past the umask; the owner is the token files' where this
        // process may give it (root), else this process's.
        (void)::fchmod(fd, mode);
        giveTokenOwner(fd, haveOwner, owner);
        return fd;
    }
    if (mayExistAfterCreate(errno))
        return ::open(path, open);
    return -1;
}

// Empties stamp and names its two files in folder.  It counts as taken from
// here on, so that a failure after this closes what was opened.
static CK_RV beginStamp(const char* folder, TNDCKITokenStamp* stamp)
{
    TNDCKIReleaseStamp(stamp);
    stamp->taken = CK_TRUE;
    stamp->cert.pin = -1;
    stamp->key.pin = -1;
    CK_RV rv = TNDCKITokenFilePath(folder, TNDCKI_CERT_FILE_NAME, stamp->certPath,
                                   sizeof stamp->certPath);
    if (rv == CKR_OK)
        rv = TNDCKITokenFilePath(folder, TNDCKI_KEY_FILE_NAME, stamp->keyPath,
                                 sizeof stamp->keyPath);
    return rv;
}

// Gives stamp the change counter as the lock file holds it now; a counter
// that cannot be read leaves it uncounted.  Under p.mutex.
static void countStamp(const ProcessLock& p, TNDCKITokenStamp* stamp)
{
    uint64_t counter = 0;
    if (!readCounter(p, &counter))
        return;
    stamp->counted = CK_TRUE;
    stamp->counter = counter;
    stamp->generation = p.generation;
}

// This thread holds the folder's lock in either mode.
static bool holdsFolder(const ProcessLock& p, const char* folder)
{
    return p.depth > 0 && p.locked && sameFolder(p, folder);
}

// The end of a stamp whose files were just stamped: the counter stands for
// them where this thread holds the lock as `covers` asks, and the files
// count as looked at now.
static CK_RV endStamp(const char* folder, bool (*covers)(const ProcessLock&, const char*),
                      TNDCKITokenStamp* stamp)
{
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (covers(p, folder))
        countStamp(p, stamp);
    stamp->filesCheckedNs = TNDCKIMonotonicNs();
    return CKR_OK;
}

CK_RV TNDCKITakeStamp(const char* folder, TNDCKITokenStamp* stamp)
{
    if (folder == nullptr || stamp == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = beginStamp(folder, stamp);
    if (rv == CKR_OK)
        rv = stampFile(stamp->certPath, &stamp->cert);
    if (rv == CKR_OK)
        rv = stampFile(stamp->keyPath, &stamp->key);
    if (rv != CKR_OK) {
        TNDCKIReleaseStamp(stamp);
        return CKR_DEVICE_ERROR;
    }
    return endStamp(folder, holdsFolder, stamp);
}

void TNDCKIReleaseStamp(TNDCKITokenStamp* stamp)
{
    if (stamp == nullptr)
        return;
    if (stamp->taken) {
        closePin(&stamp->cert);
        closePin(&stamp->key);
    }
    std::memset(stamp, 0, sizeof *stamp);
}

bool TNDCKIStampCurrent(TNDCKITokenStamp* stamp)
{
    if (stamp == nullptr || !stamp->taken)
        return false;
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    // A counter that cannot be read (the lock file cut short) is no counter:
    // the files are looked at instead.
    uint64_t counter = 0;
    const bool counted = stamp->counted && p.open && !p.stale &&
                         p.generation == stamp->generation && readCounter(p, &counter);
    if (counted && counter != stamp->counter)
        return false;
    // A change looks at the files every time; it is about to commit anyway.
    const bool exclusive = p.depth > 0 && p.mode == TNDCKILockMode::Exclusive;
    int64_t now = 0;
    if (counted && !exclusive) {
        now = TNDCKIMonotonicNs();
        if (now - stamp->filesCheckedNs < TNDCKI_LOOK_INTERVAL_NS)
            return true;
    }
    if (!TNDCKIStampFilesCurrent(stamp))
        return false;
    if (counted && !exclusive) {
        // The counter of a lock file replaced since stands for nothing: the
        // next lock opens the new one.
        if (p.depth == 0 && !lockStillNamed(p)) {
            p.stale = true;
            return false;
        }
        stamp->filesCheckedNs = now;
    }
    return true;
}

bool TNDCKIStampFilesCurrent(const TNDCKITokenStamp* stamp)
{
    return stamp != nullptr && stamp->taken && fileCurrent(stamp->certPath, stamp->cert) &&
           fileCurrent(stamp->keyPath, stamp->key);
}

void TNDCKIRecountStamp(const char* folder, TNDCKITokenStamp* stamp)
{
    if (stamp == nullptr || !stamp->taken)
        return;
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (holdsExclusive(p, folder) && TNDCKIStampFilesCurrent(stamp))
        countStamp(p, stamp);
}

CK_RV TNDCKIAdvanceChangeCounter(const char* folder)
{
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (!holdsExclusive(p, folder) || !p.writable)
        return CKR_DEVICE_ERROR;
    // A fresh random value, not the next one: a lock file put back with an
    // older counter (cp -p of a saved one) would otherwise let a commit
    // write the very value a process saw last, and its change go unseen.
    uint64_t counter = 0;
    const bool counted = readCounter(p, &counter);
    uint64_t next = randomCounter();
    while (counted && next == counter)
        next = randomCounter();
    unsigned char bytes[kCounterSize];
    std::memcpy(bytes, &next, sizeof bytes);
    if (::pwrite(p.fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV TNDCKIStampCommitted(const char* folder, int certFd, int keyFd,
                           const TNDCKITokenStamp* unchangedKey, TNDCKITokenStamp* stamp)
{
    if (folder == nullptr || stamp == nullptr || certFd < 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = beginStamp(folder, stamp);
    if (rv == CKR_OK)
        rv = stampDescriptor(certFd, &stamp->cert);
    if (rv == CKR_OK) {
        if (keyFd >= 0)
            rv = stampDescriptor(keyFd, &stamp->key);
        else if (unchangedKey != nullptr && unchangedKey->taken)
            rv = copyFileStamp(unchangedKey->key, &stamp->key);
        else
            rv = stampFile(stamp->keyPath, &stamp->key);
    }
    if (rv != CKR_OK) {
        TNDCKIReleaseStamp(stamp);
        return CKR_DEVICE_ERROR;
    }
    return endStamp(folder, holdsExclusive, stamp);
}

int64_t TNDCKIMonotonicNs()
{
    struct timespec now;
#ifdef CLOCK_MONOTONIC_COARSE
    (void)::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void TNDCKIForgetFolderLockInChild()
{
    // Whatever a thread of the parent was doing with it: the lock file's
    // copy is closed already, and a fresh, unlocked hold takes its place.
    ProcessLock* p = theProcessLock;
    const uint64_t generation = p->generation;
    new (p) ProcessLock;
    p->generation = generation + 1;
}

// The token folder's lock over flock(2), the stamps of the token files, and
// files beside them (protocol at the top of the header).
#include "tndpkcs11_lock.h"

#include "tndpkcs11_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Files the token creates beside its own are private to their owner unless
// the token files say otherwise.
constexpr mode_t kDefaultFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t kPermissionBits = 07777;

// The change counter at the start of the lock file.
constexpr off_t kCounterSize = sizeof(uint64_t);
// Where the counter serves, how often the stamps of the files are looked
// at for what does not go through the lock.
constexpr int64_t kFilesCheckIntervalNs = 1000000000;

// The process's hold on one folder's lock.  Every field is used under
// `mutex`.
struct ProcessLock {
    std::recursive_mutex mutex;
    int fd = -1;         // the open lock file; -1 for none
    bool refused = false; // there is one, but this process may not open it
    bool writable = false; // fd is open for reading and writing
    bool noLocks = false; // its file system has no locks (flock: ENOLCK)
    bool noLocksLogged = false; // the token's log says so, once per open
    bool locked = false;  // fd holds the flock of `mode`
    bool open = false;   // fd (or none) is that of `folder` in process `pid`
    pid_t pid = 0;
    char folder[TNDCKI_TOKEN_FOLDER_MAX + 1] = {};
    TNDCKILockMode mode = TNDCKILockMode::None;
    unsigned depth = 0; // guards holding it, nested in this thread
    uint64_t* counter = nullptr; // the change counter of fd, mapped shared
    bool counterWritable = false;
    uint64_t mapping = 0; // changes whenever `counter` is mapped or dropped
};

// Never destroyed: entry points may run from exit handlers.
ProcessLock& processLock()
{
    static ProcessLock* lock = new ProcessLock;
    return *lock;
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

// Opens the folder's lock file for reading and writing (the counter), or
// for reading alone (flock needs no more) where writing is refused,
// creating it when the folder allows, with the token files' owner where
// this process may give it.  A lock file this process owns (or root) gets
// the mode of lockFileMode, so that one made wider than that is narrowed.
// The descriptor and *writable, or -1 with errno set.
int openLockFileOf(const char* folder, bool* writable)
{
    char path[TNDCKI_TOKEN_PATH_MAX + 16];
    if (!folderFilePath(folder, TNDCKI_LOCK_FILE_NAME, path))
        return -1;
    struct stat token;
    const bool haveToken = tokenFileStatus(folder, &token);
    const int flags = O_NOFOLLOW | O_CLOEXEC;
    *writable = true;
    int fd = ::open(path, flags | O_RDWR | O_CREAT | O_EXCL, kDefaultFileMode);
    if (fd >= 0) {
        giveTokenOwner(fd, haveToken, token);
    } else if (mayExistAfterCreate(errno)) {
        fd = ::open(path, flags | O_RDWR);
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            *writable = false;
            fd = ::open(path, flags | O_RDONLY);
        }
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_uid == ::geteuid() || ::geteuid() == 0)) {
        const mode_t mode = lockFileMode(haveToken, token, st.st_gid);
        if ((st.st_mode & kPermissionBits) != mode)
            (void)::fchmod(fd, mode);
    }
    return fd;
}

void unmapCounter(ProcessLock& p)
{
    if (p.counter != nullptr)
        (void)::munmap(p.counter, kCounterSize);
    p.counter = nullptr;
    p.counterWritable = false;
    ++p.mapping;
}

// Maps the change counter of the open lock file, once the file holds it;
// `grow` (under the exclusive lock) first grows a shorter file, such as an
// empty one of an earlier version, to the counter's size.  Without a
// mapping the counter stays unused.
void mapCounter(ProcessLock& p, bool grow)
{
    if (p.counter != nullptr || p.fd < 0)
        return;
    struct stat st;
    if (::fstat(p.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if (st.st_size < kCounterSize) {
        if (!grow || !p.writable || ::ftruncate(p.fd, kCounterSize) != 0)
            return;
    }
    const int protection = PROT_READ | (p.writable ? PROT_WRITE : 0);
    void* mapped = ::mmap(nullptr, kCounterSize, protection, MAP_SHARED, p.fd, 0);
    if (mapped == MAP_FAILED)
        return;
    p.counter = static_cast<uint64_t*>(mapped);
    p.counterWritable = p.writable;
    ++p.mapping;
}

// False, and the mapping dropped, once the lock file no longer holds the
// counter (cut short by hand): a read past its end would stop the process.
bool counterStillMapped(ProcessLock& p)
{
    struct stat st;
    if (p.counter != nullptr && ::fstat(p.fd, &st) == 0 && st.st_size >= kCounterSize)
        return true;
    unmapCounter(p);
    return false;
}

uint64_t loadCounter(const ProcessLock& p)
{
    return __atomic_load_n(p.counter, __ATOMIC_ACQUIRE);
}

int64_t monotonicNs()
{
    struct timespec now;
#ifdef CLOCK_MONOTONIC_COARSE
    (void)::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The thread's hold on the folder's exclusive lock, with the flock taken.
bool holdsExclusive(const ProcessLock& p, const char* folder)
{
    return p.depth > 0 && p.mode == TNDCKILockMode::Exclusive && p.locked &&
           folder != nullptr && sameFolder(p, folder);
}

// Notes in the token's log, once per open of the lock file, that its file
// system has no locks.
void noteNoLocks(ProcessLock& p, const char* folder)
{
    if (p.noLocksLogged)
        return;
    p.noLocksLogged = true;
    TNDCKITokenLog(folder,
                   "flock on tndcert.lock answers ENOLCK: the file system has no locks; the token "
                   "is read without the lock and is write-protected");
}

// Opens the folder's lock file for the process, once.  A folder that
// refuses writing and holds no lock file is used without one, as is one
// whose lock file this process may not open (its token is write-protected
// for it, see TNDCKIFolderLockRefused); either is looked at again next time.
CK_RV openLockFile(ProcessLock& p, const char* folder)
{
    const pid_t self = ::getpid();
    if (p.open && p.pid == self && p.fd >= 0 && sameFolder(p, folder))
        return CKR_OK;
    // A forked child closes its copy: that leaves the parent's lock alone,
    // while locking through the shared descriptor would not.
    unmapCounter(p);
    if (p.fd >= 0)
        (void)::close(p.fd);
    p.fd = -1;
    p.open = false;
    size_t len = std::strlen(folder);
    if (len > TNDCKI_TOKEN_FOLDER_MAX)
        return CKR_DEVICE_ERROR;

    bool writable = false;
    int fd = openLockFileOf(folder, &writable);
    const bool refused = fd < 0 && (errno == EACCES || errno == EPERM);
    if (fd < 0 && errno != ENOENT && !refused)
        return CKR_DEVICE_ERROR;
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            (void)::close(fd);
            return CKR_DEVICE_ERROR;
        }
    }
    std::memcpy(p.folder, folder, len + 1);
    p.fd = fd;
    p.writable = fd >= 0 && writable;
    p.refused = refused;
    p.noLocks = false;
    p.noLocksLogged = false;
    p.pid = self;
    p.open = true;
    return CKR_OK;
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
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::fstat(fd, &st) != 0) {
            (void)::close(fd);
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
    if (file->pin >= 0)
        (void)::close(file->pin);
    file->pin = -1;
}

} // namespace

CK_RV TNDCKIFolderLock::acquire(const char* folder, TNDCKILockMode mode)
{
    release();
    result_ = CKR_OK;
    if (folder == nullptr || mode == TNDCKILockMode::None)
        return result_ = CKR_ARGUMENTS_BAD;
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
        return result_;
    }
    CK_RV rv = openLockFile(p, folder);
    // Readers go on without a lock they may not take; nothing commits.
    if (rv == CKR_OK && p.refused && mode == TNDCKILockMode::Exclusive)
        rv = CKR_DEVICE_ERROR;
    bool locked = false;
    if (rv == CKR_OK && p.fd >= 0) {
        const int operation = mode == TNDCKILockMode::Exclusive ? LOCK_EX : LOCK_SH;
        p.noLocks = false;
        while (!locked && rv == CKR_OK) {
            if (::flock(p.fd, operation) == 0) {
                locked = true;
            } else if (errno == ENOLCK) {
                // A file system without locks is used as a read-only folder
                // is: readers go on unlocked, nothing commits.
                p.noLocks = true;
                noteNoLocks(p, folder);
                if (mode == TNDCKILockMode::Exclusive)
                    rv = CKR_DEVICE_ERROR;
                break;
            } else if (errno != EINTR) {
                rv = CKR_DEVICE_ERROR;
            }
        }
    }
    if (rv != CKR_OK) {
        p.mutex.unlock();
        return result_ = rv;
    }
    p.locked = locked;
    p.mode = mode;
    p.depth = 1;
    if (locked && p.counter == nullptr)
        mapCounter(p, mode == TNDCKILockMode::Exclusive);
    held_ = true;
    return result_;
}

void TNDCKIFolderLock::release()
{
    if (!held_)
        return;
    held_ = false;
    ProcessLock& p = processLock();
    if (--p.depth == 0) {
        if (p.locked)
            (void)::flock(p.fd, LOCK_UN);
        p.locked = false;
        p.mode = TNDCKILockMode::None;
    }
    p.mutex.unlock();
}

TNDCKILockMode TNDCKIHeldFolderLock(const char* folder)
{
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (p.depth == 0 || folder == nullptr || !sameFolder(p, folder))
        return TNDCKILockMode::None;
    return p.mode;
}

bool TNDCKIFolderLockRefused(const char* folder)
{
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    return folder != nullptr && p.open && p.pid == ::getpid() && (p.refused || p.noLocks) &&
           sameFolder(p, folder);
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

CK_RV TNDCKITakeStamp(const char* folder, TNDCKITokenStamp* stamp)
{
    if (folder == nullptr || stamp == nullptr)
        return CKR_ARGUMENTS_BAD;
    TNDCKIReleaseStamp(stamp);
    // Taken from here on, so that a failure below closes what was opened.
    stamp->taken = CK_TRUE;
    stamp->cert.pin = -1;
    stamp->key.pin = -1;
    CK_RV rv = TNDCKITokenFilePath(folder, TNDCKI_CERT_FILE_NAME, stamp->certPath,
                                   sizeof stamp->certPath);
    if (rv == CKR_OK)
        rv = TNDCKITokenFilePath(folder, TNDCKI_KEY_FILE_NAME, stamp->keyPath,
                                 sizeof stamp->keyPath);
    if (rv == CKR_OK)
        rv = stampFile(stamp->certPath, &stamp->cert);
    if (rv == CKR_OK)
        rv = stampFile(stamp->keyPath, &stamp->key);
    if (rv != CKR_OK) {
        TNDCKIReleaseStamp(stamp);
        return CKR_DEVICE_ERROR;
    }
    // Under the lock the counter stands for the files just stamped.
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (p.depth > 0 && p.locked && p.counter != nullptr && sameFolder(p, folder)) {
        stamp->counted = CK_TRUE;
        stamp->counter = loadCounter(p);
        stamp->mapping = p.mapping;
    }
    stamp->filesCheckedNs = monotonicNs();
    return CKR_OK;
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
    const bool counted = stamp->counted && p.counter != nullptr && p.mapping == stamp->mapping;
    if (counted && loadCounter(p) != stamp->counter)
        return false;
    // A change looks at the files every time; it is about to commit anyway.
    const bool exclusive = p.depth > 0 && p.mode == TNDCKILockMode::Exclusive;
    int64_t now = 0;
    if (counted && !exclusive) {
        now = monotonicNs();
        if (now - stamp->filesCheckedNs < kFilesCheckIntervalNs)
            return true;
    }
    if (!fileCurrent(stamp->certPath, stamp->cert) || !fileCurrent(stamp->keyPath, stamp->key))
        return false;
    if (counted && !exclusive) {
        if (!counterStillMapped(p))
            return false;
        stamp->filesCheckedNs = now;
    }
    return true;
}

void TNDCKIRecountStamp(const char* folder, TNDCKITokenStamp* stamp)
{
    if (stamp == nullptr || !stamp->taken)
        return;
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (!holdsExclusive(p, folder) || p.counter == nullptr ||
        !fileCurrent(stamp->certPath, stamp->cert) || !fileCurrent(stamp->keyPath, stamp->key))
        return;
    stamp->counted = CK_TRUE;
    stamp->counter = loadCounter(p);
    stamp->mapping = p.mapping;
}

CK_RV TNDCKIAdvanceChangeCounter(const char* folder)
{
    ProcessLock& p = processLock();
    std::lock_guard<std::recursive_mutex> guard(p.mutex);
    if (!holdsExclusive(p, folder))
        return CKR_DEVICE_ERROR;
    mapCounter(p, true);
    if (p.counter == nullptr || !p.counterWritable || !counterStillMapped(p))
        return CKR_DEVICE_ERROR;
    (void)__atomic_add_fetch(p.counter, 1, __ATOMIC_SEQ_CST);
    return CKR_OK;
}


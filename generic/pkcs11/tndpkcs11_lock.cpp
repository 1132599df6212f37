// The token folder's lock over flock(2), the stamps of the token files, and
// files beside them (protocol at the top of the header).
#include "tndpkcs11_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Files the token creates beside its own are private to their owner unless
// the token files say otherwise.
constexpr mode_t kDefaultFileMode = S_IRUSR | S_IWUSR;

// The process's hold on one folder's lock.  Every field is used under
// `mutex`.
struct ProcessLock {
    std::recursive_mutex mutex;
    int fd = -1;         // the open lock file; -1 for none
    bool refused = false; // there is one, but this process may not open it
    bool open = false;   // fd (or none) is that of `folder` in process `pid`
    pid_t pid = 0;
    char folder[TNDCKI_TOKEN_FOLDER_MAX + 1] = {};
    TNDCKILockMode mode = TNDCKILockMode::None;
    unsigned depth = 0; // guards holding it, nested in this thread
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
    if (p.fd >= 0)
        (void)::close(p.fd);
    p.fd = -1;
    p.open = false;
    size_t len = std::strlen(folder);
    if (len > TNDCKI_TOKEN_FOLDER_MAX)
        return CKR_DEVICE_ERROR;

    int fd = TNDCKIOpenFolderFile(folder, TNDCKI_LOCK_FILE_NAME, O_RDONLY);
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
    p.refused = refused;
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
    if (rv == CKR_OK && p.fd >= 0) {
        const int operation = mode == TNDCKILockMode::Exclusive ? LOCK_EX : LOCK_SH;
        while (::flock(p.fd, operation) != 0) {
            if (errno != EINTR) {
                rv = CKR_DEVICE_ERROR;
                break;
            }
        }
    }
    if (rv != CKR_OK) {
        p.mutex.unlock();
        return result_ = rv;
    }
    p.mode = mode;
    p.depth = 1;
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
        if (p.fd >= 0)
            (void)::flock(p.fd, LOCK_UN);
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
    return folder != nullptr && p.open && p.pid == ::getpid() && p.refused && sameFolder(p, folder);
}

std::recursive_mutex& TNDCKIFolderLockMutex()
{
    return processLock().mutex;
}

int TNDCKIOpenFolderFile(const char* folder, const char* name, int flags)
{
    char path[TNDCKI_TOKEN_PATH_MAX + 16];
    if (TNDCKITokenFilePath(folder, name, path, sizeof path) != CKR_OK) {
        errno = ENAMETOOLONG;
        return -1;
    }
    mode_t mode = kDefaultFileMode;
    bool haveOwner = false;
    struct stat owner;
    for (const char* tokenFile : {TNDCKI_CERT_FILE_NAME, TNDCKI_KEY_FILE_NAME}) {
        char tokenPath[TNDCKI_TOKEN_PATH_MAX + 16];
        if (TNDCKITokenFilePath(folder, tokenFile, tokenPath, sizeof tokenPath) == CKR_OK &&
            ::stat(tokenPath, &owner) == 0) {
            mode = owner.st_mode & 0666;
            haveOwner = true;
            break;
        }
    }

    const int open = flags | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path, open | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
        // Explicit, past the umask; the owner is the token files' where this
        // process may give it (root), else this process's.
        (void)::fchmod(fd, mode);
        if (haveOwner && (owner.st_uid != ::geteuid() || owner.st_gid != ::getegid()))
            (void)::fchown(fd, owner.st_uid, owner.st_gid);
        return fd;
    }
    if (errno == EEXIST || errno == EACCES || errno == EROFS || errno == EPERM)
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

bool TNDCKIStampCurrent(const TNDCKITokenStamp* stamp)
{
    return stamp != nullptr && stamp->taken && fileCurrent(stamp->certPath, stamp->cert) &&
           fileCurrent(stamp->keyPath, stamp->key);
}

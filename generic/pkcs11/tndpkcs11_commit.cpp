// The token folder rule and the crash-safe commit of the token files, over
// the localisation layer's file calls (protocol at the top of the header).
#include "tndpkcs11_commit.h"

#include "lgx.h"
#include "tndpkcs11_files.h"
#include "tndpkcs11_fork.h"
#include "tndpkcs11_lock.h"
#include "tndpkcs11_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kTokenFolderVariable = "TNDPKCS11TOKEN";
constexpr const char* kServerProductVariable = "ORVANE";
constexpr const char* kClientProductVariable = "ORVANE_CLIENT_ROOT";
constexpr const char* kServerTokenSubfolder = "Repository/Security";
constexpr const char* kClientTokenSubfolder = "db";
// lgx_home's buffer: the product home is at most 254 characters.
constexpr size_t kHomeBufferSize = 255;

// Pair temporaries, and the certificate-only temporary that recovery never
// trusts.
constexpr const char* kKeyTempName = "tndkey.db.new";
constexpr const char* kCertTempName = "tndcert.db.new";
constexpr const char* kCertOnlyTempName = "tndcert.db.tmp";
// Where each temporary is made whole, claimed and given its mode and owner,
// before it is linked to its name.
constexpr const char* kKeyTempClaimName = "tndkey.db.new.claim";
constexpr const char* kCertTempClaimName = "tndcert.db.new.claim";
constexpr const char* kCertOnlyTempClaimName = "tndcert.db.tmp.claim";

// Room for the longest folder, the separator, the longest name of a
// temporary or its claim, and the NUL.
constexpr size_t kPathBufferSize = TNDCKI_TOKEN_FOLDER_MAX + 1 + 20 + 1;

// Token files are created private to their owner.
constexpr mode_t kNewTokenFileMode = S_IRUSR | S_IWUSR;

constexpr size_t kReadChunk = 64 * 1024;

TNDCKICommitHook commitHook = nullptr;
void* commitHookContext = nullptr;

// Runs the test hook before a step; false when the hook fails the step.
bool stepAllowed(TNDCKICommitStep step)
{
    return commitHook == nullptr || commitHook(step, commitHookContext);
}

// The folder and rename calls of the commit, each behind its step.
bool syncFolder(const char* folder, TNDCKICommitStep step)
{
    return stepAllowed(step) && lgx_syncdir(folder) == 0;
}

bool renameOver(const char* from, const char* to, TNDCKICommitStep step)
{
    return stepAllowed(step) && lgx_rename(from, to) == 0;
}

// "<folder>/<name>" (no second separator when the folder ends in one); false
// when it does not fit.
bool joinPath(char* out, size_t size, const char* folder, const char* name)
{
    size_t folderLen = std::strlen(folder);
    const char* separator = (folderLen > 0 && folder[folderLen - 1] == '/') ? "" : "/";
    int written = std::snprintf(out, size, "%s%s%s", folder, separator, name);
    return written >= 0 && static_cast<size_t>(written) < size;
}

// The folder, with its trailing separator, allows reading.
bool folderReadable(const char* folder)
{
    char withSeparator[kPathBufferSize];
    if (!joinPath(withSeparator, sizeof withSeparator, folder, ""))
        return false;
    return ::access(withSeparator, R_OK) == 0;
}

CK_RV copyOut(char* out, size_t size, const char* value)
{
    size_t len = std::strlen(value);
    if (len > TNDCKI_TOKEN_FOLDER_MAX)
        return CKR_DEVICE_ERROR;
    if (len >= size)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(out, value, len + 1);
    return CKR_OK;
}

// Every path one folder's commit touches.
struct TokenPaths {
    const char* folder;
    char cert[kPathBufferSize];
    char key[kPathBufferSize];
    char certTemp[kPathBufferSize];
    char keyTemp[kPathBufferSize];
    char certOnlyTemp[kPathBufferSize];
    char keyTempClaim[kPathBufferSize];
    char certTempClaim[kPathBufferSize];
    char certOnlyTempClaim[kPathBufferSize];

    [[nodiscard]] bool init(const char* tokenFolder)
    {
        folder = tokenFolder;
        return std::strlen(tokenFolder) <= TNDCKI_TOKEN_FOLDER_MAX &&
               joinPath(cert, sizeof cert, tokenFolder, TNDCKI_CERT_FILE_NAME) &&
               joinPath(key, sizeof key, tokenFolder, TNDCKI_KEY_FILE_NAME) &&
               joinPath(certTemp, sizeof certTemp, tokenFolder, kCertTempName) &&
               joinPath(keyTemp, sizeof keyTemp, tokenFolder, kKeyTempName) &&
               joinPath(certOnlyTemp, sizeof certOnlyTemp, tokenFolder, kCertOnlyTempName) &&
               joinPath(keyTempClaim, sizeof keyTempClaim, tokenFolder, kKeyTempClaimName) &&
               joinPath(certTempClaim, sizeof certTempClaim, tokenFolder, kCertTempClaimName) &&
               joinPath(certOnlyTempClaim, sizeof certOnlyTempClaim, tokenFolder,
                        kCertOnlyTempClaimName);
    }
};

// Whether a directory entry exists (a dangling link counts).
CK_RV entryExists(const char* path, bool* exists)
{
    struct stat st;
    if (::lstat(path, &st) == 0) {
        *exists = true;
        return CKR_OK;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        *exists = false;
        return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
}

// Which of a folder's temporaries, and of their claim names, are there.
struct Temporaries {
    bool key = false;
    bool cert = false;
    bool certOnly = false;
    bool claims = false;
};

CK_RV findTemporaries(const TokenPaths& paths, Temporaries* found)
{
    bool claims[3] = {};
    if (entryExists(paths.keyTemp, &found->key) != CKR_OK ||
        entryExists(paths.certTemp, &found->cert) != CKR_OK ||
        entryExists(paths.certOnlyTemp, &found->certOnly) != CKR_OK ||
        entryExists(paths.keyTempClaim, &claims[0]) != CKR_OK ||
        entryExists(paths.certTempClaim, &claims[1]) != CKR_OK ||
        entryExists(paths.certOnlyTempClaim, &claims[2]) != CKR_OK)
        return CKR_DEVICE_ERROR;
    found->claims = claims[0] || claims[1] || claims[2];
    return CKR_OK;
}

// The paths of a folder and which of its temporaries are there.
CK_RV folderTemporaries(const char* folder, TokenPaths* paths, Temporaries* found)
{
    if (!paths->init(folder))
        return CKR_DEVICE_ERROR;
    return findTemporaries(*paths, found);
}

// The first steps of every commit: the folder's exclusive lock, then the
// change counter advanced.  False when either fails.
bool lockAndCount(const char* folder, TNDCKIFolderLock* lock)
{
    return lock->acquire(folder, TNDCKILockMode::Exclusive) == CKR_OK &&
           TNDCKIAdvanceChangeCounter(folder) == CKR_OK;
}

// Removes an entry; true when it is gone (also when it was never there).
// `removed` tells whether this call took it away.
bool removeEntry(const char* path, TNDCKICommitStep step, bool* removed)
{
    *removed = false;
    if (!stepAllowed(step))
        return false;
    if (::unlink(path) == 0) {
        *removed = true;
        return true;
    }
    return errno == ENOENT;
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
        const bool linked = applyTemplate(fd, tmpl) && stepAllowed(linkStep) &&
                            ::link(claimPath, path) == 0 && ::lstat(path, &named) == 0 &&
                            sameFile(own, named);
        (void)::unlink(claimPath);
        if (!linked) {
            release(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }
    [[nodiscard]] bool held() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    void drop()
    {
        if (fd_ >= 0)
            release(fd_);
        fd_ = -1;
    }

private:
    static void release(int fd)
    {
        TNDCKIForkGate gate;
        TNDCKIReleaseDescriptor(fd);
        (void)::flock(fd, LOCK_UN);
        (void)::close(fd);
    }

    int fd_ = -1;
};

// Whether the file at `path` is flocked, as a live commit holds its
// temporaries and claim names (see Claim): one non-blocking look.  A file
// that is gone since it was found was moved on by the live commit that held
// it.  *id gets the file looked at.
enum class ClaimState { Free, Held, Gone };

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

bool operator==(const FileId& a, const FileId& b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// The look holds the file's lock for a moment where it is free: its
// descriptor is one a forked child closes.
ClaimState claimState(const char* path, FileId* id)
{
    const int fd = TNDCKIOpenHeldDescriptor(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ClaimState::Gone : ClaimState::Free;
    struct stat st;
    if (::fstat(fd, &st) == 0)
        *id = FileId{st.st_dev, st.st_ino};
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    TNDCKICloseHeldDescriptor(fd);
    return busy ? ClaimState::Held : ClaimState::Free;
}

CK_RV loneCertTempFits(const struct TokenPaths& paths, bool* fits, bool* gone);

// What recovery does in a folder, decided from one look at it, and what it
// leaves there.  TNDCKIRecoverFiles carries it out; TNDCKIPlanRecovery
// tells a process that may not recover what to read meanwhile.
struct RecoveryPlan {
    Temporaries found;
    // A temporary a live commit holds (or a process that inherited its
    // claim): recovery does nothing while it is held.
    const char* held = nullptr;
    const char* heldPath = nullptr;
    FileId heldId;
    // The commit point was not reached: both temporaries go, the cert
    // temporary first.
    bool discardPair = false;
    // A lone cert temporary: the complete certificate file of the key file
    // in place is renamed into place, anything else removed.
    bool renameLoneCert = false;
    bool removeLoneCert = false;
    bool removeCertOnly = false;
    bool removeStaleClaims = false;
};

// How often the look is made again when a temporary is moved on between
// the look that finds it and the look whether it is held.
constexpr int kMaxRecoveryLooks = 64;

CK_RV planRecovery(const TokenPaths& paths, RecoveryPlan* plan)
{
    for (int look = 1;; ++look) {
        *plan = RecoveryPlan{};
        if (findTemporaries(paths, &plan->found) != CKR_OK)
            return CKR_DEVICE_ERROR;
        const Temporaries& found = plan->found;
        const struct {
            bool there;
            const char* name;
            const char* path;
        } temporaries[] = {{found.key, kKeyTempName, paths.keyTemp},
                           {found.cert, kCertTempName, paths.certTemp},
                           {found.certOnly, kCertOnlyTempName, paths.certOnlyTemp}};
        bool movedOn = false;
        for (const auto& t : temporaries) {
            if (!t.there || plan->held != nullptr)
                continue;
            FileId id;
            const ClaimState state = claimState(t.path, &id);
            if (state == ClaimState::Gone) {
                movedOn = true;
            } else if (state == ClaimState::Held) {
                plan->held = t.name;
                plan->heldPath = t.path;
                plan->heldId = id;
            }
        }
        if (movedOn && plan->held == nullptr) {
            if (look == kMaxRecoveryLooks)
                return CKR_DEVICE_ERROR;
            continue;
        }
        if (found.key) {
            plan->discardPair = true;
        } else if (found.cert) {
            bool fits = false;
            bool gone = false;
            if (loneCertTempFits(paths, &fits, &gone) != CKR_OK)
                return CKR_DEVICE_ERROR;
            // Renamed into place by the live commit that held it, while it
            // was read: what it left is looked at anew.
            if (gone) {
                if (look == kMaxRecoveryLooks)
                    return CKR_DEVICE_ERROR;
                continue;
            }
            plan->renameLoneCert = fits;
            plan->removeLoneCert = !fits;
        }
        plan->removeCertOnly = found.certOnly;
        plan->removeStaleClaims = found.claims;
        return CKR_OK;
    }
}

// ---- a temporary held past its commit ---------------------------------------
//
// Recovery itself never waits: it finds a held temporary with one
// non-blocking look and answers CKR_DEVICE_ERROR.  The entry point that ran
// it waits for the holder once every lock it took is let go
// (TNDCKIEntryWait), so no other thread's call waits on it, and then runs
// again.  A wait that gives up is remembered: while the same file is held,
// every later recovery answers at once, and the log says so once.

struct HeldTemporary {
    bool set = false;
    char folder[TNDCKI_TOKEN_FOLDER_MAX + 1] = {};
    char path[kPathBufferSize] = {};
    char name[24] = {};
    FileId id;
    bool waiting = false; // a thread of this process waits for it
    bool gaveUp = false;  // a wait for it gave up
};

// The one held temporary the process knows of, under its mutex.  Never
// destroyed: entry points may run from exit handlers.
std::mutex& heldMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
HeldTemporary heldTemporary;

// What a recovery of this thread found held, for its entry point to wait for.
thread_local HeldTemporary pendingWait;
thread_local unsigned entryDepth = 0;
thread_local bool entryDeadlineSet = false;
thread_local std::chrono::steady_clock::time_point entryDeadline;

bool sameHeld(const HeldTemporary& held, const char* folder, const RecoveryPlan& plan)
{
    return held.set && std::strcmp(held.folder, folder) == 0 &&
           std::strcmp(held.path, plan.heldPath) == 0 && held.id == plan.heldId;
}

// Recovery found plan.held: CKR_DEVICE_ERROR, with a wait asked of this
// thread's entry point unless the process already waits for that file or
// gave up on it.
CK_RV refuseHeld(const char* folder, const RecoveryPlan& plan)
{
    std::lock_guard<std::mutex> guard(heldMutex());
    if (sameHeld(heldTemporary, folder, plan) &&
        (heldTemporary.waiting || heldTemporary.gaveUp))
        return CKR_DEVICE_ERROR;
    HeldTemporary held;
    held.set = true;
    std::snprintf(held.folder, sizeof held.folder, "%s", folder);
    std::snprintf(held.path, sizeof held.path, "%s", plan.heldPath);
    std::snprintf(held.name, sizeof held.name, "%s", plan.held);
    held.id = plan.heldId;
    heldTemporary = held;
    pendingWait = held;
    return CKR_DEVICE_ERROR;
}

// Recovery found nothing held in the folder: what the process knew of is
// gone.
void forgetHeld(const char* folder)
{
    std::lock_guard<std::mutex> guard(heldMutex());
    if (heldTemporary.set && !heldTemporary.waiting &&
        std::strcmp(heldTemporary.folder, folder) == 0)
        heldTemporary = HeldTemporary{};
}

// Whether the file `held` names is still held, looked at without blocking.
bool stillHeld(const HeldTemporary& held)
{
    FileId id;
    return claimState(held.path, &id) == ClaimState::Held && id == held.id;
}

// How often the wait looks again whether the holder has let go.
constexpr std::chrono::milliseconds kFirstCommitPoll{1};
constexpr std::chrono::milliseconds kLongestCommitPoll{50};

// Waits, holding no lock, for the temporary this thread's recovery found
// held; true once it is let go (the call is worth running again), false
// when another thread already waits for it or the wait gave up.
bool waitForPending()
{
    using Clock = std::chrono::steady_clock;
    const HeldTemporary wanted = pendingWait;
    pendingWait = HeldTemporary{};
    {
        std::lock_guard<std::mutex> guard(heldMutex());
        if (!heldTemporary.set || heldTemporary.waiting || heldTemporary.gaveUp ||
            std::strcmp(heldTemporary.path, wanted.path) != 0 || !(heldTemporary.id == wanted.id))
            return false;
        heldTemporary.waiting = true;
    }
    if (!entryDeadlineSet) {
        entryDeadlineSet = true;
        entryDeadline = Clock::now() + std::chrono::seconds(TNDCKI_LIVE_COMMIT_WAIT_SECONDS);
    }
    std::chrono::milliseconds poll = kFirstCommitPoll;
    bool released = false;
    for (;;) {
        if (!stillHeld(wanted)) {
            released = true;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= entryDeadline)
            break;
        std::this_thread::sleep_for(std::min<Clock::duration>(poll, entryDeadline - now));
        poll = std::min(poll * 2, kLongestCommitPoll);
    }
    {
        std::lock_guard<std::mutex> guard(heldMutex());
        const bool same = heldTemporary.set && std::strcmp(heldTemporary.path, wanted.path) == 0 &&
                          heldTemporary.id == wanted.id;
        if (released) {
            if (same)
                heldTemporary = HeldTemporary{};
            return true;
        }
        if (!same)
            heldTemporary = wanted;
        heldTemporary.waiting = false;
        heldTemporary.gaveUp = true;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "recovery gave up after %d s: %s is still held by a commit, or by a process "
                  "that inherited it from one; nothing removed, and until it is let go every "
                  "call that needs the token files answers CKR_DEVICE_ERROR at once",
                  TNDCKI_LIVE_COMMIT_WAIT_SECONDS, wanted.name);
    TNDCKITokenLog(wanted.folder, line);
    return false;
}

// Whatever a thread of the parent was doing with it, the child knows of no
// held temporary and waits for none.
void forgetHeldTemporary()
{
    new (&heldMutex()) std::mutex;
    heldTemporary = HeldTemporary{};
}

// Removes a claim name that no live commit holds: a writer that died left
// it, empty or as a second name of its temporary.  It is flocked while it
// goes, so that a writer that has just created it finds it gone (see
// Claim).  True when it is gone or held.
bool removeStaleClaim(const char* path, TNDCKICommitStep step, bool* removed)
{
    *removed = false;
    const int fd = TNDCKIOpenHeldDescriptor(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return true;
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        TNDCKICloseHeldDescriptor(fd);
        return held;
    }
    const bool gone = removeEntry(path, step, removed);
    TNDCKICloseHeldDescriptor(fd);
    return gone;
}

// Claims a temporary and writes it whole through the claim, waiting until
// it is on the disk.
bool writeTemporary(const char* claimPath, const char* path, const uint8_t* data, size_t len,
                    const FileTemplate& tmpl, TNDCKICommitStep writeStep,
                    TNDCKICommitStep linkStep, TNDCKICommitStep syncStep, Claim* claim)
{
    if (!stepAllowed(writeStep) || !claim->take(claimPath, path, tmpl, linkStep))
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
        ok = stepAllowed(syncStep) && lgx_iocsfsync(file) == 0;
    {
        TNDCKIForkGate gate;
        TNDCKIReleaseDescriptor(lgx_iocsffileno(file));
        if (lgx_iocsfclose(file) != 0)
            ok = false;
    }
    return ok;
}

// Removes a temporary this commit claimed; one it did not claim is another
// writer's.
void removeClaimed(const char* path, const Claim& claim, TNDCKICommitStep step, bool* removed)
{
    *removed = false;
    if (claim.held())
        (void)removeEntry(path, step, removed);
}

// Takes back a pair commit that failed before its commit point.  The cert
// temporary goes first, and its removal is on the disk before the key
// temporary goes: a cert temporary alone would be taken for a complete one.
void discardPairTemporaries(const TokenPaths& paths, const Claim& keyClaim, const Claim& certClaim)
{
    bool removed = false;
    if (certClaim.held() &&
        !removeEntry(paths.certTemp, TNDCKICommitStep::RollbackRemoveCertTemp, &removed))
        return;
    if (removed && !syncFolder(paths.folder, TNDCKICommitStep::RollbackSyncFolderAfterCertTemp))
        return;
    removeClaimed(paths.keyTemp, keyClaim, TNDCKICommitStep::RollbackRemoveKeyTemp, &removed);
}

// The files are still those the caller's images were made from (a token
// read by a process whose lock was not this one's may have committed in
// between): checked once this commit holds the key temporary, which every
// commit claims first.
bool stillCurrent(const TNDCKITokenStamp* current)
{
    return current == nullptr || TNDCKIStampFilesCurrent(current);
}

// The stamp of what a commit has just put in place, taken through the
// claims it still holds (see TNDCKIStampCommitted); none is "no stamp".
void stampCommitted(const TokenPaths& paths, const Claim& certFile, const Claim* keyFile,
                    const TNDCKITokenStamp* current, TNDCKITokenStamp* committed)
{
    if (committed == nullptr)
        return;
    if (TNDCKIStampCommitted(paths.folder, certFile.fd(), keyFile ? keyFile->fd() : -1, current,
                             committed) != CKR_OK)
        TNDCKIReleaseStamp(committed);
}

CK_RV commitPair(const TokenPaths& paths, const uint8_t* cert, size_t cert_len,
                 const uint8_t* key, size_t key_len, const TNDCKITokenStamp* current,
                 TNDCKITokenStamp* committed)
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
              stillCurrent(current) &&
              // The key temporary's entry is on the disk before the cert
              // temporary can appear.
              syncFolder(paths.folder, Step::SyncFolderAfterKeyTemp) &&
              writeTemporary(paths.certTempClaim, paths.certTemp, cert, cert_len, certTemplate,
                             Step::WriteCertTemp, Step::LinkCertTemp, Step::SyncCertTemp,
                             &certClaim) &&
              syncFolder(paths.folder, Step::SyncFolderAfterCertTemp) &&
              // Looked at again last, so that a file put in place by hand
              // meanwhile is overwritten only within the renames themselves.
              stillCurrent(current) &&
              renameOver(paths.keyTemp, paths.key, Step::RenameKey);
    if (!ok) {
        discardPairTemporaries(paths, keyClaim, certClaim);
        return CKR_DEVICE_ERROR;
    }

    // Committed.  The key rename is on the disk before the cert rename can
    // be; a failure from here on leaves the complete cert temporary for the
    // next recovery.
    ok = syncFolder(paths.folder, Step::SyncFolderAfterKeyRename) &&
         renameOver(paths.certTemp, paths.cert, Step::RenameCert) &&
         syncFolder(paths.folder, Step::SyncFolderAfterCertRename);
    if (!ok)
        return CKR_DEVICE_ERROR;
    stampCommitted(paths, certClaim, &keyClaim, current, committed);
    return CKR_OK;
}

// The key file stays as it is; the key temporary, claimed empty, keeps
// every other commit out meanwhile, and recovery discards it (a key
// temporary means a pair commit point not reached).
CK_RV commitCertOnly(const TokenPaths& paths, const uint8_t* cert, size_t cert_len,
                     const TNDCKITokenStamp* current, TNDCKITokenStamp* committed)
{
    FileTemplate certTemplate;
    if (templateFor(paths.cert, &certTemplate) != CKR_OK)
        return CKR_DEVICE_ERROR;

    using Step = TNDCKICommitStep;
    Claim keyClaim;
    Claim certClaim;
    bool removed = false;
    bool ok = stepAllowed(Step::ClaimCertOnlyKeyTemp) &&
              keyClaim.take(paths.keyTempClaim, paths.keyTemp, kEmptyClaimTemplate,
                            Step::LinkCertOnlyKeyTemp) &&
              stillCurrent(current) &&
              writeTemporary(paths.certOnlyTempClaim, paths.certOnlyTemp, cert, cert_len,
                             certTemplate, Step::WriteCertOnlyTemp, Step::LinkCertOnlyTemp,
                             Step::SyncCertOnlyTemp, &certClaim) &&
              stillCurrent(current) &&
              renameOver(paths.certOnlyTemp, paths.cert, Step::RenameCertOnly);
    if (!ok) {
        removeClaimed(paths.certOnlyTemp, certClaim, Step::RollbackRemoveCertOnlyTemp, &removed);
        removeClaimed(paths.keyTemp, keyClaim, Step::RollbackRemoveCertOnlyClaim, &removed);
        return CKR_DEVICE_ERROR;
    }
    // Committed; a claim left behind is discarded by the next recovery.
    ok = syncFolder(paths.folder, Step::SyncFolderAfterCertOnlyRename);
    if (ok)
        stampCommitted(paths, certClaim, nullptr, current, committed);
    removeClaimed(paths.keyTemp, keyClaim, Step::RemoveCertOnlyClaim, &removed);
    return ok ? CKR_OK : CKR_DEVICE_ERROR;
}

// Whether a lone cert temporary is the complete certificate file of the key
// file in place, as an interrupted commit leaves it: CKR_OK with *fits.  A
// leftover that is no regular file, too large for a token file, or not a
// whole certificate file whose label is the key file's does not fit; one
// that cannot be read is left for a later recovery (CKR_DEVICE_ERROR), as
// on a shortage of memory.  *gone when it is no longer there (or another
// file has its name): a live commit renamed it into place meanwhile.
CK_RV loneCertTempFits(const TokenPaths& paths, bool* fits, bool* gone)
{
    *fits = false;
    *gone = false;
    struct stat st;
    if (::lstat(paths.certTemp, &st) != 0) {
        *gone = errno == ENOENT;
        return *gone ? CKR_OK : CKR_DEVICE_ERROR;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > TNDCKI_TOKEN_FILE_MAX)
        return CKR_OK;
    bool keyFile = false;
    if (entryExists(paths.key, &keyFile) != CKR_OK)
        return CKR_DEVICE_ERROR;
    if (!keyFile)
        return CKR_OK;
    std::vector<uint8_t> cert;
    std::vector<uint8_t> key;
    if (!stepAllowed(TNDCKICommitStep::RecoverReadLoneCertTemp))
        return CKR_DEVICE_ERROR;
    if (TNDCKIReadFile(paths.certTemp, &cert) != CKR_OK) {
        struct stat now;
        *gone = ::lstat(paths.certTemp, &now) != 0 ? errno == ENOENT
                                                   : now.st_dev != st.st_dev || now.st_ino != st.st_ino;
        return *gone ? CKR_OK : CKR_DEVICE_ERROR;
    }
    if (TNDCKIReadFile(paths.key, &key) != CKR_OK)
        return CKR_DEVICE_ERROR;
    CK_RV rv = TNDCKICheckCertImageFits(cert.data(), cert.size(), key.data(), key.size());
    if (rv == CKR_HOST_MEMORY)
        return CKR_DEVICE_ERROR;
    *fits = rv == CKR_OK;
    return CKR_OK;
}

// A token file that exists must be a readable regular file.
CK_RV queryTokenFile(const char* path, bool* exists)
{
    struct stat st;
    if (::stat(path, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            *exists = false;
            return CKR_OK;
        }
        return CKR_DEVICE_ERROR;
    }
    if (!S_ISREG(st.st_mode) || ::access(path, R_OK) != 0)
        return CKR_DEVICE_ERROR;
    *exists = true;
    return CKR_OK;
}

} // namespace

CK_RV TNDCKITokenFolder(char* folder, size_t size)
{
    if (folder == nullptr)
        return CKR_ARGUMENTS_BAD;

    const char* productVariable = lgx_get_productname_envvar();

    // A folder named by the variable is used as it is, with no fallback.
    char value[TNDCKI_TOKEN_PATH_MAX];
    int len = lgxgetenv(value, sizeof value, kTokenFolderVariable);
    if (len == -2) // set, but longer than any path buffer
        return CKR_DEVICE_ERROR;
    if (len >= 1) {
        if (static_cast<size_t>(len) > TNDCKI_TOKEN_FOLDER_MAX || !folderReadable(value))
            return CKR_DEVICE_ERROR;
        return copyOut(folder, size, value);
    }

    char home[kHomeBufferSize];
    if (lgx_home(home, sizeof home) < 1)
        return CKR_DEVICE_ERROR;
    const char* subfolder;
    if (std::strcmp(productVariable, kServerProductVariable) == 0)
        subfolder = kServerTokenSubfolder;
    else if (std::strcmp(productVariable, kClientProductVariable) == 0)
        subfolder = kClientTokenSubfolder;
    else
        return CKR_DEVICE_ERROR;

    char productFolder[kPathBufferSize];
    char certPath[kPathBufferSize];
    if (!joinPath(productFolder, sizeof productFolder, home, subfolder) ||
        !joinPath(certPath, sizeof certPath, productFolder, TNDCKI_CERT_FILE_NAME))
        return CKR_DEVICE_ERROR;
    if (!folderReadable(productFolder))
        return CKR_DEVICE_ERROR;
    // Without a certificate file there, the token lives in the home itself;
    // any other refusal (no permission) keeps the product folder.
    if (::access(certPath, R_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        if (!folderReadable(home))
            return CKR_DEVICE_ERROR;
        return copyOut(folder, size, home);
    }
    return copyOut(folder, size, productFolder);
}

CK_RV TNDCKITokenFilePath(const char* folder, const char* name, char* path, size_t size)
{
    if (folder == nullptr || name == nullptr || path == nullptr)
        return CKR_ARGUMENTS_BAD;
    return joinPath(path, size, folder, name) ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

CK_RV TNDCKIQueryTokenFiles(const char* folder, TNDCKITokenFiles* present)
{
    if (folder == nullptr || present == nullptr)
        return CKR_ARGUMENTS_BAD;
    TokenPaths paths;
    if (!paths.init(folder))
        return CKR_DEVICE_ERROR;
    TNDCKITokenFiles found{};
    CK_RV rv = queryTokenFile(paths.cert, &found.cert);
    if (rv == CKR_OK)
        rv = queryTokenFile(paths.key, &found.key);
    if (rv != CKR_OK)
        return rv;
    *present = found;
    return CKR_OK;
}

CK_RV TNDCKIRecoverFiles(const char* folder)
{
    if (folder == nullptr)
        return CKR_ARGUMENTS_BAD;
    TokenPaths paths;
    if (!paths.init(folder))
        return CKR_DEVICE_ERROR;
    // Never beside another process's commit.  A look without the lock tells
    // whether there is anything to do; a commit under way elsewhere is then
    // waited for, and leaves nothing.
    bool any = false;
    if (TNDCKIHasLeftovers(folder, &any) != CKR_OK)
        return CKR_DEVICE_ERROR;
    if (!any)
        return CKR_OK;
    TNDCKIFolderLock lock;
    if (lock.acquire(folder, TNDCKILockMode::Exclusive) != CKR_OK)
        return CKR_DEVICE_ERROR;

    // A temporary a live commit holds is not a leftover: that commit went
    // past another lock than this one (a lock file replaced by hand), or a
    // child of a commit that died holds it.  Nothing is done meanwhile.
    RecoveryPlan plan;
    if (planRecovery(paths, &plan) != CKR_OK)
        return CKR_DEVICE_ERROR;
    if (plan.held != nullptr)
        return refuseHeld(folder, plan);
    forgetHeld(folder);

    // Counted before the first change: a reader that sees the new count
    // waits for the lock, and a recovery cut short is still counted.  One
    // that changes nothing is not, so that other processes need not read
    // the files again.
    bool counted = false;
    auto countFirst = [&] {
        if (!counted)
            counted = TNDCKIAdvanceChangeCounter(folder) == CKR_OK;
        return counted;
    };
    using Step = TNDCKICommitStep;
    bool changed = false;
    bool removed = false;
    if (plan.discardPair) {
        if (!countFirst())
            return CKR_DEVICE_ERROR;
        if (plan.found.cert) {
            if (!removeEntry(paths.certTemp, Step::RecoverRemoveCertTemp, &removed) ||
                !syncFolder(folder, Step::RecoverSyncFolderAfterCertTemp))
                return CKR_DEVICE_ERROR;
        }
        if (!removeEntry(paths.keyTemp, Step::RecoverRemoveKeyTemp, &removed))
            return CKR_DEVICE_ERROR;
        changed = true;
    } else if (plan.renameLoneCert) {
        if (!countFirst() || !renameOver(paths.certTemp, paths.cert, Step::RecoverRenameCert))
            return CKR_DEVICE_ERROR;
        changed = true;
    } else if (plan.removeLoneCert) {
        if (!countFirst() ||
            !removeEntry(paths.certTemp, Step::RecoverRemoveLoneCertTemp, &removed))
            return CKR_DEVICE_ERROR;
        TNDCKITokenLog(folder, "recovery removed tndcert.db.new, which is not a whole "
                               "certificate file with the label of tndkey.db; tndcert.db kept");
        changed = true;
    }
    if (plan.removeCertOnly) {
        if (!countFirst() ||
            !removeEntry(paths.certOnlyTemp, Step::RecoverRemoveCertOnlyTemp, &removed))
            return CKR_DEVICE_ERROR;
        changed = true;
    }
    if (plan.removeStaleClaims) {
        // Claim names change nothing of the token: not counted.
        for (const char* claimPath :
             {paths.keyTempClaim, paths.certTempClaim, paths.certOnlyTempClaim}) {
            if (!removeStaleClaim(claimPath, Step::RecoverRemoveStaleClaim, &removed))
                return CKR_DEVICE_ERROR;
            changed = changed || removed;
        }
    }
    if (changed && !syncFolder(folder, Step::RecoverSyncFolder))
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV TNDCKICheckTokenFiles(const char* folder, TNDCKITokenFiles* present)
{
    if (folder == nullptr || present == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = TNDCKIRecoverFiles(folder);
    if (rv != CKR_OK)
        return rv;
    TNDCKITokenFiles found{};
    rv = TNDCKIQueryTokenFiles(folder, &found);
    if (rv != CKR_OK)
        return rv;
    if (found.key && !found.cert)
        return CKR_DEVICE_ERROR;
    *present = found;
    return CKR_OK;
}

CK_RV TNDCKIReadFile(const char* path, std::vector<uint8_t>* data)
{
    if (path == nullptr || data == nullptr)
        return CKR_ARGUMENTS_BAD;
    data->clear();
    lgx_file* file = lgx_iocsfopen(path, LGX_IOCSF_READ);
    if (file == nullptr)
        return CKR_DEVICE_ERROR;

    CK_RV rv = CKR_OK;
    try {
        // One byte past the limit tells an oversized file from one that
        // ends exactly at it.
        while (data->size() <= TNDCKI_TOKEN_FILE_MAX) {
            size_t used = data->size();
            size_t want = TNDCKI_TOKEN_FILE_MAX + 1 - used;
            if (want > kReadChunk)
                want = kReadChunk;
            data->resize(used + want);
            int got = lgx_iocsfread(data->data() + used, 1, want, file);
            data->resize(used + (got > 0 ? static_cast<size_t>(got) : 0));
            if (got < 1 || static_cast<size_t>(got) < want)
                break;
        }
        if (data->size() > TNDCKI_TOKEN_FILE_MAX)
            rv = CKR_DEVICE_ERROR;
    } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
    }
    (void)lgx_iocsfclose(file);
    if (rv != CKR_OK) {
        data->clear();
        data->shrink_to_fit();
    }
    return rv;
}

CK_RV TNDCKICommitFiles(const char* folder, const uint8_t* cert, size_t cert_len,
                        const uint8_t* key, size_t key_len, const TNDCKITokenStamp* current,
                        TNDCKITokenStamp* committed)
{
    if (committed != nullptr)
        TNDCKIReleaseStamp(committed);
    if (folder == nullptr || cert == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Never write what the load would refuse to read back.
    if (cert_len > TNDCKI_TOKEN_FILE_MAX || (key != nullptr && key_len > TNDCKI_TOKEN_FILE_MAX))
        return CKR_DEVICE_ERROR;
    TokenPaths paths;
    if (!paths.init(folder))
        return CKR_DEVICE_ERROR;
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
        pendingWait = HeldTemporary{};
        return CKR_DEVICE_ERROR;
    }
    if (key == nullptr)
        return commitCertOnly(paths, cert, cert_len, current, committed);
    return commitPair(paths, cert, cert_len, key, key_len, current, committed);
}

CK_RV TNDCKIPlanRecovery(const char* folder, TNDCKIRecoveredFiles* plan)
{
    if (folder == nullptr || plan == nullptr)
        return CKR_ARGUMENTS_BAD;
    TokenPaths paths;
    if (!paths.init(folder))
        return CKR_DEVICE_ERROR;
    RecoveryPlan recovery;
    if (planRecovery(paths, &recovery) != CKR_OK)
        return CKR_DEVICE_ERROR;
    TNDCKIRecoveredFiles out{};
    // Only a lone, complete cert temporary takes the certificate file's
    // place.  One a live commit holds is about to, as its commit is past
    // its commit point; a held key temporary leaves the files as they are.
    out.certName = recovery.renameLoneCert ? kCertTempName : TNDCKI_CERT_FILE_NAME;
    CK_RV rv = TNDCKIQueryTokenFiles(folder, &out.present);
    if (rv != CKR_OK)
        return rv;
    if (recovery.renameLoneCert)
        out.present.cert = true;
    *plan = out;
    return CKR_OK;
}

TNDCKIEntryWait::TNDCKIEntryWait() : outermost_(entryDepth++ == 0)
{
    if (outermost_) {
        pendingWait = HeldTemporary{};
        entryDeadlineSet = false;
    }
}

TNDCKIEntryWait::~TNDCKIEntryWait()
{
    --entryDepth;
    if (outermost_)
        pendingWait = HeldTemporary{};
}

bool TNDCKIEntryWait::again(CK_RV rv)
{
    if (!outermost_ || !pendingWait.set)
        return false;
    // A caller that holds the folder's lock across calls would hold it
    // through the wait: it hears the failure at once instead.
    if (rv != CKR_DEVICE_ERROR || TNDCKIThreadHoldsFolderLock()) {
        pendingWait = HeldTemporary{};
        return false;
    }
    return waitForPending();
}

CK_RV TNDCKIHasLeftovers(const char* folder, bool* any)
{
    if (folder == nullptr || any == nullptr)
        return CKR_ARGUMENTS_BAD;
    TokenPaths paths;
    Temporaries found;
    if (folderTemporaries(folder, &paths, &found) != CKR_OK)
        return CKR_DEVICE_ERROR;
    *any = found.key || found.cert || found.certOnly || found.claims;
    return CKR_OK;
}

bool TNDCKIFolderWritable(const char* folder)
{
    return folder != nullptr && ::access(folder, W_OK | X_OK) == 0;
}

void TNDCKISetCommitHook(TNDCKICommitHook hook, void* context)
{
    commitHook = hook;
    commitHookContext = context;
}

void TNDCKIForgetHeldTemporaryInChild()
{
    forgetHeldTemporary();
}

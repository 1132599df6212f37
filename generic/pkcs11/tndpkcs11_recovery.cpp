// Recovery of what an interrupted commit left in the token folder, and the
// waits for a temporary a live commit holds (see the header, and the
// protocol at the top of tndpkcs11_commit.h).
#include "tndpkcs11_recovery.h"

#include "tndpkcs11_files.h"
#include "tndpkcs11_fork.h"
#include "tndpkcs11_lock.h"
#include "tndpkcs11_log.h"
#include "tndpkcs11_steps.h"
#include "tndpkcs11_waithooks.h"

#include <algorithm>
#include <atomic>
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
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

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

CK_RV findTemporaries(const TNDCKITokenPaths& paths, Temporaries* found)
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

// Whether a look found anything for recovery to do.
bool anyLeftover(const Temporaries& found)
{
    return found.key || found.cert || found.certOnly || found.claims;
}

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

CK_RV loneCertTempFits(const TNDCKITokenPaths& paths, bool* fits, bool* gone);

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

CK_RV planRecovery(const TNDCKITokenPaths& paths, RecoveryPlan* plan)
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
        } temporaries[] = {{found.key, TNDCKI_KEY_TEMP_NAME, paths.keyTemp},
                           {found.cert, TNDCKI_CERT_TEMP_NAME, paths.certTemp},
                           {found.certOnly, TNDCKI_CERT_ONLY_TEMP_NAME, paths.certOnlyTemp}};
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

// ---- a temporary held past its commit (see the header) ---------------------

struct HeldTemporary {
    bool set = false;
    char folder[TNDCKI_TOKEN_FOLDER_MAX + 1] = {};
    char path[TNDCKI_FOLDER_FILE_PATH_MAX] = {};
    char name[24] = {};
    FileId id;
    bool waiting = false; // a thread of this process waits for it
    bool gaveUp = false;  // a wait for it gave up
};

// The one held temporary the process knows of, under its mutex.  Made as
// the library loads, so that a forked child's handler only resets it; never
// destroyed: entry points may run from exit handlers.
std::mutex* const theHeldMutex = new std::mutex;
std::mutex& heldMutex()
{
    return *theHeldMutex;
}
HeldTemporary heldTemporary;

TNDCKIHeldNoteHook heldNoteHook = nullptr;
void* heldNoteHookContext = nullptr;

// What a recovery of this thread found held, for its entry point to wait for.
thread_local HeldTemporary pendingWait;
// Whether this thread's last recovery found a temporary held.
thread_local bool recoveryFoundHeld = false;
thread_local unsigned entryDepth = 0;
thread_local unsigned budgetDepth = 0;
thread_local bool budgetSpentLogged = false; // once for a budget's calls
thread_local bool entryDeadlineSet = false;
thread_local std::chrono::steady_clock::time_point entryDeadline;

constexpr long kDefaultWaitBoundMs = TNDCKI_LIVE_COMMIT_WAIT_SECONDS * 1000L;
std::atomic<long> waitBoundMs{kDefaultWaitBoundMs};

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
    recoveryFoundHeld = true;
    std::lock_guard<std::mutex> guard(heldMutex());
    if (heldNoteHook != nullptr)
        heldNoteHook(heldNoteHookContext);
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
    // Only a thread that really waits lets the caller's locks go, and only
    // once it is the one waiting for this temporary.
    TNDCKIAroundWait around;
    const long boundMs = waitBoundMs.load(std::memory_order_relaxed);
    // A wait that sets the deadline has the whole bound; one after others
    // of the same budget has what they left.
    const bool wholeBound = !entryDeadlineSet;
    if (wholeBound) {
        entryDeadlineSet = true;
        entryDeadline = Clock::now() + std::chrono::milliseconds(boundMs);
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
        heldTemporary.gaveUp = wholeBound;
    }
    if (!wholeBound && budgetDepth > 0 && std::exchange(budgetSpentLogged, true))
        return false;
    char line[320];
    if (wholeBound)
        std::snprintf(line, sizeof line,
                      "recovery gave up after %.3g s: %s is still held by a commit, or by a "
                      "process that inherited it from one; nothing removed, and until it is let "
                      "go every call that needs the token files answers CKR_DEVICE_ERROR at once",
                      boundMs / 1000.0, wanted.name);
    else
        std::snprintf(line, sizeof line,
                      "a call gave up waiting for %s: its waits for commits reached their "
                      "bound of %.3g s in all; it answers CKR_DEVICE_ERROR, and the next call "
                      "waits again",
                      wanted.name, boundMs / 1000.0);
    TNDCKITokenLog(wanted.folder, line);
    return false;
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
    const bool gone = TNDCKIRemoveStep(path, step, removed);
    TNDCKICloseHeldDescriptor(fd);
    return gone;
}

// Whether a lone cert temporary is the complete certificate file of the key
// file in place, as an interrupted commit leaves it: CKR_OK with *fits.  A
// leftover that is no regular file, too large for a token file, or not a
// whole certificate file whose label is the key file's does not fit; one
// that cannot be read is left for a later recovery (CKR_DEVICE_ERROR), as
// on a shortage of memory.  *gone when it is no longer there (or another
// file has its name): a live commit renamed it into place meanwhile.
CK_RV loneCertTempFits(const TNDCKITokenPaths& paths, bool* fits, bool* gone)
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
    if (!TNDCKIStepAllowed(TNDCKICommitStep::RecoverReadLoneCertTemp))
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

} // namespace

CK_RV TNDCKIRecoverFiles(const char* folder)
{
    recoveryFoundHeld = false;
    if (folder == nullptr)
        return CKR_ARGUMENTS_BAD;
    TNDCKIFileWork work;
    TNDCKITokenPaths paths;
    if (!paths.init(folder))
        return CKR_DEVICE_ERROR;
    // Never beside another process's commit.  A look without the lock tells
    // whether there is anything to do; a commit under way elsewhere is then
    // waited for, and leaves nothing.
    Temporaries found;
    if (findTemporaries(paths, &found) != CKR_OK)
        return CKR_DEVICE_ERROR;
    if (!anyLeftover(found))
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
            if (!TNDCKIRemoveStep(paths.certTemp, Step::RecoverRemoveCertTemp, &removed) ||
                !TNDCKISyncFolderStep(folder, Step::RecoverSyncFolderAfterCertTemp))
                return CKR_DEVICE_ERROR;
        }
        if (!TNDCKIRemoveStep(paths.keyTemp, Step::RecoverRemoveKeyTemp, &removed))
            return CKR_DEVICE_ERROR;
        changed = true;
    } else if (plan.renameLoneCert) {
        if (!countFirst() || !TNDCKIRenameStep(paths.certTemp, paths.cert, Step::RecoverRenameCert))
            return CKR_DEVICE_ERROR;
        changed = true;
    } else if (plan.removeLoneCert) {
        if (!countFirst() ||
            !TNDCKIRemoveStep(paths.certTemp, Step::RecoverRemoveLoneCertTemp, &removed))
            return CKR_DEVICE_ERROR;
        TNDCKITokenLog(folder, "recovery removed tndcert.db.new, which is not a whole "
                               "certificate file with the label of tndkey.db; tndcert.db kept");
        changed = true;
    }
    if (plan.removeCertOnly) {
        if (!countFirst() ||
            !TNDCKIRemoveStep(paths.certOnlyTemp, Step::RecoverRemoveCertOnlyTemp, &removed))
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
    if (changed && !TNDCKISyncFolderStep(folder, Step::RecoverSyncFolder))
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

CK_RV TNDCKIPlanRecovery(const char* folder, TNDCKIRecoveredFiles* plan)
{
    if (folder == nullptr || plan == nullptr)
        return CKR_ARGUMENTS_BAD;
    TNDCKITokenPaths paths;
    if (!paths.init(folder))
        return CKR_DEVICE_ERROR;
    RecoveryPlan recovery;
    if (planRecovery(paths, &recovery) != CKR_OK)
        return CKR_DEVICE_ERROR;
    TNDCKIRecoveredFiles out{};
    // Only a lone, complete cert temporary takes the certificate file's
    // place.  One a live commit holds is about to, as its commit is past
    // its commit point; a held key temporary leaves the files as they are.
    out.certName = recovery.renameLoneCert ? TNDCKI_CERT_TEMP_NAME : TNDCKI_CERT_FILE_NAME;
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
        if (budgetDepth == 0)
            entryDeadlineSet = false;
    }
}

TNDCKIEntryWait::~TNDCKIEntryWait()
{
    --entryDepth;
    if (outermost_)
        pendingWait = HeldTemporary{};
}

TNDCKIWaitBudget::TNDCKIWaitBudget()
{
    if (budgetDepth++ == 0) {
        entryDeadlineSet = false;
        budgetSpentLogged = false;
    }
}

TNDCKIWaitBudget::~TNDCKIWaitBudget()
{
    if (--budgetDepth == 0)
        entryDeadlineSet = false;
}

void TNDCKISetLiveCommitWaitBound(long milliseconds)
{
    waitBoundMs.store(milliseconds < 0 ? kDefaultWaitBoundMs : milliseconds,
                      std::memory_order_relaxed);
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
    TNDCKITokenPaths paths;
    Temporaries found;
    if (!paths.init(folder) || findTemporaries(paths, &found) != CKR_OK)
        return CKR_DEVICE_ERROR;
    *any = anyLeftover(found);
    return CKR_OK;
}

void TNDCKISetHeldNoteHook(TNDCKIHeldNoteHook hook, void* context)
{
    heldNoteHook = hook;
    heldNoteHookContext = context;
}

void TNDCKIForgetRecoveryFound()
{
    recoveryFoundHeld = false;
}

bool TNDCKIRecoveryFoundHeld()
{
    return recoveryFoundHeld;
}

void TNDCKIDropEntryWait()
{
    pendingWait = HeldTemporary{};
}

// Whatever a thread of the parent was doing with it, the child knows of no
// held temporary and waits for none.
void TNDCKIForgetHeldTemporaryInChild()
{
    new (theHeldMutex) std::mutex;
    heldTemporary = HeldTemporary{};
}

// The steps on the token files behind the test hook, and the bounded read of
// a whole file (see the header).
#include "tndpkcs11_steps.h"

#include "lgx.h"
#include "tndpkcs11_fork.h"

#include <cerrno>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr size_t kReadChunk = 64 * 1024;

TNDCKICommitHook commitHook = nullptr;
void* commitHookContext = nullptr;

// The fork epoch this thread's outermost file work began in; its depth.
thread_local uint64_t workEpoch = 0;
thread_local unsigned workDepth = 0;

} // namespace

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

void TNDCKISetCommitHook(TNDCKICommitHook hook, void* context)
{
    commitHook = hook;
    commitHookContext = context;
}

// The hook runs first: a fork it makes (as a signal handler's would) is
// then a copy the look after it refuses.
bool TNDCKIStepAllowed(TNDCKICommitStep step)
{
    const bool allowed = commitHook == nullptr || commitHook(step, commitHookContext);
    return allowed && !TNDCKIInParentsFileWork();
}

bool TNDCKISyncFolderStep(const char* folder, TNDCKICommitStep step)
{
    return TNDCKIRunStep(step, [folder] { return lgx_syncdir(folder) == 0; });
}

bool TNDCKIRenameStep(const char* from, const char* to, TNDCKICommitStep step)
{
    return TNDCKIRunStep(step, [from, to] { return lgx_rename(from, to) == 0; });
}

bool TNDCKIRemoveStep(const char* path, TNDCKICommitStep step, bool* removed)
{
    *removed = false;
    return TNDCKIRunStep(step, [path, removed] {
        if (::unlink(path) == 0) {
            *removed = true;
            return true;
        }
        return errno == ENOENT;
    });
}

TNDCKIFileWork::TNDCKIFileWork() : outermost_(workDepth++ == 0)
{
    if (outermost_)
        workEpoch = TNDCKIForkEpoch();
}

TNDCKIFileWork::~TNDCKIFileWork()
{
    --workDepth;
}

bool TNDCKIInParentsFileWork()
{
    return workDepth > 0 && workEpoch != TNDCKIForkEpoch();
}

TNDCKISignalsBlocked::TNDCKISignalsBlocked()
{
    sigset_t all;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

TNDCKISignalsBlocked::~TNDCKISignalsBlocked()
{
    (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

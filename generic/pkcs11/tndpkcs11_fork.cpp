// The token's descriptors and the fork handlers (see the header).  What runs
// in the child runs before any other code of it, in one thread, and so does
// only what is safe there: close(2), atomics and plain stores.
#include "tndpkcs11_fork.h"

#include <atomic>
#include <pthread.h>
#include <unistd.h>

namespace {

// More than the token ever holds at once: the lock file, two stamps of a
// few token records, a commit's claims and the stream written through one.
constexpr int kHeldDescriptorSlots = 64;

std::atomic<int> heldDescriptors[kHeldDescriptorSlots];
std::atomic<uint64_t> forkEpoch{0};
pthread_once_t watchOnce = PTHREAD_ONCE_INIT;
// Opens and their notes take it shared; a fork waits for them exclusively.
pthread_rwlock_t forkGate = PTHREAD_RWLOCK_INITIALIZER;

void beforeFork()
{
    (void)pthread_rwlock_wrlock(&forkGate);
}

void inParentAfterFork()
{
    (void)pthread_rwlock_unlock(&forkGate);
}

void inChildAfterFork()
{
    for (std::atomic<int>& slot : heldDescriptors) {
        const int fd = slot.exchange(-1);
        if (fd >= 0)
            (void)::close(fd);
    }
    forkEpoch.fetch_add(1);
    TNDCKIForgetFolderLockInChild();
    TNDCKIForgetModuleInChild();
    // This thread took the gate in the parent, under its thread id there:
    // the child's gate is a fresh one.
    forkGate = PTHREAD_RWLOCK_INITIALIZER;
}

void registerHandlers()
{
    for (std::atomic<int>& slot : heldDescriptors)
        slot.store(-1);
    (void)pthread_atfork(beforeFork, inParentAfterFork, inChildAfterFork);
}

} // namespace

void TNDCKIWatchForks()
{
    (void)pthread_once(&watchOnce, registerHandlers);
}

void TNDCKIHoldDescriptor(int fd)
{
    if (fd < 0)
        return;
    TNDCKIWatchForks();
    for (std::atomic<int>& slot : heldDescriptors) {
        int empty = -1;
        if (slot.compare_exchange_strong(empty, fd))
            return;
    }
}

void TNDCKIReleaseDescriptor(int fd)
{
    if (fd < 0)
        return;
    for (std::atomic<int>& slot : heldDescriptors) {
        int held = fd;
        if (slot.compare_exchange_strong(held, -1))
            return;
    }
}

void TNDCKICloseHeldDescriptor(int fd)
{
    if (fd < 0)
        return;
    TNDCKIReleaseDescriptor(fd);
    (void)::close(fd);
}

TNDCKIForkGate::TNDCKIForkGate()
{
    TNDCKIWatchForks();
    (void)pthread_rwlock_rdlock(&forkGate);
}

TNDCKIForkGate::~TNDCKIForkGate()
{
    (void)pthread_rwlock_unlock(&forkGate);
}

uint64_t TNDCKIForkEpoch()
{
    return forkEpoch.load(std::memory_order_relaxed);
}

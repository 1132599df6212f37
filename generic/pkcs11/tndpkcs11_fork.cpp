// The token's descriptors and the fork handlers (see the header).  What runs
// in the child runs before any other code of it, in one thread, and so does
// only what is safe there: close(2), atomics and plain stores.
#include "tndpkcs11_fork.h"

#include <atomic>
#include <fcntl.h>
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

// Gates this thread holds, and whether its fork under way took the gate.
thread_local unsigned gatesHeld = 0;
thread_local bool forkTookGate = false;

// A fork from the thread that holds the gate (a signal handler that
// interrupted an open) would wait on itself: it passes.
void beforeFork()
{
    forkTookGate = gatesHeld == 0;
    if (forkTookGate)
        (void)pthread_rwlock_wrlock(&forkGate);
}

void inParentAfterFork()
{
    if (forkTookGate)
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
    TNDCKIForgetHeldTemporaryInChild();
    // This thread took the gate in the parent, under its thread id there,
    // or holds it shared: the child's gate is a fresh one, and the gates
    // taken before the fork release nothing of it.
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

int TNDCKIOpenHeldDescriptor(const char* path, int flags, mode_t mode)
{
    TNDCKIForkGate gate;
    const int fd = ::open(path, flags, mode);
    TNDCKIHoldDescriptor(fd);
    return fd;
}

void TNDCKICloseHeldDescriptor(int fd)
{
    if (fd < 0)
        return;
    TNDCKIForkGate gate;
    TNDCKIReleaseDescriptor(fd);
    (void)::close(fd);
}

// The counts and the epoch come in this order, so that a fork from a signal
// handler of this thread between two of the steps neither waits on this
// thread's own hold nor leaves the child's gate held.
TNDCKIForkGate::TNDCKIForkGate()
{
    TNDCKIWatchForks();
    ++gatesHeld;
    (void)pthread_rwlock_rdlock(&forkGate);
    epoch_ = TNDCKIForkEpoch();
}

TNDCKIForkGate::~TNDCKIForkGate()
{
    if (epoch_ == TNDCKIForkEpoch())
        (void)pthread_rwlock_unlock(&forkGate);
    --gatesHeld;
}

uint64_t TNDCKIForkEpoch()
{
    return forkEpoch.load(std::memory_order_relaxed);
}

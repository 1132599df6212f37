// The token's descriptors and the fork handlers (see the header).  What runs
// in the child runs before any other code of it, in one thread, and so does
// only what is safe there: close(2), atomics and plain stores.  So does
// what a fork from a signal handler reaches: atomics, this thread's
// thread-local counts, nanosleep(2), pthread_sigmask(3) and the test hook.
#include "tndpkcs11_fork.h"

#include <atomic>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace {

// More than the token ever holds at once: the lock file, two stamps of a
// few token records, a commit's claims and the stream written through one.
constexpr int kHeldDescriptorSlots = 64;

std::atomic<int> heldDescriptors[kHeldDescriptorSlots];
std::atomic<uint64_t> forkEpoch{0};
pthread_once_t watchOnce = PTHREAD_ONCE_INIT;

// The gate, of atomics alone so that a signal handler's fork can use it:
// the gated sections under way in the process, and the thread whose fork
// is under way (the address of its forkId), 0 for none.
std::atomic<unsigned> holders{0};
std::atomic<uintptr_t> forkOwner{0};

// This thread's gated sections, counted with its signals blocked, so that
// a fork from one of its handlers finds them equal to its part of holders.
thread_local unsigned gatesHeld = 0;
thread_local char forkId;
// Forks that a handler of this thread made while its own fork waited for
// other threads, and its signal mask from before its fork blocked them.
thread_local unsigned nestedForks = 0;
thread_local sigset_t maskBeforeFork;
// Whether this thread's fork under way is a guest fork.
thread_local bool guestFork = false;

std::atomic<TNDCKIForkHook> forkHook{nullptr};

void atForkPoint(TNDCKIForkPoint point)
{
    const TNDCKIForkHook hook = forkHook.load();
    if (hook != nullptr)
        hook(point);
}

uintptr_t thisThread()
{
    return reinterpret_cast<uintptr_t>(&forkId);
}

bool anotherThreadForks()
{
    const uintptr_t owner = forkOwner.load();
    return owner != 0 && owner != thisThread();
}

void waitBriefly()
{
    const struct timespec brief = {0, 1000000};
    (void)::nanosleep(&brief, nullptr);
}

class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t all;
        (void)sigfillset(&all);
        (void)pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalsBlocked() { (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

// Waits for the gated sections of the other threads to end; this thread's
// own (an open a handler of it interrupted) go on after the fork.
void awaitOtherHolders()
{
    if (holders.load() == gatesHeld)
        return;
    atForkPoint(TNDCKIForkPoint::ForkWaitsForGates);
    while (holders.load() != gatesHeld)
        waitBriefly();
}

void blockSignalsUntilForked()
{
    sigset_t all;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &maskBeforeFork);
}

// A fork takes the gate from the other threads, and then blocks this
// thread's signals until it is made, so that no handler forks again in
// between.  A handler that forks while this thread waits for the others
// (a nested fork) waits with it, and leaves the gate this thread's.  One
// that forks inside this thread's gated section while another thread's
// fork waits for that section cannot wait for that fork: it forks as a
// guest, beside it, waiting only for the sections of threads other than
// its own.  That fork keeps new gates out until the guest's section ends,
// after the guest's fork.
void takeGateForFork()
{
    if (forkOwner.load() == thisThread()) {
        ++nestedForks;
        awaitOtherHolders();
        return;
    }
    for (uintptr_t none = 0; !forkOwner.compare_exchange_strong(none, thisThread()); none = 0) {
        if (gatesHeld > 0) {
            blockSignalsUntilForked();
            guestFork = true;
            awaitOtherHolders();
            return;
        }
        waitBriefly();
    }
    awaitOtherHolders();
    blockSignalsUntilForked();
}

void beforeFork()
{
    takeGateForFork();
    atForkPoint(TNDCKIForkPoint::ForkProceeds);
}

// The end of a fork in either process: a nested one leaves the gate to the
// fork it interrupted; a guest leaves it to the fork it went beside, which
// in a child is none.
void endFork(bool inChild)
{
    if (guestFork) {
        guestFork = false;
        if (inChild)
            forkOwner.store(0);
    } else if (nestedForks > 0) {
        --nestedForks;
        return;
    } else {
        forkOwner.store(0);
    }
    (void)pthread_sigmask(SIG_SETMASK, &maskBeforeFork, nullptr);
}

void inParentAfterFork()
{
    endFork(false);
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
    TNDCKIForgetChangeInChild();
    // Only this thread lives on, with the sections it holds.
    holders.store(gatesHeld);
    endFork(true);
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

// The counts change with this thread's signals blocked; a fork under way
// in another thread keeps the gate shut until it is made.
TNDCKIForkGate::TNDCKIForkGate()
{
    TNDCKIWatchForks();
    for (;;) {
        {
            SignalsBlocked blocked;
            if (anotherThreadForks()) {
                atForkPoint(TNDCKIForkPoint::GateShut);
            } else {
                atForkPoint(TNDCKIForkPoint::GateLooked);
                holders.fetch_add(1);
                if (!anotherThreadForks()) {
                    ++gatesHeld;
                    return;
                }
                atForkPoint(TNDCKIForkPoint::GateShut);
                holders.fetch_sub(1);
            }
        }
        waitBriefly();
    }
}

TNDCKIForkGate::~TNDCKIForkGate()
{
    SignalsBlocked blocked;
    --gatesHeld;
    holders.fetch_sub(1);
}

void TNDCKISetForkHook(TNDCKIForkHook hook)
{
    forkHook.store(hook);
}

uint64_t TNDCKIForkEpoch()
{
    return forkEpoch.load(std::memory_order_relaxed);
}

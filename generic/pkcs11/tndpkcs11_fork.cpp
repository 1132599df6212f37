// The token's descriptors and the fork handlers (see the header).  What runs
// in the child runs before any other code of it, in one thread, and so does
// only what is safe there: close(2), atomics and plain stores.
#include "tndpkcs11_fork.h"

#include "qtk_forkgate.h"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

namespace {

// More than the token ever holds at once: the lock file, two stamps of a
// few token records, a commit's claims and the stream written through one.
constexpr int kHeldDescriptorSlots = 64;

std::atomic<int> heldDescriptors[kHeldDescriptorSlots];
std::atomic<uint64_t> forkEpoch{0};
std::atomic<TNDCKIForkHook> forkHook{nullptr};

struct TokenGateTag {
    static constexpr long long kBoundNs = 2000000000LL;
    // A section is an open or a close and its note: nothing another
    // section waits for, so a fork from inside one waits for the others.
    static constexpr bool kInsideForkWaits = true;
    // A child starts the token afresh whatever the fork found.
    static constexpr bool kRefuseInUnquietChild = false;
    static void inChild(bool quiet);
};
using TokenGate = qtk::ForkGate<TokenGateTag>;

void TokenGateTag::inChild(bool)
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
}

void atGatePoint(qtk::ForkGatePoint point)
{
    const TNDCKIForkHook hook = forkHook.load();
    if (hook == nullptr)
        return;
    switch (point) {
    case qtk::ForkGatePoint::ForkWaits:
        return hook(TNDCKIForkPoint::ForkWaitsForGates);
    case qtk::ForkGatePoint::ForkProceeds:
        return hook(TNDCKIForkPoint::ForkProceeds);
    case qtk::ForkGatePoint::Recorded:
        return hook(TNDCKIForkPoint::GateRecorded);
    case qtk::ForkGatePoint::Shut:
        return hook(TNDCKIForkPoint::GateShut);
    default:
        return;
    }
}

pthread_once_t slotsOnce = PTHREAD_ONCE_INIT;

void emptySlots()
{
    for (std::atomic<int>& slot : heldDescriptors)
        slot.store(-1);
}

} // namespace

void TNDCKIWatchForks()
{
    (void)pthread_once(&slotsOnce, emptySlots);
    TokenGate::watch();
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

TNDCKIForkGate::TNDCKIForkGate()
{
    TNDCKIWatchForks();
    entered_ = TokenGate::enter() == TokenGate::Entry::Entered;
}

TNDCKIForkGate::~TNDCKIForkGate()
{
    if (entered_)
        TokenGate::leave();
}

void TNDCKISetForkHook(TNDCKIForkHook hook)
{
    forkHook.store(hook);
    TokenGate::setHook(hook != nullptr ? atGatePoint : nullptr);
}

void TNDCKISetForkWaitBound(long milliseconds)
{
    if (milliseconds < 0)
        TokenGate::resetBound();
    else
        TokenGate::setBound(static_cast<long long>(milliseconds) * 1000000LL);
}

uint64_t TNDCKIForkEpoch()
{
    return forkEpoch.load(std::memory_order_relaxed);
}

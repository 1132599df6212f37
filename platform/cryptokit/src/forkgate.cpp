// The test seam of the toolkit's fork gate (see internal.h).
#include <atomic>

#include "cryptokit_test.h"
#include "internal.h"

namespace cryptokit {
namespace {

// Lets a test watch the toolkit's fork gate and change how long a fork waits. The hook stored here
// is called by TestPoint, which AtGatePoint reaches from the gate's own events after translating
// them to the test interface's points.
std::atomic<CRYPTOKIT_TEST_HOOK> g_hook{nullptr};

void AtGatePoint(qtk::ForkGatePoint point) {
    switch (point) {
        case qtk::ForkGatePoint::SlotClaimed: return TestPoint(CRYPTOKIT_POINT_SLOT_CLAIMED);
        case qtk::ForkGatePoint::Recorded: return TestPoint(CRYPTOKIT_POINT_CALL_RECORDED);
        case qtk::ForkGatePoint::Shut: return TestPoint(CRYPTOKIT_POINT_CALL_SHUT);
        case qtk::ForkGatePoint::SectionEnds: return TestPoint(CRYPTOKIT_POINT_CALL_ENDS);
        case qtk::ForkGatePoint::Parked: return TestPoint(CRYPTOKIT_POINT_SAFE_POINT);
        case qtk::ForkGatePoint::ForkWaits: return TestPoint(CRYPTOKIT_POINT_FORK_WAITS);
        case qtk::ForkGatePoint::ForkProceeds: return TestPoint(CRYPTOKIT_POINT_FORK_PROCEEDS);
    }
}

}  // namespace

void TestPoint(CRYPTOKIT_TEST_POINT point) {
    // Loaded once, so the null test and the call see the same hook even if another thread clears
    // it in between.
    const CRYPTOKIT_TEST_HOOK hook = g_hook.load(std::memory_order_relaxed);
    if (hook != nullptr) hook(point);
}

}  // namespace cryptokit

extern "C" void CryptokitSetTestHook(CRYPTOKIT_TEST_HOOK hook) {
    cryptokit::g_hook.store(hook);
    // The gate calls AtGatePoint only while a hook is set; null takes both away.
    cryptokit::KitGate::setHook(hook != nullptr ? cryptokit::AtGatePoint : nullptr);
}

extern "C" void CryptokitSetForkWaitBound(long milliseconds) {
    // A negative value brings back the gate's own bound. Others become nanoseconds in long long,
    // since 5000 ms is already 5000000000 ns, more than 32 bits hold.
    if (milliseconds < 0)
        cryptokit::KitGate::resetBound();
    else
        cryptokit::KitGate::setBound(static_cast<long long>(milliseconds) * 1000000LL);
}

// The toolkit's fork gate (see internal.h).
//
// Each thread that enters a call has a slot of its own, claimed at its
// first call and given back when it ends: the depth of its calls, which it
// alone changes.  A call stores its depth before it looks for a fork under
// way, and a fork counts itself before it looks at the depths, both
// sequentially consistent: either the call sees the fork and steps back, or
// the fork sees the call and waits for it.  A fork skips its own thread's
// slot, so one made inside a call (from a signal handler that interrupted
// it, or from a callback) does not wait on itself; its child goes on with
// that call.  Nor does it wait for a thread that forks itself meanwhile:
// two threads forking each from inside a call would wait for each other
// for good, so each goes beside the other (the other's child is made
// while this thread is inside its call, stopped in its fork).  What the
// fork handlers run is atomics, this thread's plain thread-locals,
// nanosleep(2) and the test hook, so that a fork from a signal handler may
// run it.
//
// Slots are never freed: a chunk beyond the first is made only while more
// threads than its slots use the toolkit at once, and lives as long as the
// process.
#include <atomic>
#include <new>

#include <pthread.h>
#include <time.h>

#include "cryptokit_test.h"
#include "internal.h"

namespace cryptokit {

struct GateSlot {
    std::atomic<bool> claimed{false};
    std::atomic<unsigned> depth{0};
    // The forks of its thread under way.
    std::atomic<unsigned> forking{0};
};

namespace {

constexpr size_t kSlotsPerChunk = 256;

struct SlotChunk {
    GateSlot slots[kSlotsPerChunk];
    std::atomic<SlotChunk *> next{nullptr};
};

SlotChunk g_first_chunk;
// Forks under way in the process, and this thread's own.
std::atomic<unsigned> g_forks{0};
thread_local unsigned t_forks = 0;
std::atomic<CRYPTOKIT_TEST_HOOK> g_hook{nullptr};
pthread_once_t g_watch_once = PTHREAD_ONCE_INIT;

void WaitBriefly() {
    const struct timespec brief = {0, 200000};
    (void)::nanosleep(&brief, nullptr);
}

template <class Visit>
void ForEachSlot(Visit &&visit) {
    for (SlotChunk *chunk = &g_first_chunk; chunk != nullptr; chunk = chunk->next.load())
        for (GateSlot &slot : chunk->slots) visit(slot);
}

GateSlot *ClaimSlot() {
    for (SlotChunk *chunk = &g_first_chunk;; chunk = chunk->next.load()) {
        for (GateSlot &slot : chunk->slots) {
            bool free = false;
            if (!slot.claimed.load(std::memory_order_relaxed) && slot.claimed.compare_exchange_strong(free, true))
                return &slot;
        }
        if (chunk->next.load() == nullptr) {
            SlotChunk *fresh = new (std::nothrow) SlotChunk;
            if (fresh == nullptr) return nullptr;
            // Another thread may have added one first: the next look is in
            // that one, and this one was never seen.
            SlotChunk *none = nullptr;
            if (!chunk->next.compare_exchange_strong(none, fresh)) delete fresh;
        }
    }
}

void GiveBack(GateSlot *slot) {
    slot->depth.store(0);
    slot->forking.store(0);
    slot->claimed.store(false);
}

// The thread's slot, of a plain thread-local that the fork handlers may
// read; given back when the thread ends by t_release, which only a claim
// touches (its first touch registers its destructor).  A call made after
// that (from another thread-local's destructor, or at exit) claims a slot
// for itself and gives it back when it ends.
thread_local GateSlot *t_slot = nullptr;
thread_local bool t_slot_gone = false;
struct SlotRelease {
    bool armed = false;
    ~SlotRelease() {
        if (t_slot != nullptr) GiveBack(t_slot);
        t_slot = nullptr;
        t_slot_gone = true;
    }
};
thread_local SlotRelease t_release;

void BeforeFork() {
    ++t_forks;
    GateSlot *own = t_slot;
    if (own != nullptr) own->forking.fetch_add(1);
    g_forks.fetch_add(1);
    bool announced = false;
    ForEachSlot([&](GateSlot &slot) {
        if (&slot == own) return;
        while (slot.depth.load() != 0 && slot.forking.load() == 0) {
            if (!announced) {
                announced = true;
                TestPoint(CRYPTOKIT_POINT_FORK_WAITS);
            }
            WaitBriefly();
        }
    });
}

void InParentAfterFork() {
    --t_forks;
    g_forks.fetch_sub(1);
    if (t_slot != nullptr) t_slot->forking.fetch_sub(1);
}

// Only this thread lives on: the other threads' slots are free, and the
// forks under way are its own.
void InChildAfterFork() {
    --t_forks;
    GateSlot *own = t_slot;
    ForEachSlot([&](GateSlot &slot) {
        if (&slot != own) GiveBack(&slot);
    });
    if (own != nullptr) own->forking.store(t_forks);
    g_forks.store(t_forks);
}

void RegisterHandlers() { (void)pthread_atfork(BeforeFork, InParentAfterFork, InChildAfterFork); }

}  // namespace

void WatchForks() { (void)pthread_once(&g_watch_once, RegisterHandlers); }

void TestPoint(CRYPTOKIT_TEST_POINT point) {
    const CRYPTOKIT_TEST_HOOK hook = g_hook.load(std::memory_order_relaxed);
    if (hook != nullptr) hook(point);
}

GateSection::GateSection() {
    GateSlot *slot = t_slot;
    if (slot == nullptr) {
        WatchForks();
        slot = ClaimSlot();
        // Without a slot (no memory for one) the call goes on ungated.
        if (slot == nullptr) return;
        if (t_slot_gone)
            own_slot_ = true;
        else
            t_release.armed = true;
        t_slot = slot;
    }
    slot_ = slot;
    const unsigned depth = slot->depth.load(std::memory_order_relaxed);
    // A call inside a call, or one a fork's handlers make, is let through.
    if (depth > 0 || t_forks > 0) {
        slot->depth.store(depth + 1, std::memory_order_relaxed);
        return;
    }
    for (;;) {
        slot->depth.store(1);
        if (g_forks.load() == 0) return;
        slot->depth.store(0);
        while (g_forks.load() != 0) WaitBriefly();
    }
}

GateSection::~GateSection() {
    if (slot_ == nullptr) return;
    const unsigned depth = slot_->depth.load(std::memory_order_relaxed);
    if (depth == 1) TestPoint(CRYPTOKIT_POINT_CALL_ENDS);
    slot_->depth.store(depth - 1, std::memory_order_release);
    if (own_slot_) {
        t_slot = nullptr;
        GiveBack(slot_);
    }
}

}  // namespace cryptokit

extern "C" void CryptokitSetTestHook(CRYPTOKIT_TEST_HOOK hook) { cryptokit::g_hook.store(hook); }

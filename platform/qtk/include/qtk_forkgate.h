// A fork gate: sections that a host's fork is not made in the middle of, for
// the libraries whose state a child could find half changed or locked for
// good (the toolkit's calls into the crypto library, the token's noted
// descriptors, the stand-ins' leaf locks).
//
// The rules, each kept here alone:
// - A fork waits for the sections of the other threads to end and keeps
//   new ones out until it is made.  A fork made inside a section of its own
//   thread (from a signal handler that interrupted it, or from a callback
//   it runs) waits for no one: the others may be waiting on what its thread
//   holds (a gate whose sections hold nothing that another may wait for
//   says so, and such a fork waits for the others too).  Any wait lasts at
//   most the gate's bound; after it the fork goes on.
// - A child whose fork was made while another thread was inside a section
//   knows it: its gate answers `usable()` false, and its callers refuse
//   their calls with an error of their own rather than meet a lock that no
//   thread of the child will let go.
// - A section may open safe points (`SafePoint`): while one is open its
//   thread counts as outside, so a fork does not wait for it, and a thread
//   that leaves a safe point while a fork is under way waits until it is
//   made.  A long computation opens one between its steps, and a call out
//   to the host (its callbacks may wait on a lock the forker holds) runs
//   inside one.
// - The fork handlers count as ForkCounts below says.  A call made by a
//   thread while its own fork is under way (from a host's fork handler)
//   goes through ungated.
// - Waiting threads block on a futex; the waits are raw system calls, so
//   not cancellation points, and safe in a signal handler.
// - Each thread's slot is on a cache line of its own.  With the kernel's
//   expedited memory barrier (registered for the process the first time a
//   gate watches forks; where it is refused, both sides fence), a section's
//   entry and end are a plain store and load and the fork pays the fence.
//
// fork() is not async-signal-safe: a fork from a signal handler that
// interrupted the C library's allocator (or a section's first call, which
// may allocate its slot) is not supported.
//
// Header only: each library instantiates its own gates and registers their
// handlers, which glibc drops when that library is unloaded.
#ifndef QTK_FORKGATE_H
#define QTK_FORKGATE_H

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qtk {

namespace forkgate_detail {

// This thread's id: the address of a thread-local, which stays the same in
// a forked child's thread.
inline uintptr_t thisThread()
{
    static thread_local char id;
    return reinterpret_cast<uintptr_t>(&id);
}

inline long long nowNs()
{
    struct timespec now;
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Sleeps while `word` holds `expected`, at most `ns` nanoseconds (no bound
// when negative).  It may return early; the caller looks again.
inline void waitWhile(std::atomic<uint32_t>& word, uint32_t expected, long long ns)
{
    struct timespec bound;
    struct timespec* limit = nullptr;
    if (ns >= 0) {
        bound.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        bound.tv_nsec = static_cast<long>(ns % 1000000000LL);
        limit = &bound;
    }
    (void)::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

inline void wake(std::atomic<uint32_t>& word, int threads)
{
    (void)::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

inline void wakeAll(std::atomic<uint32_t>& word)
{
    wake(word, INT_MAX);
}

inline bool registerBarrier()
{
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

inline bool heavyBarrier()
{
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

} // namespace forkgate_detail

// A fork's counts in one library's handlers, kept with the thread's signals
// blocked from the first thing its prepare handler does to the last thing
// its parent or child handler does, in plain thread-locals: no signal
// handler's fork and no call a host's own handler makes comes between two
// counts, whatever the order the handlers were registered in.  A fork
// from a host's handler inside another fork of the thread is one level
// deeper.  Each library's handlers keep an instance a thread.
class ForkCounts {
public:
    constexpr ForkCounts() = default;

    // The prepare handler's first step: the fork's level (0 for the
    // outermost fork of the thread).
    unsigned begin()
    {
        sigset_t all;
        sigset_t before;
        (void)sigfillset(&all);
        (void)::pthread_sigmask(SIG_BLOCK, &all, &before);
        if (forks_ == 0)
            maskBeforeFork_ = before;
        return forks_++;
    }

    // The parent's or child's handler's first step: the level of the fork
    // that was made.
    unsigned made() { return --forks_; }

    // Its last step.
    void done()
    {
        if (forks_ == 0)
            (void)::pthread_sigmask(SIG_SETMASK, &maskBeforeFork_, nullptr);
    }

    // The thread's forks under way (a call from a fork handler sees > 0).
    unsigned underWay() const { return forks_; }

    // A flag of the fork at `level` (levels past 63 all read false).
    void mark(unsigned level, bool on)
    {
        if (level >= 64)
            return;
        const uint64_t bit = uint64_t{1} << level;
        marks_ = on ? (marks_ | bit) : (marks_ & ~bit);
    }
    bool marked(unsigned level) const { return level < 64 && (marks_ & (uint64_t{1} << level)) != 0; }

private:
    unsigned forks_ = 0;
    uint64_t marks_ = 0;
    sigset_t maskBeforeFork_{};
};

// Points of a gate, for a test hook (see ForkGate::setHook).
enum class ForkGatePoint {
    SlotClaimed,  // a thread's first section claimed its slot, not yet noted in its thread-local
    Recorded,     // a section counted itself and is about to look for a fork under way
    Shut,         // a section found a fork under way: it takes its count back and waits
    SectionEnds,  // a section's work is done: it is about to count itself out
    Parked,       // a safe point is open: its thread counts as outside
    ForkWaits,    // a fork is about to wait for another thread's section
    ForkProceeds, // a fork's wait is over: the fork is made next
};
using ForkGateHook = void (*)(ForkGatePoint point);

// `Tag` names one gate and gives its settings:
//   static constexpr long long kBoundNs;   the fork's longest wait, < 0 for none
//   static constexpr bool kInsideForkWaits;
//                                          whether a fork from inside a
//                                          section waits for the others too
//                                          (for sections that hold nothing
//                                          another section may wait for)
//   static constexpr bool kRefuseInUnquietChild;
//                                          whether a child the fork was not
//                                          quiet for refuses sections (else
//                                          Tag::inChild starts it afresh)
//   static void inChild(bool quiet);       the rest of the child's handler
//                                          (after the gate's own part)
template <class Tag>
class ForkGate {
    struct alignas(64) Slot {
        // The owning thread's id, 0 while free.
        std::atomic<uintptr_t> owner{0};
        // Its sections under way, 0 while outside (or at a safe point);
        // the futex word a fork waits on.
        std::atomic<uint32_t> depth{0};
    };
    static constexpr size_t kSlotsPerChunk = 64;
    struct Chunk {
        Slot slots[kSlotsPerChunk];
        std::atomic<Chunk*> next{nullptr};
    };
    // What a thread keeps of the gate, in one plain thread-local that the
    // handlers may read and a call looks up once.
    struct ThreadState {
        Slot* slot = nullptr;
        // The slot was given back at the thread's end; a section after
        // that (from another thread-local's destructor) claims a slot for
        // itself alone, which `ownSlot` marks.
        bool slotGone = false;
        bool ownSlot = false;
        ForkCounts counts;
    };
    // Gives the thread's slot back when it ends; touched only at a claim,
    // which registers its destructor.
    struct SlotRelease {
        bool armed = false;
        ~SlotRelease()
        {
            ThreadState& t = t_;
            if (t.slot != nullptr)
                giveBack(t.slot);
            t.slot = nullptr;
            t.slotGone = true;
        }
    };


public:
    ForkGate() = delete;

    enum class Entry { Entered, Passed, Refused };

    // Registers the fork handlers, once for the process.  A library whose
    // host must have them in place at a given moment (before its own) calls
    // it then; every section calls it first.
    static void watch() { (void)::pthread_once(&once_, registerHandlers); }

    // Whether sections may run in this process: false in a child whose
    // fork was made while another thread was inside one (or in a child of
    // such a child).
    static bool usable() { return (mode_.load(std::memory_order_relaxed) & kBroken) == 0; }

    // For tests: the bound in nanoseconds (< 0: none), and a hook called at
    // the points above on the thread at them, also inside the fork handlers
    // and in a fork from a signal handler; it does only what is safe there.
    static void setBound(long long ns) { bound_.store(ns); }
    static void resetBound() { bound_.store(Tag::kBoundNs); }
    static void setHook(ForkGateHook hook)
    {
        hook_.store(hook);
        if (hook != nullptr)
            mode_.fetch_or(kHooked);
        else
            mode_.fetch_and(~kHooked);
    }

    // A section while it lives.  `refused()` when the gate is not usable in
    // this process (the section does not run then and holds nothing).
    class Section {
    public:
        Section() : thread_(&t_), entry_(enterAt(*thread_, &slot_)) {}
        ~Section()
        {
            if (entry_ == Entry::Entered)
                leaveAt(*thread_, slot_);
        }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
        [[nodiscard]] bool refused() const { return entry_ == Entry::Refused; }

    private:
        ThreadState* thread_;
        Slot* slot_ = nullptr;
        Entry entry_;
    };

    // Lets forks through while it lives, inside a section; outside one it
    // does nothing.  Nothing it covers may hold a lock that a child would
    // need.
    class SafePoint {
    public:
        SafePoint() : depth_(0)
        {
            const ThreadState& t = t_;
            slot_ = t.slot;
            if (slot_ == nullptr || t.counts.underWay() > 0)
                return;
            depth_ = slot_->depth.load(std::memory_order_relaxed);
            if (depth_ == 0)
                return;
            countOut(slot_);
            point(ForkGatePoint::Parked);
        }
        ~SafePoint()
        {
            if (depth_ != 0)
                countIn(slot_, depth_);
        }
        SafePoint(const SafePoint&) = delete;
        SafePoint& operator=(const SafePoint&) = delete;

    private:
        Slot* slot_;
        uint32_t depth_;
    };

    // Low-level form of Section, for callers that keep the entry
    // themselves: leave() after each enter() that answered Entered.
    [[nodiscard]] static Entry enter()
    {
        Slot* slot = nullptr;
        return enterAt(t_, &slot);
    }
    static void leave()
    {
        ThreadState& t = t_;
        leaveAt(t, t.slot);
    }

private:
    static Entry enterAt(ThreadState& t, Slot** entered)
    {
        Slot* const slot = t.slot;
        if (__builtin_expect(slot != nullptr && t.counts.underWay() == 0, 1)) {
            *entered = slot;
            const uint32_t depth = slot->depth.load(std::memory_order_relaxed);
            if (depth > 0) {
                slot->depth.store(depth + 1, std::memory_order_relaxed);
                return Entry::Entered;
            }
            if (__builtin_expect((mode_.load(std::memory_order_relaxed) & kBroken) == 0, 1) && tryCountIn(slot, 1))
                return Entry::Entered;
        }
        return enterSlowly(t, entered);
    }

    // The first section of a thread, one its fork handlers make, one in a
    // child that refuses it, and one that met a fork under way.
    __attribute__((noinline)) static Entry enterSlowly(ThreadState& t, Slot** entered)
    {
        // A call the thread's own fork handlers make.
        if (t.counts.underWay() > 0)
            return Entry::Passed;
        Slot* slot = t.slot;
        if (slot == nullptr) {
            watch();
            slot = claim();
            // Without a slot (no memory for one) the section goes ungated.
            if (slot == nullptr)
                return usable() ? Entry::Passed : Entry::Refused;
            if (t.slotGone)
                t.ownSlot = true;
            else
                t_release_.armed = true;
            t.slot = slot;
        }
        *entered = slot;
        const uint32_t depth = slot->depth.load(std::memory_order_relaxed);
        if (depth > 0) {
            slot->depth.store(depth + 1, std::memory_order_relaxed);
            return Entry::Entered;
        }
        if (!usable()) {
            dropOwnSlot(t);
            return Entry::Refused;
        }
        countIn(slot, 1);
        return Entry::Entered;
    }

    static void leaveAt(ThreadState& t, Slot* slot)
    {
        const uint32_t depth = slot->depth.load(std::memory_order_relaxed);
        if (depth > 1) {
            slot->depth.store(depth - 1, std::memory_order_relaxed);
            return;
        }
        point(ForkGatePoint::SectionEnds);
        countOut(slot);
        if (__builtin_expect(t.ownSlot, 0))
            dropOwnSlot(t);
    }

    static void point(ForkGatePoint p)
    {
        if (__builtin_expect((mode_.load(std::memory_order_relaxed) & kHooked) == 0, 1))
            return;
        const ForkGateHook hook = hook_.load(std::memory_order_relaxed);
        if (hook != nullptr)
            hook(p);
    }

    // A full fence.  ThreadSanitizer models no fences: there a seq_cst
    // read-modify-write of one word both sides share stands for it, which
    // orders the two sides as the fence does.
    static void fullFence()
    {
#if defined(__SANITIZE_THREAD__)
        (void)fenceWord_.fetch_add(0, std::memory_order_seq_cst);
#else
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    }
    // The section side of the fence; the fork pays for both where the
    // kernel's barrier is there.
    static void lightFence()
    {
        if (mode_.load(std::memory_order_relaxed) & kAsymmetric)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        else
            fullFence();
    }
    static void heavyFence()
    {
        if ((mode_.load(std::memory_order_relaxed) & kAsymmetric) == 0 || !forkgate_detail::heavyBarrier())
            fullFence();
    }

    // One look: the thread recorded at `depth` first, then a look for a fork
    // under way.  False, with the count taken back, when one is.
    static bool tryCountIn(Slot* slot, uint32_t depth)
    {
        slot->depth.store(depth, std::memory_order_relaxed);
        lightFence();
        point(ForkGatePoint::Recorded);
        if (__builtin_expect(forks_.load(std::memory_order_relaxed) == 0, 1))
            return true;
        point(ForkGatePoint::Shut);
        countOut(slot);
        return false;
    }

    // Counts the thread in at `depth`, waiting out the forks under way.
    static void countIn(Slot* slot, uint32_t depth)
    {
        if (__builtin_expect(tryCountIn(slot, depth), 1))
            return;
        countInSlowly(slot, depth);
    }

    __attribute__((noinline)) static void countInSlowly(Slot* slot, uint32_t depth)
    {
        do {
            uint32_t forks;
            while ((forks = forks_.load()) != 0)
                forkgate_detail::waitWhile(forks_, forks, -1);
        } while (!tryCountIn(slot, depth));
    }

    // Counts the thread out, waking a fork that may wait for it.
    static void countOut(Slot* slot)
    {
        slot->depth.store(0, std::memory_order_release);
        lightFence();
        if (__builtin_expect(forks_.load(std::memory_order_relaxed) != 0, 0))
            forkgate_detail::wakeAll(slot->depth);
    }

    static Slot* claim()
    {
        const uintptr_t self = forkgate_detail::thisThread();
        for (Chunk* chunk = &first_;; chunk = chunk->next.load()) {
            for (Slot& slot : chunk->slots) {
                uintptr_t none = 0;
                if (slot.owner.load(std::memory_order_relaxed) == 0 &&
                    slot.owner.compare_exchange_strong(none, self)) {
                    point(ForkGatePoint::SlotClaimed);
                    return &slot;
                }
            }
            if (chunk->next.load() == nullptr) {
                Chunk* fresh = new (std::nothrow) Chunk;
                if (fresh == nullptr)
                    return nullptr;
                // Another thread may have added one first: the next look is
                // in that one, and this one was never seen.
                Chunk* none = nullptr;
                if (!chunk->next.compare_exchange_strong(none, fresh))
                    delete fresh;
            }
        }
    }

    static void giveBack(Slot* slot)
    {
        slot->depth.store(0);
        slot->owner.store(0);
    }

    static void dropOwnSlot(ThreadState& t)
    {
        if (!t.ownSlot)
            return;
        Slot* slot = t.slot;
        t.slot = nullptr;
        t.ownSlot = false;
        giveBack(slot);
    }

    template <class Visit>
    static void forEachSlot(Visit&& visit)
    {
        for (Chunk* chunk = &first_; chunk != nullptr; chunk = chunk->next.load())
            for (Slot& slot : chunk->slots)
                visit(slot);
    }

    static Slot* ownSlot()
    {
        const uintptr_t self = forkgate_detail::thisThread();
        Slot* own = nullptr;
        forEachSlot([&](Slot& slot) {
            if (own == nullptr && slot.owner.load(std::memory_order_relaxed) == self)
                own = &slot;
        });
        return own;
    }

    // Waits for the other threads' sections, at most until `deadline` (no
    // bound when negative): true when they all ended.
    static bool awaitOthers(const Slot* own, long long deadline)
    {
        bool quiet = true;
        bool announced = false;
        forEachSlot([&](Slot& slot) {
            if (&slot == own || !quiet)
                return;
            uint32_t depth;
            while ((depth = slot.depth.load()) != 0) {
                if (!announced) {
                    announced = true;
                    point(ForkGatePoint::ForkWaits);
                }
                long long left = -1;
                if (deadline >= 0) {
                    left = deadline - forkgate_detail::nowNs();
                    if (left <= 0) {
                        quiet = false;
                        return;
                    }
                }
                forkgate_detail::waitWhile(slot.depth, depth, left);
            }
        });
        return quiet;
    }

    // Whether any thread but the forker is inside a section.
    static bool othersInside(const Slot* own)
    {
        bool inside = false;
        forEachSlot([&](Slot& slot) {
            if (&slot != own && slot.depth.load() != 0)
                inside = true;
        });
        return inside;
    }

    static void beforeFork()
    {
        ForkCounts& counts = t_.counts;
        const unsigned level = counts.begin();
        forks_.fetch_add(1);
        heavyFence();
        const Slot* own = ownSlot();
        bool quiet;
        if (!Tag::kInsideForkWaits && own != nullptr && own->depth.load(std::memory_order_relaxed) != 0) {
            quiet = !othersInside(own);
        } else {
            const long long bound = bound_.load(std::memory_order_relaxed);
            quiet = awaitOthers(own, bound < 0 ? -1 : forkgate_detail::nowNs() + bound);
        }
        counts.mark(level, quiet);
        point(ForkGatePoint::ForkProceeds);
    }

    static void inParentAfterFork()
    {
        ForkCounts& counts = t_.counts;
        (void)counts.made();
        forks_.fetch_sub(1);
        forkgate_detail::wakeAll(forks_);
        counts.done();
    }

    // Only this thread lives on: the other threads' slots are free, and the
    // forks under way are its own.
    static void inChildAfterFork()
    {
        ForkCounts& counts = t_.counts;
        const bool quiet = counts.marked(counts.made());
        const uintptr_t self = forkgate_detail::thisThread();
        forEachSlot([&](Slot& slot) {
            if (slot.owner.load(std::memory_order_relaxed) != self)
                giveBack(&slot);
        });
        forks_.store(counts.underWay());
        if (!quiet && Tag::kRefuseInUnquietChild)
            mode_.fetch_or(kBroken);
        // The child is a process of its own: the barrier is registered
        // again, or both sides fence from now on.
        if ((mode_.load(std::memory_order_relaxed) & kAsymmetric) != 0 && !forkgate_detail::registerBarrier())
            mode_.fetch_and(~kAsymmetric);
        Tag::inChild(quiet);
        counts.done();
    }

    static void registerHandlers()
    {
        if (forkgate_detail::registerBarrier())
            mode_.fetch_or(kAsymmetric);
        (void)::pthread_atfork(beforeFork, inParentAfterFork, inChildAfterFork);
    }

    static inline Chunk first_;
    // Forks under way in the process: the futex word sections wait on.
    static inline std::atomic<uint32_t> forks_{0};
    // What every section reads first: whether the fork's side pays the
    // fence, whether this process refuses sections, whether a hook is set.
    static constexpr uint32_t kAsymmetric = 1, kBroken = 2, kHooked = 4;
    static inline std::atomic<uint32_t> mode_{0};
#if defined(__SANITIZE_THREAD__)
    static inline std::atomic<uint32_t> fenceWord_{0};
#endif
    static inline std::atomic<long long> bound_{Tag::kBoundNs};
    static inline std::atomic<ForkGateHook> hook_{nullptr};
    static inline pthread_once_t once_ = PTHREAD_ONCE_INIT;

    static inline thread_local ThreadState t_;
    static inline thread_local SlotRelease t_release_;
};

} // namespace qtk

#endif // QTK_FORKGATE_H

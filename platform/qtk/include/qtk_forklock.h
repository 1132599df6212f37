// A process-wide lock that a host's fork never leaves held by a thread the
// child does not have, for the stand-ins' short leaf locks: held over a few
// memory operations, never across a wait, a file call, a call back into the
// host or another such lock.
//
// It keeps the rules of the fork gate (qtk_forkgate.h), with the lock as
// the one section: its fork handlers count in ForkCounts, and a fork takes
// the lock before it is made and lets it go after it, in the parent and in
// the child, so the child finds it free and what it guards whole.  The lock
// word holds its owner, the id of the owning thread, which the child's one
// thread keeps: a fork in the owning thread itself (from a signal handler
// that interrupted its section, or nested in another fork of that thread)
// waits for no one, and the child keeps the lock as it was.  Any other fork
// waits for the owner with no bound: the owner waits on nothing, so the
// wait ends as soon as it runs, and a bound would only let a child find the
// guarded data half changed.  Two forks from two threads take it in turn.
// The waits are raw futex calls, not cancellation points.
//
// fork() is not async-signal-safe: a fork from a signal handler is not
// supported while its thread is inside the C library's allocator or inside
// a section of such a lock, which allocates: glibc's fork takes the heap's
// locks after the handlers, and waits for those its own thread holds.
//
// Header only: each library that uses it registers its own handlers, which
// glibc drops when that library is unloaded.
#ifndef QTK_FORKLOCK_H
#define QTK_FORKLOCK_H

#include "qtk_forkgate.h"

#include <atomic>
#include <cstdint>

namespace qtk {

class ForkSafeMutex {
public:
    constexpr ForkSafeMutex() = default;
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    // Of atomics and futex calls alone, so that a fork from a signal
    // handler may take it.
    void lock()
    {
        const uintptr_t self = forkgate_detail::thisThread();
        for (;;) {
            // The holders are in short sections: a few looks before sleeping.
            for (int spins = 0; spins < kSpins; ++spins) {
                uintptr_t none = 0;
                if (owner_.load(std::memory_order_relaxed) == 0 &&
                    owner_.compare_exchange_weak(none, self, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
            }
            // Counted as a waiter before the last look, so that an unlock
            // after it wakes this thread: the sleep ends once `wakes_`
            // changes.
            const uint32_t seen = wakes_.load();
            waiters_.fetch_add(1);
            if (owner_.load() != 0)
                forkgate_detail::waitWhile(wakes_, seen, -1);
            waiters_.fetch_sub(1);
        }
    }

    void unlock()
    {
        owner_.store(0);
        // A child's count may hold its parent's other threads, which only
        // costs it a wake for none.
        if (waiters_.load() != 0) {
            wakes_.fetch_add(1);
            forkgate_detail::wake(wakes_, 1);
        }
    }

    // The fork handlers' parts (see forkSafeHandlers): whether the fork
    // took the lock, which it lets go after.
    bool beforeFork()
    {
        if (ownedHere())
            return false;
        lock();
        return true;
    }

private:
    static constexpr int kSpins = 100;

    bool ownedHere() const { return owner_.load(std::memory_order_relaxed) == forkgate_detail::thisThread(); }

    // The owning thread's id, 0 while free.
    std::atomic<uintptr_t> owner_{0};
    // The futex word a waiter sleeps on, and the threads that may sleep.
    std::atomic<uint32_t> wakes_{0};
    std::atomic<uint32_t> waiters_{0};
};

namespace forklock_detail {
template <ForkSafeMutex& (*Lock)()>
struct Handlers {
    static inline thread_local ForkCounts counts;
    static void prepare()
    {
        ForkCounts& c = counts;
        const unsigned level = c.begin();
        c.mark(level, Lock().beforeFork());
    }
    static void after()
    {
        ForkCounts& c = counts;
        if (c.marked(c.made()))
            Lock().unlock();
        c.done();
    }
};
} // namespace forklock_detail

// Registers the fork handlers of the lock that `Lock` returns; the value of
// pthread_atfork.  Call it once, at the load of the library that owns the
// lock: handlers run in the reverse order of their registration before a
// fork, so a library's locks are taken before those of the libraries it
// calls.  `Lock` runs here first, so that what it makes on its first call
// is made at the load and never in a fork's handler.
template <ForkSafeMutex& (*Lock)()>
int forkSafeHandlers()
{
    (void)Lock();
    using H = forklock_detail::Handlers<Lock>;
    return pthread_atfork(H::prepare, H::after, H::after);
}

} // namespace qtk

#endif // QTK_FORKLOCK_H

// A process-wide lock that a host's fork never leaves held by a thread the
// child does not have, for the stand-ins' short leaf locks: held over a few
// memory operations, never across a wait, a file call, a call back into the
// host or another such lock.
//
// Fork handlers take the lock before the fork and let it go after it, in
// the parent and in the child, so the child finds it free and what it guards
// whole, as no thread was changing it at the fork.  A fork in a thread that
// holds the lock or waits for it (from a signal handler that interrupted
// that thread, or nested in another fork of that thread) does not wait on
// itself: the child keeps the lock as it was.  Header only: each library
// that uses it registers its own handlers, which glibc drops when that
// library is unloaded.
#ifndef QTK_FORKLOCK_H
#define QTK_FORKLOCK_H

#include <atomic>
#include <pthread.h>

namespace qtk {

namespace forklock_detail {

// The fork-safe locks this thread is taking or holds, in the order taken.
// Written with signal fences, so that a fork from a signal handler sees
// what the code it interrupted holds.  Deeper nesting than the table goes
// unrecorded, which only a fork from a signal handler could notice.
constexpr unsigned kMaxHeld = 8;
struct HeldLocks {
    const void* lock[kMaxHeld];
    unsigned count;
};

inline HeldLocks& heldHere()
{
    static thread_local HeldLocks held;
    return held;
}

} // namespace forklock_detail

class ForkSafeMutex {
public:
    constexpr ForkSafeMutex() = default;
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock()
    {
        forklock_detail::HeldLocks& held = heldHere();
        if (held.count < forklock_detail::kMaxHeld)
            held.lock[held.count] = this;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        ++held.count;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        (void)pthread_mutex_lock(&mutex_);
    }

    void unlock()
    {
        (void)pthread_mutex_unlock(&mutex_);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        forget();
    }

    // The fork handlers' parts (see forkSafeHandlers).
    void beforeFork()
    {
        if (heldByThisThread()) {
            if (forkHolds_ > 0)
                ++forkHolds_;
            return;
        }
        lock();
        forkHolds_ = 1;
    }

    void afterFork()
    {
        if (!heldByThisThread() || forkHolds_ == 0)
            return;
        if (--forkHolds_ == 0)
            unlock();
    }

private:
    static forklock_detail::HeldLocks& heldHere() { return forklock_detail::heldHere(); }

    static unsigned recorded(const forklock_detail::HeldLocks& held)
    {
        return held.count < forklock_detail::kMaxHeld ? held.count : forklock_detail::kMaxHeld;
    }

    bool heldByThisThread() const
    {
        const forklock_detail::HeldLocks& held = heldHere();
        for (unsigned i = 0; i < recorded(held); ++i)
            if (held.lock[i] == this)
                return true;
        return false;
    }

    // Drops this lock's entry, the latest if there are several.
    void forget()
    {
        forklock_detail::HeldLocks& held = heldHere();
        const unsigned top = recorded(held);
        unsigned at = top;
        while (at > 0 && held.lock[at - 1] != this)
            --at;
        for (unsigned i = at; at > 0 && i < top; ++i)
            held.lock[i - 1] = held.lock[i];
        std::atomic_signal_fence(std::memory_order_seq_cst);
        --held.count;
    }

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    // Forks under way in the holding thread that took the lock for
    // themselves; only that thread changes it.
    unsigned forkHolds_ = 0;
};

// Registers the fork handlers of the lock that `Lock` returns; the value of
// pthread_atfork.  Call it once, at the load of the library that owns the
// lock: handlers run in the reverse order of their registration before a
// fork, so a library's locks are taken before those of the libraries it
// calls.
template <ForkSafeMutex& (*Lock)()>
int forkSafeHandlers()
{
    return pthread_atfork([] { Lock().beforeFork(); }, [] { Lock().afterFork(); }, [] { Lock().afterFork(); });
}

} // namespace qtk

#endif // QTK_FORKLOCK_H

// What the token holds in a process, and what a child forked from it does
// with that.
//
// A child that a host forks without exec shares the open files of its
// parent: a flock(2) taken through one of them is the child's as much as the
// parent's, and is held as long as either keeps a copy.  So every descriptor
// the token keeps beyond one system call (the folder's lock file, the stamps
// of the token files, the claims of a commit and the stream written through
// one, and the looks that flock a temporary for a moment) is held here,
// opened and noted, and forgotten and closed, each as one step that no fork
// comes between, and a pthread_atfork child handler closes the child's
// copies of them at the fork, without unlocking anything: the parent's locks
// stay the parent's, and end with it.  The same handler marks the module
// uninitialised and forgets the token, its sessions and the process's hold
// on the folder lock and of a held temporary, without waiting on or
// releasing any lock a thread of the parent held: a child that uses the
// token starts it afresh at its own C_Initialize.  glibc removes the
// handlers when the library is unloaded.
#ifndef TNDPKCS11_FORK_H
#define TNDPKCS11_FORK_H

#include <cstdint>
#include <sys/types.h>

// Registers the fork handlers, once for the process; every call after the
// first does nothing.
void TNDCKIWatchForks();

// Notes a descriptor the token keeps open, for a forked child to close
// (TNDCKIWatchForks included).  Take it inside a TNDCKIForkGate with the
// open, so that no fork comes in between.  A full table leaves it unnoted.
void TNDCKIHoldDescriptor(int fd);

// Forgets a held descriptor; call it inside a TNDCKIForkGate with the
// close that follows, so that a child never closes a number the host has
// been given again, and no fork comes in between.
void TNDCKIReleaseDescriptor(int fd);

// open(2) and TNDCKIHoldDescriptor as one step under the gate: the
// descriptor, or -1 with errno set.  `flags` must keep the open from
// blocking (O_NONBLOCK where a FIFO may stand in the file's place).
[[nodiscard]] int TNDCKIOpenHeldDescriptor(const char* path, int flags, mode_t mode = 0);

// TNDCKIReleaseDescriptor and close(2) as one step under the gate.
void TNDCKICloseHeldDescriptor(int fd);

// Keeps forks out while it lives, for an open or a close and the note of
// its descriptor: a section of the token's fork gate (qtk_forkgate.h).
// Nothing inside may block, but the file call itself: a fork waits for the
// other threads' gates at most 2 s (a stalled network folder holds the
// host's forks that long), and a child made past that wait starts the
// token afresh like any other, keeping at most that open's descriptor
// (close-on-exec).  A fork from a signal handler of a thread inside a gate
// (an open it interrupted) waits for no one, and its child may keep the
// descriptor of that open, never a noted one.  A gate taken in the parent
// of this process releases nothing.
class TNDCKIForkGate {
public:
    TNDCKIForkGate();
    ~TNDCKIForkGate();
    TNDCKIForkGate(const TNDCKIForkGate&) = delete;
    TNDCKIForkGate& operator=(const TNDCKIForkGate&) = delete;

private:
    bool entered_;
};

// Points of the gate and of a fork, for the test hook.
enum class TNDCKIForkPoint {
    ForkWaitsForGates, // a fork is about to wait for another thread's gated section
    ForkProceeds,      // the gate's part of a fork is done: the fork is made next
    GateRecorded,      // a gate counted itself and is about to look for a fork under way
    GateShut,          // a gate found a fork under way: it takes its count back and waits
};

// Test hook: called at each point on the thread at it, also inside the fork
// handlers, with the thread's signals blocked there and in a fork from a
// signal handler, so it does only what is safe there.  Null (the default)
// for none.  For tests only.
using TNDCKIForkHook = void (*)(TNDCKIForkPoint point);
void TNDCKISetForkHook(TNDCKIForkHook hook);

// For tests: the longest a fork waits for other threads' gates, in
// milliseconds; negative restores the default.
void TNDCKISetForkWaitBound(long milliseconds);

// A number that changes in a child at every fork: a guard taken under
// another number was taken in the parent, and releases nothing.
[[nodiscard]] uint64_t TNDCKIForkEpoch();

// The child's part of the fork handler, beside the descriptors: each forgets
// its own state as above.  Defined with that state.
void TNDCKIForgetFolderLockInChild();
void TNDCKIForgetModuleInChild();
void TNDCKIForgetHeldTemporaryInChild();
// The thread that forked may be inside a change of several objects: that
// change is the parent's, and the child's copy of it commits and undoes
// nothing.
void TNDCKIForgetChangeInChild();

#endif // TNDPKCS11_FORK_H

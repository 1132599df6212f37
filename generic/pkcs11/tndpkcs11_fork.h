// What the token holds in a process, and what a child forked from it does
// with that.
//
// A child that a host forks without exec shares the open files of its
// parent: a flock(2) taken through one of them is the child's as much as the
// parent's, and is held as long as either keeps a copy.  So every descriptor
// the token keeps beyond one system call (the folder's lock file, the stamps
// of the token files, the claims of a commit and the stream written through
// one) is held here, and a pthread_atfork child handler closes the child's
// copies of them at the fork, without unlocking anything: the parent's locks
// stay the parent's, and end with it.  The same handler marks the module
// uninitialised and forgets the token, its sessions and the process's hold
// on the folder lock, without waiting on or releasing any lock a thread of
// the parent held: a child that uses the token starts it afresh at its own
// C_Initialize.  glibc removes the handlers when the library is unloaded.
#ifndef TNDPKCS11_FORK_H
#define TNDPKCS11_FORK_H

#include <cstdint>

// Registers the fork handlers, once for the process; every call after the
// first does nothing.
void TNDCKIWatchForks();

// Notes a descriptor the token keeps open, for a forked child to close
// (TNDCKIWatchForks included).  Take it inside a TNDCKIForkGate with the
// open, so that no fork comes in between.  A full table leaves it unnoted.
void TNDCKIHoldDescriptor(int fd);

// Forgets a held descriptor; call it before the descriptor is closed, so
// that a child never closes a number the host has been given again.
void TNDCKIReleaseDescriptor(int fd);

// TNDCKIReleaseDescriptor, then close(2).
void TNDCKICloseHeldDescriptor(int fd);

// Keeps forks out while it lives, for an open and the TNDCKIHoldDescriptor
// of what it opened: nothing inside may block.
class TNDCKIForkGate {
public:
    TNDCKIForkGate();
    ~TNDCKIForkGate();
    TNDCKIForkGate(const TNDCKIForkGate&) = delete;
    TNDCKIForkGate& operator=(const TNDCKIForkGate&) = delete;
};

// A number that changes in a child at every fork: a guard taken under
// another number was taken in the parent, and releases nothing.
[[nodiscard]] uint64_t TNDCKIForkEpoch();

// The child's part of the fork handler, beside the descriptors: each forgets
// its own state as above.  Defined with that state.
void TNDCKIForgetFolderLockInChild();
void TNDCKIForgetModuleInChild();

#endif // TNDPKCS11_FORK_H

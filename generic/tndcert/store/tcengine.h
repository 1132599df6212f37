// The certificate-store engine's process-wide lock.  ORB requests arrive on
// several threads and the SSL services call the engine in-process, so every
// TndCertImpl method, and every engine function another subsystem calls,
// holds this lock while it runs.  It is recursive: a method may call engine
// functions that take it again.  Nothing outside the library is called
// while it is held.
//
// Where a token call of the engine waits for a temporary another process
// holds, the lock is let go wholly for the wait and taken back at the same
// depth after it, so that other threads' calls go on meanwhile; what such a
// call may be using is not freed until it is back (tc_engineCallsWaiting).
// A store call's token calls share one bound for such waits
// (TNDCKIWaitBudget): a call that finds temporaries held again and again,
// or runs a change again after each refusal, waits no longer in all than one
// token call would.
// A child forked without exec finds the lock free, and the store about to
// start its token again (tc_forgetTokenContextInChild).
#ifndef TCENGINE_H
#define TCENGINE_H

#include "tndpkcs11_recovery.h"

void tc_engineLock();
void tc_engineUnlock();

// Holds the engine lock for a scope: one store call, whose waits in the
// token share one bound.
class TcEngineLock {
public:
    TcEngineLock() { tc_engineLock(); }
    ~TcEngineLock() { tc_engineUnlock(); }
    TcEngineLock(const TcEngineLock &) = delete;
    TcEngineLock &operator=(const TcEngineLock &) = delete;

private:
    TNDCKIWaitBudget budget_;
};

// Whether a call is in the token's wait, the lock let go.  Its stack may
// point into the engine's state.
bool tc_engineCallsWaiting();

// Whether a thread is in tc_engineAwaitWaitingCalls, waiting for them.
bool tc_engineReleaseWaiting();

// With the lock held: lets it go until no call is in the token's wait, and
// takes it back at the same depth.  For the release of what such a call may
// be using.  Meanwhile new calls wait; calls back from a wait go on.
void tc_engineAwaitWaitingCalls();

#endif  // TCENGINE_H

// The engine lock (see the header): a recursive lock that knows its owner
// and depth, so that a token wait can let it go wholly and take it back.
#include "tcengine.h"

#include "tctoken.h"
#include "tndpkcs11_waithooks.h"

#include <pthread.h>

namespace {

// The lock's state, under `guard`; `changed` is signalled at every change.
// Plain pthread objects, so that a forked child can start them afresh.
pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
bool held = false;
pthread_t owner;
unsigned depth = 0;
unsigned waitingCalls = 0;  // calls in the token's wait, the lock let go
// Threads in tc_engineAwaitWaitingCalls: new calls wait for them, so that
// calls that keep beginning token waits cannot hold a release off; calls
// coming back from a wait still take the lock.
unsigned awaiting = 0;

// The depth this thread let go for the token's wait; 0 when it let nothing.
thread_local unsigned depthLetGo = 0;

pthread_once_t startOnce = PTHREAD_ONCE_INIT;

bool heldHere() { return held && pthread_equal(owner, pthread_self()); }

// Waits under `guard` until the lock is free, then takes it at `at`.
void takeAt(unsigned at) {
    while (held) (void)pthread_cond_wait(&changed, &guard);
    held = true;
    owner = pthread_self();
    depth = at;
}

// Under `guard`: lets the lock go, whatever its depth; returns the depth.
unsigned letGo() {
    const unsigned was = depth;
    held = false;
    depth = 0;
    (void)pthread_cond_broadcast(&changed);
    return was;
}

void beforeTokenWait() {
    (void)pthread_mutex_lock(&guard);
    if (heldHere()) {
        depthLetGo = letGo();
        ++waitingCalls;
    }
    (void)pthread_mutex_unlock(&guard);
}

void afterTokenWait() {
    if (depthLetGo == 0) return;
    (void)pthread_mutex_lock(&guard);
    takeAt(depthLetGo);
    depthLetGo = 0;
    --waitingCalls;
    (void)pthread_cond_broadcast(&changed);
    (void)pthread_mutex_unlock(&guard);
}

const TNDCKIWaitHooks kTokenWaitHooks{beforeTokenWait, afterTokenWait};

// A child forked without exec runs this alone, before anything else: no
// thread of the parent's is left to let the lock go or to come back from a
// wait.  The forking thread keeps what it held itself.
void inChildAfterFork() {
    guard = PTHREAD_MUTEX_INITIALIZER;
    changed = PTHREAD_COND_INITIALIZER;
    waitingCalls = depthLetGo ? 1 : 0;
    awaiting = 0;
    if (!heldHere()) {
        held = false;
        depth = 0;
    }
    tc_forgetTokenContextInChild();
}

void start() {
    TNDCKISetWaitHooks(&kTokenWaitHooks);
    (void)pthread_atfork(nullptr, nullptr, inChildAfterFork);
}

}  // namespace

void tc_engineLock() {
    (void)pthread_once(&startOnce, start);
    (void)pthread_mutex_lock(&guard);
    if (heldHere()) {
        ++depth;
    } else {
        while (held || awaiting > 0) (void)pthread_cond_wait(&changed, &guard);
        takeAt(1);
    }
    (void)pthread_mutex_unlock(&guard);
}

void tc_engineUnlock() {
    (void)pthread_mutex_lock(&guard);
    if (heldHere() && --depth == 0) (void)letGo();
    (void)pthread_mutex_unlock(&guard);
}

bool tc_engineCallsWaiting() {
    (void)pthread_mutex_lock(&guard);
    const bool any = waitingCalls > 0;
    (void)pthread_mutex_unlock(&guard);
    return any;
}

bool tc_engineReleaseWaiting() {
    (void)pthread_mutex_lock(&guard);
    const bool any = awaiting > 0;
    (void)pthread_mutex_unlock(&guard);
    return any;
}

void tc_engineAwaitWaitingCalls() {
    (void)pthread_mutex_lock(&guard);
    if (heldHere() && waitingCalls > 0) {
        ++awaiting;
        const unsigned mine = letGo();
        while (waitingCalls > 0 || held) (void)pthread_cond_wait(&changed, &guard);
        takeAt(mine);
        --awaiting;
        (void)pthread_cond_broadcast(&changed);
    }
    (void)pthread_mutex_unlock(&guard);
}

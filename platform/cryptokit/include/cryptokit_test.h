/*
 * libcryptokit's test seam: a hook called at points of the toolkit's calls
 * and of a host's fork, and the fork's longest wait.  For tests only.
 */
#ifndef CRYPTOKIT_TEST_H
#define CRYPTOKIT_TEST_H

#include "cryptokit.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    /* inside a call, about to build an RSA key in the crypto library */
    CRYPTOKIT_POINT_KEY_DECODING = 1,
    /* a call's work is done: it is about to let forks in again */
    CRYPTOKIT_POINT_CALL_ENDS = 2,
    /* a fork is about to wait for another thread's call to end */
    CRYPTOKIT_POINT_FORK_WAITS = 3,
    /* a thread's first call claimed its slot, not yet noted as the thread's */
    CRYPTOKIT_POINT_SLOT_CLAIMED = 4,
    /* a call counted itself and is about to look for a fork under way */
    CRYPTOKIT_POINT_CALL_RECORDED = 5,
    /* a call found a fork under way: it takes its count back and waits */
    CRYPTOKIT_POINT_CALL_SHUT = 6,
    /* a call is at a safe point (the surrender callback, the host's
       allocator): a fork does not wait for it meanwhile */
    CRYPTOKIT_POINT_SAFE_POINT = 7,
    /* a fork's wait is over: the fork is made next */
    CRYPTOKIT_POINT_FORK_PROCEEDS = 8
} CRYPTOKIT_TEST_POINT;

/* Called on the thread at the point, also inside a fork's handler: it does
 * only what is safe there.  Null (the default) for none. */
typedef void (*CRYPTOKIT_TEST_HOOK)(CRYPTOKIT_TEST_POINT point);
CRYPTOKIT_API void CryptokitSetTestHook(CRYPTOKIT_TEST_HOOK hook);

/* The longest a fork waits for other threads' calls, in milliseconds; a
 * negative value restores the default (2000). */
CRYPTOKIT_API void CryptokitSetForkWaitBound(long milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTOKIT_TEST_H */

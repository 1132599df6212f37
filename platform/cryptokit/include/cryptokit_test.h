/*
 * libcryptokit's test seam: a hook called at points of the toolkit's calls
 * and of a host's fork.  For tests only.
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
    /* a fork is about to wait for other threads' calls to end */
    CRYPTOKIT_POINT_FORK_WAITS = 3
} CRYPTOKIT_TEST_POINT;

/* Called on the thread at the point, also inside a fork's handler: it does
 * only what is safe there.  Null (the default) for none. */
typedef void (*CRYPTOKIT_TEST_HOOK)(CRYPTOKIT_TEST_POINT point);
CRYPTOKIT_API void CryptokitSetTestHook(CRYPTOKIT_TEST_HOOK hook);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTOKIT_TEST_H */

/*
 * liborvrlx's test seam: a hook called inside the sections of the layer's
 * process-wide locks.  For tests only.
 */
#ifndef RLX_TEST_H
#define RLX_TEST_H

#include "rlx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    /* rlx_init, holding the state's lock */
    RLX_TEST_POINT_STATE = 1,
    /* rlx_get_comp_str, holding the lock of the texts handed out */
    RLX_TEST_POINT_TEXTS = 2
} RLX_TEST_POINT;

/* Called on the calling thread at the point, with the lock held.  Null (the
 * default) for none. */
typedef void (*RLX_TEST_HOOK)(RLX_TEST_POINT point);
RLX_API void rlx_set_test_hook(RLX_TEST_HOOK hook);

#ifdef __cplusplus
}
#endif

#endif /* RLX_TEST_H */

/*
 * liborvcc's test seam: a hook called inside the sections of the ORB's
 * process-wide locks.  For tests only.
 */
#ifndef ORV_TEST_H
#define ORV_TEST_H

#include "orv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum OrvTestPoint {
    /* OrvMemory__alloc of a block with a parent, holding the blocks' links */
    ORV_TEST_POINT_LINKS = 1,
    /* the lookup of an in-process name, holding the registry */
    ORV_TEST_POINT_REGISTRY = 2
} OrvTestPoint;

/* Called on the calling thread at the point, with the lock held.  Null
 * (the default) for none. */
typedef void (*OrvTestHook)(OrvTestPoint point);
ORV_API void OrvHost_setTestHook(OrvTestHook hook);

#ifdef __cplusplus
}
#endif

#endif /* ORV_TEST_H */

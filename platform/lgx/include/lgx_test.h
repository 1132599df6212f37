/*
 * liborvlgx's test seam: a hook called inside the section of the product
 * selection's lock.  For tests only.
 */
#ifndef LGX_TEST_H
#define LGX_TEST_H

#include "lgx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the thread of lgx_set_productenvvars with the selection's lock
   held.  Null (the default) for none. */
typedef void (*lgx_test_hook)(void);
LGX_API void lgx_set_test_hook(lgx_test_hook hook);

#ifdef __cplusplus
}
#endif

#endif /* LGX_TEST_H */

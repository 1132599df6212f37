/*
 * The stand-ins' test seam: a hook each layer calls on the calling thread
 * inside the section of one of its fork-safe process-wide locks, with the
 * lock held, naming the section by its point.  Null (the default) for
 * none.  Each layer's setter is its own library's.  For tests only.
 */
#ifndef QTK_LOCKTEST_H
#define QTK_LOCKTEST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QtkLockPoint {
    /* liborvcc: OrvMemory__alloc of a block with a parent, holding the blocks' links */
    QTK_LOCK_POINT_ORB_LINKS = 1,
    /* liborvcc: the lookup of an in-process name, holding the registry */
    QTK_LOCK_POINT_ORB_REGISTRY = 2,
    /* liborvrlx: rlx_init, holding the state's lock */
    QTK_LOCK_POINT_RLX_STATE = 3,
    /* liborvrlx: rlx_get_comp_str, holding the lock of the texts handed out */
    QTK_LOCK_POINT_RLX_TEXTS = 4,
    /* liborvlgx: lgx_set_productenvvars, holding the product selection's lock */
    QTK_LOCK_POINT_LGX_SELECTION = 5
} QtkLockPoint;

typedef void (*QtkLockTestHook)(QtkLockPoint point);

#define QTK_LOCKTEST_API __attribute__((visibility("default")))
QTK_LOCKTEST_API void OrvHost_setTestHook(QtkLockTestHook hook); /* liborvcc */
QTK_LOCKTEST_API void rlx_set_test_hook(QtkLockTestHook hook);   /* liborvrlx */
QTK_LOCKTEST_API void lgx_set_test_hook(QtkLockTestHook hook);   /* liborvlgx */

#ifdef __cplusplus
}

#include <atomic>

namespace qtk {

// A layer's hook, behind its setter.
class LockTestHook {
public:
    void set(QtkLockTestHook hook) { hook_.store(hook, std::memory_order_release); }
    void at(QtkLockPoint point) const
    {
        if (QtkLockTestHook hook = hook_.load(std::memory_order_acquire))
            hook(point);
    }

private:
    std::atomic<QtkLockTestHook> hook_{nullptr};
};

} // namespace qtk
#endif

#endif /* QTK_LOCKTEST_H */

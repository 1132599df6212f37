// The stand-ins' lock test hook (qtk_locktest.h) for ForkWhileInside: it
// holds the entering thread inside the section of one lock.
#ifndef QEL_TESTS_LOCK_HOLD_H
#define QEL_TESTS_LOCK_HOLD_H

#include "child.h"
#include "qtk_locktest.h"

#include <atomic>

namespace qeltest {

// The point at which HoldAtPoint holds the entering thread.
inline std::atomic<int> held_point{0};

// Holds the entering thread at held_point (HoldInSection); passes others.
inline void HoldAtPoint(QtkLockPoint point) {
    if (point == held_point.load()) HoldInSection();
}

}  // namespace qeltest

#endif  // QEL_TESTS_LOCK_HOLD_H

// The hooks around an entry point's wait (see the header).
#include "tndpkcs11_waithooks.h"

#include <atomic>

namespace {

std::atomic<const TNDCKIWaitHooks*> waitHooks{nullptr};

} // namespace

void TNDCKISetWaitHooks(const TNDCKIWaitHooks* hooks)
{
    waitHooks.store(hooks);
}

const TNDCKIWaitHooks* TNDCKICurrentWaitHooks()
{
    return waitHooks.load();
}

// The pointer is read once and kept, so before and after come from the same hooks even if
// TNDCKISetWaitHooks registers others during the wait.
TNDCKIAroundWait::TNDCKIAroundWait() : hooks_(waitHooks.load())
{
    // Either function may be null and is then skipped.
    if (hooks_ != nullptr && hooks_->before != nullptr)
        hooks_->before();
}

TNDCKIAroundWait::~TNDCKIAroundWait()
{
    if (hooks_ != nullptr && hooks_->after != nullptr)
        hooks_->after();
}

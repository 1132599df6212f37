// Environment lookup, product selection and product home.
#include "lgx.h"
#include "qtk_locktest.h"
#include "qtk_forklock.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// One product selection.  Selections are never freed, so the text handed out
// by lgx_get_productname_envvar stays valid after a later selection; each
// keeps its predecessor, so all of them stay reachable.
struct Selection {
    char envvar[LGX_MAX_PRODUCT_NAME + 1];
    char product[LGX_MAX_PRODUCT_NAME + 1];
    const Selection* previous;
};

std::atomic<const Selection*> currentSelection{nullptr};
// Taken around a host's fork: a child's token may select its product again.
qtk::ForkSafeMutex& selectionLock()
{
    static qtk::ForkSafeMutex lock;
    return lock;
}
const int selectionLockWatched = qtk::forkSafeHandlers<selectionLock>();

qtk::LockTestHook testHook;

bool validName(const char* name)
{
    if (name == nullptr)
        return false;
    size_t len = std::strlen(name);
    return len > 0 && len <= LGX_MAX_PRODUCT_NAME;
}

// Copies `value` with its NUL into buffer when it fits.
int copyValue(char* buffer, size_t size, const char* value)
{
    size_t len = std::strlen(value);
    if (len >= size) {
        buffer[0] = '\0';
        return -2;
    }
    std::memcpy(buffer, value, len + 1);
    return static_cast<int>(len);
}

} // namespace

extern "C" {

void lgx_set_test_hook(QtkLockTestHook hook)
{
    testHook.set(hook);
}

int lgxgetenv(char* buffer, size_t size, const char* name)
{
    if (buffer == nullptr || size == 0 || name == nullptr)
        return -1;
    const char* value = std::getenv(name);
    if (value == nullptr) {
        buffer[0] = '\0';
        return -1;
    }
    return copyValue(buffer, size, value);
}

const char* lgx_get_productname_envvar(void)
{
    const Selection* sel = currentSelection.load(std::memory_order_acquire);
    return sel != nullptr ? sel->envvar : "";
}

int lgx_set_productenvvars(const char* envvar, const char* product)
{
    if (!validName(envvar) || !validName(product))
        return -1;
    std::lock_guard<qtk::ForkSafeMutex> guard(selectionLock());
    testHook.at(QTK_LOCK_POINT_LGX_SELECTION);
    const Selection* old = currentSelection.load(std::memory_order_relaxed);
    if (old != nullptr && std::strcmp(old->envvar, envvar) == 0 &&
        std::strcmp(old->product, product) == 0)
        return 0;
    auto* sel = new (std::nothrow) Selection{};
    if (sel == nullptr)
        return -1;
    std::strcpy(sel->envvar, envvar); // lengths checked by validName
    std::strcpy(sel->product, product);
    sel->previous = old;
    currentSelection.store(sel, std::memory_order_release);
    return 0;
}

int lgx_home(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return -1;
    buffer[0] = '\0';
    const char* envvar = lgx_get_productname_envvar();
    if (envvar[0] == '\0')
        return -1;
    int len = lgxgetenv(buffer, size, envvar);
    return len > 0 ? len : -1;
}

} // extern "C"

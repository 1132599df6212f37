// Starting, sharing and stopping contexts.
#include "internal.h"

#include <atomic>
#include <cstring>

namespace rlx {

// Keeps the process-wide state and the contexts in it. rlx_init checks its arguments and builds a
// context before it takes the lock, then files it under a new handle. A context made while there
// is no common one becomes the common context, which rlx_get_comn_ctx hands out with one more
// reference. Each such reference needs its own rlx_exit, and the last of them removes the context.
State &state() {
    static State *the_state = new State;  // lives as long as the process
    return *the_state;
}

namespace {

// A child's store starts the layer, or asks it for texts, with the state
// its parent's threads were using.
qtk::ForkSafeMutex &state_mutex() { return state().mutex; }
const int kStateWatched = qtk::forkSafeHandlers<state_mutex>();

qtk::LockTestHook test_hook;

bool valid_table(const RLX_INIT_TABLE &table) {
    if (table.length != 0 && table.length != RLX_INIT_TABLE_LENGTH) return false;
    if (table.reserved1 != 0 || table.reserved2 != 0 || table.reserved8 || table.reserved9 ||
        table.reserved11)
        return false;
    // The memory upcalls come as all three or none: alloc and free without realloc are refused.
    const bool any_memory = table.alloc || table.free || table.realloc;
    const bool all_memory = table.alloc && table.free && table.realloc;
    if (any_memory != all_memory) return false;
    // The negations turn the pointers into booleans, so one transport upcall without the other is
    // refused. Neither is accepted, since a session can be given its own.
    if (!table.read != !table.write) return false;
    return true;
}

}  // namespace

void test_point(QtkLockPoint point) { test_hook.at(point); }

}  // namespace rlx

using namespace rlx;

extern "C" void rlx_set_test_hook(QtkLockTestHook hook) { test_hook.set(hook); }

extern "C" RLX_API int rlx_init(RLX_CTX parent, uint32_t version, const RLX_INIT_TABLE *table,
                                RLX_CTX *context, RLX_ERROR *error) {
    if (!table || !context || parent != 0) return fail(error, RLX_ERR_ARGUMENT);
    if (version != RLX_VERSION) return fail(error, RLX_ERR_VERSION);
    if (!valid_table(*table)) return fail(error, RLX_ERR_INIT_TABLE);
    std::shared_ptr<Context> fresh(new (std::nothrow) Context);
    if (!fresh) return fail(error, RLX_ERR_MEMORY);
    fresh->upcalls = *table;

    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    test_point(QTK_LOCK_POINT_RLX_STATE);
    RLX_CTX handle = s.contexts.add(std::move(fresh));
    if (handle == 0) return fail(error, RLX_ERR_MEMORY);
    if (s.common == 0) s.common = handle;
    *context = handle;
    return succeed(error);
}

extern "C" RLX_API int rlx_exit(RLX_CTX context, uint32_t, RLX_ERROR *error) {
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    std::shared_ptr<Context> ctx = s.contexts.find(context);
    if (!ctx) return fail(error, RLX_ERR_HANDLE);
    // With two holders 2 becomes 1 and the handle stays live; the next call goes from 1 to 0 and
    // removes it.
    if (--ctx->references > 0) return succeed(error);
    // Cleared so that a later rlx_init can become the common context.
    if (s.common == context) s.common = 0;
    s.contexts.remove(context);
    return succeed(error);
}

extern "C" RLX_API int rlx_get_comn_ctx(RLX_CTX *context, RLX_ERROR *error) {
    if (!context) return fail(error, RLX_ERR_ARGUMENT);
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    // With no common context this looks up 0, which is not found because a handle's kind bits are
    // nonzero.
    std::shared_ptr<Context> ctx = s.contexts.find(s.common);
    if (!ctx) return fail(error, RLX_ERR_NO_COMMON_CONTEXT);
    if (ctx->references == UINT32_MAX) return fail(error, RLX_ERR_REFERENCES);
    ++ctx->references;
    *context = s.common;
    return succeed(error);
}

extern "C" RLX_API int rlx_register_pkcs11_module(const char *name, const void *function_list, RLX_ERROR *error) {
    if (!name || !function_list || std::strlen(name) > 255) return fail(error, RLX_ERR_ARGUMENT);
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    try {
        // Keeps the pointer alone, so the list must outlive its use. Registering a name again
        // replaces its list.
        s.modules[name] = function_list;
    } catch (const std::bad_alloc &) {
        return fail(error, RLX_ERR_MEMORY);
    }
    return succeed(error);
}

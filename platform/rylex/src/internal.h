// The layer's tables and the helpers every call shares.
#ifndef RLX_INTERNAL_H
#define RLX_INTERNAL_H

#include "rlx.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace rlx {

// The kind of object a handle names, kept in its top four bits so that a
// handle of one kind is never taken for another.
enum class HandleKind : uint32_t { kContext = 1, kProfile = 2, kSession = 3 };

constexpr uint32_t kHandleKindShift = 28;
constexpr uint32_t kHandleSerialMask = (uint32_t{1} << kHandleKindShift) - 1;

// Objects of one kind under 32-bit handles.  Serial numbers count up and
// wrap, skipping those in use, so a handle is not given out again soon
// after its object ended.  The caller holds the layer's mutex.
template <class T, HandleKind Kind>
class HandleTable {
public:
    // The new object's handle, or 0 when the table is full or memory ran out.
    uint32_t add(std::unique_ptr<T> object) {
        if (objects_.size() >= kHandleSerialMask) return 0;
        uint32_t handle = 0;
        do {
            next_serial_ = next_serial_ >= kHandleSerialMask ? 1 : next_serial_ + 1;
            handle = (static_cast<uint32_t>(Kind) << kHandleKindShift) | next_serial_;
        } while (objects_.count(handle) != 0);
        try {
            objects_.emplace(handle, std::move(object));
        } catch (const std::bad_alloc &) {
            return 0;
        }
        return handle;
    }

    T *find(uint32_t handle) const {
        auto it = objects_.find(handle);
        return it != objects_.end() ? it->second.get() : nullptr;
    }

    void remove(uint32_t handle) { objects_.erase(handle); }

private:
    std::unordered_map<uint32_t, std::unique_ptr<T>> objects_;
    uint32_t next_serial_ = 0;
};

// A context: its upcalls and who holds it.
struct Context {
    RLX_INIT_TABLE upcalls{};
    uint32_t references = 1;
};

struct State {
    std::mutex mutex;
    HandleTable<Context, HandleKind::kContext> contexts;
    RLX_CTX common = 0;  // the common context, 0 while there is none
};

// The process's one state.
State &state();

// The predefined profiles, ended by an entry whose name is null.
const RLX_PREDEF_PROFILE *predefined_profiles();
// The description of a predefined profile's desc_id, or null.
const char *profile_description(int32_t desc_id);

inline int succeed(RLX_ERROR *error) {
    if (error) *error = RLX_ERROR{};
    return 1;
}

inline int fail(RLX_ERROR *error, int32_t rlxerr) {
    if (error) *error = RLX_ERROR{rlxerr, 0, 0, 0};
    return 0;
}

}  // namespace rlx

#endif  // RLX_INTERNAL_H

// Context properties: one table row per identifier.
#include "internal.h"

#include <cstring>

namespace rlx {

namespace {

// Reads a property into a buffer of exactly `length` bytes.
using Getter = void (*)(const Context &, void *value);

struct Property {
    uint32_t id;
    uint32_t length;
    Getter get;  // every property so far is read-only
};

void get_predefined_profiles(const Context &, void *value) {
    const RLX_PREDEF_PROFILE *list = predefined_profiles();
    std::memcpy(value, &list, sizeof list);
}

void get_domestic(const Context &, void *value) {
    const int32_t domestic = 1;
    std::memcpy(value, &domestic, sizeof domestic);
}

void get_entrust_ready(const Context &, void *value) {
    const int32_t ready = 0;
    std::memcpy(value, &ready, sizeof ready);
}

const Property kProperties[] = {
    {RLX_PROP_PREDEF_PROFILES, sizeof(const RLX_PREDEF_PROFILE *), get_predefined_profiles},
    {RLX_PROP_DOMESTIC, sizeof(int32_t), get_domestic},
    {RLX_PROP_ENTRUSTREADY, sizeof(int32_t), get_entrust_ready},
};

const Property *find_property(uint32_t id) {
    for (const Property &p : kProperties)
        if (p.id == id) return &p;
    return nullptr;
}

}  // namespace

}  // namespace rlx

using namespace rlx;

extern "C" RLX_API int rlx_property(RLX_CTX context, uint32_t mode, uint32_t id, void *value, uint32_t length,
                                    uint32_t *out_length, RLX_ERROR *error) {
    if (mode != RLX_MODE_GET && mode != RLX_MODE_SET) return fail(error, RLX_ERR_MODE);
    if (!value) return fail(error, RLX_ERR_ARGUMENT);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Context *ctx = s.contexts.find(context);
    if (!ctx) return fail(error, RLX_ERR_HANDLE);
    const Property *property = find_property(id);
    if (!property) return fail(error, RLX_ERR_PROPERTY);
    if (mode == RLX_MODE_SET) return fail(error, RLX_ERR_READ_ONLY);
    if (length != property->length) return fail(error, RLX_ERR_VALUE_LENGTH);
    property->get(*ctx, value);
    if (out_length) *out_length = property->length;
    return succeed(error);
}

// Context properties: one table row per identifier.
#include "internal.h"

#include <cstdio>
#include <cstring>

namespace rlx {

namespace {

// Reads a property into a buffer of exactly `length` bytes.
using Getter = void (*)(const Context &, void *value);
// Writes one; false for a value it does not take.
using Setter = bool (*)(Context &, const void *value, uint32_t length);

// A row also fixes the directions a property allows: rlx_property answers a null set with
// RLX_ERR_READ_ONLY and a null get with RLX_ERR_WRITE_ONLY.
struct Property {
    uint32_t id;
    uint32_t length;  // 0: a text
    Getter get;       // null: write only
    Setter set;       // null: read only
};

bool set_trace_flags(Context &ctx, const void *value, uint32_t length) { return set_int(value, length, &ctx.trace_flags); }

// The text is checked in full before trace_file changes. An empty text is accepted and stops the
// trace, since trace() writes nothing without a file name.
bool set_trace_file(Context &ctx, const void *value, uint32_t length) {
    std::string text;
    if (!value_text(value, length, &text)) return false;
    ctx.trace_file = text;
    return true;
}

// Hands out the address of the layer's static table, so the caller's buffer holds one pointer and
// the list is not the caller's to free.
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

// A getter is not told the buffer's size, so the length in its row must equal what it writes;
// rlx_property checks the caller's buffer against that length alone.
const Property kProperties[] = {
    {RLX_PROP_PREDEF_PROFILES, sizeof(const RLX_PREDEF_PROFILE *), get_predefined_profiles, nullptr},
    {RLX_PROP_DOMESTIC, sizeof(int32_t), get_domestic, nullptr},
    {RLX_PROP_ENTRUSTREADY, sizeof(int32_t), get_entrust_ready, nullptr},
    {RLX_PROP_TRACE_FILE, 0, nullptr, set_trace_file},
    {RLX_PROP_TRACE_FLAGS, sizeof(int32_t), nullptr, set_trace_flags},
};

const Property *find_property(uint32_t id) {
    for (const Property &p : kProperties)
        if (p.id == id) return &p;
    return nullptr;
}

}  // namespace

}  // namespace rlx

using namespace rlx;

// Getters and setters run with the state's lock held, so they can use the Context directly.
extern "C" RLX_API int rlx_property(RLX_CTX context, uint32_t mode, uint32_t id, void *value, uint32_t length,
                                    uint32_t *out_length, RLX_ERROR *error) {
    if (mode != RLX_MODE_GET && mode != RLX_MODE_SET) return fail(error, RLX_ERR_MODE);
    if (!value) return fail(error, RLX_ERR_ARGUMENT);
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    std::shared_ptr<Context> ctx = s.contexts.find(context);
    if (!ctx) return fail(error, RLX_ERR_HANDLE);
    const Property *property = find_property(id);
    if (!property) return fail(error, RLX_ERR_PROPERTY);
    if (mode == RLX_MODE_SET) {
        if (!property->set) return fail(error, RLX_ERR_READ_ONLY);
        // A text row has length 0 and skips this check; its setter judges the length through
        // value_text.
        if (property->length && length != property->length) return fail(error, RLX_ERR_VALUE_LENGTH);
        try {
            if (!property->set(*ctx, value, length)) return fail(error, RLX_ERR_VALUE_LENGTH);
        } catch (const std::bad_alloc &) {
            return fail(error, RLX_ERR_MEMORY);
        }
        if (out_length) *out_length = length;
        return succeed(error);
    }
    if (!property->get) return fail(error, RLX_ERR_WRITE_ONLY);
    if (length != property->length) return fail(error, RLX_ERR_VALUE_LENGTH);
    property->get(*ctx, value);
    if (out_length) *out_length = property->length;
    return succeed(error);
}

namespace rlx {

bool value_text(const void *value, uint32_t length, std::string *text) {
    const char *p = static_cast<const char *>(value);
    size_t n = 0;
    // Stops at RLX_MAX_TEXT_LENGTH + 1 at the latest, so a text without a NUL is not read without
    // end and fails the limit check below.
    if (length == RLX_LENGTH_NUL_TERMINATED) {
        while (n <= RLX_MAX_TEXT_LENGTH && p[n] != '\0') ++n;
    } else {
        n = length;
        if (std::memchr(p, '\0', n)) return false;
    }
    if (n > RLX_MAX_TEXT_LENGTH) return false;
    text->assign(p, n);
    return true;
}

int get_text(const std::string &text, void *value, uint32_t length, uint32_t *out_length, RLX_ERROR *error) {
    // Tells the caller the size needed and leaves the buffer alone: a text of 10 octets for a
    // buffer of 4 sets *out_length to 10 and fails.
    if (text.size() > length) {
        if (out_length) *out_length = static_cast<uint32_t>(text.size());
        return fail(error, RLX_ERR_VALUE_LENGTH);
    }
    if (!text.empty()) std::memcpy(value, text.data(), text.size());
    if (out_length) *out_length = static_cast<uint32_t>(text.size());
    return succeed(error);
}

int get_int(int32_t v, void *value, uint32_t length, uint32_t *out_length, RLX_ERROR *error) {
    // The size must match exactly; a larger buffer is refused as well, so the caller is not left
    // guessing which octets were filled.
    if (length != sizeof v) return fail(error, RLX_ERR_VALUE_LENGTH);
    std::memcpy(value, &v, sizeof v);
    if (out_length) *out_length = sizeof v;
    return succeed(error);
}

bool set_int(const void *value, uint32_t length, int32_t *v) {
    if (length != sizeof *v) return false;
    // Copied as bytes, since a caller's buffer need not be aligned for an int32_t.
    std::memcpy(v, value, sizeof *v);
    return true;
}

// Copies the file name under the lock and writes after releasing it, so a slow file does not hold
// up other calls. It takes the lock itself, and rlx_sess_connect calls it without holding it. The
// file is opened again for each line, so a new trace_file applies from the next line; a line whose
// file does not open is dropped.
void trace(RLX_CTX context, const std::string &line) {
    std::string file;
    {
        State &s = state();
        std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
        std::shared_ptr<Context> ctx = s.contexts.find(context);
        if (!ctx || ctx->trace_flags == 0 || ctx->trace_file.empty()) return;
        file = ctx->trace_file;
    }
    if (FILE *f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

}  // namespace rlx

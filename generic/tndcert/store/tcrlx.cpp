#include "tcrlx.h"

#include "tcengine.h"
#include "pkcs11.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

RLX_CTX tc_rlxContext = 0;
int32_t tc_rlxProfileCount = 0;
int32_t tc_maxRSAKeySize = 0;
int32_t tc_strongKeyMax = 0;
int tc_strongKeyAllowed = 0;

namespace {

const char kDescriptionNotFound[] = "Message string not found.";

// A profile of the table.  The name is the layer's; the description is the
// layer's text or kDescriptionNotFound.
struct TcRlxProfile {
    const char *name = nullptr;
    const char *description = nullptr;
    bool layer_text = false;  // the description came from rlx_get_comp_str
};

using ProfileTable = std::vector<TcRlxProfile>;

// Absent until built; built also when it has no entries.
std::unique_ptr<ProfileTable> tc_rlxProfileTable;

const TcRlxCalls kLayerCalls = {rlx_init,         rlx_exit,          rlx_property,
                                 rlx_get_comp_str, rlx_free_comp_str, rlx_get_comn_ctx};
const TcRlxCalls *tc_rlxCalls = &kLayerCalls;

// Gives the layer's description texts of a table back while the context
// that handed them out still runs.
void release_table(std::unique_ptr<ProfileTable> table) {
    if (!table) return;
    for (const TcRlxProfile &p : *table)
        if (p.layer_text) tc_rlxCalls->free_comp_str(tc_rlxContext, 0, 0, const_cast<char *>(p.description));
}

// Reads a 4-byte or pointer-sized property.
template <typename T>
bool get_property(uint32_t id, T *value) {
    RLX_ERROR error{};
    uint32_t out_length = 0;
    return tc_rlxCalls->property(tc_rlxContext, RLX_MODE_GET, id, value, sizeof *value, &out_length, &error) == 1;
}

// Builds the table of the layer's predefined profiles; null when memory ran out.
std::unique_ptr<ProfileTable> build_table(const RLX_PREDEF_PROFILE *list) {
    size_t count = 0;
    if (list)
        while (list[count].name) ++count;
    std::unique_ptr<ProfileTable> table(new (std::nothrow) ProfileTable);
    if (!table) return nullptr;
    try {
        table->resize(count);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        TcRlxProfile &entry = (*table)[i];
        entry.name = list[i].name;
        RLX_ERROR record{list[i].desc_id, 0, 0, 0};
        char *text = nullptr;
        if (tc_rlxCalls->get_comp_str(tc_rlxContext, 0, 0, &record, &text) == 1 && text) {
            entry.description = text;
            entry.layer_text = true;
        } else {
            entry.description = kDescriptionNotFound;
        }
    }
    return table;
}

int fail_start() {
    tc__exitRLX();
    return 0;
}

}  // namespace

int tc__rlxPreInitHook() { return 1; }

int tc__rlxPreInitHook2() { return 1; }

int tc__rlxPostInitHook(RLX_CTX, RLX_ERROR *error) {
    static const bool registered = [error] {
        CK_FUNCTION_LIST_PTR functions = nullptr;
        return C_GetFunctionList(&functions) == CKR_OK &&
               rlx_register_pkcs11_module("tndpkcs11", functions, error) == 1;
    }();
    return registered ? 1 : 0;
}

void *tc__rlxMalloc(void *, size_t size) { return std::malloc(size); }

void tc__rlxFree(void *, void *block) { std::free(block); }

void *tc__rlxRealloc(void *, void *block, size_t size) { return std::realloc(block, size); }

int tc__initRLX() {
    TcEngineLock lock;
    if (tc__rlxPreInitHook() != 1) return 0;

    // A context started before is reused: starting another would leave the
    // first one running with nobody to stop it.
    if (tc_rlxContext == 0) {
        // Length word 0; no transport or trust upcall: the store makes no sessions.
        RLX_INIT_TABLE table{};
        table.length = 0;
        table.alloc = tc__rlxMalloc;
        table.free = tc__rlxFree;
        table.realloc = tc__rlxRealloc;
        RLX_ERROR error{};
        RLX_CTX context = 0;
        if (tc_rlxCalls->init(0, RLX_VERSION, &table, &context, &error) != 1 || context == 0) return fail_start();
        tc_rlxContext = context;
        if (tc__rlxPostInitHook(tc_rlxContext, &error) != 1) return fail_start();
    }

    int32_t domestic = 0;
    if (!get_property(RLX_PROP_DOMESTIC, &domestic)) return fail_start();
    tc_maxRSAKeySize = domestic == 1 ? 1024 : 512;

    const RLX_PREDEF_PROFILE *list = nullptr;
    if (!get_property(RLX_PROP_PREDEF_PROFILES, &list)) return fail_start();
    std::unique_ptr<ProfileTable> table = build_table(list);
    if (!table) return fail_start();
    release_table(std::move(tc_rlxProfileTable));
    tc_rlxProfileTable = std::move(table);
    tc_rlxProfileCount = static_cast<int32_t>(tc_rlxProfileTable->size());
    return 1;
}

void tc__exitRLX() {
    TcEngineLock lock;
    release_table(std::move(tc_rlxProfileTable));
    if (tc_rlxContext != 0) {
        // For a context the layer shares with others this gives back only
        // the store's reference.
        RLX_ERROR error{};
        tc_rlxCalls->exit(tc_rlxContext, RLX_EXIT_NORMAL, &error);
        tc_rlxContext = 0;
    }
}

int tc_getRLXProfileCount(int32_t *count, int32_t *error_slot) {
    TcEngineLock lock;
    if (error_slot) *error_slot = -1;
    if (!tc_rlxProfileTable && tc__initRLX() != 1) return 0;
    if (count) *count = tc_rlxProfileCount;
    return 1;
}

const char *tc_getRLXProfileName(int32_t index, int32_t *error_slot) {
    TcEngineLock lock;
    if (error_slot) *error_slot = -1;
    if (index < 0 || index >= tc_rlxProfileCount) return nullptr;
    if (!tc_rlxProfileTable && tc__initRLX() != 1) return nullptr;
    // The count kept from an earlier table may exceed the new one's.
    if (static_cast<size_t>(index) >= tc_rlxProfileTable->size()) return nullptr;
    return (*tc_rlxProfileTable)[static_cast<size_t>(index)].name;
}

const char *tc_getRLXProfileInfo(const char *name, int32_t *error_slot) {
    TcEngineLock lock;
    if (error_slot) *error_slot = -1;
    if (!name) return nullptr;
    if (!tc_rlxProfileTable && tc__initRLX() != 1) return nullptr;
    for (const TcRlxProfile &p : *tc_rlxProfileTable)
        if (std::strcmp(p.name, name) == 0) return p.description;
    return nullptr;
}

int tc_getMaxRSAKeySize(int32_t *bits) {
    TcEngineLock lock;
    int result = tc_maxRSAKeySize == 0 ? tc__initRLX() : 1;
    if (bits) *bits = tc_maxRSAKeySize;
    return result;
}

int tc__isStrongKeyAllowed() {
    TcEngineLock lock;
    if (tc_strongKeyMax <= 0) {
        (void)tc_getMaxRSAKeySize(&tc_strongKeyMax);
        tc_strongKeyAllowed = tc_strongKeyMax > 512 ? 1 : 0;
    }
    return tc_strongKeyAllowed;
}

const TcRlxCalls *tc_setRLXCalls(const TcRlxCalls *calls) {
    TcEngineLock lock;
    const TcRlxCalls *previous = tc_rlxCalls;
    tc_rlxCalls = calls ? calls : &kLayerCalls;
    return previous == &kLayerCalls ? nullptr : previous;
}

const TcRlxCalls *tc_getRlxCalls() {
    TcEngineLock lock;
    return tc_rlxCalls;
}

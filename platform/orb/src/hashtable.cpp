// Hash tables keyed by octet strings; the table keeps its own copy of keys.
#include "orv.h"

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

struct OrvHashTable {
    std::mutex mutex;
    std::unordered_map<std::string, void *> entries;
};

namespace {
bool key_of(const OrvHashKey *key, std::string *out) {
    if (!key || (key->length > 0 && !key->data)) return false;
    out->assign(static_cast<const char *>(key->data), key->length);
    return true;
}

// fn(entries, key text) under the table's lock; fail for no table, a key
// without its octets or no memory for the key's copy.
template <typename R, typename Fn>
R with_entries(OrvHashTable *table, const OrvHashKey *key, R fail, Fn &&fn) {
    if (!table) return fail;
    try {
        std::string k;
        if (!key_of(key, &k)) return fail;
        std::lock_guard<std::mutex> lock(table->mutex);
        return fn(table->entries, k);
    } catch (const std::bad_alloc &) {
        return fail;
    }
}

using Entries = std::unordered_map<std::string, void *>;
}  // namespace

extern "C" {

OrvHashTable *new_OrvHashTable(void) { return new (std::nothrow) OrvHashTable; }

void delete_OrvHashTable(OrvHashTable *table) { delete table; }

void *OrvHashTable_get(OrvHashTable *table, const OrvHashKey *key) {
    return with_entries<void *>(table, key, nullptr, [](Entries &entries, std::string &k) -> void * {
        auto it = entries.find(k);
        return it == entries.end() ? nullptr : it->second;
    });
}

int OrvHashTable_put(OrvHashTable *table, const OrvHashKey *key, void *value) {
    return with_entries(table, key, -1, [value](Entries &entries, std::string &k) {
        entries[std::move(k)] = value;
        return 0;
    });
}

void *OrvHashTable_remove(OrvHashTable *table, const OrvHashKey *key) {
    return with_entries<void *>(table, key, nullptr, [](Entries &entries, std::string &k) -> void * {
        auto it = entries.find(k);
        if (it == entries.end()) return nullptr;
        void *value = it->second;
        entries.erase(it);
        return value;
    });
}

// FNV-1a over the octets, started from the seed, reduced below modulus.
CORBA_ULong OrvHash(CORBA_ULong modulus, const void *data, CORBA_ULong length, CORBA_ULong seed) {
    uint32_t h = 2166136261u ^ seed;
    const auto *p = static_cast<const unsigned char *>(data);
    for (CORBA_ULong i = 0; p && i < length; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return modulus ? h % modulus : h;
}

}  // extern "C"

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
}  // namespace

extern "C" {

OrvHashTable *new_OrvHashTable(void) { return new (std::nothrow) OrvHashTable; }

void delete_OrvHashTable(OrvHashTable *table) { delete table; }

void *OrvHashTable_get(OrvHashTable *table, const OrvHashKey *key) {
    if (!table) return nullptr;
    try {
        std::string k;
        if (!key_of(key, &k)) return nullptr;
        std::lock_guard<std::mutex> lock(table->mutex);
        auto it = table->entries.find(k);
        return it == table->entries.end() ? nullptr : it->second;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int OrvHashTable_put(OrvHashTable *table, const OrvHashKey *key, void *value) {
    if (!table) return -1;
    try {
        std::string k;
        if (!key_of(key, &k)) return -1;
        std::lock_guard<std::mutex> lock(table->mutex);
        table->entries[std::move(k)] = value;
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

void *OrvHashTable_remove(OrvHashTable *table, const OrvHashKey *key) {
    if (!table) return nullptr;
    try {
        std::string k;
        if (!key_of(key, &k)) return nullptr;
        std::lock_guard<std::mutex> lock(table->mutex);
        auto it = table->entries.find(k);
        if (it == table->entries.end()) return nullptr;
        void *value = it->second;
        table->entries.erase(it);
        return value;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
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

// The handle table of the 4-octet hand-over.
#include "qelhandles.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace qel_handles {

namespace {

// The kind in the top four bits, a serial number below.
constexpr uint32_t kKindShift = 28;
constexpr uint32_t kSerialMask = (uint32_t{1} << kKindShift) - 1;
// More live handles than this mean a leak, not use.
constexpr size_t kMaxLive = 1u << 20;

// address is borrowed: dropping an entry frees no memory.
struct Entry {
    Kind kind;
    void *address;
    size_t size;
    bool adopted;
};

// mutex guards both the entries and next_serial.
struct Table {
    std::mutex mutex;
    std::unordered_map<uint32_t, Entry> entries;
    uint32_t next_serial = 0;
};

Table &table() {
    // Never deleted, so handles can still be ended by destructors that run at process exit.
    static Table *t = new Table;  // lives as long as the process
    return *t;
}

}  // namespace

uint32_t add(Kind kind, void *address, size_t size) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.entries.size() >= kMaxLive) return 0;
    uint32_t handle = 0;
    do {
        // Serials run from 1 to kSerialMask and start over, so a removed handle's number comes
        // back only after a full round. Kind 3 with serial 1 gives 0x30000001.
        t.next_serial = t.next_serial >= kSerialMask ? 1 : t.next_serial + 1;
        handle = (static_cast<uint32_t>(kind) << kKindShift) | t.next_serial;
    } while (t.entries.count(handle) != 0);
    try {
        // A failed insertion leaves the table as it was; only the serial is spent.
        t.entries.emplace(handle, Entry{kind, address, size, false});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return handle;
}

// The lock covers the lookup alone. The memory behind the address must be kept alive by its owner
// while the caller uses it.
bool find(uint32_t handle, Kind kind, void **address, size_t *size) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(handle);
    if (it == t.entries.end() || it->second.kind != kind) return false;
    if (address) *address = it->second.address;
    if (size) *size = it->second.size;
    return true;
}

bool adopt(uint32_t handle, Kind kind, void **address) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(handle);
    // Test and mark happen under one lock, so of two threads adopting the same handle one gets
    // false.
    if (it == t.entries.end() || it->second.kind != kind || it->second.adopted) return false;
    it->second.adopted = true;
    if (address) *address = it->second.address;
    return true;
}

void remove(uint32_t handle) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Erasing an absent key does nothing, so a BufferLease without a buffer may pass its 0.
    t.entries.erase(handle);
}

void to_octets(uint32_t handle, unsigned char out[kWireLength]) { std::memcpy(out, &handle, kWireLength); }

bool from_octets(const unsigned char *octets, uint32_t length, uint32_t *handle) {
    if (!octets || length != kWireLength) return false;
    uint32_t value = 0;
    std::memcpy(&value, octets, kWireLength);
    // 0 is what add returns on failure, so it never names an entry.
    if (value == 0) return false;
    *handle = value;
    return true;
}

}  // namespace qel_handles

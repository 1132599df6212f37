// The host's callback table and the toolkit's allocations through it.
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

#include "internal.h"
#include "qtk_forklock.h"

namespace cryptokit {
namespace {

// Taken around a host's fork: a child may register the callbacks again
// when its parent's first registration was under way.
qtk::ForkSafeMutex &RegisterMutex() {
    static qtk::ForkSafeMutex mutex;
    return mutex;
}
const int kRegisterWatched = qtk::forkSafeHandlers<RegisterMutex>();
// Written once, under the mutex, before g_registered is set, and not changed afterwards. Readers
// that have seen the flag through CallbacksRegistered can therefore use it without a lock.
B_CALLBACKS g_callbacks;
std::atomic<bool> g_registered{false};

bool SameTable(const B_CALLBACKS &a, const B_CALLBACKS &b) {
    return a.kit_memset == b.kit_memset && a.kit_memcpy == b.kit_memcpy &&
           a.kit_memmove == b.kit_memmove && a.kit_memcmp == b.kit_memcmp &&
           a.kit_malloc == b.kit_malloc && a.kit_realloc == b.kit_realloc &&
           a.kit_free == b.kit_free && a.kit_strlen == b.kit_strlen &&
           a.kit_strcpy == b.kit_strcpy && a.kit_strcmp == b.kit_strcmp;
}

bool Complete(const B_CALLBACKS &t) {
    return t.kit_memset && t.kit_memcpy && t.kit_memmove && t.kit_memcmp && t.kit_malloc &&
           t.kit_realloc && t.kit_free && t.kit_strlen && t.kit_strcpy && t.kit_strcmp;
}

}  // namespace

bool CallbacksRegistered() { return g_registered.load(std::memory_order_acquire); }

// Returns a zeroed block or null. The host's malloc takes an unsigned int, so larger sizes are
// refused; otherwise a 64-bit request of 2^32 + 16 bytes would be cut to 16.
void *KitAlloc(size_t n) {
    if (!CallbacksRegistered() || n > UINT_MAX) return nullptr;
    void *p;
    {
        SafePoint host;
        p = g_callbacks.kit_malloc(static_cast<unsigned int>(n));
    }
    if (p != nullptr && n > 0) std::memset(p, 0, n);
    return p;
}

void KitFree(void *block) {
    if (block == nullptr || !CallbacksRegistered()) return;
    SafePoint host;
    g_callbacks.kit_free(block);
}

// n must be the full size of the block, because it alone decides how much is wiped before the host
// gets the memory back.
void KitFreeWiped(void *block, size_t n) {
    if (block == nullptr) return;
    OPENSSL_cleanse(block, n);
    KitFree(block);
}

// The old contents are wiped and freed first, so they are gone even when the new allocation fails.
// A size of 0 succeeds and leaves the buffer empty with a null pointer.
bool SecureBuffer::Allocate(size_t n) {
    Reset();
    if (n == 0) return true;
    void *p = KitAlloc(n);
    if (p == nullptr) return false;
    data_ = static_cast<unsigned char *>(p);
    size_ = capacity_ = n;
    return true;
}

// src must not point into this buffer, since Allocate frees the old block before the copy.
bool SecureBuffer::Assign(const unsigned char *src, size_t n) {
    if (!Allocate(n)) return false;
    if (n > 0) std::memcpy(data_, src, n);
    return true;
}

void SecureBuffer::Reset() {
    KitFreeWiped(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void DeleteOperation(Operation *op) {
    if (op == nullptr) return;
    // The size is read before the destructor ends the object's life, and is needed afterwards to
    // wipe the whole record.
    const size_t n = op->record_size;
    op->~Operation();
    KitFreeWiped(op, n);
}

}  // namespace cryptokit

extern "C" int B_RegisterCallbacks(const B_CALLBACKS *callbacks) {
    using namespace cryptokit;
    if (callbacks == nullptr || !Complete(*callbacks)) return B_ERR_ARGUMENT;
    WatchForks();
    std::lock_guard<qtk::ForkSafeMutex> lock(RegisterMutex());
    // Registering the same table again is harmless. A different one is refused, because blocks
    // obtained from the first table's malloc must go back to its own free. A relaxed load is
    // enough here as the mutex orders the writers.
    if (g_registered.load(std::memory_order_relaxed))
        return SameTable(g_callbacks, *callbacks) ? B_OK : B_ERR_CALLBACKS_CHANGED;
    g_callbacks = *callbacks;
    g_registered.store(true, std::memory_order_release);
    return B_OK;
}

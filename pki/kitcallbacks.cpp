// The toolkit's memory and string routines over the C run-time library.
#include "kitcallbacks.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {

// Adapts the C library's memory and string functions to the signatures the toolkit expects and
// gathers them in one callback table. Installation passes that table to the toolkit a single time
// per process.
void kit_memset(void *dst, int value, unsigned int len) {
    if (len > 0) std::memset(dst, value, len);
}

void kit_memcpy(void *dst, const void *src, unsigned int len) {
    if (len > 0) std::memcpy(dst, src, len);
}

void kit_memmove(void *dst, const void *src, unsigned int len) {
    if (len > 0) std::memmove(dst, src, len);
}

int kit_memcmp(const void *a, const void *b, unsigned int len) {
    return len > 0 ? std::memcmp(a, b, len) : 0;
}

void *kit_malloc(unsigned int len) { return std::malloc(len > 0 ? len : 1); }

void *kit_realloc(void *block, unsigned int len) {
    void *grown = std::realloc(block, len > 0 ? len : 1);
    // When std::realloc fails it leaves the old block allocated, so it is released here; a caller
    // that gets null must not use or free block again.
    if (grown == nullptr) std::free(block);
    return grown;
}

void kit_free(void *block) { std::free(block); }

unsigned int kit_strlen(const char *s) { return static_cast<unsigned int>(std::strlen(s)); }

void kit_strcpy(char *dst, const char *src) { std::strcpy(dst, src); }

int kit_strcmp(const char *a, const char *b) { return std::strcmp(a, b); }

const B_CALLBACKS *KitCallbacks(void) {
    // The initialisers are positional, so their order must match the members of B_CALLBACKS.
    // Static storage keeps the returned address valid after the call.
    static const B_CALLBACKS table = {
        kit_memset, kit_memcpy,  kit_memmove, kit_memcmp, kit_malloc,
        kit_realloc, kit_free,   kit_strlen,  kit_strcpy, kit_strcmp,
    };
    return &table;
}

void KitInstallCallbacks(void) {
    static std::once_flag once;
    std::call_once(once, [] { (void)B_RegisterCallbacks(KitCallbacks()); });
}

}  // extern "C"

// The SSL engine's memory callbacks over the C library's heap, shared by
// the engine's tests and its benchmark (which has no GoogleTest).
#ifndef QEL_TESTS_ENGINE_HEAP_H
#define QEL_TESTS_ENGINE_HEAP_H

#include "sslengine.h"

#include <cstdint>
#include <cstdlib>

namespace qeltest {

// Sets context's allocation, release and reallocation callbacks to
// malloc, free and realloc; a request for 0 bytes takes 1.
inline void UseMallocHeap(SslEngineContext *context) {
    SslEngineSetAlloc(context, [](SslBuffer *b, void *) {
        b->data = static_cast<uint8_t *>(std::malloc(b->length ? b->length : 1));
        return b->data ? 0 : -1;
    });
    SslEngineSetFree(context, [](SslBuffer *b, void *) {
        std::free(b->data);
        return 0;
    });
    SslEngineSetRealloc(context, [](SslBuffer *b, uint32_t n, void *) {
        void *p = std::realloc(b->data, n ? n : 1);
        if (!p) return -1;
        b->data = static_cast<uint8_t *>(p);
        b->length = n;
        return 0;
    });
}

}  // namespace qeltest

#endif  // QEL_TESTS_ENGINE_HEAP_H

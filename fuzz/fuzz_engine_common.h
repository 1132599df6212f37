// A context for the engine's fuzz targets: memory from the C library,
// fixed time, predictable random bytes, the fuzz input as transport.
#ifndef QEL_FUZZ_ENGINE_COMMON_H
#define QEL_FUZZ_ENGINE_COMMON_H

#include "internal.h"
#include "sslengine.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzzengine {

// The unread rest of the fuzz input. Read moves data forward and lowers left by the same amount,
// so bytes are handed out once and in order.
struct Input {
    const uint8_t *data;
    size_t left;
};

inline int MemAlloc(SslBuffer *b, void *) {
    // A zero length still asks for one byte, because malloc(0) may return null and that would
    // count as failure.
    b->data = static_cast<uint8_t *>(std::malloc(b->length ? b->length : 1));
    return b->data ? 0 : -1;
}
inline int MemFree(SslBuffer *b, void *) {
    std::free(b->data);
    return 0;
}
inline int MemRealloc(SslBuffer *b, uint32_t n, void *) {
    // The result goes to p first, so on failure b still holds its old block and length.
    void *p = std::realloc(b->data, n ? n : 1);
    if (!p) return -1;
    b->data = static_cast<uint8_t *>(p);
    b->length = n;
    return 0;
}
inline int Time(uint32_t *seconds, void *) {
    *seconds = 1700000000u;
    return 0;
}
inline int Random(uint32_t n, uint8_t *out, void *) {
    // Each call starts again at 0x5A: three bytes are 5A 5B 5C, and the value wraps to 0 at index
    // 166.
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0x5A + i);
    return 0;
}
inline int Read(uint32_t wanted, uint8_t *out, uint32_t *got, void *context) {
    auto *in = static_cast<Input *>(context);
    size_t n = wanted < in->left ? wanted : in->left;
    if (n) std::memcpy(out, in->data, n);
    in->data += n;
    in->left -= n;
    *got = static_cast<uint32_t>(n);
    // With 3 bytes left and 5 wanted, this call gives 3 and would block; the next gives 0 and
    // reports the end. A request for 0 bytes succeeds even then.
    if (n == wanted) return 0;
    return n ? SSL_E_WOULD_BLOCK : SSL_E_IO_ENDED;
}
inline int Write(uint32_t length, const uint8_t *, uint32_t *written, void *) {
    *written = length;
    return 0;
}
// Appends what is written to a std::vector<uint8_t>.
inline int Capture(uint32_t length, const uint8_t *data, uint32_t *written, void *context) {
    auto *out = static_cast<std::vector<uint8_t> *>(context);
    out->insert(out->end(), data, data + length);
    *written = length;
    return 0;
}

// Memory, time and random bytes, role and version; no transport.
inline void PrepareCore(SslEngineContext *ctx, uint32_t role, uint32_t version) {
    SslEngineInitContext(ctx);
    SslEngineSetAlloc(ctx, MemAlloc);
    SslEngineSetFree(ctx, MemFree);
    SslEngineSetRealloc(ctx, MemRealloc);
    SslEngineSetTimeCallback(ctx, Time);
    SslEngineSetRandomCallback(ctx, Random);
    SslEngineSetRole(ctx, role);
    SslEngineSetVersion(ctx, version);
}

inline void Prepare(SslEngineContext *ctx, uint32_t role, uint32_t version, Input *input) {
    PrepareCore(ctx, role, version);
    SslEngineSetReadCallback(ctx, Read);
    SslEngineSetWriteCallback(ctx, Write);
    // Read changes this Input through the pointer, so it must outlive the context's reads.
    SslEngineSetIoContext(ctx, input);
}

// Installs keys on both current states as a finished handshake would.
inline void Activate(SslEngineContext *ctx, uint32_t suite) {
    // Call after PrepareCore, as the role set there picks the ready state below. An unknown suite
    // leaves the context unchanged.
    const SslSuiteEntry *entry = nullptr;
    if (SslFindSuite(suite, &entry) != 0) return;
    static const uint8_t key[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    static const uint8_t iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    ctx->suite = static_cast<uint16_t>(suite);
    ctx->suiteEntry = entry;
    // Both directions get the same key, IV and MAC secret, whatever the role. A failing cipher
    // init returns before the current states are replaced.
    for (SslCipherState *s : {&ctx->pendingRead, &ctx->pendingWrite}) {
        s->digest = entry->digest;
        s->cipher = entry->cipher;
        std::memset(s->macSecret, 0x33, sizeof(s->macSecret));
        if (entry->cipher->init(key, iv, &s->cipherState, ctx) != 0) return;
    }
    ctx->readState = ctx->pendingRead;
    ctx->writeState = ctx->pendingWrite;
    // Clearing the pending states leaves the current ones as sole holders of what init put in
    // cipherState.
    std::memset(&ctx->pendingRead, 0, sizeof(ctx->pendingRead));
    std::memset(&ctx->pendingWrite, 0, sizeof(ctx->pendingWrite));
    ctx->readState.active = ctx->writeState.active = 1;
    ctx->state = ctx->role == SSL_ROLE_SERVER ? SSL_ST_SERVER_READY : SSL_ST_CLIENT_READY;
}

}  // namespace fuzzengine

#endif  // QEL_FUZZ_ENGINE_COMMON_H

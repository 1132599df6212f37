// The engine's record layer on arbitrary transport bytes: SSL 3.0 and SSL
// 2.0 records, alerts, change cipher spec and handshake reassembly, before a
// handshake and with keys installed.  The first byte picks the set-up.
#include "fuzz_engine_common.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static bool chosen = (SslSelectSuiteList(0, 2), true);
    (void)chosen;
    static const uint32_t kVersions[] = {SSL_VERSION_3, SSL_VERSION_ANY, SSL_VERSION_2, SSL_VERSION_2HELLO_3};
    static const uint32_t kSuites[] = {0x000A, 0x0005, 0x0004, 0x0009, 0x0003, 0x0008, 0x0001, 0x0002};
    uint8_t mode = data[0];
    fuzzengine::Input input = {data + 1, size - 1};
    std::vector<uint8_t> storage(SslEngineGetContextSize());
    auto *ctx = reinterpret_cast<SslEngineContext *>(storage.data());
    uint32_t role = (mode & 1) ? SSL_ROLE_CLIENT : SSL_ROLE_SERVER;
    fuzzengine::Prepare(ctx, role, kVersions[(mode >> 1) & 3], &input);
    if (mode & 0x08) {
        if (ctx->protocolVersion == SSL_VERSION_ANY || ctx->protocolVersion == SSL_VERSION_2HELLO_3)
            ctx->protocolVersion = SSL_VERSION_3;
        fuzzengine::Activate(ctx, kSuites[(mode >> 4) & 7]);
    }
    for (int i = 0; i < 64 && input.left; ++i) {
        uint8_t buffer[512];
        uint32_t n = sizeof buffer;
        int rc = (mode & 0x08) ? SslEngineRead(buffer, &n, ctx) : SslEngineHandshake(ctx);
        if (rc != 0 && rc != SSL_E_WOULD_BLOCK) break;
    }
    SslEngineDisposeContext(ctx);
    return 0;
}

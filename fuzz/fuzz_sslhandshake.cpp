// The engine's handshake messages on arbitrary bytes: the input (after two
// bytes that pick role, state and suite) is handed to the dispatch as one
// handshake record, or as an SSL 2.0 record.
#include "fuzz_engine_common.h"

#include <vector>

namespace {

B_KEY_OBJ ServerKey() {
    static B_KEY_OBJ key = [] {
        B_ALGORITHM_OBJ generator = nullptr;
        B_KEY_OBJ pub = nullptr, priv = nullptr;
        uint8_t exponent[3] = {1, 0, 1};
        B_RSA_KEYGEN_PARAMS params = {512, {exponent, 3}};
        B_CreateAlgorithmObject(&generator);
        B_SetAlgorithmInfo(generator, AlgInfoRSAKeyGen, &params);
        B_GenerateInit(generator, kSslMethods, nullptr);
        B_CreateKeyObject(&pub);
        B_CreateKeyObject(&priv);
        B_GenerateKeypair(generator, pub, priv, nullptr, nullptr);
        B_DestroyKeyObject(&pub);
        B_DestroyAlgorithmObject(&generator);
        return priv;
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 0xFFFF) return 0;
    static bool chosen = (SslSelectSuiteList(0, 2), true);
    (void)chosen;
    static const uint32_t kStates[] = {3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 4, 15, 16, 17, 18};
    static const uint32_t kSuites[] = {0x000A, 0x0004, 0x0003, 0x001B, 0x0018, 0x0001, 0x0008, 0x0009};
    uint8_t mode = data[0], pick = data[1];
    fuzzengine::Input input = {nullptr, 0};
    std::vector<uint8_t> storage(SslEngineGetContextSize());
    auto *ctx = reinterpret_cast<SslEngineContext *>(storage.data());
    uint32_t role = (mode & 1) ? SSL_ROLE_CLIENT : SSL_ROLE_SERVER;
    bool v2 = (mode & 2) != 0;
    fuzzengine::Prepare(ctx, role, v2 ? SSL_VERSION_ANY : SSL_VERSION_3, &input);
    (void)SslEngineStartHandshake(ctx);
    const SslSuiteEntry *entry = nullptr;
    if (SslFindSuite(kSuites[pick & 7], &entry) == 0) {
        ctx->suite = static_cast<uint16_t>(entry->suite);
        ctx->suiteEntry = entry;
    }
    ctx->state = kStates[(mode >> 2) & 15];
    if (role == SSL_ROLE_SERVER) {
        B_KEY_OBJ copy = nullptr;
        void *info = nullptr;
        if (B_CreateKeyObject(&copy) == 0 && B_GetKeyInfo(&info, ServerKey(), KeyInfoRSAPrivate) == 0 &&
            B_SetKeyInfo(copy, KeyInfoRSAPrivate, info) == 0)
            SslEngineSetPrivateKey(ctx, &copy);
        else
            B_DestroyKeyObject(&copy);
    }
    if (pick & 0x10) (void)SslRestartDigests(ctx);
    if (pick & 0x20) ctx->cacheKey.length = 0;
    (void)SslEngineDispatchRecord(v2 ? 0 : 22, 768, static_cast<uint32_t>(size - 2), data + 2, ctx);
    SslEngineDisposeContext(ctx);
    return 0;
}

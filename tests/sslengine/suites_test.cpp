// The suite lists (process-wide, so each case runs in a child process of its
// own), the digest and cipher descriptors, and the context's set-up and
// disposal.
#include "child.h"
#include "engine_support.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using enginetest::Bytes;

// Writes the suite numbers in decimal, each followed by a space, so 0x000A appears as "10 " and
// the expected strings end in a space. The order is the list's own, and the array has room for 16
// entries.
std::string Listed() {
    uint32_t list[16] = {}, count = 0;
    SslListSuites(list, 16, &count);
    std::string out;
    for (uint32_t i = 0; i < count; ++i) out += std::to_string(list[i]) + " ";
    return out;
}

TEST(SuiteList, ExportListIsActiveUntilChosen) {
    EXPECT_EQ("3 8 2 1 ", qeltest::run_in_child([] {
        const SslSuiteEntry *entry = nullptr;
        std::string out = Listed();
        // Suite 4 is outside the export list. Finding it would add text to the result and so fail
        // the comparison in the parent.
        if (SslFindSuite(0x0004, &entry) != SSL_E_NO_SUITE) out += "found 4";
        return out;
    }));
}

TEST(SuiteList, FirstChoiceHolds) {
    EXPECT_EQ("10 5 4 9 3 8 27 24 26 2 1 ", qeltest::run_in_child([] {
        SslSelectSuiteList(0, 2);
        SslSelectSuiteList(0, 1);
        return Listed();
    }));
    // The same two calls in the opposite order show that the earlier choice wins, whichever list
    // is the longer.
    EXPECT_EQ("3 8 2 1 ", qeltest::run_in_child([] {
        SslSelectSuiteList(0, 1);
        SslSelectSuiteList(0, 2);
        return Listed();
    }));
}

TEST(SuiteList, CountOnlyAndPreferencesOutsideTheList) {
    EXPECT_EQ("4 -6999 0", qeltest::run_in_child([] {
        uint32_t count = 0;
        // A null array with capacity 0 still yields the full count, here the 4 suites of the
        // default list.
        SslListSuites(nullptr, 0, &count);
        enginetest::Pipe a, b;
        enginetest::Peer peer(SSL_ROLE_CLIENT, &a, &b);
        // 0x0003 is in the active list and 0x000A is not. One suite outside it rejects the whole
        // array, so the preference count stays 0 instead of becoming 1.
        uint32_t prefs[] = {0x0003, 0x000A};
        int rc = SslEngineSetSuitePreferences(peer.ctx(), prefs, 2);
        return std::to_string(count) + " " + std::to_string(rc) + " " + std::to_string(peer.ctx()->suitePrefCount);
    }));
}

TEST(Digest, FinalChecksCapacityAndMatchesOpenSsl) {
    enginetest::Pipe a, b;
    enginetest::Peer peer(SSL_ROLE_CLIENT, &a, &b);
    const SslDigestDescriptor *md5 = SslMd5Descriptor();
    SslBuffer state;
    ASSERT_EQ(0, SslDigestStart(md5, &state, peer.ctx()));
    uint8_t out[20];
    // MD5 needs 16 bytes. The refusal follows from the stated capacity of 15, not from the array,
    // which holds 20. The state is then initialised afresh before the real digest.
    EXPECT_EQ(SSL_E_ARGUMENT, md5->final(state.length, state.data, 15, out));
    ASSERT_EQ(0, md5->init(state.length, state.data));
    ASSERT_EQ(0, md5->update(state.length, state.data, 3, reinterpret_cast<const uint8_t *>("abc")));
    ASSERT_EQ(0, md5->final(state.length, state.data, 16, out));
    uint8_t expected[16];
    unsigned n = 0;
    EVP_Digest("abc", 3, expected, &n, EVP_md5(), nullptr);
    EXPECT_EQ(0, std::memcmp(out, expected, 16));
    // A used state serves no further digest until init.
    EXPECT_EQ(SSL_E_ARGUMENT, md5->update(state.length, state.data, 1, out));
    // The state was allocated through this peer's context by SslDigestStart and goes back through
    // the same one.
    SslEngineFree(&state, peer.ctx());
}

TEST(Cipher, DesInPlaceEqualsSeparateOutput) {
    EXPECT_EQ("same", qeltest::run_in_child([]() -> std::string {
        enginetest::Pipe a, b;
        // Two contexts give each run its own cipher state. Encrypting advances the state, so equal
        // output can be expected only when both start from the same key and IV.
        enginetest::Peer one(SSL_ROLE_CLIENT, &a, &b), two(SSL_ROLE_CLIENT, &a, &b);
        const SslSuiteEntry *des = nullptr;
        SslSelectSuiteList(0, 2);
        if (SslFindSuite(0x0009, &des) != 0) return "no suite";
        uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8}, iv[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        SslBuffer *s1 = &one.ctx()->pendingWrite.cipherState, *s2 = &two.ctx()->pendingWrite.cipherState;
        if (des->cipher->init(key, iv, s1, one.ctx()) != 0 || des->cipher->init(key, iv, s2, two.ctx()) != 0)
            return "init";
        one.ctx()->pendingWrite.cipher = two.ctx()->pendingWrite.cipher = des->cipher;
        // 32 bytes are four whole DES blocks, so no padding is involved.
        Bytes plain = enginetest::Pattern(32), inPlace = plain, separate(32);
        if (des->cipher->encrypt(32, inPlace.data(), 32, inPlace.data(), s1, one.ctx()) != 0 ||
            des->cipher->encrypt(32, plain.data(), 32, separate.data(), s2, two.ctx()) != 0)
            return "encrypt";
        // The comparison with plain rules out a cipher that merely copies its input, which would
        // also make both outputs equal.
        return inPlace == separate && inPlace != plain ? "same" : "different";
    }));
}

TEST(Context, CreateFromEmptyConfigurationAndDispose) {
    enginetest::Pipe a, b;
    // This peer only lends its memory functions to the configuration below.
    enginetest::Peer model(SSL_ROLE_CLIENT, &a, &b);
    SslEngineConfig config = {};
    config.memAlloc = model.ctx()->memAlloc;
    config.memFree = model.ctx()->memFree;
    config.memRealloc = model.ctx()->memRealloc;
    config.role = SSL_ROLE_SERVER;
    config.protocolVersion = SSL_VERSION_3;
    // Two distinct addresses show where each pointer came from: the ioContext in the result is the
    // argument of SslEngineCreateContext, not the configuration's, while trustContext is the
    // configuration's.
    int marker = 0, other = 0;
    config.trustContext = &other;
    config.ioContext = &other;
    config.toolkitYield = {nullptr, &other, &other};
    // The caller owns the context's memory and takes its size from the engine. Disposal leaves
    // that memory allocated, so the loop below can check that every byte was cleared.
    std::vector<uint8_t> storage(SslEngineGetContextSize());
    auto *ctx = reinterpret_cast<SslEngineContext *>(storage.data());
    ASSERT_EQ(0, SslEngineCreateContext(&config, ctx, &marker));
    EXPECT_EQ(&marker, ctx->ioContext);
    EXPECT_EQ(&other, ctx->trustContext);
    EXPECT_EQ(SSL_VERSION_3, ctx->protocolVersion);
    // The engine's own yield relay, not the configuration's words.
    EXPECT_NE(nullptr, ctx->toolkitYield.Surrender);
    EXPECT_EQ(ctx, ctx->toolkitYield.handle);
    EXPECT_EQ(nullptr, ctx->toolkitYield.reserved);
    EXPECT_EQ(0u, ctx->suitePrefCount);
    EXPECT_EQ(0u, ctx->ssl3Allowed);  // only SslEngineSetVersion sets it
    EXPECT_EQ(-1, ctx->handshakeCount);
    EXPECT_EQ(1, SslEngineIsServer(ctx));
    SslEngineDisposeContext(ctx);
    for (uint8_t byte : storage) ASSERT_EQ(0, byte);

    // Suite 4 is outside the default list, so creation fails as long as no longer list was chosen
    // in this process before the child starts. The child also disposes of the context whose
    // creation failed.
    uint32_t bad[] = {0x0004};
    config.suitePrefs = bad;
    config.suitePrefCount = 1;
    EXPECT_EQ(std::to_string(SSL_E_UNSUPPORTED), qeltest::run_in_child([&] {
        std::vector<uint8_t> s(SslEngineGetContextSize());
        auto *c = reinterpret_cast<SslEngineContext *>(s.data());
        int rc = SslEngineCreateContext(&config, c, nullptr);
        SslEngineDisposeContext(c);
        return std::to_string(rc);
    }));
}

}  // namespace

// A whole connection of the handshake fuzz target, as its seed writer sets
// it up too: the fixed credentials as own chain, private key, temporary key
// and trusted root, Diffie-Hellman parameters, a trust decision and a session
// cache that may hold one session already.  Everything is fixed, so a flight
// recorded against a context replays against the next one made alike.
#ifndef QEL_FUZZ_ENGINE_FLIGHT_H
#define QEL_FUZZ_ENGINE_FLIGHT_H

#include "fuzz_engine_common.h"
#include "fuzz_engine_credentials.h"

#include <map>
#include <string>
#include <vector>

namespace fuzzengine {

// The session the cache may hold: the client finds it under kClientCacheKey,
// the server under its id.
constexpr char kClientCacheKey[] = "fuzz-peer";
constexpr uint8_t kSessionId[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                                    0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};

struct Cache {
    std::map<std::string, std::vector<uint8_t>> entries;
};

inline std::string CacheKey(uint32_t length, const uint8_t *key) {
    return std::string(reinterpret_cast<const char *>(key), length);
}
inline int CacheStore(uint32_t kl, const uint8_t *k, uint32_t rl, const uint8_t *r, void *context) {
    static_cast<Cache *>(context)->entries[CacheKey(kl, k)].assign(r, r + rl);
    return 0;
}
inline int CacheRetrieve(uint32_t kl, const uint8_t *k, SslBuffer *out, void *context) {
    auto *cache = static_cast<Cache *>(context);
    auto it = cache->entries.find(CacheKey(kl, k));
    if (it == cache->entries.end()) return 0;
    out->length = static_cast<uint32_t>(it->second.size());
    out->data = static_cast<uint8_t *>(std::malloc(out->length ? out->length : 1));
    if (!out->data) return -1;
    std::memcpy(out->data, it->second.data(), out->length);
    return 0;
}
inline int CacheDelete(uint32_t kl, const uint8_t *k, void *context) {
    static_cast<Cache *>(context)->entries.erase(CacheKey(kl, k));
    return 0;
}

// Trust decisions: take the chain check's result, accept, refuse, or
// accept through the array form.
enum class Verdict : uint8_t { kCheck, kAccept, kRefuse, kArray };
inline int TrustList(SslTrustListNode *, uint32_t, int result, void *context) {
    Verdict v = *static_cast<Verdict *>(context);
    return v == Verdict::kAccept ? 0 : v == Verdict::kRefuse ? SSL_E_NOT_ROOTED : result;
}
inline int TrustArray(uint32_t count, const SslCertItem *, void *) { return count ? 0 : SSL_E_NO_ISSUER; }

// A new key object holding kPrivateKey.  The PKCS #8 form is decoded once:
// decoding is far slower than copying the eight numbers.
inline B_KEY_OBJ LoadKey() {
    static B_KEY_OBJ decoded = [] {
        B_KEY_OBJ key = nullptr;
        ITEM item = {const_cast<uint8_t *>(kPrivateKey), sizeof kPrivateKey};
        if (B_CreateKeyObject(&key) == 0 && B_SetKeyInfo(key, KeyInfoRSAPrivateBER, &item) != 0)
            B_DestroyKeyObject(&key);
        return key;
    }();
    B_KEY_OBJ copy = nullptr;
    void *numbers = nullptr;
    if (!decoded || B_CreateKeyObject(&copy) != 0) return nullptr;
    if (B_GetKeyInfo(&numbers, decoded, KeyInfoRSAPrivate) != 0 || B_SetKeyInfo(copy, KeyInfoRSAPrivate, numbers) != 0)
        B_DestroyKeyObject(&copy);
    return copy;
}

// The 768-bit MODP group of RFC 2409 6.1, generator 2: small, so fast.
inline B_ALGORITHM_OBJ MakeDhParams() {
    static const uint8_t kPrime[96] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
        0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
        0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
        0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
        0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
        0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const uint8_t kGenerator = 2;
    B_DH_KEY_AGREE_PARAMS params = {{const_cast<uint8_t *>(kPrime), sizeof kPrime},
                                    {const_cast<uint8_t *>(&kGenerator), 1}, 0};
    B_ALGORITHM_OBJ dh = nullptr;
    if (B_CreateAlgorithmObject(&dh) != 0) return nullptr;
    if (B_SetAlgorithmInfo(dh, AlgInfoDHKeyAgree, &params) != 0 || B_KeyAgreementInit(dh, nullptr, kSslMethods, nullptr) != 0)
        B_DestroyAlgorithmObject(&dh);
    return dh;
}

// What a connection is given; the fuzz input's first bytes choose it.
struct Options {
    uint32_t role = SSL_ROLE_SERVER;
    uint32_t version = SSL_VERSION_3;
    bool requestClientCert = false;  // server only
    bool cache = true;
    bool cachedSession = false;  // the cache holds kSessionId already
    Verdict verdict = Verdict::kCheck;
    uint32_t suite = 0;  // the one suite preferred; 0: the whole active list
};

// Flight mode: bit 7 set in the first byte.  Bit 0 role (1 client), bits 1-2
// version (3.0, either, SSL 2.0 hello expecting 3.0, 2.0), bit 3 a server asks
// for a client certificate, bit 4 the session is cached, bits 5-6 the verdict;
// the second byte's low four bits pick one suite of the full list (11 and up:
// all of them).
constexpr uint8_t kFlightMode = 0x80;
inline Options FlightOptions(uint8_t mode, uint8_t pick) {
    static const uint32_t kVersions[] = {SSL_VERSION_3, SSL_VERSION_ANY, SSL_VERSION_2HELLO_3, SSL_VERSION_2};
    static const uint32_t kFullList[] = {0x000A, 0x0005, 0x0004, 0x0009, 0x0003, 0x0008,
                                         0x001B, 0x0018, 0x001A, 0x0002, 0x0001};
    Options o;
    o.role = (mode & 1) ? SSL_ROLE_CLIENT : SSL_ROLE_SERVER;
    o.version = kVersions[(mode >> 1) & 3];
    o.requestClientCert = (mode & 0x08) != 0;
    o.cachedSession = (mode & 0x10) != 0;
    o.verdict = static_cast<Verdict>((mode >> 5) & 3);
    o.suite = (pick & 0x0F) < 11 ? kFullList[pick & 0x0F] : 0;
    return o;
}

// Puts the session of kSessionId into the cache under both keys, through
// the engine's own record writer: SSL 2.0 with RC4-128 for an SSL 2.0-only
// context, else SSL 3.0 with the chosen suite.
inline void CacheSession(Cache *cache, const Options &o) {
    std::vector<uint8_t> storage(SslEngineGetContextSize());
    auto *ctx = reinterpret_cast<SslEngineContext *>(storage.data());
    PrepareCore(ctx, o.role, o.version);
    SslEngineSetCacheStore(ctx, CacheStore);
    SslEngineSetCacheContext(ctx, cache);
    bool v2 = o.version == SSL_VERSION_2;
    ctx->protocolVersion = v2 ? SSL_VERSION_2 : SSL_VERSION_3;
    ctx->suite = static_cast<uint16_t>(v2 ? 0x0004 : o.suite ? o.suite : 0x000A);
    for (uint32_t i = 0; i < 48; ++i) ctx->masterSecret[i] = static_cast<uint8_t>(0x70 + i);
    SslCertNode *node = nullptr;
    if (SslCopyBuffer(&ctx->sessionId, sizeof kSessionId, kSessionId, ctx) == 0 &&
        SslNewCertNode(sizeof kCertificate, kCertificate, &node, ctx) == 0) {
        ctx->peerChain = node;
        ctx->peerVerified = 1;
        for (const std::string &key : {std::string(kClientCacheKey), CacheKey(sizeof kSessionId, kSessionId)}) {
            if (SslEngineSetCacheKey(ctx, static_cast<uint32_t>(key.size()),
                                     reinterpret_cast<const uint8_t *>(key.data())) == 0)
                (void)SslCacheStoreSession(ctx);
        }
    }
    SslEngineDisposeContext(ctx);
}

// One context with its cache and trust decision, over the given transport.
class Connection {
public:
    Connection(const Options &o, SslIoReadFn read, SslIoWriteFn write, void *io)
        : storage_(SslEngineGetContextSize()), verdict_(o.verdict) {
        SslEngineContext *c = ctx();
        PrepareCore(c, o.role, o.version);
        SslEngineSetReadCallback(c, read);
        SslEngineSetWriteCallback(c, write);
        SslEngineSetIoContext(c, io);
        (void)SslEngineAddOwnCertificate(c, sizeof kCertificate, kCertificate, 0, 0);
        (void)SslEngineAddTrustedRoot(c, sizeof kCertificate, kCertificate, 1);
        if (B_KEY_OBJ key = LoadKey()) SslEngineSetPrivateKey(c, &key);
        if (o.role == SSL_ROLE_SERVER) {
            // The same 512-bit key serves as the export key exchange's temporary key.
            if (B_KEY_OBJ temp = LoadKey()) SslEngineSetTempKey(c, &temp);
            if (B_ALGORITHM_OBJ dh = MakeDhParams()) SslEngineSetDhParams(c, &dh);
            SslEngineSetRequestClientCert(c, o.requestClientCert ? 1 : 0);
        }
        SslEngineSetTrustContext(c, &verdict_);
        if (o.verdict == Verdict::kArray) SslEngineSetTrustArrayCallback(c, TrustArray);
        else SslEngineSetTrustListCallback(c, TrustList);
        if (o.cache) {
            SslEngineSetCacheStore(c, CacheStore);
            SslEngineSetCacheRetrieve(c, CacheRetrieve);
            SslEngineSetCacheDelete(c, CacheDelete);
            SslEngineSetCacheContext(c, &cache_);
            const char *key = o.role == SSL_ROLE_CLIENT ? kClientCacheKey : "server";
            (void)SslEngineSetCacheKey(c, static_cast<uint32_t>(std::strlen(key)), reinterpret_cast<const uint8_t *>(key));
            if (o.cachedSession) CacheSession(&cache_, o);
        }
        if (o.suite) (void)SslEngineSetSuitePreferences(c, &o.suite, 1);
    }
    ~Connection() { SslEngineDisposeContext(ctx()); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    SslEngineContext *ctx() { return reinterpret_cast<SslEngineContext *>(storage_.data()); }

private:
    std::vector<uint8_t> storage_;
    Verdict verdict_;
    Cache cache_;
};

// Runs the handshake on what the transport brings, then reads what follows
// (application data, alerts, a new handshake), answers and closes.  Returns
// the handshake's result.
inline int Exercise(SslEngineContext *ctx) {
    int rc = SSL_E_WOULD_BLOCK;
    for (int i = 0; i < 8 && rc == SSL_E_WOULD_BLOCK; ++i) rc = SslEngineHandshake(ctx);
    if (rc != 0) return rc;
    for (int i = 0; i < 16 && ctx->state != SSL_ST_CLOSED; ++i) {
        uint8_t buffer[256];
        uint32_t n = sizeof buffer;
        int read = SslEngineRead(buffer, &n, ctx);
        if (read != 0 && read != SSL_E_WOULD_BLOCK) break;
        if (read == SSL_E_WOULD_BLOCK && n == 0) break;
    }
    static const uint8_t kAnswer[] = {'p', 'o', 'n', 'g'};
    uint32_t n = sizeof kAnswer;
    (void)SslEngineWrite(kAnswer, &n, ctx);
    (void)SslEngineClose(ctx);
    return 0;
}

}  // namespace fuzzengine

#endif  // QEL_FUZZ_ENGINE_FLIGHT_H

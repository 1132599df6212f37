// Bulk record throughput of the SSL engine (records of 16300 bytes: SSL 3.0
// MAC, padding and encryption on the write side, decryption and the MAC
// check on the read side) against OpenSSL's EVP doing the same work with the
// same cipher and digest; prints ours/OpenSSL for RC4-128/MD5 and
// 3DES-EDE-CBC/SHA-1.
#include "bench_support.h"
#include "engine_heap.h"
#include "internal.h"
#include "sslengine.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Below the 16384 bytes of plaintext that an SSL 3.0 record may carry, so one write fits in one
// record.
constexpr uint32_t kRecord = 16300;

// An in-memory pipe that both contexts share: Write appends at the end and Read takes from readAt,
// which never passes the size of bytes. Whoever clears bytes must also set readAt to 0, or the
// subtraction in Read wraps around.
struct Wire {
    std::vector<uint8_t> bytes;
    size_t readAt = 0;
};

int Write(uint32_t length, const uint8_t *data, uint32_t *written, void *context) {
    auto *w = static_cast<Wire *>(context);
    w->bytes.insert(w->bytes.end(), data, data + length);
    *written = length;
    return 0;
}
// Hands out what there is, up to the wanted length. A short read still consumes its bytes and
// reports them in *got, but returns SSL_E_WOULD_BLOCK.
int Read(uint32_t wanted, uint8_t *out, uint32_t *got, void *context) {
    auto *w = static_cast<Wire *>(context);
    size_t n = std::min<size_t>(wanted, w->bytes.size() - w->readAt);
    std::memcpy(out, w->bytes.data() + w->readAt, n);
    w->readAt += n;
    *got = static_cast<uint32_t>(n);
    return n == wanted ? 0 : SSL_E_WOULD_BLOCK;
}

// A context whose current states run the suite with fixed keys.
void Prepare(SslEngineContext *ctx, uint32_t role, uint32_t suite, Wire *wire) {
    // No handshake runs here. After the callbacks, role and version are set, the pending states
    // are filled by hand and made current, and the context is put straight into its ready state.
    SslEngineInitContext(ctx);
    qeltest::UseMallocHeap(ctx);
    SslEngineSetReadCallback(ctx, Read);
    SslEngineSetWriteCallback(ctx, Write);
    SslEngineSetIoContext(ctx, wire);
    SslEngineSetRole(ctx, role);
    SslEngineSetVersion(ctx, SSL_VERSION_3);
    const SslSuiteEntry *entry = nullptr;
    if (SslFindSuite(suite, &entry) != 0) std::abort();
    // 3DES-EDE takes all 24 bytes and RC4-128 the first 16. OpenSslBulk uses the same key and IV.
    static const uint8_t key[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    static const uint8_t iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Both directions get the same key and MAC secret, so what one context writes the other can
    // read. Each direction has a cipher state of its own, because RC4 and CBC carry state from one
    // record to the next.
    for (SslCipherState *s : {&ctx->pendingRead, &ctx->pendingWrite}) {
        s->digest = entry->digest;
        s->cipher = entry->cipher;
        std::memset(s->macSecret, 0x33, sizeof(s->macSecret));
        if (entry->cipher->init(key, iv, &s->cipherState, ctx) != 0) std::abort();
    }
    // The current states take over the cipher states just set up; clearing the pending ones
    // afterwards leaves each cipher state with a single holder.
    ctx->readState = ctx->pendingRead;
    ctx->writeState = ctx->pendingWrite;
    std::memset(&ctx->pendingRead, 0, sizeof(ctx->pendingRead));
    std::memset(&ctx->pendingWrite, 0, sizeof(ctx->pendingWrite));
    ctx->readState.active = ctx->writeState.active = 1;
    ctx->state = role == SSL_ROLE_SERVER ? SSL_ST_SERVER_READY : SSL_ST_CLIENT_READY;
}

// The client context writes one record into the wire and the server context reads it back, so an
// iteration covers both directions.
void EngineBulk(benchmark::State &state, uint32_t suite) {
    SslSelectSuiteList(0, 2);
    Wire wire;
    // The engine tells the size of its context, and the vectors are only raw storage for it. They
    // must not be resized while writer and reader point into them.
    std::vector<uint8_t> a(SslEngineGetContextSize()), b(SslEngineGetContextSize());
    auto *writer = reinterpret_cast<SslEngineContext *>(a.data());
    auto *reader = reinterpret_cast<SslEngineContext *>(b.data());
    Prepare(writer, SSL_ROLE_CLIENT, suite, &wire);
    Prepare(reader, SSL_ROLE_SERVER, suite, &wire);
    std::vector<uint8_t> data(kRecord, 0x61), out(kRecord);
    for (auto _ : state) {
        // Only the wire is reset. The cipher states run on from record to record, so every write
        // needs its matching read to keep the two contexts in step.
        wire.bytes.clear();
        wire.readAt = 0;
        uint32_t n = kRecord;
        if (SslEngineWrite(data.data(), &n, writer) != 0) state.SkipWithError("write");
        // The length goes in as the space available and comes back as the bytes read, so it is set
        // again before the call and checked after it.
        n = kRecord;
        if (SslEngineRead(out.data(), &n, reader) != 0 || n != kRecord) state.SkipWithError("read");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
    SslEngineDisposeContext(writer);
    SslEngineDisposeContext(reader);
}

// The same work with EVP: SSL 3.0 MAC (two digests), pad, encrypt; decrypt, MAC again, compare.
void OpenSslBulk(benchmark::State &state, const char *cipherName, const char *digestName, uint32_t padSize,
                 uint32_t block) {
    // RC4 is in OpenSSL's legacy provider. Loading any provider explicitly turns off the automatic
    // loading of the default one, so that is loaded too, for the digests and 3DES. The statics
    // make this happen once for both benchmarks.
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)deflt;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cipherName, nullptr);
    EVP_MD *md = EVP_MD_fetch(nullptr, digestName, nullptr);
    if (!cipher || !md) {
        state.SkipWithError("no cipher");
        return;
    }
    const uint8_t key[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const uint8_t iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
    // A block size of 0 marks the stream cipher, which takes no IV.
    EVP_EncryptInit_ex(enc, cipher, nullptr, key, block ? iv : nullptr);
    EVP_DecryptInit_ex(dec, cipher, nullptr, key, block ? iv : nullptr);
    // The SSL padding is written by hand below and the total is a multiple of the block size, so
    // EVP's own padding is off. Otherwise decryption would hold back the last block until a final
    // call.
    EVP_CIPHER_CTX_set_padding(enc, 0);
    EVP_CIPHER_CTX_set_padding(dec, 0);
    EVP_MD_CTX *mdc = EVP_MD_CTX_new();
    const uint32_t macSize = static_cast<uint32_t>(EVP_MD_get_size(md));
    uint8_t secret[20], pad1[48], pad2[48];
    std::memset(secret, 0x33, sizeof secret);
    std::memset(pad1, 0x36, sizeof pad1);
    std::memset(pad2, 0x5C, sizeof pad2);
    // SSL 3.0's MAC: digest(secret, pad2, digest(secret, pad1, header, data)). The header is an
    // 8-byte sequence number, type 23 for application data and the length, high byte first: 16300
    // gives 0x3F, 0xAC. The sequence number stays at 1, so both MACs of an iteration agree.
    auto mac = [&](const uint8_t *data, uint32_t length, uint8_t *out) {
        uint8_t header[11] = {0, 0, 0, 0, 0, 0, 0, 1, 23, static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length)};
        uint8_t inner[20];
        unsigned n = 0;
        EVP_DigestInit_ex(mdc, md, nullptr);
        EVP_DigestUpdate(mdc, secret, macSize);
        EVP_DigestUpdate(mdc, pad1, padSize);
        EVP_DigestUpdate(mdc, header, sizeof header);
        EVP_DigestUpdate(mdc, data, length);
        EVP_DigestFinal_ex(mdc, inner, &n);
        EVP_DigestInit_ex(mdc, md, nullptr);
        EVP_DigestUpdate(mdc, secret, macSize);
        EVP_DigestUpdate(mdc, pad2, padSize);
        EVP_DigestUpdate(mdc, inner, n);
        EVP_DigestFinal_ex(mdc, out, &n);
    };
    uint32_t total = kRecord + macSize;
    // The last byte of a padded record holds the number of padding bytes before it. With SHA-1 and
    // 3DES the total is 16320, a multiple of 8, so pad is 7 and the record grows by 8 to 16328.
    // With MD5 and RC4 it stays at 16316.
    uint32_t pad = block ? block - 1 - total % block : 0;
    total += block ? pad + 1 : 0;
    std::vector<uint8_t> record(total), wire(total), plain(total);
    std::memset(record.data(), 0x61, kRecord);
    for (auto _ : state) {
        mac(record.data(), kRecord, record.data() + kRecord);
        if (block) std::memset(record.data() + kRecord + macSize, static_cast<int>(pad), pad + 1);
        int n = 0;
        // Neither context is initialized again between iterations. Both process the same number of
        // bytes each time, so the RC4 keystream or the CBC chaining stays in step.
        EVP_EncryptUpdate(enc, wire.data(), &n, record.data(), static_cast<int>(total));
        EVP_DecryptUpdate(dec, plain.data(), &n, wire.data(), static_cast<int>(total));
        uint8_t check[20];
        mac(plain.data(), kRecord, check);
        // Using the result keeps the comparison from being optimized away.
        benchmark::DoNotOptimize(CRYPTO_memcmp(check, plain.data() + kRecord, macSize));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
    EVP_MD_CTX_free(mdc);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cipher);
    EVP_MD_free(md);
}

void BM_Rc4Md5_Ours(benchmark::State &state) { EngineBulk(state, 0x0004); }
// SSL 3.0 repeats its MAC pad bytes 48 times for MD5 and 40 times for SHA-1.
void BM_Rc4Md5_OpenSSL(benchmark::State &state) { OpenSslBulk(state, "RC4", "MD5", 48, 0); }
void BM_Des3Sha_Ours(benchmark::State &state) { EngineBulk(state, 0x000A); }
void BM_Des3Sha_OpenSSL(benchmark::State &state) { OpenSslBulk(state, "DES-EDE3-CBC", "SHA1", 40, 8); }

BENCHMARK(BM_Rc4Md5_Ours);
BENCHMARK(BM_Rc4Md5_OpenSSL);
BENCHMARK(BM_Des3Sha_Ours);
BENCHMARK(BM_Des3Sha_OpenSSL);

}  // namespace

// The names must match the middle parts of the benchmark names above.
int main(int argc, char **argv) { return qelbench::ratio_main(argc, argv, {"Rc4Md5", "Des3Sha"}, "OpenSSL", 8); }

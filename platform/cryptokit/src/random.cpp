// The random generator behind AlgInfoMD5Random: a CTR-DRBG (AES-256) of its
// own, a child of the library context's primary generator, which the
// operating system seeds.  Every B_RandomUpdate block goes in as additional
// input of a reseed, so seeding can only add to it, and two generators given
// the same seed still give different bytes.
#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/rand.h>

#include "internal.h"

namespace cryptokit {
namespace {

constexpr unsigned kStrength = 256;
// Request and additional-input sizes far below the generator's limits.
constexpr size_t kMaxGenerateChunk = 4096;
// Sizes above these limits are split: B_RandomUpdate takes a 150000-byte seed as 65536, 65536 and
// 18928 bytes, with one reseed for each.
constexpr size_t kMaxSeedChunk = 65536;
const char kPersonalisation[] = "cryptokit random object";

// The generator belongs to the operation and goes away with it, so a new Init or the object's
// destruction invalidates pointers from RandomGenerator.
struct RandomOperation : Operation {
    RandomOperation() : Operation(OpKind::kRandom) {}
    RandCtxPtr drbg;
};

int MakeGenerator(RandomOperation &op) {
    const CryptoLibrary *lib = Crypto();
    // The library can be usable while this fetch failed, so the generator needs its own null
    // check.
    if (lib == nullptr || lib->ctr_drbg == nullptr) return B_ERR_LIBRARY;
    // A get0 call passes no ownership, so the primary generator must not be freed here.
    EVP_RAND_CTX *parent = RAND_get0_primary(lib->ctx);
    if (parent == nullptr) return B_ERR_LIBRARY;
    op.drbg.reset(EVP_RAND_CTX_new(lib->ctr_drbg, parent));
    if (!op.drbg) return B_ERR_MEMORY;
    // A writable array is needed because the parameter constructor takes a non-const char pointer.
    // The length 0 passed below makes it measure the string itself.
    char cipher[] = "AES-256-CTR";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_RAND_instantiate(op.drbg.get(), kStrength, 0,
                             reinterpret_cast<const unsigned char *>(kPersonalisation),
                             sizeof(kPersonalisation) - 1, params) != 1)
        return B_ERR_LIBRARY;
    return B_OK;
}

// Fills out in pieces of at most 4096 bytes; 10000 bytes take 4096, 4096 and 1808. After a failure
// the earlier pieces are already written, so callers must go by the status.
int Generate(EVP_RAND_CTX *drbg, unsigned char *out, size_t n) {
    while (n > 0) {
        const size_t chunk = n < kMaxGenerateChunk ? n : kMaxGenerateChunk;
        if (EVP_RAND_generate(drbg, out, chunk, kStrength, 0, nullptr, 0) != 1) return B_ERR_LIBRARY;
        out += chunk;
        n -= chunk;
    }
    return B_OK;
}

}  // namespace

EVP_RAND_CTX *RandomGenerator(B_ALGORITHM_OBJ random) {
    Operation *op = RunningOperation(random, OpKind::kRandom);
    return op != nullptr ? static_cast<RandomOperation *>(op)->drbg.get() : nullptr;
}

// A null object means the library context's private generator. An object that is given but not
// initialised is an error and does not fall back to that generator, so the caller learns that its
// own source was not used.
int RandomBytes(B_ALGORITHM_OBJ random, unsigned char *out, size_t n) {
    if (random != nullptr) {
        EVP_RAND_CTX *drbg = RandomGenerator(random);
        return drbg != nullptr ? Generate(drbg, out, n) : B_ERR_RANDOM_OBJECT;
    }
    const CryptoLibrary *lib = Crypto();
    if (lib == nullptr) return B_ERR_LIBRARY;
    while (n > 0) {
        const size_t chunk = n < kMaxGenerateChunk ? n : kMaxGenerateChunk;
        if (RAND_priv_bytes_ex(lib->ctx, out, chunk, kStrength) != 1) return B_ERR_LIBRARY;
        out += chunk;
        n -= chunk;
    }
    return B_OK;
}

}  // namespace cryptokit

using namespace cryptokit;

extern "C" int B_RandomInit(B_ALGORITHM_OBJ object, const B_ALGORITHM_METHOD *const *methods,
                            B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    B_AlgorithmObject *rec = nullptr;
    int status = PrepareInit(object, Purpose::kRandom, methods, &rec);
    if (status != B_OK) return status;
    RandomOperation *op = NewOperation<RandomOperation>();
    if (op == nullptr) return B_ERR_MEMORY;
    OperationPtr owned(op);
    status = MakeGenerator(*op);
    if (status != B_OK) return status;
    // The operation is installed only once its generator is instantiated. On any earlier return
    // owned frees it, and the object stays without a running operation because PrepareInit has
    // dropped the old one.
    rec->op = std::move(owned);
    return B_OK;
}

extern "C" int B_RandomUpdate(B_ALGORITHM_OBJ object, const unsigned char *seed, unsigned int len,
                              B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (seed == nullptr && len != 0) return B_ERR_ARGUMENT;
    EVP_RAND_CTX *drbg = RandomGenerator(object);
    // A valid object without a running random operation gets a different error from a pointer that
    // is no algorithm object.
    if (drbg == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    size_t left = len;
    // The loop body runs at least once, so an empty seed still reseeds the generator from its
    // parent.
    do {
        const size_t chunk = left < kMaxSeedChunk ? left : kMaxSeedChunk;
        // No entropy is passed, which makes the generator fetch its own from the parent; the
        // caller's bytes go in only as additional input.
        if (EVP_RAND_reseed(drbg, 0, nullptr, 0, seed, chunk) != 1) return B_ERR_LIBRARY;
        seed += chunk;
        left -= chunk;
    } while (left > 0);
    return B_OK;
}

extern "C" int B_GenerateRandomBytes(B_ALGORITHM_OBJ object, unsigned char *out, unsigned int len,
                                     B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (out == nullptr && len != 0) return B_ERR_ARGUMENT;
    EVP_RAND_CTX *drbg = RandomGenerator(object);
    if (drbg == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    return Generate(drbg, out, len);
}

// Algorithm objects: creation, selectors and parameters, and the checks the
// Init calls share.
#include <cstring>

#include <openssl/bn.h>

#include "internal.h"

namespace cryptokit {
namespace {

// Checks the request and keeps a copy of the exponent, so the caller's memory is not needed later.
// keygen_out, which B_GetAlgorithmInfo hands back, points at that copy.
int SetKeyGenParams(AlgParams &params, const void *info) {
    const auto *p = static_cast<const B_RSA_KEYGEN_PARAMS *>(info);
    if (p == nullptr) return B_ERR_ALGORITHM_PARAMS;
    if (p->modulusBits < kMinKeyGenBits || p->modulusBits > kMaxKeyGenBits)
        return B_ERR_ALGORITHM_PARAMS;
    const unsigned char *e;
    size_t e_len;
    SignificantBytes(p->publicExponent, &e, &e_len);
    if (e_len == 0 || e_len > kMaxRsaPublicExponentBytes) return B_ERR_ALGORITHM_PARAMS;
    // The exponent is big-endian, so its last byte decides whether it is odd. A single byte below
    // 3 is refused as well: 01 fails, 03 passes, and 01 00 01 (65537) passes.
    if ((e[e_len - 1] & 1) == 0 || (e_len == 1 && e[0] < 3)) return B_ERR_ALGORITHM_PARAMS;
    if (!params.public_exponent.Assign(e, e_len)) return B_ERR_MEMORY;
    params.modulus_bits = p->modulusBits;
    params.keygen_out.modulusBits = p->modulusBits;
    params.keygen_out.publicExponent.data = params.public_exponent.data();
    params.keygen_out.publicExponent.len = static_cast<unsigned int>(e_len);
    return B_OK;
}

// Checks the prime's size and parity and the range of the base, then copies both numbers. It does
// not test whether the prime is really prime. If a copy fails, B_SetAlgorithmInfo discards
// whatever was already stored.
int SetDhParams(AlgParams &params, const void *info) {
    const auto *p = static_cast<const B_DH_KEY_AGREE_PARAMS *>(info);
    if (p == nullptr) return B_ERR_ALGORITHM_PARAMS;
    const unsigned char *prime, *base;
    size_t prime_len, base_len;
    SignificantBytes(p->prime, &prime, &prime_len);
    SignificantBytes(p->base, &base, &base_len);
    if (prime_len == 0 || prime_len > kMaxDhPrimeBytes || (prime[prime_len - 1] & 1) == 0)
        return B_ERR_ALGORITHM_PARAMS;
    BnPtr bp(BN_bin2bn(prime, static_cast<int>(prime_len), nullptr));
    BnPtr bg(BN_bin2bn(base, static_cast<int>(base_len), nullptr));
    BnPtr limit(BN_new());
    if (!bp || !bg || !limit) return B_ERR_MEMORY;
    // 1 < g < p - 1, which also needs p > 3.
    if (!BN_sub(limit.get(), bp.get(), BN_value_one())) return B_ERR_LIBRARY;
    // An empty base becomes the number 0 and is refused here too. For p = 23 the limit is 22, so
    // bases 2 to 21 are accepted.
    if (BN_cmp(bg.get(), BN_value_one()) <= 0 || BN_cmp(bg.get(), limit.get()) >= 0)
        return B_ERR_ALGORITHM_PARAMS;
    if (!params.dh_prime.Assign(prime, prime_len) || !params.dh_base.Assign(base, base_len))
        return B_ERR_MEMORY;
    const unsigned prime_bits = static_cast<unsigned>(BN_num_bits(bp.get()));
    // A missing or too large exponent length becomes one bit less than the prime's. For p = 23,
    // which has 5 bits, 0 and anything from 5 up give 4, while 3 stays 3.
    params.dh_exponent_bits =
        (p->exponentBits == 0 || p->exponentBits >= prime_bits) ? prime_bits - 1 : p->exponentBits;
    params.dh_out.prime.data = params.dh_prime.data();
    params.dh_out.prime.len = static_cast<unsigned int>(prime_len);
    params.dh_out.base.data = params.dh_base.data();
    params.dh_out.base.len = static_cast<unsigned int>(base_len);
    params.dh_out.exponentBits = params.dh_exponent_bits;
    return B_OK;
}

// Copies the caller's parameters into params and fills the matching *_out structure for ParamsOut.
// Those structures may point into params itself, so an AlgParams must not be moved by copying its
// bytes.
int SetParams(AlgId id, AlgParams &params, const void *info) {
    switch (id) {
        case AlgId::kHMAC: {
            const auto *p = static_cast<const B_DIGEST_SPECIFIER *>(info);
            if (p == nullptr || p->digestInfoType == nullptr) return B_ERR_ALGORITHM_PARAMS;
            // The digest is named by another selector, and only MD5 and SHA-1 are accepted. The
            // selector pointer is kept as given so that it can be returned unchanged.
            const AlgId digest = p->digestInfoType->id;
            if (digest != AlgId::kMD5 && digest != AlgId::kSHA1) return B_ERR_ALGORITHM_PARAMS;
            params.hmac_digest = digest;
            params.hmac_out.digestInfoType = p->digestInfoType;
            params.hmac_out.digestInfoParams = nullptr;
            return B_OK;
        }
        case AlgId::kRSAKeyGen:
            return SetKeyGenParams(params, info);
        case AlgId::kDESCBCPad:
        case AlgId::kDESCBC:
        case AlgId::kDES3CBC:
        case AlgId::kDES3CBCSSL:
            // For these selectors info is the IV itself and not a structure around it, so the
            // caller must supply sizeof(params.iv) readable bytes.
            if (info == nullptr) return B_ERR_ALGORITHM_PARAMS;
            std::memcpy(params.iv, info, sizeof(params.iv));
            return B_OK;
        case AlgId::kPBESHA1DESCBC: {
            const auto *p = static_cast<const B_PBE_PARAMS *>(info);
            if (p == nullptr || p->salt == nullptr || p->iterationCount < 1 ||
                p->iterationCount > kMaxPbeIterations)
                return B_ERR_ALGORITHM_PARAMS;
            std::memcpy(params.salt, p->salt, sizeof(params.salt));
            params.iterations = p->iterationCount;
            params.pbe_out.salt = params.salt;
            params.pbe_out.iterationCount = params.iterations;
            return B_OK;
        }
        case AlgId::kRC2CBC: {
            const auto *p = static_cast<const B_RC2_CBC_PARAMS *>(info);
            if (p == nullptr || p->iv == nullptr || p->effectiveKeyBits < 1 ||
                p->effectiveKeyBits > 1024)
                return B_ERR_ALGORITHM_PARAMS;
            std::memcpy(params.iv, p->iv, sizeof(params.iv));
            params.rc2_effective_bits = p->effectiveKeyBits;
            params.rc2_out.effectiveKeyBits = p->effectiveKeyBits;
            params.rc2_out.iv = params.iv;
            return B_OK;
        }
        case AlgId::kDHKeyAgree:
            return SetDhParams(params, info);
        default:
            // The other selectors take no parameters; whatever is passed is
            // not read.
            return B_OK;
    }
}

// Returns each selector's parameters in the form SetParams accepts, or null for a selector without
// any. A selector that gains parameters needs a case in both functions.
void *ParamsOut(AlgId id, AlgParams &params) {
    switch (id) {
        case AlgId::kHMAC: return &params.hmac_out;
        case AlgId::kRSAKeyGen: return &params.keygen_out;
        case AlgId::kDESCBCPad:
        case AlgId::kDESCBC:
        case AlgId::kDES3CBC:
        case AlgId::kDES3CBCSSL: return params.iv;
        case AlgId::kPBESHA1DESCBC: return &params.pbe_out;
        case AlgId::kRC2CBC: return &params.rc2_out;
        case AlgId::kDHKeyAgree: return &params.dh_out;
        default: return nullptr;
    }
}

}  // namespace

// The shared first step of the Init calls. A refusal leaves the running operation untouched;
// success drops it, so if the caller then fails to build a new one the object has no operation at
// all.
int PrepareInit(B_ALGORITHM_OBJ alg, Purpose purpose, const B_ALGORITHM_METHOD *const *methods,
                B_AlgorithmObject **record) {
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    B_AlgorithmObject *rec = AlgRecord(alg);
    if (rec == nullptr) return B_ERR_ARGUMENT;
    if (rec->info == nullptr) return B_ERR_ALGORITHM_INFO;
    const int status = CheckMethods(rec->info->id, purpose, methods);
    if (status != B_OK) return status;
    // A new Init ends whatever ran before.
    rec->op.reset();
    *record = rec;
    return B_OK;
}

// Returns the object's operation only when its kind is one of the two given. Callers rely on that
// check when they static_cast the result to the derived type. Null covers an unregistered table, a
// bad object, no Init and an operation of another kind, so callers look further to choose their
// error.
Operation *RunningOperation(B_ALGORITHM_OBJ alg, OpKind a, OpKind b) {
    if (!CallbacksRegistered()) return nullptr;
    B_AlgorithmObject *rec = AlgRecord(alg);
    if (rec == nullptr || !rec->op) return nullptr;
    const OpKind kind = rec->op->kind;
    return (kind == a || kind == b) ? rec->op.get() : nullptr;
}

Operation *RunningOperation(B_ALGORITHM_OBJ alg, OpKind a) { return RunningOperation(alg, a, a); }

// Without a surrender context or function the work goes on; a non-zero answer from the host
// cancels it.
int CheckSurrender(B_SURRENDER_CTX *surrender) {
    if (surrender == nullptr || surrender->Surrender == nullptr) return B_OK;
    return surrender->Surrender(surrender->handle) != 0 ? B_ERR_CANCELLED : B_OK;
}

}  // namespace cryptokit

using namespace cryptokit;

extern "C" int B_CreateAlgorithmObject(B_ALGORITHM_OBJ *out) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    return CreateObject(out);
}

extern "C" void B_DestroyAlgorithmObject(B_ALGORITHM_OBJ *object) {
    GateSection gate;
    // In a child whose parent had another thread inside a call, the
    // object stays: freeing it could meet a lock no thread lets go.
    if (gate.refused()) return;
    DestroyObject(object);
}

extern "C" int B_SetAlgorithmInfo(B_ALGORITHM_OBJ object, B_ALG_INFO_TYPE selector,
                                  const void *params) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    B_AlgorithmObject *rec = AlgRecord(object);
    if (rec == nullptr || selector == nullptr) return B_ERR_ARGUMENT;
    // An algorithm can be set only once per object. A call that failed does not count, because
    // info is still null then.
    if (rec->info != nullptr) return B_ERR_ALGORITHM_ALREADY_SET;
    const int status = SetParams(selector->id, rec->params, params);
    if (status != B_OK) {
        // Leave the object as it was: unset, with empty parameters.
        rec->params.~AlgParams();
        // The destructor frees any copies made before the failure, and the placement new gives the
        // object valid, empty parameters again. Without it the object's own destructor would run
        // on members already destroyed.
        new (&rec->params) AlgParams();
        return status;
    }
    // Set last, so a non-null info means that the parameters were accepted in full.
    rec->info = selector;
    return B_OK;
}

// On success *params points into the object's own storage, so the caller must not free it or use
// it after the object is destroyed. For a selector without parameters the result is B_OK with a
// null pointer.
extern "C" int B_GetAlgorithmInfo(void **params, B_ALGORITHM_OBJ object,
                                  B_ALG_INFO_TYPE selector) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (params == nullptr) return B_ERR_ARGUMENT;
    *params = nullptr;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    B_AlgorithmObject *rec = AlgRecord(object);
    if (rec == nullptr || selector == nullptr) return B_ERR_ARGUMENT;
    // Selectors are compared by address, so this must be the very selector the object was set
    // with. An object not yet set fails here as well.
    if (rec->info != selector) return B_ERR_ALGORITHM_INFO;
    *params = ParamsOut(selector->id, rec->params);
    return B_OK;
}

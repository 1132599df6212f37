// Diffie-Hellman key agreement over the parameters of AlgInfoDHKeyAgree.
#include <cstring>

#include <openssl/crypto.h>

#include "internal.h"

namespace cryptokit {
namespace {

// Agrees on a shared secret in three calls that keep their state in one DhOperation. Init loads
// the prime and base and prepares Montgomery arithmetic, the public-value call draws a private
// value x and returns base^x mod p, and the secret call raises the peer's value to the same x. The
// secret call needs the x left by the public-value call, so the order is fixed. Both results go
// through Power and are as long as the prime.
struct DhOperation : Operation {
    DhOperation() : Operation(OpKind::kKeyAgree) {}
    BnPtr p;
    BnPtr g;
    BnPtr x;  // private value, made by the public-value step
    MontPtr mont;
    unsigned exponent_bits = 0;
    // Byte length of the prime, and so of each public value and secret written.
    size_t prime_len = 0;
};

int Start(const B_AlgorithmObject &rec, DhOperation &op) {
    const AlgParams &params = rec.params;
    op.p.reset(BN_bin2bn(params.dh_prime.data(), static_cast<int>(params.dh_prime.size()), nullptr));
    op.g.reset(BN_bin2bn(params.dh_base.data(), static_cast<int>(params.dh_base.size()), nullptr));
    op.mont.reset(BN_MONT_CTX_new());
    BnCtxPtr ctx(BN_CTX_new());
    if (!op.p || !op.g || !op.mont || !ctx) return B_ERR_MEMORY;
    // Montgomery arithmetic needs an odd modulus, so a failure here is blamed on the parameters.
    // The result is kept for both exponentiations.
    if (!BN_MONT_CTX_set(op.mont.get(), op.p.get(), ctx.get())) return B_ERR_ALGORITHM_PARAMS;
    op.exponent_bits = params.dh_exponent_bits;
    op.prime_len = params.dh_prime.size();
    return B_OK;
}

// A private value of exactly exponent_bits bits.
int MakePrivate(DhOperation &op, B_ALGORITHM_OBJ random) {
    // Rounds up to whole bytes: 160 bits take 20 bytes, 161 take 21. The steps below count on
    // exponent_bits being at least 1.
    const size_t n = (op.exponent_bits + 7) / 8;
    SecureBuffer bytes;
    if (!bytes.Allocate(n)) return B_ERR_MEMORY;
    const int status = RandomBytes(random, bytes.data(), n);
    if (status != B_OK) return status;
    const unsigned top_bits = op.exponent_bits - 8 * (static_cast<unsigned>(n) - 1);
    // Clears the bits above the wanted length, then sets the highest one left. For 161 bits
    // top_bits is 1 and the first byte becomes 1; for 160 it is 8, the mask keeps the whole byte
    // and 0x80 is set.
    bytes.data()[0] &= static_cast<unsigned char>((1u << top_bits) - 1);
    bytes.data()[0] |= static_cast<unsigned char>(1u << (top_bits - 1));
    BnPtr x(BN_secure_new());
    if (!x || BN_bin2bn(bytes.data(), static_cast<int>(n), x.get()) == nullptr) return B_ERR_MEMORY;
    // Marks x as secret, so that the library picks constant-time code for it.
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    op.x = std::move(x);
    return B_OK;
}

// Computes base^x mod p, so op.x must be set. The result is padded in front to prime_len bytes:
// with a 128-byte prime, a result of 127 bytes gets one leading zero, and both sides obtain the
// same bytes.
int Power(const DhOperation &op, const BIGNUM *base, unsigned char *out) {
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr r(BN_secure_new());
    if (!ctx || !r) return B_ERR_MEMORY;
    if (!BN_mod_exp_mont_consttime(r.get(), base, op.x.get(), op.p.get(), ctx.get(), op.mont.get()))
        return B_ERR_LIBRARY;
    return BN_bn2binpad(r.get(), out, static_cast<int>(op.prime_len)) ==
                   static_cast<int>(op.prime_len)
               ? B_OK
               : B_ERR_LIBRARY;
}

DhOperation *Running(B_ALGORITHM_OBJ object) {
    // The cast rests on the kind: DhOperation's constructor sets kKeyAgree.
    return static_cast<DhOperation *>(RunningOperation(object, OpKind::kKeyAgree));
}

}  // namespace
}  // namespace cryptokit

using namespace cryptokit;

extern "C" int B_KeyAgreementInit(B_ALGORITHM_OBJ object, B_KEY_OBJ,
                                  const B_ALGORITHM_METHOD *const *methods, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    B_AlgorithmObject *rec = nullptr;
    int status = PrepareInit(object, Purpose::kKeyAgree, methods, &rec);
    if (status != B_OK) return status;
    DhOperation *op = NewOperation<DhOperation>();
    if (op == nullptr) return B_ERR_MEMORY;
    // Owns the operation while Start can still fail.
    OperationPtr owned(op);
    status = Start(*rec, *op);
    if (status != B_OK) return status;
    rec->op = std::move(owned);
    return B_OK;
}

// Each successful call draws a new private value and replaces the old one, so a peer's answer to
// an earlier public value no longer leads to the shared secret.
extern "C" int B_KeyAgreementPublicValue(B_ALGORITHM_OBJ object, unsigned char *out,
                                         unsigned int *outLen, unsigned int maxOutLen,
                                         B_ALGORITHM_OBJ random, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (out == nullptr || outLen == nullptr) return B_ERR_ARGUMENT;
    *outLen = 0;
    DhOperation *op = Running(object);
    if (op == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    // Tested before MakePrivate, so a short buffer does not cost the caller an existing private
    // value.
    if (maxOutLen < op->prime_len) return B_ERR_OUTPUT_LEN;
    int status = MakePrivate(*op, random);
    if (status == B_OK) status = Power(*op, op->g.get(), out);
    if (status != B_OK) {
        // Without a public value handed out, x is of no use; dropping it makes the secret call
        // answer B_ERR_NOT_INITIALIZED.
        op->x.reset();
        return status;
    }
    *outLen = static_cast<unsigned int>(op->prime_len);
    return B_OK;
}

extern "C" int B_KeyAgreementSecret(B_ALGORITHM_OBJ object, unsigned char *out,
                                    unsigned int *outLen, unsigned int maxOutLen,
                                    const unsigned char *otherPublic, unsigned int otherPublicLen,
                                    B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (out == nullptr || outLen == nullptr || otherPublic == nullptr) return B_ERR_ARGUMENT;
    *outLen = 0;
    DhOperation *op = Running(object);
    if (op == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    if (!op->x) return B_ERR_NOT_INITIALIZED;
    if (maxOutLen < op->prime_len) return B_ERR_OUTPUT_LEN;
    // The upper bound also keeps the length within the int that BN_bin2bn takes.
    if (otherPublicLen == 0 || otherPublicLen > kMaxDhPrimeBytes) return B_ERR_INPUT_DATA;
    BnPtr y(BN_bin2bn(otherPublic, static_cast<int>(otherPublicLen), nullptr));
    BnPtr limit(BN_new());
    if (!y || !limit) return B_ERR_MEMORY;
    // The peer's value must lie in 2..p-2: 0, 1 and p-1 force a known secret.
    if (!BN_sub(limit.get(), op->p.get(), BN_value_one())) return B_ERR_LIBRARY;
    // For p = 23 the limit is 22, so 2 to 21 pass. A value of p or more is refused, not reduced.
    if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), limit.get()) >= 0)
        return B_ERR_INPUT_DATA;
    // x stays in place, so the call can be repeated.
    const int status = Power(*op, y.get(), out);
    if (status == B_OK) *outLen = static_cast<unsigned int>(op->prime_len);
    return status;
}

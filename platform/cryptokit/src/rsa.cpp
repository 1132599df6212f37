// RSA: the bare function of a key, PKCS #1 v1.5 block formatting, encryption
// and decryption through the RSA selectors, and signatures over a
// DigestInfo.  Keys given only as modulus and private exponent cannot be
// built by the crypto library; their private function is a constant-time
// modular exponentiation done here.  The blocks of every key are formatted
// and parsed here, so all keys share one path.
#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "internal.h"

namespace cryptokit {
namespace {

// PKCS #1 v1.5 needs at least 8 bytes of padding plus 3 bytes of framing.
constexpr size_t kPkcs1Overhead = 11;
// Drawing non-zero padding bytes gives up after this many rounds, which a
// working generator never reaches.
constexpr int kMaxPaddingRounds = 1000;

enum class RsaMode : unsigned char {
    kPrivateType1,  // private key, encrypt: block type 1 (raw signature)
    kPrivateType2,  // private key, decrypt: block type 2
    kPublicType2,   // public key, encrypt: block type 2
    kPublicType1,   // public key, decrypt: recover the data of a type 1 block
    kRaw,           // either key, either direction: the bare function
};

// Update collects input and Final does all the RSA work in one go. input is allocated at the
// modulus length, so input.size() is also the limit on what can be collected. Once finished is
// set, Update and Final refuse until a new Init.
struct RsaOperation : Operation {
    explicit RsaOperation(bool enc) : Operation(enc ? OpKind::kRsaEncrypt : OpKind::kRsaDecrypt) {}
    RsaMode mode = RsaMode::kRaw;
    RsaFunction fn;
    SecureBuffer input;  // modulus-length room for the collected input
    size_t input_len = 0;
    bool finished = false;
};

// Holds the running digest and the loaded key function. Unlike RsaOperation it has no finished
// flag, so one Init can serve several messages in turn.
struct SignOperation : Operation {
    explicit SignOperation(bool sign) : Operation(sign ? OpKind::kSign : OpKind::kVerify) {}
    AlgId digest = AlgId::kSHA1;
    Hasher hasher;
    RsaFunction fn;
};

// Carries no data; its presence only records that B_GenerateInit succeeded. The key parameters are
// read from the algorithm object.
struct GenerateOperation : Operation {
    GenerateOperation() : Operation(OpKind::kGenerate) {}
};

// DER of the DigestInfo up to the digest's bytes (PKCS #1 v1.5, 9.2).
const unsigned char kMd2Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const unsigned char kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// Constant-time helpers over size_t masks (all ones or zero).
size_t MaskIsZero(size_t x) { return 0 - ((~x & (x - 1)) >> (sizeof(size_t) * 8 - 1)); }
// The XOR is zero exactly when the two values are equal.
size_t MaskEq(size_t a, size_t b) { return MaskIsZero(a ^ b); }
// The top bit of the expression is the borrow of a - b, spread over the whole word. For a = 9 and
// b = 10 the subtraction wraps, the top bit is set and the mask is all ones; for a = b = 10 the
// expression is 0 and so is the mask.
size_t MaskLt(size_t a, size_t b) {
    return 0 - ((a ^ ((a ^ b) | ((a - b) ^ b))) >> (sizeof(size_t) * 8 - 1));
}

// EM = 00 01 FF..FF 00 data.
void EncodeType1(const unsigned char *data, size_t len, size_t k, unsigned char *em) {
    em[0] = 0x00;
    em[1] = 0x01;
    // The caller must ensure len <= k - 11, or the padding falls below 8 bytes and may even wrap.
    // With a 128-byte modulus and the 35-byte SHA-1 DigestInfo there are 90 bytes of FF, the
    // separator is at index 92 and the data fills 93 to 127.
    const size_t ps = k - 3 - len;
    std::memset(em + 2, 0xff, ps);
    em[2 + ps] = 0x00;
    std::memcpy(em + 3 + ps, data, len);
}

// EM = 00 02 PS 00 data with PS non-zero random bytes.
int EncodeType2(const unsigned char *data, size_t len, size_t k, unsigned char *em,
                B_ALGORITHM_OBJ random) {
    em[0] = 0x00;
    em[1] = 0x02;
    unsigned char *ps = em + 2;
    const size_t ps_len = k - 3 - len;
    int status = RandomBytes(random, ps, ps_len);
    if (status != B_OK) return status;
    // A zero inside the padding would be taken for the separator when the block is decoded, so
    // every zero byte is drawn again on its own until it is not zero.
    for (size_t i = 0; i < ps_len; ++i) {
        for (int round = 0; ps[i] == 0; ++round) {
            if (round == kMaxPaddingRounds) return B_ERR_LIBRARY;
            status = RandomBytes(random, ps + i, 1);
            if (status != B_OK) return status;
        }
    }
    em[2 + ps_len] = 0x00;
    std::memcpy(em + 3 + ps_len, data, len);
    return B_OK;
}

// Finds the data of a type 2 block without branching on its bytes; *offset
// and *len are meaningful only when the result is true.
bool DecodeType2(const unsigned char *em, size_t k, size_t *offset, size_t *len) {
    // Conditions are gathered as masks and combined, so a wrong first byte does not end the work
    // early.
    size_t good = MaskIsZero(em[0]) & MaskEq(em[1], 2);
    size_t looking = ~size_t{0};
    size_t zero_index = 0;
    // Records the index of the first zero byte from index 2 on. looking is all ones until that
    // byte is met and zero afterwards, so later zeros in the data add nothing to zero_index.
    for (size_t i = 2; i < k; ++i) {
        const size_t is_zero = MaskIsZero(em[i]);
        zero_index |= looking & is_zero & i;
        looking &= ~is_zero;
    }
    // If looking is still set, the block had no separator at all.
    good &= ~looking;
    // At least 8 padding bytes: the separator is at index 10 or later.
    good &= ~MaskLt(zero_index, 2 + 8);
    *offset = zero_index + 1;
    *len = k - zero_index - 1;
    return good != 0;
}

// The data of a type 1 block; false when the block is not one.
bool DecodeType1(const unsigned char *em, size_t k, size_t *offset, size_t *len) {
    // This parser may return early and branch on the bytes, as it is used for blocks recovered
    // with a public key.
    if (k < kPkcs1Overhead || em[0] != 0x00 || em[1] != 0x01) return false;
    size_t i = 2;
    while (i < k && em[i] == 0xff) ++i;
    // Refuses a block of FF without an end, a byte other than 00 after the run, and a run shorter
    // than 8 bytes. With the separator at the lowest accepted index, 10, the data starts at 11 and
    // has k - 11 bytes, possibly none.
    if (i == k || em[i] != 0x00 || i < 2 + 8) return false;
    *offset = i + 1;
    *len = k - i - 1;
    return true;
}

int DigestInfoPrefix(AlgId digest, const unsigned char **prefix, size_t *len) {
    switch (digest) {
        case AlgId::kMD2: *prefix = kMd2Prefix; *len = sizeof(kMd2Prefix); return B_OK;
        case AlgId::kMD5: *prefix = kMd5Prefix; *len = sizeof(kMd5Prefix); return B_OK;
        case AlgId::kSHA1: *prefix = kSha1Prefix; *len = sizeof(kSha1Prefix); return B_OK;
        default: return B_ERR_WRONG_OPERATION;
    }
}

// The DigestInfo of the hasher's message, put as a type 1 block into em.
int SignatureBlock(SignOperation &op, unsigned char *em) {
    const unsigned char *prefix;
    size_t prefix_len;
    int status = DigestInfoPrefix(op.digest, &prefix, &prefix_len);
    if (status != B_OK) return status;
    // Large enough for each supported digest: 18 + 16 = 34 bytes for MD2 and MD5, 15 + 20 = 35 for
    // SHA-1.
    unsigned char info[64];
    std::memcpy(info, prefix, prefix_len);
    // The digest is written straight after the prefix, so the two form the DigestInfo in one
    // piece. em must have room for the modulus length, and SignStart has already made sure that
    // the padding fits.
    status = op.hasher.Finish(info + prefix_len);
    if (status == B_OK) EncodeType1(info, prefix_len + op.hasher.Size(), op.fn.ModulusLen(), em);
    OPENSSL_cleanse(info, sizeof(info));
    return status;
}

size_t SignatureInfoLen(const SignOperation &op) {
    const unsigned char *prefix;
    size_t prefix_len = 0;
    (void)DigestInfoPrefix(op.digest, &prefix, &prefix_len);
    return prefix_len + op.hasher.Size();
}

// Builds the operation for both signing and verifying and hands it to rec only when everything has
// worked. Until then owned frees it on each early return.
int SignStart(B_AlgorithmObject &rec, B_KEY_OBJ key, bool sign) {
    const B_KeyObject *key_rec = KeyRecord(key);
    // A non-null handle that is not a key object is an argument error, while a null one counts as
    // the wrong key.
    if (key != nullptr && key_rec == nullptr) return B_ERR_ARGUMENT;
    if (key_rec == nullptr) return B_ERR_WRONG_KEY;
    SignOperation *op = NewOperation<SignOperation>(sign);
    if (op == nullptr) return B_ERR_MEMORY;
    OperationPtr owned(op);
    switch (rec.info->id) {
        case AlgId::kMD2WithRSA: op->digest = AlgId::kMD2; break;
        case AlgId::kMD5WithRSA: op->digest = AlgId::kMD5; break;
        default: op->digest = AlgId::kSHA1; break;
    }
    // Signing needs the private function and verifying the public one. LoadPublic also accepts a
    // full private key, so such a key can verify too.
    int status = sign ? op->fn.LoadPrivate(key_rec->key) : op->fn.LoadPublic(key_rec->key);
    if (status == B_OK) status = op->hasher.Start(op->digest);
    if (status != B_OK) return status;
    // The key must hold the DigestInfo with its padding.
    if (op->fn.ModulusLen() < SignatureInfoLen(*op) + kPkcs1Overhead) return B_ERR_WRONG_KEY;
    rec.op = std::move(owned);
    return B_OK;
}

// Lives on the stack of GenerateRsa during the generation. The flag is how the callback tells it
// that a failure was really a cancellation.
struct KeyGenProgress {
    B_SURRENDER_CTX *surrender;
    bool cancelled;
};

// Called between the generation's steps, where the crypto library holds
// none of its locks: a fork may be made meanwhile.
int KeyGenCallback(EVP_PKEY_CTX *ctx) {
    SafePoint between_steps;
    auto *progress = static_cast<KeyGenProgress *>(EVP_PKEY_CTX_get_app_data(ctx));
    if (progress == nullptr || CheckSurrender(progress->surrender) == B_OK) return 1;
    progress->cancelled = true;
    // Returning 0 makes the crypto library abandon the generation.
    return 0;
}

int GenerateRsa(const AlgParams &params, B_SURRENDER_CTX *surrender, PkeyPtr &out) {
    const CryptoLibrary *lib = Crypto();
    if (lib == nullptr) return B_ERR_LIBRARY;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(lib->ctx, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return B_ERR_LIBRARY;
    // The exponent was checked by SetKeyGenParams, so it is odd, at least 3 and short enough for
    // the int cast.
    BnPtr e(BN_bin2bn(params.public_exponent.data(), static_cast<int>(params.public_exponent.size()),
                      nullptr));
    if (!e) return B_ERR_MEMORY;
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(params.modulus_bits)) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0)
        return B_ERR_ALGORITHM_PARAMS;
    // progress must stay alive through EVP_PKEY_generate, because the context keeps only a pointer
    // to it.
    KeyGenProgress progress{surrender, false};
    EVP_PKEY_CTX_set_app_data(ctx.get(), &progress);
    EVP_PKEY_CTX_set_cb(ctx.get(), KeyGenCallback);
    EVP_PKEY *pkey = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &pkey) <= 0) {
        EVP_PKEY_free(pkey);
        return progress.cancelled ? B_ERR_CANCELLED : B_ERR_LIBRARY;
    }
    out.reset(pkey);
    return B_OK;
}

}  // namespace

// ---- The bare RSA function -----------------------------------------------------

// A context of the crypto library costs a few percent of a 1024-bit
// private operation to make; one of each direction is kept with the key and
// used by one operation at a time (another at the same moment makes its
// own).
struct RsaContexts {
    std::mutex mutex;
    PkeyCtxPtr private_op;
    PkeyCtxPtr public_op;
};

namespace {

// Creates the key's shared contexts on first use without a lock. When two threads race, one
// exchange succeeds; the other fails and loads the winner's pointer into contexts, so both return
// the same object. Null means out of memory, and Apply then makes a context for each call.
std::shared_ptr<RsaContexts> ContextsOf(const KeyData &key) {
    std::shared_ptr<RsaContexts> contexts = std::atomic_load(&key.rsa_contexts);
    if (contexts) return contexts;
    std::shared_ptr<RsaContexts> fresh(new (std::nothrow) RsaContexts);
    if (!fresh) return nullptr;
    if (std::atomic_compare_exchange_strong(&key.rsa_contexts, &contexts, fresh)) return fresh;
    return contexts;
}

// A context of the bare RSA function (no padding) of the key.
PkeyCtxPtr NewRawContext(EVP_PKEY *pkey, bool private_key) {
    const CryptoLibrary *lib = Crypto();
    if (lib == nullptr) return nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(lib->ctx, pkey, nullptr));
    if (!ctx) return nullptr;
    const int init = private_key ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
    if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) return nullptr;
    return ctx;
}

int ApplyRaw(EVP_PKEY_CTX *ctx, bool private_key, const unsigned char *in, size_t k,
             unsigned char *out) {
    size_t out_len = k;
    const int ok = private_key ? EVP_PKEY_decrypt(ctx, out, &out_len, in, k)
                               : EVP_PKEY_encrypt(ctx, out, &out_len, in, k);
    // Without padding the result is as long as the modulus, so any other length is treated as a
    // failure.
    return ok > 0 && out_len == k ? B_OK : B_ERR_LIBRARY;
}

}  // namespace

// Takes its own reference to the key and a copy of the modulus, so a running operation does not
// depend on the key object staying alive.
int RsaFunction::LoadPublic(const KeyData &key) {
    if (key.kind != KeyKind::kRsaPublic && key.kind != KeyKind::kRsaPrivate) return B_ERR_WRONG_KEY;
    if (EVP_PKEY_up_ref(key.pkey) != 1) return B_ERR_LIBRARY;
    pkey_.reset(key.pkey);
    contexts_ = ContextsOf(key);
    private_ = false;
    k_ = key.rsa[kRsaN].size();
    std::memcpy(modulus_, key.rsa[kRsaN].data(), k_);
    return B_OK;
}

// A full private key goes through the crypto library's key. A key with only modulus and private
// exponent leaves pkey_ null, and that is how Apply picks the local exponentiation.
int RsaFunction::LoadPrivate(const KeyData &key) {
    if (key.kind == KeyKind::kRsaPrivate) {
        const int status = LoadPublic(key);
        private_ = true;
        return status;
    }
    if (key.kind != KeyKind::kRsaModExp) return B_ERR_WRONG_KEY;
    const SecureBuffer &n = key.rsa[kRsaN];
    const SecureBuffer &d = key.rsa[kRsaD];
    n_.reset(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    d_.reset(BN_secure_new());
    mont_.reset(BN_MONT_CTX_new());
    BnCtxPtr ctx(BN_CTX_new());
    if (!n_ || !d_ || !mont_ || !ctx) return B_ERR_MEMORY;
    if (BN_bin2bn(d.data(), static_cast<int>(d.size()), d_.get()) == nullptr) return B_ERR_MEMORY;
    // Marks the exponent as secret for the library's number routines, so that they choose
    // constant-time paths for it.
    BN_set_flags(d_.get(), BN_FLG_CONSTTIME);
    // The Montgomery setup is made once here and reused by each Apply. It needs an odd modulus,
    // and a failure is reported as bad key data.
    if (!BN_MONT_CTX_set(mont_.get(), n_.get(), ctx.get())) return B_ERR_KEY_DATA;
    private_ = true;
    k_ = n.size();
    std::memcpy(modulus_, n.data(), k_);
    return B_OK;
}

// Both numbers are big-endian and k_ bytes long, so comparing the bytes compares the values. in
// must have k_ bytes, and a value equal to the modulus is refused.
bool RsaFunction::BelowModulus(const unsigned char *in) const {
    return std::memcmp(in, modulus_, k_) < 0;
}

// Reads k_ bytes from in and writes k_ bytes to out, so both must have that length. A k_ of 0
// means that no key was loaded.
int RsaFunction::Apply(const unsigned char *in, unsigned char *out) const {
    if (k_ == 0) return B_ERR_WRONG_KEY;
    if (!BelowModulus(in)) return B_ERR_INPUT_DATA;
    if (!pkey_) {
        BnCtxPtr ctx(BN_CTX_secure_new());
        BnPtr c(BN_bin2bn(in, static_cast<int>(k_), nullptr));
        BnPtr m(BN_secure_new());
        if (!ctx || !c || !m) return B_ERR_MEMORY;
        if (!BN_mod_exp_mont_consttime(m.get(), c.get(), d_.get(), n_.get(), ctx.get(), mont_.get()))
            return B_ERR_LIBRARY;
        // The result is padded with leading zeros to the modulus length; a plain conversion would
        // be shorter whenever the top byte is 0.
        return BN_bn2binpad(m.get(), out, static_cast<int>(k_)) == static_cast<int>(k_) ? B_OK
                                                                                      : B_ERR_LIBRARY;
    }
    // try_lock keeps a busy context from delaying anyone: a second operation at the same moment
    // goes on to make its own below. The same path serves when the shared contexts or the kept one
    // could not be created.
    if (contexts_ && contexts_->mutex.try_lock()) {
        std::lock_guard<std::mutex> held(contexts_->mutex, std::adopt_lock);
        PkeyCtxPtr &kept = private_ ? contexts_->private_op : contexts_->public_op;
        if (!kept) kept = NewRawContext(pkey_.get(), private_);
        if (kept) return ApplyRaw(kept.get(), private_, in, k_, out);
    }
    PkeyCtxPtr ctx = NewRawContext(pkey_.get(), private_);
    if (!ctx) return B_ERR_LIBRARY;
    return ApplyRaw(ctx.get(), private_, in, k_, out);
}

// ---- Encryption and decryption ------------------------------------------------

int RsaStart(B_ALGORITHM_OBJ alg, const KeyData *key, bool encrypt, OperationPtr &out) {
    if (key == nullptr) return B_ERR_WRONG_KEY;
    RsaOperation *op = NewOperation<RsaOperation>(encrypt);
    if (op == nullptr) return B_ERR_MEMORY;
    out.reset(op);
    bool private_key = false;
    switch (alg->info->id) {
        case AlgId::kRSAPKCS1:
            op->mode = encrypt ? RsaMode::kPublicType2 : RsaMode::kPublicType1;
            break;
        case AlgId::kRSAPrivatePKCS1:
            op->mode = encrypt ? RsaMode::kPrivateType1 : RsaMode::kPrivateType2;
            private_key = true;
            break;
        case AlgId::kRSAPrivateRaw:
            private_key = true;
            op->mode = RsaMode::kRaw;
            break;
        default:
            op->mode = RsaMode::kRaw;
            break;
    }
    const int status = private_key ? op->fn.LoadPrivate(*key) : op->fn.LoadPublic(*key);
    if (status != B_OK) return status;
    // One modulus length is the most that any mode can take, so the input buffer never has to
    // grow.
    return op->input.Allocate(op->fn.ModulusLen()) ? B_OK : B_ERR_MEMORY;
}

int RsaUpdate(Operation *base, unsigned int *out_len, const unsigned char *in, unsigned int in_len) {
    auto &op = *static_cast<RsaOperation *>(base);
    if (op.finished) return B_ERR_NOT_INITIALIZED;
    // The room left is computed by subtraction, which cannot wrap because input_len never exceeds
    // the size. With a 128-byte modulus and 120 bytes collected, 9 more are refused and the 120
    // stay as they were.
    if (in_len > op.input.size() - op.input_len) return B_ERR_INPUT_LEN;
    if (in_len > 0) std::memcpy(op.input.data() + op.input_len, in, in_len);
    op.input_len += in_len;
    *out_len = 0;
    return B_OK;
}

// Runs the collected input through the key in one step. Encryption pads and then applies the
// function, decryption applies it and then strips the padding, and raw mode only applies it.
int RsaFinal(Operation *base, unsigned char *out, unsigned int *out_len, unsigned int max_out,
             B_ALGORITHM_OBJ random) {
    auto &op = *static_cast<RsaOperation *>(base);
    if (op.finished) return B_ERR_NOT_INITIALIZED;
    const size_t k = op.fn.ModulusLen();
    SecureBuffer em;
    if (!em.Allocate(k)) return B_ERR_MEMORY;
    const bool encrypting = op.mode == RsaMode::kPrivateType1 || op.mode == RsaMode::kPublicType2;
    if (encrypting || op.mode == RsaMode::kRaw) {
        // These modes always write k bytes, so the output can be checked before finished is set. A
        // caller whose buffer was too small can call again with a larger one and keep the
        // collected input.
        if (max_out < k) return B_ERR_OUTPUT_LEN;
        if (out == nullptr) return B_ERR_ARGUMENT;
    }
    op.finished = true;
    int status = B_OK;
    if (encrypting) {
        // With a 128-byte modulus at most 117 bytes fit, which leaves 8 of padding and 3 of
        // framing.
        if (op.input_len > k - kPkcs1Overhead) return B_ERR_INPUT_LEN;
        if (op.mode == RsaMode::kPrivateType1)
            EncodeType1(op.input.data(), op.input_len, k, em.data());
        else
            status = EncodeType2(op.input.data(), op.input_len, k, em.data(), random);
        if (status == B_OK) status = op.fn.Apply(em.data(), out);
        if (status == B_OK) *out_len = static_cast<unsigned int>(k);
        return status;
    }
    // Decryption and raw mode take exactly one modulus length; shorter input is not padded here.
    if (op.input_len != k) return B_ERR_INPUT_LEN;
    if (op.mode == RsaMode::kRaw) {
        status = op.fn.Apply(op.input.data(), out);
        if (status == B_OK) *out_len = static_cast<unsigned int>(k);
        return status;
    }
    // The recovered block goes to the wiped buffer em first, because only the data after the
    // separator may reach the caller.
    status = op.fn.Apply(op.input.data(), em.data());
    if (status != B_OK) return status;
    size_t offset = 0, len = 0;
    const bool good = op.mode == RsaMode::kPrivateType2 ? DecodeType2(em.data(), k, &offset, &len)
                                                         : DecodeType1(em.data(), k, &offset, &len);
    if (!good) return B_ERR_PADDING;
    // The data length is known only after the block is decoded, so a buffer that is too small is
    // noticed here, when the operation is already finished and needs a new Init.
    if (len > max_out) return B_ERR_OUTPUT_LEN;
    if (len > 0) {
        if (out == nullptr) return B_ERR_ARGUMENT;
        std::memcpy(out, em.data() + offset, len);
    }
    *out_len = static_cast<unsigned int>(len);
    return B_OK;
}

}  // namespace cryptokit

using namespace cryptokit;

// ---- Signatures ----------------------------------------------------------------

extern "C" int B_SignInit(B_ALGORITHM_OBJ object, B_KEY_OBJ privateKey,
                          const B_ALGORITHM_METHOD *const *methods, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    B_AlgorithmObject *rec = nullptr;
    const int status = PrepareInit(object, Purpose::kSign, methods, &rec);
    return status != B_OK ? status : SignStart(*rec, privateKey, true);
}

extern "C" int B_VerifyInit(B_ALGORITHM_OBJ object, B_KEY_OBJ publicKey,
                            const B_ALGORITHM_METHOD *const *methods, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    B_AlgorithmObject *rec = nullptr;
    const int status = PrepareInit(object, Purpose::kVerify, methods, &rec);
    return status != B_OK ? status : SignStart(*rec, publicKey, false);
}

namespace {

// Shared by signing and verifying; kind keeps a verify call from feeding a signing operation and
// the other way round. A null pointer is accepted for an empty piece.
int SignatureUpdate(B_ALGORITHM_OBJ object, OpKind kind, const unsigned char *data,
                    unsigned int len) {
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (data == nullptr && len != 0) return B_ERR_ARGUMENT;
    Operation *op = RunningOperation(object, kind);
    if (op == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    return static_cast<SignOperation *>(op)->hasher.Update(data, len);
}

}  // namespace

extern "C" int B_SignUpdate(B_ALGORITHM_OBJ object, const unsigned char *data, unsigned int len,
                            B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    return SignatureUpdate(object, OpKind::kSign, data, len);
}

extern "C" int B_VerifyUpdate(B_ALGORITHM_OBJ object, const unsigned char *data, unsigned int len,
                              B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    return SignatureUpdate(object, OpKind::kVerify, data, len);
}

// The random object is unnamed because type 1 padding is fixed: the same key and message always
// give the same signature.
extern "C" int B_SignFinal(B_ALGORITHM_OBJ object, unsigned char *signature,
                           unsigned int *signatureLen, unsigned int maxSignatureLen,
                           B_ALGORITHM_OBJ, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (signature == nullptr || signatureLen == nullptr) return B_ERR_ARGUMENT;
    *signatureLen = 0;
    Operation *base = RunningOperation(object, OpKind::kSign);
    if (base == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    auto &op = *static_cast<SignOperation *>(base);
    const size_t k = op.fn.ModulusLen();
    // Checked before the digest is finished, so a caller with too small a buffer can retry without
    // feeding the message again.
    if (maxSignatureLen < k) return B_ERR_OUTPUT_LEN;
    SecureBuffer em;
    if (!em.Allocate(k)) return B_ERR_MEMORY;
    int status = SignatureBlock(op, em.data());
    if (status == B_OK) status = op.fn.Apply(em.data(), signature);
    if (status == B_OK) *signatureLen = static_cast<unsigned int>(k);
    return status;
}

// Builds the complete block that a correct signature must recover to and compares all k bytes.
// Padding, digest identifier and digest are thus checked together, and nothing has to be parsed
// out of the recovered DigestInfo.
extern "C" int B_VerifyFinal(B_ALGORITHM_OBJ object, const unsigned char *signature,
                             unsigned int signatureLen, B_ALGORITHM_OBJ, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (signature == nullptr && signatureLen != 0) return B_ERR_ARGUMENT;
    Operation *base = RunningOperation(object, OpKind::kVerify);
    if (base == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    auto &op = *static_cast<SignOperation *>(base);
    const size_t k = op.fn.ModulusLen();
    SecureBuffer expected, recovered;
    if (!expected.Allocate(k) || !recovered.Allocate(k)) return B_ERR_MEMORY;
    // The message's digest is taken in every case, so the next message
    // starts afresh.
    int status = SignatureBlock(op, expected.data());
    if (status != B_OK) return status;
    if (signatureLen != k) return B_ERR_SIGNATURE_FORMAT;
    status = op.fn.Apply(signature, recovered.data());
    // A value not below the modulus cannot be a signature of this key, so it is reported as a
    // format error and not as bad input.
    if (status == B_ERR_INPUT_DATA) return B_ERR_SIGNATURE_FORMAT;
    if (status != B_OK) return status;
    size_t offset, len;
    // This only chooses the error: a block without type 1 framing gives the format error, and a
    // well-formed one with other contents gives B_ERR_SIGNATURE. offset and len are not used
    // further.
    if (!DecodeType1(recovered.data(), k, &offset, &len)) return B_ERR_SIGNATURE_FORMAT;
    return CRYPTO_memcmp(recovered.data(), expected.data(), k) == 0 ? B_OK : B_ERR_SIGNATURE;
}

// ---- Key-pair generation --------------------------------------------------------

extern "C" int B_GenerateInit(B_ALGORITHM_OBJ object, const B_ALGORITHM_METHOD *const *methods,
                              B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    B_AlgorithmObject *rec = nullptr;
    const int status = PrepareInit(object, Purpose::kGenerate, methods, &rec);
    if (status != B_OK) return status;
    GenerateOperation *op = NewOperation<GenerateOperation>();
    if (op == nullptr) return B_ERR_MEMORY;
    rec->op.reset(op);
    return B_OK;
}

// Both key objects must be distinct and empty. The operation is not ended by a success, so further
// pairs can be generated into other key objects after one Init.
extern "C" int B_GenerateKeypair(B_ALGORITHM_OBJ object, B_KEY_OBJ publicKey, B_KEY_OBJ privateKey,
                                 B_ALGORITHM_OBJ random, B_SURRENDER_CTX *surrender) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (RunningOperation(object, OpKind::kGenerate) == nullptr)
        return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    B_KeyObject *pub = KeyRecord(publicKey);
    B_KeyObject *priv = KeyRecord(privateKey);
    if (pub == nullptr || priv == nullptr || pub == priv) return B_ERR_ARGUMENT;
    if (pub->key.kind != KeyKind::kEmpty || priv->key.kind != KeyKind::kEmpty)
        return B_ERR_KEY_ALREADY_SET;
    const CryptoLibrary *lib = Crypto();
    if (lib == nullptr) return B_ERR_LIBRARY;
    if (random != nullptr) {
        // The caller's generator is mixed into the one the key is drawn
        // from; it can only add to what the operating system gave.
        EVP_RAND_CTX *source = RandomGenerator(random);
        if (source == nullptr) return B_ERR_RANDOM_OBJECT;
        unsigned char mix[32];
        int status = RandomBytes(random, mix, sizeof(mix));
        // The reseed goes to the calling thread's private generator, so the mixing must happen on
        // the same thread as the generation that follows.
        EVP_RAND_CTX *drbg = RAND_get0_private(lib->ctx);
        if (status == B_OK && (drbg == nullptr ||
                               EVP_RAND_reseed(drbg, 0, nullptr, 0, mix, sizeof(mix)) != 1))
            status = B_ERR_LIBRARY;
        // The bytes are wiped on the failure path too, which is why the status is checked only
        // afterwards.
        OPENSSL_cleanse(mix, sizeof(mix));
        if (status != B_OK) return status;
    }
    PkeyPtr pkey;
    int status = GenerateRsa(object->params, surrender, pkey);
    if (status != B_OK) return status;
    status = LoadRsaPrivateFromPkey(priv->key, pkey.get());
    if (status != B_OK) return status;
    // The public key is built from the modulus and exponent already stored in the private one, so
    // the private key must be loaded first.
    status = LoadRsaPublicItems(pub->key, ITEM{priv->key.rsa[kRsaN].data(),
                                               static_cast<unsigned int>(priv->key.rsa[kRsaN].size())},
                                ITEM{priv->key.rsa[kRsaE].data(),
                                     static_cast<unsigned int>(priv->key.rsa[kRsaE].size())});
    if (status != B_OK) {
        // If the public half fails, the private key is put back to empty, so the caller is not
        // left with half a pair and can use the object again.
        priv->key.~KeyData();
        new (&priv->key) KeyData();
    }
    return status;
}

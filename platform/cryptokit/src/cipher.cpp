// Symmetric ciphers: DES, triple DES and RC2 in CBC mode (with or without
// PKCS #5 padding), RC4, and PKCS #5 v1.5 pbeWithSHA1AndDES-CBC.  The toolkit
// keeps partial blocks itself and hands the crypto library whole blocks only,
// so the output of every call is known before anything is written.
#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "internal.h"

namespace cryptokit {
namespace {

// Carries one symmetric cipher operation from start to final. CipherStart has Select match the key
// to the algorithm and fill a CipherSetup, which Key turns into a ready library context.
// CipherUpdate works out how much it can produce, refuses if the room is short, and sends whole
// blocks through Process. CipherFinal adds or checks the padding. All of them share the
// CipherOperation, whose finished and last_ready flags decide which calls are still accepted.
constexpr size_t kBlock = 8;
constexpr size_t kMaxRc2KeyBytes = 128;
constexpr size_t kMaxRc4KeyBytes = 256;
// The crypto library takes int lengths; larger inputs go in pieces.
constexpr size_t kMaxChunk = size_t{1} << 30;

struct CipherOperation : Operation {
    explicit CipherOperation(bool enc)
        : Operation(enc ? OpKind::kCipherEncrypt : OpKind::kCipherDecrypt), encrypt(enc) {}
    ~CipherOperation() override {
        OPENSSL_cleanse(pending, sizeof(pending));
        OPENSSL_cleanse(last, sizeof(last));
    }

    bool encrypt;
    bool padded = false;
    bool stream = false;
    // Set once Final has succeeded or failed for good; Update and Final then answer
    // B_ERR_NOT_INITIALIZED.
    bool finished = false;
    CipherCtxPtr ctx;
    // Input not yet given to the library: 0 to 7 bytes, or up to a full 8 in a padded decryption,
    // where that block may be the last and hold the padding.
    unsigned char pending[kBlock] = {};
    size_t pending_len = 0;
    // A padded decryption's last plaintext, kept when Final had too little
    // room so that it can be asked again.
    bool last_ready = false;
    unsigned char last[kBlock] = {};
    size_t last_len = 0;
};

// PKCS #5 v1.5 PBKDF1 with SHA-1: D = SHA-1(password || salt), then
// D = SHA-1(D) iterations - 1 more times; key = D[0..8), IV = D[8..16).
int DerivePbeKey(const SecureBuffer &password, const AlgParams &params, unsigned char key[8],
                 unsigned char iv[8]) {
    Hasher hasher;
    unsigned char d[20];
    int status = hasher.Start(AlgId::kSHA1);
    if (status == B_OK) status = hasher.Update(password.data(), password.size());
    if (status == B_OK) status = hasher.Update(params.salt, sizeof(params.salt));
    if (status == B_OK) status = hasher.Finish(d);
    // Finish leaves the hasher ready for a new message, so each round just feeds the digest back
    // in. The hash above is iteration 1: for 1000 iterations the loop runs 999 times, for 1 not at
    // all.
    for (unsigned i = 1; i < params.iterations && status == B_OK; ++i) {
        status = hasher.Update(d, sizeof(d));
        if (status == B_OK) status = hasher.Finish(d);
    }
    if (status == B_OK) {
        std::memcpy(key, d, 8);
        std::memcpy(iv, d + 8, 8);
    }
    OPENSSL_cleanse(d, sizeof(d));
    return status;
}

// Whether [a, a+an) and [b, b+bn) share a byte.
bool Overlap(const unsigned char *a, size_t an, const unsigned char *b, size_t bn) {
    if (an == 0 || bn == 0) return false;
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + bn && pb < pa + an;
}

// Block ciphers must pass a multiple of 8 bytes; kMaxChunk is one too, so splitting never cuts a
// block. With n = 0 neither pointer is touched.
int Process(CipherOperation &op, unsigned char *out, const unsigned char *in, size_t n) {
    while (n > 0) {
        const size_t chunk = n < kMaxChunk ? n : kMaxChunk;
        int written = 0;
        if (EVP_CipherUpdate(op.ctx.get(), out, &written, in, static_cast<int>(chunk)) != 1 ||
            static_cast<size_t>(written) != chunk)
            return B_ERR_LIBRARY;
        out += chunk;
        in += chunk;
        n -= chunk;
    }
    return B_OK;
}

// 1..8 when the block ends in valid PKCS #5 padding, else 0; the bytes are
// examined without branching on them.
unsigned PaddingLength(const unsigned char block[kBlock]) {
    const unsigned pad = block[kBlock - 1];
    // Out of 1..8: (pad - 1) or (8 - pad) wraps and sets the top bit.
    unsigned bad = ((pad - 1u) >> 31) | ((8u - pad) >> 31);
    for (unsigned i = 0; i < kBlock; ++i) {
        // Position i is padding when 7 - i < pad.
        const unsigned in_pad = ((7u - i) - pad) >> 31;
        // Equal bytes give 255 >> 8 = 0; any difference adds at least 1, reaches 256 and gives 1.
        const unsigned differs = ((block[i] ^ pad) + 0xffu) >> 8;
        bad |= in_pad & differs;
    }
    return bad ? 0 : pad;
}

// What Select hands to Key. The pointers are borrowed from the key, the algorithm's parameters or
// CipherStart's local PBE buffers, so a setup must not outlive that call.
struct CipherSetup {
    const EVP_CIPHER *cipher = nullptr;
    const unsigned char *key = nullptr;
    size_t key_len = 0;
    const unsigned char *iv = nullptr;
    bool padded = false;
    bool stream = false;
    unsigned rc2_bits = 0;
};

// Rejects a missing key or one of the wrong kind before any context is made. pbe_key and pbe_iv
// are written for the password-based cipher alone, and s then points into them.
int Select(const B_AlgorithmObject &rec, const KeyData *key, CipherSetup &s, unsigned char pbe_key[8],
           unsigned char pbe_iv[8]) {
    const CryptoLibrary *lib = Crypto();
    if (lib == nullptr) return B_ERR_LIBRARY;
    if (key == nullptr) return B_ERR_WRONG_KEY;
    const KeyKind kind = key->kind;
    s.key = key->bytes.data();
    s.key_len = key->bytes.size();
    s.iv = rec.params.iv;
    switch (rec.info->id) {
        case AlgId::kDESCBCPad:
        case AlgId::kDESCBC:
            if (kind != KeyKind::kDes8) return B_ERR_WRONG_KEY;
            s.cipher = lib->des_cbc;
            s.padded = rec.info->id == AlgId::kDESCBCPad;
            break;
        case AlgId::kPBESHA1DESCBC: {
            if (kind != KeyKind::kBytes) return B_ERR_WRONG_KEY;
            // The key bytes are a password here. Key and IV both come out of the derivation, so
            // the IV in the parameters goes unused.
            const int status = DerivePbeKey(key->bytes, rec.params, pbe_key, pbe_iv);
            if (status != B_OK) return status;
            s.cipher = lib->des_cbc;
            s.key = pbe_key;
            s.key_len = 8;
            s.iv = pbe_iv;
            s.padded = true;
            break;
        }
        case AlgId::kDES3CBC:
            if (kind != KeyKind::kDes3) return B_ERR_WRONG_KEY;
            s.cipher = lib->des_ede3_cbc;
            s.padded = true;
            break;
        case AlgId::kDES3CBCSSL:
            if (kind != KeyKind::kDes3Ssl && kind != KeyKind::kDes3) return B_ERR_WRONG_KEY;
            s.cipher = lib->des_ede3_cbc;
            break;
        case AlgId::kRC2CBC:
            if (kind != KeyKind::kBytes) return B_ERR_WRONG_KEY;
            if (s.key_len < 1 || s.key_len > kMaxRc2KeyBytes) return B_ERR_KEY_DATA;
            s.cipher = lib->rc2_cbc;
            s.padded = true;
            s.rc2_bits = rec.params.rc2_effective_bits;
            break;
        case AlgId::kRC4:
            if (kind != KeyKind::kBytes) return B_ERR_WRONG_KEY;
            if (s.key_len < 1 || s.key_len > kMaxRc4KeyBytes) return B_ERR_KEY_DATA;
            s.cipher = lib->rc4;
            s.iv = nullptr;
            s.stream = true;
            break;
        default:
            return B_ERR_WRONG_OPERATION;
    }
    return s.cipher != nullptr ? B_OK : B_ERR_LIBRARY;
}

// The order matters: the cipher is chosen without a key, then the key length and RC2 strength are
// set, and the key goes in last, because its schedule is built from those settings. op.padded and
// op.stream change only when all of it has worked.
int Key(CipherOperation &op, const CipherSetup &s) {
    const int enc = op.encrypt ? 1 : 0;
    op.ctx.reset(EVP_CIPHER_CTX_new());
    if (!op.ctx) return B_ERR_MEMORY;
    EVP_CIPHER_CTX *ctx = op.ctx.get();
    if (EVP_CipherInit_ex2(ctx, s.cipher, nullptr, nullptr, enc, nullptr) != 1) return B_ERR_LIBRARY;
    if (s.stream || s.rc2_bits != 0) {
        if (EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(s.key_len)) != 1)
            return B_ERR_KEY_DATA;
    }
    if (s.rc2_bits != 0) {
        size_t bits = s.rc2_bits;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) return B_ERR_LIBRARY;
    }
    // With library padding on, a decryption would hold back a block of its own and Process would
    // fail on the short count.
    if (EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) return B_ERR_LIBRARY;
    if (EVP_CipherInit_ex2(ctx, nullptr, s.key, s.iv, enc, nullptr) != 1) return B_ERR_LIBRARY;
    op.padded = s.padded;
    op.stream = s.stream;
    return B_OK;
}

}  // namespace

int CipherStart(B_ALGORITHM_OBJ alg, const KeyData *key, bool encrypt, OperationPtr &out) {
    CipherOperation *op = NewOperation<CipherOperation>(encrypt);
    if (op == nullptr) return B_ERR_MEMORY;
    // From here out owns the operation, so the caller's pointer releases it if a later step fails.
    out.reset(op);
    CipherSetup setup;
    unsigned char pbe_key[8], pbe_iv[8];
    int status = Select(*alg, key, setup, pbe_key, pbe_iv);
    if (status == B_OK) status = Key(*op, setup);
    OPENSSL_cleanse(pbe_key, sizeof(pbe_key));
    OPENSSL_cleanse(pbe_iv, sizeof(pbe_iv));
    return status;
}

int CipherUpdate(Operation *base, unsigned char *out, unsigned int *out_len, unsigned int max_out,
                 const unsigned char *in, unsigned int in_len) {
    auto &op = *static_cast<CipherOperation *>(base);
    // After a Final that lacked room, the last block is already decrypted and no more input can
    // follow it.
    if (op.finished || op.last_ready) return B_ERR_NOT_INITIALIZED;
    const size_t total = op.pending_len + in_len;
    // The bytes left pending after this call. With 3 pending and 14 new, total is 17, keep is 1
    // and produce is 16.
    size_t keep = op.stream ? 0 : total % kBlock;
    // A padded decryption holds back the last whole block for Final.
    if (!op.encrypt && op.padded && keep == 0 && total > 0) keep = kBlock;
    const size_t produce = op.stream ? in_len : total - keep;
    // Tested before any state changes, so the caller can repeat the same input with a larger
    // buffer.
    if (produce > max_out) return B_ERR_OUTPUT_LEN;
    if (produce > 0 && out == nullptr) return B_ERR_ARGUMENT;

    // The caller's input may be the output buffer; work from a copy then.
    SecureBuffer copy;
    // In place with 3 bytes pending, the first output block would cover in[0..8) when only
    // in[0..5) had been read, and destroy three input bytes.
    if (Overlap(out, produce, in, in_len)) {
        if (!copy.Assign(in, in_len)) return B_ERR_MEMORY;
        in = copy.data();
    }
    if (op.stream) {
        const int status = Process(op, out, in, in_len);
        if (status == B_OK) *out_len = in_len;
        return status;
    }
    size_t consumed = 0, written = 0;
    if (op.pending_len > 0 && produce > 0) {
        // Fills up the pending block first: 5 bytes when 3 are pending, 0 when a padded decryption
        // held back a full block.
        consumed = kBlock - op.pending_len;
        std::memcpy(op.pending + op.pending_len, in, consumed);
        const int status = Process(op, out, op.pending, kBlock);
        if (status != B_OK) return status;
        op.pending_len = 0;
        written = kBlock;
    }
    const size_t bulk = produce - written;
    const int status = Process(op, out + written, in + consumed, bulk);
    if (status != B_OK) return status;
    consumed += bulk;
    // What is pending plus the rest comes to exactly keep bytes, so it fits the 8-byte buffer. In
    // the example 5 + 8 of the 14 new bytes are used and 1 stays.
    const size_t rest = in_len - consumed;
    if (rest > 0) std::memcpy(op.pending + op.pending_len, in + consumed, rest);
    op.pending_len += rest;
    *out_len = static_cast<unsigned int>(produce);
    return B_OK;
}

int CipherFinal(Operation *base, unsigned char *out, unsigned int *out_len, unsigned int max_out) {
    auto &op = *static_cast<CipherOperation *>(base);
    if (op.finished) return B_ERR_NOT_INITIALIZED;
    if (op.stream || !op.padded) {
        op.finished = true;
        return op.pending_len == 0 ? B_OK : B_ERR_INPUT_LEN;
    }
    if (op.encrypt) {
        // Too little room leaves the operation open, so Final can be called again.
        if (max_out < kBlock) return B_ERR_OUTPUT_LEN;
        if (out == nullptr) return B_ERR_ARGUMENT;
        op.finished = true;
        // With 5 bytes pending, three bytes of value 3 are added; with none, a whole block of
        // eight 8s, so that there is padding to find on decryption.
        const size_t pad = kBlock - op.pending_len;
        std::memset(op.pending + op.pending_len, static_cast<int>(pad), pad);
        const int status = Process(op, out, op.pending, kBlock);
        if (status == B_OK) *out_len = kBlock;
        return status;
    }
    // The block is decrypted once and its plaintext kept, because the CBC chain in the context
    // then moves on and a second pass would give other bytes.
    if (!op.last_ready) {
        // CipherUpdate leaves 8 bytes here only when the ciphertext was a nonempty run of whole
        // blocks; empty input or a partial block fails.
        if (op.pending_len != kBlock) {
            op.finished = true;
            return B_ERR_INPUT_LEN;
        }
        const int status = Process(op, op.last, op.pending, kBlock);
        OPENSSL_cleanse(op.pending, sizeof(op.pending));
        op.pending_len = 0;
        const unsigned pad = status == B_OK ? PaddingLength(op.last) : 0;
        if (pad == 0) {
            op.finished = true;
            return status != B_OK ? status : B_ERR_PADDING;
        }
        op.last_len = kBlock - pad;
        op.last_ready = true;
    }
    if (op.last_len > max_out) return B_ERR_OUTPUT_LEN;
    if (op.last_len > 0 && out == nullptr) return B_ERR_ARGUMENT;
    if (op.last_len > 0) std::memcpy(out, op.last, op.last_len);
    *out_len = static_cast<unsigned int>(op.last_len);
    op.finished = true;
    OPENSSL_cleanse(op.last, sizeof(op.last));
    return B_OK;
}

}  // namespace cryptokit

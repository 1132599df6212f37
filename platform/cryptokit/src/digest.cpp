// Digests (MD2, MD5, SHA-1) and HMAC.
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "internal.h"

namespace cryptokit {
namespace {

// Hashes or authenticates messages fed in pieces. Plain digests run on a Hasher, which uses the
// toolkit's own MD2 code or a library context; HMAC runs on a library MAC context with a kept copy
// of the key. B_DigestInit stores one of the two operations in the algorithm object, and Update
// and Final choose between them by its kind. A successful Final leaves the operation ready for the
// next message, so one Init can serve many messages.
struct DigestOperation : Operation {
    DigestOperation() : Operation(OpKind::kDigest) {}
    Hasher hasher;
};

struct HmacOperation : Operation {
    HmacOperation() : Operation(OpKind::kHmac) {}
    MacCtxPtr mac;
    SecureBuffer key;  // kept so that each message starts with the same key
    // Length of the MAC in bytes, 16 with MD5 and 20 with SHA-1.
    size_t size = 0;
};

// Begins a message under the kept key. HmacStart calls it for the first message and B_DigestFinal
// for each one after, so the digest must already be set on the context.
int HmacRestart(HmacOperation &op) {
    // A null key would mean "keep the previous key"; an empty key is a key.
    static const unsigned char kEmptyKey[1] = {0};
    const unsigned char *key = op.key.empty() ? kEmptyKey : op.key.data();
    return EVP_MAC_init(op.mac.get(), key, op.key.size(), nullptr) == 1 ? B_OK : B_ERR_LIBRARY;
}

int HmacStart(const B_AlgorithmObject &rec, const KeyData *key, OperationPtr &out) {
    const CryptoLibrary *lib = Crypto();
    if (lib == nullptr || lib->hmac == nullptr) return B_ERR_LIBRARY;
    if (key == nullptr || key->kind != KeyKind::kBytes) return B_ERR_WRONG_KEY;
    HmacOperation *op = NewOperation<HmacOperation>();
    if (op == nullptr) return B_ERR_MEMORY;
    out.reset(op);
    if (!op->key.Assign(key->bytes.data(), key->bytes.size())) return B_ERR_MEMORY;
    op->mac.reset(EVP_MAC_CTX_new(lib->hmac));
    if (!op->mac) return B_ERR_MEMORY;
    // Any choice other than MD5 means SHA-1.
    const bool md5 = rec.params.hmac_digest == AlgId::kMD5;
    // A writable array, because the parameter constructor takes a plain char pointer. It must live
    // until the parameters are set; the longer name, SHA1, needs 5 of the 8 bytes.
    char digest_name[8];
    std::strcpy(digest_name, md5 ? "MD5" : "SHA1");
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    // Must come before HmacRestart, since the key cannot be processed until the digest is known.
    if (EVP_MAC_CTX_set_params(op->mac.get(), params) != 1) return B_ERR_LIBRARY;
    op->size = md5 ? 16 : 20;
    return HmacRestart(*op);
}

}  // namespace

Hasher::~Hasher() {
    EVP_MD_CTX_free(md_);
    OPENSSL_cleanse(&md2_, sizeof(md2_));
}

// Has to succeed before Update or Finish, which use id_ to choose between the MD2 state and the
// library context.
int Hasher::Start(AlgId digest) {
    id_ = digest;
    if (digest == AlgId::kMD2) {
        Md2Init(&md2_);
        size_ = kMd2DigestLen;
        return B_OK;
    }
    const CryptoLibrary *lib = Crypto();
    if (lib == nullptr) return B_ERR_LIBRARY;
    // An id other than MD5 or SHA-1 gives null here and ends as B_ERR_LIBRARY, as does a digest
    // the library lacks.
    const EVP_MD *md = digest == AlgId::kMD5 ? lib->md5 : digest == AlgId::kSHA1 ? lib->sha1 : nullptr;
    if (md == nullptr) return B_ERR_LIBRARY;
    // A context from an earlier Start is used again.
    if (md_ == nullptr && (md_ = EVP_MD_CTX_new()) == nullptr) return B_ERR_MEMORY;
    if (EVP_DigestInit_ex2(md_, md, nullptr) != 1) return B_ERR_LIBRARY;
    size_ = static_cast<size_t>(EVP_MD_get_size(md));
    return B_OK;
}

int Hasher::Update(const unsigned char *data, size_t len) {
    // Lets a null pointer through with length 0, as B_DigestUpdate allows.
    if (len == 0) return B_OK;
    if (id_ == AlgId::kMD2) {
        Md2Update(&md2_, data, len);
        return B_OK;
    }
    return EVP_DigestUpdate(md_, data, len) == 1 ? B_OK : B_ERR_LIBRARY;
}

// Writes the digest and starts over with the same algorithm. DerivePbeKey relies on this to hash
// round after round without calling Start.
int Hasher::Finish(unsigned char *out) {
    if (id_ == AlgId::kMD2) {
        Md2Final(&md2_, out);
        Md2Init(&md2_);
        return B_OK;
    }
    if (EVP_DigestFinal_ex(md_, out, nullptr) != 1) return B_ERR_LIBRARY;
    // The null digest keeps the current one. If this restart fails the call fails, although out is
    // already written.
    return EVP_DigestInit_ex2(md_, nullptr, nullptr) == 1 ? B_OK : B_ERR_LIBRARY;
}

int DigestStart(B_ALGORITHM_OBJ alg, const KeyData *key, OperationPtr &out) {
    const B_AlgorithmObject &rec = *alg;
    // HMAC alone looks at the key; the plain digests ignore one that is given.
    if (rec.info->id == AlgId::kHMAC) return HmacStart(rec, key, out);
    DigestOperation *op = NewOperation<DigestOperation>();
    if (op == nullptr) return B_ERR_MEMORY;
    out.reset(op);
    // On failure out still holds the operation, so the caller must go by the status. B_DigestInit
    // then lets it go and does not store it.
    return op->hasher.Start(rec.info->id);
}

}  // namespace cryptokit

using namespace cryptokit;

extern "C" int B_DigestInit(B_ALGORITHM_OBJ object, B_KEY_OBJ key,
                            const B_ALGORITHM_METHOD *const *methods, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    B_AlgorithmObject *rec = nullptr;
    int status = PrepareInit(object, Purpose::kDigest, methods, &rec);
    if (status != B_OK) return status;
    const B_KeyObject *key_rec = key != nullptr ? KeyRecord(key) : nullptr;
    if (key != nullptr && key_rec == nullptr) return B_ERR_ARGUMENT;
    OperationPtr op;
    status = DigestStart(rec, key_rec != nullptr ? &key_rec->key : nullptr, op);
    if (status != B_OK) return status;
    rec->op = std::move(op);
    return B_OK;
}

extern "C" int B_DigestUpdate(B_ALGORITHM_OBJ object, const unsigned char *data, unsigned int len,
                              B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (data == nullptr && len != 0) return B_ERR_ARGUMENT;
    Operation *op = RunningOperation(object, OpKind::kDigest, OpKind::kHmac);
    if (op == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    if (op->kind == OpKind::kDigest) return static_cast<DigestOperation *>(op)->hasher.Update(data, len);
    // Spares the MAC context a null pointer with length 0; Hasher::Update has its own test for
    // that.
    if (len == 0) return B_OK;
    auto *hmac = static_cast<HmacOperation *>(op);
    return EVP_MAC_update(hmac->mac.get(), data, len) == 1 ? B_OK : B_ERR_LIBRARY;
}

extern "C" int B_DigestFinal(B_ALGORITHM_OBJ object, unsigned char *digest, unsigned int *digestLen,
                             unsigned int maxDigestLen, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (digest == nullptr || digestLen == nullptr) return B_ERR_ARGUMENT;
    *digestLen = 0;
    Operation *op = RunningOperation(object, OpKind::kDigest, OpKind::kHmac);
    if (op == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    if (op->kind == OpKind::kDigest) {
        Hasher &hasher = static_cast<DigestOperation *>(op)->hasher;
        // Tested before Finish, which would end the message: with a short buffer the caller can
        // ask again and lose nothing.
        if (maxDigestLen < hasher.Size()) return B_ERR_OUTPUT_LEN;
        const int status = hasher.Finish(digest);
        if (status == B_OK) *digestLen = static_cast<unsigned int>(hasher.Size());
        return status;
    }
    auto *hmac = static_cast<HmacOperation *>(op);
    if (maxDigestLen < hmac->size) return B_ERR_OUTPUT_LEN;
    size_t written = 0;
    // The exact MAC size is given as the room, and any other count written is an error.
    if (EVP_MAC_final(hmac->mac.get(), digest, &written, hmac->size) != 1 || written != hmac->size)
        return B_ERR_LIBRARY;
    *digestLen = static_cast<unsigned int>(written);
    // Takes up the kept key again for the next message.
    return HmacRestart(*hmac);
}

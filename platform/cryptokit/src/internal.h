// Internal declarations shared by the toolkit's sources.
#ifndef CRYPTOKIT_INTERNAL_H
#define CRYPTOKIT_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "cryptokit.h"
#include "cryptokit_test.h"
#include "md2.h"
#include "qtk_forkgate.h"

namespace cryptokit {

// ---- Limits ---------------------------------------------------------------

// RSA moduli up to 16384 bits, the most the crypto library accepts.
constexpr size_t kMaxRsaModulusBytes = 2048;
constexpr unsigned kMinKeyGenBits = 512;
constexpr unsigned kMaxKeyGenBits = 4096;
// Public exponents of at most 64 bits keep public operations cheap.
constexpr size_t kMaxRsaPublicExponentBytes = 8;
// A key or password given as a byte string.
constexpr size_t kMaxItemKeyBytes = 65536;
// PBKDF1 iterations: bounds the time one decryption can take.
constexpr unsigned kMaxPbeIterations = 10000000;
// Diffie-Hellman primes up to 8192 bits.
constexpr size_t kMaxDhPrimeBytes = 1024;
// Method lists longer than this are taken as missing their terminator.
constexpr size_t kMaxMethodListEntries = 64;

// ---- Forks ------------------------------------------------------------------

// The toolkit's fork gate (qtk_forkgate.h): every call is a section, so
// that a host's fork is not made while another thread is inside one, and
// so inside the crypto library, whose locks a child could find held for
// good.  A call in a child whose fork was made beside another thread's
// call answers B_ERR_NOT_AVAILABLE.  The surrender callback and the host's
// allocator run at safe points: a key generation lets a fork through
// between its steps, and a host callback that waits on a lock the forker
// holds does not hold up the fork.
struct KitGateTag {
    // Past it, a fork goes on and its child refuses the toolkit's calls.
    static constexpr long long kBoundNs = 2000000000LL;
    // A section may hold the crypto library's locks, which other calls
    // may be waiting on.
    static constexpr bool kInsideForkWaits = false;
    static constexpr bool kRefuseInUnquietChild = true;
    static void inChild(bool) {}
};
using KitGate = qtk::ForkGate<KitGateTag>;
#ifndef CRYPTOKIT_WITHOUT_FORK_GATE
using GateSection = KitGate::Section;
using SafePoint = KitGate::SafePoint;

// Registers the gate's fork handlers, once for the process.
inline void WatchForks() { KitGate::watch(); }
#else
// The toolkit without its gate, for the benchmark that weighs the gate.
struct GateSection {
    bool refused() const { return false; }
};
struct SafePoint {
    SafePoint() {}
};
inline void WatchForks() {}
#endif

// Calls the test hook, when one is set, with the point.
void TestPoint(CRYPTOKIT_TEST_POINT point);

// ---- Allocation through the host's callbacks --------------------------------

bool CallbacksRegistered();
// Zeroed block of n bytes from the host's allocator; null when n does not fit
// the callbacks' length type, on failure, or before registration.
void *KitAlloc(size_t n);
void KitFree(void *block);
// Wipes n bytes of the block, then frees it.
void KitFreeWiped(void *block, size_t n);

template <class T, class... Args>
T *KitNew(Args &&...args) {
    void *p = KitAlloc(sizeof(T));
    if (p == nullptr) return nullptr;
    return new (p) T(std::forward<Args>(args)...);
}

template <class T>
void KitDelete(T *p) {
    if (p == nullptr) return;
    p->~T();
    KitFreeWiped(p, sizeof(T));
}

// Owned bytes from the host's allocator, wiped when released.
class SecureBuffer {
public:
    SecureBuffer() = default;
    ~SecureBuffer() { Reset(); }
    SecureBuffer(const SecureBuffer &) = delete;
    SecureBuffer &operator=(const SecureBuffer &) = delete;
    SecureBuffer(SecureBuffer &&other) noexcept { *this = std::move(other); }
    SecureBuffer &operator=(SecureBuffer &&other) noexcept {
        if (this != &other) {
            Reset();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }

    // A zeroed buffer of n bytes (n may be 0: an empty buffer).
    [[nodiscard]] bool Allocate(size_t n);
    [[nodiscard]] bool Assign(const unsigned char *src, size_t n);
    // Lowers the size; the bytes beyond stay wiped on release.
    void Shrink(size_t n) {
        if (n < size_) size_ = n;
    }
    void Reset();

    unsigned char *data() { return data_; }
    const unsigned char *data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The bytes of an unsigned big-endian item without its leading zeros.
void SignificantBytes(const ITEM &item, const unsigned char **data, size_t *len);

// ---- Crypto library handles -------------------------------------------------

// A deleter that releases through the crypto library's free function.
template <class T, void (*Free)(T *)>
struct FreeWith {
    void operator()(T *p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, FreeWith<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, FreeWith<BN_CTX, BN_CTX_free>>;
using MontPtr = std::unique_ptr<BN_MONT_CTX, FreeWith<BN_MONT_CTX, BN_MONT_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, FreeWith<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using RandCtxPtr = std::unique_ptr<EVP_RAND_CTX, FreeWith<EVP_RAND_CTX, EVP_RAND_CTX_free>>;

// The toolkit's own library context (default and legacy providers) and the
// algorithms fetched from it once.  A member is null when the library lacks
// it; Crypto() is null when the context cannot be made.
struct CryptoLibrary {
    OSSL_LIB_CTX *ctx;
    EVP_MD *md5;
    EVP_MD *sha1;
    EVP_CIPHER *des_cbc;
    EVP_CIPHER *des_ede3_cbc;
    EVP_CIPHER *rc2_cbc;
    EVP_CIPHER *rc4;
    EVP_MAC *hmac;
    EVP_RAND *ctr_drbg;
};
const CryptoLibrary *Crypto();

// ---- Selectors and methods ----------------------------------------------------

enum class AlgId : unsigned char {
    kMD2, kMD5, kSHA1, kHMAC, kMD5Random, kRSAKeyGen,
    kRSAPKCS1, kRSAPrivatePKCS1, kRSARaw, kRSAPrivateRaw,
    kMD2WithRSA, kMD5WithRSA, kSHA1WithRSA,
    kDESCBCPad, kDESCBC, kPBESHA1DESCBC, kDES3CBC, kDES3CBCSSL,
    kRC2CBC, kRC4, kDHKeyAgree,
};

enum class KeyForm : unsigned char {
    kItem, kDES8, kDES3, kDES3SSL, kRSAPublic, kRSAPrivate,
    kRSAPrivateModExp, kRSAPublicBER, kRSAPrivateBER,
};

enum class MethodId : unsigned char {
    kNone, kMD2, kMD5, kSHA1, kHMAC, kMD5Random, kRSAKeyGen,
    kRSAPublicEncrypt, kRSAPublicDecrypt, kRSAPrivateEncrypt, kRSAPrivateDecrypt,
    kDESCBCEncrypt, kDESCBCDecrypt, kDES3CBCEncrypt, kDES3CBCDecrypt,
    kRC2CBCEncrypt, kRC2CBCDecrypt, kRC4, kDHKeyAgree,
};

// What an Init call asks the algorithm to do.
enum class Purpose : unsigned char {
    kDigest, kEncrypt, kDecrypt, kSign, kVerify, kRandom, kGenerate, kKeyAgree,
};

// 0, B_ERR_WRONG_OPERATION when the algorithm does not serve the purpose,
// B_ERR_METHOD_MISSING when the list lacks one of its methods,
// B_ERR_ARGUMENT for a null or unterminated list.
[[nodiscard]] int CheckMethods(AlgId alg, Purpose purpose,
                               const B_ALGORITHM_METHOD *const *methods);

// ---- Digests -------------------------------------------------------------------

// MD2, MD5 or SHA-1 over the toolkit's library context.  After Finish the
// hasher starts over for a new message.
class Hasher {
public:
    Hasher() = default;
    ~Hasher();
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;

    [[nodiscard]] int Start(AlgId digest);
    [[nodiscard]] int Update(const unsigned char *data, size_t len);
    // Writes Size() bytes.
    [[nodiscard]] int Finish(unsigned char *out);
    size_t Size() const { return size_; }

private:
    AlgId id_ = AlgId::kMD5;
    size_t size_ = 0;
    EVP_MD_CTX *md_ = nullptr;
    Md2Context md2_{};
};

// ---- Operations -----------------------------------------------------------------

enum class OpKind : unsigned char {
    kDigest, kHmac, kCipherEncrypt, kCipherDecrypt, kRsaEncrypt, kRsaDecrypt,
    kSign, kVerify, kRandom, kGenerate, kKeyAgree,
};

// The running operation of an algorithm object.  Made with NewOperation,
// released with DeleteOperation; each holds copies of the key material it
// needs, so the key object may go away after Init.
struct Operation {
    explicit Operation(OpKind k) : kind(k) {}
    virtual ~Operation() = default;
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    OpKind kind;
    size_t record_size = 0;
};

template <class T, class... Args>
T *NewOperation(Args &&...args) {
    T *op = KitNew<T>(std::forward<Args>(args)...);
    if (op != nullptr) op->record_size = sizeof(T);
    return op;
}
void DeleteOperation(Operation *op);

using OperationPtr = std::unique_ptr<Operation, FreeWith<Operation, DeleteOperation>>;

// ---- Algorithm parameters ------------------------------------------------------

struct AlgParams {
    unsigned char iv[8] = {};
    unsigned int rc2_effective_bits = 0;
    unsigned char salt[8] = {};
    unsigned int iterations = 0;
    unsigned int modulus_bits = 0;
    SecureBuffer public_exponent;
    SecureBuffer dh_prime;
    SecureBuffer dh_base;
    unsigned int dh_exponent_bits = 0;
    AlgId hmac_digest = AlgId::kSHA1;

    // Records handed out by B_GetAlgorithmInfo.
    B_RC2_CBC_PARAMS rc2_out{};
    B_PBE_PARAMS pbe_out{};
    B_RSA_KEYGEN_PARAMS keygen_out{};
    B_DH_KEY_AGREE_PARAMS dh_out{};
    B_DIGEST_SPECIFIER hmac_out{};
};

// ---- Keys --------------------------------------------------------------------

enum class KeyKind : unsigned char {
    kEmpty, kBytes, kDes8, kDes3, kDes3Ssl, kRsaPublic, kRsaPrivate, kRsaModExp,
};

// Positions of the RSA items, in PKCS #1 RSAPrivateKey order.  A public key
// fills the first two, a modulus-and-exponent key the modulus and kRsaD.
enum RsaItem { kRsaN, kRsaE, kRsaD, kRsaP, kRsaQ, kRsaDP, kRsaDQ, kRsaQInv, kRsaItems };

struct RsaContexts;

struct KeyData {
    KeyData() = default;
    ~KeyData();
    KeyData(const KeyData &) = delete;
    KeyData &operator=(const KeyData &) = delete;

    KeyKind kind = KeyKind::kEmpty;
    SecureBuffer bytes;
    SecureBuffer rsa[kRsaItems];
    EVP_PKEY *pkey = nullptr;  // public or full private key
    // The crypto library's contexts of the bare RSA function of pkey, made
    // by the first operation and shared with every operation on the key.
    mutable std::shared_ptr<RsaContexts> rsa_contexts;

    // Forms made on request and handed out by B_GetKeyInfo.
    SecureBuffer public_der;
    SecureBuffer private_der;
    ITEM item_out{};
    ITEM public_der_out{};
    ITEM private_der_out{};
    B_RSA_KEY public_out{};
    B_RSA_KEY modexp_out{};
    B_RSA_PRIVATE_KEY private_out{};
};

// Fills an empty key with a full RSA private key read from the crypto
// library's key (used by key-pair generation).
[[nodiscard]] int LoadRsaPrivateFromPkey(KeyData &key, EVP_PKEY *pkey);
[[nodiscard]] int LoadRsaPublicItems(KeyData &key, const ITEM &modulus,
                                     const ITEM &exponent);

// ---- RSA operations on a key ------------------------------------------------------

// The bare RSA function of a key, kept by an operation independent of the
// key object.  Inputs and outputs are exactly ModulusLen() bytes.
class RsaFunction {
public:
    RsaFunction() = default;
    RsaFunction(const RsaFunction &) = delete;
    RsaFunction &operator=(const RsaFunction &) = delete;

    // B_ERR_WRONG_KEY when the key has no such half.
    [[nodiscard]] int LoadPublic(const KeyData &key);
    [[nodiscard]] int LoadPrivate(const KeyData &key);
    size_t ModulusLen() const { return k_; }
    // B_ERR_INPUT_DATA when the input is not below the modulus.
    [[nodiscard]] int Apply(const unsigned char *in, unsigned char *out) const;

private:
    [[nodiscard]] bool BelowModulus(const unsigned char *in) const;

    bool private_ = false;
    size_t k_ = 0;
    PkeyPtr pkey_;
    std::shared_ptr<RsaContexts> contexts_;
    // Modulus-and-exponent keys.
    BnPtr n_;
    BnPtr d_;
    MontPtr mont_;
    unsigned char modulus_[kMaxRsaModulusBytes] = {};
};

// ---- Random bytes -------------------------------------------------------------

// n bytes from the given random object (an initialised generator) or, when
// it is null, from the toolkit's library context.
[[nodiscard]] int RandomBytes(B_ALGORITHM_OBJ random, unsigned char *out, size_t n);
// The generator behind a random object, or null when it is none.
EVP_RAND_CTX *RandomGenerator(B_ALGORITHM_OBJ random);

// ---- Per-family operations (defined beside their algorithms) ------------------

[[nodiscard]] int DigestStart(B_ALGORITHM_OBJ alg, const KeyData *key, OperationPtr &op);
[[nodiscard]] int CipherStart(B_ALGORITHM_OBJ alg, const KeyData *key, bool encrypt,
                              OperationPtr &op);
[[nodiscard]] int CipherUpdate(Operation *op, unsigned char *out, unsigned int *out_len,
                               unsigned int max_out, const unsigned char *in,
                               unsigned int in_len);
[[nodiscard]] int CipherFinal(Operation *op, unsigned char *out, unsigned int *out_len,
                              unsigned int max_out);
[[nodiscard]] int RsaStart(B_ALGORITHM_OBJ alg, const KeyData *key, bool encrypt,
                           OperationPtr &op);
[[nodiscard]] int RsaUpdate(Operation *op, unsigned int *out_len, const unsigned char *in,
                            unsigned int in_len);
[[nodiscard]] int RsaFinal(Operation *op, unsigned char *out, unsigned int *out_len,
                           unsigned int max_out, B_ALGORITHM_OBJ random);

bool IsCipher(AlgId id);
bool IsRsaCipher(AlgId id);

}  // namespace cryptokit

// ---- Object records ----------------------------------------------------------

struct B_AlgorithmInfoType {
    cryptokit::AlgId id;
};
struct B_KeyInfoType {
    cryptokit::KeyForm form;
};
struct B_AlgorithmMethod {
    cryptokit::MethodId id;
};

struct B_AlgorithmObject {
    static constexpr uint32_t kMagic = 0x416c674fu;
    uint32_t magic = kMagic;
    const B_AlgorithmInfoType *info = nullptr;
    cryptokit::AlgParams params;
    cryptokit::OperationPtr op;
};

struct B_KeyObject {
    static constexpr uint32_t kMagic = 0x4b65794fu;
    uint32_t magic = kMagic;
    cryptokit::KeyData key;
};

namespace cryptokit {

// The record behind a handle, or null for null or a handle that is not a
// live object of that kind.
template <class Record>
Record *LiveRecord(Record *handle) {
    return handle != nullptr && handle->magic == Record::kMagic ? handle : nullptr;
}
inline B_AlgorithmObject *AlgRecord(B_ALGORITHM_OBJ alg) { return LiveRecord(alg); }
inline B_KeyObject *KeyRecord(B_KEY_OBJ key) { return LiveRecord(key); }

// B_Create*Object and B_Destroy*Object for either kind of object.
template <class Record>
int CreateObject(Record **out) {
    if (out == nullptr) return B_ERR_ARGUMENT;
    *out = nullptr;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    Record *rec = KitNew<Record>();
    if (rec == nullptr) return B_ERR_MEMORY;
    *out = rec;
    return B_OK;
}
template <class Record>
void DestroyObject(Record **object) {
    if (object == nullptr) return;
    if (Record *rec = LiveRecord(*object)) {
        rec->magic = 0;
        KitDelete(rec);
    }
    *object = nullptr;
}

// Checks shared by the Init calls: registration, the object, its selector,
// the method list.  On success *record is the object.
[[nodiscard]] int PrepareInit(B_ALGORITHM_OBJ alg, Purpose purpose,
                              const B_ALGORITHM_METHOD *const *methods,
                              B_AlgorithmObject **record);

// The running operation of the object when it is of one of the kinds, else
// null.
Operation *RunningOperation(B_ALGORITHM_OBJ alg, OpKind a, OpKind b);
Operation *RunningOperation(B_ALGORITHM_OBJ alg, OpKind a);

// B_ERR_CANCELLED when the surrender callback asks to stop.
[[nodiscard]] int CheckSurrender(B_SURRENDER_CTX *surrender);

}  // namespace cryptokit

#endif  // CRYPTOKIT_INTERNAL_H

// Cipher suites, the SSL 2.0 cipher kinds, and the digest and bulk cipher
// descriptors over the crypto toolkit.
#include "internal.h"

#include <cstring>

// Ties each cipher suite number to its key exchange, digest and bulk cipher, and hides the crypto
// toolkit behind two descriptor types. A digest or cipher state is a plain byte buffer holding the
// pointer to one toolkit algorithm object: init creates the object, update or run uses it, and
// final or finish must destroy it before the buffer is freed. Suite lookups go through one
// process-wide active list, which the first selection fixes. The functions at the end build whole
// digests and the context's SHA-1 and MD5 pairs on the same descriptors. This null-terminated
// table names the methods that the init calls here give the toolkit.
const B_ALGORITHM_METHOD *const kSslMethods[] = {
    &MethodMD5, &MethodSHA1, &MethodMD5Random, &MethodRSAKeyGen, &MethodRSAPublicEncrypt,
    &MethodRSAPublicDecrypt, &MethodRSAPrivateEncrypt, &MethodRSAPrivateDecrypt, &MethodDESCBCEncrypt,
    &MethodDESCBCDecrypt, &MethodDES3CBCEncrypt, &MethodDES3CBCDecrypt, &MethodRC4, &MethodDHKeyAgree, nullptr};

namespace {

// ---- Digests: the state holds one toolkit algorithm object. ----------------------

B_ALGORITHM_OBJ StateObject(uint32_t size, const uint8_t *state) {
    // A null result covers both a missing buffer and one whose object is already finished, so
    // callers need a single test.
    if (!state || size < sizeof(B_ALGORITHM_OBJ)) return nullptr;
    B_ALGORITHM_OBJ object;
    // The state is a byte buffer with no promised alignment, so the pointer is copied out rather
    // than read through a cast.
    std::memcpy(&object, state, sizeof(object));
    return object;
}

void SetStateObject(uint8_t *state, B_ALGORITHM_OBJ object) { std::memcpy(state, &object, sizeof(object)); }

int NullInit(uint32_t, uint8_t *) { return 0; }
int NullUpdate(uint32_t, uint8_t *, uint32_t, const uint8_t *) { return 0; }
int NullFinal(uint32_t, uint8_t *, uint32_t, uint8_t *) { return 0; }

// The state is written only after every toolkit step has succeeded. On failure the new object is
// destroyed and the state keeps its old content.
int DigestInit(B_ALG_INFO_TYPE info, uint32_t size, uint8_t *state) {
    if (!state || size < sizeof(B_ALGORITHM_OBJ)) return SSL_E_ARGUMENT;
    B_ALGORITHM_OBJ object = nullptr;
    if (B_CreateAlgorithmObject(&object) != 0) return SSL_E_CRYPTO;
    if (B_SetAlgorithmInfo(object, info, nullptr) != 0 || B_DigestInit(object, nullptr, kSslMethods, nullptr) != 0) {
        B_DestroyAlgorithmObject(&object);
        return SSL_E_CRYPTO;
    }
    SetStateObject(state, object);
    return 0;
}

// Works only between init and final: once final has cleared the pointer, an update returns
// SSL_E_ARGUMENT.
int DigestUpdate(uint32_t size, uint8_t *state, uint32_t length, const uint8_t *data) {
    B_ALGORITHM_OBJ object = StateObject(size, state);
    if (!object) return SSL_E_ARGUMENT;
    return B_DigestUpdate(object, data, length, nullptr) == 0 ? 0 : SSL_E_CRYPTO;
}

// Ends the digest whatever the outcome. With SHA-1 and a capacity of 16, for example, the 20-byte
// digest is refused with SSL_E_ARGUMENT, yet the object is still destroyed. Cleanup code relies on
// this to release a digest whose result it does not want.
int DigestFinal(uint32_t digestSize, uint32_t size, uint8_t *state, uint32_t capacity, uint8_t *out) {
    B_ALGORITHM_OBJ object = StateObject(size, state);
    if (!object) return SSL_E_ARGUMENT;
    int rc = 0;
    if (!out || capacity < digestSize) {
        rc = SSL_E_ARGUMENT;
    } else {
        unsigned int produced = 0;
        if (B_DigestFinal(object, out, &produced, digestSize, nullptr) != 0) rc = SSL_E_CRYPTO;
    }
    B_DestroyAlgorithmObject(&object);
    // Clearing the stored pointer keeps a second final from destroying the same object again.
    SetStateObject(state, nullptr);
    return rc;
}

int Md5Init(uint32_t size, uint8_t *state) { return DigestInit(AlgInfoMD5, size, state); }
int Sha1Init(uint32_t size, uint8_t *state) { return DigestInit(AlgInfoSHA1, size, state); }
int Md5Final(uint32_t size, uint8_t *state, uint32_t capacity, uint8_t *out) {
    return DigestFinal(16, size, state, capacity, out);
}
int Sha1Final(uint32_t size, uint8_t *state, uint32_t capacity, uint8_t *out) {
    return DigestFinal(20, size, state, capacity, out);
}

// Its final writes nothing to the output and still returns 0, so callers must go by digestSize,
// here 0, for the number of valid bytes.
const SslDigestDescriptor kNullDigest = {0, 0, 0, NullInit, NullUpdate, NullFinal};
// The pad sizes are those of the SSL 3.0 MAC: 48 bytes with MD5 and 40 with SHA-1.
const SslDigestDescriptor kMd5 = {sizeof(B_ALGORITHM_OBJ), 16, 48, Md5Init, DigestUpdate, Md5Final};
const SslDigestDescriptor kSha1 = {sizeof(B_ALGORITHM_OBJ), 20, 40, Sha1Init, DigestUpdate, Sha1Final};

// ---- Bulk ciphers: the state holds one toolkit algorithm object. ------------------

enum class Kind { Des, Des3, Rc4 };

// Builds the new cipher object completely before touching the slot, so a toolkit failure leaves
// the slot as it was. On success the slot owns the object until CipherFinish.
int CipherInit(Kind kind, uint8_t keySize, const uint8_t *key, const uint8_t *iv, SslBuffer *slot,
               SslEngineContext *context) {
    B_ALGORITHM_OBJ object = nullptr;
    B_KEY_OBJ keyObject = nullptr;
    int rc = SSL_E_CRYPTO;
    // The direction comes from the slot's address, not from a parameter. Only the context's
    // pendingRead slot gives a decrypting object; a block cipher set up in another slot, even a
    // copy of that one, encrypts.
    bool decrypt = slot == &context->pendingRead.cipherState && kind != Kind::Rc4;
    // RC4 takes its key as pointer and length, so keySize matters here. The two DES key types
    // receive a bare pointer, and the key must have the full 8 or 24 bytes.
    ITEM item = {const_cast<uint8_t *>(key), keySize};
    B_ALG_INFO_TYPE info = kind == Kind::Des ? AlgInfoDESCBC : kind == Kind::Des3 ? AlgInfoDES3CBCSSL : AlgInfoRC4;
    const void *params = kind == Kind::Rc4 ? nullptr : iv;
    B_KEY_INFO_TYPE keyInfo = kind == Kind::Des ? KeyInfoDES8 : kind == Kind::Des3 ? KeyInfoDES3SSL : KeyInfoItem;
    const void *keyData = kind == Kind::Rc4 ? static_cast<const void *>(&item) : key;
    // The chain stops at the first failing step, with rc still at SSL_E_CRYPTO.
    if (B_CreateAlgorithmObject(&object) == 0 && B_SetAlgorithmInfo(object, info, params) == 0 &&
        B_CreateKeyObject(&keyObject) == 0 && B_SetKeyInfo(keyObject, keyInfo, keyData) == 0) {
        int init = decrypt ? B_DecryptInit(object, keyObject, kSslMethods, &context->toolkitYield)
                           : B_EncryptInit(object, keyObject, kSslMethods, &context->toolkitYield);
        if (init == 0) rc = 0;
    }
    B_DestroyKeyObject(&keyObject);
    if (rc != 0) {
        B_DestroyAlgorithmObject(&object);
        return rc;
    }
    // This releases only the slot's bytes; ending an algorithm object stored in them is the work
    // of CipherFinish.
    SslEngineFree(slot, context);
    // Nothing else owns the object yet, so it is destroyed here. The allocator's own code is
    // replaced by SSL_E_CRYPTO.
    if (SslEngineAlloc(slot, sizeof(B_ALGORITHM_OBJ), context) != 0) {
        B_DestroyAlgorithmObject(&object);
        return SSL_E_CRYPTO;
    }
    SetStateObject(slot->data, object);
    return 0;
}

int DesInit(const uint8_t *key, const uint8_t *iv, SslBuffer *slot, SslEngineContext *context) {
    return CipherInit(Kind::Des, 8, key, iv, slot, context);
}
int Des3Init(const uint8_t *key, const uint8_t *iv, SslBuffer *slot, SslEngineContext *context) {
    return CipherInit(Kind::Des3, 24, key, iv, slot, context);
}
int Rc4Init(const uint8_t *key, const uint8_t *iv, SslBuffer *slot, SslEngineContext *context) {
    return CipherInit(Kind::Rc4, 16, key, iv, slot, context);
}

// Runs one piece of data through the object in the state. The object lives on between calls, so
// the RC4 key stream or CBC chaining continues from one call to the next, and calls must follow
// the order of the data.
int CipherRun(bool encrypt, uint32_t length, const uint8_t *in, uint32_t capacity, uint8_t *out, SslBuffer *state,
              SslEngineContext *context) {
    B_ALGORITHM_OBJ object = StateObject(state->length, state->data);
    if (!object) return SSL_E_CRYPTO;
    SslScopedBuffer copy(context, true);
    const uint8_t *source = in;
    // For in-place work the toolkit reads from a temporary copy. Only identical pointers are
    // detected, not ranges that partly overlap.
    if (in == out && length) {
        if (SslEngineAlloc(copy.get(), length, context) != 0) return SSL_E_CRYPTO;
        std::memcpy(copy.data(), in, length);
        source = copy.data();
    }
    unsigned int produced = 0;
    int rc = encrypt ? B_EncryptUpdate(object, out, &produced, capacity, source, length, nullptr,
                                       &context->toolkitYield)
                     : B_DecryptUpdate(object, out, &produced, capacity, source, length, nullptr,
                                       &context->toolkitYield);
    // No final call follows, so input that the toolkit holds back, such as an incomplete block,
    // shows up as a short count and fails.
    return rc == 0 && produced == length ? 0 : SSL_E_CRYPTO;
}

int BlockEncrypt(uint32_t length, const uint8_t *in, uint32_t capacity, uint8_t *out, SslBuffer *state,
                 SslEngineContext *context) {
    return CipherRun(true, length, in, capacity, out, state, context);
}
int BlockDecrypt(uint32_t length, const uint8_t *in, uint32_t capacity, uint8_t *out, SslBuffer *state,
                 SslEngineContext *context) {
    return CipherRun(false, length, in, capacity, out, state, context);
}
// RC4 is its own inverse: both directions encrypt.
int StreamRun(uint32_t length, const uint8_t *in, uint32_t capacity, uint8_t *out, SslBuffer *state,
              SslEngineContext *context) {
    return CipherRun(true, length, in, capacity, out, state, context);
}

// The object goes first, because the buffer holds the pointer to it.
int CipherFinish(SslBuffer *state, SslEngineContext *context) {
    B_ALGORITHM_OBJ object = StateObject(state->length, state->data);
    B_DestroyAlgorithmObject(&object);
    return SslEngineFree(state, context);
}

int NullCipherInit(const uint8_t *, const uint8_t *, SslBuffer *, SslEngineContext *) { return 0; }
int NullCipherRun(uint32_t length, const uint8_t *in, uint32_t capacity, uint8_t *out, SslBuffer *,
                  SslEngineContext *) {
    // The capacity is checked even when input and output are the same buffer and nothing is
    // copied.
    if (capacity < length) return SSL_E_CRYPTO;
    if (in != out && length) std::memmove(out, in, length);
    return 0;
}
int NullCipherFinish(SslBuffer *, SslEngineContext *) { return 0; }

const SslBulkCipherDescriptor kDesCbc = {8, 8, 8, 8, DesInit, BlockEncrypt, BlockDecrypt, CipherFinish, 0};
// Takes 5 bytes from the key block but gives the cipher 8, so the caller must have expanded the
// key before init. kRc4_40 likewise goes from 5 bytes to 16.
const SslBulkCipherDescriptor kDes40Cbc = {8, 5, 8, 8, DesInit, BlockEncrypt, BlockDecrypt, CipherFinish, 0};
const SslBulkCipherDescriptor kDes3Cbc = {24, 24, 8, 8, Des3Init, BlockEncrypt, BlockDecrypt, CipherFinish, 0};
const SslBulkCipherDescriptor kRc4_40 = {16, 5, 0, 0, Rc4Init, StreamRun, StreamRun, CipherFinish, 0};
const SslBulkCipherDescriptor kRc4_128 = {16, 16, 0, 0, Rc4Init, StreamRun, StreamRun, CipherFinish, 0};
const SslBulkCipherDescriptor kNullCipher = {0, 0, 0, 0, NullCipherInit, NullCipherRun, NullCipherRun,
                                             NullCipherFinish, 0};

// Stands in neither suite list, so SslFindSuite cannot return it; SslNullSuite is the way to reach
// it.
const SslSuiteEntry kNullSuite = {0x0000, 1, SSL_KX_NONE, &kNullDigest, &kNullCipher};

// SslListSuites reports suites in table order, so moving a row changes what its callers see.
const SslSuiteEntry kExportList[] = {
    {0x0003, 1, SSL_KX_RSA_EXPORT, &kMd5, &kRc4_40},
    {0x0008, 1, SSL_KX_RSA_EXPORT, &kSha1, &kDes40Cbc},
    {0x0002, 1, SSL_KX_RSA, &kSha1, &kNullCipher},
    {0x0001, 1, SSL_KX_RSA, &kMd5, &kNullCipher},
};

const SslSuiteEntry kFullList[] = {
    {0x000A, 0, SSL_KX_RSA, &kSha1, &kDes3Cbc},
    {0x0005, 0, SSL_KX_RSA, &kSha1, &kRc4_128},
    {0x0004, 0, SSL_KX_RSA, &kMd5, &kRc4_128},
    {0x0009, 0, SSL_KX_RSA, &kSha1, &kDesCbc},
    {0x0003, 1, SSL_KX_RSA_EXPORT, &kMd5, &kRc4_40},
    {0x0008, 1, SSL_KX_RSA_EXPORT, &kSha1, &kDes40Cbc},
    {0x001B, 0, SSL_KX_DH_ANON, &kSha1, &kDes3Cbc},
    {0x0018, 0, SSL_KX_DH_ANON, &kMd5, &kRc4_128},
    {0x001A, 0, SSL_KX_DH_ANON, &kSha1, &kDesCbc},
    {0x0002, 1, SSL_KX_RSA, &kSha1, &kNullCipher},
    {0x0001, 1, SSL_KX_RSA, &kMd5, &kNullCipher},
};

// Process-wide: chosen once by the first SslSelectSuiteList.
const SslSuiteEntry *g_activeList = kExportList;
// Must match the list that g_activeList points to: 4 is the number of rows in kExportList.
uint32_t g_activeCount = 4;
// 0 means not chosen yet, 1 the export list, 2 the full list.
uint32_t g_choice = 0;

}  // namespace

// Pairs each three-byte SSL 2.0 cipher kind with a 16-bit suite number. Only 0x0004 and 0x0003
// also occur in the suite lists, and 0x0004 only in the full one; SslFindSuite answers
// SSL_E_NO_SUITE for the others.
const uint32_t kSslV2Kinds[7][2] = {
    {0x010080, 0x0004}, {0x020080, 0x0003}, {0x030080, 0xFF80}, {0x040080, 0x0006},
    {0x050080, 0xFF81}, {0x060040, 0xFF82}, {0x0700C0, 0xFF83},
};

const SslSuiteEntry *SslNullSuite() { return &kNullSuite; }
const SslDigestDescriptor *SslMd5Descriptor() { return &kMd5; }
const SslDigestDescriptor *SslSha1Descriptor() { return &kSha1; }

// The first call decides for the whole process. Later calls change nothing and still return 0, and
// a first choice other than 2 settles on the export list for good.
int SslSelectSuiteList(uint32_t, uint32_t choice) {
    if (g_choice != 0) return 0;
    if (choice == 2) {
        g_activeList = kFullList;
        g_activeCount = sizeof(kFullList) / sizeof(kFullList[0]);
        g_choice = 2;
    } else {
        g_choice = 1;
    }
    return 0;
}

// Compares only the low 16 bits, so 0x00030004 finds 0x0004. The entry points into a static table
// and must not be freed; it is left unset when nothing matches.
int SslFindSuite(uint32_t suite, const SslSuiteEntry **entry) {
    for (uint32_t i = 0; i < g_activeCount; ++i) {
        if (g_activeList[i].suite == (suite & 0xFFFF)) {
            *entry = &g_activeList[i];
            return 0;
        }
    }
    return SSL_E_NO_SUITE;
}

// Without an output array, count receives the full number of suites; with one, the number copied.
// Room for 3 with the full list of 11 gives 3, so truncation is not reported.
int SslListSuites(uint32_t *out, uint32_t capacity, uint32_t *count) {
    if (out && capacity > 0) {
        uint32_t n = capacity < g_activeCount ? capacity : g_activeCount;
        for (uint32_t i = 0; i < n; ++i) out[i] = g_activeList[i].suite;
        *count = n;
    } else {
        *count = g_activeCount;
    }
    return 0;
}

// Returns 0 for an unknown kind, which no row uses as a suite.
uint32_t SslSuiteForV2Kind(uint32_t kind) {
    for (const auto &row : kSslV2Kinds)
        if (row[0] == kind) return row[1];
    return 0;
}

uint32_t SslV2KindForSuite(uint32_t suite) {
    for (const auto &row : kSslV2Kinds)
        if (row[1] == suite) return row[0];
    return 0;
}

// The stored preferences are masked to 16 bits but the argument is not, so the caller must pass a
// plain 16-bit suite. An empty list matches nothing.
bool SslSuiteInPrefs(const SslEngineContext *context, uint32_t suite) {
    for (uint32_t i = 0; i < context->suitePrefCount; ++i)
        if ((context->suitePrefs[i] & 0xFFFF) == suite) return true;
    return false;
}

int SslDigestStart(const SslDigestDescriptor *descriptor, SslBuffer *state, SslEngineContext *context) {
    // The null digest has a state size of 0. Asking for one byte still gives it a real buffer, and
    // the length is then set back to 0.
    int rc = SslEngineAlloc(state, descriptor->stateSize ? descriptor->stateSize : 1, context);
    if (rc != 0) return rc;
    state->length = descriptor->stateSize;
    // The state is zeroed so that a failed init leaves no stray pointer for a later final. The
    // buffer itself stays with the caller to free.
    std::memset(state->data, 0, descriptor->stateSize);
    return descriptor->init(descriptor->stateSize, state->data);
}

// Hashes the parts in order as one stream, so "ab" and "c" give the same digest as "abc".
int SslDigestOnce(const SslDigestDescriptor *d, const SslBuffer *parts, unsigned count, uint8_t *out,
                  uint32_t capacity, SslEngineContext *context) {
    SslScopedBuffer state(context);
    int rc = SslDigestStart(d, state.get(), context);
    for (unsigned i = 0; rc == 0 && i < count; ++i)
        rc = d->update(state.length(), state.data(), parts[i].length, parts[i].data);
    if (rc == 0) rc = d->final(state.length(), state.data(), capacity, out);
    else if (state.data()) {
        // After a failed start or update, final is called only to destroy the toolkit object. Its
        // result is dropped so that rc keeps the first error.
        uint8_t scratch[kSslMaxDigestSize];
        d->final(state.length(), state.data(), sizeof(scratch), scratch);
    }
    return rc;
}

// Final runs before each free because it destroys the toolkit object, which freeing the bytes
// alone would leave behind. The digest and return code are discarded.
void SslFreeDigestPair(SslDigestPair *pair, SslEngineContext *context) {
    uint8_t scratch[kSslMaxDigestSize];
    if (pair->md5.data) {
        kMd5.final(pair->md5.length, pair->md5.data, sizeof(scratch), scratch);
        SslEngineFree(&pair->md5, context);
    }
    if (pair->sha1.data) {
        kSha1.final(pair->sha1.length, pair->sha1.data, sizeof(scratch), scratch);
        SslEngineFree(&pair->sha1, context);
    }
}

// Both digests must see the same bytes. If MD5 fails, SHA-1 has already taken the data, so the
// pair is out of step and needs a restart.
int SslDigestPairUpdate(SslDigestPair *pair, uint32_t length, const uint8_t *data) {
    int rc = kSha1.update(pair->sha1.length, pair->sha1.data, length, data);
    if (rc == 0) rc = kMd5.update(pair->md5.length, pair->md5.data, length, data);
    return rc;
}

// Drops what the three pairs have absorbed and starts them afresh. An error stops the loop with
// some pairs started and others not yet reset; SslFreeDigestPair copes with a half-filled pair,
// since it tests each half separately.
int SslRestartDigests(SslEngineContext *context) {
    for (SslDigestPair *pair : {&context->hashRunning, &context->hashOwnFinished, &context->hashPeerFinished}) {
        SslFreeDigestPair(pair, context);
        int rc = SslDigestStart(&kSha1, &pair->sha1, context);
        if (rc == 0) rc = SslDigestStart(&kMd5, &pair->md5, context);
        if (rc != 0) return rc;
    }
    return 0;
}

// Where the own private key lives (software key, PKCS#11 token, signing
// provider), temporary RSA keys, the token and provider operations, and the
// RSA helpers over the toolkit.
#include "internal.h"
#include "pkcs11.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

constexpr uint32_t kPinBufferSize = 128;
// This capacity is given to the token and also limits provider signatures. Output buffers passed
// to SslPkcs11Sign, SslPkcs11Decrypt and SslProviderSign must therefore hold 256 bytes, which fits
// a 2048-bit RSA result.
constexpr uint32_t kTokenOutput = 256;

uint32_t KeyExchange(const SslEngineContext *c) { return c->suiteEntry ? c->suiteEntry->keyExchange : 0; }
bool IsServer(const SslEngineContext *c) { return c->role == SSL_ROLE_SERVER; }

// Null means there is no token key or no loaded module. Callers test this before they use Session,
// which reads pkcs11Key without a check of its own.
CK_FUNCTION_LIST *Functions(const SslEngineContext *context) {
    const SslPkcs11Key *k = context->pkcs11Key;
    if (!k || !k->module) return nullptr;
    return static_cast<CK_FUNCTION_LIST *>(k->module->functionList);
}

CK_SESSION_HANDLE Session(const SslEngineContext *context) {
    const SslPkcs11Key *k = context->pkcs11Key;
    return k->session ? k->session->handle : 0;
}

// A missing token, a failed query and a missing flag all read as false. The test of f comes first,
// so pkcs11Key is not touched when there is none.
bool MechanismHas(CK_MECHANISM_TYPE mechanism, CK_FLAGS flag, SslEngineContext *context) {
    CK_FUNCTION_LIST *f = Functions(context);
    CK_MECHANISM_INFO info = {};
    return f && f->C_GetMechanismInfo(context->pkcs11Key->slotId, mechanism, &info) == CKR_OK &&
           (info.flags & flag) != 0;
}

// Makes an RSA pair and leaves the private key in *kept, owned by the caller. The public half goes
// to a scratch object and is dropped. The steps run in order and the first failure ends the chain,
// after which *kept is destroyed, so no half-made key remains.
int GenerateTempKey(uint32_t bits, B_KEY_OBJ *kept, SslEngineContext *context) {
    B_ALGORITHM_OBJ generator = nullptr;
    B_KEY_OBJ scratch = nullptr;
    // The bytes 1, 0, 1 are the big-endian public exponent 65537.
    uint8_t exponent[3] = {1, 0, 1};
    B_RSA_KEYGEN_PARAMS params = {bits, {exponent, 3}};
    int rc = SSL_E_CRYPTO;
    if (B_CreateAlgorithmObject(&generator) == 0 && B_SetAlgorithmInfo(generator, AlgInfoRSAKeyGen, &params) == 0 &&
        B_GenerateInit(generator, kSslMethods, &context->toolkitYield) == 0 && B_CreateKeyObject(kept) == 0 &&
        B_CreateKeyObject(&scratch) == 0 &&
        B_GenerateKeypair(generator, scratch, *kept, context->keyGenRandom, &context->toolkitYield) == 0)
        rc = 0;
    if (rc != 0) B_DestroyKeyObject(kept);
    B_DestroyKeyObject(&scratch);
    B_DestroyAlgorithmObject(&generator);
    return rc;
}

// Logs the user in on the current session. TokenOperation calls this with the key's lock held, so
// the PIN, time and key selection callbacks run under that lock and must not wait for it.
int Login(SslEngineContext *context) {
    SslPkcs11Key *k = context->pkcs11Key;
    CK_FUNCTION_LIST *f = Functions(context);
    CK_TOKEN_INFO info = {};
    if (f->C_GetTokenInfo(k->slotId, &info) != CKR_OK) return SSL_E_CRYPTO;
    CK_RV rv;
    // Such a token collects the PIN by its own means, for example a keypad, so C_Login gets a null
    // PIN and the callback is not asked.
    if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
        rv = f->C_Login(Session(context), CKU_USER, nullptr, 0);
    } else {
        if (!k->pinCallback) return SSL_E_ARGUMENT;
        SslScopedBuffer pin(context, true);
        int rc = SslEngineAlloc(pin.get(), kPinBufferSize, context);
        if (rc != 0) return rc;
        std::memset(pin.data(), 0, kPinBufferSize);
        // The callback works on a copy of the buffer descriptor. It can report a shorter PIN, yet
        // the scoped buffer keeps its full length and all 128 bytes are wiped on every exit. The
        // PIN must be written in place, since the login reads pin.data().
        SslBuffer view = *pin.get();
        rc = k->pinCallback(context, k->pinContext, &view);
        if (rc != 0) return rc;
        // The reported length is capped at the buffer size: 200 becomes 128, while 6 stays 6.
        uint32_t pinLength = view.length <= kPinBufferSize ? view.length : kPinBufferSize;
        rv = f->C_Login(Session(context), CKU_USER, pin.data(), pinLength);
    }
    // An existing user login serves just as well, so that answer counts as success.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return SSL_E_CRYPTO;
    // With a lifetime of 300 and a current time of 1000, the login ends at 1300. If the time
    // cannot be read, loginEnd keeps its old value.
    if (k->loginLifetime) {
        uint32_t now = 0;
        if (context->timeCallback && context->timeCallback(&now, context->timeContext) == 0)
            k->loginEnd = now + k->loginLifetime;
    }
    // Private objects may become visible only after the login, so the key selection runs again
    // here. Its error becomes the result of the login.
    return context->keySelectCallback ? context->keySelectCallback(context, context->caNames,
                                                                   context->keySelectContext)
                                      : 0;
}

// Ends a login whose lifetime has run out; with a lifetime of 0 logins are kept.
void CheckLogin(SslEngineContext *context) {
    SslPkcs11Key *k = context->pkcs11Key;
    if (k->lock) k->lock(k->lockContext);
    uint32_t now = 0;
    // A loginEnd of 0 means no deadline is set, so nothing is logged out. The end is inclusive: a
    // deadline of 1300 has passed when the time is 1300.
    if (k->loginLifetime && k->loginEnd && context->timeCallback &&
        context->timeCallback(&now, context->timeContext) == 0 && now >= k->loginEnd) {
        Functions(context)->C_Logout(Session(context));
        k->loginEnd = 0;
    }
    if (k->unlock) k->unlock(k->lockContext);
}

// One token operation: Init (with one login on CKR_USER_NOT_LOGGED_IN), then the operation.
int TokenOperation(bool sign, CK_MECHANISM_TYPE mechanism, const uint8_t *in, uint32_t length, uint8_t *out,
                   uint32_t *outLength, SslEngineContext *context) {
    CK_FUNCTION_LIST *f = Functions(context);
    if (!f) return SSL_E_ARGUMENT;
    SslPkcs11Key *k = context->pkcs11Key;
    // CheckLogin takes and releases the same lock itself, so it has to run before the lock is
    // taken here. An expired login is ended first, and the Init below then finds out that a new
    // one is needed.
    CheckLogin(context);
    if (k->lock) k->lock(k->lockContext);
    CK_MECHANISM m = {mechanism, nullptr, 0};
    // The session and key handle are read anew on each run, so the second attempt sees a key
    // handle that the selection callback has stored in this key record.
    auto init = [&] {
        return sign ? f->C_SignInit(Session(context), &m, k->keyHandle)
                    : f->C_DecryptInit(Session(context), &m, k->keyHandle);
    };
    CK_RV rv = init();
    int rc = 0;
    if (rv == CKR_USER_NOT_LOGGED_IN) {
        rc = Login(context);
        if (rc == 0) rv = init();
    }
    if (rc == 0 && rv == CKR_OK) {
        // PKCS#11 takes the capacity in this variable and returns the produced length in it.
        // *outLength is written just on success.
        CK_ULONG produced = kTokenOutput;
        rv = sign ? f->C_Sign(Session(context), const_cast<uint8_t *>(in), length, out, &produced)
                  : f->C_Decrypt(Session(context), const_cast<uint8_t *>(in), length, out, &produced);
        if (rv == CKR_OK) *outLength = static_cast<uint32_t>(produced);
    }
    if (k->unlock) k->unlock(k->lockContext);
    // A login error is returned as it is, so a callback's own code reaches the caller. Token
    // errors, including a second refusal for want of a login, become SSL_E_CRYPTO.
    if (rc != 0) return rc;
    return rv == CKR_OK ? 0 : SSL_E_CRYPTO;
}

// Holds one use of the signing provider and undoes it at scope end. If acquisition failed after
// locking, provider is set but acquired is not, so the destructor merely unlocks.
struct ProviderUse {
    SslEngineContext *context;
    SslSigningProvider *provider;
    bool acquired = false;
    ~ProviderUse() {
        if (acquired) {
            uint8_t error[64] = {};
            // A session serves two uses. Opening sets the count to 0, the first use makes it 1 and
            // keeps the session, the second makes it 2 and closes it here. Without a closeSession
            // method the session stays open.
            if (provider->useCount == 2 && provider->methods->closeSession) {
                provider->methods->closeSession(provider, provider->session, error);
                provider->session = nullptr;
                provider->useCount = 0;
            }
            // The fifth argument is 1 for a release and 0 for an acquisition. This call comes
            // before the unlock, so the callback still has the provider to itself.
            if (context->providerCallback)
                context->providerCallback(context, provider, nullptr, context->providerContext, 1, error);
        }
        if (provider && provider->unlock) provider->unlock(provider->lockContext);
    }
};

// Finds the provider, locks it, announces the use and makes sure a session is open. Errors can
// return from any step, because the destructor of ProviderUse cleans up according to what has been
// recorded in use.
int AcquireProvider(ProviderUse *use) {
    SslEngineContext *context = use->context;
    // With no provider set, the callback is called with a null provider and may install one in the
    // context, which is why signProvider is read again below.
    if (!context->signProvider && context->providerCallback) {
        uint8_t error[64] = {};
        int rc = context->providerCallback(context, nullptr, context->caNames, context->providerContext, 0, error);
        if (rc != 0) return rc;
    }
    SslSigningProvider *p = context->signProvider;
    if (!p || !p->methods) return SSL_E_CRYPTO;
    // Recorded before the lock is taken, so that every later return leads to the matching unlock
    // in the destructor.
    use->provider = p;
    if (p->lock) p->lock(p->lockContext);
    uint8_t error[64] = {};
    if (context->providerCallback) {
        int rc = context->providerCallback(context, p, context->caNames, context->providerContext, 0, error);
        if (rc != 0) {
            // If the callback refuses the use, a kept session is closed and forgotten, so the next
            // acquisition has to open a new one.
            if (p->session && p->methods->closeSession) p->methods->closeSession(p, p->session, error);
            p->session = nullptr;
            p->useCount = 0;
            return rc;
        }
    }
    if (!p->tokenRecord) return SSL_E_CRYPTO;
    if (!p->session) {
        p->useCount = 0;
        int rc = p->methods->openSession(p, &p->session, p->tokenRecord + 16, error);
        if (rc != 0) return rc;
    }
    ++p->useCount;
    use->acquired = true;
    return 0;
}

// Acquires the context's signing provider, runs steps with its methods, its
// session and an error area, and releases the provider.
template <typename Steps>
int WithProvider(SslEngineContext *context, Steps steps) {
    ProviderUse use{context, nullptr};
    int rc = AcquireProvider(&use);
    if (rc != 0) return rc;
    uint8_t error[64] = {};
    return steps(use.provider->methods, use.provider->session, error);
}

}  // namespace

// ---- Toolkit helpers ------------------------------------------------------------

int SslRsaModulusLength(B_KEY_OBJ key, uint32_t *length) {
    // The fields belong to the key object, so the length is copied out and nothing has to be
    // freed. It counts bytes, not bits.
    B_RSA_KEY *pub = nullptr;
    if (!key || B_GetKeyInfo(reinterpret_cast<void **>(&pub), key, KeyInfoRSAPublic) != 0) return SSL_E_CRYPTO;
    *length = pub->modulus.len;
    return 0;
}

// Runs one complete RSA operation with the algorithm named by selector. Update and Final may both
// produce output, so Final writes behind the part already produced and gets the remaining
// capacity: with 128 bytes and a part of 64, it has 64 left. On failure *outLength is 0 and out
// may hold partial data.
int SslRsaCrypt(B_ALG_INFO_TYPE selector, bool encrypt, B_KEY_OBJ key, const uint8_t *in, uint32_t length,
                uint8_t *out, uint32_t capacity, uint32_t *outLength, B_ALGORITHM_OBJ random,
                SslEngineContext *context) {
    B_ALGORITHM_OBJ object = nullptr;
    unsigned int part = 0, last = 0;
    int rc = SSL_E_CRYPTO;
    if (key && B_CreateAlgorithmObject(&object) == 0 && B_SetAlgorithmInfo(object, selector, nullptr) == 0) {
        if (encrypt) {
            if (B_EncryptInit(object, key, kSslMethods, &context->toolkitYield) == 0 &&
                B_EncryptUpdate(object, out, &part, capacity, in, length, random, &context->toolkitYield) == 0 &&
                B_EncryptFinal(object, out + part, &last, capacity - part, random, &context->toolkitYield) == 0)
                rc = 0;
        } else {
            if (B_DecryptInit(object, key, kSslMethods, &context->toolkitYield) == 0 &&
                B_DecryptUpdate(object, out, &part, capacity, in, length, random, &context->toolkitYield) == 0 &&
                B_DecryptFinal(object, out + part, &last, capacity - part, random, &context->toolkitYield) == 0)
                rc = 0;
        }
    }
    B_DestroyAlgorithmObject(&object);
    *outLength = rc == 0 ? part + last : 0;
    return rc;
}

// Builds an MD5-based generator seeded with 32 bytes from the random callback, which must be set.
// On success the caller owns *random and has to destroy it, while a toolkit failure destroys it
// here.
int SslSeededRandom(B_ALGORITHM_OBJ *random, SslEngineContext *context) {
    SslSecret<32> seed;
    int rc = context->randomCallback(32, seed.data(), context->randomContext);
    if (rc != 0) return rc;
    if (B_CreateAlgorithmObject(random) != 0 || B_SetAlgorithmInfo(*random, AlgInfoMD5Random, nullptr) != 0 ||
        B_RandomInit(*random, kSslMethods, &context->toolkitYield) != 0 ||
        B_RandomUpdate(*random, seed.data(), 32, &context->toolkitYield) != 0) {
        B_DestroyAlgorithmObject(random);
        return SSL_E_CRYPTO;
    }
    return 0;
}

// ---- Key preparation ---------------------------------------------------------------

int SslPrepareOwnKey(SslEngineContext *context) {
    uint32_t kx = KeyExchange(context);
    if (kx != SSL_KX_RSA && kx != SSL_KX_RSA_EXPORT) return 0;
    bool server = IsServer(context);
    if (!server) {
        if (!context->rsaSignAccepted && !context->signProvider && !context->providerCallback) return 0;
        if (context->rsaPrivateKey) return 0;
    }
    if (server && context->rsaPrivateKey) {
        context->useTempKey = kx == SSL_KX_RSA_EXPORT;
        context->useGeneratedTempKey = 0;
    } else {
        if (!context->pkcs11Key) {
            if (context->keySelectCallback) {
                int rc = context->keySelectCallback(context, context->caNames, context->keySelectContext);
                if (rc != 0) return rc;
                if (!context->pkcs11Key || !context->pkcs11Key->module) return SSL_E_ARGUMENT;
            } else if (!context->signProvider) {
                if (!context->providerCallback) return SSL_E_ARGUMENT;
                uint8_t error[64] = {};
                int rc = context->providerCallback(context, nullptr, context->caNames, context->providerContext, 0,
                                                   error);
                if (rc != 0) return rc;
                if (!context->signProvider || !context->signProvider->methods) return SSL_E_ARGUMENT;
            }
        }
        if (!context->pkcs11Key) {
            if (!context->signProvider) return SSL_E_ARGUMENT;
            if (!server) return 0;
            context->useTempKey = kx == SSL_KX_RSA_EXPORT;
            context->useGeneratedTempKey = kx == SSL_KX_RSA;
        } else if (server && kx == SSL_KX_RSA_EXPORT && context->pkcs11Key->modulusBits > 512) {
            context->useTempKey = 1;
        } else {
            if (!MechanismHas(CKM_RSA_PKCS, CKF_SIGN, context)) return SSL_E_ARGUMENT;
            if (!server) return 0;
            if (!MechanismHas(CKM_RSA_PKCS, CKF_DECRYPT, context) && !MechanismHas(CKM_RSA_X_509, CKF_DECRYPT, context))
                context->useGeneratedTempKey = 1;
        }
    }
    if (context->useTempKey && !context->tempRsaKey) return GenerateTempKey(512, &context->tempRsaKey, context);
    if (context->useGeneratedTempKey && !context->generatedTempKey)
        return GenerateTempKey(1024, &context->generatedTempKey, context);
    return 0;
}

int Ssl2CheckRawDecrypt(SslEngineContext *context) {
    if (context->rsaPrivateKey) return 0;
    if (!context->pkcs11Key) {
        if (!context->keySelectCallback) return SSL_E_ARGUMENT;
        int rc = context->keySelectCallback(context, context->caNames, context->keySelectContext);
        if (rc != 0) return rc;
        if (!context->pkcs11Key) return SSL_E_ARGUMENT;
    }
    return MechanismHas(CKM_RSA_X_509, CKF_DECRYPT, context) ? 0 : SSL_E_ARGUMENT;
}

bool SslPkcs11CanDecrypt(unsigned long mechanism, SslEngineContext *context) {
    return MechanismHas(mechanism, CKF_DECRYPT, context);
}

int SslPkcs11Sign(const uint8_t *data, uint32_t length, uint8_t *out, uint32_t *outLength, SslEngineContext *context) {
    return TokenOperation(true, CKM_RSA_PKCS, data, length, out, outLength, context);
}

int SslPkcs11Decrypt(unsigned long mechanism, const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *outLength,
                     SslEngineContext *context) {
    return TokenOperation(false, mechanism, in, length, out, outLength, context);
}

// ---- Signing provider ---------------------------------------------------------------------

int SslProviderSign(const SslStreamPart *parts, unsigned count, uint8_t *out, uint32_t *outLength,
                    SslEngineContext *context) {
    return WithProvider(context, [&](const SslProviderMethods *m, void *session, uint8_t *error) -> int {
        if (m->signBegin(session, error) != 0) return SSL_E_CRYPTO;
        for (unsigned i = 0; i < count; ++i)
            if (m->signUpdate(session, &parts[i].md5, &parts[i].sha1, error) != 0) return SSL_E_CRYPTO;
        SslItem signature = {0, nullptr};
        if (m->signFinal(session, &signature, error) != 0) return SSL_E_CRYPTO;
        if (signature.length > kTokenOutput || !signature.data) return SSL_E_CRYPTO;
        std::memcpy(out, signature.data, signature.length);
        *outLength = signature.length;
        return 0;
    });
}

int SslProviderVerify(const SslItem *certificate, const SslItem *signature, const SslStreamPart *parts, unsigned count,
                      SslEngineContext *context) {
    return WithProvider(context, [&](const SslProviderMethods *m, void *session, uint8_t *error) -> int {
        // The provider expects a signing sequence before each verification; its results are not used.
        uint8_t block[48] = {};
        SslItem blockItem = {48, block}, empty = {0, nullptr};
        m->signBegin(session, error);
        m->signUpdate(session, &blockItem, &blockItem, error);
        m->signFinal(session, &empty, error);
        if (m->verifyBegin(session, certificate, signature, error) != 0) return SSL_E_CRYPTO;
        for (unsigned i = 0; i < count; ++i)
            if (m->verifyUpdate(session, &parts[i].md5, &parts[i].sha1, error) != 0) return SSL_E_CRYPTO;
        int outcome = 1;
        if (m->verifyFinal(session, &outcome, error) != 0 || outcome != 0) return SSL_E_CRYPTO;
        return 0;
    });
}

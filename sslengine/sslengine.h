// The SSL 2.0 and SSL 3.0 engine (RFC 6101 for SSL 3.0): client and server
// as plain functions over one caller-allocated context.  Every resource
// comes through callbacks installed in the context (memory, time, random
// bytes, transport, session cache, trust decision, key selection); the
// algorithms come from the crypto toolkit and certificates are handled with
// the PKI codecs.
//
// Every operation returns 0 for success or a negative engine code below, a
// code of a callback, a codec code (3000..3015) or a toolkit status, passed
// on unchanged.  The public calls and the internal operations take the
// context last; the accessors take it first.
#ifndef SSLENGINE_SSLENGINE_H
#define SSLENGINE_SSLENGINE_H

#include "asn.h"
#include "cryptokit.h"
#include "x509.h"

#include <cstdint>

enum : int {
    SSL_E_ARGUMENT = -6981,         // bad digest or public-call argument; no usable private key source
    SSL_E_NOT_ROOTED = -6983,       // the chain does not end in a self-issued (trusted) root
    SSL_E_NOT_VALID_NOW = -6985,    // a certificate is outside its validity period
    SSL_E_NO_ISSUER = -6986,        // no certificate, an issuer missing or unfit, a peer certificate not for its role
    SSL_E_FAILED = -6989,           // the context is in the failed state
    SSL_E_CLOSED = -6990,           // the context is closed, or the SSL 2.0 peer ended between records
    SSL_E_NO_SESSION = -6991,       // no cache key, or no usable cached session
    SSL_E_IO_ENDED = -6992,         // (transport) the connection has ended
    SSL_E_WOULD_BLOCK = -6993,      // (transport) cannot complete now; call again
    SSL_E_ALERT_RECEIVED = -6994,   // the peer sent a fatal alert
    SSL_E_NO_SUITE = -6995,         // no common suite, or a suite outside the active list
    SSL_E_PROTOCOL = -6996,         // unexpected or malformed message or record, failed check
    SSL_E_CRYPTO = -6997,           // a toolkit or external key operation failed
    SSL_E_INDEX = -6998,            // index out of range
    SSL_E_UNSUPPORTED = -6999       // unsupported suite, key exchange or protocol version
};

// Handshake states.
enum : uint32_t {
    SSL_ST_START = 0, SSL_ST_CLOSED = 1, SSL_ST_FAILED = 2, SSL_ST_SERVER_READY = 3, SSL_ST_CLIENT_READY = 4,
    SSL_ST_C_SERVER_HELLO = 5, SSL_ST_C_SERVER_HELLO_ANY = 6, SSL_ST_C_KEY_EXCHANGE = 7, SSL_ST_C_CERTIFICATE = 8,
    SSL_ST_C_REQUEST_OR_DONE = 9, SSL_ST_S_CERTIFICATE = 10, SSL_ST_S_KEY_EXCHANGE = 11, SSL_ST_S_CERT_VERIFY = 12,
    SSL_ST_CHANGE_CIPHER = 13, SSL_ST_FINISHED = 14, SSL2_ST_S_MASTER_KEY = 15, SSL2_ST_S_FINISHED = 16,
    SSL2_ST_C_SERVER_HELLO = 17, SSL2_ST_C_VERIFY = 18, SSL2_ST_C_FINISHED = 19
};

enum : uint32_t { SSL_ROLE_SERVER = 1, SSL_ROLE_CLIENT = 2 };
enum : uint32_t { SSL_VERSION_ANY = 0, SSL_VERSION_2 = 2, SSL_VERSION_2HELLO_3 = 100, SSL_VERSION_3HELLO = 101,
                  SSL_VERSION_3 = 768 };

struct SslEngineContext;

// A variable-length byte string; empty when data is null.
struct SslBuffer {
    uint32_t length;
    uint8_t *data;
};

using SslMemAllocFn = int (*)(SslBuffer *buffer, void *memContext);
using SslMemFreeFn = int (*)(SslBuffer *buffer, void *memContext);
using SslMemReallocFn = int (*)(SslBuffer *buffer, uint32_t newLength, void *memContext);
using SslTimeFn = int (*)(uint32_t *seconds, void *timeContext);
using SslRandomFn = int (*)(uint32_t length, uint8_t *out, void *randomContext);
using SslYieldFn = int (*)(void *yieldContext);
using SslIoReadFn = int (*)(uint32_t wanted, uint8_t *out, uint32_t *got, void *ioContext);
using SslIoWriteFn = int (*)(uint32_t length, const uint8_t *data, uint32_t *written, void *ioContext);
using SslCacheStoreFn = int (*)(uint32_t keyLength, const uint8_t *key, uint32_t recordLength, const uint8_t *record,
                                void *cacheContext);
using SslCacheRetrieveFn = int (*)(uint32_t keyLength, const uint8_t *key, SslBuffer *record, void *cacheContext);
using SslCacheDeleteFn = int (*)(uint32_t keyLength, const uint8_t *key, void *cacheContext);
using SslResetFn = int (*)(void *cacheContext);

// One certificate handed to the array form of the trust decision.
struct SslCertItem {
    uint32_t length;
    const uint8_t *der;
};

// The list form of the trust decision: one node per chain certificate, root-most first.
struct SslTrustListNode {
    SslTrustListNode *next;
    uint32_t length;
    uint8_t *der;
    uint32_t trustMark;
    X509CertificateData *parsed;  // shared with the chain node
};

using SslTrustArrayFn = int (*)(uint32_t count, const SslCertItem *items, void *trustContext);
using SslTrustListFn = int (*)(SslTrustListNode *first, uint32_t anchorMark, int checkResult, void *trustContext);

// Certificate of the own chain, the peer chain or the trusted roots.
struct SslCertNode {
    SslCertNode *next;
    ASNBuffer der;
    uint32_t trustMark;  // 0: not marked trusted
    X509CertificateData parsed;
    uint8_t borrowed;    // shares der and parsed with a trusted-root node
};

struct SslNameNode {
    SslNameNode *next;
    SslBuffer name;  // DER distinguished name
};

struct SslOutNode {
    SslOutNode *next;
    SslBuffer buffer;  // one encoded record
    uint32_t sent;
};

// Digest descriptor: operations over a state buffer of stateSize bytes.
struct SslDigestDescriptor {
    uint32_t stateSize;
    uint32_t digestSize;
    uint32_t macPadSize;
    int (*init)(uint32_t stateSize, uint8_t *state);
    int (*update)(uint32_t stateSize, uint8_t *state, uint32_t length, const uint8_t *data);
    int (*final)(uint32_t stateSize, uint8_t *state, uint32_t capacity, uint8_t *out);
};

struct SslBulkCipherDescriptor {
    uint8_t keySize;          // bytes given to the cipher
    uint8_t keyMaterialSize;  // bytes taken from the key block
    uint8_t ivSize;
    uint8_t blockSize;        // 0 for a stream cipher
    int (*init)(const uint8_t *key, const uint8_t *iv, SslBuffer *slot, SslEngineContext *context);
    int (*encrypt)(uint32_t length, const uint8_t *in, uint32_t capacity, uint8_t *out, SslBuffer *state,
                   SslEngineContext *context);
    int (*decrypt)(uint32_t length, const uint8_t *in, uint32_t capacity, uint8_t *out, SslBuffer *state,
                   SslEngineContext *context);
    int (*finish)(SslBuffer *state, SslEngineContext *context);
    uintptr_t reserved;
};

enum : uint32_t { SSL_KX_NONE = 0, SSL_KX_RSA = 1, SSL_KX_RSA_EXPORT = 2, SSL_KX_DH_ANON = 11 };

struct SslSuiteEntry {
    uint32_t suite;
    uint32_t exportable;
    uint32_t keyExchange;
    const SslDigestDescriptor *digest;
    const SslBulkCipherDescriptor *cipher;
};

struct SslCipherState {
    const SslDigestDescriptor *digest;
    const SslBulkCipherDescriptor *cipher;
    SslBuffer cipherState;  // holds one toolkit algorithm object
    uint32_t seqHigh;
    uint32_t seqLow;
    uint8_t active;
    uint8_t macSecret[24];  // digest size (SSL 3.0) or key size (SSL 2.0) bytes
};

struct SslDigestPair {
    SslBuffer md5;
    SslBuffer sha1;
};

struct SslPendingData {
    SslBuffer buffer;
    uint32_t position;
};

// PKCS#11 key binding.  The engine reads the function list from the module
// record and the session handle from the session record.
struct SslPkcs11Module {
    void *reserved[2];
    void *functionList;  // CK_FUNCTION_LIST*
};
struct SslPkcs11Session {
    void *reserved[3];
    unsigned long handle;  // CK_SESSION_HANDLE
};
struct SslPkcs11Key {
    void *reserved0;
    SslPkcs11Module *module;
    unsigned long slotId;
    SslPkcs11Session *session;
    unsigned long keyHandle;
    void *reserved[3];
    int (*pinCallback)(SslEngineContext *context, void *pinContext, SslBuffer *pin);
    void *pinContext;
    void *lockContext;
    void (*lock)(void *lockContext);
    void (*unlock)(void *lockContext);
    uint32_t loginEnd;       // time at which the current login ends
    uint32_t loginLifetime;  // seconds; 0: the login is never ended by the engine
    uint32_t modulusBits;
};

// Signing provider: an application object that signs and verifies MD5 and
// SHA-1 streams with a certificate's key.
struct SslItem {
    uint32_t length;
    uint8_t *data;
};
struct SslSigningProvider;
struct SslProviderMethods {
    void *unused[2];
    int (*signBegin)(void *session, void *error);
    int (*signUpdate)(void *session, const SslItem *md5Stream, const SslItem *sha1Stream, void *error);
    int (*signFinal)(void *session, SslItem *signature, void *error);
    int (*verifyBegin)(void *session, const SslItem *certificate, const SslItem *signature, void *error);
    int (*verifyUpdate)(void *session, const SslItem *md5Stream, const SslItem *sha1Stream, void *error);
    int (*verifyFinal)(void *session, int *outcome, void *error);
    int (*openSession)(SslSigningProvider *provider, void **session, void *openArgument, void *error);
    int (*closeSession)(SslSigningProvider *provider, void *session, void *error);
};
struct SslSigningProvider {
    void *reserved0;
    const SslProviderMethods *methods;
    uint8_t *tokenRecord;  // the open-session method gets tokenRecord + 16
    void *session;         // open provider session, or null
    uint32_t useCount;
    void *reserved[3];
    void *lockContext;
    void (*lock)(void *lockContext);
    void (*unlock)(void *lockContext);
};

using SslKeySelectFn = int (*)(SslEngineContext *context, SslNameNode *caNames, void *keySelectContext);
using SslProviderFn = int (*)(SslEngineContext *context, SslSigningProvider *provider, SslNameNode *caNames,
                              void *providerContext, int mode, void *error);

// The leading members of a context and of a configuration: the callbacks
// with their context words, the protocol version and the role.
struct SslEngineSettings {
    SslMemAllocFn memAlloc;
    SslMemFreeFn memFree;
    SslMemReallocFn memRealloc;
    void *memContext;
    SslTimeFn timeCallback;
    void *timeContext;
    SslRandomFn randomCallback;
    void *randomContext;
    SslYieldFn yieldCallback;
    void *yieldContext;
    B_SURRENDER_CTX toolkitYield;
    SslIoReadFn ioRead;
    SslIoWriteFn ioWrite;
    void *ioContext;
    SslCacheStoreFn cacheStore;
    SslCacheRetrieveFn cacheRetrieve;
    SslCacheDeleteFn cacheDelete;
    void *cacheContext;
    SslTrustArrayFn trustArrayCallback;
    SslTrustListFn trustListCallback;
    void *trustContext;
    uint32_t protocolVersion;
    uint32_t role;
};

struct SslEngineContext : SslEngineSettings {
    SslCertNode *ownChain;  // the certificate sent first is the last node
    B_KEY_OBJ rsaPrivateKey;
    B_KEY_OBJ tempRsaKey;
    B_ALGORITHM_OBJ dhParams;
    SslBuffer sessionId;
    SslCertNode *peerChain;  // root-most first
    B_KEY_OBJ peerPublicKey;
    B_ALGORITHM_OBJ dhAgreement;
    SslBuffer peerDhPublic;
    SslBuffer ownDhPublic;
    SslBuffer cacheKey;
    SslBuffer cachedSession;
    SslCipherState readState;
    SslCipherState writeState;
    SslCipherState pendingRead;
    SslCipherState pendingWrite;
    uint16_t suite;
    const SslSuiteEntry *suiteEntry;
    uint32_t state;
    uint32_t ssl3Allowed;
    uint32_t requestClientCert;
    uint32_t certRequested;
    uint32_t ownCertSent;
    uint32_t peerCertReceived;
    uint32_t rsaSignAccepted;
    SslNameNode *caNames;
    SslCertNode *trustedRoots;
    uint8_t clientRandom[32];
    uint8_t serverRandom[32];
    SslBuffer preMaster;
    uint8_t masterSecret[48];
    SslDigestPair hashRunning;
    SslDigestPair hashOwnFinished;
    SslDigestPair hashPeerFinished;
    SslBuffer hsBuffer;
    uint32_t v2ChallengeLength;
    uint32_t v2ConnIdLength;
    uint32_t v2SessionHit;
    SslBuffer inBuffer;
    uint32_t inHeld;
    SslOutNode *outQueue;
    SslPendingData pendingAppData;
    uint32_t *suitePrefs;
    uint32_t suitePrefCount;
    SslPkcs11Key *pkcs11Key;
    SslKeySelectFn keySelectCallback;
    void *keySelectContext;
    SslSigningProvider *signProvider;
    SslProviderFn providerCallback;
    void *providerContext;
    B_ALGORITHM_OBJ keyGenRandom;
    uint32_t useGeneratedTempKey;
    uint32_t useTempKey;
    B_KEY_OBJ generatedTempKey;
    uint32_t peerVerified;
    SslResetFn resetCallback;
    int32_t handshakeCount;
    uint8_t renegotiated;
    uint8_t helloSeen;
    // The version the client hello offered, for the pre-master check.
    uint32_t clientHelloVersion;
    // A key object the engine made from a server key exchange; freed with
    // the session.
    B_KEY_OBJ serverExchangeKey;
};

// Configuration lists.
struct SslConfigCert {
    SslConfigCert *next;
    uint32_t length;
    const uint8_t *der;
};
struct SslConfigName {
    SslConfigName *next;
    uint32_t length;
    const uint8_t *data;
};
struct SslConfigRoot {
    SslConfigRoot *next;
    uint32_t length;
    const uint8_t *der;
    void *reserved;
    uint32_t trustMark;
};

// What SslEngineCreateContext reads: the settings as they are (but for
// toolkitYield, which the engine sets itself, and ioContext, for which the
// call's argument is used), and the lists and key objects, which it copies.
struct SslEngineConfig : SslEngineSettings {
    SslConfigCert *ownChain;
    B_KEY_OBJ rsaPrivateKey;
    B_KEY_OBJ tempRsaKey;
    B_ALGORITHM_OBJ dhParams;
    SslConfigName *caNames;
    SslConfigRoot *trustedRoots;
    const uint32_t *suitePrefs;
    uint32_t suitePrefCount;
};

// ---- Context management ------------------------------------------------------
uint32_t SslEngineGetContextSize();
int SslEngineInitContext(SslEngineContext *context);
[[nodiscard]] int SslEngineCreateContext(const SslEngineConfig *config, SslEngineContext *context, void *ioContext);
int SslEngineDisposeContext(SslEngineContext *context);

// Buffers through the memory callbacks.
[[nodiscard]] int SslEngineAlloc(SslBuffer *buffer, uint32_t size, SslEngineContext *context);
int SslEngineFree(SslBuffer *buffer, SslEngineContext *context);
[[nodiscard]] int SslEngineRealloc(SslBuffer *buffer, uint32_t newLength, SslEngineContext *context);

// ---- Accessors -----------------------------------------------------------------
int SslEngineSetAlloc(SslEngineContext *context, SslMemAllocFn fn);
int SslEngineSetFree(SslEngineContext *context, SslMemFreeFn fn);
int SslEngineSetRealloc(SslEngineContext *context, SslMemReallocFn fn);
int SslEngineSetMemoryContext(SslEngineContext *context, void *memContext);
int SslEngineSetTimeCallback(SslEngineContext *context, SslTimeFn fn);
int SslEngineSetTimeContext(SslEngineContext *context, void *timeContext);
int SslEngineSetRandomCallback(SslEngineContext *context, SslRandomFn fn);
int SslEngineSetRandomContext(SslEngineContext *context, void *randomContext);
int SslEngineSetYieldCallback(SslEngineContext *context, SslYieldFn fn);
int SslEngineSetYieldContext(SslEngineContext *context, void *yieldContext);
int SslEngineSetReadCallback(SslEngineContext *context, SslIoReadFn fn);
int SslEngineSetWriteCallback(SslEngineContext *context, SslIoWriteFn fn);
int SslEngineSetIoContext(SslEngineContext *context, void *ioContext);
int SslEngineSetCacheStore(SslEngineContext *context, SslCacheStoreFn fn);
int SslEngineSetCacheRetrieve(SslEngineContext *context, SslCacheRetrieveFn fn);
int SslEngineSetCacheDelete(SslEngineContext *context, SslCacheDeleteFn fn);
int SslEngineSetCacheContext(SslEngineContext *context, void *cacheContext);
int SslEngineSetTrustArrayCallback(SslEngineContext *context, SslTrustArrayFn fn);
int SslEngineSetTrustListCallback(SslEngineContext *context, SslTrustListFn fn);
int SslEngineSetTrustContext(SslEngineContext *context, void *trustContext);
int SslEngineSetVersion(SslEngineContext *context, uint32_t version);
int SslEngineSetRole(SslEngineContext *context, uint32_t role);
int SslEngineSetRequestClientCert(SslEngineContext *context, uint32_t request);
// The context takes over the objects that the pointers designate.
int SslEngineSetPrivateKey(SslEngineContext *context, B_KEY_OBJ *key);
int SslEngineSetTempKey(SslEngineContext *context, B_KEY_OBJ *key);
int SslEngineSetDhParams(SslEngineContext *context, B_ALGORITHM_OBJ *params);
[[nodiscard]] int SslEngineSetCacheKey(SslEngineContext *context, uint32_t length, const uint8_t *key);
[[nodiscard]] int SslEngineAddOwnCertificate(SslEngineContext *context, uint32_t length, const uint8_t *der,
                                             int atFront, int verify);
[[nodiscard]] int SslEngineAddCaName(SslEngineContext *context, uint32_t length, const uint8_t *data);
[[nodiscard]] int SslEngineAddTrustedRoot(SslEngineContext *context, uint32_t length, const uint8_t *der,
                                          uint32_t trustMark);
[[nodiscard]] int SslEngineSetSuitePreferences(SslEngineContext *context, const uint32_t *list, uint32_t count);
int SslEngineSetKeySelectCallback(SslEngineContext *context, SslKeySelectFn fn);
int SslEngineSetKeySelectContext(SslEngineContext *context, void *keySelectContext);
int SslEngineSetPkcs11Key(SslEngineContext *context, SslPkcs11Key *key);
int SslEngineSetProviderCallback(SslEngineContext *context, SslProviderFn fn);
int SslEngineSetProviderContext(SslEngineContext *context, void *providerContext);
int SslEngineSetProvider(SslEngineContext *context, SslSigningProvider *provider);
int SslEngineSetKeyGenRandom(SslEngineContext *context, B_ALGORITHM_OBJ random);
int SslEngineSetResetCallback(SslEngineContext *context, SslResetFn fn);
int SslEngineGetVersion(SslEngineContext *context, uint32_t *version);
int SslEngineGetSuite(SslEngineContext *context, uint16_t *suite);
int SslEngineGetPeerCertCount(SslEngineContext *context, uint32_t *count);
[[nodiscard]] int SslEngineGetPeerCert(SslEngineContext *context, int32_t index, SslBuffer *out);
int SslEngineGetPendingOutput(SslEngineContext *context, uint32_t *bytes);
int SslEngineGetBufferedInput(SslEngineContext *context, uint32_t *bytes);
int SslEngineGetKeySource(SslEngineContext *context, uint32_t *kind, void **object);
int SslEngineGetClientCertSent(SslEngineContext *context, uint32_t *flag);
int SslEngineTakeRenegotiated(SslEngineContext *context, uint32_t *flag);
int SslEngineIsServer(SslEngineContext *context);
[[nodiscard]] int SslEngineResetSession(SslEngineContext *context);

// ---- Cipher suites ---------------------------------------------------------------
int SslSelectSuiteList(uint32_t ignored, uint32_t choice);
[[nodiscard]] int SslFindSuite(uint32_t suite, const SslSuiteEntry **entry);
int SslListSuites(uint32_t *out, uint32_t capacity, uint32_t *count);
const SslSuiteEntry *SslNullSuite();
[[nodiscard]] int SslDigestStart(const SslDigestDescriptor *descriptor, SslBuffer *state, SslEngineContext *context);

// ---- Certificate chains ------------------------------------------------------------
[[nodiscard]] int SslVerifyCertChain(SslCertNode *first, SslEngineContext *context);
[[nodiscard]] int SslVerifyCertList(SslTrustListNode *first, SslEngineContext *context);
[[nodiscard]] int SslCompleteChainFromRoots(SslEngineContext *context);
[[nodiscard]] int SslCheckPeerTrust(int result, SslEngineContext *context);

// ---- Public calls ----------------------------------------------------------------------
// The length of a read or write goes in as the room or the bytes to send and
// comes out as the bytes delivered or accepted: 0 for a refused call.
[[nodiscard]] int SslEngineHandshake(SslEngineContext *context);
[[nodiscard]] int SslEngineWrite(const uint8_t *data, uint32_t *length, SslEngineContext *context);
[[nodiscard]] int SslEngineRead(uint8_t *buffer, uint32_t *length, SslEngineContext *context);
int SslEngineClose(SslEngineContext *context);

#endif  // SSLENGINE_SSLENGINE_H

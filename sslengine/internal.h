// Operations shared by the engine's files; not for applications.
#ifndef SSLENGINE_INTERNAL_H
#define SSLENGINE_INTERNAL_H

#include "sslengine.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>

// Named limits.
constexpr uint32_t kSsl3MaxFragment = 18432;      // RFC 6101: 2^14 + 2048
constexpr uint32_t kSsl3MaxAppRecord = 16300;     // application bytes per record written
constexpr uint32_t kSslInBufferSize = 4096;
constexpr uint32_t kSslMaxHandshakeMessage = 65536 + 4;  // reassembly bound
constexpr uint32_t kSslSessionIdMax = 32;
constexpr uint32_t kSslSessionRecordFixed = 96;
constexpr uint32_t kSslMaxChainLength = 16;       // certificates taken from a peer or prepended from roots
constexpr uint32_t kSslMaxRsaBytes = 512;         // 4096-bit moduli
constexpr uint32_t kSslExportKeyBits = 512;       // largest key exchange key of an export suite
constexpr uint32_t kSslMaxDigestSize = 20;        // SHA-1, the largest digest of any suite
constexpr uint32_t kSslMaxDhBytes = 128;
constexpr uint32_t kSslMaxRootNames = 64;         // root names listed in a certificate request

// Fixed-size secret storage that wipes itself when it goes out of scope.
template <size_t N>
class SslSecret {
public:
    SslSecret() { std::memset(bytes_, 0, N); }
    ~SslSecret() { OPENSSL_cleanse(bytes_, N); }
    SslSecret(const SslSecret &) = delete;
    SslSecret &operator=(const SslSecret &) = delete;
    uint8_t *data() { return bytes_; }
    const uint8_t *data() const { return bytes_; }
    static constexpr size_t size() { return N; }
    uint8_t &operator[](size_t i) { return bytes_[i]; }

private:
    uint8_t bytes_[N];
};

// A buffer obtained through the memory callbacks, released on scope exit
// (wiped first when it holds a secret).
class SslScopedBuffer {
public:
    SslScopedBuffer(SslEngineContext *context, bool secret = false) : context_(context), secret_(secret) {}
    ~SslScopedBuffer();
    SslScopedBuffer(const SslScopedBuffer &) = delete;
    SslScopedBuffer &operator=(const SslScopedBuffer &) = delete;
    SslBuffer *get() { return &buffer_; }
    uint8_t *data() { return buffer_.data; }
    uint32_t length() const { return buffer_.length; }
    SslBuffer release() {
        SslBuffer b = buffer_;
        buffer_ = {0, nullptr};
        return b;
    }

private:
    SslEngineContext *context_;
    bool secret_;
    SslBuffer buffer_ = {0, nullptr};
};

// The toolkit's method list: every method the engine uses.
extern const B_ALGORITHM_METHOD *const kSslMethods[];

// The SSL 3.0 MAC pads (RFC 6101 5.2.3.1); constants.
extern const uint8_t kSslPad1[48];
extern const uint8_t kSslPad2[48];

// Records and objects through the memory callbacks.
int SslEngineFreeSecret(SslBuffer *buffer, SslEngineContext *context);
template <typename T>
T *SslNew(SslEngineContext *context) {
    SslBuffer b;
    if (SslEngineAlloc(&b, sizeof(T), context) != 0 || !b.data) return nullptr;
    std::memset(b.data, 0, sizeof(T));
    return new (b.data) T();
}
template <typename T>
void SslDelete(T *object, SslEngineContext *context) {
    if (!object) return;
    SslBuffer b = {static_cast<uint32_t>(sizeof(T)), reinterpret_cast<uint8_t *>(object)};
    SslEngineFree(&b, context);
}
void SslFreeCertList(SslCertNode **list, SslEngineContext *context);
[[nodiscard]] int SslNewCertNode(uint32_t length, const uint8_t *der, SslCertNode **out, SslEngineContext *context);
void SslFreeCertNode(SslCertNode *node, SslEngineContext *context);
void SslFreeNameList(SslNameNode **list, SslEngineContext *context);
[[nodiscard]] int SslCopyBuffer(SslBuffer *out, uint32_t length, const uint8_t *data, SslEngineContext *context);
void SslFreeCipherState(SslCipherState *state, SslEngineContext *context);
// One direction's key material: MAC secret, cipher key and IV.
struct SslDirectionKeys {
    const uint8_t *mac;
    const uint8_t *key;
    const uint8_t *iv;
};
// Replaces the pending states with fresh states of the negotiated suite
// (sequence numbers zero, not active): MAC secrets of macLength bytes and
// each cipher set up with its key and IV.  0 or the cipher's code.
[[nodiscard]] int SslLoadPendingStates(const SslDirectionKeys &write, const SslDirectionKeys &read, uint32_t macLength,
                                       SslEngineContext *context);
void SslFreeDigestPair(SslDigestPair *pair, SslEngineContext *context);
[[nodiscard]] int SslRestartDigests(SslEngineContext *context);
uint32_t SslCountCerts(const SslCertNode *node);
SslCertNode *SslLastCert(SslCertNode *node);

// Integer codecs.
uint32_t SslGetUint(const uint8_t *bytes, unsigned n);
uint8_t *SslPutUint(uint8_t *bytes, uint32_t value, unsigned n);

// Digests and MACs.
// Digests the parts into out, which has room for capacity octets (a
// capacity below the digest size gives -6981 and writes nothing).
[[nodiscard]] int SslDigestOnce(const SslDigestDescriptor *d, const SslBuffer *parts, unsigned count, uint8_t *out,
                                uint32_t capacity, SslEngineContext *context);
const SslDigestDescriptor *SslMd5Descriptor();
const SslDigestDescriptor *SslSha1Descriptor();
[[nodiscard]] int SslDigestPairUpdate(SslDigestPair *pair, uint32_t length, const uint8_t *data);
uint32_t SslSuiteForV2Kind(uint32_t kind);
uint32_t SslV2KindForSuite(uint32_t suite);
extern const uint32_t kSslV2Kinds[7][2];
bool SslSuiteInPrefs(const SslEngineContext *context, uint32_t suite);

// Record layer.
struct SslRecord {
    uint32_t contentType;
    uint32_t version;
    SslBuffer data;
};
enum : uint32_t { SSL_CT_SSL2 = 0, SSL_CT_CHANGE_CIPHER = 20, SSL_CT_ALERT = 21, SSL_CT_HANDSHAKE = 22,
                  SSL_CT_APPDATA = 23 };
using SslBuilder = int (*)(SslRecord *record, SslEngineContext *context);

[[nodiscard]] int SslEngineStep(SslEngineContext *context);
[[nodiscard]] int SslEngineStartHandshake(SslEngineContext *context);
[[nodiscard]] int SslEngineFlushOutput(SslEngineContext *context);
[[nodiscard]] int SslEngineReadRecord(SslRecord *record, SslEngineContext *context);
[[nodiscard]] int SslEngineWriteRecord(uint32_t contentType, uint32_t version, uint32_t length, const uint8_t *data,
                                       SslEngineContext *context);
[[nodiscard]] int SslEngineDispatchRecord(uint32_t contentType, uint32_t version, uint32_t length,
                                          const uint8_t *data, SslEngineContext *context);
int SslEngineSendAlert(uint32_t level, uint32_t description, SslEngineContext *context);
int SslEngineFatalAlert(uint32_t description, SslEngineContext *context);
[[nodiscard]] int SslEngineSendHandshakeMessage(SslBuilder builder, SslEngineContext *context);
[[nodiscard]] int SslEngineHashHandshake(uint32_t length, const uint8_t *bytes, SslEngineContext *context);
[[nodiscard]] int SslQueueRecord(SslBuffer *encoded, SslEngineContext *context);
[[nodiscard]] int SslReadBytes(uint32_t until, SslEngineContext *context);
[[nodiscard]] int SslGrowInBuffer(uint32_t size, SslEngineContext *context);
void SslIncrementSequence(SslCipherState *state);

// Session cache.
int SslCacheStoreSession(SslEngineContext *context);
int SslCacheLookup(SslEngineContext *context);
int SslCacheDelete(SslEngineContext *context);
[[nodiscard]] int SslCacheRestore(SslEngineContext *context);
// The session id of the cached session record (a view), and its version; false when malformed.
bool SslCachedSessionId(const SslEngineContext *context, const uint8_t **id, uint32_t *length);
bool SslCachedSessionVersion(const SslEngineContext *context, uint32_t *version);
bool SslCachedIdEquals(const SslEngineContext *context, const SslBuffer *id);

// External keys.
[[nodiscard]] int SslPrepareOwnKey(SslEngineContext *context);
[[nodiscard]] int Ssl2CheckRawDecrypt(SslEngineContext *context);
[[nodiscard]] int SslPkcs11Sign(const uint8_t *data, uint32_t length, uint8_t *out, uint32_t *outLength,
                                SslEngineContext *context);
// mechanism 1 CKM_RSA_PKCS, 3 CKM_RSA_X_509
[[nodiscard]] int SslPkcs11Decrypt(unsigned long mechanism, const uint8_t *in, uint32_t length, uint8_t *out,
                                   uint32_t *outLength, SslEngineContext *context);
bool SslPkcs11CanDecrypt(unsigned long mechanism, SslEngineContext *context);
// One update of a signing provider: what goes into its MD5 and its SHA-1 stream.
struct SslStreamPart {
    SslItem md5;
    SslItem sha1;
};
[[nodiscard]] int SslProviderSign(const SslStreamPart *parts, unsigned count, uint8_t *out, uint32_t *outLength,
                                  SslEngineContext *context);
[[nodiscard]] int SslProviderVerify(const SslItem *certificate, const SslItem *signature, const SslStreamPart *parts,
                                    unsigned count, SslEngineContext *context);

// Toolkit helpers.
[[nodiscard]] int SslRsaModulusLength(B_KEY_OBJ key, uint32_t *length);
[[nodiscard]] int SslRsaCrypt(B_ALG_INFO_TYPE selector, bool encrypt, B_KEY_OBJ key, const uint8_t *in,
                              uint32_t length, uint8_t *out, uint32_t capacity, uint32_t *outLength,
                              B_ALGORITHM_OBJ random, SslEngineContext *context);
[[nodiscard]] int SslSeededRandom(B_ALGORITHM_OBJ *random, SslEngineContext *context);

// SSL 3.0 handshake.
[[nodiscard]] int Ssl3HandleHandshakeMessage(uint32_t type, uint32_t length, const uint8_t *body,
                                             const uint8_t *whole, SslEngineContext *context);
[[nodiscard]] int Ssl3SendClientHello(SslEngineContext *context);
[[nodiscard]] int Ssl3AfterV2ClientHello(SslEngineContext *context);
[[nodiscard]] int Ssl3NoCertificateAlert(SslEngineContext *context);
[[nodiscard]] int SslFinishedHash(uint32_t length, uint8_t *out, SslDigestPair *pair, const uint8_t *sender,
                                  SslEngineContext *context);
// The inner MD5 (16) and SHA-1 (20) digests of SslFinishedHash without a
// sender, for a signing provider that computes the outer ones; frees the pair.
[[nodiscard]] int SslFinishedInner(uint8_t *inner, SslDigestPair *pair, SslEngineContext *context);

// SSL 2.0.
[[nodiscard]] int Ssl2ReadRecord(SslRecord *record, SslEngineContext *context);
[[nodiscard]] int Ssl2WriteRecord(uint32_t length, const uint8_t *data, SslEngineContext *context);
[[nodiscard]] int Ssl2HandleRecord(uint32_t length, const uint8_t *data, SslEngineContext *context);
[[nodiscard]] int Ssl2HandshakeDispatch(uint32_t code, SslEngineContext *context);
constexpr uint32_t kSsl2StartCode = 99;

#endif  // SSLENGINE_INTERNAL_H

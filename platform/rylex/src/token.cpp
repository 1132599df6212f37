// Trust anchors and client credentials from a PKCS#11 token.
#define OPENSSL_SUPPRESS_DEPRECATED  // the token's key signs through an RSA_METHOD
#include "token.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <mutex>
#include <set>

namespace rlx {

namespace {

// Every call into a token passes one at a time: the token may have been
// initialised without locking.
std::recursive_mutex &token_mutex() {
    // The first caller creates the mutex and all sessions share it, so calls into different
    // modules wait for each other too.
    static std::recursive_mutex m;
    return m;
}

// The trust list: a header of 6 octets (the last four the entry count,
// big-endian), then entries of a 20-octet key identifier and a trust octet.
constexpr const char *kTrustApplication = "Tandor Rylex";
constexpr size_t kTrustHeaderLength = 6;
constexpr size_t kKeyIdLength = 20;
constexpr size_t kTrustEntryLength = kKeyIdLength + 1;
constexpr unsigned char kTrusted = 1;
// Attribute values larger than this are not read (certificates, lists).
constexpr CK_ULONG kMaxAttributeLength = 1u << 20;
// find() tests this limit before it asks for the next batch of 32, so a result can run slightly
// past it: with 4095 handles found, one more batch may bring 4127.
constexpr size_t kMaxObjects = 4096;

// The SHA-1 of a certificate's DER SubjectPublicKeyInfo, or empty.
std::string key_identifier(X509 *cert) {
    unsigned char *der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it has to go back through
    // OPENSSL_free. The empty result on failure can't match a trust entry, since those are always
    // 20 octets long.
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n <= 0) return {};
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der, static_cast<size_t>(n), digest);
    OPENSSL_free(der);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

// Whether an attribute holds text; NUL octets after it are padding.
bool same_text(std::vector<unsigned char> value, const char *text) {
    while (!value.empty() && value.back() == 0) value.pop_back();
    // The length counts as well: a NUL inside the value, before other octets, makes it differ from
    // text.
    return std::string(value.begin(), value.end()) == text;
}

// Parses exactly one DER certificate, or returns null. The caller owns the result and releases it
// with X509_free.
X509 *certificate_of(const std::vector<unsigned char> &der) {
    const unsigned char *p = der.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it consumed, so p stops at the end of the buffer only when the
    // certificate fills it.
    if (cert && p != der.data() + der.size()) {  // trailing bytes
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// The key's handles, kept with the RSA object that signs through them.
struct SigningKey {
    CK_FUNCTION_LIST_PTR functions;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key;
};

// The ex-data slot under which an RSA object carries its SigningKey. It is registered once for the
// process, because storing and reading must use the same index.
int signing_key_index() {
    static const int index = RSA_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
            // Runs when an RSA object is freed. OpenSSL also calls it for RSA objects that never
            // had a SigningKey; ptr is then null and the delete does nothing.
            delete static_cast<SigningKey *>(ptr);
        });
    return index;
}

// The private operation of PKCS#1 v1.5 signing: the DigestInfo (or the
// MD5+SHA-1 of old TLS) goes to C_Sign with CKM_RSA_PKCS, which pads it.
int token_private_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
    // Only PKCS#1 v1.5 padding is served. PSS signing pads the block itself and asks for
    // RSA_NO_PADDING, so it fails here.
    if (padding != RSA_PKCS1_PADDING || flen < 0) return -1;
    auto *key = static_cast<SigningKey *>(RSA_get_ex_data(rsa, signing_key_index()));
    if (!key) return -1;
    // The lock spans both calls because C_SignInit leaves an active operation in the session,
    // which C_Sign then finishes. Another thread using the same session between them would disturb
    // it.
    std::lock_guard<std::recursive_mutex> lock(token_mutex());
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    if (key->functions->C_SignInit(key->session, &mechanism, key->key) != CKR_OK) return -1;
    // Goes in as the room in `to` and comes back as the signature's length. RSA_size works from
    // the public modulus, which is why token_credential copies it into the key: a 2048-bit modulus
    // gives 256.
    CK_ULONG length = static_cast<CK_ULONG>(RSA_size(rsa));
    if (key->functions->C_Sign(key->session, const_cast<unsigned char *>(from), static_cast<CK_ULONG>(flen), to,
                               &length) != CKR_OK)
        return -1;
    return static_cast<int>(length);
}

const RSA_METHOD *token_rsa_method() {
    static RSA_METHOD *method = [] {
        // A copy, because changing the default method would send every RSA key in the process to
        // the token. Only the private encryption is replaced; public operations stay with OpenSSL.
        // The method is built once and kept, and if the copy fails, later calls return null as
        // well.
        RSA_METHOD *m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (m) {
            RSA_meth_set1_name(m, "PKCS#11 token key");
            RSA_meth_set_priv_enc(m, token_private_encrypt);
        }
        return m;
    }();
    return method;
}

}  // namespace

CK_FUNCTION_LIST_PTR registered_module(const std::string &name) {
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    auto it = s.modules.find(name);
    // The map holds plain const pointers, so the cast restores the function list type.
    return it == s.modules.end() ? nullptr
                                 : static_cast<CK_FUNCTION_LIST_PTR>(const_cast<void *>(it->second));
}

std::vector<std::string> registered_module_names() {
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    std::vector<std::string> names;
    for (const auto &m : s.modules) names.push_back(m.first);
    return names;
}

// Nothing is thrown or reported on failure: session_ stays invalid, open() answers false, and the
// other methods then return empty or false.
TokenSession::TokenSession(CK_FUNCTION_LIST_PTR functions) : functions_(functions) {
    if (!functions_) return;
    std::lock_guard<std::recursive_mutex> lock(token_mutex());
    CK_ULONG count = 0;
    CK_RV rv = functions_->C_GetSlotList(CK_TRUE, nullptr, &count);
    // The module is initialised only when it says it isn't yet. CKR_CRYPTOKI_ALREADY_INITIALIZED
    // counts as success, since other code in the process may have got there in between; the slot
    // count is then asked for again.
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
        rv = functions_->C_Initialize(nullptr);
        if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) rv = functions_->C_GetSlotList(CK_TRUE, nullptr, &count);
    }
    if (rv != CKR_OK || count == 0 || count > 64) return;
    std::vector<CK_SLOT_ID> slots(count);
    // count goes in as the capacity of slots and comes back as the number filled in. It may have
    // dropped to 0 if a token was removed since the first call, so it is tested again before
    // slots[0] is used.
    if (functions_->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK || count == 0) return;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (functions_->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK)
        session_ = session;
}

TokenSession::~TokenSession() {
    if (!open()) return;
    std::lock_guard<std::recursive_mutex> lock(token_mutex());
    // In PKCS#11 a login belongs to the application's use of the token, not to one session.
    // Logging out a login made elsewhere would end it for the other sessions too.
    if (we_logged_in_) functions_->C_Logout(session_);
    functions_->C_CloseSession(session_);
}

std::string TokenSession::token_label() const {
    if (!open()) return {};
    std::lock_guard<std::recursive_mutex> lock(token_mutex());
    CK_SESSION_INFO info{};
    CK_TOKEN_INFO token{};
    if (functions_->C_GetSessionInfo(session_, &info) != CKR_OK ||
        functions_->C_GetTokenInfo(info.slotID, &token) != CKR_OK)
        return {};
    // The label is a fixed-width field padded with spaces and without a NUL, so its length comes
    // from sizeof.
    std::string label(reinterpret_cast<const char *>(token.label), sizeof token.label);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    return label;
}

bool TokenSession::logged_in() const {
    if (!open()) return false;
    std::lock_guard<std::recursive_mutex> lock(token_mutex());
    CK_SESSION_INFO info{};
    if (functions_->C_GetSessionInfo(session_, &info) != CKR_OK) return false;
    // Covers a login made through another session as well. A security officer's login doesn't
    // count.
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

bool TokenSession::login(const Secret &pin) {
    if (!open()) return false;
    std::lock_guard<std::recursive_mutex> lock(token_mutex());
    const std::string &text = pin.text();
    const CK_RV rv = functions_->C_Login(session_, CKU_USER,
                                         reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text.data())),
                                         static_cast<CK_ULONG>(text.size()));
    // Stays false for CKR_USER_ALREADY_LOGGED_IN, so the destructor leaves that login in place.
    if (rv == CKR_OK) we_logged_in_ = true;
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

std::vector<CK_OBJECT_HANDLE> TokenSession::find(CK_OBJECT_CLASS cls, const std::string *label) const {
    std::vector<CK_OBJECT_HANDLE> found;
    if (!open()) return found;
    std::lock_guard<std::recursive_mutex> lock(token_mutex());
    CK_ATTRIBUTE pattern[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, nullptr, 0}};
    // The number of pattern entries in use: with 1 the label entry is ignored, with 2 both class
    // and label must match.
    CK_ULONG n = 1;
    if (label) {
        pattern[1].pValue = const_cast<char *>(label->data());
        pattern[1].ulValueLen = label->size();
        n = 2;
    }
    if (functions_->C_FindObjectsInit(session_, pattern, n) != CKR_OK) return found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG got = 0;
    while (found.size() < kMaxObjects && functions_->C_FindObjects(session_, batch, 32, &got) == CKR_OK && got > 0)
        found.insert(found.end(), batch, batch + got);
    // A session holds one search at a time; without this call the next C_FindObjectsInit on it
    // would fail.
    functions_->C_FindObjectsFinal(session_);
    return found;
}

bool TokenSession::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                             std::vector<unsigned char> *value) const {
    if (!open()) return false;
    std::lock_guard<std::recursive_mutex> lock(token_mutex());
    CK_ATTRIBUTE a = {type, nullptr, 0};
    // The first call has a null buffer and only asks for the length; the second, below, fetches
    // the value. The limit is checked before anything is allocated.
    if (functions_->C_GetAttributeValue(session_, object, &a, 1) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > kMaxAttributeLength)
        return false;
    value->assign(a.ulValueLen, 0);
    a.pValue = value->data();
    // The length must be the same both times, or the vector would not hold exactly the value. When
    // this call fails, *value has already been overwritten.
    return functions_->C_GetAttributeValue(session_, object, &a, 1) == CKR_OK && a.ulValueLen == value->size();
}

// Collects the key identifiers marked trusted from all trust lists on the token, then keeps the
// certificates whose public key hashes to one of them. The caller owns the certificates and frees
// each with X509_free.
std::vector<X509 *> trusted_anchors(const TokenSession &token) {
    std::vector<X509 *> anchors;
    std::set<std::string> trusted;
    for (CK_OBJECT_HANDLE object : token.find(CKO_DATA, nullptr)) {
        std::vector<unsigned char> application, value;
        if (!token.attribute(object, CKA_APPLICATION, &application) || !same_text(application, kTrustApplication) ||
            !token.attribute(object, CKA_VALUE, &value) || value.size() < kTrustHeaderLength)
            continue;
        const uint32_t count = (uint32_t{value[2]} << 24) | (uint32_t{value[3]} << 16) | (uint32_t{value[4]} << 8) |
                               uint32_t{value[5]};
        // Dividing the available length avoids a product that a huge count could overflow. A count
        // of 2 needs 6 + 42 = 48 octets; with 47, 41 / 21 gives 1 and the list is skipped. Other
        // lists are still read, and octets beyond the counted entries are ignored.
        if ((value.size() - kTrustHeaderLength) / kTrustEntryLength < count) continue;  // damaged: trusts nothing
        for (uint32_t i = 0; i < count; ++i) {
            const unsigned char *entry = value.data() + kTrustHeaderLength + size_t{i} * kTrustEntryLength;
            if (entry[kKeyIdLength] == kTrusted)
                trusted.insert(std::string(reinterpret_cast<const char *>(entry), kKeyIdLength));
        }
    }
    if (trusted.empty()) return anchors;
    for (CK_OBJECT_HANDLE object : token.find(CKO_CERTIFICATE, nullptr)) {
        std::vector<unsigned char> der;
        if (!token.attribute(object, CKA_VALUE, &der)) continue;
        X509 *cert = certificate_of(der);
        if (!cert) continue;
        if (trusted.count(key_identifier(cert)))
            anchors.push_back(cert);
        else
            X509_free(cert);
    }
    return anchors;
}

std::vector<std::string> credential_labels(const TokenSession &token) {
    // Tokens usually show private keys only after login, so before it this set, and with it the
    // result, may be empty.
    std::set<std::string> keys;
    for (CK_OBJECT_HANDLE object : token.find(CKO_PRIVATE_KEY, nullptr)) {
        std::vector<unsigned char> label;
        if (token.attribute(object, CKA_LABEL, &label)) keys.insert(std::string(label.begin(), label.end()));
    }
    std::vector<std::string> labels;
    for (CK_OBJECT_HANDLE object : token.find(CKO_CERTIFICATE, nullptr)) {
        std::vector<unsigned char> label;
        if (!token.attribute(object, CKA_LABEL, &label)) continue;
        std::string text(label.begin(), label.end());
        // A label comes up once for each certificate that carries it, so it can repeat.
        if (keys.count(text)) labels.push_back(text);
    }
    return labels;
}

// Builds an RSA key with the certificate's public half and no private exponent; its method sends
// signing to the token. On success the caller owns both members, and on any failure both are null.
TokenCredential token_credential(const TokenSession &token, const std::string &label) {
    TokenCredential out;
    const std::vector<CK_OBJECT_HANDLE> certs = token.find(CKO_CERTIFICATE, &label);
    const std::vector<CK_OBJECT_HANDLE> keys = token.find(CKO_PRIVATE_KEY, &label);
    if (certs.empty() || keys.empty()) return out;
    std::vector<unsigned char> der;
    if (!token.attribute(certs[0], CKA_VALUE, &der)) return out;
    X509 *cert = certificate_of(der);
    if (!cert) return out;
    // Null when the certificate's key isn't RSA. Each allocation below depends on the one before,
    // so a single test of signing covers them all.
    RSA *public_rsa = EVP_PKEY_get1_RSA(X509_get0_pubkey(cert));
    const RSA_METHOD *method = token_rsa_method();
    RSA *rsa = public_rsa && method ? RSA_new() : nullptr;
    EVP_PKEY *pkey = rsa ? EVP_PKEY_new() : nullptr;
    auto *signing = pkey ? new (std::nothrow) SigningKey{token.functions(), token.handle(), keys[0]} : nullptr;
    bool ok = signing != nullptr;
    if (ok) {
        const BIGNUM *n = nullptr, *e = nullptr;
        RSA_get0_key(public_rsa, &n, &e, nullptr);
        BIGNUM *n_copy = BN_dup(n), *e_copy = BN_dup(e);
        ok = n_copy && e_copy && RSA_set_method(rsa, method) == 1 && RSA_set0_key(rsa, n_copy, e_copy, nullptr) == 1;
        if (!ok) {
            // RSA_set0_key takes the numbers over only when it succeeds; until then they belong to
            // this function.
            BN_free(n_copy);
            BN_free(e_copy);
        }
    }
    if (ok) {
        ok = RSA_set_ex_data(rsa, signing_key_index(), signing) == 1;
        if (ok)
            signing = nullptr;  // the RSA object frees it now
    }
    if (ok) {
        ok = EVP_PKEY_assign_RSA(pkey, rsa) == 1;
        // pkey now owns rsa. Each pointer is cleared once its object is handed over, so the
        // cleanup below, which accepts null, frees only what is still held here.
        if (ok) rsa = nullptr;
    }
    delete signing;
    RSA_free(rsa);
    RSA_free(public_rsa);
    if (!ok) {
        EVP_PKEY_free(pkey);
        X509_free(cert);
        return out;
    }
    out.certificate = cert;
    out.key = pkey;
    return out;
}

}  // namespace rlx

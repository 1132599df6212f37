// Key objects: the forms a key is given in and handed out in.
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "internal.h"

namespace cryptokit {
namespace {

// Moduli below 128 bits are no RSA keys anyone uses.
constexpr size_t kMinRsaModulusBytes = 16;

using ParamBldFree = FreeWith<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamFree = FreeWith<OSSL_PARAM, OSSL_PARAM_free>;
using P8Free = FreeWith<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// Weak and semi-weak DES keys (parity bits ignored when compared).
const unsigned char kWeakDesKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// Expects 8 readable bytes. The mask 0xFE drops the lowest bit of each byte, which is the DES
// parity bit, so 0x1E and 0x1F count as the same: 0x1E ^ 0x1F is 0x01, and masked it is 0. A row
// matches only when no byte leaves a bit in diff.
bool IsWeakDesKey(const unsigned char *key) {
    for (const auto &weak : kWeakDesKeys) {
        unsigned char diff = 0;
        for (int i = 0; i < 8; ++i) diff |= static_cast<unsigned char>((key[i] ^ weak[i]) & 0xFE);
        if (diff == 0) return true;
    }
    return false;
}

// Copies an item without its leading zeros; B_ERR_KEY_DATA when nothing is
// left or it is longer than the bound.
int CopyInteger(const ITEM &item, size_t max_len, SecureBuffer &out) {
    const unsigned char *p;
    size_t n;
    SignificantBytes(item, &p, &n);
    // A null item, an empty one and one made only of zero bytes all arrive here with n == 0. The
    // bound applies to the stripped length, so zero padding in front never makes a value too long.
    if (n == 0 || n > max_len) return B_ERR_KEY_DATA;
    return out.Assign(p, n) ? B_OK : B_ERR_MEMORY;
}

// Must run before the other RSA values are copied, because they are bounded by the stripped length
// this leaves in out. The bytes are big-endian, so the last one holds the lowest bit; an even
// number cannot be a product of two odd primes and is refused.
int CopyModulus(const ITEM &item, SecureBuffer &out) {
    const int status = CopyInteger(item, kMaxRsaModulusBytes, out);
    if (status != B_OK) return status;
    if (out.size() < kMinRsaModulusBytes || (out.data()[out.size() - 1] & 1) == 0)
        return B_ERR_KEY_DATA;
    return B_OK;
}

// Returns a number the caller owns, or null when allocation fails.
BIGNUM *ToBn(const SecureBuffer &b, bool secret) {
    BIGNUM *bn = secret ? BN_secure_new() : BN_new();
    if (bn == nullptr) return nullptr;
    if (BN_bin2bn(b.data(), static_cast<int>(b.size()), bn) == nullptr) {
        BN_clear_free(bn);
        return nullptr;
    }
    // The flag makes the library choose its constant-time routines where it has them, so that
    // timing tells less about a private value.
    if (secret) BN_set_flags(bn, BN_FLG_CONSTTIME);
    return bn;
}

// BN_num_bytes gives the shortest length, so the result has no leading zeros. Zero has length 0
// and is refused as key data.
int FromBn(const BIGNUM *bn, SecureBuffer &out) {
    const int n = BN_num_bytes(bn);
    if (n <= 0) return B_ERR_KEY_DATA;
    if (!out.Allocate(static_cast<size_t>(n))) return B_ERR_MEMORY;
    return BN_bn2bin(bn, out.data()) == n ? B_OK : B_ERR_LIBRARY;
}

// The crypto library's key from the items; public only when `full` is false.
int BuildPkey(KeyData &key, bool full) {
    // Needs the first two entries of key.rsa filled, or all of them when `full` is true. It writes
    // only key.pkey and leaves key.kind to the caller.
    const CryptoLibrary *lib = Crypto();
    if (lib == nullptr) return B_ERR_LIBRARY;
    // The order must follow the kRsa indexes, since one index picks both the value in key.rsa and
    // its name here.
    static const char *const kNames[kRsaItems] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
    };
    const int count = full ? kRsaItems : 2;
    // The builder keeps pointers to the pushed numbers and reads them only in
    // OSSL_PARAM_BLD_to_param, so they must live until then. Declared before bld, they are also
    // destroyed after it.
    BnPtr bns[kRsaItems];
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) return B_ERR_MEMORY;
    for (int i = 0; i < count; ++i) {
        // Private values go to the secure block, which is wiped when freed.
        bns[i].reset(ToBn(key.rsa[i], i >= kRsaD));
        if (!bns[i]) return B_ERR_MEMORY;
        if (!OSSL_PARAM_BLD_push_BN(bld.get(), kNames[i], bns[i].get())) return B_ERR_LIBRARY;
    }
    if (full) {
        // The primes must make the modulus; a key whose parts disagree would
        // give wrong signatures.
        BnCtxPtr ctx(BN_CTX_new());
        BnPtr product(BN_new());
        if (!ctx || !product) return B_ERR_MEMORY;
        // With primes 11 and 13 the product is 143, so a modulus of 143 passes and 141 gives
        // B_ERR_KEY_DATA before any library key is made.
        if (!BN_mul(product.get(), bns[kRsaP].get(), bns[kRsaQ].get(), ctx.get()))
            return B_ERR_LIBRARY;
        if (BN_cmp(product.get(), bns[kRsaN].get()) != 0) return B_ERR_KEY_DATA;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return B_ERR_MEMORY;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(lib->ctx, "RSA", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return B_ERR_LIBRARY;
    EVP_PKEY *pkey = nullptr;
    TestPoint(CRYPTOKIT_POINT_KEY_DECODING);
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, full ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) <= 0)
        return B_ERR_KEY_DATA;
    // Ownership passes to the key, and ~KeyData frees it. An older pointer would be overwritten
    // without being freed, so this must run on a key that holds no pkey yet.
    key.pkey = pkey;
    return B_OK;
}

// Destroys the object in place and builds a fresh one in the same memory, so the library key and
// the partly filled buffers go together and a field added later is reset too. Pointers to the
// KeyData itself stay usable, but those into its old buffers do not.
void ClearKey(KeyData &key) {
    key.~KeyData();
    new (&key) KeyData();
}

// The kind is set last, after every step has worked. A failure can leave key.rsa partly filled,
// and the callers that own the key clear it with ClearKey.
int SetRsaPublic(KeyData &key, const ITEM &modulus, const ITEM &exponent) {
    int status = CopyModulus(modulus, key.rsa[kRsaN]);
    // The exponent may have at most as many bytes as the stripped modulus: with a 128-byte
    // modulus, 129 significant bytes are refused.
    if (status == B_OK) status = CopyInteger(exponent, key.rsa[kRsaN].size(), key.rsa[kRsaE]);
    if (status == B_OK) status = BuildPkey(key, false);
    if (status != B_OK) return status;
    key.kind = KeyKind::kRsaPublic;
    return B_OK;
}

int SetRsaPrivate(KeyData &key, const B_RSA_PRIVATE_KEY &items) {
    // Listed in the order of the kRsa indexes, so that in[i] belongs in key.rsa[i].
    const ITEM *in[kRsaItems] = {&items.modulus,   &items.publicExponent, &items.privateExponent,
                                 &items.prime1,    &items.prime2,         &items.exponent1,
                                 &items.exponent2, &items.coefficient};
    int status = CopyModulus(*in[kRsaN], key.rsa[kRsaN]);
    // Starts after the modulus, whose length bounds the rest, and stops at the first item that
    // fails, keeping its status.
    for (int i = kRsaE; i < kRsaItems && status == B_OK; ++i)
        status = CopyInteger(*in[i], key.rsa[kRsaN].size(), key.rsa[i]);
    if (status == B_OK) status = BuildPkey(key, true);
    if (status != B_OK) return status;
    key.kind = KeyKind::kRsaPrivate;
    return B_OK;
}

// Builds no library key, so key.pkey is not set for this kind. The exponent goes in the kRsaD
// slot, where GetKey also finds it for a full private key; the slots for the public exponent and
// the primes stay unfilled.
int SetRsaModExp(KeyData &key, const B_RSA_KEY &items) {
    int status = CopyModulus(items.modulus, key.rsa[kRsaN]);
    if (status == B_OK) status = CopyInteger(items.exponent, key.rsa[kRsaN].size(), key.rsa[kRsaD]);
    if (status != B_OK) return status;
    // The exponent must lie below the modulus.
    if (key.rsa[kRsaD].size() == key.rsa[kRsaN].size() &&
        std::memcmp(key.rsa[kRsaD].data(), key.rsa[kRsaN].data(), key.rsa[kRsaN].size()) >= 0)
        return B_ERR_KEY_DATA;
    key.kind = KeyKind::kRsaModExp;
    return B_OK;
}

// With bn null on entry the library allocates the number, and owned releases it on return. A
// parameter the key does not have ends as B_ERR_KEY_DATA.
int ReadBnParam(EVP_PKEY *pkey, const char *name, SecureBuffer &out) {
    BIGNUM *bn = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey, name, &bn)) return B_ERR_KEY_DATA;
    BnPtr owned(bn);
    return FromBn(bn, out);
}

int SetRsaPublicBer(KeyData &key, const ITEM &der) {
    const CryptoLibrary *lib = Crypto();
    if (lib == nullptr) return B_ERR_LIBRARY;
    if (der.data == nullptr || der.len == 0) return B_ERR_KEY_DATA;
    const unsigned char *p = der.data;
    PkeyPtr pkey(d2i_PUBKEY_ex(nullptr, &p, der.len, lib->ctx, nullptr));
    // The decoder moves p past what it read, so p must land exactly on the end; extra bytes after
    // the structure make the whole input invalid.
    if (!pkey || p != der.data + der.len || !EVP_PKEY_is_a(pkey.get(), "RSA"))
        return B_ERR_KEY_DATA;
    SecureBuffer n, e;
    int status = ReadBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N, n);
    if (status == B_OK) status = ReadBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E, e);
    if (status != B_OK) return status;
    // The items only point into n and e, which must live until SetRsaPublic has copied them. Going
    // through it gives encoded keys the same length and oddness checks as keys given as plain
    // numbers; the decoded pkey is dropped and a new one built.
    const ITEM n_item{n.data(), static_cast<unsigned int>(n.size())};
    const ITEM e_item{e.data(), static_cast<unsigned int>(e.size())};
    return SetRsaPublic(key, n_item, e_item);
}

int SetRsaPrivateBer(KeyData &key, const ITEM &der) {
    const CryptoLibrary *lib = Crypto();
    if (lib == nullptr) return B_ERR_LIBRARY;
    if (der.data == nullptr || der.len == 0) return B_ERR_KEY_DATA;
    const unsigned char *p = der.data;
    // Decoding takes two steps: this one reads the PKCS #8 wrapper, and EVP_PKCS82PKEY_ex then
    // decodes the key inside it. Trailing bytes are refused as for public keys.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der.len));
    if (!p8 || p != der.data + der.len) return B_ERR_KEY_DATA;
    PkeyPtr pkey(EVP_PKCS82PKEY_ex(p8.get(), lib->ctx, nullptr));
    if (!pkey || !EVP_PKEY_is_a(pkey.get(), "RSA")) return B_ERR_KEY_DATA;
    return LoadRsaPrivateFromPkey(key, pkey.get());
}

// The form alone decides what data is taken to point to, so the two must agree; data must not be
// null. The key must be empty, and after a failure the caller clears it.
int SetKey(KeyData &key, KeyForm form, const void *data) {
    switch (form) {
        case KeyForm::kItem: {
            const auto *item = static_cast<const ITEM *>(data);
            // An empty item is accepted, even with a null pointer; a null pointer with a length
            // above zero is not.
            if (item->len > kMaxItemKeyBytes || (item->data == nullptr && item->len != 0))
                return B_ERR_KEY_DATA;
            if (!key.bytes.Assign(item->data, item->len)) return B_ERR_MEMORY;
            key.kind = KeyKind::kBytes;
            return B_OK;
        }
        case KeyForm::kDES8:
            // No length comes with this form: the caller must supply 8 bytes, and 24 for the two
            // triple DES forms.
            if (!key.bytes.Assign(static_cast<const unsigned char *>(data), 8)) return B_ERR_MEMORY;
            key.kind = KeyKind::kDes8;
            return B_OK;
        case KeyForm::kDES3:
        case KeyForm::kDES3SSL: {
            const auto *bytes = static_cast<const unsigned char *>(data);
            // The 24 bytes are three DES keys of 8 bytes each, and one weak part is enough to
            // refuse them all. The check applies to kDES3 only; kDES3SSL keys are stored without
            // it.
            if (form == KeyForm::kDES3 &&
                (IsWeakDesKey(bytes) || IsWeakDesKey(bytes + 8) || IsWeakDesKey(bytes + 16)))
                return B_ERR_WEAK_KEY;
            if (!key.bytes.Assign(bytes, 24)) return B_ERR_MEMORY;
            key.kind = form == KeyForm::kDES3 ? KeyKind::kDes3 : KeyKind::kDes3Ssl;
            return B_OK;
        }
        case KeyForm::kRSAPublic: {
            const auto *k = static_cast<const B_RSA_KEY *>(data);
            return SetRsaPublic(key, k->modulus, k->exponent);
        }
        case KeyForm::kRSAPrivate:
            return SetRsaPrivate(key, *static_cast<const B_RSA_PRIVATE_KEY *>(data));
        case KeyForm::kRSAPrivateModExp:
            return SetRsaModExp(key, *static_cast<const B_RSA_KEY *>(data));
        case KeyForm::kRSAPublicBER:
            return SetRsaPublicBer(key, *static_cast<const ITEM *>(data));
        case KeyForm::kRSAPrivateBER:
            return SetRsaPrivateBer(key, *static_cast<const ITEM *>(data));
    }
    return B_ERR_ARGUMENT;
}

// Makes a view, not a copy: the item is valid only while the buffer lives and keeps its contents.
// The cast is there because ITEM holds a non-const pointer.
ITEM ItemOf(const SecureBuffer &b) {
    return ITEM{const_cast<unsigned char *>(b.data()), static_cast<unsigned int>(b.size())};
}

int EncodePublicDer(KeyData &key) {
    // The encoding is made on the first request and kept, so later calls return the same bytes and
    // pointers handed out earlier stay valid.
    if (!key.public_der.empty()) return B_OK;
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(key.pkey, &der);
    if (len <= 0) return B_ERR_LIBRARY;
    // i2d_PUBKEY allocated der because it was null on entry, so it is freed here whether or not
    // the copy worked.
    const bool ok = key.public_der.Assign(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    return ok ? B_OK : B_ERR_MEMORY;
}

int EncodePrivateDer(KeyData &key) {
    if (!key.private_der.empty()) return B_OK;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key.pkey));
    if (!p8) return B_ERR_LIBRARY;
    unsigned char *der = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    if (len <= 0) return B_ERR_LIBRARY;
    const bool ok = key.private_der.Assign(der, static_cast<size_t>(len));
    // This temporary copy holds the private key, so it is wiped before being freed, unlike the
    // public encoding above.
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return ok ? B_OK : B_ERR_MEMORY;
}

// What *info receives points into the key object: the caller must not free it, and it ends with
// the object. *info is written only on success. A form the stored kind cannot supply gives
// B_ERR_KEY_INFO.
int GetKey(KeyData &key, KeyForm form, void **info) {
    const KeyKind kind = key.kind;
    const bool has_public = kind == KeyKind::kRsaPublic || kind == KeyKind::kRsaPrivate;
    switch (form) {
        case KeyForm::kItem:
            if (kind != KeyKind::kBytes) return B_ERR_KEY_INFO;
            key.item_out = ItemOf(key.bytes);
            *info = &key.item_out;
            return B_OK;
        case KeyForm::kDES8:
            if (kind != KeyKind::kDes8) return B_ERR_KEY_INFO;
            *info = key.bytes.data();
            return B_OK;
        case KeyForm::kDES3:
        case KeyForm::kDES3SSL:
            // Either triple DES form reads back a key set through the other, since both store the
            // same 24 bytes.
            if (kind != KeyKind::kDes3 && kind != KeyKind::kDes3Ssl) return B_ERR_KEY_INFO;
            *info = key.bytes.data();
            return B_OK;
        case KeyForm::kRSAPublic:
            if (!has_public) return B_ERR_KEY_INFO;
            key.public_out.modulus = ItemOf(key.rsa[kRsaN]);
            key.public_out.exponent = ItemOf(key.rsa[kRsaE]);
            *info = &key.public_out;
            return B_OK;
        case KeyForm::kRSAPrivate: {
            if (kind != KeyKind::kRsaPrivate) return B_ERR_KEY_INFO;
            ITEM *out[kRsaItems] = {&key.private_out.modulus,   &key.private_out.publicExponent,
                                    &key.private_out.privateExponent, &key.private_out.prime1,
                                    &key.private_out.prime2,    &key.private_out.exponent1,
                                    &key.private_out.exponent2, &key.private_out.coefficient};
            for (int i = 0; i < kRsaItems; ++i) *out[i] = ItemOf(key.rsa[i]);
            *info = &key.private_out;
            return B_OK;
        }
        case KeyForm::kRSAPrivateModExp:
            // A full private key can be read in this form as well, because its modulus and private
            // exponent sit in the same slots a kRsaModExp key uses.
            if (kind != KeyKind::kRsaPrivate && kind != KeyKind::kRsaModExp) return B_ERR_KEY_INFO;
            key.modexp_out.modulus = ItemOf(key.rsa[kRsaN]);
            key.modexp_out.exponent = ItemOf(key.rsa[kRsaD]);
            *info = &key.modexp_out;
            return B_OK;
        case KeyForm::kRSAPublicBER: {
            if (!has_public) return B_ERR_KEY_INFO;
            const int status = EncodePublicDer(key);
            if (status != B_OK) return status;
            key.public_der_out = ItemOf(key.public_der);
            *info = &key.public_der_out;
            return B_OK;
        }
        case KeyForm::kRSAPrivateBER: {
            if (kind != KeyKind::kRsaPrivate) return B_ERR_KEY_INFO;
            const int status = EncodePrivateDer(key);
            if (status != B_OK) return status;
            key.private_der_out = ItemOf(key.private_der);
            *info = &key.private_der_out;
            return B_OK;
        }
    }
    // Each case above returns, so this is reached only by a form value that matches none of them.
    return B_ERR_ARGUMENT;
}

}  // namespace

// Kinds without a library key need no test here, as EVP_PKEY_free does nothing with a null
// pointer.
KeyData::~KeyData() { EVP_PKEY_free(pkey); }

// Gives a pointer into the item's own bytes, without copying. For 00 00 01 05 it points at the 01
// with length 2; an item of only zeros gives length 0. Null data counts as empty whatever its
// length says.
void SignificantBytes(const ITEM &item, const unsigned char **data, size_t *len) {
    const unsigned char *p = item.data;
    size_t n = item.data != nullptr ? item.len : 0;
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    *data = p;
    *len = n;
}

// Only reads pkey, which stays the caller's. All the RSA values must be present, so a key without
// its primes or CRT values is refused. They pass through SetRsaPrivate, which checks them and
// builds a separate library key for `key`.
int LoadRsaPrivateFromPkey(KeyData &key, EVP_PKEY *pkey) {
    static const char *const kNames[kRsaItems] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
    };
    SecureBuffer items[kRsaItems];
    for (int i = 0; i < kRsaItems; ++i) {
        const int status = ReadBnParam(pkey, kNames[i], items[i]);
        // Returning here needs no ClearKey, since key has not been touched yet.
        if (status != B_OK) return status;
    }
    B_RSA_PRIVATE_KEY record;
    ITEM *out[kRsaItems] = {&record.modulus,   &record.publicExponent, &record.privateExponent,
                            &record.prime1,    &record.prime2,         &record.exponent1,
                            &record.exponent2, &record.coefficient};
    // The record points into items, which therefore has to outlive the SetRsaPrivate call.
    for (int i = 0; i < kRsaItems; ++i) *out[i] = ItemOf(items[i]);
    const int status = SetRsaPrivate(key, record);
    OPENSSL_cleanse(&record, sizeof(record));
    if (status != B_OK) ClearKey(key);
    return status;
}

// Does the clearing that SetRsaPublic leaves to its caller, so a failed load leaves no half-filled
// key behind.
int LoadRsaPublicItems(KeyData &key, const ITEM &modulus, const ITEM &exponent) {
    const int status = SetRsaPublic(key, modulus, exponent);
    if (status != B_OK) ClearKey(key);
    return status;
}

}  // namespace cryptokit

using namespace cryptokit;

extern "C" int B_CreateKeyObject(B_KEY_OBJ *out) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    return CreateObject(out);
}

extern "C" void B_DestroyKeyObject(B_KEY_OBJ *key) {
    GateSection gate;
    // In a child whose parent had another thread inside a call, the
    // object stays: freeing it could meet a lock no thread lets go.
    if (gate.refused()) return;
    DestroyObject(key);
}

extern "C" int B_SetKeyInfo(B_KEY_OBJ key, B_KEY_INFO_TYPE selector, const void *data) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    B_KeyObject *rec = KeyRecord(key);
    if (rec == nullptr || selector == nullptr || data == nullptr) return B_ERR_ARGUMENT;
    // A key object takes its value once. This keeps encodings and pointers already given out in
    // step with the key, and it means BuildPkey does not overwrite a live pkey.
    if (rec->key.kind != KeyKind::kEmpty) return B_ERR_KEY_ALREADY_SET;
    const int status = SetKey(rec->key, selector->form, data);
    // Puts the object back to its initial state, so a failed attempt does not block another with
    // different data.
    if (status != B_OK) ClearKey(rec->key);
    return status;
}

extern "C" int B_GetKeyInfo(void **info, B_KEY_OBJ key, B_KEY_INFO_TYPE selector) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    if (info == nullptr) return B_ERR_ARGUMENT;
    *info = nullptr;
    // From here on a failure leaves *info null, because it was cleared just above and GetKey sets
    // it only on success. A refused gate returns earlier and leaves *info as it was.
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    B_KeyObject *rec = KeyRecord(key);
    if (rec == nullptr || selector == nullptr) return B_ERR_ARGUMENT;
    return GetKey(rec->key, selector->form, info);
}

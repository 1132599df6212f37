// PKCS #12 v1.0 password-based cryptography (RFC 7292 appendices B and C).
#include "pkcs12.h"

#include "asn_values.h"
#include "cryptokit.h"
#include "oid.h"
#include "pkcs_internal.h"

#include <openssl/crypto.h>

#include <cstring>

using namespace pkcs_internal;

namespace {

// Derives keys, IVs and MAC keys from a password with the PKCS #12 method over SHA-1, and uses
// them to encrypt, decrypt and authenticate data. PKCS12DeriveKey is the centre: make_cipher calls
// it for the key and, for block ciphers, the IV, and PKCS12ComputeMAC calls it for the HMAC key.
// Both cipher directions share run_cipher, which takes its parameters from the suite table.
// Passwords must already be in the two-byte form that PKCS12PasswordToBMP makes, since the
// derivation hashes the bytes as given. Derived material is kept in scoped holders so that early
// returns release it too.
constexpr uint32_t kHashLength = 20;  // u: SHA-1 output
constexpr uint32_t kBlockLength = 64;  // v: SHA-1 block
// RC2 and triple DES both work on 8-byte blocks, so one IV length serves both.
constexpr uint32_t kIvLength = 8;
constexpr uint32_t kShroudedSaltLength = 8;
constexpr uint32_t kPadRoom = 8;  // the most a CBC suite adds
// The longest BMP password and salt the derivation takes, far above any
// real one, so that the sizes below cannot overflow.
constexpr uint32_t kMaxInputLength = 1u << 20;

enum class Cipher { kRC4, kRC2, kDES3 };

// One row per supported suite. keyLength counts bytes and is the amount derived from the password;
// rc2Bits is the effective RC2 key size in bits and is read only for RC2, so the other rows hold
// 0.
struct Suite {
    uint32_t id;
    Cipher cipher;
    uint32_t keyLength;
    unsigned int rc2Bits;
};

// RFC 7292 appendix C; 75 (two-key triple DES) is left out.
constexpr Suite kSuites[] = {
    {PKCS12_PBE_SHA1_RC4_128, Cipher::kRC4, 16, 0},   {PKCS12_PBE_SHA1_RC4_40, Cipher::kRC4, 5, 0},
    {PKCS12_PBE_SHA1_3DES, Cipher::kDES3, 24, 0},     {PKCS12_PBE_SHA1_RC2_128, Cipher::kRC2, 16, 128},
    {PKCS12_PBE_SHA1_RC2_40, Cipher::kRC2, 5, 40},
};

// Returns null for an unknown id. PKCS12IsSupportedPBE and run_cipher both rely on this lookup, so
// what is reported as supported and what can be used stay in step.
const Suite *find_suite(uint32_t id) {
    for (const Suite &suite : kSuites)
        if (suite.id == id) return &suite;
    return nullptr;
}

const B_ALGORITHM_METHOD *const kDigestMethods[] = {&MethodSHA1, nullptr};
// HMAC is built on a digest, so the list has to offer SHA-1 beside it.
const B_ALGORITHM_METHOD *const kMacMethods[] = {&MethodHMAC, &MethodSHA1, nullptr};
// One list covers the three ciphers, so a new cipher needs a method here and in kDecryptMethods as
// well as a table row. RC4 is the same operation in both directions and appears in both lists.
const B_ALGORITHM_METHOD *const kEncryptMethods[] = {&MethodRC4, &MethodRC2CBCEncrypt, &MethodDES3CBCEncrypt,
                                                     nullptr};
const B_ALGORITHM_METHOD *const kDecryptMethods[] = {&MethodRC4, &MethodRC2CBCDecrypt, &MethodDES3CBCDecrypt,
                                                     nullptr};

// Fills out[0..length) with src repeated; nothing for an empty source.
void repeat_into(uint8_t *out, uint32_t length, const uint8_t *src, uint32_t src_length) {
    // An empty source is harmless only because its length is rounded to 0 by the caller, so the
    // modulo by zero is not reached. Filling 64 bytes from a 20-byte hash gives three full copies
    // and the first 4 bytes again.
    for (uint32_t i = 0; i < length; ++i) out[i] = src[i % src_length];
}

// Rounds up to a multiple of 64: 0 stays 0, 8 gives 64, 64 stays 64 and 65 gives 128. The addition
// cannot wrap because inputs are limited to kMaxInputLength first.
uint32_t rounded_to_block(uint32_t n) { return kBlockLength * ((n + kBlockLength - 1) / kBlockLength); }

// A fixed-size secret work area wiped when it goes.
template <uint32_t N>
struct SecretBytes {
    uint8_t bytes[N] = {};
    // OPENSSL_cleanse is used because a plain memset just before the object's end may be optimised
    // away.
    ~SecretBytes() { OPENSSL_cleanse(bytes, N); }
};

// Tests the upper limit only. The cipher and MAC entry points test for counts below 1 themselves
// and report those as ASN_E_ARGUMENT, while a count above the limit gives ASN_E_UNSUPPORTED.
bool count_in_range(int32_t count) { return count <= kPkcs12MaxIterations; }

// The cipher of the suite keyed from the password, salt and count.
int make_cipher(const Suite &suite, const ASNBuffer *bmpPassword, const ASNBuffer *salt, int32_t count,
                AlgorithmPtr *cipher, KeyPtr *key) {
    ScopedBuffer derived(true), iv(true);
    if (int rc = PKCS12DeriveKey(bmpPassword, salt, PKCS12_ID_KEY, count, suite.keyLength, derived.get()))
        return rc;
    // RC4 is a stream cipher without an IV, so the second derivation, as costly as the first, is
    // skipped.
    if (suite.cipher != Cipher::kRC4) {
        if (int rc = PKCS12DeriveKey(bmpPassword, salt, PKCS12_ID_IV, count, kIvLength, iv.get())) return rc;
    }
    B_KEY_OBJ raw = nullptr;
    if (int rc = B_CreateKeyObject(&raw)) return rc;
    // Ownership passes to the caller's holder at once, so a failure further down still frees the
    // key object; raw remains only as a handle for the calls below.
    key->reset(raw);
    switch (suite.cipher) {
    case Cipher::kRC4: {
        ITEM item{derived->data, derived->length};
        if (int rc = B_SetKeyInfo(raw, KeyInfoItem, &item)) return rc;
        return NewAlgorithm(AlgInfoRC4, nullptr, cipher);
    }
    case Cipher::kRC2: {
        ITEM item{derived->data, derived->length};
        if (int rc = B_SetKeyInfo(raw, KeyInfoItem, &item)) return rc;
        // The effective key size travels apart from the key bytes: the 40-bit suite passes 5 key
        // bytes and the number 40.
        B_RC2_CBC_PARAMS params{suite.rc2Bits, iv->data};
        return NewAlgorithm(AlgInfoRC2CBC, &params, cipher);
    }
    case Cipher::kDES3:
        // Unlike the item form, this call gets a bare pointer with no length, so the suite must
        // have derived the full 24 bytes of three DES keys.
        if (int rc = B_SetKeyInfo(raw, KeyInfoDES3, derived->data)) return rc;
        return NewAlgorithm(AlgInfoDES3CBC, iv->data, cipher);
    }
    // Every case above returns, so this is reached only for a cipher value without a case.
    return ASN_E_UNSUPPORTED;
}

bool cipher_arguments_ok(const ASNBuffer *input, const ASNBuffer *output, const ASNBuffer *bmpPassword,
                         const ASNBuffer *salt, int32_t count) {
    return IsReadable(input) && output && IsReadable(bmpPassword) && IsReadable(salt) && count >= 1;
}

int run_cipher(bool encrypt, const ASNBuffer *input, ASNBuffer *output, const ASNBuffer *bmpPassword,
               const ASNBuffer *salt, int32_t count, uint32_t suite_id) {
    if (!cipher_arguments_ok(input, output, bmpPassword, salt, count)) return ASN_E_ARGUMENT;
    // From here on the output is empty unless the allocation below has been made.
    ASNClearBuffer(output);
    const Suite *suite = find_suite(suite_id);
    if (!suite || !count_in_range(count)) return ASN_E_UNSUPPORTED;
    // Keeps the buffer size computed below from wrapping around in 32 bits.
    if (encrypt && input->length > UINT32_MAX - kPadRoom) return ASN_E_ARGUMENT;

    AlgorithmPtr cipher;
    KeyPtr key;
    if (int rc = make_cipher(*suite, bmpPassword, salt, count, &cipher, &key)) return rc;
    if (int rc = encrypt ? B_EncryptInit(cipher.get(), key.get(), kEncryptMethods, nullptr)
                         : B_DecryptInit(cipher.get(), key.get(), kDecryptMethods, nullptr))
        return rc;
    // CBC padding adds 1 to 8 bytes when encrypting, so 13 bytes become 16 and 16 become 24; 8
    // extra bytes is the upper bound. Decrypting gives no more bytes than it was fed. The size is
    // only room, and the true length is set at the end.
    if (int rc = ASNAllocBuffer(output, input->length + (encrypt ? kPadRoom : 0))) return rc;
    unsigned int first = 0, rest = 0;
    int rc = encrypt ? B_EncryptUpdate(cipher.get(), output->data, &first, output->length, input->data,
                                       input->length, nullptr, nullptr)
                     : B_DecryptUpdate(cipher.get(), output->data, &first, output->length, input->data,
                                       input->length, nullptr, nullptr);
    if (rc) return rc;
    // The last block goes directly after what the update wrote, with only the remaining room
    // offered. When a block cipher decrypts, the padding is examined in this step, so a wrong
    // password usually shows up here and not in the update.
    rc = encrypt ? B_EncryptFinal(cipher.get(), output->data + first, &rest, output->length - first, nullptr,
                                  nullptr)
                 : B_DecryptFinal(cipher.get(), output->data + first, &rest, output->length - first, nullptr,
                                  nullptr);
    if (rc) return rc;
    // Cuts the length from the allocated room down to the bytes produced.
    output->length = first + rest;
    return ASN_OK;
}

}  // namespace

int PKCS12PasswordToBMP(const ASNBuffer *password, ASNBuffer *bmp) {
    if (!bmp) return ASN_E_ARGUMENT;
    ASNClearBuffer(bmp);
    if (!password || !password->data) return ASN_E_ARGUMENT;
    // The password ends at its first zero byte or at its length, so terminated and unterminated
    // buffers give the same result.
    const uint32_t n = static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(password->data), password->length));
    if (n > kMaxInputLength) return ASN_E_ARGUMENT;
    // Two bytes per character plus a two-byte terminator, which belongs to the derivation input:
    // "ab" becomes 00 61 00 62 00 00. An empty password therefore still gives 00 00 and not an
    // empty buffer.
    if (int rc = ASNAllocBuffer(bmp, 2 * n + 2)) return rc;
    for (uint32_t i = 0; i < n; ++i) {
        bmp->data[2 * i] = 0;
        bmp->data[2 * i + 1] = password->data[i];
    }
    bmp->data[2 * n] = 0;
    bmp->data[2 * n + 1] = 0;
    return ASN_OK;
}

int PKCS12BMPToPassword(const ASNBuffer *bmp, ASNBuffer *password) {
    if (!password) return ASN_E_ARGUMENT;
    ASNClearBuffer(password);
    if (!IsReadable(bmp)) return ASN_E_ARGUMENT;
    // An odd last byte is dropped by the division.
    const uint32_t pairs = bmp->length / 2;
    const bool ends_with_zero = pairs > 0 && bmp->data[2 * pairs - 1] == 0;
    // The result ends in exactly one zero whether or not the input had a terminator. 00 61 00 62
    // 00 00 is three pairs and gives length 3; 00 61 00 62 is two pairs and also gives 3. An empty
    // input gives a single zero byte.
    const uint32_t length = ends_with_zero ? pairs : pairs + 1;
    if (int rc = ASNAllocBuffer(password, length)) return rc;
    // Keeps the low byte of each pair, which undoes PKCS12PasswordToBMP.
    for (uint32_t i = 0; i < pairs; ++i) password->data[i] = bmp->data[2 * i + 1];
    password->data[length - 1] = 0;
    return ASN_OK;
}

int PKCS12DeriveKey(const ASNBuffer *bmpPassword, const ASNBuffer *salt, uint8_t id, int32_t iterationCount,
                    uint32_t length, ASNBuffer *out) {
    if (!IsReadable(bmpPassword) || !IsReadable(salt) || !out) return ASN_E_ARGUMENT;
    ASNClearBuffer(out);
    if (!count_in_range(iterationCount)) return ASN_E_UNSUPPORTED;
    if (bmpPassword->length > kMaxInputLength || salt->length > kMaxInputLength) return ASN_E_ARGUMENT;
    // The bytes collect here and move to out only on success, so a failure leaves out empty.
    ScopedBuffer result(true);
    if (int rc = ASNAllocBuffer(result.get(), length)) return rc;
    if (length == 0) {
        *out = result.release();
        return ASN_OK;
    }

    AlgorithmPtr digest;
    if (int rc = NewAlgorithm(AlgInfoSHA1, nullptr, &digest)) return rc;
    // The digest is initialised once; the loops below start each new hash straight after
    // B_DigestFinal.
    if (int rc = B_DigestInit(digest.get(), nullptr, kDigestMethods, nullptr)) return rc;

    // I = S || P, each repeated to a whole number of 64-byte blocks.
    const uint32_t s_length = rounded_to_block(salt->length);
    // Rounded separately from the salt, so that salt and password each begin on a block boundary.
    const uint32_t p_length = rounded_to_block(bmpPassword->length);
    ScopedBuffer input(true);
    if (ASNAllocBuffer(input.get(), s_length + p_length) != ASN_OK) return ASN_E_MEMORY;
    repeat_into(input->data, s_length, salt->data, salt->length);
    repeat_into(input->data + s_length, p_length, bmpPassword->data, bmpPassword->length);
    // One full hash block filled with the id. It is hashed first, so the same password and salt
    // give unrelated bytes for a key, an IV and a MAC key.
    uint8_t diversifier[kBlockLength];
    std::memset(diversifier, id, sizeof diversifier);

    SecretBytes<kHashLength> a;
    SecretBytes<kBlockLength> b;
    unsigned int produced = 0;
    // Each pass yields 20 bytes, and the exit is in the middle, once enough have been copied. A
    // 24-byte key takes two passes, 20 bytes and then 4; a 16-byte key or an 8-byte IV takes one.
    for (uint32_t done = 0;;) {
        if (int rc = B_DigestUpdate(digest.get(), diversifier, kBlockLength, nullptr)) return rc;
        if (int rc = B_DigestUpdate(digest.get(), input->data, input->length, nullptr)) return rc;
        if (int rc = B_DigestFinal(digest.get(), a.bytes, &produced, kHashLength, nullptr)) return rc;
        // Starts at 1 because the hash over diversifier and input already counts as the first
        // iteration.
        for (int32_t i = 1; i < iterationCount; ++i) {
            if (int rc = B_DigestUpdate(digest.get(), a.bytes, kHashLength, nullptr)) return rc;
            if (int rc = B_DigestFinal(digest.get(), a.bytes, &produced, kHashLength, nullptr)) return rc;
        }
        if (produced != kHashLength) return ASN_E_ARITHMETIC;
        const uint32_t wanted = length - done;
        const uint32_t take = wanted < kHashLength ? wanted : kHashLength;
        std::memcpy(result->data + done, a.bytes, take);
        done += take;
        // An exact fit also stops here, so the input is not advanced for a block nobody needs.
        if (wanted <= kHashLength) break;

        // Each block Ij of I becomes (Ij + B + 1) mod 2^512, B being A
        // repeated to 64 bytes.
        repeat_into(b.bytes, kBlockLength, a.bytes, kHashLength);
        for (uint32_t block = 0; block < input->length; block += kBlockLength) {
            // The starting carry supplies the + 1 of the formula, and it is set again for each
            // block because the blocks are separate numbers.
            unsigned carry = 1;
            // Runs from the last byte to the first because the block is a big-endian number; the
            // decrement inside the test lets an unsigned index reach 0 and stop.
            for (uint32_t k = kBlockLength; k-- > 0;) {
                // At most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example FF + 00 with
                // carry 1 is 100 hex: 00 is stored and 1 carried. The carry out of the first byte
                // is dropped, which is the reduction mod 2^512.
                const unsigned sum = input->data[block + k] + b.bytes[k] + carry;
                input->data[block + k] = static_cast<uint8_t>(sum);
                carry = sum >> 8;
            }
        }
    }
    *out = result.release();
    return ASN_OK;
}

// Returns a status code, not a truth value: 0 means supported.
int PKCS12IsSupportedPBE(uint32_t suite) { return find_suite(suite) ? ASN_OK : ASN_E_UNSUPPORTED; }

int PKCS12Decrypt(const ASNBuffer *input, ASNBuffer *output, const ASNBuffer *bmpPassword, const ASNBuffer *salt,
                  int32_t iterationCount, uint32_t suite) {
    return run_cipher(false, input, output, bmpPassword, salt, iterationCount, suite);
}

int PKCS12Encrypt(const ASNBuffer *input, ASNBuffer *output, const ASNBuffer *bmpPassword, const ASNBuffer *salt,
                  int32_t iterationCount, uint32_t suite) {
    return run_cipher(true, input, output, bmpPassword, salt, iterationCount, suite);
}

int PKCS12DecryptShroudedKey(const ASNNode *node, const ASNBuffer *bmpPassword, ASNBuffer *output) {
    if (!node || !IsReadable(bmpPassword) || !output) return ASN_E_ARGUMENT;
    ASNClearBuffer(output);
    if (ASNGetTag(node) != ASN_SEQUENCE) return ASN_E_ARGUMENT;
    // Expected layout: SEQUENCE {SEQUENCE {OID, SEQUENCE {salt, count}}, OCTET STRING}. Child
    // positions count from 1.
    const ASNNode *algorithm = ASNGetChild(node, 1);
    if (!algorithm || ASNGetTag(algorithm) != ASN_SEQUENCE) return ASN_E_ARGUMENT;
    uint32_t suite = 0;
    if (int rc = ASNGetOID(ASNGetChild(algorithm, 1), &suite)) return rc;
    const ASNNode *params = ASNGetChild(algorithm, 2);
    if (!params || ASNGetTag(params) != ASN_SEQUENCE) return ASN_E_ARGUMENT;
    const ASNNode *salt = ASNGetChild(params, 1);
    // The salt's contents are later used directly as the salt buffer, so a constructed string,
    // whose contents would be nested encodings, is refused.
    if (!salt || ASNGetTag(salt) != ASN_OCTET_STRING || salt->firstChild ||
        salt->contents.length != kShroudedSaltLength)
        return ASN_E_ARGUMENT;
    uint32_t count = 0;
    if (int rc = ASNGetInteger(ASNGetChild(params, 2), &count)) return rc;
    // Compared as unsigned before the cast below, so a huge count cannot turn into a negative
    // int32_t. A count of 0 passes here and is refused by the argument check in run_cipher.
    if (count > static_cast<uint32_t>(kPkcs12MaxIterations)) return ASN_E_UNSUPPORTED;

    const ASNNode *data = ASNGetChild(node, 2);
    if (!data || ASNGetTag(data) != ASN_OCTET_STRING) return ASN_E_ARGUMENT;
    ScopedBuffer encrypted(false);
    if (int rc = ASNGetOctetString(data, encrypted.get())) return rc;
    int rc = PKCS12Decrypt(encrypted.get(), output, bmpPassword, &salt->contents, static_cast<int32_t>(count), suite);
    // A failure late in run_cipher can leave an allocated, partly decrypted buffer, so it is
    // released here before the error is returned.
    if (rc) FreeSecretBuffer(output);
    return rc;
}

int PKCS12ComputeMAC(const ASNBuffer *data, const ASNBuffer *salt, uint8_t *mac, int32_t room, uint32_t *macLength,
                     int32_t iterationCount, const ASNBuffer *bmpPassword) {
    if (!IsReadable(data) || !IsReadable(salt) || !mac || !macLength || !IsReadable(bmpPassword) ||
        room < static_cast<int32_t>(kPkcs12MacLength) || iterationCount < 1)
        return ASN_E_ARGUMENT;
    if (!count_in_range(iterationCount)) return ASN_E_UNSUPPORTED;
    // Tells the HMAC object which digest to build on.
    B_DIGEST_SPECIFIER digest{AlgInfoSHA1, nullptr};
    AlgorithmPtr hmac;
    if (int rc = NewAlgorithm(AlgInfoHMAC, &digest, &hmac)) return rc;
    B_KEY_OBJ raw = nullptr;
    if (int rc = B_CreateKeyObject(&raw)) return rc;
    KeyPtr key(raw);

    ScopedBuffer mac_key(true);
    // The MAC id makes this key differ from an encryption key derived from the same password and
    // salt. Its 20 bytes are one SHA-1 output, so the derivation needs a single pass.
    if (int rc = PKCS12DeriveKey(bmpPassword, salt, PKCS12_ID_MAC, iterationCount, kHashLength, mac_key.get()))
        return rc;
    ITEM item{mac_key->data, mac_key->length};
    if (int rc = B_SetKeyInfo(key.get(), KeyInfoItem, &item)) return rc;
    if (int rc = B_DigestInit(hmac.get(), key.get(), kMacMethods, nullptr)) return rc;
    if (int rc = B_DigestUpdate(hmac.get(), data->data, data->length, nullptr)) return rc;
    unsigned int produced = 0;
    // Writes straight into the caller's array; the room test at the top has made sure that
    // kPkcs12MacLength bytes fit.
    if (int rc = B_DigestFinal(hmac.get(), mac, &produced, kPkcs12MacLength, nullptr)) return rc;
    *macLength = produced;
    return ASN_OK;
}

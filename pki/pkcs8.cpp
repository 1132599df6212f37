// RSA private keys as PKCS #8 PrivateKeyInfo (RFC 5208 5) and as PKCS #5
// v1.5 EncryptedPrivateKeyInfo under pbeWithMD2AndDES-CBC and
// pbeWithMD5AndDES-CBC (RFC 8018 5.1, 6.1, A.3).
#include "pkcs.h"

#include "asn_values.h"
#include "oid.h"
#include "pkcs_internal.h"

#include <openssl/crypto.h>

using namespace pkcs_internal;

namespace {

// PKCS8DecryptPrivateKeyInfo refuses a salt of another length, while PKCS5DeriveKeyIV hashes
// whatever length it is given.
constexpr uint32_t kSaltLength = 8;
// The block size also splits the derived bytes: the key takes the first 8 and the IV the next 8.
constexpr uint32_t kDesBlock = 8;
constexpr uint32_t kDigestLength = 16;  // MD2 and MD5
// The count written by PKCS8BuildEncryptedPrivateKeyInfo.
constexpr uint32_t kWrittenIterations = 5;

// Null ends each method list. Both digests are listed because the algorithm object, not the list,
// decides which one runs.
const B_ALGORITHM_METHOD *const kDigestMethods[] = {&MethodMD2, &MethodMD5, nullptr};
const B_ALGORITHM_METHOD *const kEncryptMethods[] = {&MethodDESCBCEncrypt, nullptr};
const B_ALGORITHM_METHOD *const kDecryptMethods[] = {&MethodDESCBCDecrypt, nullptr};

// PKCS5DeriveKeyIV relies on this test: once it has passed, an id that is not the MD2 suite must
// be the MD5 one.
bool is_pbe_id(uint32_t id) { return id == kOidPbeMd2Des || id == kOidPbeMd5Des; }

// Zero is refused because the first hash runs before the loop, so a count of 0 would act like 1.
// The upper bound limits the work that a count read from a file can demand.
bool valid_count(uint32_t count) { return count >= 1 && count <= kPkcs5MaxIterations; }

// The 16 bytes of derived key and IV, wiped when they go out of scope.
struct DerivedKey {
    uint8_t bytes[kDigestLength] = {};
    ~DerivedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Derives the DES key and IV and sets up a DES-CBC object with them; the
// derived bytes are wiped before returning.
int make_des_cipher(const ASNBuffer *password, const ASNBuffer *salt, uint32_t count, uint32_t id,
                    AlgorithmPtr *cipher, KeyPtr *key) {
    // The destructor wipes these bytes on the early returns as well as on success.
    DerivedKey derived;
    if (int rc = PKCS5DeriveKeyIV(password, salt, derived.bytes, count, id)) return rc;
    B_KEY_OBJ raw = nullptr;
    if (int rc = B_CreateKeyObject(&raw)) return rc;
    // The owner takes the object before the key is set, so a failure on the next call still
    // destroys it.
    key->reset(raw);
    if (int rc = B_SetKeyInfo(raw, KeyInfoDES8, derived.bytes)) return rc;
    // Bytes 0 to 7 have gone into the key; bytes 8 to 15 are the CBC initialization vector.
    return NewAlgorithm(AlgInfoDESCBCPad, derived.bytes + kDesBlock, cipher);
}

// Arguments shared by the encryption and the decryption.
bool des_arguments_ok(const ASNBuffer *input, const ASNBuffer *output, const ASNBuffer *password,
                      const ASNBuffer *salt, uint32_t count, uint32_t id) {
    return IsReadable(input) && output && IsReadable(password) && IsReadable(salt) && valid_count(count) &&
           is_pbe_id(id);
}

// The OCTET STRING's bytes (constructed or not) as a new owned buffer.
int get_octets(const ASNNode *node, ASNBuffer *bytes) {
    if (!node || ASNGetTag(node) != ASN_OCTET_STRING) return ASN_E_ARGUMENT;
    return ASNGetOctetString(node, bytes);
}

}  // namespace

// Encodes the key as PKCS #1 first and wraps that DER in the OCTET STRING of the outer structure.
// The finished node holds the private key in clear, so its owner has to wipe it.
int PKCS8EncodePrivateKey(B_KEY_OBJ privateKey, ASNNode *node) {
    if (!privateKey || !node) return ASN_E_ARGUMENT;
    SecretNodePtr rsa;
    if (int rc = NewNode(&rsa)) return rc;
    if (int rc = PKCS1EncodePrivateKey(privateKey, rsa.get())) return rc;
    ScopedBuffer der(true);
    if (int rc = ASNEncodeDER(rsa.get(), der.get())) return rc;

    // The node is first changed here, so a key that cannot be encoded leaves it as it was. A later
    // failure leaves it partly built.
    if (int rc = ASNMakeSequence(node, 3)) return rc;
    ASNNode *version = ASNGetChild(node, 1);
    ASNNode *algorithm = ASNGetChild(node, 2);
    ASNNode *key = ASNGetChild(node, 3);
    if (int rc = ASNSetInteger(0, version)) return rc;
    if (int rc = ASNMakeSequence(algorithm, 2)) return rc;
    if (int rc = ASNSetOID(kOidRsaEncryption, ASNGetChild(algorithm, 1))) return rc;
    if (int rc = ASNSetNull(ASNGetChild(algorithm, 2))) return rc;
    return ASNSetPrimitive(der.get(), key, ASN_OCTET_STRING);
}

// Reverses PKCS8EncodePrivateKey. The algorithm parameters and any elements after the key are not
// looked at.
int PKCS8DecodePrivateKey(const ASNNode *node, B_KEY_OBJ privateKey) {
    if (!node || !privateKey || node->tag != ASN_SEQUENCE) return ASN_E_ARGUMENT;
    const ASNNode *version = ASNGetChild(node, 1);
    const ASNNode *algorithm = ASNGetChild(node, 2);
    const ASNNode *key = ASNGetChild(node, 3);
    if (!version || !algorithm || !key) return ASN_E_ARGUMENT;
    uint32_t number = 0;
    if (int rc = ASNGetInteger(version, &number)) return rc;
    // A well-formed structure of another version or algorithm gets the unsupported code, which
    // tells it apart from a malformed one.
    if (number != 0) return ASN_E_UNSUPPORTED;
    if (ASNGetTag(algorithm) != ASN_SEQUENCE || !algorithm->firstChild) return ASN_E_ARGUMENT;
    uint32_t id = 0;
    if (int rc = ASNGetOID(algorithm->firstChild, &id)) return rc;
    if (id != kOidRsaEncryption) return ASN_E_UNSUPPORTED;

    ScopedBuffer der(true);
    // The string may have arrived in segments, so its bytes are gathered into one buffer before
    // the inner decode.
    if (int rc = get_octets(key, der.get())) return rc;
    // Declared after der so that it is destroyed first, while the bytes it points into still
    // exist.
    NodePtr rsa;  // views into der, which is wiped
    if (int rc = NewNode(&rsa)) return rc;
    if (int rc = ASNDecodeBER(*der.get(), rsa.get())) return rc;
    return PKCS1DecodePrivateKey(rsa.get(), privateKey);
}

// Hashes password then salt, and then rehashes the 16-byte result until iterationCount hashes are
// done. A count of 5 gives one hash before the loop and four inside it. The key array is written
// only at the end, so a failure leaves it unchanged.
int PKCS5DeriveKeyIV(const ASNBuffer *password, const ASNBuffer *salt, uint8_t key[16], uint32_t iterationCount,
                     uint32_t algorithmId) {
    if (!IsReadable(password) || !IsReadable(salt) || !key || !valid_count(iterationCount) ||
        !is_pbe_id(algorithmId))
        return ASN_E_ARGUMENT;
    AlgorithmPtr digest;
    if (int rc = NewAlgorithm(algorithmId == kOidPbeMd2Des ? AlgInfoMD2 : AlgInfoMD5, nullptr, &digest)) return rc;
    if (int rc = B_DigestInit(digest.get(), nullptr, kDigestMethods, nullptr)) return rc;

    DerivedKey d;
    unsigned int length = 0;
    if (int rc = B_DigestUpdate(digest.get(), password->data, password->length, nullptr)) return rc;
    if (int rc = B_DigestUpdate(digest.get(), salt->data, salt->length, nullptr)) return rc;
    if (int rc = B_DigestFinal(digest.get(), d.bytes, &length, sizeof d.bytes, nullptr)) return rc;
    // After a Final the object starts a new message.
    for (uint32_t i = 1; i < iterationCount; ++i) {
        // Only the previous digest is fed in; password and salt enter the first hash alone.
        if (int rc = B_DigestUpdate(digest.get(), d.bytes, sizeof d.bytes, nullptr)) return rc;
        if (int rc = B_DigestFinal(digest.get(), d.bytes, &length, sizeof d.bytes, nullptr)) return rc;
    }
    for (uint32_t i = 0; i < kDigestLength; ++i) key[i] = d.bytes[i];
    return ASN_OK;
}

// Pads as PKCS #5, so the output is longer than the input by 1 to 8 bytes.
int PKCS5EncryptDESCBC(const ASNBuffer *input, ASNBuffer *output, const ASNBuffer *password, const ASNBuffer *salt,
                       uint32_t iterationCount, uint32_t algorithmId) {
    if (!des_arguments_ok(input, output, password, salt, iterationCount, algorithmId)) return ASN_E_ARGUMENT;
    // The output is cleared before the input length is read, so the two must be different buffers.
    // Clearing does not free, so an owned buffer left in output would be lost.
    ASNClearBuffer(output);
    const uint32_t n = input->length;
    // Padding adds at most one whole block, so this bound keeps the size sum below from wrapping.
    if (n > UINT32_MAX - kDesBlock) return ASN_E_ARGUMENT;
    AlgorithmPtr cipher;
    KeyPtr key;
    if (int rc = make_des_cipher(password, salt, iterationCount, algorithmId, &cipher, &key)) return rc;
    if (int rc = B_EncryptInit(cipher.get(), key.get(), kEncryptMethods, nullptr)) return rc;

    ScopedBuffer out(false);
    // Rounds up to the next multiple of 8, with a full extra block when n is already one: 13 bytes
    // need 13 + 8 - 5 = 16, and 8 bytes need 8 + 8 - 0 = 16.
    if (int rc = ASNAllocBuffer(out.get(), n + kDesBlock - n % kDesBlock)) return rc;
    unsigned int first = 0, rest = 0;
    if (int rc = B_EncryptUpdate(cipher.get(), out->data, &first, out->length, input->data, n, nullptr, nullptr))
        return rc;
    // The last block goes right after what the update wrote, with only the remaining room offered.
    if (int rc = B_EncryptFinal(cipher.get(), out->data + first, &rest, out->length - first, nullptr, nullptr))
        return rc;
    out->length = first + rest;
    *output = out.release();
    return ASN_OK;
}

// Mirrors PKCS5EncryptDESCBC and needs the same password, salt, count and suite. As there, input
// and output must be different buffers.
int PKCS5DecryptDESCBC(const ASNBuffer *input, ASNBuffer *output, const ASNBuffer *password, const ASNBuffer *salt,
                       uint32_t iterationCount, uint32_t algorithmId) {
    if (!des_arguments_ok(input, output, password, salt, iterationCount, algorithmId)) return ASN_E_ARGUMENT;
    ASNClearBuffer(output);
    AlgorithmPtr cipher;
    KeyPtr key;
    if (int rc = make_des_cipher(password, salt, iterationCount, algorithmId, &cipher, &key)) return rc;
    if (int rc = B_DecryptInit(cipher.get(), key.get(), kDecryptMethods, nullptr)) return rc;

    ScopedBuffer out(true);  // plaintext key bytes
    // Removing the padding only shortens the data, so the input length is enough room.
    if (int rc = ASNAllocBuffer(out.get(), input->length)) return rc;
    unsigned int first = 0, rest = 0;
    if (int rc = B_DecryptUpdate(cipher.get(), out->data, &first, out->length, input->data, input->length, nullptr,
                                 nullptr))
        return rc;
    // A wrong password usually shows up here as bad padding, but garbage can end in valid padding
    // by chance, so success does not prove the password. On failure the bytes already decrypted
    // are wiped with out.
    if (int rc = B_DecryptFinal(cipher.get(), out->data + first, &rest, out->length - first, nullptr, nullptr))
        return rc;
    // The length drops to the real plaintext: 16 bytes of ciphertext holding 13 bytes of data end
    // with length 13.
    out->length = first + rest;
    *output = out.release();
    return ASN_OK;
}

int PKCS8BuildEncryptedPrivateKeyInfo(const ASNBuffer *plaintext, const ASNBuffer *password, ASNNode *node,
                                      B_ALGORITHM_OBJ random) {
    if (!IsReadable(plaintext) || !IsReadable(password) || !node || !random) return ASN_E_ARGUMENT;
    uint8_t salt_bytes[kSaltLength] = {};
    // A fresh salt for each call makes the same password give a different key and IV.
    if (int rc = B_GenerateRandomBytes(random, salt_bytes, sizeof salt_bytes, nullptr)) return rc;
    // Owned is 0, so nothing tries to free the stack array.
    const ASNBuffer salt{kSaltLength, salt_bytes, 0};
    ScopedBuffer encrypted(false);
    if (int rc = PKCS5EncryptDESCBC(plaintext, encrypted.get(), password, &salt, kWrittenIterations, kOidPbeMd5Des))
        return rc;

    // Encryption comes before any change to the node, so its failures leave the node untouched.
    if (int rc = ASNMakeSequence(node, 2)) return rc;
    ASNNode *algorithm = ASNGetChild(node, 1);
    if (int rc = ASNMakeSequence(algorithm, 2)) return rc;
    if (int rc = ASNSetOID(kOidPbeMd5Des, ASNGetChild(algorithm, 1))) return rc;
    ASNNode *params = ASNGetChild(algorithm, 2);
    if (int rc = ASNMakeSequence(params, 2)) return rc;
    // Salt and count must be the values used for the encryption above, in the order in which
    // PKCS8DecryptPrivateKeyInfo reads them.
    if (int rc = ASNSetPrimitive(&salt, ASNGetChild(params, 1), ASN_OCTET_STRING)) return rc;
    if (int rc = ASNSetInteger(kWrittenIterations, ASNGetChild(params, 2))) return rc;
    return ASNSetPrimitive(encrypted.get(), ASNGetChild(node, 2), ASN_OCTET_STRING);
}

int PKCS8EncodeEncryptedPrivateKey(const ASNBuffer *plaintext, const ASNBuffer *password, ASNBuffer *output,
                                   B_ALGORITHM_OBJ random) {
    if (!output) return ASN_E_ARGUMENT;
    // Output is cleared before the plaintext is read, so it must not be the plaintext buffer.
    ASNClearBuffer(output);
    // This tree needs no wiping: it holds only the salt, the count and ciphertext.
    NodePtr tree;
    if (int rc = NewNode(&tree)) return rc;
    if (int rc = PKCS8BuildEncryptedPrivateKeyInfo(plaintext, password, tree.get(), random)) return rc;
    if (int rc = ASNEncodeDER(tree.get(), output)) {
        ASNFreeBuffer(output);
        return rc;
    }
    return ASN_OK;
}

// Walks SEQUENCE {{suite, {salt, count}}, ciphertext} and checks each level before using it. The
// result is plaintext key material, which the caller has to wipe.
int PKCS8DecryptPrivateKeyInfo(const ASNNode *node, const ASNBuffer *password, ASNBuffer *output) {
    if (!node || !IsReadable(password) || !output) return ASN_E_ARGUMENT;
    ASNClearBuffer(output);
    if (ASNGetTag(node) != ASN_SEQUENCE) return ASN_E_ARGUMENT;
    const ASNNode *algorithm = ASNGetChild(node, 1);
    const ASNNode *data = ASNGetChild(node, 2);
    if (!algorithm || !data || ASNGetTag(algorithm) != ASN_SEQUENCE || !algorithm->firstChild)
        return ASN_E_ARGUMENT;
    uint32_t id = 0;
    if (int rc = ASNGetOID(algorithm->firstChild, &id)) return rc;
    if (!is_pbe_id(id)) return ASN_E_UNSUPPORTED;

    const ASNNode *params = ASNGetChild(algorithm, 2);
    if (!params || ASNGetTag(params) != ASN_SEQUENCE) return ASN_E_ARGUMENT;
    const ASNNode *salt_node = ASNGetChild(params, 1);
    const ASNNode *count_node = ASNGetChild(params, 2);
    if (!salt_node || !count_node) return ASN_E_ARGUMENT;
    ScopedBuffer salt(false);
    if (int rc = get_octets(salt_node, salt.get())) return rc;
    if (salt->length != kSaltLength) return ASN_E_ARGUMENT;
    uint32_t count = 0;
    if (int rc = ASNGetInteger(count_node, &count)) return rc;
    // The count comes from the input, so it is bounded before any hashing starts.
    if (!valid_count(count)) return ASN_E_ARGUMENT;

    ScopedBuffer encrypted(false);
    if (int rc = get_octets(data, encrypted.get())) return rc;
    return PKCS5DecryptDESCBC(encrypted.get(), output, password, salt.get(), count, id);
}

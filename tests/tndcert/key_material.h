// Helpers of the certificate-store tests for key material made by OpenSSL:
// big numbers and DER as bytes, keys read from PEM files, the store's key
// identifier, and token template entries over them.
#ifndef QEL_TESTS_TNDCERT_KEY_MATERIAL_H
#define QEL_TESTS_TNDCERT_KEY_MATERIAL_H

#include "pkcs11.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>

#include <cstdint>
#include <string>
#include <vector>

namespace tndcert_test {

// The big-number parameter name of key as unsigned big-endian bytes.
inline std::vector<uint8_t> bn_bytes(const EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

// The DER of value through an i2d-style encode function.
template <typename T, typename F>
std::vector<uint8_t> der_of(T *value, F encode) {
    const int length = encode(value, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(length > 0 ? length : 0));
    unsigned char *p = out.data();
    encode(value, &p);
    return out;
}

inline CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> &value) {
    return {type, value.data(), value.size()};
}

inline std::vector<uint8_t> bytes_of(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The private key of a PEM file; null (after a failure) when it cannot be
// read.  The caller frees it.
inline EVP_PKEY *read_private_key(const std::string &path) {
    BIO *bio = BIO_new_file(path.c_str(), "r");
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    EXPECT_NE(key, nullptr) << path;
    return key;
}

// SHA-1 of the DER SubjectPublicKeyInfo: the store's key identifier.
inline std::vector<uint8_t> key_id_of(EVP_PKEY *key) {
    std::vector<uint8_t> spki = der_of(key, i2d_PUBKEY);
    std::vector<uint8_t> id(SHA_DIGEST_LENGTH);
    SHA1(spki.data(), spki.size(), id.data());
    return id;
}

// The token entries of an RSA key's material: modulus and exponents, and
// with crt the primes, their exponents and the coefficient.  The private
// parts are wiped when it goes.
class RsaParts {
public:
    RsaParts(const EVP_PKEY *key, bool crt) {
        add(CKA_MODULUS, key, "n");
        add(CKA_PUBLIC_EXPONENT, key, "e");
        add(CKA_PRIVATE_EXPONENT, key, "d");
        if (!crt) return;
        add(CKA_PRIME_1, key, "rsa-factor1");
        add(CKA_PRIME_2, key, "rsa-factor2");
        add(CKA_EXPONENT_1, key, "rsa-exponent1");
        add(CKA_EXPONENT_2, key, "rsa-exponent2");
        add(CKA_COEFFICIENT, key, "rsa-coefficient1");
    }
    RsaParts(const RsaParts &) = delete;
    RsaParts &operator=(const RsaParts &) = delete;
    ~RsaParts() {
        for (size_t i = 2; i < count_; ++i) std::fill(values_[i].begin(), values_[i].end(), 0);
    }
    void append_to(std::vector<CK_ATTRIBUTE> &templ) {
        for (size_t i = 0; i < count_; ++i) templ.push_back(attr(types_[i], values_[i]));
    }

private:
    void add(CK_ATTRIBUTE_TYPE type, const EVP_PKEY *key, const char *name) {
        types_[count_] = type;
        values_[count_++] = bn_bytes(key, name);
    }
    CK_ATTRIBUTE_TYPE types_[8] = {};
    std::vector<uint8_t> values_[8];
    size_t count_ = 0;
};

}  // namespace tndcert_test

#endif  // QEL_TESTS_TNDCERT_KEY_MATERIAL_H

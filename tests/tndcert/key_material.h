// Helpers of the certificate-store tests for key material made by OpenSSL:
// big numbers and DER as bytes, and token template entries over them.
#ifndef QEL_TESTS_TNDCERT_KEY_MATERIAL_H
#define QEL_TESTS_TNDCERT_KEY_MATERIAL_H

#include "pkcs11.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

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

}  // namespace tndcert_test

#endif  // QEL_TESTS_TNDCERT_KEY_MATERIAL_H

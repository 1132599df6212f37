// An RSA private key read with OpenSSL, in the parts the token's private
// key template takes: for the tests that put an openssl key on the token.
#ifndef QEL_TESTS_PKCS11_RSA_KEY_SUPPORT_H
#define QEL_TESTS_PKCS11_RSA_KEY_SUPPORT_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pkcs11.h"

namespace qeltest {

constexpr int kRsaKeyPartCount = 8;

// The attribute of each part, CKA_MODULUS to CKA_COEFFICIENT.
constexpr CK_ATTRIBUTE_TYPE kRsaKeyPartTypes[kRsaKeyPartCount] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

// The parts of an RSA private key: n, e, d, p, q, dp, dq, qinv, big-endian.
struct RsaKeyParts {
  std::vector<uint8_t> parts[kRsaKeyPartCount];

  // Appends the eight parts to a template; the values stay this object's.
  void AppendTo(std::vector<CK_ATTRIBUTE> *t) const {
    for (int i = 0; i < kRsaKeyPartCount; ++i)
      t->push_back({kRsaKeyPartTypes[i], const_cast<uint8_t *>(parts[i].data()), parts[i].size()});
  }
};

// The parts of the private key in the PEM file `pem`; false when the file
// holds no key that OpenSSL reads.
inline bool ReadRsaKeyParts(const std::string &pem, RsaKeyParts *key) {
  FILE *f = std::fopen(pem.c_str(), "r");
  if (!f) return false;
  EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!pkey) return false;
  static const char *const kNames[kRsaKeyPartCount] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
      OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
      OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  bool ok = true;
  for (int i = 0; i < kRsaKeyPartCount; ++i) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, kNames[i], &bn) != 1) {
      key->parts[i].clear();
      ok = false;
      continue;
    }
    key->parts[i].resize(BN_num_bytes(bn));
    BN_bn2bin(bn, key->parts[i].data());
    BN_clear_free(bn);
  }
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace qeltest

#endif  // QEL_TESTS_PKCS11_RSA_KEY_SUPPORT_H

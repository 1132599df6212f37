// Shared by the PKCS#12 suites: the whole state of the token as text (to
// show that a refused import left it as it was), key objects read through
// the function list, and signing with a token key checked by openssl.
#ifndef QEL_TESTS_TNDCERT_PKCS12_SUPPORT_H
#define QEL_TESTS_TNDCERT_PKCS12_SUPPORT_H

#include "certops_support.h"
#include "pkcs11.h"

#include <string>
#include <vector>

namespace pkcs12_test {

using certops_test::Bytes;

// One line per token object: class, label, CKA_ID, CKA_SUBJECT, the value
// of a data object and the sensitivity flags of a key; sorted.
std::vector<std::string> token_state();

// The first private key or certificate carrying label; CK_INVALID_HANDLE
// when there is none.
CK_OBJECT_HANDLE private_key(const std::string &label);
CK_OBJECT_HANDLE certificate(const std::string &label);

// An attribute of a token object (empty when it cannot be read).
Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

// Signs data with the token key (CKM_RSA_PKCS) and checks the signature
// with `openssl pkeyutl -verifyrecover` against the certificate file
// cert_pem in work.
void expect_key_signs(const certops_test::OpensslWork &work, CK_OBJECT_HANDLE key, const std::string &cert_pem);

// Labels of a listing operation ("GetUserCertificates", "GetPrivateKeys", ...),
// sorted.
std::vector<std::string> sorted_labels(const std::string &operation);

}  // namespace pkcs12_test

#endif  // QEL_TESTS_TNDCERT_PKCS12_SUPPORT_H

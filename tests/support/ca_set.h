// A large set of CA certificates made with libcrypto, for tokens of many
// certificates: nothing of ours makes them.
#ifndef QEL_TESTS_CA_SET_H
#define QEL_TESTS_CA_SET_H

#include <string>

namespace qeltest {

// Writes to path, as DER, a certs-only PKCS #7 SignedData of `count`
// self-signed CA certificates (RSA 512, SHA-256), each of a key of its own
// and of the organisation "<org_prefix> <i>" for i from 0.  False when
// libcrypto or the file fails.
bool WriteCaSet(const std::string &path, int count, const std::string &org_prefix);

}  // namespace qeltest

#endif  // QEL_TESTS_CA_SET_H

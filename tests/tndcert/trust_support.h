// Shared by the lookup and trust suites: one token in a scratch folder for
// the test process, the store connected and logged in as USER, and direct
// token access for fixtures and checks.
#ifndef QEL_TESTS_TNDCERT_TRUST_SUPPORT_H
#define QEL_TESTS_TNDCERT_TRUST_SUPPORT_H

#include "orb_call.h"
#include "pkcs11.h"
#include "tcengine.h"
#include "tctoken.h"
#include "token_objects.h"
#include "x509.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tndcert_test {

using Bytes = std::vector<uint8_t>;
using qeltest::Value;

// Once per process: registers the store, points the token at a fresh
// scratch folder (or the folder of the process that started this one),
// makes the openssl fixtures there and connects.
void start_store();
// GetTokenContext and a USER login with the default PIN.
void connect_store();
// ReleaseTokenContext, then connect_store: the trust list loads again.
void reconnect_store();
const std::string &token_folder();
int32_t token_context();

// A file the openssl fixtures made in the token folder.
Bytes fixture_file(const std::string &name);
// SHA-1 of the certificate's DER SubjectPublicKeyInfo, by openssl.
Bytes key_id_of_der(const std::string &der_file);
// TNDCERT.LOG of this process.
std::string log_text();

}  // namespace tndcert_test

#endif  // QEL_TESTS_TNDCERT_TRUST_SUPPORT_H

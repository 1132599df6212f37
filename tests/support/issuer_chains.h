// Chains for the rule of who may issue a certificate, made by the openssl
// command line at test time, with openssl verify's own verdict on each (the
// root its only trusted certificate): for the store's and the SSL engine's
// chain checks alike.
#ifndef QEL_TESTS_ISSUER_CHAINS_H
#define QEL_TESTS_ISSUER_CHAINS_H

#include "shell.h"

#include <string>
#include <vector>

namespace qeltest {

struct IssuerChain {
    std::string name;
    std::vector<Bytes> certs;  // DER, the root first and the leaf last
    Bytes leafKey;             // PKCS #8 DER
    bool accepted;             // the verdict the rule gives
    const char *opensslError;  // what openssl verify says when it refuses
    int opensslStatus;         // openssl verify's exit status and output
    std::string opensslSaid;
};

// The chains, made once per process; a failure to make them fails the
// calling test.  Every certificate has a key and a subject of its own.
const std::vector<IssuerChain> &issuer_chains();

}  // namespace qeltest

#endif  // QEL_TESTS_ISSUER_CHAINS_H

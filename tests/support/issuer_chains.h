// Chains for the rules of who may issue a certificate and of what a peer's
// certificate is for, made by the openssl command line at test time, with
// openssl verify's own verdict on each (the root its only trusted
// certificate): for the store's and the SSL engine's chain checks alike.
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
    const char *purpose;       // the leaf's role as openssl verify -purpose names it ("sslserver",
                               // "sslclient"), or null
    bool accepted;             // the verdict the rules give
    const char *opensslError;  // what openssl verify says when it refuses
    const char *storeRefusal;  // VerifyCert's text when it refuses; null for the pathlen text
    bool departs;              // the rules refuse what openssl verify accepts: name
                               // constraints, which they do not read
    int opensslStatus;         // openssl verify's exit status and output
    std::string opensslSaid;
};

// The chains of who may issue, made once per process; a failure to make
// them fails the calling test.  Every certificate has a key of its own and
// a subject of its own, except that a CA's key-rollover certificate (a new
// key under the same name, signed by the old) has the subject of the
// certificate above it.
const std::vector<IssuerChain> &issuer_chains();

// Chains whose leaf's extensions, or those of a CA above it, say what
// their keys are for, each judged by openssl verify -purpose for the leaf's
// role.
const std::vector<IssuerChain> &purpose_chains();

// Chains whose certificates carry an extension twice, or an extension that
// is critical and unknown (or name constraints, met or not), or unknown and
// not critical, each judged by openssl verify with no purpose.
const std::vector<IssuerChain> &extension_chains();

}  // namespace qeltest

#endif  // QEL_TESTS_ISSUER_CHAINS_H

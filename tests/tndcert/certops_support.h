// Shared by the verification, certificate-information and export suites:
// one token in a scratch folder for the test process, the store connected
// and logged in as USER, and certificates made by the openssl command line
// in a work folder of their own.
#ifndef QEL_TESTS_TNDCERT_CERTOPS_SUPPORT_H
#define QEL_TESTS_TNDCERT_CERTOPS_SUPPORT_H

#include "orb_call.h"
#include "shell.h"
#include "store_suite.h"

#include <cstdint>
#include <string>
#include <vector>

namespace certops_test {

using Bytes = std::vector<uint8_t>;
using qeltest::Reply;
using qeltest::Value;

// Once per process: registers the store, points the token at a fresh
// scratch folder (also the working directory, for TNDCERT.LOG), connects
// and logs in.  A later call fails when the first one did.
void start_store();
int32_t token_context();
// A request to the store.
Reply call(const std::string &operation, const std::vector<Value> &arguments);

using tndcert_test::Installed;
// InstallCert with format bits 2 (one DER certificate) or 0.
Installed install(const Bytes &data, int32_t format = 2);

// A work folder for openssl.  Its file "openssl.cnf" names PrintableString
// as the string type of names (the form the store reads names from) and
// holds the extension sections "v3_ca" (its AuthorityKeyIdentifier names
// the issuer's issuer and serial), "v3_ca_keyid" (the issuer's key
// identifier only), "v3_ca_pathlen0", "v3_leaf",
// "v3_leaf_named" (with the issuer's issuer and serial) and "v3_critical"
// (an unknown critical extension); OPENSSL_CONF points at it in every
// command run here.
class OpensslWork {
public:
    OpensslWork();
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    Bytes read(const std::string &name) const { return qeltest::read_file(dir_.file(name)); }
    // Runs a bash script after the helpers below; its exit status.
    //   key NAME [BITS]                     NAME.key, 1024 bits unless given
    //   root NAME SUBJECT [EXT] [SERIAL]    a self-signed NAME.pem/.der
    //   issue NAME SUBJECT ISSUER EXT SERIAL  NAME.key and NAME.pem/.der signed by ISSUER
    //   dated NAME SUBJECT ISSUER START END   as issue with v3_leaf, valid from START to END
    // Signatures are SHA-1 with RSA unless MD is set.
    int run(const std::string &script) const;
    // Runs a command and returns its standard output; exit status in *status.
    std::string capture(const std::string &command, int *status = nullptr) const;

private:
    qeltest::ScratchDir dir_;
};

// The request text of GenCertRequest (with sensitive, GenCertRequest__1 and
// the flag set) for a new 512-bit key under label, with fixed details whose
// user id and phone end in tag; empty (after a failure) when it fails.
std::string request_new_key(const std::string &label, bool sensitive, const std::string &tag);

// The labels a listing operation ("GetUserCertificates", "GetPrivateKeys",
// ...) answers on the suite's context, in its order; a failed listing is a
// test failure.
std::vector<std::string> labels(const std::string &operation);
// Whether label is among them.
bool listed(const std::string &operation, const std::string &label);

// Flips the last byte of a DER certificate (in its signature).
Bytes with_broken_signature(Bytes der);

}  // namespace certops_test

#endif  // QEL_TESTS_TNDCERT_CERTOPS_SUPPORT_H

// Shared fixture of the certificate-component suites: certificates made by
// openssl at test time, both certificate components registered with the
// ORB stand-in, and components loaded through their proxies.
#ifndef X509CERT_SUPPORT_H
#define X509CERT_SUPPORT_H

#include "QelSecurityInternal_X509Certificate.h"
#include "QelSecurity_X509Certificate.h"
#include "shell.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <string>

namespace x509cert_test {

using qeltest::Bytes;

// The certificates of the fixture, by name:
//   ca        self-signed CA, SHA-1, v3, critical CA:true and key usage
//   leaf      issued by ca, SHA-1, serial 255, CA:false, digitalSignature and keyEncipherment
//   v1md5     issued by ca, MD5, version 1, valid until 2068
//   pathlen   issued by ca, MD5, critical CA:true with pathlen 2, all nine key usages
//   bconly    issued by ca, only a critical CA:true
//   nocapath  issued by ca, basic constraints of a path length without cA
//   critical  issued by ca, CA:false and a critical 1.2.3.4.5.6.7
//   sha256    issued by ca, SHA-256
//   other     self-signed CA of another name
//   impostor  self-signed, ca's name, another key
//   old       self-signed CA that expired in 2021
//   byold     valid today, issued by old
//   expired   issued by ca, valid in 2020 only
//   future    issued by ca, valid from 2090
const char *const kNames[] = {"ca",       "leaf",   "v1md5", "pathlen", "bconly", "nocapath", "critical",
                              "sha256",   "other",  "impostor", "old",   "byold",  "expired",  "future"};

// The scratch folder holding <name>.pem, <name>.der, <name>.tbs.der (the
// TBSCertificate by openssl asn1parse) and <name>.txt (openssl x509 -noout
// -text -serial -dates -subject -issuer -modulus).
const qeltest::ScratchDir &folder();
Bytes der(const std::string &name);
std::string file(const std::string &name, const std::string &suffix);
std::string text(const std::string &name);
// Runs a command in the folder and returns its output; fails the test when
// it exits with another status than 0.
std::string run(const std::string &command);

// A certificate component reached by name: the internal interface, the
// public one narrowed from the same reference.
struct Component {
    QelSecurityInternal::X509Certificate_var internal;
    QelSecurity::X509Certificate_var cert;
};
// A new component of "QelSecurityInternal/X509Certificate" or
// "QelSecurity/X509Certificate" (internal is then nil).
void make_component(const char *module, Component *out);
// Hands the bytes to setInternalCertData as one RLX_BUFFER entry.
void load_internal(QelSecurityInternal_X509Certificate *internal, const Bytes &bytes);
// A new internal component loaded with the bytes.
void make_loaded(const Bytes &bytes, Component *out);

// The hex form of bytes, upper case, no separators.
std::string hex(const uint8_t *bytes, size_t length);
std::string hex(const Bytes &bytes);
template <class Seq>
std::string hex_of(const Seq &seq) {
    return hex(seq.get_buffer(), seq.length());
}
Bytes to_bytes(const uint8_t *data, size_t length);

class Suite : public qeltest::SharedSetUpTest<Suite> {
public:
    static void PrepareSuite();
};

}  // namespace x509cert_test

#endif  // X509CERT_SUPPORT_H

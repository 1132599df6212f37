/*
 * Makes certificate chains with the openssl command line and keeps, beside the verdict a table
 * expects, what openssl verify said of each. Three tables of Row are the input: row_script turns a
 * row into shell commands, and make_chains joins a table's commands into one script, runs it in a
 * scratch directory and reads the files back as IssuerChain values. Within a row the order
 * matters: certificates are signed first, edited second and verified last. The three functions at
 * the end hold the results in static variables, so a table costs its openssl runs once per
 * process.
 */
#include "issuer_chains.h"

#include <gtest/gtest.h>

#include <memory>

namespace qeltest {

namespace {

// The tables name these sections, and row_script passes the name to openssl's -extensions. [dn] is
// empty because subjects come from -subj. Sections starting with eku_, ns_ or ku_ leave
// basicConstraints out, so that a row can turn on the one extension they carry. leaf_bc_only
// switches both key identifiers off, since its row needs basicConstraints to be the sole extension
// before the edit.
const char kConfig[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "string_mask = default\n"
    "[dn]\n"
    "[ca]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[ca_pathlen0]\n"
    "basicConstraints = critical,CA:true,pathlen:0\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "[ca_pathlen1]\n"
    "basicConstraints = critical,CA:true,pathlen:1\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "[nobc]\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[notca]\n"
    "basicConstraints = critical,CA:false\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "[ca_nocertsign]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,digitalSignature,cRLSign\n"
    "[ca_noku]\n"
    "basicConstraints = critical,CA:true\n"
    "subjectKeyIdentifier = hash\n"
    "[leaf]\n"
    "basicConstraints = critical,CA:false\n"
    "keyUsage = critical,digitalSignature,keyEncipherment\n"
    "[eku_server]\n"
    "extendedKeyUsage = serverAuth\n"
    "[eku_client]\n"
    "extendedKeyUsage = clientAuth\n"
    "[eku_any]\n"
    "extendedKeyUsage = anyExtendedKeyUsage\n"
    "[eku_nssgc]\n"
    "extendedKeyUsage = nsSGC\n"
    "[eku_mssgc]\n"
    "extendedKeyUsage = msSGC\n"
    "[ns_server]\n"
    "nsCertType = server\n"
    "[ns_client]\n"
    "nsCertType = client\n"
    "[ca_eku_client]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "extendedKeyUsage = critical,clientAuth\n"
    "[ca_eku_server]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "extendedKeyUsage = serverAuth\n"
    "[ca_eku_any]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "extendedKeyUsage = anyExtendedKeyUsage\n"
    "[ca_eku_nssgc]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "extendedKeyUsage = nsSGC\n"
    "[ca_ns_email]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "nsCertType = emailCA\n"
    "[ns_sslca]\n"
    "nsCertType = sslCA\n"
    "[ns_email]\n"
    "nsCertType = emailCA\n"
    "[ku_ns_email]\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "nsCertType = emailCA\n"
    "[ku_agreement]\n"
    "keyUsage = critical,keyAgreement\n"
    "[ku_encipherment]\n"
    "keyUsage = critical,keyEncipherment\n"
    "[ku_certsign]\n"
    "keyUsage = critical,keyCertSign\n"
    "[leaf_unknown_critical]\n"
    "basicConstraints = critical,CA:false\n"
    "keyUsage = critical,digitalSignature,keyEncipherment\n"
    "1.3.6.1.4.1.99999.7 = critical,DER:0500\n"
    "[leaf_unknown]\n"
    "basicConstraints = critical,CA:false\n"
    "keyUsage = critical,digitalSignature,keyEncipherment\n"
    "1.3.6.1.4.1.99999.7 = DER:0500\n"
    "[leaf_a]\n"
    "basicConstraints = critical,CA:false\n"
    "keyUsage = critical,digitalSignature,keyEncipherment\n"
    "subjectAltName = DNS:a.example.test\n"
    "[ca_unknown_critical]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "1.3.6.1.4.1.99999.7 = critical,DER:0500\n"
    "[ca_unknown]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "1.3.6.1.4.1.99999.7 = DER:0500\n"
    "[ca_name_constraints]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "nameConstraints = critical,permitted;DNS:other.test\n"
    "[leaf_eku_critical]\n"
    "basicConstraints = critical,CA:false\n"
    "keyUsage = critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage = critical,serverAuth,clientAuth\n"
    "[leaf_bc_only]\n"
    "basicConstraints = critical,CA:false\n"
    "subjectKeyIdentifier = none\n"
    "authorityKeyIdentifier = none\n"
    "[ca_name_constraints_kept]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "nameConstraints = critical,permitted;DNS:example.test\n";

// Each chain by the extension section of each certificate, the root first
// and the leaf last; "" makes a version 1 certificate (`x509 -req` without
// extensions), and a section after "=" a key-rollover certificate: the
// subject of the certificate above it, a key of its own.
// An edit, when given, is made by tests/pki/ber_forms.py on the certificate
// at editAt once the whole chain is made, and its issuer's key signs it
// again.
struct Row {
    // Row values are given by position, so a new field belongs at the end with a default;
    // otherwise the rows' later values shift to the wrong fields.
    const char *name;
    std::vector<const char *> sections;
    // The verdict expected of the code under test, not of openssl: in the rows that depart it is
    // false although openssl takes the chain.
    bool accepted;
    // Words of openssl's refusal; null where openssl accepts, which includes the departing rows.
    const char *opensslError;
    // Null leaves -purpose off the command, so no role is checked.
    const char *purpose = nullptr;
    // The store's own wording of the refusal, given just for the refused rows of kExtensionRows.
    const char *storeRefusal = nullptr;
    // Counted from 0 at the root, as in sections; without an edit it has no effect.
    size_t editAt = 0;
    const char *edit = nullptr;
    // Marks a row where the expected verdict differs from openssl's on purpose, so that the two
    // are not held to agree.
    bool departs = false;
};
// A certificate made version 1 with its extensions kept: the version
// element taken out, or written as 0.
constexpr const char *kNoVersion = "0.0=remove";
// The numbers of a path count DER children from 0. In the certificate, 0 is the to-be-signed part,
// 0.0 its version element and 0.0.0 the INTEGER inside, whose content 00 stands for version 1. The
// extensions are 0.7 while the version element is present; taking that element out would move them
// to 0.6, so a path starting with 0.7 needs a certificate made with extensions.
constexpr const char *kVersionZero = "0.0.0=contents:00";
// The BIT STRING of the keyUsage of a "ca" certificate (its second
// extension) with 8 unused bits, which no reader takes.
constexpr const char *kUnreadableKeyUsage = "0.7.0.1.2.*=contents:0806";
// pathLen counts the intermediates below a certificate, without the leaf and without self-issued
// ones. Under ca_pathlen0, {"ca", "leaf"} puts one intermediate where 0 are allowed and is
// refused, while {"=ca", "leaf"} repeats the root's subject, counts 0 and passes. Under
// ca_pathlen1, {"ca", "=ca", "leaf"} counts 1 and passes; the same under ca_pathlen0 fails.
const Row kIssuerRows[] = {
    {"version 1 end entity issues", {"ca", "", "leaf"}, false, "invalid CA certificate"},
    {"version 3 without basicConstraints issues", {"ca", "nobc", "leaf"}, false, "invalid CA certificate"},
    {"cA FALSE issues", {"ca", "notca", "leaf"}, false, "invalid CA certificate"},
    {"root pathLen 0, one intermediate", {"ca_pathlen0", "ca", "leaf"}, false, "path length constraint exceeded"},
    {"root pathLen 0, two intermediates", {"ca_pathlen0", "ca", "ca", "leaf"}, false,
     "path length constraint exceeded"},
    {"root pathLen 1, one intermediate", {"ca_pathlen1", "ca", "leaf"}, true, nullptr},
    {"root pathLen 1, two intermediates", {"ca_pathlen1", "ca", "ca", "leaf"}, false,
     "path length constraint exceeded"},
    {"intermediate pathLen 0, two intermediates", {"ca", "ca_pathlen0", "ca", "leaf"}, false,
     "path length constraint exceeded"},
    {"version 1 trusted root", {"", "leaf"}, true, nullptr},
    {"version 1 trusted root over a CA", {"", "ca", "leaf"}, true, nullptr},
    {"version 3 trusted root without basicConstraints", {"nobc", "leaf"}, true, nullptr},
    {"trusted root with cA FALSE", {"notca", "leaf"}, false, "invalid CA certificate"},
    {"CA whose keyUsage lacks keyCertSign issues", {"ca", "ca_nocertsign", "leaf"}, false,
     "key usage does not include certificate signing"},
    {"trusted root whose keyUsage lacks keyCertSign", {"ca_nocertsign", "leaf"}, false,
     "key usage does not include certificate signing"},
    {"CA without keyUsage issues", {"ca", "ca_noku", "leaf"}, true, nullptr},
    {"key rollover right under the root", {"ca", "=ca", "leaf"}, true, nullptr},
    {"key rollover under a root of pathLen 0", {"ca_pathlen0", "=ca", "leaf"}, true, nullptr},
    {"key rollover of an intermediate", {"ca", "ca", "=ca", "leaf"}, true, nullptr},
    {"key rollover of an intermediate under a root of pathLen 1", {"ca_pathlen1", "ca", "=ca", "leaf"}, true,
     nullptr},
    {"key rollover of an intermediate under a root of pathLen 0", {"ca_pathlen0", "ca", "=ca", "leaf"}, false,
     "path length constraint exceeded"},
    {"version 1 trusted root with cA FALSE", {"notca", "leaf"}, false, "invalid CA certificate", nullptr, nullptr, 0,
     kNoVersion},
    // openssl verify takes a version 1 CA anywhere in the chain.
    {"version 1 CA with cA TRUE issues", {"ca", "ca", "leaf"}, false, nullptr, nullptr, nullptr, 1, kNoVersion,
     true},
    {"CA whose keyUsage cannot be read issues", {"ca", "ca", "leaf"}, false, "invalid certificate", nullptr, nullptr,
     1, kUnreadableKeyUsage},
};

// The leaf's role, as openssl verify -purpose names it.
constexpr const char *kServer = "sslserver";
// Many leaves appear under both roles, since a rule is shown by its two answers: eku_client is
// refused for kServer and accepted for kClient.
constexpr const char *kClient = "sslclient";
// The same text serves for a leaf and for a CA above it, so a row's name has to say which
// certificate is at fault.
constexpr const char *kUnsuitable = "unsuitable certificate purpose";
// A root with nsCertType alone shows two different refusals. ns_email makes it a CA, though not
// one for SSL, and the purpose is unsuitable; ns_server has no CA bit at all, and the certificate
// is no valid CA. Once basicConstraints or keyUsage is there as well, as in ca_ns_email and
// ku_ns_email, the S/MIME type no longer causes a refusal.
const Row kPurposeRows[] = {
    {"server: keyUsage digitalSignature, keyEncipherment", {"ca", "leaf"}, true, nullptr, kServer},
    {"server: extendedKeyUsage serverAuth", {"ca", "eku_server"}, true, nullptr, kServer},
    {"server: extendedKeyUsage clientAuth only", {"ca", "eku_client"}, false, kUnsuitable, kServer},
    {"server: extendedKeyUsage anyExtendedKeyUsage only", {"ca", "eku_any"}, false, kUnsuitable, kServer},
    {"server: extendedKeyUsage Netscape server gated crypto", {"ca", "eku_nssgc"}, true, nullptr, kServer},
    {"server: extendedKeyUsage Microsoft server gated crypto", {"ca", "eku_mssgc"}, true, nullptr, kServer},
    {"server: Netscape certificate type server", {"ca", "ns_server"}, true, nullptr, kServer},
    {"server: Netscape certificate type client only", {"ca", "ns_client"}, false, kUnsuitable, kServer},
    {"server: keyUsage keyAgreement only", {"ca", "ku_agreement"}, true, nullptr, kServer},
    {"server: keyUsage keyCertSign only", {"ca", "ku_certsign"}, false, kUnsuitable, kServer},
    {"client: keyUsage digitalSignature, keyEncipherment", {"ca", "leaf"}, true, nullptr, kClient},
    {"client: extendedKeyUsage clientAuth", {"ca", "eku_client"}, true, nullptr, kClient},
    {"client: extendedKeyUsage serverAuth only", {"ca", "eku_server"}, false, kUnsuitable, kClient},
    {"client: Netscape certificate type client", {"ca", "ns_client"}, true, nullptr, kClient},
    {"client: Netscape certificate type server only", {"ca", "ns_server"}, false, kUnsuitable, kClient},
    {"client: keyUsage keyAgreement only", {"ca", "ku_agreement"}, true, nullptr, kClient},
    {"client: keyUsage keyEncipherment only", {"ca", "ku_encipherment"}, false, kUnsuitable, kClient},
    // The same leaves made version 1.
    {"server: version 1, extendedKeyUsage serverAuth", {"ca", "eku_server"}, true, nullptr, kServer, nullptr, 1,
     kVersionZero},
    {"server: version 1, extendedKeyUsage clientAuth only", {"ca", "eku_client"}, false, kUnsuitable, kServer,
     nullptr, 1, kNoVersion},
    {"server: version 1, keyUsage keyCertSign only", {"ca", "ku_certsign"}, false, kUnsuitable, kServer, nullptr, 1,
     kVersionZero},
    {"client: version 1, extendedKeyUsage serverAuth only", {"ca", "eku_server"}, false, kUnsuitable, kClient,
     nullptr, 1, kNoVersion},
    // The CAs above the leaf, the trusted root too: an extendedKeyUsage
    // must list the role's purpose, and a Netscape certificate type that
    // alone makes a certificate a CA must have the SSL CA bit.
    {"server: intermediate with extendedKeyUsage clientAuth only", {"ca", "ca_eku_client", "eku_server"}, false,
     kUnsuitable, kServer},
    {"client: intermediate with extendedKeyUsage clientAuth", {"ca", "ca_eku_client", "leaf"}, true, nullptr,
     kClient},
    {"server: intermediate with extendedKeyUsage serverAuth", {"ca", "ca_eku_server", "leaf"}, true, nullptr,
     kServer},
    {"client: intermediate with extendedKeyUsage serverAuth only", {"ca", "ca_eku_server", "leaf"}, false,
     kUnsuitable, kClient},
    {"server: intermediate with extendedKeyUsage anyExtendedKeyUsage only", {"ca", "ca_eku_any", "leaf"}, false,
     kUnsuitable, kServer},
    {"client: intermediate with extendedKeyUsage anyExtendedKeyUsage only", {"ca", "ca_eku_any", "leaf"}, false,
     kUnsuitable, kClient},
    {"server: intermediate with extendedKeyUsage Netscape server gated crypto", {"ca", "ca_eku_nssgc", "leaf"},
     true, nullptr, kServer},
    {"server: trusted root with extendedKeyUsage clientAuth only", {"ca_eku_client", "leaf"}, false, kUnsuitable,
     kServer},
    {"client: trusted root with extendedKeyUsage clientAuth", {"ca_eku_client", "leaf"}, true, nullptr, kClient},
    {"server: intermediate with basicConstraints and a Netscape certificate type S/MIME CA only",
     {"ca", "ca_ns_email", "leaf"}, true, nullptr, kServer},
    {"server: trusted root with only a Netscape certificate type SSL CA", {"ns_sslca", "leaf"}, true, nullptr,
     kServer},
    {"client: trusted root with only a Netscape certificate type S/MIME CA", {"ns_email", "leaf"}, false,
     kUnsuitable, kClient},
    {"server: trusted root with only a Netscape certificate type server", {"ns_server", "leaf"}, false,
     "invalid CA certificate", kServer},
    {"server: trusted root with keyUsage and a Netscape certificate type S/MIME CA only", {"ku_ns_email", "leaf"},
     true, nullptr, kServer},
    {"server: version 1 trusted root with only a Netscape certificate type S/MIME CA", {"ns_email", "leaf"}, true,
     nullptr, kServer, nullptr, 0, kNoVersion},
};

// The store's texts for the extension rules.
constexpr const char *kUnsupportedCritical = "Certificate has unsupported critical extensions.";
// The store's text for extensions that are repeated or badly encoded; kUnsupportedCritical is for
// those that are well formed but critical and not handled.
constexpr const char *kInvalid = "Certificate chain is invalid.";
// openssl's counterpart of kUnsupportedCritical, for extensions it does not know. Name constraints
// it does evaluate, so those rows have other expectations.
constexpr const char *kUnhandled = "unhandled critical extension";
// openssl refuses such a certificate as it reads its extensions, before
// it looks for an issuer.
constexpr const char *kInvalidExtension = "invalid certificate";
// An Extension put first into the extensions of a certificate (the [3]
// element of its to-be-signed part): extendedKeyUsage serverAuth,
// extendedKeyUsage clientAuth, critical keyUsage keyCertSign,
// basicConstraints cA FALSE.
constexpr const char *kAddServerAuth = "0.7.0=insert:30130603551d25040c300a06082b06010505070301";
// Placed before the extension that eku_server already has, this gives two of one kind with
// clientAuth first. kAddServerAuth on eku_client gives the opposite order, so a reader that takes
// the first or the last of the two is caught in either case.
constexpr const char *kAddClientAuth = "0.7.0=insert:30130603551d25040c300a06082b06010505070302";
// Meant for a "ca" certificate, whose section already has a keyUsage, so that the insertion makes
// a second one.
constexpr const char *kAddKeyCertSign = "0.7.0=insert:300e0603551d0f0101ff040403020204";
// Used on leaf_bc_only, where it makes two extensions in all, both basicConstraints.
constexpr const char *kAddBasicConstraints = "0.7.0=insert:30090603551d1304023000";
// openssl does not read such a certificate at all, as the one verified or
// as an untrusted one.
constexpr const char *kUnreadable = "Could not read";
// An Extension of the OID 1.3.6.1.4.1.99999.7 whose critical flag is not
// a one-octet BOOLEAN (an INTEGER 1, an empty BOOLEAN, a BOOLEAN of two
// octets), or whose value is a UTF8String in place of an OCTET STRING.
constexpr const char *kAddIntegerFlag = "0.7.0=insert:301206092b06010401868d1f0702010104020500";
// These malformed extensions go into "leaf" and "ca" certificates, which have no other extension
// of this OID, so the bad encoding and not a repetition is what gets them refused.
constexpr const char *kAddEmptyFlag = "0.7.0=insert:301106092b06010401868d1f07010004020500";
// Unlike the empty one, this BOOLEAN has content, but DER allows it exactly one octet.
constexpr const char *kAddLongFlag = "0.7.0=insert:301306092b06010401868d1f07010200ff04020500";
// Its critical flag is well formed, which leaves the type of the value as the fault.
constexpr const char *kAddStringValue = "0.7.0=insert:301206092b06010401868d1f070101ff0c020500";
// Unknown extensions come in pairs that differ in the critical flag alone: leaf_unknown_critical
// is refused and leaf_unknown accepted. The two nameConstraints rows share the leaf name
// a.example.test. It lies outside other.test, so openssl refuses the first; it lies within
// example.test, so openssl accepts the second. The store's refusal is the same for both, as it
// turns on the critical extension being there and not on the names, and the second row is
// therefore marked as departing.
const Row kExtensionRows[] = {
    {"leaf with an unknown critical extension", {"ca", "leaf_unknown_critical"}, false, kUnhandled, nullptr,
     kUnsupportedCritical},
    {"intermediate with an unknown critical extension", {"ca", "ca_unknown_critical", "leaf"}, false, kUnhandled,
     nullptr, kUnsupportedCritical},
    {"trusted root with an unknown critical extension", {"ca_unknown_critical", "leaf"}, false, kUnhandled, nullptr,
     kUnsupportedCritical},
    {"intermediate with critical nameConstraints the leaf is outside", {"ca", "ca_name_constraints", "leaf_a"},
     false, "permitted subtree violation", nullptr, kUnsupportedCritical},
    {"intermediate with critical nameConstraints the leaf keeps within",
     {"ca", "ca_name_constraints_kept", "leaf_a"}, false, nullptr, nullptr, kUnsupportedCritical, 0, nullptr, true},
    {"version 1 leaf with an unknown critical extension", {"ca", "leaf_unknown_critical"}, false, kUnhandled,
     nullptr, kUnsupportedCritical, 1, kNoVersion},
    {"leaf with a critical extendedKeyUsage", {"ca", "leaf_eku_critical"}, true, nullptr},
    {"leaf with an unknown non-critical extension", {"ca", "leaf_unknown"}, true, nullptr},
    {"intermediate with an unknown non-critical extension", {"ca", "ca_unknown", "leaf"}, true, nullptr},
    {"leaf with extendedKeyUsage twice, serverAuth first", {"ca", "eku_client"}, false, kInvalidExtension, nullptr,
     kInvalid, 1, kAddServerAuth},
    {"leaf with extendedKeyUsage twice, clientAuth first", {"ca", "eku_server"}, false, kInvalidExtension, nullptr,
     kInvalid, 1, kAddClientAuth},
    {"intermediate with keyUsage twice", {"ca", "ca", "leaf"}, false, kInvalidExtension, nullptr, kInvalid, 1,
     kAddKeyCertSign},
    {"trusted root with keyUsage twice", {"ca", "leaf"}, false, kInvalidExtension, nullptr, kInvalid, 0,
     kAddKeyCertSign},
    {"leaf whose only two extensions are basicConstraints twice", {"ca", "leaf_bc_only"}, false, kInvalidExtension,
     nullptr, kInvalid, 1, kAddBasicConstraints},
    {"leaf with an INTEGER for a critical flag", {"ca", "leaf"}, false, kUnreadable, nullptr, kInvalid, 1,
     kAddIntegerFlag},
    {"leaf with an empty BOOLEAN for a critical flag", {"ca", "leaf"}, false, kUnreadable, nullptr, kInvalid,
     1, kAddEmptyFlag},
    {"leaf with a BOOLEAN of two octets for a critical flag", {"ca", "leaf"}, false, kUnreadable, nullptr,
     kInvalid, 1, kAddLongFlag},
    {"intermediate with an extension value that is not an OCTET STRING", {"ca", "ca", "leaf"}, false,
     kUnreadable, nullptr, kInvalid, 1, kAddStringValue},
};

// Quoting keeps the blanks of a subject in one argument and the '*' of an edit path from being
// expanded by the shell. Nothing is escaped, so text must hold no single quote.
std::string shell_quoted(const std::string &text) { return "'" + text + "'"; }

// The script that makes the certificates of row number r as c<r>-<i>.pem
// and .der (i from 0 at the root), the leaf's key as c<r>-leaf.p8, and runs
// openssl verify on the leaf into c<r>.verify with its status in
// c<r>.status.
std::string row_script(size_t r, const Row &row) {
    // The row number in the prefix keeps the files of a table's rows apart in their common
    // directory: row 3 with three certificates makes c3-0, c3-1 and c3-2.
    const std::string prefix = "c" + std::to_string(r) + "-";
    std::string script;
    std::string untrusted;
    // Declared outside the loop so that a key rollover can reuse the subject of the certificate
    // above it.
    std::string subject;
    std::string edit;  // after the certificate below is signed by the one as made
    const size_t count = row.sections.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string name = prefix + std::to_string(i);
        std::string section = row.sections[i];
        // The root has nothing above it, so the '=' mark is looked for from the second certificate
        // on.
        if (i > 0 && !section.empty() && section[0] == '=') {
            section.erase(0, 1);  // a key rollover keeps the subject above
        } else {
            // In a chain of four the names are root, intermediate 1, intermediate 2 and leaf. They
            // differ, so that no certificate counts as self-issued by accident, which would upset
            // the pathLen rows.
            const std::string role = i == 0 ? "root" : i + 1 == count ? "leaf" : "intermediate " + std::to_string(i);
            subject = "/O=Issuer Rule/OU=chain " + std::to_string(r) + "/CN=" + role;
        }
        // Row 3's certificates get serials 301, 302 and so on; the numbers stay distinct within a
        // table as long as no chain is longer than 100.
        const std::string serial = std::to_string(100 * r + i + 1);
        // An empty section must leave both options out, since giving extensions would make the
        // certificate version 3.
        const std::string extensions = section.empty() ? "" : " -extfile openssl.cnf -extensions " + section;
        script += "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + name + ".key\n";
        // A root with extensions is made in one step by req -x509. A version 1 root goes the other
        // way, through a request signed with its own key, as x509 -req adds no extensions unless
        // told to.
        if (i == 0 && !section.empty()) {
            script += "openssl req -new -x509 -config openssl.cnf -key " + name + ".key -subj " +
                      shell_quoted(subject) + " -extensions " + section + " -set_serial " + serial +
                      " -days 30 -sha1 -out " + name + ".pem\n";
        } else {
            // Below the root, the signer is the certificate made in the previous turn, so the loop
            // has to run from the root down.
            const std::string signer = i == 0 ? " -signkey " + name + ".key"
                                              : " -CA " + prefix + std::to_string(i - 1) + ".pem -CAkey " + prefix +
                                                    std::to_string(i - 1) + ".key";
            script += "openssl req -new -config openssl.cnf -key " + name + ".key -subj " + shell_quoted(subject) +
                      " -out " + name + ".csr\n";
            script += "openssl x509 -req -in " + name + ".csr" + signer + extensions + " -set_serial " + serial +
                      " -days 30 -sha1 -out " + name + ".pem\n";
        }
        script += "openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der\n";
        // The edit goes into a string of its own and is not run here: the next certificate still
        // needs this one as its -CA, and openssl may be unable to read it once edited.
        if (row.edit && row.editAt == i) {
            // The edit changes the signed bytes, so the signature has to be made anew with the key
            // that made the first one. The certificate's own key stays as it was, and the
            // signatures below it still hold.
            const std::string signer_key = i == 0 ? name + ".key" : prefix + std::to_string(i - 1) + ".key";
            edit += "python3 " + shell_quoted(std::string(QEL_SOURCE_DIR) + "/tests/pki/ber_forms.py") + " " +
                      name + ".der " + name + ".der " + shell_quoted(row.edit) + " --sign " + signer_key + "\n";
            // Made without openssl, which may not read the edited certificate.
            edit += "{ echo '-----BEGIN CERTIFICATE-----'; base64 -w 64 " + name +
                      ".der; echo '-----END CERTIFICATE-----'; } > " + name + ".pem\n";
        }
        // Root and leaf stay out of the list: the root is given as trusted and the leaf is the one
        // verified. A chain of two leaves it empty.
        if (i > 0 && i + 1 < count) untrusted += " " + name + ".pem";
    }
    // All certificates of the row exist by now, and the files that verify reads are put together
    // after this, so it sees the edited forms.
    script += edit;
    const std::string leaf = prefix + std::to_string(count - 1);
    const std::string purpose = row.purpose ? std::string(" -purpose ") + row.purpose : "";
    // The key goes to DER, unencrypted, for make_chains to read back beside the certificates.
    script += "openssl pkcs8 -topk8 -nocrypt -in " + leaf + ".key -outform DER -out " + prefix + "leaf.p8\n";
    // Without intermediates the command is left out, as cat without file names would read standard
    // input.
    if (!untrusted.empty()) script += "cat" + untrusted + " > " + prefix + "untrusted.pem\n";
    // A refusal is an expected result, so set -e is lifted around verify to keep it from ending
    // the script, and $? is saved before another command replaces it. Level 0 is asked for because
    // the chains use 1024-bit RSA keys and SHA-1 signatures, which higher levels may refuse for
    // reasons outside the rule under test.
    script += "set +e\nopenssl verify -auth_level 0" + purpose + " -CAfile " + prefix + "0.pem" +
              (untrusted.empty() ? "" : " -untrusted " + prefix + "untrusted.pem") + " " + leaf + ".pem > c" +
              std::to_string(r) + ".verify 2>&1\necho $? > c" + std::to_string(r) + ".status\nset -e\n";
    return script;
}

// N comes from the array itself, so a row added to a table is made without a count to update.
template <size_t N>
std::vector<IssuerChain> make_chains(const Row (&rows)[N]) {
    std::vector<IssuerChain> chains;
    // A directory for each call: the tables all number their rows from 0, and their files would
    // otherwise overwrite one another.
    ScratchDir dir;
    write_file(dir.file("openssl.cnf"), kConfig);
    // The first step that fails ends the script with its status, so a certificate that could not
    // be made is reported here and not later as a wrong verdict.
    std::string script = "set -e\n";
    for (size_t r = 0; r < N; ++r) script += row_script(r, rows[r]);
    write_file(dir.file("make.sh"), script);
    if (dir.run("bash make.sh > make.log 2>&1") != 0) {
        const Bytes log = read_file(dir.file("make.log"));
        ADD_FAILURE() << "openssl could not make the chains:\n" << std::string(log.begin(), log.end());
        // The empty list makes the size check in the calling function fail as well.
        return chains;
    }
    for (size_t r = 0; r < N; ++r) {
        const Row &row = rows[r];
        const std::string prefix = dir.file("c" + std::to_string(r));
        // The empty and -1 values keep the places of what is filled in below from the files.
        IssuerChain chain{row.name, {}, read_file(prefix + "-leaf.p8"), row.purpose, row.accepted, row.opensslError,
                          row.storeRefusal, row.departs, -1, {}};
        // Read from the .der files, which the edit rewrites in place, so an edited row delivers
        // the edited certificate.
        for (size_t i = 0; i < row.sections.size(); ++i)
            chain.certs.push_back(read_file(prefix + "-" + std::to_string(i) + ".der"));
        const Bytes said = read_file(prefix + ".verify");
        chain.opensslSaid.assign(said.begin(), said.end());
        const Bytes status = read_file(prefix + ".status");
        // std::stoi stops at the newline that echo wrote, so "2\n" gives 2. An empty file gives
        // -1, which is no exit status, instead of an exception.
        chain.opensslStatus = status.empty() ? -1 : std::stoi(std::string(status.begin(), status.end()));
        chains.push_back(std::move(chain));
    }
    return chains;
}

}  // namespace

// The static is filled at the first call, and later callers share the same list.
const std::vector<IssuerChain> &issuer_chains() {
    static const std::vector<IssuerChain> chains = make_chains(kIssuerRows);
    // Outside the initialisation on purpose: each test that asks for the chains fails when they
    // are missing, instead of passing by looping over none.
    if (chains.size() != std::size(kIssuerRows)) ADD_FAILURE() << "the issuer chains were not made";
    return chains;
}

// Has a static of its own, so the purpose table's script runs only if a test asks for these
// chains.
const std::vector<IssuerChain> &purpose_chains() {
    static const std::vector<IssuerChain> chains = make_chains(kPurposeRows);
    if (chains.size() != std::size(kPurposeRows)) ADD_FAILURE() << "the purpose chains were not made";
    return chains;
}

const std::vector<IssuerChain> &extension_chains() {
    static const std::vector<IssuerChain> chains = make_chains(kExtensionRows);
    // Compared with the table's size, so adding a row needs no change here.
    if (chains.size() != std::size(kExtensionRows)) ADD_FAILURE() << "the extension chains were not made";
    return chains;
}

}  // namespace qeltest

/*
 * Builds the certificates that the suites test against and gives access to them. PrepareSuite
 * registers both certificate components, then has openssl generate keys and certificates in a
 * scratch folder; the readers and run work on that folder, so they need PrepareSuite to have
 * succeeded first. Loading a component goes from make_component to load_internal, which passes the
 * DER by handle instead of sending the bytes themselves. Helpers that can fail fatally return void
 * and fill an out parameter, as the ASSERT macros require.
 */
#include "x509cert_support.h"

#include "../pki/hex_text.h"
#include "openssl_sections.h"
#include "orb_call.h"
#include "qelhandles.h"
#include "rlx.h"

#include <cstdio>
#include <memory>

extern "C" void _sk_QelSecurity_X509Certificate(OrvSkeletonRegistry *registry);
extern "C" void _sk_QelSecurityInternal_X509Certificate(OrvSkeletonRegistry *registry);

namespace x509cert_test {

namespace {

// Owns the folder that the readers below dereference without a check. Each run of PrepareSuite
// replaces it, which drops the previous folder object, so paths taken from folder() or file()
// should not be kept across suites.
std::unique_ptr<qeltest::ScratchDir> g_folder;

// The sections of this suite, then the shared ones, then the policy.
const char kConfigHead[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "[dn]\n"
    "[v3_ca]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[v3_leaf]\n"
    "basicConstraints = CA:false\n"
    "keyUsage = digitalSignature,keyEncipherment\n"
    "[v3_pathlen]\n"
    "basicConstraints = critical,CA:true,pathlen:2\n"
    "keyUsage = digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,"
    "keyCertSign,cRLSign,encipherOnly,decipherOnly\n"
    "[v3_bconly]\n"
    "basicConstraints = critical,CA:true\n"
    "subjectKeyIdentifier = none\n"
    "authorityKeyIdentifier = none\n"
    "[v3_nocapath]\n"
    "basicConstraints = CA:FALSE,pathlen:1\n"
    "subjectKeyIdentifier = none\n"
    "authorityKeyIdentifier = none\n";
// Only the common name is required, so openssl ca accepts subjects as short as /CN=Expired as well
// as /O=Old/CN=Old CA.
const char kConfigPolicy[] =
    "[any_name]\n"
    "countryName = optional\n"
    "organizationName = optional\n"
    "commonName = supplied\n";

// Each certificate: its key, then the certificate, its DER, its
// TBSCertificate and openssl's description of it.
const char kScript[] =
    "set -e\n"
    "export OPENSSL_CONF=\"$PWD/openssl.cnf\"\n"
    "key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out \"$1.key\" 2>>openssl.err; }\n"
    "csr() { key \"$1\"; openssl req -new -key \"$1.key\" -subj \"$2\" -out \"$1.csr\" 2>>openssl.err; }\n"
    "root() { key \"$1\"; openssl req -new -x509 -key \"$1.key\" -subj \"$2\" -extensions v3_ca -set_serial 1 "
    "-days 30 -sha1 -out \"$1.pem\" 2>>openssl.err; }\n"
    "issue() { csr \"$1\" \"$2\"; openssl x509 -req -in \"$1.csr\" -CA \"$3.pem\" -CAkey \"$3.key\" $4 "
    "-out \"$1.pem\" 2>>openssl.err; }\n"
    "dated() { csr \"$1\" \"$2\"; : > index.txt; echo 1000 > serial.txt; openssl ca -batch -name dated_ca $3 "
    "-in \"$1.csr\" -out \"$1.pem\" -startdate \"$4\" -enddate \"$5\" -extfile openssl.cnf -extensions v3_leaf "
    "-notext 2>>openssl.err >/dev/null; }\n"
    "root ca '/C=US/O=Test Org/CN=Test CA'\n"
    "issue leaf '/C=US/ST=California/L=Town/O=Test Org/OU=Unit/CN=leaf.example' ca "
    "'-extfile openssl.cnf -extensions v3_leaf -set_serial 255 -days 30 -sha1'\n"
    "issue v1md5 '/C=US/O=Test Org/CN=Version One' ca '-set_serial 7 -days 15000 -md5'\n"
    "issue pathlen '/O=Test Org/CN=Sub CA' ca '-extfile openssl.cnf -extensions v3_pathlen -set_serial 8 "
    "-days 30 -md5'\n"
    "issue bconly '/CN=Constraints Only' ca '-extfile openssl.cnf -extensions v3_bconly -set_serial 3 -days 30 "
    "-sha1'\n"
    "issue nocapath '/CN=Path Length Only' ca '-extfile openssl.cnf -extensions v3_nocapath -set_serial 6 "
    "-days 30 -sha1'\n"
    "issue critical '/CN=Critical' ca '-extfile openssl.cnf -extensions v3_critical -set_serial 4 -days 30 "
    "-sha1'\n"
    "issue sha256 '/CN=Newer Digest' ca '-set_serial 5 -days 30 -sha256'\n"
    "root other '/C=US/O=Other Org/CN=Other CA'\n"
    "root impostor '/C=US/O=Test Org/CN=Test CA'\n"
    "csr old '/O=Old/CN=Old CA'\n"
    ": > index.txt; echo 1000 > serial.txt\n"
    "openssl ca -batch -selfsign -name dated_ca -keyfile old.key -in old.csr -out old.pem "
    "-startdate 20200101000000Z -enddate 20210101000000Z -extfile openssl.cnf -extensions v3_ca -notext "
    "2>>openssl.err >/dev/null\n"
    "issue byold '/CN=By Old' old '-set_serial 9 -days 30 -sha1'\n"
    "dated expired '/CN=Expired' '-cert ca.pem -keyfile ca.key' 20200101000000Z 20201231000000Z\n"
    "dated future '/CN=Future' '-cert ca.pem -keyfile ca.key' 20900101000000Z 20910101000000Z\n"
    "for n in ca leaf v1md5 pathlen bconly nocapath critical sha256 other impostor old byold expired future; do\n"
    "  openssl x509 -in $n.pem -outform DER -out $n.der\n"
    "  openssl asn1parse -in $n.pem -strparse 4 -out $n.tbs.der -noout\n"
    "  openssl x509 -in $n.pem -noout -text -serial -dates -subject -issuer -modulus > $n.txt\n"
    "done\n";

}  // namespace

void Suite::PrepareSuite() {
    // The internal component lists the public ID after its own because make_component narrows the
    // same object to both interfaces. The public component lists only the public one.
    static const char *const internal_ids[] = {"IDL:QelSecurityInternal/X509Certificate:1.0",
                                               "IDL:QelSecurity/X509Certificate:1.0", nullptr};
    static const char *const public_ids[] = {"IDL:QelSecurity/X509Certificate:1.0", nullptr};
    qeltest::register_component("QelSecurityInternal", "X509Certificate", _sk_QelSecurityInternal_X509Certificate,
                                internal_ids);
    qeltest::register_component("QelSecurity", "X509Certificate", _sk_QelSecurity_X509Certificate, public_ids);

    g_folder = std::make_unique<qeltest::ScratchDir>();
    // The script also uses v3_critical and dated_ca, which the pieces in this file do not define;
    // they come from the shared sections. Each piece must open with its own section header and end
    // with a line end, or its settings would fall into the section before it.
    qeltest::write_file(g_folder->file("openssl.cnf"), std::string(kConfigHead) +
                                                           openssl_sections::kCriticalExtension +
                                                           openssl_sections::kDatedCa + kConfigPolicy);
    // In the script an issuer must be made before what it issues, since issue reads the issuer's
    // .pem and .key: ca comes first, and old before byold. The impostor has the same subject as ca
    // but a key of its own, so only a signature check tells them apart. The TBSCertificate is cut
    // out at offset 4 because the outer SEQUENCE header takes four octets (30 82 and two of
    // length) when the content is 256 to 65535 octets long.
    qeltest::write_file(g_folder->file("make.sh"), std::string(kScript));
    // set -e stops the script at the first command that fails, and the generating commands append
    // their errors to openssl.err, which is shown here.
    ASSERT_EQ(g_folder->run("sh make.sh"), 0) << g_folder->capture("cat openssl.err");
    for (const char *name : kNames) ASSERT_FALSE(der(name).empty()) << name;
}

const qeltest::ScratchDir &folder() { return *g_folder; }

std::string file(const std::string &name, const std::string &suffix) { return g_folder->file(name + suffix); }

Bytes der(const std::string &name) { return qeltest::read_file(file(name, ".der")); }

std::string text(const std::string &name) {
    const Bytes bytes = qeltest::read_file(file(name, ".txt"));
    return std::string(bytes.begin(), bytes.end());
}

// Runs in the scratch folder, so commands can name files such as leaf.pem directly. A failure is
// reported with EXPECT because ASSERT cannot be used in a function that returns a value; the
// output is returned even then.
std::string run(const std::string &command) {
    int status = -1;
    std::string out = qeltest::capture_command("cd '" + g_folder->path() + "' && " + command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

void make_component(const char *module, Component *out) {
    int argc = 0;
    CORBA::ORB_ptr orb = CORBA::ORB_init(argc, nullptr);
    const std::string name = std::string("pseudo://cpp/libqelsecsrv/") + module + "/X509Certificate";
    CORBA::Object *object = orb->string_to_object(name.c_str());
    out->internal = QelSecurityInternal_X509Certificate::_narrow(object);
    out->cert = QelSecurity_X509Certificate::_narrow(object);
    // Narrowing yields references of its own, held by out, so the one from string_to_object is
    // given back here.
    CORBA::release(object);
    ASSERT_FALSE(CORBA::is_nil(out->cert.in())) << name;
}

void load_internal(QelSecurityInternal_X509Certificate *internal, const Bytes &bytes) {
    // The entry points into the caller's bytes, which must stay alive until setInternalCertData
    // returns.
    RLX_BUFFER entry{static_cast<uint32_t>(bytes.size()), const_cast<unsigned char *>(bytes.data())};
    const uint32_t handle = qel_handles::add(qel_handles::Kind::kCertificateData, &entry, sizeof entry);
    ASSERT_NE(handle, 0u);
    QelSecurity_OctetSeq octets;
    // The sequence needs its length before to_octets writes through the address of its first
    // element. It carries just the handle, not the certificate.
    octets.length(qel_handles::kWireLength);
    qel_handles::to_octets(handle, &octets[0]);
    // Removes the handle on return and also when setInternalCertData throws. Being declared after
    // entry, it is destroyed before it, so the handle never outlives the entry.
    struct Remove {
        uint32_t handle;
        ~Remove() { qel_handles::remove(handle); }
    } remove{handle};
    internal->setInternalCertData(octets);
}

// A fatal failure only leaves the function it occurs in, so each step is wrapped; otherwise
// loading would go on with a nil reference. The internal module is used because the public one
// does not serve setInternalCertData.
void make_loaded(const Bytes &bytes, Component *out) {
    ASSERT_NO_FATAL_FAILURE(make_component("QelSecurityInternal", out));
    ASSERT_NO_FATAL_FAILURE(load_internal(out->internal.in(), bytes));
}

std::string hex(const uint8_t *bytes, size_t length) { return hex_text::upper(bytes, length); }

std::string hex(const Bytes &bytes) { return hex(bytes.data(), bytes.size()); }

Bytes to_bytes(const uint8_t *data, size_t length) { return Bytes(data, data + length); }

}  // namespace x509cert_test

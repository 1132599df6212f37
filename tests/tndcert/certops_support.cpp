/*
 * Keeps one logged-in token store for the whole process and makes certificates for it with the
 * openssl command line. start_store has to succeed first, because it sets the context that the
 * store helpers pass with their requests. OpensslWork writes a config into its own folder and runs
 * scripts there; tests read the resulting DER and hand it to install. request_new_key goes the
 * other way and gives a request made by the store for openssl to sign.
 */
#include "certops_support.h"

#include "openssl_sections.h"
#include "pkcs11.h"
#include "tclog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace certops_test {

namespace {


// Held by pointer so that the folder is made by start_store and not at program start; it is
// removed when the process ends.
std::unique_ptr<qeltest::ScratchDir> g_token_folder;
int32_t g_context = 0;

// The sections of this suite, then the shared ones, then the policy.
const char kOpensslConfigHead[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "string_mask = default\n"
    "[dn]\n"
    "[v3_ca]\n"
    "basicConstraints = critical,CA:true\n"
    "keyUsage = critical,keyCertSign,cRLSign,digitalSignature\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid:always,issuer:always\n"
    "[v3_ca_keyid]\n"
    "basicConstraints = critical,CA:true\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid:always\n"
    "[v3_ca_pathlen0]\n"
    "basicConstraints = critical,CA:true,pathlen:0\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid:always\n"
    "[v3_leaf]\n"
    "basicConstraints = CA:false\n"
    "keyUsage = digitalSignature,keyEncipherment\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n"
    "[v3_leaf_named]\n"
    "basicConstraints = CA:false\n"
    "authorityKeyIdentifier = keyid:always,issuer:always\n";
const char kOpensslConfigPolicy[] =
    "[any_name]\n"
    "organizationName = optional\n"
    "organizationalUnitName = optional\n"
    "commonName = supplied\n";

// Put before each script. set -e ends the script at the first failing command. key keeps an
// existing file, so a key made beforehand with another size is used by later calls. root takes a
// name, a subject and optionally a section and a serial; issue takes a name, a subject, the CA's
// name, a section and a serial.
const char kHelpers[] =
    "set -e\n"
    "export OPENSSL_CONF=\"$PWD/openssl.cnf\"\n"
    "MD=${MD:-sha1}\n"
    "key() { [ -f \"$1.key\" ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:${2:-1024} "
    "-out \"$1.key\" 2>>openssl.err; }\n"
    "der() { openssl x509 -in \"$1.pem\" -outform DER -out \"$1.der\"; }\n"
    "root() { key \"$1\"; openssl req -new -x509 -key \"$1.key\" -subj \"$2\" -extensions \"${3:-v3_ca}\" "
    "-set_serial \"${4:-1}\" -days 30 -$MD -out \"$1.pem\" 2>>openssl.err; der \"$1\"; }\n"
    "csr() { key \"$1\"; openssl req -new -key \"$1.key\" -subj \"$2\" -out \"$1.csr\" 2>>openssl.err; }\n"
    "issue() { csr \"$1\" \"$2\"; openssl x509 -req -in \"$1.csr\" -CA \"$3.pem\" -CAkey \"$3.key\" "
    "-extfile openssl.cnf -extensions \"$4\" -set_serial \"$5\" -days 30 -$MD -out \"$1.pem\" 2>>openssl.err; "
    "der \"$1\"; }\n"
    "dated() { csr \"$1\" \"$2\"; : > index.txt; echo 1000 > serial.txt; openssl ca -batch -name dated_ca "
    "-cert \"$3.pem\" -keyfile \"$3.key\" -in \"$1.csr\" -out \"$1.pem\" -startdate \"$4\" -enddate \"$5\" "
    "-extfile openssl.cnf -extensions v3_leaf -notext 2>>openssl.err >/dev/null; der \"$1\"; }\n";

}  // namespace

void start_store() {
    static bool started = false;
    static bool failed = false;
    // With repeated runs of the tests this is called again, but the store is started only once per
    // process.
    if (started) {
        ASSERT_FALSE(failed) << "the store did not start in an earlier test";
        return;
    }
    started = true;
    // Set ahead of the work because a failing ASSERT returns at once; only reaching the end clears
    // it.
    failed = true;
    tndcert_test::register_store();
    g_token_folder = std::make_unique<qeltest::ScratchDir>();
    setenv("TNDPKCS11TOKEN", g_token_folder->path().c_str(), 1);
    // Relative paths lead into the token folder from here on, and the log is opened only after the
    // move.
    ASSERT_EQ(chdir(g_token_folder->path().c_str()), 0);
    tndcert_log_open();
    Reply context = call("GetTokenContext", {Value::Str("tndpkcs11"), Value::Str(tndcert_test::kStoreToken)});
    ASSERT_EQ(context.values.size(), 3u) << qeltest::describe(context.values);
    ASSERT_EQ(context.values[0], Value::Bool(true)) << qeltest::describe(context.values);
    g_context = static_cast<int32_t>(context.values[1].integer);
    // The 6 is the length of the PIN before it and has to change with it.
    Reply login =
        call("Login", {Value::Long(g_context), Value::Octets("tandor"), Value::Long(6), Value::Long(CKU_USER)});
    ASSERT_EQ(login.values, (std::vector<Value>{Value::Bool(true), Value::Long(0)})) << qeltest::describe(login.values);
    failed = false;
}

int32_t token_context() { return g_context; }

Reply call(const std::string &operation, const std::vector<Value> &arguments) {
    // The object lives for one call, so what lasts between calls is in the store and g_context.
    qeltest::Object store("QelSecurity/TndCert");
    return store.call(operation, arguments);
}

Installed install(const Bytes &data, int32_t format) {
    // Built from iterators, so zero octets in the DER do not cut it short.
    return tndcert_test::parse_installed(call(
        "InstallCert", {Value::Long(g_context), Value::Octets(std::string(data.begin(), data.end())),
                        Value::Long(format)}));
}

OpensslWork::OpensslWork() {
    qeltest::write_file(dir_.file("openssl.cnf"), std::string(kOpensslConfigHead) +
                                                      openssl_sections::kCriticalExtension +
                                                      openssl_sections::kDatedCa + kOpensslConfigPolicy);
}

int OpensslWork::run(const std::string &script) const {
    // script.sh is replaced each time, but keys, certificates and openssl.err stay, so a later
    // script can use what an earlier one made.
    qeltest::write_file(dir_.file("script.sh"), std::string(kHelpers) + script + "\n");
    const int status = dir_.run("bash script.sh");
    if (status != 0) {
        const Bytes log = read("openssl.err");
        ADD_FAILURE() << "openssl fixtures failed:\n" << std::string(log.begin(), log.end());
    }
    return status;
}

std::string OpensslWork::capture(const std::string &command, int *status) const {
    // The semicolon makes the status that of the command itself. The shell helpers are not defined
    // here, and no failure is recorded, so the caller has to check status.
    return qeltest::capture_command(
        "cd '" + dir_.path() + "' && export OPENSSL_CONF=\"$PWD/openssl.cnf\"; " + command, status);
}

std::string request_new_key(const std::string &label, bool sensitive, const std::string &tag) {
    std::vector<Value> args = {Value::Long(g_context), Value::Long(512)};
    // The flag goes between the key size and the label, and only GenCertRequest__1 takes it; the
    // name chosen below has to agree.
    if (sensitive) args.push_back(Value::Bool(true));
    args.push_back(Value::Str(label));
    const std::string members[] = {"Key Holder", "holder-" + tag, "holder@example.test", "Key Org", "Key Unit",
                                   "Town", "State", "DE", "", "Admin", "+49 30 " + tag};
    for (const std::string &member : members) args.push_back(Value::Str(member));
    Reply request = call(sensitive ? "GenCertRequest__1" : "GenCertRequest", args);
    if (request.values.size() != 3 || !(request.values[0] == Value::Bool(true))) {
        ADD_FAILURE() << label << ": " << qeltest::describe(request.values);
        return {};
    }
    return request.values[1].bytes;
}

std::vector<std::string> labels(const std::string &operation) {
    Reply r = call(operation, {Value::Long(g_context)});
    std::vector<std::string> out;
    if (r.values.size() < 3 || !(r.values[0] == Value::Bool(true))) {
        ADD_FAILURE() << operation << ": " << qeltest::describe(r.values);
        return out;
    }
    // Labels start at the third value and the last value is not one: a reply of five values gives
    // the labels at 2 and 3, one of three gives none.
    for (size_t i = 2; i + 1 < r.values.size(); ++i) out.push_back(r.values[i].bytes);
    return out;
}

bool listed(const std::string &operation, const std::string &label) {
    // A failed listing also answers false here, but labels has recorded a failure by then.
    const std::vector<std::string> all = labels(operation);
    return std::find(all.begin(), all.end(), label) != all.end();
}

Bytes with_broken_signature(Bytes der) {
    // A certificate's DER ends with its signature, so flipping the last bit spoils only that and
    // leaves all lengths right.
    if (!der.empty()) der.back() ^= 0x01;
    return der;
}

}  // namespace certops_test

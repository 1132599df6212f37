// ExportPKCS12CertAndKey, SetPrivateKeySensitivity and
// GetAvailablePbeAlgorithms through the registrar and dispatch; what the
// export writes is read by the openssl command line and by our own import.
#include "pkcs12_support.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace certops_test;
using namespace pkcs12_test;

// Exports certificates and keys from the token as PFX data and checks the result from outside,
// with the openssl command line, and from inside, by importing it again. install_chain puts a
// root, an intermediate and a leaf with its key on the token; a test then fills an ExportRequest,
// and export_pfx turns it into the call and folds the reply into an Exported. Each test that needs
// a key installs a chain under a label of its own, so the tests don't meet each other's objects.
// An err of -1 means the reply did not have the expected shape.
struct Exported {
    bool ok = false;
    Bytes pfx;
    int32_t err = -1;
};

// The defaults describe a plain export that succeeds: key and chain, one password, algorithm codes
// 1 and 4. A test changes only the fields it is about.
struct ExportRequest {
    std::string label;
    bool with_key = true;
    bool with_chain = true;
    int32_t key_algorithm = 1;
    int32_t cert_algorithm = 4;
    int32_t enc_iterations = 2048;
    int32_t mac_iterations = 2048;
    bool separate = false;
    // Protects the MAC, and with separate false the encryption too; privacy then plays no part.
    std::string integrity = "pw";
    std::string privacy;
    // 0 stands for the current token reference, looked up when the call is made, so a reference of
    // 0 itself can't be sent through export_pfx.
    int32_t ref = 0;
};

Exported export_pfx(const ExportRequest &q) {
    // The eleven arguments are matched by position. The two passwords, the two flags and the four
    // numbers have neighbours of the same type, so a swap would not show as a type error.
    Reply r = call("ExportPKCS12CertAndKey",
                   {Value::Long(q.ref ? q.ref : token_context()), Value::Bool(q.separate), Value::Octets(q.integrity),
                    Value::Octets(q.privacy), Value::Str(q.label), Value::Bool(q.with_key), Value::Bool(q.with_chain),
                    Value::Long(q.key_algorithm), Value::Long(q.cert_algorithm), Value::Long(q.enc_iterations),
                    Value::Long(q.mac_iterations)});
    Exported out;
    EXPECT_EQ(r.status, 0);
    // The status check above does not stop the function, and an exception reply may hold no such
    // values. The shape is therefore tested before indexing, and the caller gets ok false and err
    // -1.
    if (r.values.size() != 3 || r.values[1].type != ORV_T_OCTET_SEQ) {
        ADD_FAILURE() << qeltest::describe(r.values);
        return out;
    }
    out.ok = r.values[0].integer != 0;
    out.pfx.assign(r.values[1].bytes.begin(), r.values[1].bytes.end());
    out.err = static_cast<int32_t>(r.values[2].integer);
    return out;
}

// The operations used here put their error code last, whatever comes before it, so the position is
// counted from the end. -1 marks a reply without values.
int32_t error_of(const Reply &r) { return r.values.empty() ? -1 : static_cast<int32_t>(r.values.back().integer); }

class TndCertPkcs12Export : public qeltest::SharedSetUpTest<TndCertPkcs12Export> {
public:
    // No test starts the store itself; all rely on this having run before they ask for
    // token_context().
    static void PrepareSuite() { start_store(); }

protected:
    // A root, an intermediate and a leaf with its key on the token, the
    // key exportable; the leaf's label is name.
    void install_chain(const std::string &name) {
        // The leaf is signed by the intermediate and the intermediate by the root; both CA
        // certificates travel in the PFX through -certfile. -name sets the friendly name that
        // becomes the label on the token. name goes unquoted into file names and shell commands,
        // so it must be a plain word.
        ASSERT_EQ(work_.run("root " + name + "_root '/O=Export/CN=" + name + " root'\n"
                            "issue " + name + "_ca '/O=Export/CN=" + name + " ca' " + name + "_root v3_ca 2\n"
                            "issue " + name + " '/O=Export/CN=" + name + "' " + name + "_ca v3_leaf 3\n"
                            "cat " + name + "_ca.pem " + name + "_root.pem > " + name + "_chain.pem\n"
                            "openssl pkcs12 -export -legacy -in " + name + ".pem -inkey " + name + ".key -certfile " +
                            name + "_chain.pem -name " + name + " -passout pass:in -out " + name + "_in.p12"),
                  0);
        const Bytes pfx = work_.read(name + "_in.p12");
        // The PFX was written with the single password "in", so it is given for both the integrity
        // and the privacy password.
        Reply r = call("ImportPKCS12CertAndKey",
                       {Value::Long(token_context()), Value::Octets(std::string(pfx.begin(), pfx.end())),
                        Value::Bool(true), Value::Bool(false), Value::Octets("in"), Value::Octets("in")});
        ASSERT_FALSE(r.values.empty());
        ASSERT_EQ(r.values[0], Value::Bool(true)) << qeltest::describe(r.values);
    }

    // openssl's reading of a PFX file with one password.
    std::string openssl_info(const std::string &file, const std::string &password, const std::string &options,
                             int *status) {
        // -legacy lets openssl read the old RC2 and RC4 algorithms. options is pasted in as shell
        // text and may hold a pipe; the redirection and the status then belong to the last command
        // of the pipe. Without a pipe, the -info lines that openssl writes to standard error are
        // captured too.
        return work_.capture("openssl pkcs12 -legacy -in " + file + " -passin pass:" + password + " " + options +
                                 " 2>&1",
                             status);
    }

    OpensslWork work_;
};

TEST_F(TndCertPkcs12Export, OpensslReadsTheSuitesCountsNamesAndAMatchingKey) {
    install_chain("exp");
    // Indexed by the algorithm code of the request. Codes 0 and 2 have no name, and no case below
    // uses them.
    const char *const kNames[] = {"", "pbeWithSHA1And3-KeyTripleDES-CBC", "", "pbeWithSHA1And128BitRC2-CBC",
                                  "pbeWithSHA1And40BitRC2-CBC", "pbeWithSHA1And128BitRC4", "pbeWithSHA1And40BitRC4"};
    struct Case {
        // Each of the codes 1, 3, 4, 5 and 6 appears once for the key and once for the
        // certificates. Unequal counts, such as 700 and 1500, would expose the encryption and MAC
        // counts being swapped.
        int32_t key_algorithm, cert_algorithm, enc_iterations, mac_iterations;
    } cases[] = {{1, 4, 700, 1500}, {3, 5, 1, 1}, {4, 6, 2048, 2048}, {5, 1, 3, 9}, {6, 3, 2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.key_algorithm) + "/" + std::to_string(c.cert_algorithm));
        ExportRequest q;
        q.label = "exp";
        q.key_algorithm = c.key_algorithm;
        q.cert_algorithm = c.cert_algorithm;
        q.enc_iterations = c.enc_iterations;
        q.mac_iterations = c.mac_iterations;
        Exported e = export_pfx(q);
        ASSERT_TRUE(e.ok) << e.err;
        qeltest::write_file(work_.file("out.p12"), e.pfx);

        int status = -1;
        const std::string info = openssl_info("out.p12", "pw", "-info -nodes", &status);
        ASSERT_EQ(status, 0) << info;
        // The newline ends the number: without it, a count of 1 would also be found in "Iteration
        // 1500".
        EXPECT_NE(info.find("MAC: sha1, Iteration " + std::to_string(c.mac_iterations) + "\n"), std::string::npos)
            << info;
        EXPECT_NE(info.find(std::string("Shrouded Keybag: ") + kNames[c.key_algorithm] + ", Iteration " +
                            std::to_string(c.enc_iterations) + "\n"),
                  std::string::npos)
            << info;
        EXPECT_NE(info.find(std::string("PKCS7 Encrypted data: ") + kNames[c.cert_algorithm] + ", Iteration " +
                            std::to_string(c.enc_iterations) + "\n"),
                  std::string::npos)
            << info;
        EXPECT_NE(info.find("friendlyName: exp\n"), std::string::npos) << info;
        // The two CA certificates are exported under numbered names, not under their token labels;
        // only the leaf keeps the label asked for.
        EXPECT_NE(info.find("friendlyName: CA: 1\n"), std::string::npos) << info;
        EXPECT_NE(info.find("friendlyName: CA: 2\n"), std::string::npos) << info;
        EXPECT_NE(info.find("localKeyID:"), std::string::npos) << info;

        // The modulus ties the pieces together: the exported key, the exported leaf and the
        // certificate file made at the start must all show the same one. -clcerts leaves out the
        // CA certificates, so the leaf is the one compared.
        const std::string key_modulus =
            openssl_info("out.p12", "pw", "-nodes -nocerts | openssl rsa -modulus -noout", &status);
        EXPECT_EQ(status, 0) << key_modulus;
        const std::string cert_modulus =
            openssl_info("out.p12", "pw", "-nokeys -clcerts | openssl x509 -modulus -noout", &status);
        EXPECT_EQ(status, 0) << cert_modulus;
        EXPECT_EQ(key_modulus, work_.capture("openssl x509 -in exp.pem -modulus -noout"));
        EXPECT_EQ(cert_modulus, key_modulus);
    }
}

TEST_F(TndCertPkcs12Export, WithoutChainOrKey) {
    install_chain("lone");
    ExportRequest q;
    q.label = "lone";
    // The leaf certificate is exported even with both flags off; the flags only add the key and
    // the CAs.
    q.with_chain = false;
    q.with_key = false;
    q.privacy = "ignored";  // one password: the integrity password serves
    Exported e = export_pfx(q);
    ASSERT_TRUE(e.ok) << e.err;
    qeltest::write_file(work_.file("lone.p12"), e.pfx);
    int status = -1;
    const std::string info = openssl_info("lone.p12", "pw", "-info -nodes", &status);
    ASSERT_EQ(status, 0) << info;
    EXPECT_EQ(info.find("Shrouded Keybag"), std::string::npos) << info;
    // The label is not written as a friendly name in this export, though the local key identifier
    // still is.
    EXPECT_EQ(info.find("friendlyName"), std::string::npos) << info;
    EXPECT_NE(info.find("localKeyID:"), std::string::npos) << info;
    EXPECT_EQ(info.find("PKCS7 Data"), std::string::npos) << info;  // one encryptedData ContentInfo only
    const std::string certs = openssl_info("lone.p12", "pw", "-nokeys | openssl x509 -noout -subject", &status);
    EXPECT_NE(certs.find("CN = lone"), std::string::npos) << certs;
}

// Separate passwords, read back by our own import after the objects were
// removed; two exports of the same objects differ in their salts.
TEST_F(TndCertPkcs12Export, SeparatePasswordsRoundTrip) {
    install_chain("trip");
    ExportRequest q;
    q.label = "trip";
    q.separate = true;
    q.integrity = "mac password";
    q.privacy = "encryption password";
    q.cert_algorithm = 3;
    // Both exports are made while the key is still on the token, since the deletion below removes
    // it.
    Exported first = export_pfx(q);
    Exported second = export_pfx(q);
    ASSERT_TRUE(first.ok) << first.err;
    ASSERT_TRUE(second.ok) << second.err;
    EXPECT_NE(first.pfx, second.pfx);

    // The modulus and the token's state are recorded before the deletion, so that the end of the
    // test can show the same key came back and nothing else changed.
    const Bytes modulus = attribute(private_key("trip"), CKA_MODULUS);
    const std::vector<std::string> before = token_state();
    Reply removed = call("DeleteCertAndPrivateKey", {Value::Long(token_context()), Value::Str("trip")});
    ASSERT_EQ(error_of(removed), 0) << qeltest::describe(removed.values);
    // The CAs stay: the import finds them present and skips them.
    Reply wrong = call("ImportPKCS12CertAndKey",
                       {Value::Long(token_context()), Value::Octets(std::string(first.pfx.begin(), first.pfx.end())),
                        Value::Bool(true), Value::Bool(false), Value::Octets("encryption password"),
                        Value::Octets("encryption password")});
    // The encryption password is given in both places, so the MAC check is what fails, with error
    // 50. The data is the same as in the import that succeeds next.
    EXPECT_EQ(error_of(wrong), 50);
    Reply r = call("ImportPKCS12CertAndKey",
                   {Value::Long(token_context()), Value::Octets(std::string(first.pfx.begin(), first.pfx.end())),
                    Value::Bool(true), Value::Bool(false), Value::Octets("mac password"),
                    Value::Octets("encryption password")});
    // The count of 1 covers the leaf alone.
    EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(true), Value::Count(1), Value::Str("trip"), Value::Long(0)}))
        << qeltest::describe(r.values);
    EXPECT_EQ(attribute(private_key("trip"), CKA_MODULUS), modulus);
    EXPECT_EQ(token_state(), before);
}

// The defaults repeat those of ExportRequest, so a case in the table below names only the values
// up to the one it changes.
ExportRequest request(const std::string &label, int32_t key_algorithm = 1, int32_t cert_algorithm = 4,
                      int32_t enc_iterations = 2048, int32_t mac_iterations = 2048) {
    ExportRequest q;
    q.label = label;
    q.key_algorithm = key_algorithm;
    q.cert_algorithm = cert_algorithm;
    q.enc_iterations = enc_iterations;
    q.mac_iterations = mac_iterations;
    return q;
}

TEST_F(TndCertPkcs12Export, RefusedRequests) {
    install_chain("bad");
    ASSERT_EQ(work_.run("root nokey '/O=Export/CN=nokey'"), 0);
    // A CA certificate installed without its key, to tell a label with no key (114) from a label
    // that does not exist (24).
    const Installed lone_ca = install(work_.read("nokey.der"));
    ASSERT_TRUE(lone_ca.ok);
    // The certificate code is checked even when no key is asked for, and in the next request even
    // when only the leaf would be exported.
    ExportRequest without_key = request("bad", 1, 7);
    without_key.with_key = false;
    ExportRequest without_anything = request("bad", 1, 0);
    without_anything.with_key = without_anything.with_chain = false;
    ExportRequest no_privacy = request("bad");
    no_privacy.separate = true;
    ExportRequest no_password = request("bad");
    no_password.integrity.clear();
    ExportRequest stale = request("bad");
    // One more than the valid reference is used as a number that no longer names a token session.
    stale.ref = token_context() + 1;
    // Each request breaks one rule and is otherwise acceptable, so the error code points at that
    // rule. A count of 0 and a count of 1000001 are refused with different codes, 399 and 53, for
    // the encryption and the MAC count alike.
    struct Case {
        const char *name;
        ExportRequest q;
        int32_t err;
    } cases[] = {
        {"key code 2", request("bad", 2, 4), 47},
        {"certificate code 7", without_key, 47},
        {"certificate code 0", without_anything, 47},
        {"count above the bound", request("bad", 1, 4, 1000001), 53},
        {"MAC count above the bound", request("bad", 1, 4, 2048, 1000001), 53},
        {"encryption count 0", request("bad", 1, 4, 0), 399},
        {"MAC count 0", request("bad", 1, 4, 2048, 0), 399},
        {"no privacy password", no_privacy, 25},
        {"no password", no_password, 25},
        {"unknown label", request("nothing here"), 24},
        {"no key on the token", request(lone_ca.label), 114},
        {"stale reference", stale, 1},
    };
    for (const Case &c : cases) {
        Exported e = export_pfx(c.q);
        EXPECT_FALSE(e.ok) << c.name;
        // A refusal must hand back no data. A malformed reply would also leave ok false and pfx
        // empty, so the error code below is what proves a real refusal.
        EXPECT_TRUE(e.pfx.empty()) << c.name;
        EXPECT_EQ(e.err, c.err) << c.name;
    }
}

TEST_F(TndCertPkcs12Export, SensitiveKeysNoLongerExport) {
    install_chain("hide");
    ExportRequest q;
    q.label = "hide";
    // Shows that the key can be exported at first, so the later refusal comes from the change of
    // sensitivity.
    ASSERT_TRUE(export_pfx(q).ok);
    Reply set = call("SetPrivateKeySensitivity", {Value::Long(token_context()), Value::Str("hide")});
    EXPECT_EQ(set.values, (std::vector<Value>{Value::Bool(true), Value::Long(0)})) << qeltest::describe(set.values);
    // One call changes two attributes: the key becomes sensitive and also stops being extractable.
    EXPECT_EQ(attribute(private_key("hide"), CKA_SENSITIVE), Bytes{CK_TRUE});
    EXPECT_EQ(attribute(private_key("hide"), CKA_EXTRACTABLE), Bytes{CK_FALSE});
    Exported e = export_pfx(q);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.err, 121);
    q.with_key = false;
    EXPECT_TRUE(export_pfx(q).ok);  // the certificates still go

    Reply unknown = call("SetPrivateKeySensitivity", {Value::Long(token_context()), Value::Str("no such key")});
    // An unknown label gives 37 here, where the export answers 24; a stale reference gives 1 in
    // both.
    EXPECT_EQ(unknown.values, (std::vector<Value>{Value::Bool(false), Value::Long(37)}));
    Reply stale = call("SetPrivateKeySensitivity", {Value::Long(token_context() + 1), Value::Str("hide")});
    EXPECT_EQ(stale.values, (std::vector<Value>{Value::Bool(false), Value::Long(1)}));
}

TEST_F(TndCertPkcs12Export, AvailablePbeAlgorithmsAnswerWithoutAToken) {
    // A valid reference, zero and a stale one must all give the same list: a count of 5, the codes
    // 1, 3, 4, 5 and 6, then error 0. Code 2 is missing, in line with its refusal as a key
    // algorithm above.
    for (int32_t ref : {token_context(), 0, token_context() + 1}) {
        Reply r = call("GetAvailablePbeAlgorithms", {Value::Long(ref)});
        EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(true), Value::Count(5), Value::Long(1), Value::Long(3),
                                                Value::Long(4), Value::Long(5), Value::Long(6), Value::Long(0)}))
            << qeltest::describe(r.values);
    }
}

}  // namespace

// Chain building and verification through the registrar and dispatch, on
// certificates made by the openssl command line, whose own verdict
// (openssl verify) is the reference.
#include "certops_support.h"
#include "issuer_chains.h"
#include "pkcs11.h"
#include "suite_setup.h"
#include "tcengine.h"
#include "tctoken.h"
#include "tcverify.h"
#include "x509.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace certops_test;

const char kSuccess[] = "Verification successful";
const char kExpired[] = "Certificate has expired.";
const char kInvalid[] = "Certificate chain is invalid.";
const char kIncomplete[] = "Certificate chain is incomplete";
const char kTooLong[] = "Certificate chain too long";
const char kPathLen[] = "Certificate chain - CA certificate pathlen constraint check failed.";
const char kCritical[] = "Certificate has unsupported critical extensions.";

struct Verdict {
    bool ok = false;
    std::string text;
    int32_t err = -1;
};

std::ostream &operator<<(std::ostream &out, const Verdict &v) {
    return out << (v.ok ? "true" : "false") << ", \"" << v.text << "\", " << v.err;
}

bool operator==(const Verdict &a, const Verdict &b) { return a.ok == b.ok && a.text == b.text && a.err == b.err; }

// Replaces the certificate object of the label by one that differs only in
// its CKA_VALUE (which the token does not let change).
void replace_value(const std::string &label, const Bytes &value) {
    TcEngineLock lock;
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cert_class, sizeof cert_class},
                             {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    ASSERT_EQ(f->C_FindObjectsInit(session, search, 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(session, &object, 1, &count), CKR_OK);
    f->C_FindObjectsFinal(session);
    ASSERT_EQ(count, 1u) << label;

    const CK_ATTRIBUTE_TYPE kept[] = {CKA_CLASS,  CKA_CERTIFICATE_TYPE, CKA_TOKEN,      CKA_SUBJECT, CKA_ID,
                                      CKA_ISSUER, CKA_SERIAL_NUMBER,    CKA_MODIFIABLE, CKA_PRIVATE, CKA_LABEL};
    std::vector<Bytes> values;
    std::vector<CK_ATTRIBUTE> templ;
    for (CK_ATTRIBUTE_TYPE type : kept) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        ASSERT_EQ(f->C_GetAttributeValue(session, object, &a, 1), CKR_OK) << type;
        values.emplace_back(a.ulValueLen);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        CK_ATTRIBUTE a{kept[i], values[i].data(), values[i].size()};
        ASSERT_EQ(f->C_GetAttributeValue(session, object, &a, 1), CKR_OK) << kept[i];
        templ.push_back(a);
    }
    templ.push_back({CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()});
    ASSERT_EQ(f->C_DestroyObject(session, object), CKR_OK);
    ASSERT_EQ(f->C_CreateObject(session, templ.data(), templ.size(), &object), CKR_OK);
}

class TndCertVerify : public qeltest::SharedSetUpTest<TndCertVerify> {
public:
    static void PrepareSuite() { start_store(); }

protected:
    static Verdict verify(const std::string &label, int32_t ref = 0) {
        Reply r = call("VerifyCert", {Value::Long(ref ? ref : token_context()), Value::Str(label)});
        Verdict v;
        EXPECT_EQ(r.status, 0);
        if (r.values.size() != 3 || r.values[0].type != ORV_T_BOOLEAN || r.values[1].type != ORV_T_STRING ||
            r.values[2].type != ORV_T_LONG) {
            ADD_FAILURE() << qeltest::describe(r.values);
            return v;
        }
        v.ok = r.values[0].integer != 0;
        v.text = r.values[1].bytes;
        v.err = static_cast<int32_t>(r.values[2].integer);
        return v;
    }
    // Installs NAME.der from the work folder and returns its label.
    static std::string installed(const OpensslWork &work, const std::string &name) {
        const Installed result = install(work.read(name + ".der"));
        EXPECT_TRUE(result.ok) << name << " error " << result.err;
        return result.label;
    }
};

TEST_F(TndCertVerify, AgreesWithOpensslVerify) {
    OpensslWork work;
    ASSERT_EQ(work.run("root vroot '/O=Verify Org/CN=Verify Root'\n"
                       "issue vinter '/O=Verify Org/CN=Verify Intermediate' vroot v3_ca 2\n"
                       "issue valid '/O=Verify Leaves/CN=valid' vinter v3_leaf 3\n"
                       "dated expired '/O=Verify Leaves/CN=expired' vinter 20200101000000Z 20210101000000Z\n"
                       "dated future '/O=Verify Leaves/CN=future' vinter 20990101000000Z 20991231000000Z\n"
                       "issue badsig '/O=Verify Leaves/CN=badsig' vinter v3_leaf 4\n"
                       "issue eeissued '/O=Verify Leaves/CN=eeissued' valid v3_leaf 5\n"
                       "issue critical '/O=Verify Leaves/CN=critical' vinter v3_critical 6\n"
                       "root proot '/O=Pathlen Org/CN=Pathlen Root' v3_ca_pathlen0\n"
                       "issue pinter '/O=Pathlen Org/CN=Pathlen Intermediate' proot v3_ca 2\n"
                       "issue pleaf '/O=Verify Leaves/CN=pathlen leaf' pinter v3_leaf 3\n"
                       "issue binter '/O=Verify Org/CN=Broken Intermediate' vroot v3_ca 7\n"
                       "issue bleaf '/O=Verify Leaves/CN=under broken' binter v3_leaf 8\n"
                       "cat vinter.pem valid.pem > vinter-valid.pem"),
              0);
    // A leaf whose own signature is broken, and a good leaf under an
    // intermediate whose signature by the root is broken.
    for (const char *name : {"badsig", "binter"}) {
        const std::string n(name);
        qeltest::write_file(work.file(n + ".der"), with_broken_signature(work.read(n + ".der")));
        ASSERT_EQ(work.run("openssl x509 -inform DER -in " + n + ".der -out " + n + ".pem"), 0);
    }

    std::map<std::string, std::string> labels;
    for (const char *name : {"vroot", "vinter", "proot", "pinter", "binter"}) labels[name] = installed(work, name);

    const struct {
        const char *name;
        const char *anchor;
        const char *untrusted;
        const char *openssl_error;  // null: openssl verifies it
        bool ok;
        const char *text;
        int32_t err;
    } cases[] = {
        {"valid", "vroot", "vinter.pem", nullptr, true, kSuccess, 0},
        {"vinter", "vroot", "vinter.pem", nullptr, true, kSuccess, 0},
        {"expired", "vroot", "vinter.pem", "certificate has expired", true, kExpired, 0},
        {"future", "vroot", "vinter.pem", "certificate is not yet valid", true, kExpired, 0},
        {"badsig", "vroot", "vinter.pem", "certificate signature failure", false, kInvalid, 33},
        {"bleaf", "vroot", "binter.pem", "certificate signature failure", false, kInvalid, 33},
        {"eeissued", "vroot", "vinter-valid.pem", "invalid CA certificate", true, kPathLen, 0},
        {"critical", "vroot", "vinter.pem", "unhandled critical extension", true, kCritical, 0},
        {"pleaf", "proot", "pinter.pem", "path length constraint exceeded", true, kPathLen, 0},
    };
    for (const auto &c : cases) {
        int status = -1;
        const std::string said = work.capture(std::string("openssl verify -auth_level 0 -partial_chain -CAfile ") +
                                                  c.anchor + ".pem -untrusted " + c.untrusted + " " + c.name +
                                                  ".pem 2>&1",
                                              &status);
        if (c.openssl_error) {
            EXPECT_NE(status, 0) << c.name << ": " << said;
            EXPECT_NE(said.find(c.openssl_error), std::string::npos) << c.name << ": " << said;
        } else {
            EXPECT_EQ(status, 0) << c.name << ": " << said;
        }

        if (!labels.count(c.name)) labels[c.name] = installed(work, c.name);
        const Verdict v = verify(labels[c.name]);
        EXPECT_EQ(v.ok, c.ok) << c.name << ": " << v;
        EXPECT_EQ(v.text, c.text) << c.name << ": " << v;
        EXPECT_EQ(v.err, c.err) << c.name << ": " << v;
    }

    // Trust plays no part: the same verdict with the root trusted.
    Reply trusted =
        call("ModifyCATrustInfo", {Value::Long(token_context()), Value::Str(labels["vroot"]), Value::Long(1)});
    ASSERT_EQ(trusted.values, (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
    EXPECT_EQ(verify(labels["valid"]).text, kSuccess);
    EXPECT_EQ(verify(labels["expired"]).text, kExpired);

    // The extension check of one certificate: a basicConstraints put in
    // twice (by tests/pki/ber_forms.py, signed again by the issuer) makes it
    // invalid, beside an unsupported critical extension too, as openssl
    // verify refuses both certificates put in twice before anything else.
    const std::string tool = "python3 '" + std::string(QEL_SOURCE_DIR) + "/tests/pki/ber_forms.py' ";
    for (const auto &[name, issuer] : {std::pair{"critical", "vinter"}, std::pair{"vroot", "vroot"}}) {
        const std::string twice = std::string(name) + "-twice";
        ASSERT_EQ(work.run(tool + name + ".der " + twice + ".der 0.7.0=insert:30090603551d1304023000 --sign " +
                           issuer + ".key\nopenssl x509 -inform DER -in " + twice + ".der -out " + twice + ".pem"),
                  0)
            << name;
        const std::string anchor = name == std::string("vroot") ? twice : "vroot";
        int status = -1;
        const std::string said = work.capture("openssl verify -auth_level 0 -CAfile " + anchor +
                                                  ".pem -untrusted vinter.pem " + twice + ".pem 2>&1",
                                              &status);
        EXPECT_NE(status, 0) << twice << ": " << said;
        EXPECT_NE(said.find("invalid certificate"), std::string::npos) << twice << ": " << said;
    }
    for (const auto &[name, expected] : {std::pair{"critical", -6977}, std::pair{"critical-twice", -6986},
                                         std::pair{"vroot", 0}, std::pair{"vroot-twice", -6986}}) {
        const Bytes der = work.read(std::string(name) + ".der");
        const ASNBuffer item{static_cast<uint32_t>(der.size()), const_cast<uint8_t *>(der.data()), 0};
        X509CertificateData record{};
        ASSERT_EQ(X509ParseCertificateData(&item, &record), 0) << name;
        X509CertificateData *chain[1] = {&record};
        EXPECT_EQ(tc__checkCriticalExtensions(chain, 1), expected) << name;
        X509FreeCertificateData(&record);
    }
}

// The chains of the rule of who may issue and of the extension rules, each
// installed whole: the leaf verifies exactly where openssl verify (with the
// root trusted) accepts its chain (but for a critical nameConstraints,
// refused unread), and else fails with the pathlen
// constraint text, the unsupported critical extension text, or (for an
// extension twice) the invalid chain text.
TEST_F(TndCertVerify, WhoMayIssueAgreesWithOpensslVerify) {
    std::vector<qeltest::IssuerChain> chains = qeltest::issuer_chains();
    const std::vector<qeltest::IssuerChain> &extensions = qeltest::extension_chains();
    ASSERT_FALSE(chains.empty());
    ASSERT_FALSE(extensions.empty());
    chains.insert(chains.end(), extensions.begin(), extensions.end());
    for (const qeltest::IssuerChain &chain : chains) {
        SCOPED_TRACE(chain.name);
        EXPECT_EQ(chain.accepted != chain.departs, chain.opensslStatus == 0) << chain.opensslSaid;
        if (!chain.accepted && !chain.departs) {
            EXPECT_NE(chain.opensslSaid.find(chain.opensslError), std::string::npos) << chain.opensslSaid;
        }

        std::string leaf;
        for (const Bytes &cert : chain.certs) {
            const Installed installed = install(cert);
            ASSERT_TRUE(installed.ok) << installed.err;
            leaf = installed.label;
        }
        const Verdict v = verify(leaf);
        const char *refusal = chain.storeRefusal ? chain.storeRefusal : kPathLen;
        EXPECT_TRUE(v == (chain.accepted ? Verdict{true, kSuccess, 0} : Verdict{true, refusal, 0})) << v;
    }
}

// A CA's key rollover (its new key under its name, signed by the old) is
// never taken as its own issuer, also where other certificates carry the
// name: alone on the token its chain ends at it and the root's signature
// check refuses it; beside a certificate of the name whose key did not sign
// it, that one's signature check refuses it; beside the old key's root it
// verifies.  Each certificate joins the token in the order of the rows, so
// that the rollover comes first in the token's search.
TEST_F(TndCertVerify, NoCertificateIsItsOwnIssuer) {
    OpensslWork work;
    ASSERT_EQ(work.run("root oldkey '/O=Rollover Org/CN=Rollover CA'\n"
                       "issue rekey '/O=Rollover Org/CN=Rollover CA' oldkey v3_ca_keyid 2\n"
                       "root other '/O=Rollover Org/CN=Rollover CA' v3_ca 3\n"
                       "cat other.pem oldkey.pem > both.pem"),
              0);
    const std::string rekey = installed(work, "rekey");
    const struct {
        const char *joins;    // the certificate installed before the verification, or null
        const char *anchors;  // what openssl verify trusts, or null when it is not asked
        Verdict expected;
    } cases[] = {
        {nullptr, nullptr, {false, kInvalid, 33}},
        {"other", "other.pem", {false, kInvalid, 33}},
        {"oldkey", "both.pem", {true, kSuccess, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.joins ? c.joins : "alone");
        if (c.joins) installed(work, c.joins);
        const Verdict v = verify(rekey);
        EXPECT_TRUE(v == c.expected) << v;
        if (!c.anchors) continue;
        int status = -1;
        const std::string said = work.capture(
            std::string("openssl verify -auth_level 0 -CAfile ") + c.anchors + " rekey.pem 2>&1", &status);
        EXPECT_EQ(status == 0, c.expected.ok) << said;
    }
}

TEST_F(TndCertVerify, RootWhoseSelfSignatureFailsDoesNotVerify) {
    OpensslWork work;
    ASSERT_EQ(work.run("root broot '/O=Broken Root Org/CN=Broken Root'\n"
                       "issue bleaf '/O=Verify Leaves/CN=under broken root' broot v3_leaf 7"),
              0);
    const Installed root = install(with_broken_signature(work.read("broot.der")));
    ASSERT_TRUE(root.ok) << root.err;
    const Verdict top = verify(root.label);
    EXPECT_FALSE(top.ok) << top;
    EXPECT_EQ(top.text, kInvalid);
    EXPECT_EQ(top.err, 33);
    const Verdict leaf = verify(installed(work, "bleaf"));
    EXPECT_FALSE(leaf.ok) << leaf;
    EXPECT_EQ(leaf.text, kInvalid);
    EXPECT_EQ(leaf.err, 33);
}

TEST_F(TndCertVerify, CertificatesChangedIntoAnotherEncodingDoNotVerify) {
    // Hand changes by tests/pki/ber_forms.py ("IN OUT PATH=FORM [--sign KEY]").
    const std::string tool = "python3 '" + std::string(QEL_SOURCE_DIR) + "/tests/pki/ber_forms.py' ";
    // fblank has an empty subject (30 00); fleaf, CA:false, an empty SEQUENCE
    // as its basicConstraints value; frdn an empty RDN (31 00) put first into
    // its subject and signed again by openssl.
    OpensslWork work;
    ASSERT_EQ(work.run("root froot '/O=Form Org/CN=Form Root'\n"
                       "issue fblank / froot v3_leaf 2\n"
                       "issue fleaf '/O=Verify Leaves/CN=form leaf' froot v3_leaf 3\n"
                       "issue fother '/O=Verify Leaves/CN=form rdn' froot v3_leaf 4\n"
                       "issue fnon '/O=Verify Leaves/CN=form not DER' froot v3_leaf 5\n" +
                       tool + "fother.der frdn.der 0.5=insert:3100 --sign froot.key"),
              0);
    installed(work, "froot");

    const Verdict verifies{true, kSuccess, 0};
    const Verdict unreadable{true, kInvalid, 0};  // the chain ends before its first certificate
    const Verdict not_signed{false, kInvalid, 33};
    const struct {
        const char *original;
        const char *edit;
        bool installs;  // else error 29
        Verdict verdict;
    } cases[] = {
        // Primitive SEQUENCE and SET, whose contents the DER writer drops.
        {"fblank", "0.5=primitive:414243", false, unreadable},
        {"fleaf", "0.7.0.0.1.*=primitive:414243", false, unreadable},
        {"frdn", "0.5.0=primitive:4142", false, unreadable},
        // BER forms that the DER writer turns back into the octets signed.
        {"fnon", "0=long", true, not_signed},
        {"fnon", "0.5=indefinite", true, not_signed},
        {"fnon", "0.5=hightag", true, not_signed},
        {"fnon", "0.5.1.0.1=split", true, not_signed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.original) + " " + c.edit);
        ASSERT_EQ(work.run(tool + c.original + ".der changed.der " + c.edit), 0);
        const Bytes changed = work.read("changed.der");

        const Installed original = install(work.read(std::string(c.original) + ".der"));
        ASSERT_TRUE(original.ok) << original.err;
        Verdict v = verify(original.label);
        EXPECT_TRUE(v == verifies) << v;
        ASSERT_NO_FATAL_FAILURE(replace_value(original.label, changed));
        v = verify(original.label);
        EXPECT_TRUE(v == c.verdict) << v;
        ASSERT_EQ(call("DeleteCert", {Value::Long(token_context()), Value::Str(original.label)}).values,
                  (std::vector<Value>{Value::Bool(true), Value::Long(0)}));

        const Installed again = install(changed);
        EXPECT_EQ(again.ok, c.installs);
        EXPECT_EQ(again.err, c.installs ? 0 : 29);
        if (!again.ok) continue;
        v = verify(again.label);
        EXPECT_TRUE(v == c.verdict) << v;
        ASSERT_EQ(call("DeleteCert", {Value::Long(token_context()), Value::Str(again.label)}).values,
                  (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
    }
}

TEST_F(TndCertVerify, BuiltInMd2RootHasExpired) {
    const Verdict v = verify("VeriSign Class 3 Primary CA");
    EXPECT_TRUE(v.ok) << v;
    EXPECT_EQ(v.text, kExpired);
    EXPECT_EQ(v.err, 0);
}

TEST_F(TndCertVerify, ChainsThatCannotBeBuilt) {
    OpensslWork work;
    // An AuthorityKeyIdentifier with the issuer's name and serial finds only
    // that certificate: a CA of the same name and key with another serial
    // does not issue it, while it does issue a certificate whose identifier
    // names no serial.
    ASSERT_EQ(work.run("root ghost '/O=Orphan Org/CN=Orphan Root'\n"
                       "root akia '/O=AKI Org/CN=AKI Root' v3_ca 100\n"
                       "cp akia.key akib.key; root akib '/O=AKI Org/CN=AKI Root' v3_ca 200\n"
                       "issue orphan '/O=Verify Leaves/CN=orphan' ghost v3_leaf 8\n"
                       "issue named '/O=Verify Leaves/CN=named' akia v3_leaf_named 9\n"
                       "issue unnamed '/O=Verify Leaves/CN=unnamed' akia v3_leaf 10"),
              0);
    installed(work, "akib");

    const struct {
        std::string label;
        Verdict expected;
    } cases[] = {
        {installed(work, "orphan"), {false, kIncomplete, 32}},
        {installed(work, "named"), {false, kIncomplete, 37}},
        {installed(work, "unnamed"), {true, kSuccess, 0}},
        {"no certificate has this label", {false, kIncomplete, 24}},
    };
    for (const auto &c : cases) {
        const Verdict v = verify(c.label);
        EXPECT_EQ(v.ok, c.expected.ok) << c.label << ": " << v;
        EXPECT_EQ(v.text, c.expected.text) << c.label << ": " << v;
        EXPECT_EQ(v.err, c.expected.err) << c.label << ": " << v;
    }

    const Verdict stale = verify(cases[2].label, token_context() + 1);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.text, "");
    EXPECT_EQ(stale.err, 1);
}

TEST_F(TndCertVerify, ChainOfTwentyVerifiesAndTheTwentyFirstLevelIsTooLong) {
    // Each level names its issuer by the issuer's own issuer and serial, so
    // the walk finds intermediate issuers that way too.
    OpensslWork work;
    ASSERT_EQ(work.run("root level0 '/O=Depth Org/CN=level 0'\n"
                       "for n in $(seq 1 20); do issue level$n \"/O=Depth Org/CN=level $n\" level$((n - 1)) "
                       "v3_ca $((n + 1)); done"),
              0);
    std::vector<std::string> labels;
    for (int n = 0; n <= 20; ++n) labels.push_back(installed(work, "level" + std::to_string(n)));
    ASSERT_EQ(labels.size(), 21u);

    const Verdict twenty = verify(labels[19]);
    EXPECT_TRUE(twenty.ok) << twenty;
    EXPECT_EQ(twenty.text, kSuccess);
    const Verdict twenty_one = verify(labels[20]);
    EXPECT_FALSE(twenty_one.ok) << twenty_one;
    EXPECT_EQ(twenty_one.text, kTooLong);
    EXPECT_EQ(twenty_one.err, 0);
}

}  // namespace

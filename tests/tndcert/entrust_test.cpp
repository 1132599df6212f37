// The Entrust operations with the tests' stand-in of the bridge, loaded by
// the ORB's library loader from the folder ORV_LIBRARY_PATH names.  The
// stand-in's CMS is a CA made by the openssl command line; openssl checks
// what the store installs, and the stand-in's call log shows what the store
// asked of it.
#include "certops_support.h"
#include "suite_setup.h"
#include "test_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace certops_test;

// The text of an accepted chain, the same from VerifyCert and VerifyEntrustCert.
const char kSuccess[] = "Verification successful";

// The eleven members of a CERTREQINFO, in IDL order.
std::vector<Value> details(const std::string &common_name) {
    std::vector<Value> out;
    for (const char *m : {"", "", "", "Entrust Users", "", "Some Town", "", "DE", "ignored", "", ""})
        out.push_back(Value::Str(m));
    // The first member is the common name. The other texts stay the same for each request.
    out[0] = Value::Str(common_name);
    return out;
}

// The defaults match no expected answer, as none has the code -1; a reply that couldn't be read
// therefore fails the comparison too.
struct Answer {
    bool ok = false;
    std::string text;
    int32_t err = -1;
    bool operator==(const Answer &o) const { return ok == o.ok && text == o.text && err == o.err; }
};
// Lets a failed comparison print both answers in readable form.
std::ostream &operator<<(std::ostream &out, const Answer &a) {
    return out << (a.ok ? "true" : "false") << ", \"" << a.text << "\", " << a.err;
}

// (boolean, text, [second text,] error code)
Answer answer_of(const Reply &r, bool second_text = false) {
    Answer a;
    EXPECT_EQ(r.status, 0);
    const size_t n = second_text ? 4 : 3;
    if (r.values.size() != n || r.values[1].type != ORV_T_STRING) {
        ADD_FAILURE() << qeltest::describe(r.values);
        return a;
    }
    if (second_text) {
        EXPECT_EQ(r.values[2], Value::Str("")) << "the second text stays empty";
    }
    a.ok = r.values[0].integer != 0;
    a.text = r.values[1].bytes;
    a.err = static_cast<int32_t>(r.values[n - 1].integer);
    return a;
}

// The tests share one store, one CA folder and one call log. Certificates installed by one test
// can still be there in the next, so each test uses names of its own, and the log and mode are
// reset between steps.
class TndCertEntrust : public qeltest::SharedSetUpTest<TndCertEntrust> {
public:
    static void PrepareSuite() {
        cms_ = new OpensslWork;
        ASSERT_EQ(cms_->run("root ca '/O=Entrust Test/CN=Test CMS CA'"), 0);
        // The path has to be set before the store first looks for the bridge, since it looks once
        // per process. The bridge reads its own three variables anew at each call, which lets a
        // test switch the mode while the library stays loaded.
        setenv("ORV_LIBRARY_PATH", TEST_ENTCMS_DIR, 1);
        setenv("TEST_ENTCMS_CA", cms_->path().c_str(), 1);
        setenv("TEST_ENTCMS_LOG", cms_->file("calls.log").c_str(), 1);
        unsetenv("TEST_ENTCMS_MODE");
        start_store();
    }

protected:
    // Also called by hand inside the tests, to give each row of a table an empty log and the
    // accepting mode.
    void SetUp() override {
        unsetenv("TEST_ENTCMS_MODE");
        qeltest::write_file(cms_->file("calls.log"), std::string());
    }
    // The mode lives in the process environment and would outlast the test that set it.
    void TearDown() override { unsetenv("TEST_ENTCMS_MODE"); }

    static void mode(const char *name) { setenv("TEST_ENTCMS_MODE", name, 1); }
    // The bridge's calls since the test began, one a line.
    static std::string calls() {
        const Bytes log = cms_->read("calls.log");
        return std::string(log.begin(), log.end());
    }
    // A ref of 0 stands for the current token context. The label serves as the common name as
    // well, and the three texts at the end are the ones the log shows the bridge receiving.
    static Answer generate(const std::string &label, bool sensitive = false, int32_t ref = 0) {
        std::vector<Value> args = {Value::Long(ref ? ref : token_context()), Value::Long(1024),
                                   Value::Bool(sensitive), Value::Str(label)};
        for (const Value &v : details(label)) args.push_back(v);
        for (const char *text : {"cms.example.test:829", "first request", "second request"})
            args.push_back(Value::Str(text));
        return answer_of(call("GenerateAndSaveEntrustCert", args));
    }
    static Answer verify(const std::string &label, int32_t ref = 0) {
        return answer_of(call("VerifyEntrustCert", {Value::Long(ref ? ref : token_context()), Value::Str(label),
                                                    Value::Str("cms.example.test:829")}),
                         true);
    }
    // Returns the label the store chose, which the later calls need. A failed installation is
    // recorded but doesn't stop the test.
    static std::string installed(const OpensslWork &work, const std::string &name) {
        const Installed result = install(work.read(name + ".der"));
        EXPECT_TRUE(result.ok) << name << " " << result.err;
        return result.label;
    }

    static inline OpensslWork *cms_ = nullptr;
};

TEST_F(TndCertEntrust, TheBridgeIsAvailable) {
    EXPECT_EQ(answer_of(call("IsEntrustCMSAvailable", {})), (Answer{true, "", 0}));
    // Asking for availability opens no context with the CMS.
    EXPECT_EQ(calls(), "");
}

TEST_F(TndCertEntrust, GenerateAndSaveInstallsTheCertifiedKeyAndItsCA) {
    EXPECT_EQ(generate("entrust user"), (Answer{true, "", 0}));
    EXPECT_EQ(calls(),
              "getcontext cms.example.test:829\n"
              "requestcert first request|second request|verified\n"
              "releasecontext ok\n");
    EXPECT_TRUE(listed("GetUserCertificates", "entrust user"));
    // The CA's label is built from its organisation, "Entrust Test", and the two spaces before
    // "CA" are part of it.
    EXPECT_TRUE(listed("GetCACertificates", "Entrust Test's  CA"));
    Reply cert = call("GetCert", {Value::Long(token_context()), Value::Str("entrust user"), Value::Long(2)});
    ASSERT_EQ(cert.values.size(), 3u);
    qeltest::write_file(cms_->file("user.der"), cert.values[1].bytes);
    // openssl checks the signature against the CA's own file, independently of what the store says
    // about the certificate.
    EXPECT_EQ(cms_->capture("openssl x509 -inform DER -in user.der -out user.pem && "
                            "openssl verify -CAfile ca.pem user.pem 2>&1"),
              "user.pem: OK\n");
    EXPECT_EQ(call("VerifyCert", {Value::Long(token_context()), Value::Str("entrust user")}).values,
              (std::vector<Value>{Value::Bool(true), Value::Str(kSuccess), Value::Long(0)}));
    Reply info = call("GetPrivateKeyInfo__1", {Value::Long(token_context()), Value::Str("entrust user")});
    ASSERT_EQ(info.values.size(), 4u);
    // The second value follows the sensitive argument of the generation: false here, true for the
    // next key.
    EXPECT_EQ(info.values[1], Value::Bool(false));

    // The same again with a sensitive key; the CA is there already.
    EXPECT_EQ(generate("entrust sensitive", true), (Answer{true, "", 0}));
    info = call("GetPrivateKeyInfo__1", {Value::Long(token_context()), Value::Str("entrust sensitive")});
    ASSERT_EQ(info.values.size(), 4u);
    EXPECT_EQ(info.values[1], Value::Bool(true));

    // A label already taken never reaches the CMS.
    qeltest::write_file(cms_->file("calls.log"), std::string());
    const Answer taken = generate("entrust user");
    // The empty log below shows that 39 is decided before a context is opened.
    EXPECT_EQ(taken, (Answer{false, "", 39}));
    EXPECT_EQ(calls(), "");
    // One more than the current context is a number the store doesn't know, answered with 1.
    EXPECT_EQ(generate("stale", false, token_context() + 1), (Answer{false, "", 1}));
}

TEST_F(TndCertEntrust, AFailedRequestLeavesNoKeyAndHandsOutTheCMSText) {
    struct Case {
        const char *mode;
        Answer answer;
        const char *calls;
    } cases[] = {
        {"no-context", {false, kTestNoContextText, kTestBridgeError}, "getcontext cms.example.test:829\n"},
        {"refuse",
         {false, kTestRefusedText, kTestBridgeError},
         "getcontext cms.example.test:829\nrequestcert first request|second request|verified\nreleasecontext ok\n"},
        // A certificate that does not decode: the installation's code.
        {"bad-cert",
         {false, "", 29},
         "getcontext cms.example.test:829\nrequestcert first request|second request|verified\nreleasecontext ok\n"},
    };
    for (const Case &c : cases) {
        SetUp();
        mode(c.mode);
        // A label for each mode, so that no row can run into the 39 of a label already taken.
        const std::string label = std::string("refused ") + c.mode;
        EXPECT_EQ(generate(label), c.answer) << c.mode;
        // A context that was obtained is released even when the request fails; with no-context
        // there is none to release.
        EXPECT_EQ(calls(), c.calls) << c.mode;
        // The bridge logged "verified" for refuse and bad-cert, so a key had already signed the
        // request by then. It must be gone again after the failure.
        EXPECT_FALSE(listed("GetPrivateKeys", label)) << c.mode;
        EXPECT_FALSE(listed("GetUserCertificates", label)) << c.mode;
    }
}

TEST_F(TndCertEntrust, VerifyEntrustCertSendsTheChainRootFirst) {
    OpensslWork work;
    ASSERT_EQ(work.run("root eroot '/O=Entrust Chain/CN=chain root'\n"
                       "issue einter '/O=Entrust Chain/CN=chain inter' eroot v3_ca 2\n"
                       "issue eleaf '/O=Entrust Chain/CN=chain leaf' einter v3_leaf 3"),
              0);
    const std::string root = installed(work, "eroot");
    // Installed only so that the chain from leaf to root can be built; its label isn't needed.
    installed(work, "einter");
    const std::string leaf = installed(work, "eleaf");
    // The order is the reverse of the way a chain is built, which starts at the leaf. The context
    // is released after a refusal too, so four of the five rows expect this same log.
    const std::string sent = "getcontext cms.example.test:829\n"
                             "verifycert reserved=0 count=3: /O=Entrust Chain/CN=chain root; "
                             "/O=Entrust Chain/CN=chain inter; /O=Entrust Chain/CN=chain leaf;\n"
                             "releasecontext ok\n";
    // For verify-refuse-short the buffer holds 30 bytes, the 29 characters and a zero, but its
    // length says 13. The answer must stop at "Chain refused", so the length counts and not the
    // zero. A refusal with no text gets the store's own wording.
    struct Case {
        const char *mode;
        Answer answer;
        const char *calls;
    } cases[] = {
        {"", {true, kSuccess, 0}, sent.c_str()},
        {"verify-refuse", {false, kTestChainRefusedText, kTestBridgeError}, sent.c_str()},
        {"verify-refuse-short", {false, "Chain refused", kTestBridgeError}, sent.c_str()},
        {"verify-refuse-silent", {false, "Entrust verification failed", kTestBridgeError}, sent.c_str()},
        {"no-context", {false, kTestNoContextText, kTestBridgeError}, "getcontext cms.example.test:829\n"},
    };
    for (const Case &c : cases) {
        SetUp();
        mode(c.mode);
        EXPECT_EQ(verify(leaf), c.answer) << c.mode;
        EXPECT_EQ(calls(), c.calls) << c.mode;
    }
    // A self-signed certificate is a chain of one.
    SetUp();
    EXPECT_EQ(verify(root), (Answer{true, kSuccess, 0}));
    EXPECT_NE(calls().find("count=1: /O=Entrust Chain/CN=chain root;\n"), std::string::npos) << calls();
    // A stale context fails with 1 here as it does for the generation.
    EXPECT_EQ(verify(leaf, token_context() + 1), (Answer{false, "", 1}));
}

TEST_F(TndCertEntrust, AChainThatFailsHereIsNotSentAndFails) {
    OpensslWork work;
    ASSERT_EQ(work.run("root xroot '/O=Entrust Local/CN=local root'\n"
                       "dated xexpired '/O=Entrust Local/CN=expired' xroot 20200101000000Z 20210101000000Z\n"
                       "issue xcritical '/O=Entrust Local/CN=critical' xroot v3_critical 7\n"
                       "root depth0 '/O=Entrust Depth/CN=level 0'\n"
                       "for n in $(seq 1 20); do issue depth$n \"/O=Entrust Depth/CN=level $n\" depth$((n - 1)) "
                       "v3_ca $((n + 1)); done"),
              0);
    installed(work, "xroot");
    // The list is filled from left to right, so index 0 is the expired certificate and index 1 the
    // one with the critical extension.
    std::vector<std::string> local = {installed(work, "xexpired"), installed(work, "xcritical")};
    for (int n = 0; n <= 20; ++n) {
        const std::string label = installed(work, "depth" + std::to_string(n));
        // All 21 levels are installed, but only the label of the deepest is kept, as index 2. Its
        // chain runs from level 20 to level 0.
        if (n == 20) local.push_back(label);
    }
    local.push_back("no such certificate");
    // The status text is the local verdict's, as VerifyCert gives it; a chain
    // that was built but fails the checks gives 33.
    for (const std::string &label : local) {
        SetUp();
        // The store's local verdict is taken first and serves as the expected value for the
        // Entrust call.
        Reply here = call("VerifyCert", {Value::Long(token_context()), Value::Str(label)});
        ASSERT_EQ(here.values.size(), 3u);
        const Answer answer = verify(label);
        EXPECT_FALSE(answer.ok) << label;
        EXPECT_EQ(answer.text, here.values[1].bytes) << label;
        // Without this, two calls that both wrongly reported success would agree and pass.
        EXPECT_NE(answer.text, kSuccess) << label;
        const int32_t local_err = static_cast<int32_t>(here.values[2].integer);
        // A true first value means the chain was built, and its failure becomes 33. With false,
        // the local code is passed on unchanged.
        EXPECT_EQ(answer.err, here.values[0].integer ? 33 : local_err) << label;
        // Not even getcontext is called, so a chain that fails locally costs no contact with the
        // CMS.
        EXPECT_EQ(calls(), "") << label;
    }
    EXPECT_EQ(verify(local[0]).text, "Certificate has expired.");
    // The code is 0 although the call failed, so success has to be read from the boolean and not
    // from the code.
    EXPECT_EQ(verify(local[2]), (Answer{false, "Certificate chain too long", 0}));
}

}  // namespace

// The Entrust operations without a usable bridge.  The store tries to load
// the bridge once per process, so each case runs in a child process of its
// own that has never looked for it, and answers what the store said.
#include "child.h"
#include "orb_call.h"
#include "shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" void _sk_QelSecurity_TndCert(OrvSkeletonRegistry *registry);

namespace {

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;

// The label of a PKCS#11 token is a field of 32 characters padded with blanks: 6 letters and 26
// spaces.
const std::string kToken = "TANDOR" + std::string(26, ' ');

// In the child: a store on a fresh token in folder, connected and logged in;
// its token context.
int32_t start_store(const std::string &folder) {
    setenv("TNDPKCS11TOKEN", folder.c_str(), 1);
    if (chdir(folder.c_str()) != 0) return 0;
    static const char *const ids[] = {"IDL:QelSecurity/TndCert:1.0", nullptr};
    qeltest::register_component("QelSecurity", "TndCert", _sk_QelSecurity_TndCert, ids);
    Object cert("QelSecurity/TndCert");
    Reply context = cert.call("GetTokenContext", {Value::Str("tndpkcs11"), Value::Str(kToken)});
    // The context number is the middle of the three values, between the success flag and the error
    // code.
    if (context.values.size() != 3) return 0;
    const int32_t ref = static_cast<int32_t>(context.values[1].integer);
    cert.call("Login", {Value::Long(ref), Value::Octets("tandor"), Value::Long(6), Value::Long(1)});
    return ref;
}

// Each operation's reply in one line.
std::string entrust_calls(int32_t ref) {
    Object cert("QelSecurity/TndCert");
    // The arguments are flat: four leading values, the eleven members of the request details, then
    // three texts, 18 in all. Their order must stay that of the operation.
    std::vector<Value> generate = {Value::Long(ref), Value::Long(512), Value::Bool(false), Value::Str("no cms")};
    for (const char *m : {"no cms", "", "", "Org", "", "Town", "", "", "", "", ""}) generate.push_back(Value::Str(m));
    for (const char *m : {"context", "first", "second"}) generate.push_back(Value::Str(m));
    std::string out = "IsEntrustCMSAvailable " + qeltest::describe(cert.call("IsEntrustCMSAvailable").values) + "\n";
    out += "GenerateAndSaveEntrustCert " + qeltest::describe(cert.call("GenerateAndSaveEntrustCert", generate).values) +
           "\n";
    out += "VerifyEntrustCert " +
           qeltest::describe(
               cert.call("VerifyEntrustCert", {Value::Long(ref), Value::Str("Thawte Server CA"), Value::Str("context")})
                   .values) +
           "\n";
    // Asked last, so that a key left behind by the failed generation above would show in the
    // count.
    out += "GetPrivateKeys " + qeltest::describe(cert.call("GetPrivateKeys", {Value::Long(ref)}).values) + "\n";
    return out;
}

// What entrust_calls must return when the bridge can't be used, so the names and their order have
// to match it line for line. Three operations answer 52, while GetPrivateKeys still succeeds and
// counts 0 keys.
std::string unavailable() {
    std::string out = "IsEntrustCMSAvailable " +
                      qeltest::describe(std::vector<Value>{Value::Bool(false), Value::Str(""), Value::Long(52)}) + "\n";
    out += "GenerateAndSaveEntrustCert " +
           qeltest::describe(std::vector<Value>{Value::Bool(false), Value::Str(""), Value::Long(52)}) + "\n";
    // This reply has two texts before its code, where the two above have one.
    out += "VerifyEntrustCert " +
           qeltest::describe(std::vector<Value>{Value::Bool(false), Value::Str(""), Value::Str(""), Value::Long(52)}) +
           "\n";
    out += "GetPrivateKeys " +
           qeltest::describe(std::vector<Value>{Value::Bool(true), Value::Count(0), Value::Long(0)}) + "\n";
    return out;
}

struct Case {
    const char *reason;
    const char *first_folder;  // ORV_LIBRARY_PATH at the first use; null: unset
};

TEST(TndCertEntrustAbsent, WithoutACompleteBridgeTheOperationsAnswer52ForTheProcess) {
    const Case cases[] = {
        {"no bridge on the loader's path", nullptr},
        {"a folder without the bridge", "/nonexistent-folder"},
        {"a bridge without tndentcms_verifycert", TEST_ENTCMS_INCOMPLETE_DIR},
    };
    for (const Case &c : cases) {
        qeltest::ScratchDir token;
        const std::string answers = qeltest::run_in_child([&]() -> std::string {
            // The path must be settled before start_store. Unsetting it keeps a value inherited
            // from the parent out of the first case.
            if (c.first_folder) setenv("ORV_LIBRARY_PATH", c.first_folder, 1);
            else unsetenv("ORV_LIBRARY_PATH");
            const int32_t ref = start_store(token.path());
            // This text can't equal the expected answers, so a store that didn't start fails the
            // case.
            if (!ref) return "no store";
            std::string out = entrust_calls(ref);
            // The complete bridge appears later: the first answer stays.
            setenv("ORV_LIBRARY_PATH", TEST_ENTCMS_DIR, 1);
            // The same context is used again, now with a path that would have worked from the
            // start.
            out += entrust_calls(ref);
            return out;
        });
        // One block for each round: if the store looked for the bridge again, the second would
        // differ.
        EXPECT_EQ(answers, unavailable() + unavailable()) << c.reason;
    }
}

// The counterpart of the cases above: with the same start of the store, a path that is right
// before the first use turns 52 into true and 0.
TEST(TndCertEntrustAbsent, TheCompleteBridgeIsFoundThroughTheLoadersPath) {
    qeltest::ScratchDir token;
    const std::string answer = qeltest::run_in_child([&]() -> std::string {
        setenv("ORV_LIBRARY_PATH", TEST_ENTCMS_DIR, 1);
        if (!start_store(token.path())) return "no store";
        Object cert("QelSecurity/TndCert");
        return qeltest::describe(cert.call("IsEntrustCMSAvailable").values);
    });
    EXPECT_EQ(answer, qeltest::describe(std::vector<Value>{Value::Bool(true), Value::Str(""), Value::Long(0)}));
}

}  // namespace

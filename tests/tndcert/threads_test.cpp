// Several threads calling the certificate store at once: logins, trust
// reads and changes, renames and token information.  Run under
// ThreadSanitizer by scripts/test; every change must be kept.
#include "orb_call.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Drives the certificate store from four threads that share one token reference and one login,
// each through an Object of its own. The main thread obtains the reference and logs in first,
// because every later call needs them. Each thread works on a different CA label or on the token
// itself, so the expected replies do not depend on how the calls interleave. After the joins, the
// main thread reads back what the writers left.
extern "C" void _sk_QelSecurity_TndCert(OrvSkeletonRegistry *registry);

namespace {

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;

const char kUserPin[] = "tandor";

TEST(TndCertThreads, ConcurrentRequestsKeepEveryChange) {
    qeltest::ScratchDir folder;
    // The environment is set up before any thread exists, since setenv may race with getenv in
    // another thread.
    setenv("TNDPKCS11TOKEN", folder.path().c_str(), 1);
    unsetenv("TNDPKCS11_DEFAULT_USER_PIN");
    static const char *const ids[] = {"IDL:QelSecurity/TndCert:1.0", nullptr};
    qeltest::register_component("QelSecurity", "TndCert", _sk_QelSecurity_TndCert, ids);
    Object cert("QelSecurity/TndCert");
    cert.call("GetModules");
    // A PKCS#11 token label is a fixed 32 characters padded with spaces: 6 for the name plus 26.
    Reply context = cert.call("GetTokenContext", {Value::Str("tndpkcs11"), Value::Str(std::string("TANDOR") + std::string(26, ' '))});
    ASSERT_EQ(context.values.size(), 3u) << qeltest::describe(context.values);
    ASSERT_EQ(context.values[0], Value::Bool(true));
    const int32_t ref = static_cast<int32_t>(context.values[1].integer);
    // The length travels apart from the octets and must match the PIN's 6 characters; the final 1
    // selects the user rather than the SO.
    Reply login = cert.call("Login", {Value::Long(ref), Value::Octets(kUserPin), Value::Long(6), Value::Long(1)});
    ASSERT_EQ(login.values[0], Value::Bool(true)) << qeltest::describe(login.values);

    // Must stay even: the last round is then i = 19, which sends trust 0 and renames the label
    // back. An odd count would break both checks after the joins.
    const int kRounds = 20;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // trust changes: ends untrusted
        Object c("QelSecurity/TndCert");
        for (int i = 0; i < kRounds; ++i) {
            Reply r = c.call("ModifyCATrustInfo", {Value::Long(ref), Value::Str("Thawte Server CA"), Value::Long(i % 2 == 0 ? 1 : 0)});
            EXPECT_EQ(r.values.at(0), Value::Bool(true)) << qeltest::describe(r.values);
        }
    });
    threads.emplace_back([&] {  // renames there and back: ends as it began
        Object c("QelSecurity/TndCert");
        for (int i = 0; i < kRounds; ++i) {
            bool forth = i % 2 == 0;
            // Each round looks up the label the previous one wrote, so a single lost rename makes
            // the next call fail. No other thread may use either label.
            Reply r = c.call("RenameLabel", {Value::Long(ref), Value::Str(forth ? "Thawte Personal Basic CA" : "Renamed Basic CA"),
                                             Value::Str(forth ? "Renamed Basic CA" : "Thawte Personal Basic CA")});
            EXPECT_EQ(r.values.at(0), Value::Bool(true)) << qeltest::describe(r.values);
        }
    });
    threads.emplace_back([&] {  // trust reads of an unchanged CA
        Object c("QelSecurity/TndCert");
        for (int i = 0; i < kRounds; ++i) {
            Reply r = c.call("GetCATrustInfo", {Value::Long(ref), Value::Str("VeriSign Class 3 Primary CA")});
            EXPECT_EQ(r.values.at(0), Value::Bool(true)) << qeltest::describe(r.values);
            EXPECT_EQ(r.values.at(1), Value::Long(1));
        }
    });
    threads.emplace_back([&] {  // token information and repeated logins
        Object c("QelSecurity/TndCert");
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(c.call("ModuleInfo", {Value::Long(ref)}).values.at(0), Value::Bool(true));
            EXPECT_EQ(c.call("TokenInfo", {Value::Long(ref)}).values.at(0), Value::Bool(true));
            // The reply goes unchecked; the call is here to make the login path compete with the
            // other threads' requests.
            c.call("Login", {Value::Long(ref), Value::Octets(kUserPin), Value::Long(6), Value::Long(1)});
        }
    });
    // The lambdas hold ref by reference, so all must finish before this scope ends; joining also
    // makes the reads below see final state.
    for (std::thread &t : threads) t.join();

    Reply trust = cert.call("GetCATrustInfo", {Value::Long(ref), Value::Str("Thawte Server CA")});
    // Untrusted is sent as 0 but read back as 2, while a trusted CA reads as 1.
    EXPECT_EQ(trust.values.at(1), Value::Long(2)) << "the last change, untrusted, is kept";
    Reply renamed = cert.call("GetCATrustInfo", {Value::Long(ref), Value::Str("Thawte Personal Basic CA")});
    EXPECT_EQ(renamed.values.at(0), Value::Bool(true)) << "the label is back: " << qeltest::describe(renamed.values);
    // Logout comes first because releasing the context invalidates ref.
    cert.call("Logout", {Value::Long(ref)});
    cert.call("ReleaseTokenContext", {Value::Long(ref)});
}

}  // namespace

// Secrets that the SSL components' dispatch functions receive (the PIN, the
// Entrust password, HttpExtraHeader) are wiped before their memory goes.
// This program's own OrvMemory__free stands in front of the ORB's and
// searches every block freed while a request runs, and when the component
// goes, for the texts the request sent.
#include "certops_support.h"
#include "library_components.h"
#include "orb_call.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The text looked for, and how many freed blocks held it.
std::mutex g_mutex;
std::string g_watched;
int g_found = 0;

void watch(const std::string &text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watched = text;
    g_found = 0;
}

int found() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_found;
}

}  // namespace

extern "C" void OrvMemory__free(void *block, int flag) {
    using Free = void (*)(void *, int);
    static const Free orb_free = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "OrvMemory__free"));
    if (block) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_watched.empty() && memmem(block, OrvMemory_size(block), g_watched.data(), g_watched.size()))
            ++g_found;
    }
    orb_free(block, flag);
}

namespace {

using qeltest::Value;

class SSLSecrets : public qeltest::SharedSetUpTest<SSLSecrets> {
public:
    static void PrepareSuite() {
        certops_test::start_store();  // the provider checks a PIN against the token
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurityInternal, SSLSocket), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurityInternal, SSLSessionInfo), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurity, SSLServiceProvider), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(NetComponents, HttpsURLConnection), 0);
        ASSERT_EQ(OrvHost_registerName("SSLServiceProvider",
                                       qeltest::library_component_name("QelSecurity", "SSLServiceProvider").c_str(), 0),
                  0);
    }
};

TEST_F(SSLSecrets, ReceivedSecretsAreWipedBeforeTheirMemoryGoes) {
    struct Case {
        const char *component;
        const char *operation;
        const char *name;
        bool secret;
        bool answers_previous = false;  // a set answers the value it replaced, which is the caller's then
    } cases[] = {
        {"QelSecurityInternal/SSLSocket", "setProperty", "pin", true},
        {"QelSecurityInternal/SSLSocket", "setProperty", "entrustPassword", true},
        {"QelSecurityInternal/SSLSocket", "setProperty", "HttpExtraHeader", true, true},
        {"QelSecurityInternal/SSLSocket", "setProperty", "PIN", true},  // names match in any case
        // A value that is no secret is freed as it came: the search sees it.
        {"QelSecurityInternal/SSLSocket", "setProperty", "userdata", false},
        {"QelSecurity/SSLServiceProvider", "setGlobalProperty", "pin", true},  // refused: not the token's PIN
        {"QelSecurity/SSLServiceProvider", "setGlobalProperty", "entrustPassword", true},  // the second set refused
        {"NetComponents/HttpsURLConnection", "setSSLProperty", "pin", true},
        {"NetComponents/HttpsURLConnection", "setSSLProperty", "entrustPassword", true},
        {"NetComponents/HttpsURLConnection", "setSSLProperty", "HttpExtraHeader", true},
        {"NetComponents/HttpsURLConnection", "setGlobalProperty", "entrustPassword", true},  // set once already
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string secret = "Secret-" + std::to_string(++n) + "-of-the-test";
        SCOPED_TRACE(std::string(c.component) + " " + c.operation + " " + c.name);
        // Twice: a stored value is also let go when it is replaced, and
        // when the component goes.  Refused or not, the value arrived.
        watch(c.answers_previous ? secret + "b" : secret);
        {
            qeltest::Object object(c.component);
            for (const char *suffix : {"a", "b"})
                (void)object.call(c.operation, {Value::Str(c.name), Value::Str(secret + suffix)});
        }
        if (c.secret) {
            EXPECT_EQ(found(), 0) << "freed blocks still held the value";
        } else {
            EXPECT_GT(found(), 0);
        }
    }
    watch("");
}

}  // namespace

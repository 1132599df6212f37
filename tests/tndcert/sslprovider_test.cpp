// The SSL service provider through its registrar and the ORB: every
// setting with its set-once rule, refusals and case rules, the PIN and
// certificate-label checks against a fresh token, the callback component
// and the two quality-of-protection exports.  Settings can be set once per
// process, so every test that sets runs in a forked child of its own and
// reports what it saw as text.
#include "QelSecurity_SSLCallback.h"
#include "SSLServiceProviderImpl.h"
#include "SSLSocketImpl.h"
#include "TndCertImpl.h"
#include "child.h"
#include "library_components.h"
#include "orb_call.h"
#include "shell.h"
#include "ssl_callback.h"
#include "sslsocket_support.h"
#include "suite_setup.h"
#include "tctoken.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace {

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;

const std::string kProviderName = qeltest::library_component_name("QelSecurity", "SSLServiceProvider");
constexpr const char *kUserPin = "tandor";

// A reply as text: the values joined by "|", a user exception as "EXC"
// and its values, any other status as "status N".
std::string render(const Reply &r) {
    std::string out;
    if (r.status == ORV_USER_EXCEPTION)
        out = "EXC";
    else if (r.status != 0)
        return "status " + std::to_string(r.status);
    for (const Value &v : r.values) {
        if (!out.empty()) out += "|";
        out += v.type == ORV_T_ULONG ? "#" + std::to_string(v.integer) : v.bytes;
    }
    return out;
}

std::string set(const std::string &name, const std::string &value) {
    Object provider("QelSecurity/SSLServiceProvider");
    return render(provider.call("setGlobalProperty", {Value::Str(name), Value::Str(value)}));
}

std::string get(const std::string &name) {
    Object provider("QelSecurity/SSLServiceProvider");
    return render(provider.call("getGlobalProperty", {Value::Str(name)}));
}

const std::string kIPE = "EXC|IDL:QelSecurity/InvalidPropertyException:1.0|";
const std::string kIVE = "EXC|IDL:QelSecurity/InvalidValueException:1.0|";

// The texts joined by ",", evaluated in order.
std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string &p : parts) out += (out.empty() && &p == parts.begin() ? "" : ",") + p;
    return out;
}

// Runs steps in a child and answers one line per step.
std::string steps(const std::vector<std::function<std::string()>> &list) {
    return qeltest::run_in_child([&] {
        std::string out;
        for (const auto &step : list) out += step() + "\n";
        return out;
    });
}

// A user's callback component: trustVerify answers 5, or a user exception
// when the reason is 99; the session reference it got is recorded.
std::string g_trustSession;
qeltest::SSLCallbackAnswers callback_answers() {
    qeltest::SSLCallbackAnswers answers;
    answers.trust = [](OrvObjectRef *session, int32_t reason) -> std::optional<int32_t> {
        g_trustSession = session ? OrvObjectRef_repository_id(session) : "nil";
        if (reason == 99) return std::nullopt;
        return 5;
    };
    return answers;
}

std::vector<std::string> *g_log = nullptr;
void collect(const char *line, void *) { g_log->push_back(line); }

class SSLProvider : public qeltest::SharedSetUpTest<SSLProvider> {
public:
    static void PrepareSuite() {
        token_dir_ = new qeltest::ScratchDir;
        setenv("TNDPKCS11TOKEN", token_dir_->path().c_str(), 1);
        ASSERT_EQ(chdir(token_dir_->path().c_str()), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurity, TndCert), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurity, SSLServiceProvider), 0);
        ASSERT_EQ(qeltest::register_ssl_callback("TestCallback", callback_answers()), 0);
        static const char *const other_ids[] = {"IDL:Test/Other:1.0", nullptr};
        ASSERT_EQ(qeltest::register_ssl_callback("NotACallback", callback_answers(), other_ids), 0);

        ASSERT_EQ(SSLServiceProviderImpl::initGlobals(0), 0);

        // The label checks on the fresh token, before it holds certificates.
        empty_token_ = steps({[] { return set("certificateLabel", "alice"); },
                              [] {
                                  return join({set("pin", kUserPin), set("certificateLabel", "alice")});
                              }});

        // A user certificate "alice" (with its key) from the store's test CA,
        // and an "other" certificate without key from an openssl CA.
        TndCertImpl store;
        CORBA::Long err = 0;
        ASSERT_TRUE(store.GetTokenContext("tndpkcs11", kTcTokenName, ref_, err)) << err;
        TndCert_BINARY pin;
        pin.length(6);
        std::memcpy(&pin[0], kUserPin, 6);
        ASSERT_TRUE(store.Login(ref_, pin, 6, 1, err)) << err;
        ASSERT_TRUE(sslsocket_test::issue_alice(store, ref_, "Test Org", 1024, err)) << err;

        const qeltest::ScratchDir &d = *token_dir_;
        ASSERT_EQ(d.run("set -e; printf '[req]\\ndistinguished_name = dn\\nstring_mask = default\\n"
                        "x509_extensions = ca\\n[dn]\\n[ca]\\nbasicConstraints = critical,CA:true\\n' > req.cnf; "
                        "export OPENSSL_CONF=$PWD/req.cnf; "
                        "openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 "
                        "-subj '/O=Other Org/CN=other ca' 2>/dev/null; "
                        "openssl req -newkey rsa:1024 -nodes -keyout leaf.key -out leaf.csr -subj '/O=Leaf/CN=other' "
                        "2>/dev/null; "
                        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 30 -outform DER "
                        "-out leaf.der 2>/dev/null"),
                  0);
        qeltest::Bytes leaf = qeltest::read_file(d.file("leaf.der"));
        TndCert_BINARY der;
        der.length(CORBA::ULong(leaf.size()));
        std::memcpy(&der[0], leaf.data(), leaf.size());
        CORBA::String_var label;
        ASSERT_TRUE(store.InstallCert(ref_, der, 2, label.out(), err)) << err;
        other_label_ = label.in();
        store.Logout(ref_, err);
    }

protected:
    static inline qeltest::ScratchDir *token_dir_ = nullptr;
    static inline CORBA::Long ref_ = 0;
    static inline std::string empty_token_;
    static inline std::string other_label_;
};

TEST(SSLProviderRegistrar, RegistersItsFourOperationsInOrder) {
    EXPECT_EQ(qeltest::registered_operations(_sk_QelSecurity_SSLServiceProvider),
              (std::vector<std::string>{"setGlobalProperty", "getGlobalProperty", "_create", "_destroy"}));
}

TEST_F(SSLProvider, EveryGetAnswersItsDefaultInAnySpellingOfTheName) {
    struct Case {
        const char *name;
        std::string answer;
    } cases[] = {
        {"module", "#1|tndpkcs11"},
        {"MODULE", "#1|tndpkcs11"},
        {"tokenName", "#1|"},
        {"pin", "#1|"},
        {"qop", "#1|"},
        {"QOP", "#1|"},
        {"Qop", "#1|"},
        {"certificateLabel", "#1|"},
        {"callbackImpl", "#1|"},
        {"SessShareCount", "#1|10"},
        {"cachesize", "#1|100"},
        {"SessLingerTime", "#1|28800"},
        {"pkcs11TokenPath", "#1|"},
        {"entrustIniFile", "#1|"},
        {"entrustUserProfile", "#1|"},
        {"entrustPassword", "#1|"},
        {"useEntrustId", "#1|false"},
        {"userdata", "#1|"},
        {"availableVersions", "#1|3"},
        {"entrustReady", "#1|false"},
        {"Qops", kIPE + "Unknown property|Qops"},
        {"", kIPE + "Unknown property|"},
    };
    for (const Case &c : cases) EXPECT_EQ(get(c.name), c.answer) << c.name;
}

TEST_F(SSLProvider, AvailableQopListsThePredefinedProfilesWithTheirDescriptions) {
    const RLX_PREDEF_PROFILE *table = nullptr;
    RLX_CTX context = SSLServiceProviderImpl::context();
    ASSERT_NE(context, 0u);
    ASSERT_EQ(rlx_property(context, RLX_MODE_GET, RLX_PROP_PREDEF_PROFILES, &table, sizeof table, nullptr, nullptr), 1);
    std::string names = "#", descriptions = "#";
    int count = 0;
    for (const RLX_PREDEF_PROFILE *row = table; row->name; ++row) ++count;
    names += std::to_string(count);
    descriptions += std::to_string(count);
    for (const RLX_PREDEF_PROFILE *row = table; row->name; ++row) {
        names += std::string("|") + row->name;
        RLX_ERROR record{row->desc_id, 0, 0, 0};
        char *text = nullptr;
        ASSERT_EQ(rlx_get_comp_str(context, 0, 0, &record, &text), 1);
        descriptions += std::string("|") + text;
        rlx_free_comp_str(context, 0, 0, text);
    }
    EXPECT_GE(count, 3);
    EXPECT_NE(names.find("|tndpks_domestic"), std::string::npos);
    EXPECT_EQ(get("availableQop"), names);
    EXPECT_EQ(get("AVAILABLEQOPDESC"), descriptions);
}

TEST_F(SSLProvider, EachSettingIsSetOnceAndAnswersItsPreviousValue) {
    EXPECT_EQ(steps({
                  [] { return set("module", "other"); },
                  [] {
                      return join({set("tokenName", "tok"), get("TOKENNAME"), set("tokenname", "tok")});
                  },
                  [] {
                      return join({set("qop", "TNDPKS_INTL"), set("qop", "tndpks_intl"), get("qop")});
                  },
                  [] { return set("qop", "tndpks_intl"); },
                  [] {
                      return join({set("cacheSize", "12abc"), get("cacheSize"), set("cacheSize", "13")});
                  },
                  [] {
                      return join({set("SessShareCount", "abc"), set("SessShareCount", "0")});
                  },
                  [] {
                      return join({set("SessShareCount", "-5"), set("SessShareCount", "  7"), get("SessShareCount")});
                  },
                  [] {
                      return join({set("useEntrustId", "Yes"), get("useEntrustId"), set("useEntrustId", "no")});
                  },
                  [] {
                      return join(
                          {set("entrustPassword", "secret"), get("entrustPassword"), set("entrustPassword", "again")});
                  },
                  [] {
                      return join({set("userdata", "u1"), set("pkcs11TokenPath", "/p"), get("pkcs11TokenPath"),
                                   set("entrustIniFile", "a.ini"), set("entrustUserProfile", "p.epf")});
                  },
                  [] {
                      return join({set("availableQop", "x"), set("availableQopDesc", "x")});
                  },
                  [] {
                      return join({set("availableVersions", "4"), set("EntrustReady", "true")});
                  },
                  [] { return join({set("SessLingerTime", "60"), get("sesslingertime")}); },
                  [] { return set("colour", "blue"); },
              }),
              kIPE +
                  "Value has already been set.|module\n"
                  ",#1|tok," +
                  kIPE + "Value has already been set.|tokenname\n" + kIVE +
                  "Unknown Qop|TNDPKS_INTL,,#1|tndpks_intl\n" + kIPE +
                  "Value has already been set.|qop\n"
                  "100,#1|12," +
                  kIPE + "Value has already been set once before.|cacheSize\n" + kIVE +
                  "Value must be an integer.|abc," + kIVE + "Value must greater than 0.|0\n" + kIVE +
                  "Value must greater than 0.|-5,10,#1|7\n"
                  "false,#1|true," +
                  kIPE +
                  "Value has already been set once before.|useEntrustId\n"
                  ",#1|," +
                  kIPE +
                  "Value has already been set.|entrustPassword\n"
                  ",,#1|/p,,\n" +
                  kIPE + "Property cannot be set|availableQop," + kIPE + "Property cannot be set|availableQopDesc\n" +
                  kIPE + "Property is read-only|availableVersions," + kIPE + "Property is read-only|EntrustReady\n" +
                  "28800,#1|60\n" + kIPE + "Unknown property|colour\n");
}

TEST_F(SSLProvider, UseEntrustIdIsTrueOnlyForValuesStartingWithYOrT) {
    struct Case {
        const char *value;
        const char *stored;
    } cases[] = {{"y", "true"},  {"Y", "true"}, {"t", "true"},   {"True", "true"},   {"yes", "true"},
                 {"1", "false"}, {"", "false"}, {"no", "false"}, {"false", "false"}, {" y", "false"}};
    for (const Case &c : cases) {
        const std::string value = c.value;
        EXPECT_EQ(steps({[value] {
                      return join({set("useEntrustId", value), get("useEntrustId")});
                  }}),
                  std::string("false,#1|") + c.stored + "\n")
            << c.value;
    }
}

TEST_F(SSLProvider, NullNamesAndValuesAndReadOnlySetsAreRefusedInProcess) {
    auto message = [](const std::function<void()> &call) -> std::string {
        try {
            call();
            return "no exception";
        } catch (const QelSecurity_InvalidPropertyException &e) {
            return std::string("IPE ") + e.message.in() + "|" + e.property.in();
        } catch (const QelSecurity_InvalidValueException &e) {
            return std::string("IVE ") + e.message.in() + "|" + e.value.in();
        }
    };
    EXPECT_EQ(message([] { delete SSLServiceProviderImpl::globalProperty(nullptr, nullptr, false); }),
              "IPE Property cannot be null|null");
    EXPECT_EQ(message([] { delete SSLServiceProviderImpl::globalProperty("qop", nullptr, true); }),
              "IVE Value cannot be null|null");
    EXPECT_EQ(message([] { delete SSLServiceProviderImpl::globalProperty("qop", "tndpks_intl", true, true); }),
              "IPE Properties are read-only|qop");
    // Nothing was stored by the refused sets.
    EXPECT_EQ(get("qop"), "#1|");
}

TEST_F(SSLProvider, TheSocketLayersStartLeavesSetsThroughTheOrbOpen) {
    EXPECT_EQ(steps({[] {
                  SSLSocketImpl socket;  // starts the layer, which starts the provider read-only
                  return join({set("tokenName", "after the socket"), get("tokenName")});
              }}),
              ",#1|after the socket\n");
}

TEST_F(SSLProvider, PinIsCheckedByALoginAndNeverSentBack) {
    EXPECT_EQ(steps({[] {
                         // The store's own text for the failed login.
                         TndCertImpl store;
                         TndCert_BINARY pin;
                         pin.length(9);
                         std::memcpy(&pin[0], "wrong-pin", 9);
                         CORBA::Long err = 0;
                         CORBA::String_var text;
                         if (store.Login(ref_, pin, 9, 1, err)) return std::string("logged in");
                         store.GetErrMsg(err, text.out());
                         return std::string(text.in());
                     },
                     [] {
                         return join({set("pin", "wrong-pin"), get("pin")});
                     },
                     [] {
                         return join({set("pin", kUserPin), get("PIN"), set("pin", kUserPin)});
                     }}),
              "Error logging into the PKCS11 token\n" + kIVE +
                  "Property: pin:Error logging into the PKCS11 token|,#1|\n,#1|," + kIPE +
                  "Value has already been set.|pin\n");
}

TEST_F(SSLProvider, CertificateLabelIsLookedUpAmongOtherOrUserCertificates) {
    EXPECT_EQ(empty_token_, kIVE + "Property: certificateLabel:No \"other\" certificates found|alice\n," + kIVE +
                                "Property: certificateLabel:No user certificates found|alice\n");
    ASSERT_FALSE(other_label_.empty());
    const std::string other = other_label_;
    // Without a PIN only the other certificates count (without a login
    // alice's key is not seen, so alice is one of them); case counts.
    EXPECT_EQ(steps({[] { return set("certificateLabel", "nobody"); },
                     [] { return set("certificateLabel", "OTHER'S OTHER ORG ID"); },
                     [other] {
                         return join({set("certificateLabel", other), get("certificateLabel")});
                     }}),
              kIVE + "Property: certificateLabel:Unable to locate certificate with matching label.|nobody\n" + kIVE +
                  "Property: certificateLabel:Unable to locate certificate with matching label.|OTHER'S OTHER ORG "
                  "ID\n,#1|" +
                  other + "\n");
    // With a PIN it logs in, looks among the user certificates, and logs out.
    EXPECT_EQ(steps({[] { return set("pin", kUserPin); }, [] { return set("certificateLabel", "ALICE"); },
                     [] {
                         return join({set("certificateLabel", "alice"), get("certificateLabel")});
                     },
                     [] {
                         TndCertImpl store;
                         TndCert_LABELS_var list;
                         CORBA::Long err = 0;
                         store.GetTrustedCAs(ref_, list.out(), err);
                         return std::to_string(err);  // 26: not logged in any more
                     }}),
              "\n" + kIVE +
                  "Property: certificateLabel:Unable to locate certificate with matching label.|ALICE\n"
                  ",#1|alice\n26\n");
}

TEST_F(SSLProvider, CallbackImplNamesAnSSLCallbackComponent) {
    EXPECT_EQ(steps({[] { return set("callbackImpl", "NoSuchComponent"); },
                     [] { return set("callbackImpl", "NotACallback"); },
                     [] { return std::string(SSLServiceProviderImpl::callback() ? "installed" : "none"); },
                     [] {
                         return join({set("callbackImpl", "TestCallback"), get("callbackImpl")});
                     },
                     [] {
                         qel_stub::Proxy<QelSecurity_SSLCallback> cb(SSLServiceProviderImpl::callback());
                         if (!cb) return std::string("none");
                         qel_stub::Proxy<QelSecurity_SSLSessionInfo> nil(QelSecurity_SSLSessionInfo::_nil());
                         const CORBA::Long answer = cb->trustVerify(nil.get(), 2);
                         return std::to_string(answer) + " " + g_trustSession;
                     }}),
              kIVE + "Unable to instantiate callback component|NoSuchComponent\n" + kIVE +
                  "Unable to instantiate callback component|NotACallback\nnone\n,#1|TestCallback\n5 nil\n");
}

TEST_F(SSLProvider, ACallbackUserExceptionIsLoggedAndRaisedAsUnknown) {
    std::vector<std::string> log;
    g_log = &log;
    OrvHost_setLogSink(collect, nullptr);
    CORBA::Long status = 0;
    OrvObjectRef *ref = OrvORB_string_to_object(&status, new_OrvORB(&status, 0, nullptr), "pseudo://cpp/TestCallback");
    qel_stub::Proxy<QelSecurity_SSLCallback> cb(qel_stub::adopt_reference<QelSecurity_SSLCallback>(ref));
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> nil(QelSecurity_SSLSessionInfo::_nil());
    EXPECT_THROW(cb->trustVerify(nil.get(), 99), CORBA::UNKNOWN);
    OrvHost_setLogSink(nullptr, nullptr);
    g_log = nullptr;
    EXPECT_EQ(log, std::vector<std::string>{
                       "QelSecurity::SSLCallback::trustVerify -- unknown user exception 'IDL:Test/Refused:1.0'"});
}

TEST_F(SSLProvider, DefaultQopIsChosenAtTheStart) {
    RLX_CTX context = SSLServiceProviderImpl::context();
    int32_t domestic = 0;
    ASSERT_EQ(rlx_property(context, RLX_MODE_GET, RLX_PROP_DOMESTIC, &domestic, sizeof domestic, nullptr, nullptr), 1);
    ASSERT_NE(getDefaultSSLQop(), nullptr);
    EXPECT_STREQ(getDefaultSSLQop(), domestic == 1 ? "tndpks_domestic" : "tndpks_intl");
}

TEST_F(SSLProvider, ProviderQopIsReadThroughTheOrbAndAgainAfterQopWasAccepted) {
    auto qop = [] {
        const char *answer = getSSLServiceProviderQop();
        return std::string(answer ? answer : "(null)");
    };
    EXPECT_EQ(steps({qop, [&] { return set("qop", "tndpks_intl"); },
                     [&] {
                         const char *first = getSSLServiceProviderQop();
                         const char *second = getSSLServiceProviderQop();
                         return std::string(first ? first : "(null)") + (first == second ? " kept" : " read again");
                     }}),
              "(null)\n\ntndpks_intl kept\n");
}

TEST_F(SSLProvider, AFailedQopReadIsNotKeptAndRaisesNothing) {
    EXPECT_EQ(steps({[&] { return set("qop", "tndpks_none"); },
                     [] {
                         OrvHost_injectStatus(kProviderName.c_str(), "getGlobalProperty", ORV_NO_RESOURCES, 1);
                         const char *answer = getSSLServiceProviderQop();
                         return std::string(answer ? answer : "(null)");
                     },
                     [] {
                         const char *answer = getSSLServiceProviderQop();
                         return std::string(answer ? answer : "(null)");
                     },
                     [] {
                         resetProviderQopCache(0);
                         OrvHost_reset();  // no provider to be found any more
                         const char *answer = getSSLServiceProviderQop();
                         return std::string(answer ? answer : "(null)");
                     }}),
              "\n(null)\ntndpks_none\n(null)\n");
}

TEST_F(SSLProvider, SocketsMadeDuringASetSeeTheSettingWholeOrNotAtAll) {
    EXPECT_EQ(qeltest::run_in_child([] {
                  const std::string value(4096, 'u');
                  std::atomic<bool> done{false};
                  std::string seen = "whole";
                  std::thread reader([&] {
                      while (!done) {
                          SSLSocketImpl socket;
                          const SSLText &t = socket.descriptor()->userdata;
                          if (t.text && std::string(t.text, t.length) != value) seen = "torn";
                      }
                  });
                  // Two sets race: exactly one of them is taken.
                  std::string first, second;
                  std::thread a([&] { first = set("userdata", value); });
                  std::thread b([&] { second = set("USERDATA", value); });
                  a.join();
                  b.join();
                  done = true;
                  reader.join();
                  const int taken = (first.empty() ? 1 : 0) + (second.empty() ? 1 : 0);
                  return seen + " " + std::to_string(taken) + " " + get("userdata").substr(0, 6);
              }),
              "whole 1 #1|uuu");
}

}  // namespace

// The CA trust list through the registrar and dispatch: the built-in
// anchors' trust, changes that survive a new process, labels that are not
// CAs, a damaged or missing trust object, failed saves and searches.
#include "trust_support.h"

#include "TndCertImpl.h"
#include "process.h"
#include "shell.h"
#include "skeleton.h"
#include "store_suite.h"
#include "tclog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>
#include "suite_setup.h"

extern "C" void _sk_QelSecurity_TndCert(OrvSkeletonRegistry *registry);

namespace tndcert_test {

namespace {

constexpr const char *kFolderVariable = "TNDCERT_TRUST_TEST_TOKEN";
constexpr const char *kSecondProcessVariable = "TNDCERT_TRUST_TEST_SECOND_PROCESS";
const std::string kTokenName = "TANDOR                          ";

std::unique_ptr<qeltest::ScratchDir> g_scratch;
std::string g_folder;
int32_t g_context = 0;

// An end-entity certificate signed by a test CA, and its 512-bit key.
void make_openssl_fixtures(const std::string &folder) {
    const std::string script =
        "cd '" + folder +
        "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 "
        "-subj '/O=Lookup Test CA/CN=Lookup Test CA' 2>/dev/null"
        " && openssl genrsa -out ee.key 512 2>/dev/null"
        " && openssl req -new -key ee.key -out ee.csr -subj '/O=Lookup/CN=End Entity' 2>/dev/null"
        " && openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 30 -outform DER "
        "-out ee.der 2>/dev/null"
        " && printf 'basicConstraints=DER:30:03:02:01:05\\n' > pathlen.ext"
        " && openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -set_serial 8 -days 30 -outform DER "
        "-extfile pathlen.ext -out pathlen.der 2>/dev/null"
        " && openssl rsa -in ee.key -traditional -outform DER -out ee-key.der 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
}

}  // namespace

const std::string &token_folder() { return g_folder; }
int32_t token_context() { return g_context; }

void start_store() {
    static bool started = false;
    if (started) return;
    started = true;
    static const char *const ids[] = {"IDL:QelSecurity/TndCert:1.0", nullptr};
    qeltest::register_component("QelSecurity", "TndCert", _sk_QelSecurity_TndCert, ids);

    const char *inherited = std::getenv(kFolderVariable);
    if (inherited) {
        // A second process on the token of the first: log elsewhere.
        g_folder = inherited;
        const std::string own = g_folder + "/second-process";
        mkdir(own.c_str(), 0700);
        ASSERT_EQ(chdir(own.c_str()), 0);
    } else {
        g_scratch = std::make_unique<qeltest::ScratchDir>();
        g_folder = g_scratch->path();
        setenv(kFolderVariable, g_folder.c_str(), 1);
        ASSERT_EQ(chdir(g_folder.c_str()), 0);
        make_openssl_fixtures(g_folder);
    }
    setenv("TNDPKCS11TOKEN", g_folder.c_str(), 1);
    tndcert_log_open();
    connect_store();
}

void connect_store() {
    qeltest::Object store("QelSecurity/TndCert");
    qeltest::Reply context = store.call("GetTokenContext", {Value::Str("tndpkcs11"), Value::Str(kTokenName)});
    ASSERT_EQ(context.values.size(), 3u) << qeltest::describe(context.values);
    ASSERT_EQ(context.values[0], Value::Bool(true)) << qeltest::describe(context.values);
    g_context = static_cast<int32_t>(context.values[1].integer);
    qeltest::Reply login = store.call(
        "Login", {Value::Long(g_context), Value::Octets("tandor"), Value::Long(6), Value::Long(CKU_USER)});
    ASSERT_EQ(login.values, (std::vector<Value>{Value::Bool(true), Value::Long(0)})) << qeltest::describe(login.values);
}

void reconnect_store() {
    qeltest::Object store("QelSecurity/TndCert");
    qeltest::Reply release = store.call("ReleaseTokenContext", {Value::Long(g_context)});
    ASSERT_EQ(release.values, (std::vector<Value>{Value::Bool(true), Value::Long(0)}))
        << qeltest::describe(release.values);
    connect_store();
}

Bytes fixture_file(const std::string &name) { return qeltest::read_file(g_folder + "/" + name); }

Bytes key_id_of_der(const std::string &der_file) {
    const std::string command = "cd '" + g_folder + "' && openssl x509 -inform DER -in " + der_file +
                                " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -binary";
    FILE *pipe = popen(command.c_str(), "r");
    Bytes id(20);
    const size_t got = pipe ? fread(id.data(), 1, id.size(), pipe) : 0;
    if (pipe) pclose(pipe);
    EXPECT_EQ(got, 20u) << command;
    return id;
}

std::string log_text() {
    std::ifstream in("TNDCERT.LOG", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tndcert_test

namespace {

using namespace tndcert_test;

const std::string kClass1 = "VeriSign Class 1 Primary CA";
const std::string kClass3 = "VeriSign Class 3 Primary CA";
const std::string kEndEntity = "Trust Test End Entity";

bool g_trust_search = false;

CK_RV failing_set(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return CKR_DEVICE_ERROR; }

// Remembers whether the search begun is one for the trust object.
CK_RV watching_find_init(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    g_trust_search = false;
    for (CK_ULONG i = 0; i < count; ++i)
        if (templ[i].type == CKA_APPLICATION) g_trust_search = true;
    return FunctionListOverride::original()->C_FindObjectsInit(s, templ, count);
}

CK_RV failing_trust_find(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
    if (g_trust_search) return CKR_DEVICE_ERROR;
    return FunctionListOverride::original()->C_FindObjects(s, objects, max, count);
}

// Runs change once, just before the next search for the trust object.
struct BeforeTrustSearch {
    static inline std::function<void()> change;

    static CK_RV find_init(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
        for (CK_ULONG i = 0; i < count; ++i)
            if (templ[i].type == CKA_APPLICATION && change) std::exchange(change, nullptr)();
        return FunctionListOverride::original()->C_FindObjectsInit(s, templ, count);
    }
};

// Runs change once, just before the next search for certificates.
struct BeforeCertificateSearch {
    static inline std::function<void()> change;

    static CK_RV find_init(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
        for (CK_ULONG i = 0; i < count; ++i)
            if (templ[i].type == CKA_CLASS && templ[i].ulValueLen == sizeof(CK_OBJECT_CLASS) &&
                *static_cast<const CK_OBJECT_CLASS *>(templ[i].pValue) == CKO_CERTIFICATE && change)
                std::exchange(change, nullptr)();
        return FunctionListOverride::original()->C_FindObjectsInit(s, templ, count);
    }
};

class TndCertTrust : public qeltest::SharedSetUpTest<TndCertTrust> {
public:
    static void PrepareSuite() { start_store(); }
protected:
    void SetUp() override {
        ASSERT_FALSE(token_folder().empty());
        ASSERT_EQ(trust_objects().size(), 1u);
        saved_ = attribute_bytes(trust_objects().front(), CKA_VALUE);
    }
    // Every test leaves the trust object as the token created it.
    void TearDown() override {
        std::vector<CK_OBJECT_HANDLE> objects = trust_objects();
        ASSERT_EQ(objects.size(), 1u);
        if (attribute_bytes(objects.front(), CKA_VALUE) != saved_) {
            EXPECT_EQ(set_value(objects.front(), saved_), CKR_OK);
            reconnect_store();
        }
    }
    qeltest::Reply get(const std::string &label) {
        return store_.call("GetCATrustInfo", {Value::Long(token_context()), Value::Str(label)});
    }
    qeltest::Reply modify(const std::string &label, int32_t trust) {
        return store_.call("ModifyCATrustInfo", {Value::Long(token_context()), Value::Str(label), Value::Long(trust)});
    }
    static std::vector<Value> trust_is(int32_t trust) { return {Value::Bool(true), Value::Long(trust), Value::Long(0)}; }
    static std::vector<Value> fails(int32_t err) { return {Value::Bool(false), Value::Long(err)}; }
    static std::vector<Value> get_fails(int32_t err) { return {Value::Bool(false), Value::Long(0), Value::Long(err)}; }
    static const std::vector<Value> kDone;

    Bytes trust_value() { return attribute_bytes(trust_objects().front(), CKA_VALUE); }

    qeltest::Object store_{"QelSecurity/TndCert"};
    Bytes saved_;
};

const std::vector<Value> TndCertTrust::kDone = {Value::Bool(true), Value::Long(0)};

TEST_F(TndCertTrust, NewTokenTrustsItsAnchorsAsCreated) {
    const struct {
        std::string label;
        int32_t trust;
    } cases[] = {{kClass1, 2},
                 {"VeriSign Class 2 Primary CA", 1},
                 {kClass3, 1},
                 {"Thawte Personal Basic CA", 2},
                 {"Thawte Server Premium CA", 1}};
    for (const auto &c : cases) EXPECT_EQ(get(c.label).values, trust_is(c.trust)) << c.label;
    EXPECT_EQ(saved_.size(), 6u + 21u * 9u);
}

TEST_F(TndCertTrust, ChangesBothWaysSurviveANewProcess) {
    EXPECT_EQ(modify(kClass1, 1).values, kDone);
    EXPECT_EQ(modify(kClass3, 7).values, kDone);  // anything but 1 stores 0
    EXPECT_EQ(get(kClass1).values, trust_is(1));
    EXPECT_EQ(get(kClass3).values, trust_is(2));
    Bytes value = trust_value();
    ASSERT_EQ(value.size(), saved_.size());
    EXPECT_EQ(value[6 + 20], 1);           // entry 1: Class 1
    EXPECT_EQ(value[6 + 2 * 21 + 20], 0);  // entry 3: Class 3
    EXPECT_EQ(value[0], saved_[0]);        // header bytes kept

    // A new process on the same token files reads what was saved.
    const std::string command = std::string(kSecondProcessVariable) + "=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=TndCertTrustSecondProcess.* 2>&1";
    int status = -1;
    const std::string found = qeltest::capture_command(command, &status);
    EXPECT_EQ(status, 0) << found;
    EXPECT_NE(found.find("second process read trust 1,2\n"), std::string::npos) << found;

    EXPECT_EQ(modify(kClass1, 2).values, kDone);
    EXPECT_EQ(modify(kClass3, 1).values, kDone);
    EXPECT_EQ(trust_value(), saved_);
}

// The second process of the test above: the same program, started with
// kSecondProcessVariable set, registers this test alone and prints the trust
// it reads for the test above to check.
class TrustInSecondProcess : public ::testing::Test {
public:
    void TestBody() override {
        start_store();
        qeltest::Object store("QelSecurity/TndCert");
        qeltest::Reply class1 = store.call("GetCATrustInfo", {Value::Long(token_context()), Value::Str(kClass1)});
        qeltest::Reply class3 = store.call("GetCATrustInfo", {Value::Long(token_context()), Value::Str(kClass3)});
        ASSERT_EQ(class1.values.size(), 3u);
        ASSERT_EQ(class3.values.size(), 3u);
        std::printf("second process read trust %d,%d\n", static_cast<int>(class1.values[1].integer),
                    static_cast<int>(class3.values[1].integer));
    }
};

const bool kSecondProcessTestRegistered =
    std::getenv(kSecondProcessVariable) != nullptr &&
    (::testing::RegisterTest("TndCertTrustSecondProcess", "ReadsTheSavedTrust", nullptr, nullptr, __FILE__,
                             __LINE__, []() -> ::testing::Test * { return new TrustInSecondProcess; }),
     true);

TEST_F(TndCertTrust, ALabelThatIsNotACaChangesNothing) {
    if (cert_by_label(kEndEntity) == CK_INVALID_HANDLE)
        create_cert_object(kEndEntity, fixture_file("ee.der"), key_id_of_der("ee.der"));
    const size_t log_before = log_text().size();
    EXPECT_EQ(modify(kEndEntity, 1).values, kDone);
    EXPECT_NE(log_text().find("not a CA cert, trust list unchanged", log_before), std::string::npos);
    EXPECT_EQ(trust_value(), saved_);
    EXPECT_EQ(get(kEndEntity).values, get_fails(36));
    EXPECT_EQ(get("No Such Certificate").values, get_fails(114));
    EXPECT_EQ(modify("No Such Certificate", 1).values, fails(114));
}

TEST_F(TndCertTrust, ADamagedTrustValueIsRefusedAndKept) {
    Bytes longer = saved_;
    longer.push_back(0);
    Bytes count_too_big = saved_;
    count_too_big[5] = 10;  // claims ten entries, holds nine
    const Bytes kShort = {1, 0, 0};
    for (const Bytes &damaged : {longer, count_too_big, kShort}) {
        const CK_OBJECT_HANDLE object = trust_objects().front();
        ASSERT_EQ(set_value(object, damaged), CKR_OK);
        reconnect_store();
        EXPECT_EQ(get(kClass3).values, get_fails(115)) << damaged.size();
        EXPECT_EQ(modify(kClass3, 0).values, fails(115)) << damaged.size();
        EXPECT_EQ(trust_value(), damaged);
        EXPECT_EQ(trust_objects().size(), 1u);
    }
    ASSERT_EQ(set_value(trust_objects().front(), saved_), CKR_OK);
    reconnect_store();
    EXPECT_EQ(get(kClass3).values, trust_is(1));
}

TEST_F(TndCertTrust, AMissingTrustObjectReadsEmptyAndIsCreatedOnce) {
    {
        TcEngineLock lock;
        ASSERT_EQ(functions()->C_DestroyObject(session(), trust_objects().front()), CKR_OK);
    }
    reconnect_store();
    EXPECT_EQ(get(kClass3).values, trust_is(2));
    EXPECT_EQ(modify(kClass3, 1).values, kDone);
    EXPECT_EQ(modify(kClass1, 0).values, kDone);
    ASSERT_EQ(trust_objects().size(), 1u);
    Bytes value = trust_value();
    ASSERT_EQ(value.size(), 6u + 2 * 21u);
    EXPECT_EQ(Bytes(value.begin(), value.begin() + 6), (Bytes{0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(Bytes(value.begin() + 6, value.begin() + 26), attribute_bytes(cert_by_label(kClass3), CKA_ID));
    EXPECT_EQ(value[26], 1);
    EXPECT_EQ(value[47], 0);
    // TearDown writes the token's own list back.
}

TEST_F(TndCertTrust, AFailedSaveKeepsTheListInMemoryAsSaved) {
    ASSERT_EQ(get(kClass1).values, trust_is(2));  // list loaded
    {
        FunctionListOverride override;
        override.list().C_SetAttributeValue = failing_set;
        EXPECT_EQ(modify(kClass1, 1).values, fails(119));
        EXPECT_EQ(modify(kClass3, 0).values, fails(119));
    }
    EXPECT_EQ(get(kClass1).values, trust_is(2));
    EXPECT_EQ(get(kClass3).values, trust_is(1));
    EXPECT_EQ(trust_value(), saved_);
}

TEST_F(TndCertTrust, AFailedSearchCreatesNoSecondTrustObject) {
    ASSERT_EQ(get(kClass1).values, trust_is(2));  // list loaded
    {
        FunctionListOverride override;
        override.list().C_FindObjectsInit = watching_find_init;
        override.list().C_FindObjects = failing_trust_find;
        EXPECT_EQ(modify(kClass1, 1).values, fails(114));
    }
    EXPECT_EQ(trust_objects().size(), 1u);
    EXPECT_EQ(trust_value(), saved_);
    EXPECT_EQ(get(kClass1).values, trust_is(2));
}

// Another process's change of the PIN that ends the login just before the
// store searches for its trust object: the search finds no object (it is
// private), and that empty list must not stand for the token's after the
// next login, nor be saved over it.
TEST_F(TndCertTrust, ALoginEndedDuringTheListsReadLoadsNoList) {
    qeltest::Process other({QEL_TOKEN_WORKER});
    ASSERT_EQ(other.ask("open"), "0x0");
    ASSERT_EQ(other.ask("login tandor"), "0x0");
    reconnect_store();  // the next read loads the list
    {
        FunctionListOverride override;
        override.list().C_FindObjectsInit = BeforeTrustSearch::find_init;
        BeforeTrustSearch::change = [&] { EXPECT_EQ(other.ask("setpin tandor newpin"), "0x0"); };
        EXPECT_EQ(get(kClass3).values, get_fails(26));
        EXPECT_FALSE(BeforeTrustSearch::change) << "no search for the trust object";
    }
    EXPECT_EQ(store_.call("Login", {Value::Long(token_context()), Value::Octets("newpin"), Value::Long(6),
                                    Value::Long(CKU_USER)})
                  .values,
              kDone);
    EXPECT_EQ(get(kClass3).values, trust_is(1));
    // Two saves, each of the whole list.
    EXPECT_EQ(modify(kClass1, 1).values, kDone);
    EXPECT_EQ(modify(kClass1, 2).values, kDone);
    EXPECT_EQ(trust_value(), saved_) << "entries lost";
    EXPECT_EQ(other.ask("setpin newpin tandor"), "0x0");
    reconnect_store();
}

// The trust list changes on the token after the store has read it and
// before its search for the certificates, as a change of another process
// lands: GetCATrustInfo (in its read of the CA's trust) and GetTrustedCAs
// (in its listing pass) see the token's version move, read the list again
// and answer the trust of the certificates they found, never the list read
// before the change.
TEST_F(TndCertTrust, AListChangedBeforeTheCertificateSearchIsReadAgain) {
    // Class 1 trusted and Class 3 not: the reverse of the anchors' trust.
    Bytes reversed = saved_;
    for (const auto &[label, trust] : {std::pair<std::string, uint8_t>{kClass1, 1}, {kClass3, 0}}) {
        const Bytes id = attribute_bytes(cert_by_label(label), CKA_ID);
        int entries = 0;
        for (size_t at = 6; at + 21 <= reversed.size(); at += 21)
            if (std::equal(id.begin(), id.end(), reversed.begin() + at)) {
                reversed[at + 20] = trust;
                ++entries;
            }
        ASSERT_EQ(entries, 1) << label;
    }
    const CK_OBJECT_HANDLE object = trust_objects().front();
    auto trusted_cas = [&] {
        const std::vector<Value> v = store_.call("GetTrustedCAs", {Value::Long(token_context())}).values;
        std::vector<std::string> labels;
        for (size_t i = 2; i + 1 < v.size(); ++i) labels.push_back(v[i].bytes);
        EXPECT_TRUE(!v.empty() && v[0] == Value::Bool(true)) << qeltest::describe(v);
        return labels;
    };
    auto listed = [](const std::vector<std::string> &labels, const std::string &label) {
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    };
    const struct {
        const char *operation;
        std::function<void()> ask;
    } cases[] = {
        {"GetCATrustInfo",
         [&] {
             const std::vector<Value> answer = get(kClass1).values;
             EXPECT_EQ(answer, trust_is(1)) << qeltest::describe(answer);
         }},
        {"GetTrustedCAs",
         [&] {
             const std::vector<std::string> labels = trusted_cas();
             EXPECT_TRUE(listed(labels, kClass1)) << "the trust of the list read before";
             EXPECT_FALSE(listed(labels, kClass3)) << "the trust of the list read before";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.operation);
        // The list is loaded and current before the call.
        ASSERT_EQ(get(kClass3).values, trust_is(1));
        {
            FunctionListOverride override;
            override.list().C_FindObjectsInit = BeforeCertificateSearch::find_init;
            BeforeCertificateSearch::change = [&] {
                CK_ATTRIBUTE value{CKA_VALUE, reversed.data(), reversed.size()};
                EXPECT_EQ(FunctionListOverride::original()->C_SetAttributeValue(session(), object, &value, 1),
                          CKR_OK);
            };
            c.ask();
            EXPECT_FALSE(BeforeCertificateSearch::change) << "no search for certificates";
            BeforeCertificateSearch::change = nullptr;
        }
        EXPECT_EQ(trust_value(), reversed);
        ASSERT_EQ(set_value(object, saved_), CKR_OK);
    }
}

// A search for the trust-list object: the save's, the list being loaded.
bool searches_the_trust_list(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return template_has(templ, count, CKA_LABEL, TNDCKI_TRUST_LABEL, std::strlen(TNDCKI_TRUST_LABEL));
}

// Another process (on a lock file put in place of this one's) marks one CA
// not trusted between this process's read of the trust list and its save of
// another CA's change.  The save is refused on that view of the token, the
// list read again and the change saved on it: both changes stay.
TEST_F(TndCertTrust, AnotherProcesssChangeBetweenTheReadAndTheSaveStays) {
    const std::string theirs = "Thawte Server Premium CA";
    // Both trusted, and the list loaded and current: the save's search is
    // the first of the change.
    ASSERT_EQ(get(theirs).values, trust_is(1));
    ASSERT_EQ(get(kClass3).values, trust_is(1));
    std::vector<std::string> other;
    std::vector<Value> answer;
    {
        FunctionListOverride override;
        using BeforeSearch = SeamBefore<&CK_FUNCTION_LIST::C_FindObjectsInit>;
        BeforeSearch::arm(
            override,
            [&] {
                other = run_on_a_replaced_lock(
                    token_folder(), token_context(),
                    {"TndCert ModifyCATrustInfo l:" + std::to_string(token_context()) + " \"s:" + theirs + "\" l:2"});
            },
            searches_the_trust_list);
        answer = modify(kClass3, 2).values;
        EXPECT_TRUE(BeforeSearch::ran()) << "no save";
    }
    EXPECT_EQ(last_reply(other, 2), (std::vector<std::string>{"  boolean true", "  long 0"}));
    EXPECT_EQ(answer, kDone);
    // The list as stored: both entries 0, the others as they were.
    Bytes expected = saved_;
    for (const std::string &label : {theirs, kClass3}) {
        const Bytes id = attribute_bytes(cert_by_label(label), CKA_ID);
        int entries = 0;
        for (size_t at = 6; at + 21 <= expected.size(); at += 21)
            if (std::equal(id.begin(), id.end(), expected.begin() + at)) {
                expected[at + 20] = 0;
                ++entries;
            }
        EXPECT_EQ(entries, 1) << label;
    }
    EXPECT_EQ(trust_value(), expected);
    EXPECT_EQ(get(theirs).values, trust_is(2));
    EXPECT_EQ(get(kClass3).values, trust_is(2));
}

TEST_F(TndCertTrust, NeedsTheContextAndAUserLogin) {
    EXPECT_EQ(store_.call("GetCATrustInfo", {Value::Long(token_context() + 1), Value::Str(kClass3)}).values,
              get_fails(1));
    EXPECT_EQ(store_.call("ModifyCATrustInfo", {Value::Long(token_context() + 1), Value::Str(kClass3), Value::Long(1)})
                  .values,
              fails(1));
    ASSERT_EQ(store_.call("Logout", {Value::Long(token_context())}).values, kDone);
    EXPECT_EQ(get(kClass3).values, get_fails(26));
    EXPECT_EQ(modify(kClass3, 0).values, fails(26));
    connect_store();
    EXPECT_EQ(get(kClass3).values, trust_is(1));
}

}  // namespace

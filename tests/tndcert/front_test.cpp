// The certificate store's front door through the real registrar and
// dispatch: error texts, modules and tokens, malformed requests, the log.
#include "TndCertImpl.h"
#include "orb_call.h"
#include "skeleton.h"
#include "tclog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "suite_setup.h"

// The store is reached here in three ways. Its registrar is first run against a registry that
// merely records names, then registered as a component whose operations are called through Object,
// and the log tests call TndCertImpl directly in child processes. A small servant that throws goes
// through the same dispatch code to show how exceptions turn into statuses. Expected replies are
// written out value by value, so a change in order, type or wording shows up as a failure.
extern "C" void _sk_QelSecurity_TndCert(OrvSkeletonRegistry *registry);

namespace {

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;

// The interface's operations in registration order.
const char *const kOperationOrder[] = {
    "GetErrMsg", "GetModules", "GetTokens", "GetTokenContext", "GetUserCertificates", "GetCACertificates",
    "GetOtherCertificates", "Login", "Logout", "RenameLabel", "GetCATrustInfo", "GetTrustedCAs",
    "GetPrivateKeys", "GetMaxRSAKeySize", "GenerateKeyPair", "GenerateKeyPair__1", "GenCertRequest",
    "GenCertRequest__1", "InstallCert", "ModifyCATrustInfo", "ChangePin", "ModuleInfo", "TokenInfo",
    "GetPrivateKeyInfo", "GetPrivateKeyInfo__1", "GetCertInfo", "GetCertInfo__1", "VerifyCert", "DeleteCert",
    "DeletePrivateKey", "DeleteCertAndPrivateKey", "GenerateTestCA", "GenerateCertSignedByTestCA",
    "GenerateAndSaveCertSignedByTestCA", "GenerateAndSaveCertSignedByTestCA__1", "GetCert", "InitUserPin",
    "RemoveTestCA", "GetCertificateDigest", "GetCertificateByDigest", "Base64Encode", "Base64Decode",
    "ReleaseTokenContext", "GetRLXProfiles", "GetRLXProfileInfo", "ImportPKCS12CertAndKey",
    "ExportPKCS12CertAndKey", "IsEntrustAvailable", "SetPrivateKeySensitivity", "GetAvailablePbeAlgorithms",
    "IsEntrustCMSAvailable", "GenerateAndSaveEntrustCert", "VerifyEntrustCert", "_create", "_destroy"};

// record_operation is a plain function pointer and cannot capture a local list, so the names are
// collected here. The test clears the list first, which keeps a repeated run from adding to the
// old names.
std::vector<std::string> g_registered;

void record_operation(OrvSkeletonRegistry *, const char *operation, OrvSkeletonHandler handler) {
    EXPECT_NE(handler, nullptr) << operation;
    g_registered.emplace_back(operation);
}

TEST(TndCertRegistrar, RegistersItsOperationsInInterfaceOrder) {
    // Only the third entry is filled, so a registrar that called one of the first two would crash
    // on a null pointer.
    static const OrvSkeletonRegistryOps ops = {nullptr, nullptr, record_operation};
    OrvSkeletonRegistry registry = {&ops};
    g_registered.clear();
    _sk_QelSecurity_TndCert(&registry);
    // All 53 operations, each once, in the interface's order, then _create
    // and _destroy.
    EXPECT_EQ(g_registered, std::vector<std::string>(std::begin(kOperationOrder), std::end(kOperationOrder)));
    EXPECT_EQ(g_registered.size(), 55u);
    // This stops the test before index 52, the 53rd and last interface operation, is read from a
    // list that is too short.
    ASSERT_GE(g_registered.size(), 53u);
    EXPECT_EQ(g_registered[52], "VerifyEntrustCert");
}

class TndCertFront : public qeltest::SharedSetUpTest<TndCertFront> {
public:
    static void PrepareSuite() {
        // The list ends with a null pointer, and being static it stays valid after PrepareSuite
        // returns.
        static const char *const ids[] = {"IDL:QelSecurity/TndCert:1.0", nullptr};
        qeltest::register_component("QelSecurity", "TndCert", _sk_QelSecurity_TndCert, ids);
    }
protected:
    // gtest builds a new fixture object for each test, so each test gets its own Object. The
    // component name has to be registered before that happens.
    Object cert_{"QelSecurity/TndCert"};
};

TEST_F(TndCertFront, GetErrMsgAnswersFromTheTable) {
    // Codes 1 to 1000 are in range and answer true, even where the table has no entry, as with 2.
    // Outside the range, as with 0, 1001 and -5, the answer is false. The two fallback texts
    // differ only in capitals, and the comparison is exact.
    struct Case {
        int32_t code;
        bool result;
        const char *text;
    } cases[] = {
        {0, false, "Invalid Error Code"},
        {1001, false, "Invalid Error Code"},
        {-5, false, "Invalid Error Code"},
        {1000, true, "Invalid error code"},
        {2, true, "Invalid error code"},  // in range, not in the table
        {1, true, "The Token Reference supplied is invalid"},
        {44, true, "This session is read-only. Certificate/Key DB is write protected."},
        {503, true, "Error intializing RLX library"},
        {999, true, "Unknown internal Error"},
        {504, true, "Error in determining if ENTRUST is available or not"},
        {53, true, "PKCS#12 iteration count above 1000000 is not supported."},
    };
    for (const Case &c : cases) {
        Reply r = cert_.call("GetErrMsg", {Value::Long(c.code)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(c.result), Value::Str(c.text)}))
            << c.code << ": " << qeltest::describe(r.values);
    }
}

TEST_F(TndCertFront, GetModulesAndGetTokens) {
    Reply modules = cert_.call("GetModules");
    EXPECT_EQ(modules.status, 0);
    // A list is sent as its count followed by the entries, with the error code last.
    EXPECT_EQ(modules.values, (std::vector<Value>{Value::Bool(true), Value::Count(1), Value::Str("tndpkcs11"),
                                                  Value::Long(0)}));

    Reply tokens = cert_.call("GetTokens", {Value::Str("tndpkcs11")});
    ASSERT_EQ(tokens.values.size(), 4u) << qeltest::describe(tokens.values);
    EXPECT_EQ(tokens.values[0], Value::Bool(true));
    EXPECT_EQ(tokens.values[1], Value::Count(1));
    // The name is padded with blanks to the 32 characters of a PKCS#11 token label: 6 letters and
    // 26 blanks.
    EXPECT_EQ(tokens.values[2].bytes, std::string("TANDOR") + std::string(26, ' '));
    EXPECT_EQ(tokens.values[3], Value::Long(0));

    // The module name has to match exactly: other capitals, an empty name and a trailing blank are
    // all refused with 3.
    for (const char *other : {"TNDPKCS11", "", "tndpkcs11 "}) {
        Reply r = cert_.call("GetTokens", {Value::Str(other)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(false), Value::Count(0), Value::Long(3)})) << other;
    }
}

// Missing, extra and wrongly typed arguments: MARSHAL, the servant is not
// called, and the reply carries the initial values.
TEST_F(TndCertFront, MalformedRequestsGetMarshalAndDefaults) {
    // These are the result and output values before a servant has set them. An error code of 0
    // here therefore does not mean success; the caller has to look at the status.
    const std::vector<Value> errmsg_defaults = {Value::Bool(false), Value::Str("")};
    const std::vector<Value> tokens_defaults = {Value::Bool(false), Value::Count(0), Value::Long(0)};
    struct Case {
        const char *operation;
        std::vector<Value> arguments;
        // This refers to one of the two vectors above, which have to outlive the table.
        const std::vector<Value> &reply;
    } cases[] = {
        {"GetErrMsg", {}, errmsg_defaults},
        {"GetErrMsg", {Value::Str("44")}, errmsg_defaults},
        {"GetErrMsg", {Value::Long(44), Value::Long(1)}, errmsg_defaults},
        {"GetTokens", {}, tokens_defaults},
        {"GetTokens", {Value::Long(1)}, tokens_defaults},
        {"GetTokens", {Value::Octets("tndpkcs11")}, tokens_defaults},
        {"GetModules", {Value::Bool(true)}, tokens_defaults},
    };
    // Types are matched strictly: the string 44 is not turned into a number, and octets are not
    // taken as a string even when the characters are right.
    for (const Case &c : cases) {
        Reply r = cert_.call(c.operation, c.arguments);
        EXPECT_EQ(r.status, ORV_MARSHAL) << c.operation << " " << qeltest::describe(c.arguments);
        EXPECT_EQ(r.values, c.reply) << c.operation << ": " << qeltest::describe(r.values);
    }
    EXPECT_EQ(cert_.call("NoSuchOperation").status, ORV_BAD_OPERATION);
}

// A servant that raises, behind the same dispatch convention.
struct Raising {
    CORBA::Boolean Run(int what, CORBA::Long &err) {
        // The output is set before the throw, so a dispatch that wrote it in spite of the
        // exception would be noticed.
        err = 9;
        if (what == 1) throw CORBA::NO_MEMORY();
        if (what == 2) throw CORBA::UserException();
        return 1;
    }
};

// The lambda joins the decoded argument to the servant's method. The holders follow it in the
// order of the arguments, and the boolean result goes ahead of the outputs in the reply.
void run_raising(OrvStream *s, void *servant) {
    skel::InLong what;
    skel::OutLong err;
    skel::dispatch<Raising>(s, servant, [&](Raising &r) { return r.Run(what.value, err.value); }, what, err);
}

// Object needs _create and _destroy besides the operation itself, since they make and end the
// servant.
void raising_registrar(OrvSkeletonRegistry *r) {
    r->ops->register_operation(r, "Run", run_raising);
    r->ops->register_operation(r, "_create", skel::create<Raising>);
    r->ops->register_operation(r, "_destroy", skel::destroy<Raising>);
}

TEST(SkeletonDispatch, ExceptionsBecomeTheStatusAndNothingIsWritten) {
    static const char *const ids[] = {"IDL:Test/Raising:1.0", nullptr};
    qeltest::register_component("Test", "Raising", raising_registrar, ids);
    Object raising("Test/Raising");
    Reply ok = raising.call("Run", {Value::Long(0)});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.values, (std::vector<Value>{Value::Bool(true), Value::Long(9)}));
    // A request that cannot be decoded is answered with default values, but one whose servant
    // throws gets a status and no values at all.
    Reply no_memory = raising.call("Run", {Value::Long(1)});
    EXPECT_EQ(no_memory.status, ORV_NO_MEMORY);
    EXPECT_TRUE(no_memory.values.empty());
    // A user exception that this dispatch has no particular answer for reaches the caller as
    // UNKNOWN.
    Reply user = raising.call("Run", {Value::Long(2)});
    EXPECT_EQ(user.status, ORV_UNKNOWN);
    EXPECT_TRUE(user.values.empty());
}

// The source holds 101 octets, so the refusal of 101 comes from the bound and not from a lack of
// data. A length of 0 is allowed and a negative one refused.
TEST(TndCertCopyBinary, BoundsTheCopy) {
    TndCert_BINARY pin;
    pin.length(101);
    for (CORBA::ULong i = 0; i < 101; ++i) pin[i] = static_cast<CORBA::Octet>(i);
    struct Case {
        CORBA::Long length;
        bool ok;
    } cases[] = {{100, true}, {101, false}, {0, true}, {-1, false}};
    for (const Case &c : cases) {
        unsigned char buffer[100];
        // The filler differs from the first source octet, which is 0, so the check below can tell
        // a copy from an untouched buffer.
        std::fill(std::begin(buffer), std::end(buffer), 0xee);
        EXPECT_EQ(tndcert_copy_binary(pin, c.length, buffer, kTndCertSecretBound), c.ok) << c.length;
        // Only a successful copy of at least one octet may change the buffer. After a refusal, or
        // with length 0, the filler has to be there still.
        EXPECT_EQ(buffer[0], c.ok && c.length > 0 ? 0 : 0xee) << c.length;
    }
    TndCert_BINARY short_pin;
    short_pin.length(4);
    unsigned char buffer[100];
    // 5 is well inside the bound, but the source has only 4 octets, so the source's own length has
    // to be checked as well.
    EXPECT_FALSE(tndcert_copy_binary(short_pin, 5, buffer, kTndCertSecretBound));
}

// A file that cannot be opened gives an empty list, which then fails the comparison with the
// expected lines.
std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A scratch folder that a re-executed death-test child finds again: the
// parent makes it and passes it on through the environment.
std::string scratch_folder(const char *variable) {
    if (const char *known = std::getenv(variable)) return known;
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char folder[] = "/tmp/tndcertlogXXXXXX";
    if (!mkdtemp(folder)) return {};
    setenv(variable, folder, 1);
    return folder;
}

// The log's state is the process's, so it is checked in a fresh process.
TEST(TndCertLog, OpensOnFirstGetModulesAndWritesPlainLines) {
    // The threadsafe style starts the test program again for the child. A plain fork would inherit
    // a log already opened by an earlier GetModules in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string folder_name = scratch_folder("TNDCERT_LOG_TEST_DIR");
    ASSERT_FALSE(folder_name.empty());
    const char *folder = folder_name.c_str();
    std::string path = std::string(folder) + "/TNDCERT.LOG";
    EXPECT_EXIT(
        {
            if (chdir(folder) != 0) std::exit(3);
            TndCertImpl impl;
            TndCert_NAMES *names = nullptr;
            CORBA::Long err = 0;
            impl.GetTokens("tndpkcs11", names, err);  // before the first GetModules: lost
            delete names;
            impl.GetModules(names, err);
            delete names;
            impl.GetModules(names, err);  // does not reopen or truncate
            delete names;
            impl.GetTokens("other", names, err);
            delete names;
            tndcert_log_message("label 100%s\nforged\x1b", "tcutil", 12, 7);
            tndcert_log_pkcs11("C_OPENSESSION", "tcpkcs11", 40, 0xB3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Only the parent gets here, as the child ends inside EXPECT_EXIT. Two GetModules lines show
    // that the second call kept the first one's line, and the GetTokens call made before the log
    // was open is absent.
    EXPECT_EQ(read_lines(path), (std::vector<std::string>{
                                    "GetModules ret=1,err=0",
                                    "GetModules ret=1,err=0",
                                    "GetTokens ret=0,err=3",
                                    "label 100%s\\nforged\\x1B tcutil:12:7",
                                    "C_OPENSESSIONtcpkcs11:40:PKCS11_ERROR:0XB3",
                                }));
    // rmdir removes only an empty folder, so the file goes first. Clearing the variable lets a
    // repeated run make a new folder.
    std::remove(path.c_str());
    rmdir(folder);
    unsetenv("TNDCERT_LOG_TEST_DIR");
}

TEST(TndCertLog, UnopenableLogFileIsReportedAndNothingFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string folder_name = scratch_folder("TNDCERT_LOG_BLOCKED_DIR");
    ASSERT_FALSE(folder_name.empty());
    const char *folder = folder_name.c_str();
    std::string blocker = folder_name + "/TNDCERT.LOG";
    // Opening a folder for writing fails for root as well, which a file without write permission
    // would not ensure. The child runs this line again, and its failure there because the folder
    // exists is ignored.
    mkdir(blocker.c_str(), 0700);  // a folder in the way
    EXPECT_EXIT(
        {
            if (chdir(folder) != 0) std::exit(3);
            TndCertImpl impl;
            TndCert_NAMES *names = nullptr;
            CORBA::Long err = 0;
            bool ok = impl.GetModules(names, err) && err == 0;
            delete names;
            impl.GetModules(names, err);
            delete names;
            std::exit(ok ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "Cannot open Log File TNDCERT.LOG");
    rmdir(blocker.c_str());
    rmdir(folder);
    unsetenv("TNDCERT_LOG_BLOCKED_DIR");
}

}  // namespace

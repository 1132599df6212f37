// Every store change of several objects is one commit of the token files:
// a failure after its first object, a kill between its objects, or another
// process's commit temporary held across it leaves all of it or none of it,
// as the token files themselves show.
#include "child.h"
#include "commit_stop.h"
#include "store_suite.h"
#include "tcengine.h"
#include "tctoken.h"
#include "token_check.h"
#include "tndpkcs11_recovery.h"
#include "tndpkcs11_waithooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qeltest::Bytes;
using qeltest::Reply;
using qeltest::Value;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "change test CA password";
const std::string kCALabel = "Tandor Orvane User Test CA";
const std::vector<Value> kDone = {Value::Bool(true), Value::Long(0)};

// Far beyond what a store call takes on a busy machine, below the token's
// 20 s wait for a held temporary.
constexpr auto kWaitBound = std::chrono::seconds(15);

// The token files as they are on disk.
struct TokenFiles {
    Bytes cert, key;
    bool operator==(const TokenFiles &o) const { return cert == o.cert && key == o.key; }
};

// One store change: its request, and how many object changes it makes in
// the token's memory before its one commit.
struct Change {
    const char *what;
    std::function<Reply()> run;
    int objects;
};

class TndCertChanges : public tndcert_test::StoreSuite<TndCertChanges> {
public:
    static void PrepareSuite() {
        OpenStore();
        if (HasFatalFailure()) return;
        work_ = new qeltest::ScratchDir;
        ASSERT_EQ(work_->run("set -e\n"
                             "ca() { openssl req -x509 -newkey rsa:1024 -nodes -keyout $1.key -out $1.pem -days 30"
                             " -subj \"$2\" -addext basicConstraints=critical,CA:TRUE 2>/dev/null; }\n"
                             "ca one '/O=Change One/CN=one'\n"
                             "openssl x509 -in one.pem -outform DER -out one.der\n"
                             "ca two '/O=Change Two/CN=two'\n"
                             "ca three '/O=Change Three/CN=three'\n"
                             "ca four '/O=Past Four/CN=four'\n"
                             "openssl x509 -in four.pem -outform DER -out four.der\n"
                             "ca five '/O=Look Five/CN=five'\n"
                             "openssl x509 -in five.pem -outform DER -out five.der\n"
                             "ca six '/O=Budget Six/CN=six'\n"
                             "openssl x509 -in six.pem -outform DER -out six.der\n"
                             "ca seven '/O=Budget Seven/CN=seven'\n"
                             "openssl x509 -in seven.pem -outform DER -out seven.der\n"
                             "openssl crl2pkcs7 -nocrl -certfile two.pem -certfile three.pem -outform DER -out set.p7b\n"
                             "ca p12ca '/O=Change P12/CN=p12ca'\n"
                             "openssl req -new -newkey rsa:512 -nodes -keyout user.key -subj '/O=Change P12/CN=user'"
                             " -out user.csr 2>/dev/null\n"
                             "openssl x509 -req -in user.csr -CA p12ca.pem -CAkey p12ca.key -set_serial 7 -days 30"
                             " -out user.pem 2>/dev/null\n"
                             "openssl pkcs12 -export -legacy -in user.pem -inkey user.key -certfile p12ca.pem"
                             " -name changed -passout pass:secret -out user.p12\n"
                             "openssl req -new -sha1 -newkey rsa:1024 -nodes -keyout signed.key -subj '/CN=signed'"
                             " -newhdr -out signed.csr 2>/dev/null\n"),
                  0);
        // Trust entries of the built-in CAs alone, as a fresh token has them.
        builtin_trust_ = trust_value();
    }
    static void TearDownTestSuite() {
        delete work_;
        work_ = nullptr;
        StoreSuite<TndCertChanges>::TearDownTestSuite();
    }

protected:
    static Reply call(const std::string &operation, std::vector<Value> args) {
        args.insert(args.begin(), Value::Long(ref_));
        return qeltest::Object("QelSecurity/TndCert").call(operation, args);
    }
    static std::string file_text(const std::string &name) {
        const Bytes bytes = qeltest::read_file(work_->file(name));
        return std::string(bytes.begin(), bytes.end());
    }
    static TokenFiles token_files() {
        return {qeltest::read_file(token_dir_->file("tndcert.db")), qeltest::read_file(token_dir_->file("tndkey.db"))};
    }
    // The value of the trust object, through the token.
    static Bytes trust_value() {
        TcEngineLock lock;
        CK_FUNCTION_LIST_PTR f = tc_functionList();
        const CK_SESSION_HANDLE session = tc_sessionHandle();
        CK_OBJECT_CLASS data = CKO_DATA;
        const char label[] = "Tandor PKCS11 Trust Information";
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, const_cast<char *>(label), sizeof label - 1}};
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        if (f->C_FindObjectsInit(session, templ, 2) != CKR_OK) return {};
        (void)f->C_FindObjects(session, &object, 1, &found);
        (void)f->C_FindObjectsFinal(session);
        CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
        if (found != 1 || f->C_GetAttributeValue(session, object, &value, 1) != CKR_OK) return {};
        Bytes out(value.ulValueLen);
        value.pValue = out.data();
        if (f->C_GetAttributeValue(session, object, &value, 1) != CKR_OK) return {};
        return out;
    }
    static bool answered_true(const Reply &r) {
        return r.status == 0 && !r.values.empty() && r.values[0].type == ORV_T_BOOLEAN && r.values[0].integer != 0;
    }

    // The store changes, in an order in which each finds what it needs.
    static Reply signed_by_ca(const std::string &label) {
        std::vector<Value> args = {Value::Octets(kPassword)};
        for (const char *m : {"", "", "", "Change Org", "", "Change Town", "", "DE", "ignored", "", ""})
            args.push_back(Value::Str(m));
        args[1] = Value::Str(label);
        for (const Value &v : {Value::Str(label), Value::Long(1024), Value::Long(12), Value::Long(1)})
            args.push_back(v);
        return call("GenerateAndSaveCertSignedByTestCA", args);
    }
    static Reply install(const std::string &file) {
        const std::string der = file_text(file);
        return call("InstallCert", {Value::Octets(der), Value::Long(0)});
    }
    // The labels of the objects on the token files, as an independent reader
    // of them reads them.
    static std::vector<std::string> labels_on_files() {
        std::vector<qeltest::StoredObject> stored;
        std::string report;
        EXPECT_EQ(qeltest::check_token_folder(QEL_SOURCE_DIR "/tests/pkcs11/tokenfile_check.py", token_dir_->path(),
                                              tndcert_test::user_pin(), tndcert_test::so_pin(), &stored, &report),
                  0)
            << report;
        std::vector<std::string> labels;
        for (const qeltest::StoredObject &object : stored) labels.push_back(object.label());
        return labels;
    }
    static std::string log_text() {
        const Bytes bytes = qeltest::read_file(token_dir_->file("tndpkcs11.log"));
        return std::string(bytes.begin(), bytes.end());
    }

    static std::vector<Change> changes() {
        return {
            // Its key copy, the serial, the certificate, its trust entry, its trust.
            {"GenerateTestCA", [] { return call("GenerateTestCA", {Value::Octets(kPassword)}); }, 5},
            // The certificate and its trust entry.
            {"InstallCert of a CA", [] { return install("one.der"); }, 2},
            {"InstallCert of a PKCS#7 set", [] { return install("set.p7b"); }, 4},
            {"ImportPKCS12CertAndKey",
             [] {
                 const std::string pfx = file_text("user.p12");
                 return call("ImportPKCS12CertAndKey", {Value::Octets(pfx), Value::Bool(true), Value::Bool(false),
                                                        Value::Octets("secret"), Value::Octets("secret")});
             },
             4},
            // The key, the serial, the certificate, the key's subject.
            {"GenerateAndSaveCertSignedByTestCA", [] { return signed_by_ca("Changed Pair"); }, 4},
            {"GenerateCertSignedByTestCA",
             [] {
                 return call("GenerateCertSignedByTestCA", {Value::Octets(kPassword), Value::Str(file_text("signed.csr")),
                                                            Value::Long(3), Value::Long(12), Value::Long(3)});
             },
             1},
            {"ModifyCATrustInfo",
             [] { return call("ModifyCATrustInfo", {Value::Str("Change One's  CA"), Value::Long(1)}); }, 1},
            {"RenameLabel", [] { return call("RenameLabel", {Value::Str("Changed Pair"), Value::Str("Renamed Pair")}); },
             2},
            {"DeleteCertAndPrivateKey", [] { return call("DeleteCertAndPrivateKey", {Value::Str("Renamed Pair")}); },
             2},
            // Its trust entry, its key copy, its certificate.
            {"RemoveTestCA", [] { return call("RemoveTestCA", {Value::Octets(kPassword)}); }, 3},
        };
    }

    static inline qeltest::ScratchDir *work_ = nullptr;
    static inline Bytes builtin_trust_;
};

// For each change: (a) its last object change fails: false, and the token
// files are as they were; (b) a forked child making it is killed between
// its objects: the files are as they were; (c) another process's commit
// temporary, taken as the change applies its first object and let go once
// the store waits for it: true, and the change is on the files whole, its
// next try refused as done.
TEST_F(TndCertChanges, EachChangeIsOnTheTokenFilesWholeOrNotAtAll) {
    for (const Change &change : changes()) {
        SCOPED_TRACE(change.what);
        const TokenFiles before = token_files();
        {
            qeltest::ChangeFailures failures({change.objects});
            const Reply r = change.run();
            EXPECT_FALSE(answered_true(r)) << qeltest::describe(r.values);
        }
        EXPECT_TRUE(token_files() == before) << "a failed change wrote to the token files";

        if (change.objects > 1) {
            const std::string child = qeltest::run_in_child_within(std::chrono::minutes(2), [&] {
                qeltest::Object("QelSecurity/TndCert")
                    .call("Login", {Value::Long(ref_), Value::Octets("tandor"), Value::Long(6), Value::Long(1)});
                qeltest::KillAtStep kill(TNDCKICommitStep::ApplyInChange, change.objects);
                const Reply r = change.run();
                return "not killed: " + qeltest::describe(r.values);
            });
            EXPECT_NE(child.find("child did not finish"), std::string::npos) << child;
            EXPECT_TRUE(token_files() == before) << "a killed change left part of itself";
        }

        std::atomic<int> holder{-1};
        std::atomic<bool> waited{false};
        std::thread releaser;
        struct HoldAtFirst {
            std::atomic<int> *holder;
            static bool hook(TNDCKICommitStep step, void *context) {
                auto *self = static_cast<HoldAtFirst *>(context);
                if (step == TNDCKICommitStep::ApplyInChange && *self->holder < 0) {
                    const int fd = ::open(token_dir_->file("tndkey.db.new").c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    if (fd >= 0) (void)::flock(fd, LOCK_EX);
                    *self->holder = fd;
                }
                return true;
            }
        } hold{&holder};
        releaser = std::thread([&] {
            const auto deadline = Clock::now() + kWaitBound;
            while (!tc_engineCallsWaiting() && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            waited = tc_engineCallsWaiting();
            // The holder's commit ends: the temporary goes with it.
            (void)::unlink(token_dir_->file("tndkey.db.new").c_str());
            if (holder >= 0) ::close(holder);
        });
        Reply done;
        {
            qeltest::ScopedCommitHook set(HoldAtFirst::hook, &hold);
            done = change.run();
        }
        releaser.join();
        EXPECT_TRUE(answered_true(done)) << qeltest::describe(done.values);
        EXPECT_TRUE(waited) << "the change did not wait for the held temporary";
        EXPECT_FALSE(token_files() == before) << "a change answered true is not on the token files";
    }
    // The test CA's removal took its trust entry: only the built-in CAs' and
    // the installed CAs' entries are left.
    EXPECT_EQ(call("GenerateTestCA", {Value::Octets(kPassword)}).values, kDone);
    const Bytes with_ca = trust_value();
    EXPECT_EQ(call("RemoveTestCA", {Value::Octets(kPassword)}).values, kDone);
    EXPECT_EQ(with_ca.size(), trust_value().size() + 21);
}

// Making and removing the test CA again and again leaves the trust list as
// it was: each removal takes the CA's entry with it.
TEST_F(TndCertChanges, TheTestCAGoesWithItsTrustEntry) {
    const Bytes before = trust_value();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(call("GenerateTestCA", {Value::Octets(kPassword)}).values, kDone);
        EXPECT_EQ(call("RemoveTestCA", {Value::Octets(kPassword)}).values, kDone);
    }
    EXPECT_EQ(trust_value(), before);
}

// A test CA certificate left without its key copy (as an earlier version
// could leave it) is removed by RemoveTestCA, and the CA can be made again.
TEST_F(TndCertChanges, ATestCACertificateWithoutItsKeyCopyIsRemoved) {
    ASSERT_EQ(call("GenerateTestCA", {Value::Octets(kPassword)}).values, kDone);
    {
        TcEngineLock lock;
        CK_FUNCTION_LIST_PTR f = tc_functionList();
        const CK_SESSION_HANDLE session = tc_sessionHandle();
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &data, sizeof data},
                                {CKA_LABEL, const_cast<char *>(kCALabel.data()), kCALabel.size()}};
        CK_OBJECT_HANDLE copy = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        ASSERT_EQ(f->C_FindObjectsInit(session, templ, 2), CKR_OK);
        ASSERT_EQ(f->C_FindObjects(session, &copy, 1, &found), CKR_OK);
        ASSERT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
        ASSERT_EQ(found, 1u);
        ASSERT_EQ(f->C_DestroyObject(session, copy), CKR_OK);
    }
    EXPECT_EQ(call("GenerateTestCA", {Value::Octets(kPassword)}).values,
              (std::vector<Value>{Value::Bool(false), Value::Long(40)}));
    EXPECT_EQ(call("RemoveTestCA", {Value::Octets(kPassword)}).values, kDone);
    EXPECT_EQ(call("RemoveTestCA", {Value::Octets(kPassword)}).values,
              (std::vector<Value>{Value::Bool(false), Value::Long(41)}));
    EXPECT_EQ(call("GenerateTestCA", {Value::Octets(kPassword)}).values, kDone);
    EXPECT_EQ(call("RemoveTestCA", {Value::Octets(kPassword)}).values, kDone);
}

// Two processes sign requests with the test CA at once: every signature
// answers true, each with a serial of its own.
TEST_F(TndCertChanges, TwoProcessesSigningAtOnceEachGetSerialsOfTheirOwn) {
    ASSERT_EQ(call("GenerateTestCA", {Value::Octets(kPassword)}).values, kDone);
    constexpr int kEach = 30;
    const std::string request = file_text("signed.csr");
    // Both children are forked from this thread before either signs, and
    // start together.
    qeltest::Pipe go;
    qeltest::Pipe answers[2];
    pid_t children[2] = {-1, -1};
    for (int n = 0; n < 2; ++n) {
        children[n] = ::fork();
        ASSERT_GE(children[n], 0);
        if (children[n] != 0) continue;
        char byte;
        (void)!::read(go.read(), &byte, 1);
        qeltest::Object cert("QelSecurity/TndCert");
        cert.call("Login", {Value::Long(ref_), Value::Octets("tandor"), Value::Long(6), Value::Long(1)});
        std::ostringstream out;
        for (int i = 0; i < kEach; ++i) {
            const Reply r = cert.call("GenerateCertSignedByTestCA",
                                      {Value::Long(ref_), Value::Octets(kPassword), Value::Str(request),
                                       Value::Long(3), Value::Long(12), Value::Long(3)});
            if (r.values.size() != 3 || !r.values[0].integer) {
                out << "refused " << qeltest::describe(r.values) << "\n";
                continue;
            }
            BIO *bio = BIO_new_mem_buf(r.values[1].bytes.data(), static_cast<int>(r.values[1].bytes.size()));
            X509 *x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            out << (x509 ? ASN1_INTEGER_get(X509_get0_serialNumber(x509)) : -1) << "\n";
            X509_free(x509);
        }
        qeltest::WriteAll(answers[n].write(), out.str());
        ::_exit(0);
    }
    qeltest::WriteAll(go.write(), "gg");
    std::string first, second;
    for (int n = 0; n < 2; ++n) answers[n].closeWrite();
    first = qeltest::ReadWithin(answers[0].read(), 180000);
    second = qeltest::ReadWithin(answers[1].read(), 180000);
    for (pid_t child : children) {
        ::kill(child, SIGKILL);
        (void)::waitpid(child, nullptr, 0);
    }
    std::set<std::string> serials;
    for (const std::string *answer : {&first, &second}) {
        std::istringstream lines(*answer);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            ++count;
            EXPECT_TRUE(line.rfind("refused", 0) != 0 && line != "-1") << line;
            serials.insert(line);
        }
        EXPECT_EQ(count, kEach) << *answer;
    }
    EXPECT_EQ(serials.size(), size_t{2 * kEach});
    EXPECT_EQ(call("RemoveTestCA", {Value::Octets(kPassword)}).values, kDone);
}

}  // namespace

// A change whose commit fails after its commit point (the folder's sync
// after the key file's rename, the certificate file's rename), once or
// every time, is made and answers true:
// the token files hold it, as an independent reader reads them, with no
// temporary left.  Where the disk refuses even the recovery, the token's
// log says so, and the process's next call puts the files in place.
TEST_F(TndCertChanges, AChangePastItsCommitPointIsMadeAndAnswersTrue) {
    using Step = TNDCKICommitStep;
    const struct {
        const char *what;
        std::function<Reply()> run;
        std::set<Step> failing;
        int times;  // each step fails this often; every time when negative
        const char *label;  // a label the change makes, or takes away
        bool present;
        bool logged;
    } rows[] = {
        {"GenerateTestCA", [] { return call("GenerateTestCA", {Value::Octets(kPassword)}); },
         {Step::SyncFolderAfterKeyRename}, 1, kCALabel.c_str(), true, false},
        {"GenerateAndSaveCertSignedByTestCA", [] { return signed_by_ca("Past Pair"); }, {Step::RenameCert}, 1,
         "Past Pair", true, false},
        {"InstallCert", [] { return install("four.der"); }, {Step::SyncFolderAfterKeyRename, Step::RenameCert}, 1,
         "Past Four", true, false},
        {"DeleteCertAndPrivateKey", [] { return call("DeleteCertAndPrivateKey", {Value::Str("Past Pair")}); },
         {Step::RenameCert, Step::RecoverRenameCert}, -1, "Past Pair", false, true},
        {"RemoveTestCA", [] { return call("RemoveTestCA", {Value::Octets(kPassword)}); },
         {Step::SyncFolderAfterKeyRename}, -1, kCALabel.c_str(), false, false},
    };
    auto has = [](const std::vector<std::string> &labels, const std::string &part) {
        return std::any_of(labels.begin(), labels.end(),
                           [&](const std::string &l) { return l.find(part) != std::string::npos; });
    };
    auto temporaries = [] {
        std::string left;
        for (const char *name : {"tndkey.db.new", "tndcert.db.new", "tndcert.db.tmp"})
            if (::access(token_dir_->file(name).c_str(), F_OK) == 0) left += std::string(" ") + name;
        return left;
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NE(has(labels_on_files(), row.label), row.present) << "the row's label is there before its change";
        const std::string log_before = log_text();
        Reply r;
        int failed = 0;
        {
            qeltest::StepFailures failures(row.failing, row.times);
            r = row.run();
            failed = failures.failed;
        }
        EXPECT_TRUE(answered_true(r)) << qeltest::describe(r.values);
        EXPECT_GE(failed, 1) << "the commit never reached the failing step";
        const bool logged = log_text().substr(log_before.size()).find("not yet in place") != std::string::npos;
        EXPECT_EQ(logged, row.logged);
        // The next call reads the files again, and recovery finishes
        // whatever the commit left.
        (void)trust_value();
        EXPECT_EQ(temporaries(), "");
        EXPECT_EQ(has(labels_on_files(), row.label), row.present);
    }
}

// Another process's commit shows, its temporary held, between a change's
// first look and its first object: the change's reload meets the held
// temporary and refuses the change, which waits for the holder at its next
// start, looks again and answers true, rather than a device error.
TEST_F(TndCertChanges, AChangeWhoseLookMeetsAHeldTemporaryLooksAgainAfterTheWait) {
    struct HoldAtLook {
        int holder = -1;
        static bool hook(TNDCKICommitStep step, void *context) {
            auto *self = static_cast<HoldAtLook *>(context);
            if (step == TNDCKICommitStep::LookInChange && self->holder < 0) hold_commit_temporary(&self->holder, O_EXCL);
            return true;
        }
    } hold;
    std::atomic<bool> waited{false};
    std::thread releaser([&] {
        const auto deadline = Clock::now() + kWaitBound;
        while (!tc_engineCallsWaiting() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        waited = tc_engineCallsWaiting();
        (void)::unlink(token_dir_->file("tndkey.db.new").c_str());
        if (hold.holder >= 0) ::close(hold.holder);
    });
    Reply r;
    {
        qeltest::ScopedCommitHook set(HoldAtLook::hook, &hold);
        r = install("five.der");
    }
    releaser.join();
    EXPECT_GE(hold.holder, 0) << "no change looked at the token files";
    EXPECT_TRUE(answered_true(r)) << qeltest::describe(r.values);
    EXPECT_TRUE(waited) << "the change did not wait for the held temporary";
    const std::vector<std::string> labels = labels_on_files();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                            [](const std::string &l) { return l.find("Look Five") != std::string::npos; }));
}

// The store's wait hooks, counting the waits begun.
std::atomic<int> g_waitsBegun{0};
const TNDCKIWaitHooks *g_storeHooks = nullptr;
void CountedBefore() {
    ++g_waitsBegun;
    g_storeHooks->before();
}
void CountedAfter() { g_storeHooks->after(); }
const TNDCKIWaitHooks kCountedHooks{CountedBefore, CountedAfter};
struct CountedWaits {
    CountedWaits() {
        { TcEngineLock lock; }  // the store's hooks are registered
        g_storeHooks = TNDCKICurrentWaitHooks();
        EXPECT_NE(g_storeHooks, nullptr);
        TNDCKISetWaitHooks(&kCountedHooks);
    }
    ~CountedWaits() { TNDCKISetWaitHooks(g_storeHooks); }
};

// A store call whose change meets a new held temporary at each look (another
// process committing in rounds) waits at each next start, each wait ending
// when that holder lets go.  Its waits share one bound: once they have taken
// it in all, the call answers false, with nothing of it on the token, rather
// than looking again for as many passes as it has; where the rounds end in
// time, it answers true.  The bound is made short for the test.
TEST_F(TndCertChanges, AStoreCallsWaitsForHeldTemporariesShareOneBound) {
    constexpr long kBoundMs = 3000;
    constexpr auto kHold = std::chrono::milliseconds(300);
    const struct {
        const char *file;
        const char *label;
        int rounds;  // how many looks find a new temporary held
        bool made;
    } rows[] = {
        {"six.der", "Budget Six", 1000, false},
        {"seven.der", "Budget Seven", 2, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        struct HoldAtLook {
            std::atomic<int> holder{-1};
            int rounds = 0;
            int made = 0;
            static bool hook(TNDCKICommitStep step, void *context) {
                auto *self = static_cast<HoldAtLook *>(context);
                if (step == TNDCKICommitStep::LookInChange && self->holder < 0 && self->made < self->rounds) {
                    int fd = -1;
                    hold_commit_temporary(&fd, O_EXCL);
                    ++self->made;
                    self->holder = fd;
                }
                return true;
            }
        } hold;
        hold.rounds = row.rounds;
        // Each wait of the call ends once the holder has held a while.
        std::atomic<bool> done{false};
        g_waitsBegun = 0;
        int waits = 0;
        auto let_go = [&] {
            const int fd = hold.holder.exchange(-1);
            (void)::unlink(token_dir_->file("tndkey.db.new").c_str());
            if (fd >= 0) ::close(fd);
        };
        std::thread releaser([&] {
            while (!done) {
                if (g_waitsBegun == waits) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                ++waits;
                std::this_thread::sleep_for(kHold);
                let_go();
            }
        });
        CountedWaits counted;
        TNDCKISetLiveCommitWaitBound(kBoundMs);
        Reply r;
        {
            qeltest::ScopedCommitHook set(HoldAtLook::hook, &hold);
            r = install(row.file);
        }
        TNDCKISetLiveCommitWaitBound(-1);
        done = true;
        releaser.join();
        let_go();

        EXPECT_GE(waits, 2) << "the change did not wait for the held temporaries";
        EXPECT_EQ(answered_true(r), row.made) << qeltest::describe(r.values);
        const std::vector<std::string> labels = labels_on_files();
        EXPECT_EQ(std::any_of(labels.begin(), labels.end(),
                              [&](const std::string &l) { return l.find(row.label) != std::string::npos; }),
                  row.made);
        if (!row.made) {
            // About the bound over the hold; without one bound, a wait for
            // each of the change's passes.
            EXPECT_LE(waits, kBoundMs / kHold.count() + 4) << "the waits were bounded one by one";
            EXPECT_NE(log_text().find("a call gave up waiting for tndkey.db.new"), std::string::npos);
        }
    }
}

// The set-up of the store suites that drive the registrar and dispatch: a
// fresh token in a scratch folder, the store registered, the log opened
// and, for most, a context got and USER logged in, once per process.
#ifndef QEL_TESTS_TNDCERT_STORE_SUITE_H
#define QEL_TESTS_TNDCERT_STORE_SUITE_H

#include "orb_call.h"
#include "process.h"
#include "shell.h"
#include "suite_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern "C" void _sk_QelSecurity_TndCert(OrvSkeletonRegistry *registry);

namespace tndcert_test {

// The token the suites connect to.
inline const std::string kStoreToken = "TANDOR" + std::string(26, ' ');

// The PINs the token is made with: the settings the module reads, or its
// defaults.
inline std::string setting_or(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}
inline std::string user_pin() { return setting_or("TNDPKCS11_DEFAULT_USER_PIN", "tandor"); }
inline std::string so_pin() { return setting_or("TNDPKCS11_DEFAULT_SO_PIN", "tandor-so-pin-16"); }

// The store in the registrar, as the server registers it.
inline void register_store() {
    static const char *const ids[] = {"IDL:QelSecurity/TndCert:1.0", nullptr};
    qeltest::register_component("QelSecurity", "TndCert", _sk_QelSecurity_TndCert, ids);
}

// InstallCert's answer: result, label and error code.
struct Installed {
    bool ok = false;
    std::string label;
    int32_t err = -1;
};
inline Installed parse_installed(const qeltest::Reply &r) {
    Installed out;
    EXPECT_EQ(r.status, 0);
    if (r.values.size() != 3 || r.values[0].type != ORV_T_BOOLEAN || r.values[1].type != ORV_T_STRING) {
        ADD_FAILURE() << qeltest::describe(r.values);
        return out;
    }
    out.ok = r.values[0].integer != 0;
    out.label = r.values[1].bytes;
    out.err = static_cast<int32_t>(r.values[2].integer);
    return out;
}

// An InstallCert that was refused with err and gave no label.
inline void expect_refused(const Installed &result, int32_t err, const std::string &what = "") {
    EXPECT_FALSE(result.ok) << what;
    EXPECT_EQ(result.err, err) << what;
    EXPECT_EQ(result.label, "") << what;
}

// Runs requests (orvhost lines, "TndCert <operation> ...") in another
// process on the token folder, after its GetTokenContext (ref, the same in
// every process) and a USER login with the default PIN, to their end, and
// answers its output lines.  It locks a tndcert.lock put in the place of
// the one this process may hold, as a restore of the folder would, so that
// nothing of this process keeps it out: for the moment between this
// process's look at the token and its change.
inline std::vector<std::string> run_on_a_replaced_lock(const std::string &folder, int32_t ref,
                                                       const std::vector<std::string> &requests) {
    std::vector<std::string> out;
    const std::string lock = folder + "/tndcert.lock";
    const std::string fresh = lock + ".fresh";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << fresh;
    if (fd < 0) return out;
    ::close(fd);
    EXPECT_EQ(::rename(fresh.c_str(), lock.c_str()), 0);
    // Its TNDCERT.LOG in a folder of its own, not over this process's.
    qeltest::ScratchDir work;
    std::vector<std::string> argv = {"/usr/bin/env", "-C", work.path(), QEL_BINARY_DIR "/bin/orvhost",
                                     "TndCert GetTokenContext s:tndpkcs11 \"s:" + kStoreToken + "\"",
                                     "TndCert Login l:" + std::to_string(ref) + " x:74616e646f72 l:6 l:1"};
    for (const std::string &request : requests) argv.push_back(request);
    qeltest::Process other(argv);
    EXPECT_TRUE(other.started());
    if (!other.started()) return out;
    other.close_input();
    std::string line;
    while (other.read_line(&line, 120000)) out.push_back(line);
    EXPECT_EQ(other.wait(), 0);
    return out;
}

// The last lines of an orvhost's output: the reply of its last request.
inline std::vector<std::string> last_reply(const std::vector<std::string> &lines, size_t values) {
    return lines.size() < values ? lines : std::vector<std::string>(lines.end() - values, lines.end());
}

template <class Suite>
class StoreSuite : public qeltest::SharedSetUpTest<Suite> {
public:
    static void PrepareSuite() { OpenStore(); }

protected:
    // The folders, the context and the USER login.
    static void OpenStore() {
        EnterFolders(false);
        if (::testing::Test::HasFatalFailure()) return;
        GetContext();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(login());
    }
    // A fresh token folder in TNDPKCS11TOKEN and as the working folder (for
    // TNDCERT.LOG), or a working folder of its own; the store registered
    // and the log opened.
    static void EnterFolders(bool own_work_folder) {
        // The store keeps the token it was first given for the rest of the
        // process, so its folders are made once per process.
        static bool entered = false;
        ASSERT_FALSE(std::exchange(entered, true))
            << "a store suite runs once per process: run it without --gtest_repeat";
        token_dir_ = new qeltest::ScratchDir;
        if (own_work_folder) work_dir_ = new qeltest::ScratchDir;
        setenv("TNDPKCS11TOKEN", token_dir_->path().c_str(), 1);
        if (getcwd(saved_cwd_, sizeof saved_cwd_) == nullptr) saved_cwd_[0] = 0;
        ASSERT_EQ(chdir((own_work_folder ? work_dir_ : token_dir_)->path().c_str()), 0);
        register_store();
        qeltest::Object cert("QelSecurity/TndCert");
        cert.call("GetModules");  // opens TNDCERT.LOG
    }
    // The suite's context on the token, into ref_.
    static void GetContext() {
        qeltest::Object cert("QelSecurity/TndCert");
        qeltest::Reply context =
            cert.call("GetTokenContext", {qeltest::Value::Str("tndpkcs11"), qeltest::Value::Str(kStoreToken)});
        ASSERT_EQ(context.values.size(), 3u);
        ASSERT_EQ(context.values[0], qeltest::Value::Bool(true)) << qeltest::describe(context.values);
        ref_ = static_cast<int32_t>(context.values[1].integer);
    }
    static bool login() {
        qeltest::Object cert("QelSecurity/TndCert");
        qeltest::Reply r = cert.call("Login", {qeltest::Value::Long(ref_), qeltest::Value::Octets("tandor"),
                                               qeltest::Value::Long(6), qeltest::Value::Long(1)});
        return r.values == std::vector<qeltest::Value>{qeltest::Value::Bool(true), qeltest::Value::Long(0)};
    }
    // Holds a commit's key temporary into *holder, as a process that
    // inherited it from a commit would, and has the token read its files
    // again at its next call: that call's recovery finds the temporary held.
    // Without O_EXCL in exclusive, a temporary left there and let go is
    // held again.
    static void hold_commit_temporary(int *holder, int exclusive) {
        *holder = ::open(token_dir_->file("tndkey.db.new").c_str(), O_WRONLY | O_CREAT | exclusive | O_CLOEXEC, 0600);
        ASSERT_GE(*holder, 0);
        ASSERT_EQ(::flock(*holder, LOCK_EX), 0);
        // Another process's commit, as the lock file's change counter shows it.
        const int lock = ::open(token_dir_->file("tndcert.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        uint64_t counter = 0;
        EXPECT_EQ(::pread(lock, &counter, sizeof counter, 0), 8);
        ++counter;
        EXPECT_EQ(::pwrite(lock, &counter, sizeof counter, 0), 8);
        ::close(lock);
    }
    static void TearDownTestSuite() {
        if (saved_cwd_[0]) (void)chdir(saved_cwd_);
        delete token_dir_;
        delete work_dir_;
        token_dir_ = work_dir_ = nullptr;
    }

    static inline qeltest::ScratchDir *token_dir_ = nullptr;
    static inline qeltest::ScratchDir *work_dir_ = nullptr;
    static inline char saved_cwd_[4096];
    static inline int32_t ref_ = 0;
    qeltest::Object cert_{"QelSecurity/TndCert"};
};

// A store suite whose tests share fixtures made once, after the store
// opened, and released with the suite.
template <class Suite, class Fixtures>
class StoreSuiteWithFixtures : public StoreSuite<Suite> {
public:
    static void PrepareSuite() {
        StoreSuite<Suite>::OpenStore();
        if (::testing::Test::HasFatalFailure()) return;
        fixtures_ = new Fixtures;
    }

protected:
    static void TearDownTestSuite() {
        delete fixtures_;
        fixtures_ = nullptr;
        StoreSuite<Suite>::TearDownTestSuite();
    }

    static inline Fixtures *fixtures_ = nullptr;
};

}  // namespace tndcert_test

#endif  // QEL_TESTS_TNDCERT_STORE_SUITE_H

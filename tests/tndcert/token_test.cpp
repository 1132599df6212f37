// The token context through the real registrar and dispatch: context,
// login and logout, release, the backups of the token files, the key-size
// policy, and a write-protected token.
#include "TndCertImpl.h"
#include "child.h"
#include "orb_call.h"
#include "process.h"
#include "shell.h"
#include "tcengine.h"
#include "tctoken.h"
#include "token_objects.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "store_suite.h"

namespace {

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;

const std::string kModule = "tndpkcs11";
const std::string &kToken = tndcert_test::kStoreToken;

using tndcert_test::so_pin;
using tndcert_test::user_pin;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::set<std::string> listing(const std::string &folder) {
    std::set<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Logged in as anybody, as the session shows it.
bool token_logged_in() {
    TcEngineLock lock;
    CK_SESSION_HANDLE session = tc_sessionHandle();
    return tc_isUSERLoggedIn(session) || tc_isSOLoggedIn(session);
}

// One token folder and one working folder (for TNDCERT.LOG) for the suite;
// the engine's state is the process's.
class TokenContext : public tndcert_test::StoreSuite<TokenContext> {
public:
    static void PrepareSuite() { EnterFolders(true); }
protected:

    Reply context(const std::string &module = kModule, const std::string &token = kToken) const {
        return cert_.call("GetTokenContext", {Value::Str(module), Value::Str(token)});
    }
    int32_t valid_context() const {
        Reply r = context();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.values.size(), 3u);
        if (r.values.size() != 3 || !r.values[0].integer) {
            ADD_FAILURE() << qeltest::describe(r.values);
            return 0;
        }
        return static_cast<int32_t>(r.values[1].integer);
    }
    Reply login(int32_t ref, const std::string &pin, int32_t length, int32_t type) const {
        return cert_.call("Login", {Value::Long(ref), Value::Octets(pin), Value::Long(length), Value::Long(type)});
    }
    Reply login(int32_t ref, const std::string &pin, int32_t type = 1) const {
        return login(ref, pin, static_cast<int32_t>(pin.size()), type);
    }
    Reply call1(const char *operation, int32_t ref) const { return cert_.call(operation, {Value::Long(ref)}); }
    static std::string log_text() { return slurp(work_dir_->file("TNDCERT.LOG")); }

};

std::vector<Value> fail(int32_t err) { return {Value::Bool(false), Value::Long(err)}; }
std::vector<Value> ok(int32_t err = 0) { return {Value::Bool(true), Value::Long(err)}; }

// Runs first in the suite: nothing has started the engine yet.
TEST_F(TokenContext, BeforeAnyContextEveryReferenceIsInvalid) {
    for (int32_t ref : {0, 1, -1, kTcTokenContext}) {
        EXPECT_EQ(login(ref, user_pin()).values, fail(1)) << ref;
        EXPECT_EQ(call1("Logout", ref).values, fail(1)) << ref;
        EXPECT_EQ(call1("ReleaseTokenContext", ref).values, fail(1)) << ref;
    }
}

TEST_F(TokenContext, ContextIsFixedNonZeroAndNamesAreChecked) {
    int32_t first = valid_context();
    EXPECT_NE(first, 0);
    EXPECT_EQ(valid_context(), first);

    struct Case {
        std::string module, token;
        int32_t err;
    } cases[] = {
        {"TNDPKCS11", kToken, 3},
        {"tndpkcs11 ", kToken, 3},
        {"", kToken, 3},
        {kModule, "TANDOR", 4},
        {kModule, "tandor" + std::string(26, ' '), 4},
        {kModule, "TANDOR" + std::string(27, ' '), 4},
        {"other", "other", 3},
    };
    for (const Case &c : cases) {
        Reply r = context(c.module, c.token);
        EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(false), Value::Long(0), Value::Long(c.err)}))
            << "'" << c.module << "' '" << c.token << "'";
    }
    // A failed request leaves the current context alone.
    EXPECT_EQ(call1("Logout", first).values, ok());
    EXPECT_EQ(call1("Logout", first + 1).values, fail(1));
}

TEST_F(TokenContext, LoginCodes) {
    int32_t ref = valid_context();
    std::string pin = user_pin();
    std::string long_pin(101, 'a');
    struct Case {
        const char *what;
        std::string pin;
        int32_t length, type;
        std::vector<Value> expected;
    } cases[] = {
        {"user type 3", pin, static_cast<int32_t>(pin.size()), 3, fail(22)},
        {"user type 0", pin, static_cast<int32_t>(pin.size()), 0, fail(22)},
        {"length above the octets", pin, static_cast<int32_t>(pin.size()) + 1, 1, fail(999)},
        {"length -1", pin, -1, 1, fail(999)},
        {"length 101", long_pin, 101, 1, fail(999)},
        {"wrong PIN", "wrongpin", 8, 1, fail(111)},
        {"PIN cut short", pin, static_cast<int32_t>(pin.size()) - 1, 1, fail(111)},
        {"user", pin, static_cast<int32_t>(pin.size()), 1, ok()},
        {"user again: out and in", pin, static_cast<int32_t>(pin.size()), 1, ok()},
    };
    for (const Case &c : cases) EXPECT_EQ(login(ref, c.pin, c.length, c.type).values, c.expected) << c.what;
    EXPECT_TRUE(token_logged_in());
    EXPECT_EQ(call1("Logout", ref).values, ok());
    EXPECT_FALSE(token_logged_in());

    EXPECT_EQ(login(ref, so_pin(), 2).values, ok());
    {
        TcEngineLock lock;
        EXPECT_TRUE(tc_isSOLoggedIn(tc_sessionHandle()));
    }
    EXPECT_EQ(call1("Logout", ref).values, ok());
    EXPECT_FALSE(token_logged_in());
    // Logout with nobody logged in.
    EXPECT_EQ(call1("Logout", ref).values, ok());

    std::string log = log_text();
    EXPECT_NE(log.find("Login ret=0,err=22\n"), std::string::npos);
    EXPECT_NE(log.find("Login ret=0,err=999\n"), std::string::npos);
    EXPECT_NE(log.find("Login ret=0,err=111\n"), std::string::npos);
    EXPECT_NE(log.find("Login ret=1,err=0\n"), std::string::npos);
    EXPECT_NE(log.find("C_LOGINtcpkcs11:"), std::string::npos);
    EXPECT_EQ(log.find("wrongpin"), std::string::npos);
    EXPECT_EQ(log.find(so_pin()), std::string::npos);
}

// A failed login keeps the flag true to the token, and Logout ends what the
// session shows even when the flag was cleared by a second context.
TEST_F(TokenContext, LogoutEndsTheLoginTheSessionShows) {
    int32_t ref = valid_context();
    ASSERT_EQ(login(ref, user_pin()).values, ok());
    // The SO cannot log in over the user; the user stays logged in.
    EXPECT_EQ(login(ref, so_pin(), 2).values, fail(111));
    EXPECT_TRUE(token_logged_in());
    {
        TcEngineLock lock;
        EXPECT_TRUE(tc_isUserLoggedIn());
    }
    // A second context keeps the session and the token's login.
    EXPECT_EQ(valid_context(), ref);
    EXPECT_TRUE(token_logged_in());
    EXPECT_EQ(call1("Logout", ref).values, ok());
    EXPECT_FALSE(token_logged_in());
    {
        TcEngineLock lock;
        EXPECT_FALSE(tc_isUserLoggedIn());
    }
}

TEST_F(TokenContext, ReleaseInvalidatesTheReferenceUntilTheNextContext) {
    int32_t ref = valid_context();
    ASSERT_EQ(login(ref, user_pin()).values, ok());
    EXPECT_EQ(call1("ReleaseTokenContext", ref).values, ok());
    EXPECT_EQ(login(ref, user_pin()).values, fail(1));
    EXPECT_EQ(call1("Logout", ref).values, fail(1));
    EXPECT_EQ(call1("ReleaseTokenContext", ref).values, fail(1));
    Reply bits = call1("GetMaxRSAKeySize", ref);
    EXPECT_EQ(bits.values, (std::vector<Value>{Value::Bool(false), Value::Long(0), Value::Long(1)}));
    {
        TcEngineLock lock;
        EXPECT_EQ(tc_sessionHandle(), static_cast<CK_SESSION_HANDLE>(CK_INVALID_HANDLE));
        EXPECT_EQ(tc_functionList(), nullptr);
        int32_t none = -1;
        tc_getTokenContext(&none);
        EXPECT_EQ(none, 0);
    }
    EXPECT_EQ(valid_context(), ref);
    EXPECT_EQ(login(ref, user_pin()).values, ok());
    EXPECT_EQ(call1("Logout", ref).values, ok());
    EXPECT_EQ(context("other").values[2], Value::Long(3));

    std::string log = log_text();
    EXPECT_NE(log.find("GetTokenContext ret=1,err=0\n"), std::string::npos);
    EXPECT_NE(log.find("GetTokenContext ret=0,err=3\n"), std::string::npos);
    EXPECT_NE(log.find("ReleaseTokenContext ret=1,err=0\n"), std::string::npos);
    EXPECT_NE(log.find("ReleaseTokenContext ret=0,err=1\n"), std::string::npos);
}

TEST_F(TokenContext, MaxRSAKeySizeNeedsAValidReference) {
    int32_t ref = valid_context();
    Reply r = call1("GetMaxRSAKeySize", ref);
    ASSERT_EQ(r.values.size(), 3u);
    EXPECT_EQ(r.values[0], Value::Bool(true));
    EXPECT_TRUE(r.values[1].integer == 512 || r.values[1].integer == 1024) << r.values[1].integer;
    EXPECT_EQ(r.values[2], Value::Long(0));
    r = call1("GetMaxRSAKeySize", ref ^ 0x100);
    EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(false), Value::Long(0), Value::Long(1)}));
}

// The first read-write session of a context refreshes both backups; a copy
// that fails keeps the old backup and is logged.
TEST_F(TokenContext, FirstReadWriteSessionRefreshesTheBackups) {
    int32_t ref = valid_context();
    ASSERT_EQ(call1("ReleaseTokenContext", ref).values, ok());
    const std::string cert = token_dir_->file("tndcert.db");
    const std::string key = token_dir_->file("tndkey.db");
    ASSERT_FALSE(slurp(cert).empty());
    ASSERT_FALSE(slurp(key).empty());
    ASSERT_EQ(chmod(cert.c_str(), 0640), 0);
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);

    // A stale backup and a backup that cannot be replaced (a folder).
    qeltest::write_file(cert + ".bak", std::string("stale"));
    std::remove((key + ".bak").c_str());
    ASSERT_EQ(mkdir((key + ".bak").c_str(), 0700), 0);
    qeltest::write_file(key + ".bak/keep", std::string("old"));

    ASSERT_EQ(valid_context(), ref);
    ASSERT_EQ(login(ref, user_pin()).values, ok());  // opens the session
    EXPECT_EQ(slurp(cert + ".bak"), slurp(cert));
    EXPECT_EQ(mode_of(cert + ".bak"), 0640u);
    EXPECT_EQ(slurp(key + ".bak/keep"), "old");
    EXPECT_NE(log_text().find("Backup of a token file failed. tcpkcs11:"), std::string::npos);
    for (const std::string &name : listing(token_dir_->path()))
        EXPECT_EQ(name.find(".bak."), std::string::npos) << "left over: " << name;

    // With the way clear, the next context's session copies both.
    std::remove((key + ".bak/keep").c_str());
    ASSERT_EQ(rmdir((key + ".bak").c_str()), 0);
    ASSERT_EQ(call1("ReleaseTokenContext", ref).values, ok());
    ASSERT_EQ(valid_context(), ref);
    ASSERT_EQ(login(ref, user_pin()).values, ok());
    EXPECT_EQ(slurp(cert + ".bak"), slurp(cert));
    EXPECT_EQ(slurp(key + ".bak"), slurp(key));
    EXPECT_EQ(mode_of(key + ".bak"), 0600u);
    EXPECT_EQ(call1("Logout", ref).values, ok());
}

// A backup's temporary whose maker was killed while it wrote it goes at the
// next backup; one whose maker still holds it (under flock) stays until it
// is let go.  Names that are no such temporary, and a temporary's name on
// another user's file, are left alone.
TEST_F(TokenContext, BackupsOfKilledMakersGoAtTheNextBackup) {
    const int32_t ref = valid_context();
    const std::string dead = token_dir_->file(".tndcert.db.bak.tmp-Dead01");
    const std::string held = token_dir_->file(".tndkey.db.bak.tmp-Held02");
    const struct {
        const char *name;
        uid_t owner;  // 0: this user
    } others[] = {
        {"tndcert.db.bak.NotOurs", 0},      {"tndcert.db.bak.240612", 0},  {"tndkey.db.bak.backup", 0},
        {".tndcert.db.bak.tmp-Ab12", 0},    {".tndkey.db.bak.tmp-Ab12345", 0},
        {".tndcert.db.tmp-Ab1234", 0},      {".tndkey.db.bak.tmp-Other1", 12345},
    };
    // Makers in processes of their own: one killed while it writes, one
    // that holds its temporary until told to end.
    qeltest::Pipe holding, end;
    const auto make = [](const std::string &path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        qeltest::WriteAll(fd, "part of a copy");
        return fd;
    };
    const pid_t killed = ::fork();
    if (killed == 0) {
        (void)make(dead);
        ::kill(::getpid(), SIGKILL);
    }
    const pid_t holder = ::fork();
    if (holder == 0) {
        (void)make(held);
        qeltest::WriteAll(holding.write(), "h");
        char byte;
        (void)!::read(end.read(), &byte, 1);
        ::_exit(0);
    }
    holding.closeWrite();
    end.closeRead();
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(qeltest::ReadWithin(holding.read(), 60000, 1), "h");
    const auto kept = [&] {
        for (const auto &other : others)
            EXPECT_EQ(slurp(token_dir_->file(other.name)), "not a backup's temporary") << other.name;
    };
    for (const auto &other : others) {
        const std::string path = token_dir_->file(other.name);
        qeltest::write_file(path, std::string("not a backup's temporary"));
        if (other.owner) {
            ASSERT_EQ(::chown(path.c_str(), other.owner, static_cast<gid_t>(-1)), 0) << other.name;
        }
    }

    // A new read-write session makes the next backup.
    const auto backup = [&] {
        ASSERT_EQ(call1("ReleaseTokenContext", ref).values, ok());
        ASSERT_EQ(valid_context(), ref);
        ASSERT_EQ(login(ref, user_pin()).values, ok());
    };
    backup();
    EXPECT_EQ(access(dead.c_str(), F_OK), -1) << "the killed maker's temporary";
    EXPECT_EQ(access(held.c_str(), F_OK), 0) << "the live maker's temporary";
    kept();
    qeltest::WriteAll(end.write(), "e");
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    backup();
    EXPECT_EQ(access(held.c_str(), F_OK), -1) << "once its maker has gone";
    kept();
    for (const auto &other : others) std::remove(token_dir_->file(other.name).c_str());
    EXPECT_EQ(call1("Logout", ref).values, ok());
}

// Another process changes the PIN before the read-th read of the session
// state by the check of the login a write needs.
struct PinChange {
    static inline int reads = 0;
    static inline int read = 0;
    static inline std::function<void()> change;
    static inline bool changed = false;

    static CK_RV session_info(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
        if (++reads == read) {
            change();
            changed = true;
        }
        return tndcert_test::FunctionListOverride::original()->C_GetSessionInfo(session, info);
    }
};

// Whenever another process's change of the PIN ends the login during the
// check a write makes, the check answers 26 when it saw the login gone and
// passes when it saw it in place; never 44, which is for a read-only
// session.
TEST_F(TokenContext, APinChangedDuringTheWriteCheckAnswersLoginRequired) {
    const int32_t ref = valid_context();
    std::string pin = user_pin(), next = "changed-pin";
    qeltest::Process other({QEL_TOKEN_WORKER});
    ASSERT_EQ(other.ask("open"), "0x0");
    ASSERT_EQ(other.ask("login " + pin), "0x0");
    auto change_pin = [&] {
        EXPECT_EQ(other.ask("setpin " + pin + " " + next), "0x0");
        std::swap(pin, next);
    };
    for (int read = 1; read <= 3; ++read) {
        ASSERT_EQ(login(ref, pin).values, ok()) << read;
        PinChange::reads = 0;
        PinChange::read = read;
        PinChange::change = change_pin;
        PinChange::changed = false;
        bool passed = false;
        int32_t err = -1;
        {
            tndcert_test::FunctionListOverride override;
            override.list().C_GetSessionInfo = PinChange::session_info;
            TcEngineLock lock;
            passed = tc_openWritableUserSession(&err);
        }
        // The check looks at the session at least once.
        EXPECT_TRUE(PinChange::changed || read > 1);
        if (PinChange::changed) {
            EXPECT_FALSE(passed) << "PIN changed before read " << read;
            EXPECT_EQ(err, 26) << "PIN changed before read " << read;
        } else {
            EXPECT_TRUE(passed) << "PIN unchanged, read " << read << ": " << err;
        }
    }
    if (pin != user_pin()) change_pin();
    ASSERT_EQ(login(ref, user_pin()).values, ok());
    EXPECT_EQ(call1("Logout", ref).values, ok());
}

TEST(TokenCopyFile, FailedCopyKeepsTheDestination) {
    qeltest::ScratchDir dir;
    const std::string dest = dir.file("dest");
    qeltest::write_file(dest, std::string("good backup"));
    TcEngineLock lock;
    EXPECT_FALSE(tc__copyFile(dest.c_str(), dir.file("missing").c_str()));
    EXPECT_FALSE(tc__copyFile(dest.c_str(), dir.path().c_str()));  // not a regular file
    EXPECT_EQ(slurp(dest), "good backup");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"dest"}));

    std::string big(3 * 4096 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    qeltest::write_file(dir.file("src"), big);
    ASSERT_EQ(chmod(dir.file("src").c_str(), 0604), 0);
    EXPECT_TRUE(tc__copyFile(dest.c_str(), dir.file("src").c_str()));
    EXPECT_EQ(slurp(dest), big);
    EXPECT_EQ(mode_of(dest), 0604u);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"dest", "src"}));
}

// A token whose folder and files cannot be written, used by an unprivileged
// user: Login succeeds with 44 and nothing is written.
TEST(TokenReadOnlyDeathTest, LoginOnAWriteProtectedTokenWritesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr char kSourceVar[] = "TNDCERT_TOKEN_TEST_SOURCE";
    constexpr char kCopyVar[] = "TNDCERT_TOKEN_TEST_COPY";
    // A re-executed child finds the parent's folders through the environment.
    const bool parent = std::getenv(kSourceVar) == nullptr;
    if (parent) {
        const char *tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : P_tmpdir;
        std::string source = base + "/tndtokensrcXXXXXX";
        std::string copy = base + "/tndtokenroXXXXXX";
        ASSERT_NE(mkdtemp(&source[0]), nullptr);
        ASSERT_NE(mkdtemp(&copy[0]), nullptr);
        // The unprivileged child must reach the copy.
        ASSERT_EQ(chmod(source.c_str(), 0755), 0);
        setenv(kSourceVar, source.c_str(), 1);
        setenv(kCopyVar, copy.c_str(), 1);
    }
    const std::string source = std::getenv(kSourceVar);
    const std::string copy = std::getenv(kCopyVar);

    // A token made in a child of its own, so this process's engine stays unused.
    EXPECT_EXIT(
        {
            setenv("TNDPKCS11TOKEN", source.c_str(), 1);
            tndcert_test::register_store();
            TndCertImpl impl;
            CORBA::Long ref = 0;
            CORBA::Long err = 0;
            if (!impl.GetTokenContext(kModule.c_str(), kToken.c_str(), ref, err)) _exit(2);
            if (!impl.ReleaseTokenContext(ref, err)) _exit(3);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    std::string cert, key;
    if (parent) {
        cert = slurp(source + "/tndcert.db");
        key = slurp(source + "/tndkey.db");
        ASSERT_FALSE(cert.empty());
        ASSERT_FALSE(key.empty());
        qeltest::write_file(copy + "/tndcert.db", cert);
        qeltest::write_file(copy + "/tndkey.db", key);
        ASSERT_EQ(chmod((copy + "/tndcert.db").c_str(), 0444), 0);
        ASSERT_EQ(chmod((copy + "/tndkey.db").c_str(), 0444), 0);
        ASSERT_EQ(chmod(copy.c_str(), 0555), 0);
    }

    const bool root = geteuid() == 0;
    EXPECT_EXIT(
        {
            setenv("TNDPKCS11TOKEN", copy.c_str(), 1);
            tndcert_test::register_store();
            Object cert_object("QelSecurity/TndCert");
            if (root && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(77);
            Reply r = cert_object.call("GetTokenContext", {Value::Str(kModule), Value::Str(kToken)});
            if (r.values.size() != 3 || !r.values[0].integer) _exit(4);
            int32_t ref = static_cast<int32_t>(r.values[1].integer);
            std::string pin = user_pin();
            r = cert_object.call("Login", {Value::Long(ref), Value::Octets(pin),
                                           Value::Long(static_cast<int32_t>(pin.size())), Value::Long(1)});
            if (r.values != ok(44)) _exit(5);
            r = cert_object.call("Logout", {Value::Long(ref)});
            if (r.values != ok()) _exit(6);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    if (parent) {
        EXPECT_EQ(listing(copy), (std::set<std::string>{"tndcert.db", "tndkey.db"}));
        EXPECT_EQ(slurp(copy + "/tndcert.db"), cert);
        EXPECT_EQ(slurp(copy + "/tndkey.db"), key);
        chmod(copy.c_str(), 0700);
        for (const std::string &folder : {source, copy}) {
            for (const std::string &name : listing(folder)) std::remove((folder + "/" + name).c_str());
            rmdir(folder.c_str());
        }
        unsetenv(kSourceVar);
        unsetenv(kCopyVar);
    }
}

}  // namespace

// The token folder's lock file: who may open it (and so hold the lock),
// checked with python's os.stat and by a child that has dropped root's
// privileges; and a folder whose file system has no locks, made through the
// link's --wrap of flock, which answers ENOLCK for the lock file of one
// chosen folder and passes every other call on; and open, wrapped too, to
// remove a lock file at a chosen moment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "kitcallbacks.h"
#include "pkcs11.h"
#include "process.h"
#include "shell.h"
#include "tndpkcs11_commit.h"
#include "tndpkcs11_lock.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_state.h"
#include "token_check.h"
#include "token_fixture.h"
#include "token_test_support.h"

namespace {

// The folder whose lock file's flock answers ENOLCK; empty for none.
std::string g_folderWithoutLocks;
// A path whose next exclusive create, refused because it exists, removes it
// before the caller's next look (then the path is cleared); empty for none.
std::string g_removeAfterRefusedCreate;
// A path, and what to do once just before its next open that creates
// nothing (then both are cleared); empty for none.
std::string g_beforeOpening;
std::function<void()> g_beforeOpeningAction;

}  // namespace

void (*qeltest::g_whileOpening)(const char *path, int flags) = nullptr;
void (*qeltest::g_afterOpening)(const char *path, int fd) = nullptr;

extern "C" {
int __real_open(const char *path, int flags, ...);

int __wrap_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (qeltest::g_whileOpening != nullptr) qeltest::g_whileOpening(path, flags);
  if ((flags & O_CREAT) == 0 && !g_beforeOpening.empty() && g_beforeOpening == path) {
    const std::function<void()> action = std::move(g_beforeOpeningAction);
    g_beforeOpening.clear();
    g_beforeOpeningAction = nullptr;
    action();
  }
  const int fd = __real_open(path, flags, mode);
  if (qeltest::g_afterOpening != nullptr) qeltest::g_afterOpening(path, fd);
  if (fd < 0 && errno == EEXIST && (flags & O_EXCL) != 0 && !g_removeAfterRefusedCreate.empty() &&
      g_removeAfterRefusedCreate == path) {
    (void)::unlink(path);
    g_removeAfterRefusedCreate.clear();
    errno = EEXIST;
  }
  return fd;
}

int __real_flock(int fd, int operation);

int __wrap_flock(int fd, int operation) {
  if (!g_folderWithoutLocks.empty()) {
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n > 0 && std::string(path, static_cast<size_t>(n)) == g_folderWithoutLocks + "/tndcert.lock") {
      errno = ENOLCK;
      return -1;
    }
  }
  return __real_flock(fd, operation);
}
}  // extern "C"

namespace {

constexpr unsigned kNobody = 65534;

// "<mode in octal> <uid> <gid>" of each file, as python's os.stat gives
// them.
std::vector<std::string> Stat(const std::vector<std::string> &paths) {
  std::string command =
      "python3 -c 'import os,sys\nfor p in sys.argv[1:]:\n s=os.stat(p)\n"
      " print(\"%o %d %d\" % (s.st_mode & 0o7777, s.st_uid, s.st_gid))'";
  for (const std::string &path : paths) command += " '" + path + "'";
  int status = -1;
  std::istringstream out(qeltest::capture_command(command, &status));
  EXPECT_EQ(status, 0);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), paths.size());
  lines.resize(paths.size());
  return lines;
}

// What the unprivileged user (uid and gid 65534, no other groups) gets from
// the lock file: "refused" when it may not open it, "held" when it opened
// it and took the exclusive lock.
std::string AsNobody(const std::string &lockFile) {
  return qeltest::run_in_child([&]() -> std::string {
    if (::geteuid() != 0) return "not root: cannot become another user";
    if (!qeltest::drop_root_privileges()) return "cannot drop root's privileges";
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? "refused" : "open: " + std::string(std::strerror(errno));
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return held ? "held" : "not held";
  });
}

// The two files of the fixture token, made once in a folder of their own
// (whose lock the fixture's commit takes).
const std::vector<qeltest::Bytes> &FixtureFiles() {
  static const std::vector<qeltest::Bytes> files = [] {
    qeltest::ScratchDir maker;
    EXPECT_EQ(qeltest::WriteTokenFixture(maker.path(), {}), CKR_OK);
    return std::vector<qeltest::Bytes>{qeltest::read_file(maker.file("tndcert.db")),
                                       qeltest::read_file(maker.file("tndkey.db"))};
  }();
  return files;
}

// A token folder with copies of the fixture token's files, given owner and
// mode, that other users may enter.  No lock file is made here before the
// first load.
class LockFolder {
 public:
  LockFolder(mode_t mode, uid_t owner, gid_t group) {
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    size_t next = 0;
    for (const char *name : {"tndcert.db", "tndkey.db"}) {
      qeltest::write_file(dir.file(name), FixtureFiles()[next++]);
      EXPECT_EQ(::chown(dir.file(name).c_str(), owner, group), 0) << name;
      EXPECT_EQ(::chmod(dir.file(name).c_str(), mode), 0) << name;
    }
  }

  // Loads the token from the folder, as a process's first call does.
  CK_RV Load() {
    TNDCKIToken token{};
    const CK_RV rv = TNDCKILoadTokenFromFolder(&token, dir.path().c_str());
    TNDCKIFreeToken(&token, nullptr);
    return rv;
  }

  std::string lockFile() const { return dir.file("tndcert.lock"); }

  qeltest::ScratchDir dir;
};

// The lock file's cases give files to other owners and groups: root only.
class TokenFolderLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the owners and groups of these cases need root";
    KitInstallCallbacks();
  }
};

TEST_F(TokenFolderLock, OnlyThoseWhoMayWriteTheTokenFilesMayOpenTheLockFile) {
  const struct Case {
    mode_t files;
    uid_t owner;
    gid_t group;
    const char *lock;    // its mode, owner and group
    const char *nobody;  // what the user 65534 gets
  } cases[] = {
      {0600, 0, 0, "600 0 0", "refused"},
      // Readers of the token files may not stop its writers.
      {0644, 0, kNobody, "600 0 65534", "refused"},
      {0640, 0, kNobody, "600 0 65534", "refused"},
      // The group that may write them may.
      {0660, 0, kNobody, "660 0 65534", "held"},
      {0664, 0, kNobody, "660 0 65534", "held"},
      // So may everyone, where everyone may write them.
      {0666, 0, 0, "666 0 0", "held"},
      // The lock file takes the token files' owner.
      {0600, kNobody, kNobody, "600 65534 65534", "held"},
      {0644, kNobody, 0, "600 65534 0", "held"},
  };
  std::vector<std::unique_ptr<LockFolder>> folders;
  std::vector<std::string> lockFiles;
  for (const Case &c : cases) {
    folders.push_back(std::make_unique<LockFolder>(c.files, c.owner, c.group));
    ASSERT_EQ(folders.back()->Load(), CKR_OK);
    lockFiles.push_back(folders.back()->lockFile());
  }
  const std::vector<std::string> stats = Stat(lockFiles);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    std::ostringstream what;
    what << "token files " << std::oct << c.files << std::dec << " of " << c.owner << ":" << c.group;
    SCOPED_TRACE(what.str());
    EXPECT_EQ(stats[i], c.lock);
    EXPECT_EQ(AsNobody(lockFiles[i]), c.nobody);
  }
}

// A lock file made wider than the token files allow, such as by an earlier
// version that gave it their mode, is narrowed when a process opens it; its
// group gets access only where it is the token files' group.
// A lock file removed between the exclusive create that finds it and the
// open that follows (an operator's `rm`, a restore): the lock makes it
// again and holds it, rather than fail, or go on unlocked.
TEST_F(TokenFolderLock, ALockFileRemovedBetweenItsCreateAndItsOpenIsMadeAgain) {
  LockFolder folder(0600, 0, 0);
  ASSERT_EQ(folder.Load(), CKR_OK);
  const std::string lock = folder.lockFile();
  for (const TNDCKILockMode mode : {TNDCKILockMode::Exclusive, TNDCKILockMode::Shared}) {
    // Another file under the name, so that the next lock opens the name again.
    qeltest::write_file(folder.dir.file("lock.restored"), qeltest::Bytes(8, 0));
    ASSERT_EQ(::rename(folder.dir.file("lock.restored").c_str(), lock.c_str()), 0);
    g_removeAfterRefusedCreate = lock;
    TNDCKIFolderLock held(folder.dir.path().c_str(), mode);
    const bool removed = g_removeAfterRefusedCreate.empty();
    g_removeAfterRefusedCreate.clear();
    EXPECT_TRUE(removed) << "the lock file was not opened again";
    ASSERT_EQ(held.result(), CKR_OK);
    const int other = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0) << "the lock file was not made again";
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock file made again is not locked";
    ::close(other);
  }
}

// A commit under another lock file (one replaced by hand) moves its lone
// certificate temporary into place between recovery's look that finds it
// and its look whether the commit holds it: recovery looks again and finds
// nothing left, rather than fail the load.
TEST_F(TokenFolderLock, ATemporaryMovedOnWhileRecoveryLooksAtItIsLookedAtAgain) {
  LockFolder folder(0600, 0, 0);
  ASSERT_EQ(folder.Load(), CKR_OK);
  const std::string cert = folder.dir.file("tndcert.db"), temp = folder.dir.file("tndcert.db.new");
  const qeltest::Bytes image = qeltest::read_file(cert);
  qeltest::write_file(temp, image);
  g_beforeOpening = temp;
  g_beforeOpeningAction = [&] { (void)::rename(temp.c_str(), cert.c_str()); };
  const CK_RV recovered = TNDCKIRecoverFiles(folder.dir.path().c_str());
  const bool moved = g_beforeOpening.empty();
  g_beforeOpening.clear();
  g_beforeOpeningAction = nullptr;
  EXPECT_TRUE(moved) << "recovery did not look whether the temporary is held";
  EXPECT_EQ(recovered, CKR_OK);
  EXPECT_FALSE(std::ifstream(temp).good());
  EXPECT_EQ(qeltest::read_file(cert), image);
  EXPECT_EQ(folder.Load(), CKR_OK);
}

TEST_F(TokenFolderLock, AWiderLockFileIsNarrowedWhenOpened) {
  const struct Case {
    mode_t files;
    gid_t filesGroup;
    mode_t lockBefore;
    gid_t lockGroup;
    const char *lockAfter;
  } cases[] = {
      {0644, 0, 0644, 0, "600 0 0"},
      {0640, kNobody, 0666, kNobody, "600 0 65534"},
      {0660, kNobody, 0666, 0, "600 0 0"},  // not the token files' group
      {0660, kNobody, 0600, kNobody, "660 0 65534"},
  };
  std::vector<std::unique_ptr<LockFolder>> folders;
  std::vector<std::string> lockFiles;
  for (const Case &c : cases) {
    folders.push_back(std::make_unique<LockFolder>(c.files, 0, c.filesGroup));
    const std::string lockFile = folders.back()->lockFile();
    const int fd = ::open(lockFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chown(lockFile.c_str(), 0, c.lockGroup), 0);
    ASSERT_EQ(::chmod(lockFile.c_str(), c.lockBefore), 0);
    ASSERT_EQ(folders.back()->Load(), CKR_OK);
    lockFiles.push_back(lockFile);
  }
  const std::vector<std::string> stats = Stat(lockFiles);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(stats[i], cases[i].lockAfter) << "lock file " << std::oct << cases[i].lockBefore;
}

std::vector<std::string> LogLines(const qeltest::ScratchDir &dir) {
  std::vector<std::string> lines;
  std::ifstream in(dir.file("tndpkcs11.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TokenWithoutLocks : public qeltest::TokenFolderTest {
 protected:
  TokenWithoutLocks() : TokenFolderTest(nullptr, nullptr) {}
  void TearDown() override {
    g_folderWithoutLocks.clear();
    TokenFolderTest::TearDown();
  }

  CK_FLAGS TokenFlags() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
    return info.flags;
  }
};

TEST_F(TokenWithoutLocks, ReadsAsAWriteProtectedTokenAndTheLogSaysWhy) {
  qeltest::TokenFixtureCounts counts;
  counts.certificates = 3;
  ASSERT_EQ(qeltest::WriteTokenFixture(dir_.path(), counts), CKR_OK);
  g_folderWithoutLocks = dir_.path();

  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(TokenFlags() & CKF_WRITE_PROTECTED);
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_TOKEN_WRITE_PROTECTED);
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  std::string pin = qeltest::kFixtureUserPin;
  ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(&pin[0]), pin.size()), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE templ = {CKA_CLASS, &cls, sizeof cls};
  CK_ULONG found = 0;
  ASSERT_EQ(C_FindObjectsInit(session, &templ, 1), CKR_OK);
  ASSERT_EQ(C_FindObjects(session, nullptr, 0, &found), CKR_OK);
  EXPECT_EQ(found, 9u + 3u);  // the anchors and the fixture's
  EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
  // Nothing changes the token.
  const qeltest::Bytes before = qeltest::read_file(dir_.file("tndcert.db"));
  CK_OBJECT_HANDLE first = 0;
  ASSERT_EQ(C_FindObjectsInit(session, &templ, 1), CKR_OK);
  ASSERT_EQ(C_FindObjects(session, &first, 1, &found), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
  EXPECT_EQ(C_DestroyObject(session, first), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(qeltest::read_file(dir_.file("tndcert.db")), before);

  // One line says why, however many calls read the token.
  const std::vector<std::string> lines = LogLines(dir_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ENOLCK"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("write-protected"), std::string::npos) << lines[0];

  // Where flock works again, the next load may change the token.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  g_folderWithoutLocks.clear();
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_FALSE(TokenFlags() & CKF_WRITE_PROTECTED);
}

// Without the lock there is no change counter to read: the files are
// looked at on every call, and another process's change is seen on the next.
TEST_F(TokenWithoutLocks, AnotherProcesssChangeIsSeenOnTheNextCall) {
  ASSERT_EQ(qeltest::WriteTokenFixture(dir_.path(), {}), CKR_OK);
  g_folderWithoutLocks = dir_.path();
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  std::string label = "from-the-other";
  CK_ATTRIBUTE templ = {CKA_LABEL, &label[0], label.size()};
  auto count = [&] {
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(session, &templ, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, nullptr, 0, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    return found;
  };
  ASSERT_EQ(count(), 0u);

  qeltest::Process other({QEL_TOKEN_WORKER}, {"TNDPKCS11TOKEN=" + dir_.path()});
  ASSERT_EQ(other.ask("open"), "0x0");
  ASSERT_EQ(other.ask("create cert " + label).substr(0, 4), "0x0 ");
  EXPECT_EQ(count(), 1u);
}

TEST_F(TokenWithoutLocks, ANewTokenIsNotMadeWithoutTheLock) {
  g_folderWithoutLocks = dir_.path();
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO info{};
  EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_DEVICE_ERROR);
  EXPECT_FALSE(std::ifstream(dir_.file("tndcert.db")).good());
  const std::vector<std::string> lines = LogLines(dir_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ENOLCK"), std::string::npos) << lines[0];
}

namespace {

// Creates the certificate "made-here" in `session`.
CK_RV CreateMadeHere(CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "made-here", value[] = "value";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_TOKEN, &yes, 1},
                      {CKA_CERTIFICATE_TYPE, &type, sizeof type}, {CKA_LABEL, label, 9},
                      {CKA_SUBJECT, value, 5},                   {CKA_VALUE, value, 5}};
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(session, t, 6, &h);
}

}  // namespace

// ---- what an operator does to the lock file, and a reader after a kill ----

// What a process sees of the token, from C_Initialize to C_Finalize:
// "<C_GetTokenInfo> <wp|rw> <read/write C_OpenSession> <C_CreateObject of a
// certificate in it, or -> <certificates seen>".
std::string LookAtToken() {
  std::ostringstream out;
  out << std::hex;
  const CK_RV init = C_Initialize(nullptr);
  if (init != CKR_OK) {
    out << "C_Initialize 0x" << init;
    return out.str();
  }
  CK_TOKEN_INFO info{};
  out << "0x" << C_GetTokenInfo(1, &info) << ((info.flags & CKF_WRITE_PROTECTED) ? " wp" : " rw");
  CK_SESSION_HANDLE session = 0;
  const CK_RV rw = C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  out << " 0x" << rw;
  if (rw == CKR_OK) {
    out << " 0x" << CreateMadeHere(session);
  } else {
    out << " -";
    if (C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) session = 0;
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE templ = {CKA_CLASS, &cls, sizeof cls};
  CK_ULONG found = 0;
  if (session != 0 && C_FindObjectsInit(session, &templ, 1) == CKR_OK &&
      C_FindObjects(session, nullptr, 0, &found) == CKR_OK && C_FindObjectsFinal(session) == CKR_OK)
    out << std::dec << " " << found;
  else
    out << " no search";
  (void)C_Finalize(nullptr);
  return out.str();
}

std::string LookAtTokenAsNobody() {
  return qeltest::run_in_child([] {
    if (::geteuid() != 0) return std::string("not root: cannot become another user");
    if (!qeltest::drop_root_privileges()) return std::string("cannot drop root's privileges");
    return LookAtToken();
  });
}

size_t LinesWith(const std::vector<std::string> &lines, const std::string &text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.find(text) != std::string::npos;
  }));
}

// A token folder of this test's own with the fixture token (2 certificates
// beside the 9 anchors), that other users may enter; the owner, group and
// mode of its files and of the folder set by each case.
class TokenLockFileOperator : public qeltest::TokenFolderTest {
 protected:
  TokenLockFileOperator() : TokenFolderTest(nullptr, nullptr) {}
  void SetUp() override {
    TokenFolderTest::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "the owners and groups of these cases need root";
    qeltest::TokenFixtureCounts counts;
    counts.certificates = 2;
    ASSERT_EQ(qeltest::WriteTokenFixture(dir_.path(), counts), CKR_OK);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  void TearDown() override {
    g_folderWithoutLocks.clear();
    (void)::chmod(dir_.path().c_str(), 0700);
    TokenFolderTest::TearDown();
  }

  // Gives the token files, the lock file and the log (made here when
  // missing) the owner and mode, and the folder its own.
  void Own(uid_t owner, mode_t files, mode_t lock, mode_t folder = 0755) {
    for (const char *name : {"tndcert.db", "tndkey.db", "tndcert.lock", "tndpkcs11.log"}) {
      const std::string path = dir_.file(name);
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << name;
      ::close(fd);
      ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << name;
      const std::string n = name;
      ASSERT_EQ(::chmod(path.c_str(), n == "tndcert.lock" ? lock : n == "tndpkcs11.log" ? 0666 : files), 0);
    }
    ASSERT_EQ(::chown(dir_.path().c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), folder), 0);
  }
};

TEST_F(TokenLockFileOperator, ALockFileThatIsNoRegularFileLeavesTheTokenReadableAndSaysWhy) {
  const struct {
    const char *kind;
    const char *make;
  } cases[] = {
      {"a folder", "mkdir tndcert.lock"},
      {"a symbolic link", "touch ../elsewhere.lock; ln -s ../elsewhere.lock tndcert.lock"},
      {"a FIFO", "mkfifo tndcert.lock"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(dir_.run(std::string("rm -rf tndcert.lock && ") + c.make), 0);
    EXPECT_EQ(LookAtToken(), "0x0 wp 0xe2 - 11");
  }
  EXPECT_EQ(LinesWith(LogLines(dir_), "tndcert.lock is not a regular file"), 1u);
  ASSERT_EQ(dir_.run("rm -rf tndcert.lock ../elsewhere.lock"), 0);
  EXPECT_EQ(LookAtToken(), "0x0 rw 0x0 0x0 12");
}

TEST_F(TokenLockFileOperator, ALockFileOpenForReadingOnlyShowsTheTokenWriteProtected) {
  Own(0, 0644, 0644);  // root's; nobody may read the lock file, not write it
  EXPECT_EQ(LookAtTokenAsNobody(), "0x0 wp 0xe2 - 11");
  EXPECT_EQ(LinesWith(LogLines(dir_), "tndcert.lock may be opened for reading only"), 1u);
}

TEST_F(TokenLockFileOperator, AnOwnerNarrowsItsReadOnlyLockFileAndWrites) {
  Own(kNobody, 0600, 0400);
  EXPECT_EQ(LookAtTokenAsNobody(), "0x0 rw 0x0 0x0 12");
  EXPECT_EQ(Stat({dir_.file("tndcert.lock")})[0], "600 65534 65534");
  EXPECT_EQ(LinesWith(LogLines(dir_), "tndcert.lock"), 0u);
}

// "<wp|rw> 0x<read/write C_OpenSession>" of the token as this process sees
// it now; a session that opened is closed again.
std::string WriteState() {
  std::ostringstream out;
  CK_TOKEN_INFO info{};
  const CK_RV rv = C_GetTokenInfo(1, &info);
  out << ((rv == CKR_OK && (info.flags & CKF_WRITE_PROTECTED) == 0) ? "rw" : "wp");
  CK_SESSION_HANDLE session = 0;
  const CK_RV rw = C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  if (rw == CKR_OK) (void)C_CloseSession(session);
  out << " 0x" << std::hex << rw;
  return out.str();
}

// As the unprivileged user: the token's write state at the first call, then
// `mend` (by root in this process, while the child waits), then the state
// as soon as the child writes again (30 s at most), and what LookAtToken
// sees after that: "<before> -> <after> | <look>".
std::string WriteStateAcrossMend(const std::function<void()> &mend) {
  int ready[2];
  if (::pipe(ready) != 0) return "pipe failed";
  // The child is forked only once the mender waits in read(): a thread
  // forked in the middle of its start may hold the allocator's lock, which
  // the child would then wait for without end.
  std::atomic<bool> waiting{false};
  std::thread mender([&] {
    char c;
    waiting = true;
    if (::read(ready[0], &c, 1) == 1) mend();
  });
  while (!waiting) std::this_thread::yield();
  const std::string seen = qeltest::run_in_child_within(std::chrono::minutes(3), [&]() -> std::string {
    if (::geteuid() != 0) return "not root: cannot become another user";
    if (!qeltest::drop_root_privileges()) return "cannot drop root's privileges";
    if (C_Initialize(nullptr) != CKR_OK) return "C_Initialize failed";
    const std::string before = WriteState();
    if (::write(ready[1], "m", 1) != 1) return "cannot ask for the mend";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string after = WriteState();
    while (after != "rw 0x0" && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      after = WriteState();
    }
    (void)C_Finalize(nullptr);
    return before + " -> " + after + " | " + LookAtToken();
  });
  ::close(ready[1]);
  mender.join();
  ::close(ready[0]);
  return seen;
}

// A process that found the token write-protected for a cause an operator
// may mend writes again once it is mended while the process runs: within
// about a second its token information loses CKF_WRITE_PROTECTED, a
// read/write session opens and a change commits.  A lock file it had open
// for reading only is opened again for writing.
TEST_F(TokenLockFileOperator, AWriteProtectionMendedWhileTheProcessRunsIsLifted) {
  const qeltest::Bytes cert = qeltest::read_file(dir_.file("tndcert.db"));
  const qeltest::Bytes key = qeltest::read_file(dir_.file("tndkey.db"));
  const struct {
    const char *cause;
    mode_t files;
    mode_t folder;
    const char *make;  // run as root in the folder once it is the user's
    const char *mend;
  } cases[] = {
      {"the folder refuses writing", 0600, 0555, "true", "chmod 755 ."},
      {"the token files refuse writing", 0400, 0755, "true", "chmod 600 tndcert.db tndkey.db"},
      {"the lock file may be opened for reading only", 0600, 0755,
       "chown 0:0 tndcert.lock && chmod 644 tndcert.lock", "chown 65534 tndcert.lock"},
      {"the lock file may not be opened", 0600, 0755, "chown 0:0 tndcert.lock",
       "chown 65534 tndcert.lock"},
      {"tndcert.lock is no regular file", 0600, 0755, "rm tndcert.lock && mkdir tndcert.lock",
       "rmdir tndcert.lock"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cause);
    ASSERT_EQ(dir_.run("rm -rf tndcert.lock"), 0);
    qeltest::write_file(dir_.file("tndcert.db"), cert);
    qeltest::write_file(dir_.file("tndkey.db"), key);
    Own(kNobody, c.files, 0600, c.folder);
    ASSERT_EQ(dir_.run(c.make), 0);
    int mended = -1;
    EXPECT_EQ(WriteStateAcrossMend([&] { mended = dir_.run(c.mend); }),
              "wp 0xe2 -> rw 0x0 | 0x0 rw 0x0 0x0 12");
    EXPECT_EQ(mended, 0);
  }
  EXPECT_EQ(Stat({dir_.file("tndcert.lock")})[0], "600 65534 65534");
}

// A cause of write protection that arises while the process runs answers
// as one found at the load: the next change in a read/write session already
// open answers CKR_TOKEN_WRITE_PROTECTED and changes nothing, the token
// information shows CKF_WRITE_PROTECTED, and a read/write session is
// refused; once mended, the process writes again.  As the unprivileged
// user, whom the modes bind; each cause made and mended by root while the
// child waits.  "<change before> | <change after the cause> <wp|rw>
// <read/write C_OpenSession> | <change after the mend>".
TEST_F(TokenLockFileOperator, ACauseArisingWhileTheProcessRunsAnswersAsOneFoundAtTheLoad) {
  const struct {
    const char *cause;
    const char *make;
    const char *mend;
  } cases[] = {
      {"the folder made 0555", "chmod 555 .", "chmod 755 ."},
      {"the folder made 0500", "chmod 500 .", "chmod 755 ."},
      {"the lock file made a folder", "rm tndcert.lock && mkdir tndcert.lock", "rmdir tndcert.lock"},
      {"the lock file made a symbolic link",
       "rm tndcert.lock && touch ../elsewhere.lock && ln -s ../elsewhere.lock tndcert.lock",
       "rm tndcert.lock ../elsewhere.lock"},
      {"the lock file made a FIFO", "rm tndcert.lock && mkfifo tndcert.lock", "rm tndcert.lock"},
  };
  Own(kNobody, 0600, 0600);
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string n = std::to_string(round++);
    int ask[2], done[2];
    ASSERT_EQ(::pipe(ask), 0);
    ASSERT_EQ(::pipe(done), 0);
    int made = -1, mended = -1;
    std::thread operatorThread([&] {
      char what;
      while (::read(ask[0], &what, 1) == 1) {
        (what == 'm' ? made : mended) = dir_.run(what == 'm' ? c.make : c.mend);
        if (::write(done[1], "d", 1) != 1) break;
      }
    });
    const std::string seen = qeltest::run_in_child([&]() -> std::string {
      if (!qeltest::drop_root_privileges()) return "cannot drop root's privileges";
      auto byOperator = [&](const char *what) {
        char reply;
        return ::write(ask[1], what, 1) == 1 && ::read(done[0], &reply, 1) == 1;
      };
      auto create = [](CK_SESSION_HANDLE session, const std::string &label) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        std::string name = label, value = "value of " + label;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_LABEL, &name[0], name.size()},
                            {CKA_SUBJECT, &value[0], value.size()},
                            {CKA_VALUE, &value[0], value.size()}};
        CK_OBJECT_HANDLE h = 0;
        std::ostringstream rv;
        rv << "0x" << std::hex << C_CreateObject(session, t, 6, &h);
        return rv.str();
      };
      if (C_Initialize(nullptr) != CKR_OK) return "C_Initialize failed";
      CK_SESSION_HANDLE session = 0;
      if (C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
          CKR_OK)
        return "no read/write session";
      std::string out = create(session, "before-" + n);
      if (!byOperator("m")) return out + " | the cause was not made";
      out += " | " + create(session, "during-" + n);
      (void)C_CloseSession(session);
      out += " " + WriteState();
      if (!byOperator("n")) return out + " | not mended";
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (WriteState() != "rw 0x0" && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
          CKR_OK)
        return out + " | still write-protected";
      out += " | " + create(session, "after-" + n);
      (void)C_Finalize(nullptr);
      return out;
    });
    ::close(ask[1]);
    operatorThread.join();
    for (int fd : {ask[0], done[0], done[1]}) ::close(fd);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(mended, 0);
    EXPECT_EQ(seen, "0x0 | 0xe2 wp 0xe2 | 0x0");

    std::vector<qeltest::StoredObject> stored;
    std::string report;
    ASSERT_EQ(qeltest::check_token_folder(QEL_SOURCE_DIR "/tests/pkcs11/tokenfile_check.py",
                                          dir_.path(), qeltest::kFixtureUserPin,
                                          qeltest::kFixtureSOPin, &stored, &report),
              0)
        << report;
    std::multiset<std::string> labels;
    for (const qeltest::StoredObject &object : stored) labels.insert(object.label());
    EXPECT_EQ(labels.count("before-" + n), 1u);
    EXPECT_EQ(labels.count("during-" + n), 0u);
    EXPECT_EQ(labels.count("after-" + n), 1u);
  }
}

// A change in whose call the write protection is found gone holds the
// folder's exclusive lock from its first look at the token on: another
// process's commit made while the change waits for the lock is read before
// the change applies, and the change commits over it.
TEST_F(TokenLockFileOperator, AChangeThatFindsTheWriteProtectionGoneAppliesToWhatIsOnDisk) {
  qeltest::ScratchDir newer;
  qeltest::TokenFixtureCounts counts;
  counts.certificates = 3;
  ASSERT_EQ(qeltest::WriteTokenFixture(newer.path(), counts), CKR_OK);

  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE session = Open();
  // Write-protected while the read/write session is open: the lock file's
  // name goes to a folder, which the token sees within about a second.
  ASSERT_EQ(dir_.run("rm tndcert.lock && mkdir tndcert.lock"), 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  CK_TOKEN_INFO info{};
  while (C_GetTokenInfo(1, &info) == CKR_OK && (info.flags & CKF_WRITE_PROTECTED) == 0 &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(info.flags & CKF_WRITE_PROTECTED, 0u);

  // Mended by a regular lock file, which a reader of another process holds.
  ASSERT_EQ(dir_.run("rmdir tndcert.lock && touch tndcert.lock"), 0);
  const int reader = ::open(dir_.file("tndcert.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct stat lockFile {};
  ASSERT_EQ(::fstat(reader, &lockFile), 0);
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  // Past the second after which the write protection is looked at again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));

  CK_RV created = CKR_GENERAL_ERROR;
  std::thread change([&] {
    created = CreateMadeHere(session);
  });
  bool waits = false;
  while (!(waits = qeltest::FlockWaitsOn(lockFile.st_ino)) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Another process commits the token of 3 certificates, then the reader
  // lets the lock go.
  const int committed =
      dir_.run("cp '" + newer.file("tndkey.db") + "' k.tmp && cp '" + newer.file("tndcert.db") +
               "' c.tmp && mv k.tmp tndkey.db && mv c.tmp tndcert.db");
  ASSERT_EQ(::flock(reader, LOCK_UN), 0);
  ::close(reader);
  change.join();
  EXPECT_TRUE(waits) << "the change never waited for the lock";
  EXPECT_EQ(committed, 0);
  EXPECT_EQ(created, CKR_OK);
  EXPECT_EQ(qeltest::CertificatesFound(session), 13);  // 3, the 9 anchors, and the one made
}

// A process killed inside a commit left its temporaries; a process that may
// not take the exclusive lock to recover them reads what recovery will
// leave, write-protected, changes nothing, and says why; the next process
// that may recovers.  Before the commit point recovery discards the new
// files (the fixture's 2 certificates stay), after it the new certificate
// file takes its place (3).
TEST_F(TokenLockFileOperator, AReaderThatMayNotRecoverReadsWhatRecoveryWillLeave) {
  qeltest::ScratchDir newer;
  qeltest::TokenFixtureCounts counts;
  counts.certificates = 3;
  ASSERT_EQ(qeltest::WriteTokenFixture(newer.path(), counts), CKR_OK);
  const qeltest::Bytes oldCert = qeltest::read_file(dir_.file("tndcert.db"));
  const qeltest::Bytes oldKey = qeltest::read_file(dir_.file("tndkey.db"));
  const qeltest::Bytes newCert = qeltest::read_file(newer.file("tndcert.db"));
  const qeltest::Bytes newKey = qeltest::read_file(newer.file("tndkey.db"));

  enum Cause { kReadOnlyFolder, kLockMayNotBeOpened, kLockOpenForReading, kNoLocks };
  const struct {
    Cause cause;
    const char *why;
  } causes[] = {
      {kReadOnlyFolder, "the folder refuses writing"},
      {kLockMayNotBeOpened, "this process may not open tndcert.lock"},
      {kLockOpenForReading, "tndcert.lock may be opened for reading only"},
      {kNoLocks, "ENOLCK"},
  };
  for (const auto &c : causes) {
    for (const bool afterCommitPoint : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (afterCommitPoint ? ", after" : ", before") +
                   " the commit point");
      ASSERT_EQ(dir_.run("rm -f tndcert.db.new tndkey.db.new tndpkcs11.log"), 0);
      qeltest::write_file(dir_.file("tndcert.db"), oldCert);
      qeltest::write_file(dir_.file("tndkey.db"), afterCommitPoint ? newKey : oldKey);
      qeltest::write_file(dir_.file("tndcert.db.new"), newCert);
      if (!afterCommitPoint) qeltest::write_file(dir_.file("tndkey.db.new"), newKey);
      const std::string seen = afterCommitPoint ? "12" : "11";

      std::string look;
      if (c.cause == kNoLocks) {
        Own(0, 0600, 0600);
        g_folderWithoutLocks = dir_.path();
        look = LookAtToken();
        g_folderWithoutLocks.clear();
      } else {
        if (c.cause == kReadOnlyFolder) Own(kNobody, 0644, 0600, 0555);
        if (c.cause == kLockMayNotBeOpened) Own(0, 0644, 0600);
        if (c.cause == kLockOpenForReading) Own(0, 0644, 0644);
        look = LookAtTokenAsNobody();
      }
      EXPECT_EQ(look, "0x0 wp 0xe2 - " + seen);
      EXPECT_EQ(qeltest::read_file(dir_.file("tndcert.db")), oldCert) << "changed on disk";
      EXPECT_TRUE(qeltest::read_file(dir_.file("tndcert.db.new")) == newCert) << "changed on disk";
      EXPECT_EQ(::access(dir_.file("tndkey.db.new").c_str(), F_OK) == 0, !afterCommitPoint);
      const std::vector<std::string> log = LogLines(dir_);
      EXPECT_EQ(LinesWith(log, "interrupted commit"), 1u);
      EXPECT_EQ(LinesWith(log, c.why), log.size()) << "a line does not say why: " << log.back();

      // Root may: it recovers, and sees what the reader saw.
      Own(0, 0600, 0600);
      EXPECT_EQ(LookAtToken(), "0x0 rw 0x0 0x0 " + std::to_string(std::stoi(seen) + 1));
      EXPECT_EQ(::access(dir_.file("tndcert.db.new").c_str(), F_OK), -1);
      EXPECT_EQ(::access(dir_.file("tndkey.db.new").c_str(), F_OK), -1);
    }
  }
}

}  // namespace

// The token folder's lock file: who may open it (and so hold the lock),
// checked with python's os.stat and by a child that has dropped root's
// privileges; and a folder whose file system has no locks, made through the
// link's --wrap of flock, which answers ENOLCK for the lock file of one
// chosen folder and passes every other call on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "kitcallbacks.h"
#include "pkcs11.h"
#include "process.h"
#include "shell.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_state.h"
#include "token_fixture.h"
#include "token_test_support.h"

namespace {

// The folder whose lock file's flock answers ENOLCK; empty for none.
std::string g_folderWithoutLocks;

}  // namespace

extern "C" {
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

}  // namespace

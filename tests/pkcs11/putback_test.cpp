// Files put in place beside a commit (by an operator, or by a writer whose
// lock file was another), the change counter put back, and a temporary held
// past its commit: what a commit keeps and what a caller waits for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commit_stop.h"
#include "process.h"
#include "shell.h"
#include "tndpkcs11_lock.h"
#include "tndpkcs11_recovery.h"
#include "tndpkcs11_steps.h"
#include "tndpkcs11_waithooks.h"
#include "token_check.h"
#include "token_test_support.h"

namespace {

using qeltest::Process;

constexpr const char *kUserPin = "tandor";  // the first-use PINs
constexpr const char *kSoPin = "tandor-so-pin-16";

class TokenPutBack : public qeltest::TokenFolderTest {
 protected:
  TokenPutBack() : TokenFolderTest(nullptr, nullptr) {}

  void OpenToken(bool login) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    session_ = Open();
    if (login) {
      ASSERT_EQ(C_Login(session_, CKU_USER,
                        reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(kUserPin)),
                        std::strlen(kUserPin)),
                CKR_OK);
    }
  }

  CK_RV CreateCert(const std::string &label) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::string value = "value of " + label;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                        {CKA_SUBJECT, value.data(), value.size()},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    return C_CreateObject(session_, t, sizeof t / sizeof t[0], &h);
  }

  // A pair of token files of this token that holds `label`, which this
  // process never saw: made by a worker in a copy of the folder, and left
  // beside the token files as "put.cert" and "put.key".
  void MakeOthersPair(const std::string &label, bool login) {
    qeltest::ScratchDir copy;
    ASSERT_EQ(dir_.run("cp -p tndcert.db tndkey.db " + copy.path()), 0);
    {
      Process worker({QEL_TOKEN_WORKER}, {"TNDPKCS11TOKEN=" + copy.path()});
      ASSERT_TRUE(worker.started());
      ASSERT_EQ(worker.ask("open"), "0x0");
      if (login) {
        ASSERT_EQ(worker.ask(std::string("login ") + kUserPin), "0x0");
      }
      ASSERT_EQ(worker.ask("create cert " + label).substr(0, 4), "0x0 ");
      worker.close_input();
      ASSERT_EQ(worker.wait(), 0);
    }
    qeltest::write_file(dir_.file("put.cert"), qeltest::read_file(copy.file("tndcert.db")));
    qeltest::write_file(dir_.file("put.key"), qeltest::read_file(copy.file("tndkey.db")));
    put_ = {qeltest::read_file(copy.file("tndcert.db")), qeltest::read_file(copy.file("tndkey.db"))};
  }

  // The labels an independent reader finds in the files.
  std::multiset<std::string> StoredLabels() {
    std::vector<qeltest::StoredObject> stored;
    std::string report;
    EXPECT_EQ(qeltest::check_token_folder(QEL_SOURCE_DIR "/tests/pkcs11/tokenfile_check.py",
                                          dir_.path(), kUserPin, kSoPin, &stored, &report),
              0)
        << report;
    std::multiset<std::string> labels;
    for (const auto &object : stored) labels.insert(object.label());
    return labels;
  }

  std::string Log() const {
    const qeltest::Bytes bytes = qeltest::read_file(dir_.file("tndpkcs11.log"));
    return std::string(bytes.begin(), bytes.end());
  }
  // How many lines of the token's log hold `text`.
  size_t LogLines(const std::string &text) const {
    const std::string log = Log();
    size_t lines = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++lines;
    return lines;
  }

  CK_SESSION_HANDLE session_ = 0;
  std::pair<qeltest::Bytes, qeltest::Bytes> put_;
};

// Renames "put.cert" and "put.key" over the token files at one step of a
// commit, once.
struct PutInPlace {
  TNDCKICommitStep at;
  std::string folder;
  bool done = false;
};

bool putInPlaceHook(TNDCKICommitStep step, void *context) {
  auto *put = static_cast<PutInPlace *>(context);
  if (step == put->at && !put->done) {
    put->done = true;
    (void)::rename((put->folder + "/put.cert").c_str(), (put->folder + "/tndcert.db").c_str());
    (void)::rename((put->folder + "/put.key").c_str(), (put->folder + "/tndkey.db").c_str());
  }
  return true;
}

// A pair put in place while a commit writes its temporaries, up to the
// moment it renames them: the commit looks again right before its renames,
// is refused, and leaves the pair whole; the next change applies to it.
TEST_F(TokenPutBack, FilesPutInPlaceBeforeTheRenamesAreKept) {
  const struct {
    const char *name;
    bool login;
    TNDCKICommitStep at;  // the last step before the renames
  } cases[] = {{"pair commit", true, TNDCKICommitStep::SyncFolderAfterCertTemp},
               {"certificate-only commit", false, TNDCKICommitStep::SyncCertOnlyTemp}};
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = std::to_string(round++);
    ASSERT_NO_FATAL_FAILURE(OpenToken(c.login));
    ASSERT_EQ(CreateCert("before-" + r), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(MakeOthersPair("put-back-" + r, c.login));
    {
      PutInPlace put{c.at, dir_.path()};
      qeltest::ScopedCommitHook hook(putInPlaceHook, &put);
      EXPECT_EQ(CreateCert("mine-" + r), CKR_DEVICE_ERROR);
      EXPECT_TRUE(put.done);
    }
    EXPECT_EQ(qeltest::read_file(dir_.file("tndcert.db")), put_.first) << "written over";
    EXPECT_EQ(qeltest::read_file(dir_.file("tndkey.db")), put_.second) << "written over";
    ASSERT_EQ(CreateCert("after-" + r), CKR_OK);
    const std::multiset<std::string> labels = StoredLabels();
    for (const std::string &label : {"before-" + r, "put-back-" + r, "after-" + r})
      EXPECT_EQ(labels.count(label), 1u) << label;
    EXPECT_EQ(labels.count("mine-" + r), 0u);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }
}

// A pair renamed in after a commit's renames, before it has let go of its
// files (as a writer whose lock file was another one does): the commit's
// stamp is of the files it wrote, so the next change reads the pair and
// applies to it rather than write over it.
TEST_F(TokenPutBack, FilesRenamedInAfterACommitAreNotTakenForItsOwn) {
  const struct {
    const char *name;
    bool login;
    TNDCKICommitStep at;  // after the last rename
  } cases[] = {{"pair commit", true, TNDCKICommitStep::SyncFolderAfterCertRename},
               {"certificate-only commit", false, TNDCKICommitStep::SyncFolderAfterCertOnlyRename}};
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = std::to_string(round++);
    ASSERT_NO_FATAL_FAILURE(OpenToken(c.login));
    ASSERT_EQ(CreateCert("before-" + r), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(MakeOthersPair("of-the-other-" + r, c.login));
    {
      PutInPlace put{c.at, dir_.path()};
      qeltest::ScopedCommitHook hook(putInPlaceHook, &put);
      EXPECT_EQ(CreateCert("mine-" + r), CKR_OK);
      EXPECT_TRUE(put.done);
    }
    ASSERT_EQ(CreateCert("next-" + r), CKR_OK);
    const std::multiset<std::string> labels = StoredLabels();
    EXPECT_EQ(labels.count("of-the-other-" + r), 1u) << "the files renamed in were written over";
    EXPECT_EQ(labels.count("next-" + r), 1u);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }
}

// A lock file put back with an older counter (cp -p of a saved one): the
// next commit never writes the value a process saw after the last one, so
// that process sees the change on its next call.
TEST_F(TokenPutBack, ACounterPutBackIsNotWrittenAgain) {
  TNDCKIFolderLock lock(dir_.path().c_str(), TNDCKILockMode::Exclusive);
  ASSERT_EQ(lock.result(), CKR_OK);
  const std::string path = dir_.file("tndcert.lock");
  auto counter = [&] {
    const qeltest::Bytes bytes = qeltest::read_file(path);
    EXPECT_GE(bytes.size(), 8u);
    uint64_t value = 0;
    if (bytes.size() >= 8) std::memcpy(&value, bytes.data(), 8);
    return value;
  };
  ASSERT_EQ(TNDCKIAdvanceChangeCounter(dir_.path().c_str()), CKR_OK);
  for (int i = 0; i < 4; ++i) {
    const uint64_t saved = counter();
    ASSERT_EQ(TNDCKIAdvanceChangeCounter(dir_.path().c_str()), CKR_OK);
    const uint64_t seen = counter();
    EXPECT_NE(seen, saved);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // in place, as cp -p writes
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &saved, sizeof saved, 0), 8);
    ::close(fd);
    ASSERT_EQ(TNDCKIAdvanceChangeCounter(dir_.path().c_str()), CKR_OK);
    EXPECT_NE(counter(), seen) << "the value seen after the last commit was written again";
    EXPECT_NE(counter(), saved);
  }
}

// A temporary held past its commit (here by a descriptor of this process,
// as a child forked by a commit that died holds its claim): the first call
// waits for it, holding no lock another thread's call needs; once that wait
// gave up, every call answers at once while the same file is held, and the
// log says so once.  Once it is let go, recovery goes on.
TEST_F(TokenPutBack, ARecoveryThatGaveUpAnswersAtOnceAndHoldsNoOtherThread) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);  // the token is made
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);

  const std::string temp = dir_.file("tndkey.db.new");
  const int holder = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  std::atomic<bool> firstDone{false};
  CK_RV firstRv = CKR_OK;
  double firstSeconds = 0;
  std::thread first([&] {
    CK_TOKEN_INFO mine{};
    const auto start = Clock::now();
    firstRv = C_GetTokenInfo(1, &mine);
    firstSeconds = seconds(Clock::now() - start);
    firstDone = true;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(firstDone) << "the first call did not wait for the holder";
  auto start = Clock::now();
  EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_DEVICE_ERROR);
  EXPECT_LT(seconds(Clock::now() - start), 3.0) << "another thread's call waited on the wait";
  first.join();
  EXPECT_EQ(firstRv, CKR_DEVICE_ERROR);
  EXPECT_GE(firstSeconds, TNDCKI_LIVE_COMMIT_WAIT_SECONDS - 1.0);

  for (int call = 0; call < 3; ++call) {
    start = Clock::now();
    EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_DEVICE_ERROR);
    EXPECT_LT(seconds(Clock::now() - start), 1.0) << "call " << call << " waited again";
  }
  EXPECT_EQ(LogLines("recovery gave up"), 1u) << Log();
  EXPECT_TRUE(std::filesystem::exists(temp)) << "removed while held";

  ::close(holder);
  EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// A new temporary that takes the name of one a wait gave up on, while that
// one is still held, is another file: the next call waits for it anew, and
// recovers once it is let go.
std::atomic<int> waitsBegun{0};
void CountAWait() { waitsBegun.fetch_add(1); }
const TNDCKIWaitHooks kCountingHooks = {CountAWait, nullptr};

// A new commit key temporary at `temp`, held under flock as a live commit
// holds it.
int HoldNew(const std::string &temp) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX), 0);
  return fd;
}

// Whether a wait has begun (counted since waitsBegun was reset) or `done`,
// within a minute.
void AwaitAWait(const std::atomic<bool> &done) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitsBegun.load() == 0 && !done && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Another thread's C_GetTokenInfo, which is to wait for the temporary held
// now; once it waits, `letGo` ends the hold.  Its answer.
CK_RV AnotherThreadsCallWaitsUntil(const std::function<void()> &letGo) {
  waitsBegun.store(0);
  TNDCKISetWaitHooks(&kCountingHooks);
  std::atomic<bool> answered{false};
  CK_RV rv = CKR_GENERAL_ERROR;
  std::thread call([&] {
    CK_TOKEN_INFO mine{};
    rv = C_GetTokenInfo(1, &mine);
    answered = true;
  });
  AwaitAWait(answered);
  EXPECT_EQ(waitsBegun.load(), 1) << "the other thread's call did not wait for the temporary";
  letGo();
  call.join();
  TNDCKISetWaitHooks(nullptr);
  return rv;
}

TEST_F(TokenPutBack, ANewTemporaryInTheNameOfOneAWaitGaveUpOnIsWaitedFor) {
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);  // the token is made
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  const std::string temp = dir_.file("tndkey.db.new");
  const int old = HoldNew(temp);
  TNDCKISetLiveCommitWaitBound(2000);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_DEVICE_ERROR);  // the wait gives up
  TNDCKISetLiveCommitWaitBound(-1);

  ASSERT_EQ(::unlink(temp.c_str()), 0);  // the old one is still held
  const int renewed = HoldNew(temp);
  EXPECT_EQ(AnotherThreadsCallWaitsUntil([&] { ::close(renewed); }), CKR_OK);
  EXPECT_FALSE(std::filesystem::exists(temp));
  ::close(old);
}

// Calls made while a budget stands share one bound for their waits: the
// first waits for its holder, the next finds another temporary held and
// waits only what is left, then answers CKR_DEVICE_ERROR, logged once for
// the budget.  That file is not marked given up: another thread's call (no
// budget) waits for it with the whole bound, and answers once it goes.  The
// bound is made short for the test.
TEST_F(TokenPutBack, WaitsOfCallsInOneBudgetShareItsBound) {
  constexpr auto kBound = std::chrono::milliseconds(6000);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);  // the token is made
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  const std::string temp = dir_.file("tndkey.db.new");
  auto letGo = [&temp](int fd) {
    (void)::unlink(temp.c_str());
    ::close(fd);
  };
  TNDCKISetLiveCommitWaitBound(kBound.count());
  CK_RV first = CKR_GENERAL_ERROR, second = CKR_GENERAL_ERROR, third = CKR_GENERAL_ERROR;
  int held = -1;
  {
    TNDCKIWaitBudget budget;
    const int early = HoldNew(temp);
    waitsBegun.store(0);
    TNDCKISetWaitHooks(&kCountingHooks);
    std::thread releaser([&] {
      AwaitAWait(std::atomic<bool>{false});
      std::this_thread::sleep_for(kBound / 3);
      letGo(early);
    });
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    first = C_GetTokenInfo(1, &info);  // loads the token: waits for the first holder
    releaser.join();
    TNDCKISetWaitHooks(nullptr);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    held = HoldNew(temp);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    second = C_GetTokenInfo(1, &info);  // what the first wait left, then gives up
    third = C_GetTokenInfo(1, &info);
  }
  EXPECT_EQ(first, CKR_OK);
  EXPECT_EQ(second, CKR_DEVICE_ERROR);
  EXPECT_EQ(third, CKR_DEVICE_ERROR);
  EXPECT_EQ(LogLines("a call gave up waiting"), 1u) << Log();
  EXPECT_EQ(LogLines("recovery gave up"), 0u) << Log();

  EXPECT_EQ(AnotherThreadsCallWaitsUntil([&] { letGo(held); }), CKR_OK);
  TNDCKISetLiveCommitWaitBound(-1);
}

}  // namespace

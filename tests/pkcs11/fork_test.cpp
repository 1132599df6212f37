// A host's fork without exec: a child forked while another thread is inside
// a token call starts the token afresh at its own C_Initialize, never waiting
// on or releasing what a thread of its parent held; and a child that never
// uses the token holds nothing of it once its parent is gone, so that a
// third process goes on at once.  The files are judged by the tests'
// independent reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "commit_stop.h"
#include "pkcs11.h"
#include "process.h"
#include "tndpkcs11_fork.h"
#include "tndpkcs11_recovery.h"
#include "tndpkcs11_steps.h"
#include "tndpkcs11_waithooks.h"
#include "token_calls.h"
#include "token_check.h"
#include "token_test_support.h"

namespace {

using qeltest::CreateCert;
using qeltest::Hex;
using qeltest::StoredLabels;

namespace fs = std::filesystem;

constexpr const char *kUserPin = "tandor";  // the first-use user PIN
// Far beyond what a load and a change take on a busy machine.
constexpr int kAnswerBoundMs = 90000;

using qeltest::Pipe;
using qeltest::ReadWithin;
using qeltest::WriteAll;

// The descriptors of this process that name something in `folder`.
std::string DescriptorsIn(const std::string &folder) {
  std::string found;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.compare(0, folder.size() + 1, folder + "/") == 0)
      found += " " + fs::path(target).filename().string();
  }
  return found.empty() ? " none" : found;
}

// ---- a thread of the parent inside a token call ------------------------

using qeltest::CommitStop;
using qeltest::StopOnce;

// Mutex callbacks of a host over pthread mutexes; unlocks made by another
// process than the one that made the mutexes are counted in memory the
// processes share.
std::atomic<int> *foreignUnlocks = nullptr;
pid_t mutexOwner = 0;

CK_RV HostCreateMutex(CK_VOID_PTR_PTR mutex) {
  auto *m = new pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
  *mutex = m;
  return CKR_OK;
}
CK_RV HostDestroyMutex(CK_VOID_PTR mutex) {
  auto *m = static_cast<pthread_mutex_t *>(mutex);
  pthread_mutex_destroy(m);
  delete m;
  return CKR_OK;
}
CK_RV HostLockMutex(CK_VOID_PTR mutex) {
  return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? CKR_OK : CKR_CANT_LOCK;
}
CK_RV HostUnlockMutex(CK_VOID_PTR mutex) {
  if (::getpid() != mutexOwner) foreignUnlocks->fetch_add(1);
  return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? CKR_OK
                                                                          : CKR_GENERAL_ERROR;
}

class TokenFork : public qeltest::TokenFolderTest {
 protected:
  TokenFork() : TokenFolderTest(nullptr, nullptr) {}
  void TearDown() override {
    TNDCKISetCommitHook(nullptr, nullptr);
    TNDCKISetWaitHooks(nullptr);
    TNDCKISetHeldNoteHook(nullptr, nullptr);
    TNDCKISetForkHook(nullptr);
    TokenFolderTest::TearDown();
  }
};

// A thread of the parent is inside a change, in the middle of its commit:
// it holds the process's mutexes, the token mutex where there is one, and
// the folder's exclusive lock.  The child's C_Initialize answers at once;
// its load waits for the parent's lock, which the parent lets go once the
// child has answered, and then it reads, opens a session and commits a
// change of its own.  Nothing of the parent's is released by the child.
TEST_F(TokenFork, AChildStartsTheTokenAfreshWhileAParentThreadIsInsideACall) {
  void *shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  foreignUnlocks = new (shared) std::atomic<int>(0);
  mutexOwner = ::getpid();

  CK_C_INITIALIZE_ARGS osLocking{};
  osLocking.flags = CKF_OS_LOCKING_OK;
  CK_C_INITIALIZE_ARGS hostMutexes{HostCreateMutex, HostDestroyMutex, HostLockMutex,
                                   HostUnlockMutex, 0, nullptr};
  const struct {
    const char *host;
    CK_C_INITIALIZE_ARGS *args;
  } hosts[] = {{"without locking", nullptr},
               {"with the thread layer's locking", &osLocking},
               {"with mutex callbacks of its own", &hostMutexes}};
  int round = 0;
  for (const auto &h : hosts) {
    SCOPED_TRACE(h.host);
    const std::string ofParent = "of-the-parent-" + std::to_string(round);
    const std::string ofChild = "of-the-child-" + std::to_string(round++);
    ASSERT_EQ(C_Initialize(h.args), CKR_OK);
    const CK_SESSION_HANDLE session = Open();

    CommitStop stop;
    TNDCKISetCommitHook(StopOnce, &stop);
    CK_RV parentRv = CKR_GENERAL_ERROR;
    std::thread inside([&] { parentRv = CreateCert(session, ofParent); });
    ASSERT_EQ(ReadWithin(stop.entered.read(), kAnswerBoundMs, 2), "in");

    Pipe initialized, answers;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      WriteAll(initialized.write(), Hex(C_Initialize(nullptr)));
      initialized.closeWrite();
      CK_TOKEN_INFO info{};
      std::string out = Hex(C_GetTokenInfo(1, &info));
      CK_SESSION_HANDLE own = 0;
      out += " " + Hex(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &own));
      out += " " + Hex(CreateCert(own, ofChild));
      out += " " + Hex(C_Finalize(nullptr));
      WriteAll(answers.write(), out);
      ::_exit(0);
    }
    initialized.closeWrite();
    answers.closeWrite();
    EXPECT_EQ(ReadWithin(initialized.read(), kAnswerBoundMs), "0x0")
        << "the child's C_Initialize";
    WriteAll(stop.resume.write(), "r");
    inside.join();
    EXPECT_EQ(parentRv, CKR_OK) << "the parent's change";
    const std::string answered = ReadWithin(answers.read(), kAnswerBoundMs);
    EXPECT_EQ(answered, "0x0 0x0 0x0 0x0")
        << "C_GetTokenInfo, C_OpenSession, C_CreateObject and C_Finalize in the child";
    if (answered.empty()) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    TNDCKISetCommitHook(nullptr, nullptr);

    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_OK) << "the parent after the fork";
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(foreignUnlocks->load(), 0) << "the child released a mutex of the parent's";

    std::string failure;
    const std::set<std::string> labels = StoredLabels(dir_.path(), &failure);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(labels.count(ofParent), 1u);
    EXPECT_EQ(labels.count(ofChild), 1u);
  }
  ::munmap(shared, sizeof(std::atomic<int>));
}

// ---- a child that never uses the token --------------------------------

// At the step, the committing process forks a child that reports what it
// holds of the folder and lives on until released, then dies at once.
struct ForkThenDie {
  std::string folder;
  TNDCKICommitStep at;
  Pipe report, release;
};

bool ForkAndDieAt(TNDCKICommitStep step, void *context) {
  auto *plan = static_cast<ForkThenDie *>(context);
  if (step != plan->at) return true;
  if (::fork() == 0) {
    plan->release.closeWrite();
    CK_INFO info{};
    WriteAll(plan->report.write(),
             "holds" + DescriptorsIn(plan->folder) + ", C_GetInfo " + Hex(C_GetInfo(&info)));
    plan->report.closeWrite();
    char byte;
    while (::read(plan->release.read(), &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::raise(SIGKILL);
  return true;
}

// The committing process dies in the middle of its commit; the child it
// forked there lives on.  The child holds nothing of the folder (the lock
// file, the claims, the stream written through one, the token files) and
// finds the module uninitialised; a third process then loads, recovers and
// changes the token at once, while the child still lives.
TEST_F(TokenFork, AChildForkedDuringACommitHoldsNothingOnceItsParentIsGone) {
  const struct {
    const char *commit;
    TNDCKICommitStep at;
    bool login;
  } commits[] = {{"a certificate-only commit", TNDCKICommitStep::SyncCertOnlyTemp, false},
                 {"a commit of both files", TNDCKICommitStep::SyncKeyTemp, true}};
  int round = 0;
  for (const auto &c : commits) {
    SCOPED_TRACE(c.commit);
    const std::string ofTheDead = "of-the-dead-" + std::to_string(round);
    const std::string after = "after-" + std::to_string(round++);
    ForkThenDie plan{dir_.path(), c.at, {}, {}};
    const pid_t committer = ::fork();
    ASSERT_GE(committer, 0);
    if (committer == 0) {
      CK_SESSION_HANDLE session = 0;
      if (C_Initialize(nullptr) != CKR_OK ||
          C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
              CKR_OK)
        ::_exit(2);
      std::string pin = kUserPin;
      if (c.login && C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(&pin[0]),
                             pin.size()) != CKR_OK)
        ::_exit(3);
      TNDCKISetCommitHook(ForkAndDieAt, &plan);
      (void)CreateCert(session, ofTheDead);
      ::_exit(4);
    }
    plan.report.closeWrite();
    plan.release.closeRead();
    int status = 0;
    ASSERT_EQ(::waitpid(committer, &status, 0), committer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the commit did not reach its step";
    EXPECT_EQ(ReadWithin(plan.report.read(), kAnswerBoundMs),
              "holds none, C_GetInfo " + Hex(CKR_CRYPTOKI_NOT_INITIALIZED));

    const std::string answered = qeltest::run_in_child_within(
        std::chrono::milliseconds(kAnswerBoundMs), [&] {
          CK_SESSION_HANDLE session = 0;
          std::string out = Hex(C_Initialize(nullptr));
          out += " " + Hex(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &session));
          out += " " + Hex(CreateCert(session, after));
          return out + " " + Hex(C_Finalize(nullptr));
        });
    EXPECT_EQ(answered, "0x0 0x0 0x0 0x0") << "the third process, beside the living child";
    plan.release.closeWrite();
    while (::wait(&status) > 0) {
    }

    std::string failure;
    const std::set<std::string> labels = StoredLabels(dir_.path(), &failure);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(labels.count(after), 1u);
    EXPECT_EQ(labels.count(ofTheDead), 0u) << "a commit cut short before its commit point";
  }
}

// ---- forks beside commits ----------------------------------------------

// A host thread forks in a loop beside two threads that commit; each child
// reports what it holds of the folder and lives on, and the host dies
// after its last fork, whatever its commits are doing.  No child holds a
// descriptor of the folder, and a third process answers at once, not after
// the wait for a held temporary.
TEST_F(TokenFork, NoChildForkedBesideCommitsHoldsATokenDescriptor) {
  constexpr int kForks = 300;
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  (void)Open();
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);

  Pipe reports, release;
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    release.closeWrite();
    reports.closeRead();
    CK_C_INITIALIZE_ARGS osLocking{};
    osLocking.flags = CKF_OS_LOCKING_OK;
    CK_SESSION_HANDLE session = 0;
    if (C_Initialize(&osLocking) != CKR_OK ||
        C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK)
      ::_exit(2);
    std::vector<std::thread> committers;
    for (int t = 0; t < 2; ++t)
      committers.emplace_back([session, t] {
        for (int i = 0;; ++i)
          (void)CreateCert(session, "c" + std::to_string(t) + "-" + std::to_string(i));
      });
    for (int i = 0; i < kForks; ++i) {
      if (::fork() == 0) {
        WriteAll(reports.write(), "holds" + DescriptorsIn(dir_.path()) + "\n");
        char byte;
        while (::read(release.read(), &byte, 1) > 0) {
        }
        ::_exit(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::raise(SIGKILL);
  }
  reports.closeWrite();
  release.closeRead();
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the host did not fork on";

  const auto started = std::chrono::steady_clock::now();
  const std::string answered = qeltest::run_in_child_within(
      std::chrono::milliseconds(kAnswerBoundMs), [&] {
        CK_SESSION_HANDLE session = 0;
        std::string out = Hex(C_Initialize(nullptr));
        out += " " + Hex(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &session));
        out += " " + Hex(CreateCert(session, "after"));
        return out + " " + Hex(C_Finalize(nullptr));
      });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answered, "0x0 0x0 0x0 0x0") << "the third process, beside the living children";
  EXPECT_LT(took, std::chrono::seconds(TNDCKI_LIVE_COMMIT_WAIT_SECONDS))
      << "the third process waited for a temporary a child held";

  // One line a child, each well below the pipe's atomic write.
  const std::string lines = ReadWithin(reports.read(), kAnswerBoundMs, kForks * (sizeof "holds none\n" - 1));
  release.closeWrite();
  int holding = 0;
  std::string example;
  size_t begin = 0;
  int children = 0;
  for (size_t end; (end = lines.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = lines.substr(begin, end - begin);
    ++children;
    if (line != "holds none") {
      ++holding;
      example = line;
    }
  }
  EXPECT_EQ(children, kForks);
  EXPECT_EQ(holding, 0) << "children holding a descriptor of the folder, such as: " << example;
  std::string failure;
  EXPECT_EQ(StoredLabels(dir_.path(), &failure).count("after"), 1u);
  EXPECT_EQ(failure, "");
}

// ---- a fork from a signal handler -------------------------------------

std::atomic<int> forksFromTheHandler{0};

void ForkFromTheHandler(int) {
  const int saved = errno;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0 && ::waitpid(child, nullptr, 0) == child) forksFromTheHandler.fetch_add(1);
  errno = saved;
}

bool CreatesAClaim(const char *path, int flags) {
  const size_t len = std::strlen(path);
  return (flags & O_CREAT) != 0 && len > 6 && std::strcmp(path + len - 6, ".claim") == 0;
}

void RaiseInsideAClaimsOpen(const char *path, int flags) {
  if (CreatesAClaim(path, flags)) ::raise(SIGUSR1);
}

// In a child of the test: with `handler` for SIGUSR1 and `whileOpening` in
// the token's opens, C_Initialize, a read/write session, a certificate
// created while `beside` runs in a thread of its own, and C_Finalize; their
// answers.
std::string CreateBesideAForkingHandler(void (*handler)(int),
                                        void (*whileOpening)(const char *, int),
                                        void (*beside)()) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGUSR1, &action, nullptr) != 0) return "no handler";
  CK_SESSION_HANDLE session = 0;
  std::string out = Hex(C_Initialize(nullptr));
  out += " " + Hex(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &session));
  qeltest::g_whileOpening = whileOpening;
  std::thread other(beside);
  out += " " + Hex(CreateCert(session, "beside a fork"));
  other.join();
  qeltest::g_whileOpening = nullptr;
  return out + " " + Hex(C_Finalize(nullptr));
}

// A host's signal handler forks (a crash reporter starting its helper)
// while the thread it interrupted is inside a commit's open of a claim:
// the fork returns, and so does the commit.
TEST_F(TokenFork, AForkFromASignalHandlerInsideAClaimsOpenReturns) {
  const std::string answered = qeltest::run_in_child_within(
      std::chrono::milliseconds(kAnswerBoundMs), [&] {
        const std::string out =
            CreateBesideAForkingHandler(ForkFromTheHandler, RaiseInsideAClaimsOpen, [] {});
        return out + " forks " + std::to_string(forksFromTheHandler.load() > 0);
      });
  EXPECT_EQ(answered, "0x0 0x0 0x0 0x0 forks 1");
}

// Waits until ready() holds, for at most `bound`; whether it did.
template <class Ready>
bool Await(Ready ready, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool AwaitFlag(const std::atomic<bool> &flag, std::chrono::milliseconds bound) {
  return Await([&] { return flag.load(); }, bound);
}

constexpr std::chrono::milliseconds kPeerBound(60000);

// Another thread's gated open, held between its open and its note until the
// handler's fork has begun, and then for a while or until the fork is made.
std::string otherOpenPath;
std::atomic<int> otherFd{-1};
std::atomic<bool> otherInside{false}, handlerForking{false}, handlerForked{false};
std::atomic<bool> raisedOnce{false};
std::atomic<int> handlerChildKept{-1};

// The handler's child answers whether it has the other thread's descriptor
// (3 when that open was never seen).
void ForkAndLookForTheOtherOpen(int) {
  const int saved = errno;
  handlerForking.store(true);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = otherFd.load();
    ::_exit(fd < 0 ? 3 : ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0);
  }
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child)
    handlerChildKept.store(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  handlerForked.store(true);
  errno = saved;
}

void HoldTheOtherOpen(const char *path, int fd) {
  if (otherOpenPath != path) return;
  otherFd.store(fd);
  otherInside.store(true);
  (void)AwaitFlag(handlerForking, kPeerBound);
  // A fork that does not wait for this open is made meanwhile.
  (void)AwaitFlag(handlerForked, std::chrono::milliseconds(2000));
}

void RaiseBesideTheOtherOpen(const char *path, int flags) {
  if (CreatesAClaim(path, flags) && !raisedOnce.exchange(true)) {
    (void)AwaitFlag(otherInside, kPeerBound);
    ::raise(SIGUSR1);
  }
}

// The handler's fork above, while another thread is inside one of the
// token's opens: the fork waits for that open and its note, so that the
// child keeps nothing of it; and a fork after it returns.
TEST_F(TokenFork, AForkFromASignalHandlerKeepsNothingOfAnotherThreadsOpen) {
  otherOpenPath = dir_.file("other");
  const std::string answered = qeltest::run_in_child_within(
      std::chrono::milliseconds(kAnswerBoundMs), [&] {
        // The open below lasts 2 s past the fork's start: the fork's wait
        // is not what is tried here.
        TNDCKISetForkWaitBound(kPeerBound.count());
        qeltest::g_afterOpening = HoldTheOtherOpen;
        std::string out = CreateBesideAForkingHandler(
            ForkAndLookForTheOtherOpen, RaiseBesideTheOtherOpen, [] {
              const int fd = TNDCKIOpenHeldDescriptor(otherOpenPath.c_str(),
                                                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
              (void)AwaitFlag(handlerForked, kPeerBound);
              TNDCKICloseHeldDescriptor(fd);
            });
        qeltest::g_afterOpening = nullptr;
        out += " kept " + std::to_string(handlerChildKept.load());
        const pid_t later = ::fork();
        if (later == 0) ::_exit(0);
        const bool reaped = later > 0 && ::waitpid(later, nullptr, 0) == later;
        return out + " later fork " + (reaped ? "returned" : "failed");
      });
  EXPECT_EQ(answered, "0x0 0x0 0x0 0x0 kept 0 later fork returned");
}

// A thread inside one of the token's opens, whose signal handler forks
// while another thread's fork waits for that open: the handler's fork does
// not wait for the fork that waits for it, and both forks return.
std::string guestOpenPath;
std::atomic<bool> guestInside{false}, besideForkBegun{false};
pthread_t guestThread;

void HoldTheGuestOpen(const char *path, int) {
  if (guestOpenPath != path) return;
  guestThread = ::pthread_self();
  guestInside.store(true);
  (void)Await([] { return forksFromTheHandler.load() > 0; }, kPeerBound);
}

TEST_F(TokenFork, AForkFromASignalHandlerInsideAnOpenThatAnotherForkWaitsForReturns) {
  guestOpenPath = dir_.file("guest");
  const std::string answered = qeltest::run_in_child_within(
      std::chrono::milliseconds(kAnswerBoundMs), [&]() -> std::string {
        struct sigaction action {};
        action.sa_handler = ForkFromTheHandler;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGUSR1, &action, nullptr) != 0) return "no handler";
        // Registered after the token's, so called first: the fork below
        // has begun once it is set.
        TNDCKIWatchForks();
        (void)pthread_atfork([] { besideForkBegun.store(true); }, nullptr, nullptr);
        qeltest::g_afterOpening = HoldTheGuestOpen;
        std::thread opener([] {
          TNDCKICloseHeldDescriptor(
              TNDCKIOpenHeldDescriptor(guestOpenPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        });
        if (!AwaitFlag(guestInside, kPeerBound)) {
          opener.detach();
          return "the open was never seen";
        }
        std::atomic<bool> besideReturned{false};
        std::thread forker([&] {
          const pid_t child = ::fork();
          if (child == 0) ::_exit(0);
          besideReturned.store(child > 0 && ::waitpid(child, nullptr, 0) == child);
        });
        // The fork waits for the open from now on (it may still be on its
        // way to that wait; the signal then finds no fork to go beside).
        (void)AwaitFlag(besideForkBegun, kPeerBound);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)::pthread_kill(guestThread, SIGUSR1);
        if (!Await([] { return forksFromTheHandler.load() > 0; }, kPeerBound)) {
          opener.detach();  // both stay stuck until the child ends
          forker.detach();
          return "the handler's fork hung";
        }
        opener.join();
        forker.join();
        qeltest::g_afterOpening = nullptr;
        return std::string("handler forked, the other fork ") + (besideReturned ? "returned" : "failed");
      });
  EXPECT_EQ(answered, "handler forked, the other fork returned");
}

// A signal whose handler forks, raised while the token's part of a fork is
// under way (another library's fork handler raises it): neither fork nor
// any fork after them waits for ever.
TEST_F(TokenFork, AForkFromASignalHandlerDuringAForkReturns) {
  qeltest::Process worker({QEL_TOKEN_WORKER}, {"TNDPKCS11TOKEN=" + dir_.path()});
  ASSERT_TRUE(worker.started());
  ASSERT_EQ(worker.ask("open", kAnswerBoundMs), "0x0");
  EXPECT_EQ(worker.ask("fork-in-fork", static_cast<int>(kPeerBound.count())), "forks 4");
}

// ---- the gate, at the points of its hook -------------------------------

// What each thread is in the gate tests below, for the fork hook.
thread_local bool theForkingThread = false;
thread_local bool theLateGateThread = false;

// A gated open, held between its open and its note until released; another
// gated open, only noted.
std::string heldOpenPath, lateOpenPath;
pthread_t heldOpenThread;
std::atomic<bool> heldOpenInside{false}, heldOpenRelease{false}, lateOpened{false};
std::atomic<int> lateFd{-1};

void HoldTheOpenUntilReleased(const char *path, int fd) {
  if (lateOpenPath == path) {
    lateFd.store(fd);
    lateOpened.store(true);
  }
  if (heldOpenPath != path) return;
  heldOpenThread = ::pthread_self();
  heldOpenInside.store(true);
  (void)AwaitFlag(heldOpenRelease, kPeerBound);
}

// Runs a gated open and its close of `path` in a thread of its own.
std::thread GatedOpenInAThread(const std::string &path, bool late = false) {
  return std::thread([path, late] {
    theLateGateThread = late;
    TNDCKICloseHeldDescriptor(
        TNDCKIOpenHeldDescriptor(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  });
}

// A fork and its child that only ends, reaped: whether both returned.
bool ForkAndReap() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  return child > 0 && ::waitpid(child, nullptr, 0) == child;
}

// Sets up a test below in its own process: the token's fork handlers, the
// hook, the open holder, and `handler` for SIGUSR1.
bool SetUpGateTest(TNDCKIForkHook hook, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (handler != nullptr && ::sigaction(SIGUSR1, &action, nullptr) != 0) return false;
  TNDCKIWatchForks();
  TNDCKISetForkHook(hook);
  qeltest::g_afterOpening = HoldTheOpenUntilReleased;
  return true;
}

// A thread's fork waits for another thread's gated open, and a signal
// whose handler forks is raised meanwhile: the fork's handlers hold the
// thread's signals, so the handler runs once that fork is made, and its
// own fork is an outermost one.  Both forks return, and afterwards the
// gate is open to the other threads.
std::atomic<int> forkWaits{0};
std::atomic<bool> nestedForkReturned{false}, forksReturned{false}, gateShutAfterwards{false};

void ForkNestedInTheHandler(int) {
  const int saved = errno;
  nestedForkReturned.store(ForkAndReap());
  errno = saved;
}

void HookANestedFork(TNDCKIForkPoint point) {
  if (point == TNDCKIForkPoint::GateShut && forksReturned.load()) gateShutAfterwards.store(true);
  if (point != TNDCKIForkPoint::ForkWaitsForGates || !theForkingThread) return;
  if (forkWaits.fetch_add(1) == 0) {
    ::raise(SIGUSR1);  // held until this fork is made
    heldOpenRelease.store(true);
  }
}

TEST_F(TokenFork, AForkFromASignalHandlerDuringItsThreadsForkLeavesTheGateOpen) {
  heldOpenPath = dir_.file("held");
  lateOpenPath = dir_.file("afterwards");
  const std::string answered = qeltest::run_in_child_within(
      std::chrono::milliseconds(kAnswerBoundMs), [&]() -> std::string {
        if (!SetUpGateTest(HookANestedFork, ForkNestedInTheHandler)) return "no handler";
        theForkingThread = true;
        std::thread holder = GatedOpenInAThread(heldOpenPath);
        if (!AwaitFlag(heldOpenInside, kPeerBound)) {
          holder.detach();
          return "the open was never seen";
        }
        const bool forked = ForkAndReap();
        forksReturned.store(true);
        std::string out = nestedForkReturned ? "the nested fork returned" : "no nested fork";
        out += forked ? ", the fork returned" : ", the fork failed";
        // The holder's close and a new open, each in a gate of its own.
        std::thread after = GatedOpenInAThread(lateOpenPath);
        if (!Await([] { return lateOpened.load() || gateShutAfterwards.load(); }, kPeerBound) ||
            gateShutAfterwards) {
          holder.detach();  // they wait for a fork that never ends
          after.detach();
          return out + ", a gate afterwards waits for a fork";
        }
        holder.join();
        after.join();
        return out + ", a gate afterwards opens";
      });
  EXPECT_EQ(answered, "the nested fork returned, the fork returned, a gate afterwards opens");
}

// A thread's gate counts itself and, before it looks for a fork, a fork
// begins and waits for it: the gate looks, steps back without opening and
// wakes the fork, so the child keeps nothing of it, and the child, which
// has no other thread, forks again.
std::atomic<bool> gateLooked{false}, forkBegun{false}, gateCountedBesideTheFork{false},
    forkMade{false};

void HookAForkBetweenALookAndItsCount(TNDCKIForkPoint point) {
  if (point == TNDCKIForkPoint::GateRecorded && theLateGateThread && !gateLooked.exchange(true)) {
    (void)AwaitFlag(forkBegun, kPeerBound);
  } else if (point == TNDCKIForkPoint::GateShut && theLateGateThread) {
    gateCountedBesideTheFork.store(true);
  } else if (point == TNDCKIForkPoint::ForkWaitsForGates && theForkingThread) {
    forkBegun.store(true);  // the gate looks now, while this fork waits for it
  }
}

// Holds the late open between its open and its note until the fork is made.
void HoldTheLateOpenUntilForked(const char *path, int fd) {
  if (lateOpenPath != path) return;
  lateFd.store(fd);
  lateOpened.store(true);
  (void)AwaitFlag(forkMade, kPeerBound);
}

TEST_F(TokenFork, AForkBetweenAGatesCountAndItsLookKeepsTheGateOut) {
  lateOpenPath = dir_.file("late");
  const std::string answered = qeltest::run_in_child_within(
      std::chrono::milliseconds(kAnswerBoundMs), [&]() -> std::string {
        if (!SetUpGateTest(HookAForkBetweenALookAndItsCount, nullptr)) return "no hook";
        qeltest::g_afterOpening = HoldTheLateOpenUntilForked;
        theForkingThread = true;
        std::thread late = GatedOpenInAThread(lateOpenPath, true);
        if (!AwaitFlag(gateLooked, kPeerBound)) {
          late.detach();
          return "the gate never looked";
        }
        Pipe answer;
        const pid_t child = ::fork();
        if (child == 0) {
          const int fd = lateFd.load();
          std::string out = fd >= 0 && ::fcntl(fd, F_GETFD) >= 0 ? "the child keeps the open"
                                                                 : "the child keeps nothing";
          out += ForkAndReap() ? ", forks again" : ", cannot fork";
          WriteAll(answer.write(), out);
          ::_exit(0);
        }
        forkMade.store(true);
        answer.closeWrite();
        std::string out = child < 0 ? "fork failed" : ReadWithin(answer.read(), kPeerBound.count());
        if (child > 0 && out.empty()) {
          ::kill(child, SIGKILL);
          out = "the child hangs";
        }
        if (child > 0) ::waitpid(child, nullptr, 0);
        late.join();
        return out;
      });
  EXPECT_EQ(answered, "the child keeps nothing, forks again");
}

// A thread inside a gated open whose handler forks beside another thread's
// fork that waits for that open (a guest fork): the guest's child uses the
// token; once the guest's fork is made, the fork it went beside still keeps
// new gates out while it waits; both return.
int guestAnswers = -1;
std::atomic<pid_t> guestChild{-1};
std::atomic<bool> guestForked{false}, lateGateShut{false};

void ForkAGuestThatUsesTheToken(int) {
  const int saved = errno;
  const pid_t child = ::fork();
  if (child == 0) {
    CK_SESSION_HANDLE session = 0;
    std::string out = Hex(C_Initialize(nullptr));
    out += " " + Hex(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &session));
    out += " " + Hex(CreateCert(session, "of-the-guests-child"));
    out += " " + Hex(C_Finalize(nullptr));
    WriteAll(guestAnswers, out);
    ::_exit(0);
  }
  (void)::close(guestAnswers);
  guestChild.store(child);
  guestForked.store(true);
  errno = saved;
}

void HookAGuestFork(TNDCKIForkPoint point) {
  if (point == TNDCKIForkPoint::GateShut && theLateGateThread) lateGateShut.store(true);
  if (point == TNDCKIForkPoint::ForkWaitsForGates && theForkingThread && !guestForked.load())
    (void)::pthread_kill(heldOpenThread, SIGUSR1);
}

TEST_F(TokenFork, AGuestForksChildUsesTheTokenAndTheForkBesideItKeepsGatesOut) {
  heldOpenPath = dir_.file("held");
  lateOpenPath = dir_.file("late");
  const std::string answered = qeltest::run_in_child_within(
      std::chrono::milliseconds(kAnswerBoundMs), [&]() -> std::string {
        if (!SetUpGateTest(HookAGuestFork, ForkAGuestThatUsesTheToken)) return "no handler";
        Pipe answers;
        guestAnswers = answers.write();
        std::thread holder = GatedOpenInAThread(heldOpenPath);
        if (!AwaitFlag(heldOpenInside, kPeerBound)) {
          holder.detach();
          return "the open was never seen";
        }
        std::atomic<bool> besideReturned{false};
        std::thread forker([&] {
          theForkingThread = true;
          besideReturned.store(ForkAndReap());
        });
        if (!AwaitFlag(guestForked, kPeerBound) || guestChild.load() < 0) {
          holder.detach();
          forker.detach();
          return "no guest fork";
        }
        answers.fds[1] = -1;  // closed by the handler
        std::thread late = GatedOpenInAThread(lateOpenPath, true);
        (void)Await([] { return lateGateShut.load() || lateOpened.load(); }, kPeerBound);
        std::string out = lateOpened     ? "a new gate went in beside the waiting fork"
                          : lateGateShut ? "a new gate waits for the fork"
                                         : "the new gate was never seen";
        out += besideReturned ? " (which had returned)" : "";
        heldOpenRelease.store(true);
        holder.join();
        forker.join();
        late.join();
        out += besideReturned ? ", the fork returned" : ", the fork failed";
        const std::string child = ReadWithin(answers.read(), kPeerBound.count());
        if (child.empty()) ::kill(guestChild.load(), SIGKILL);
        ::waitpid(guestChild.load(), nullptr, 0);
        return out + "; the guest's child: " + child;
      });
  EXPECT_EQ(answered,
            "a new gate waits for the fork, the fork returned; the guest's child: 0x0 0x0 0x0 0x0");
  std::string failure;
  EXPECT_EQ(StoredLabels(dir_.path(), &failure).count("of-the-guests-child"), 1u);
  EXPECT_EQ(failure, "");
}

// ---- a child of a parent that waits for a held temporary ---------------

// The token's waits that began in this process, as its wait hooks see them.
std::atomic<int> waitsBegun{0};
void CountAWait() { waitsBegun.fetch_add(1); }
const TNDCKIWaitHooks kCountingHooks = {CountAWait, nullptr};

// In a forked child: where its waits are told of.
int childWaitReports = -1;
void ReportAWait() { WriteAll(childWaitReports, "waits"); }
const TNDCKIWaitHooks kReportingHooks = {ReportAWait, nullptr};

// Another process that holds the key temporary under flock, as a live
// commit does, until it is let go.
class KeyTemporaryHolder {
 public:
  explicit KeyTemporaryHolder(const std::string &folder) : pid_(::fork()) {
    if (pid_ != 0) return;
    const int fd = ::open((folder + "/tndkey.db.new").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    WriteAll(held_.write(), "held");
    char byte;
    (void)!::read(letGo_.read(), &byte, 1);
    ::_exit(0);
  }
  ~KeyTemporaryHolder() {
    letGo();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  KeyTemporaryHolder(const KeyTemporaryHolder &) = delete;
  KeyTemporaryHolder &operator=(const KeyTemporaryHolder &) = delete;

  bool holds() { return pid_ > 0 && ReadWithin(held_.read(), kAnswerBoundMs, 4) == "held"; }
  void letGo() {
    if (!letGone_) WriteAll(letGo_.write(), "g");
    letGone_ = true;
  }

 private:
  Pipe held_, letGo_;  // made before the fork
  const pid_t pid_;
  bool letGone_ = false;
};

// Makes the token, has a holder of its key temporary take it, initialises
// the module again and starts a thread whose C_GetTokenInfo, answered in
// *rv, finds that temporary held.
void GetTokenInfoBesideAHeldKeyTemporary(const std::string &folder,
                                         std::unique_ptr<KeyTemporaryHolder> *holder,
                                         std::thread *call, CK_RV *rv) {
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  *holder = std::make_unique<KeyTemporaryHolder>(folder);
  ASSERT_TRUE((*holder)->holds());
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  *call = std::thread([rv] {
    CK_TOKEN_INFO info{};
    *rv = C_GetTokenInfo(1, &info);
  });
}

// A parent thread waits for a temporary another process holds when the
// host forks; the child's own call waits for it too, and goes on once it
// is let go, rather than answer at once as if it had given up on it.  The
// wait hooks run once the thread is the one that waits, and not for a call
// that answers at once because another thread waits.
TEST_F(TokenFork, AChildWaitsForATemporaryItsParentWaitsFor) {
  waitsBegun.store(0);
  TNDCKISetWaitHooks(&kCountingHooks);
  std::unique_ptr<KeyTemporaryHolder> holder;
  std::thread waiting;
  CK_RV parentRv = CKR_GENERAL_ERROR;
  GetTokenInfoBesideAHeldKeyTemporary(dir_.path(), &holder, &waiting, &parentRv);
  ASSERT_TRUE(waiting.joinable());
  if (!Await([] { return waitsBegun.load() >= 1; }, kPeerBound)) {
    holder->letGo();
    waiting.join();
    FAIL() << "the parent thread never waited: " << Hex(parentRv);
  }
  CK_TOKEN_INFO besideInfo{};
  EXPECT_EQ(Hex(C_GetTokenInfo(1, &besideInfo)), Hex(CKR_DEVICE_ERROR))
      << "a call beside the wait";
  EXPECT_EQ(waitsBegun.load(), 1) << "a call that answered at once ran the wait hooks";

  Pipe initialized, waits, answers;
  const pid_t child = ::fork();
  if (child < 0) {
    holder->letGo();
    waiting.join();
    FAIL() << "fork failed";
  }
  if (child == 0) {
    WriteAll(initialized.write(), Hex(C_Initialize(nullptr)));
    initialized.closeWrite();
    childWaitReports = waits.write();
    TNDCKISetWaitHooks(&kReportingHooks);
    CK_TOKEN_INFO info{};
    WriteAll(answers.write(), Hex(C_GetTokenInfo(1, &info)));
    ::_exit(0);
  }
  initialized.closeWrite();
  waits.closeWrite();
  answers.closeWrite();
  EXPECT_EQ(ReadWithin(initialized.read(), kAnswerBoundMs), "0x0");
  // Let go once the child waits, so that its answer says it waited.
  EXPECT_EQ(ReadWithin(waits.read(), kAnswerBoundMs, 5), "waits") << "the child never waited";
  holder->letGo();
  const std::string answer = ReadWithin(answers.read(), kAnswerBoundMs);
  EXPECT_EQ(answer, "0x0") << "the child's C_GetTokenInfo";
  if (answer.empty()) ::kill(child, SIGKILL);
  waiting.join();
  EXPECT_EQ(parentRv, CKR_OK) << "the parent's C_GetTokenInfo";
  int status = 0;
  ::waitpid(child, &status, 0);
}

// A parent thread holds the process's note of a temporary another process
// holds when the host forks: the child's own call notes it afresh, waits for
// it, and recovers the folder once it is let go.
struct NoteStop {
  pid_t owner = ::getpid();
  std::atomic<bool> inside{false}, forked{false};
};

void StopInsideTheNote(void *context) {
  auto *stop = static_cast<NoteStop *>(context);
  if (::getpid() != stop->owner || stop->inside.exchange(true)) return;
  (void)AwaitFlag(stop->forked, kPeerBound);
}

TEST_F(TokenFork, AChildForkedWhileAParentThreadNotesAHeldTemporaryRecovers) {
  NoteStop stop;
  TNDCKISetHeldNoteHook(StopInsideTheNote, &stop);
  std::unique_ptr<KeyTemporaryHolder> holder;
  std::thread noting;
  CK_RV parentRv = CKR_GENERAL_ERROR;
  GetTokenInfoBesideAHeldKeyTemporary(dir_.path(), &holder, &noting, &parentRv);
  ASSERT_TRUE(noting.joinable());
  Pipe waits, answers;
  const pid_t child = AwaitFlag(stop.inside, kPeerBound) ? ::fork() : -1;
  if (child == 0) {
    childWaitReports = waits.write();
    TNDCKISetWaitHooks(&kReportingHooks);
    CK_TOKEN_INFO info{};
    std::string out = Hex(C_Initialize(nullptr));
    out += " " + Hex(C_GetTokenInfo(1, &info));
    WriteAll(answers.write(), out);
    ::_exit(0);
  }
  stop.forked.store(true);
  waits.closeWrite();
  answers.closeWrite();
  if (child < 0) {
    holder->letGo();
    noting.join();
    FAIL() << "no fork inside the note: " << Hex(parentRv);
  }
  // Let go once the child waits, so that its answer says it waited.
  const bool waited = ReadWithin(waits.read(), kAnswerBoundMs, 5) == "waits";
  EXPECT_TRUE(waited) << "the child never waited";
  holder->letGo();
  const std::string answer = waited ? ReadWithin(answers.read(), kAnswerBoundMs) : "";
  EXPECT_EQ(answer, "0x0 0x0") << "C_Initialize and C_GetTokenInfo in the child";
  if (answer.empty()) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  noting.join();
  EXPECT_EQ(parentRv, CKR_OK) << "the parent's C_GetTokenInfo";
  EXPECT_FALSE(fs::exists(dir_.file("tndkey.db.new"))) << "the temporary was never recovered";
}

}  // namespace

// A host's forks beside the toolkit's and the token's fork gates, one row a
// way a host forks: from a signal handler inside a call, beside a call that
// waits on the forker, with its allocator or its surrender callback taking
// a lock the forker holds, during a key generation, from a thread that is
// cancelled meanwhile, from its own fork handlers, at each of the gates'
// windows, and into a commit or a change of the token.  Each row runs in a
// process of its own and answers what it saw; a row that hangs answers
// "no answer".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "cryptokit.h"
#include "cryptokit_test.h"
#include "pkcs11.h"
#include "tndpkcs11_change.h"
#include "tndpkcs11_fork.h"
#include "tndpkcs11_steps.h"
#include "token_calls.h"
#include "token_check.h"
#include "token_test_support.h"

namespace {

using qeltest::CreateCert;
using qeltest::Hex;
using qeltest::StoredLabels;

// ---- the host ---------------------------------------------------------------

// The host's allocator: the C library's, from a pool under a mutex once a
// row turns the pool on (as a host whose allocator is its own would).
std::atomic<bool> poolOn{false};
pthread_mutex_t pool = PTHREAD_MUTEX_INITIALIZER;

void *PoolMalloc(unsigned int len) {
  if (!poolOn.load()) return std::malloc(len > 0 ? len : 1);
  pthread_mutex_lock(&pool);
  void *block = std::malloc(len > 0 ? len : 1);
  pthread_mutex_unlock(&pool);
  return block;
}
void *PoolRealloc(void *block, unsigned int len) {
  if (poolOn.load()) pthread_mutex_lock(&pool);
  void *grown = std::realloc(block, len > 0 ? len : 1);
  if (grown == nullptr) std::free(block);
  if (poolOn.load()) pthread_mutex_unlock(&pool);
  return grown;
}
void PoolFree(void *block) {
  if (!poolOn.load()) return std::free(block);
  pthread_mutex_lock(&pool);
  std::free(block);
  pthread_mutex_unlock(&pool);
}
void HostMemset(void *d, int v, unsigned int n) { std::memset(d, v, n); }
void HostMemcpy(void *d, const void *s, unsigned int n) { std::memcpy(d, s, n); }
void HostMemmove(void *d, const void *s, unsigned int n) { std::memmove(d, s, n); }
int HostMemcmp(const void *a, const void *b, unsigned int n) { return std::memcmp(a, b, n); }
unsigned int HostStrlen(const char *s) { return static_cast<unsigned int>(std::strlen(s)); }
void HostStrcpy(char *d, const char *s) { std::strcpy(d, s); }
int HostStrcmp(const char *a, const char *b) { return std::strcmp(a, b); }

int DecodeKey();

// A host's fork handler registered before the toolkit's (at the load of
// this program, before its callbacks are): before a fork, after the
// toolkit's own, it makes a toolkit call on the forking thread when that
// thread asks for one.
thread_local bool callInPrepare = false;
void HostPrepare() {
  if (callInPrepare) (void)DecodeKey();
}
// Set by a row's handler registered after the toolkit's (so before the
// toolkit's part of a fork) and cleared here, before the toolkit opens its
// gate again: whether a fork is under way, as the gate should see it.
std::atomic<bool> forkUnderWay{false};
void HostParent() { forkUnderWay.store(false); }

const int hostRegistered = [] {
  (void)pthread_atfork(HostPrepare, HostParent, nullptr);
  static const B_CALLBACKS table = {HostMemset, HostMemcpy,  HostMemmove, HostMemcmp, PoolMalloc,
                                    PoolRealloc, PoolFree,   HostStrlen,  HostStrcpy, HostStrcmp};
  return B_RegisterCallbacks(&table);
}();

// ---- the rows' tools --------------------------------------------------------

constexpr std::chrono::milliseconds kRowBound(60000);
// Far beyond what a step takes on a busy machine.
constexpr std::chrono::milliseconds kLong(20000);

template <class Ready>
bool Await(Ready ready, std::chrono::milliseconds bound = kLong) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
bool AwaitFlag(const std::atomic<bool> &flag) { return Await([&] { return flag.load(); }); }

// A public key of the toolkit's from its items: a decoding in the crypto
// library (the key-decoding point lies inside it).  B_OK or its status.
int DecodeKey() {
  std::vector<unsigned char> modulus(128, 0xC3);
  unsigned char exponent[] = {0x01, 0x00, 0x01};
  B_RSA_KEY items{{modulus.data(), 128}, {exponent, sizeof exponent}};
  B_KEY_OBJ key = nullptr;
  int status = B_CreateKeyObject(&key);
  if (status == B_OK) status = B_SetKeyInfo(key, KeyInfoRSAPublic, &items);
  B_DestroyKeyObject(&key);
  return status;
}

using Surrender = int (*)(void *);

// An RSA key pair of `bits`, with `surrender` as its surrender callback
// (none when null).
int GenerateKeyPair(unsigned bits, Surrender surrender) {
  B_ALGORITHM_OBJ random = nullptr, gen = nullptr;
  B_KEY_OBJ pub = nullptr, priv = nullptr;
  unsigned char seed[32] = {7};
  unsigned char f4[] = {0x01, 0x00, 0x01};
  B_RSA_KEYGEN_PARAMS params{bits, {f4, sizeof f4}};
  const B_ALGORITHM_METHOD *const list[] = {&MethodMD5Random, &MethodRSAKeyGen, nullptr};
  B_SURRENDER_CTX ctx{surrender, nullptr, nullptr};
  int status = B_CreateAlgorithmObject(&random);
  if (status == B_OK) status = B_SetAlgorithmInfo(random, AlgInfoMD5Random, nullptr);
  if (status == B_OK) status = B_RandomInit(random, list, nullptr);
  if (status == B_OK) status = B_RandomUpdate(random, seed, sizeof seed, nullptr);
  if (status == B_OK) status = B_CreateAlgorithmObject(&gen);
  if (status == B_OK) status = B_SetAlgorithmInfo(gen, AlgInfoRSAKeyGen, &params);
  if (status == B_OK) status = B_GenerateInit(gen, list, nullptr);
  if (status == B_OK) status = B_CreateKeyObject(&pub);
  if (status == B_OK) status = B_CreateKeyObject(&priv);
  if (status == B_OK) status = B_GenerateKeypair(gen, pub, priv, random, surrender ? &ctx : nullptr);
  B_DestroyKeyObject(&pub);
  B_DestroyKeyObject(&priv);
  B_DestroyAlgorithmObject(&gen);
  B_DestroyAlgorithmObject(&random);
  return status;
}

// The exit status of a child, or -1 when it did not end normally.
int Reap(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Forks a child that answers, by its exit status, whether a new toolkit
// call of its own answers `expected`: 0 when it does, 1 when not.
pid_t ForkAChildThatCalls(int expected = B_OK) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(DecodeKey() == expected ? 0 : 1);
  return pid;
}

// The same from a thread of the child's own (the forking thread may still
// be inside a call, whose own calls go through).
pid_t ForkAChildWhoseThreadCalls(int expected) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = -1;
    std::thread call([&] { status = DecodeKey(); });
    call.join();
    ::_exit(status == expected ? 0 : 1);
  }
  return pid;
}

bool OnSignal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return ::sigaction(signal, &action, nullptr) == 0;
}

// What each thread of a row is, for the hooks; set by the row.
enum class Role { None, A, B, Forker };
thread_local Role role = Role::None;

// The row's thread, inside its call at a hook, stops there once: it gives
// up its role, says it is inside, and waits until released.
void StopInside(std::atomic<bool> &inside, const std::atomic<bool> &release) {
  role = Role::None;
  inside.store(true);
  (void)AwaitFlag(release);
}

// The row's hooks: each row sets its own.
using KitHookFn = void (*)(CRYPTOKIT_TEST_POINT);
using TokenHookFn = void (*)(TNDCKIForkPoint);

std::string Describe(int childStatus, const char *ok, const char *not_ok) {
  if (childStatus == 0) return ok;
  if (childStatus < 0) return "the child did not end";
  return not_ok;
}

// The end of a row whose thread `caller` stands inside a call once `inside`
// is set, until `release`: this thread forks a child that calls, lets the
// call go on, and answers whether the fork waited for the call (`waited`,
// set by the row's hook) and whether the child's call answered.
std::string ForkBesideTheCall(std::thread &caller, const std::atomic<bool> &inside,
                              std::atomic<bool> &release, const std::atomic<bool> &waited) {
  if (!AwaitFlag(inside)) {
    caller.join();
    return "the call was never inside";
  }
  role = Role::Forker;
  const int child = Reap(ForkAChildThatCalls());
  release.store(true);
  caller.join();
  if (!waited) return "the fork did not wait for the call";
  return Describe(child, "the fork waited for the call", "the child refused its call");
}

// ---- the rows: the toolkit ------------------------------------------------------

// A signal handler forks while its thread is inside a call that holds a
// lock, and another thread's call waits for that lock: the fork waits for
// no one, and its child refuses its calls (another thread was inside one).
namespace signal_fork {
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> holds{false};
std::atomic<pid_t> waiter{0};
std::atomic<int> childStatus{-2};

std::atomic<bool> forkWaited{false};

void Handler(int) { childStatus.store(Reap(ForkAChildWhoseThreadCalls(B_ERR_NOT_AVAILABLE))); }
void Hook(CRYPTOKIT_TEST_POINT point) {
  if (point == CRYPTOKIT_POINT_FORK_WAITS) forkWaited.store(true);
  if (point != CRYPTOKIT_POINT_KEY_DECODING) return;
  if (role == Role::A) {
    role = Role::None;
    pthread_mutex_lock(&lock);
    holds.store(true);
    (void)Await([] { return waiter.load() != 0 && qeltest::ThreadSleeps(waiter.load()); });
    ::raise(SIGUSR1);
    pthread_mutex_unlock(&lock);
  } else if (role == Role::B) {
    role = Role::None;
    waiter.store(::gettid());
    pthread_mutex_lock(&lock);
    pthread_mutex_unlock(&lock);
  }
}
std::string Run() {
  if (!OnSignal(SIGUSR1, Handler)) return "no handler";
  CryptokitSetTestHook(Hook);
  std::thread a([] {
    role = Role::A;
    (void)DecodeKey();
  });
  (void)AwaitFlag(holds);
  std::thread b([] {
    role = Role::B;
    (void)DecodeKey();
  });
  a.join();
  b.join();
  if (forkWaited) return "the fork waited for the other call";
  return Describe(childStatus.load(), "the parent goes on, the child refuses its calls",
                  "the parent goes on, the child's call was let in");
}
}  // namespace signal_fork

// The host's allocator takes its pool's lock in a fork handler registered
// after the toolkit's, and a thread inside a call allocates meanwhile:
// the fork does not wait for it, and the child uses the toolkit.
namespace host_allocator {
std::atomic<bool> parked{false}, poolTaken{false}, stop{false};
void LockPool() {
  pthread_mutex_lock(&pool);
  poolTaken.store(true);
}
void UnlockPool() { pthread_mutex_unlock(&pool); }
void Hook(CRYPTOKIT_TEST_POINT point) {
  if (point != CRYPTOKIT_POINT_SAFE_POINT || role != Role::A) return;
  role = Role::None;
  parked.store(true);
  (void)AwaitFlag(poolTaken);  // then on into the allocator, whose pool the fork holds
}
std::string Run() {
  poolOn.store(true);
  if (pthread_atfork(LockPool, UnlockPool, UnlockPool) != 0) return "no handler";
  CryptokitSetTestHook(Hook);
  std::thread caller([] {
    role = Role::A;
    while (!stop.load()) (void)DecodeKey();
  });
  if (!AwaitFlag(parked)) {
    stop.store(true);
    caller.join();
    return "no safe point at the host's allocator";
  }
  int failed = 0;
  for (int i = 0; i < 20; ++i) failed += Reap(ForkAChildThatCalls()) != 0;
  stop.store(true);
  caller.join();
  return failed == 0 ? "20 children use the toolkit" : std::to_string(failed) + " children refused";
}
}  // namespace host_allocator

// A key generation's surrender callback takes the host's lock, which the
// forker holds around each fork: every fork is made, and each child uses
// the toolkit.
pthread_mutex_t hostLock = PTHREAD_MUTEX_INITIALIZER;
int SurrenderUnderTheHostsLock(void *) {
  pthread_mutex_lock(&hostLock);
  pthread_mutex_unlock(&hostLock);
  return 0;
}
namespace surrender_lock {
std::string Run() {
  std::atomic<bool> stop{false};
  std::thread generating([&] {
    while (!stop.load()) (void)GenerateKeyPair(512, SurrenderUnderTheHostsLock);
  });
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    pthread_mutex_lock(&hostLock);
    const pid_t pid = ForkAChildThatCalls();
    pthread_mutex_unlock(&hostLock);
    failed += Reap(pid) != 0;
  }
  stop.store(true);
  generating.join();
  return failed == 0 ? "20 children use the toolkit" : std::to_string(failed) + " children refused";
}
}  // namespace surrender_lock

// A fork while a key generation is between its steps (at its surrender
// callback, which here waits for the fork) is made at once, and its child
// uses the toolkit.
namespace key_generation {
std::atomic<bool> betweenSteps{false}, forkMade{false};
int WaitForTheFork(void *) {
  if (!betweenSteps.exchange(true)) (void)AwaitFlag(forkMade);
  return 0;
}
std::string Run() {
  int generated = -1;
  std::thread generating([&] { generated = GenerateKeyPair(1024, WaitForTheFork); });
  if (!AwaitFlag(betweenSteps)) {
    generating.join();
    return "the surrender callback was never called";
  }
  const pid_t pid = ForkAChildThatCalls();
  forkMade.store(true);
  const int child = Reap(pid);
  generating.join();
  return Describe(child, "the child uses the toolkit", "the child refused its call") +
         (generated == B_OK ? "" : ", the key generation failed");
}
}  // namespace key_generation

// A thread's fork waits for another thread's call, and the thread is
// cancelled meanwhile: the wait is no cancellation point, the fork is made,
// and afterwards calls and forks go on.
namespace cancelled_forker {
std::atomic<bool> inside{false}, release{false}, forkWaits{false};
void KitHook(CRYPTOKIT_TEST_POINT point) {
  if (point == CRYPTOKIT_POINT_KEY_DECODING && role == Role::A) {
    StopInside(inside, release);
  } else if (point == CRYPTOKIT_POINT_FORK_WAITS && role == Role::Forker) {
    forkWaits.store(true);
  }
}
void TokenHook(TNDCKIForkPoint point) {
  if (point == TNDCKIForkPoint::GateRecorded && role == Role::A) {
    StopInside(inside, release);
  } else if (point == TNDCKIForkPoint::ForkWaitsForGates && role == Role::Forker) {
    forkWaits.store(true);
  }
}
std::atomic<bool> forkReturned{false};
void *Fork(void *) {
  role = Role::Forker;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // The cancel stays pending: the thread ends here, not at the next
  // cancellation point.
  int was = 0;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
  forkReturned.store(pid > 0 && Reap(pid) == 0);
  return nullptr;
}
// `enter` makes a gated call on a thread of its own; `after` tries the
// gate once the cancelled fork is over.
std::string Run(const std::function<void()> &enter, const std::function<bool()> &after) {
  std::thread inner([&] {
    role = Role::A;
    enter();
  });
  if (!AwaitFlag(inside)) return "the call was never inside";
  pthread_t forker;
  if (pthread_create(&forker, nullptr, Fork, nullptr) != 0) return "no thread";
  const bool waited = AwaitFlag(forkWaits);
  (void)pthread_cancel(forker);
  release.store(true);
  (void)pthread_join(forker, nullptr);
  inner.join();
  if (!waited) return "the fork did not wait for the call";
  if (!forkReturned) return "the fork did not return";
  const bool goesOn = after() && Reap(ForkAChildThatCalls()) == 0;
  return goesOn ? "the fork was made, calls and forks go on" : "the gate stays shut";
}
std::string RunKit() {
  CryptokitSetTestHook(KitHook);
  return Run([] { (void)DecodeKey(); }, [] { return DecodeKey() == B_OK; });
}
std::string RunToken(const std::string &folder) {
  TNDCKISetForkHook(TokenHook);
  const std::string path = folder + "/gated";
  const auto open_and_close = [path] {
    TNDCKICloseHeldDescriptor(
        TNDCKIOpenHeldDescriptor(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    return true;
  };
  return Run([open_and_close] { (void)open_and_close(); }, open_and_close);
}
}  // namespace cancelled_forker

// A host's own fork handler makes a toolkit call on a thread that had made
// none; later that thread is inside a call when another thread forks: the
// fork waits for it.
namespace call_in_handler {
std::atomic<bool> inside{false}, release{false}, waited{false};
void Hook(CRYPTOKIT_TEST_POINT point) {
  if (point == CRYPTOKIT_POINT_KEY_DECODING && role == Role::A) {
    StopInside(inside, release);
  } else if (point == CRYPTOKIT_POINT_FORK_WAITS && role == Role::Forker) {
    waited.store(true);
    release.store(true);
  }
}
std::string Run() {
  CryptokitSetTestHook(Hook);
  std::thread fresh([] {
    callInPrepare = true;
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    callInPrepare = false;
    (void)Reap(pid);
    role = Role::A;
    (void)DecodeKey();
  });
  return ForkBesideTheCall(fresh, inside, release, waited);
}
}  // namespace call_in_handler

// A signal whose handler forks, raised at each of a fork's own points (the
// toolkit's handlers hold it until the fork is made): the three processes
// count right, and so does this one afterwards.
namespace fork_in_fork {
std::atomic<CRYPTOKIT_TEST_POINT> raiseAt{CRYPTOKIT_POINT_FORK_WAITS};
std::atomic<bool> inside{false}, release{false}, raised{false};
std::atomic<int> handlerChild{-2};
void Handler(int) { handlerChild.store(Reap(ForkAChildThatCalls())); }
void Hook(CRYPTOKIT_TEST_POINT point) {
  if (point == CRYPTOKIT_POINT_KEY_DECODING && role == Role::A) {
    StopInside(inside, release);
  } else if (role == Role::Forker && point == raiseAt.load() && !raised.exchange(true)) {
    ::raise(SIGUSR1);
    release.store(true);
  } else if (role == Role::Forker && point == CRYPTOKIT_POINT_FORK_WAITS) {
    release.store(true);
  }
}
std::string Run(CRYPTOKIT_TEST_POINT point) {
  if (!OnSignal(SIGUSR1, Handler)) return "no handler";
  raiseAt.store(point);
  CryptokitSetTestHook(Hook);
  std::thread a([] {
    role = Role::A;
    (void)DecodeKey();
  });
  if (!AwaitFlag(inside)) return "the call was never inside";
  role = Role::Forker;
  const int child = Reap(ForkAChildThatCalls());
  role = Role::None;
  a.join();
  if (!Await([] { return handlerChild.load() != -2; })) return "the handler never forked";
  std::string out = Describe(child, "the child calls", "the child refused");
  out += Describe(handlerChild.load(), ", the handler's child calls", ", the handler's child refused");
  std::thread after([&] { out += DecodeKey() == B_OK ? ", calls go on" : ", calls refused"; });
  after.join();
  return out + (Reap(ForkAChildThatCalls()) == 0 ? ", forks go on" : ", forks refused");
}
}  // namespace fork_in_fork

// A signal handler forks between a thread's first call's claim of its slot
// and the note of it in the thread: in the child that thread keeps its
// slot, so that a thread the child starts gets another, and that thread's
// fork waits for the first thread's call.
namespace slot_claim {
std::atomic<bool> raised{false}, claimed{false}, inside{false}, release{false}, waited{false};
std::atomic<int> child{-2};
pid_t original = 0;
void Handler(int) {
  const pid_t pid = ::fork();
  if (pid == 0) return;  // the child goes on with the call
  child.store(Reap(pid));
}
void Hook(CRYPTOKIT_TEST_POINT point) {
  if (point == CRYPTOKIT_POINT_SLOT_CLAIMED && role == Role::A && !raised.exchange(true)) {
    ::raise(SIGUSR1);
  } else if (point == CRYPTOKIT_POINT_KEY_DECODING && role == Role::B) {
    StopInside(inside, release);
  } else if (point == CRYPTOKIT_POINT_FORK_WAITS && role == Role::Forker) {
    waited.store(true);
    release.store(true);
  }
}
// In the child of the handler's fork, once the first call is over: a new
// thread claims a slot of its own, then forks while the first is inside a
// call.
[[noreturn]] void InTheChild() {
  int grandchild = -2;
  std::thread other([&] {
    (void)DecodeKey();
    claimed.store(true);
    role = Role::Forker;
    (void)AwaitFlag(inside);
    grandchild = Reap(ForkAChildThatCalls());
    release.store(true);
  });
  (void)AwaitFlag(claimed);
  role = Role::B;
  (void)DecodeKey();
  other.join();
  ::_exit(!waited ? 4 : grandchild != 0 ? 5 : 0);
}
std::string Run() {
  if (!OnSignal(SIGUSR1, Handler)) return "no handler";
  original = ::getpid();
  CryptokitSetTestHook(Hook);
  std::thread first([] {
    role = Role::A;
    (void)DecodeKey();
    if (::getpid() != original) InTheChild();
  });
  first.join();
  switch (child.load()) {
    case 0: return "the child's other thread's fork waited for its call";
    case 4: return "the child's other thread's fork did not wait for its call";
    case 5: return "the grandchild refused its call";
    default: return "the child failed: " + std::to_string(child.load());
  }
}
}  // namespace slot_claim

// A child forked inside its thread's call (as a callback would) ends that
// call and forks again: the grandchild uses the toolkit.
namespace child_forks_again {
std::atomic<bool> forked{false};
pid_t original = 0;
pid_t forkedChild = -1;
void Hook(CRYPTOKIT_TEST_POINT point) {
  if (point != CRYPTOKIT_POINT_KEY_DECODING || role != Role::A || forked.exchange(true)) return;
  role = Role::None;
  const pid_t pid = ::fork();
  if (pid == 0) return;
  forkedChild = pid;
}
std::string Run() {
  CryptokitSetTestHook(Hook);
  original = ::getpid();
  std::thread a([] {
    role = Role::A;
    const int status = DecodeKey();
    if (::getpid() != original) ::_exit(status != B_OK ? 3 : Reap(ForkAChildThatCalls()) == 0 ? 0 : 4);
  });
  a.join();
  switch (Reap(forkedChild)) {
    case 0: return "the grandchild uses the toolkit";
    case 3: return "the child's call failed";
    case 4: return "the grandchild refused its call";
    default: return "the child did not end";
  }
}
}  // namespace child_forks_again

// A call has counted itself and not yet looked for a fork when a fork
// begins: the fork waits for it, and the call steps back and runs (to its
// end) only once the fork is made.
namespace count_then_look {
std::atomic<bool> recorded{false}, forkWaited{false}, ranBesideAFork{false};
void Hook(CRYPTOKIT_TEST_POINT point) {
  if (point == CRYPTOKIT_POINT_CALL_RECORDED && role == Role::A) {
    role = Role::B;
    recorded.store(true);
    (void)AwaitFlag(forkWaited);
  } else if (point == CRYPTOKIT_POINT_CALL_ENDS && role == Role::B) {
    role = Role::None;
    ranBesideAFork.store(forkUnderWay.load());
  } else if (point == CRYPTOKIT_POINT_FORK_WAITS && role == Role::Forker) {
    forkWaited.store(true);
  }
}
std::string Run() {
  if (pthread_atfork([] { forkUnderWay.store(true); }, nullptr, nullptr) != 0) return "no handler";
  CryptokitSetTestHook(Hook);
  // A call that allocates nothing, so that no safe point lies inside it.
  std::thread a([] {
    role = Role::A;
    (void)B_CreateKeyObject(nullptr);
  });
  if (!AwaitFlag(recorded)) return "the call never counted itself";
  role = Role::Forker;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  (void)Reap(pid);
  a.join();
  if (!forkWaited) return "the fork did not wait for the counted call";
  return ranBesideAFork ? "the call ran beside the fork" : "the call ran once the fork was made";
}
}  // namespace count_then_look

// A thread that forked once (plainly, or from inside a call) is inside a
// call when another thread forks: that fork waits for it.
namespace forked_before {
std::atomic<bool> inside{false}, release{false}, waited{false};
bool forkInsideTheCall = false;
void Hook(CRYPTOKIT_TEST_POINT point) {
  if (point == CRYPTOKIT_POINT_KEY_DECODING && role == Role::B) {
    role = Role::A;
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    (void)Reap(pid);
  } else if (point == CRYPTOKIT_POINT_KEY_DECODING && role == Role::A) {
    StopInside(inside, release);
  } else if (point == CRYPTOKIT_POINT_FORK_WAITS && role == Role::Forker) {
    waited.store(true);
    release.store(true);
  }
}
std::string Run(bool insideACall) {
  forkInsideTheCall = insideACall;
  CryptokitSetTestHook(Hook);
  std::thread a([] {
    if (forkInsideTheCall) {
      role = Role::B;
      (void)DecodeKey();
    } else {
      (void)Reap(ForkAChildThatCalls());
      role = Role::A;
    }
    (void)DecodeKey();
  });
  return ForkBesideTheCall(a, inside, release, waited);
}
}  // namespace forked_before

// ---- the rows: the token ----------------------------------------------------------

// A signal handler forks at a commit's step, and its child returns into
// the commit: the child's copy writes, links, renames and removes nothing,
// so the parent's commit, let go on once the child has ended, is whole.
namespace commit_copy {
TNDCKICommitStep forkAt;
std::atomic<bool> forked{false};
pid_t original = 0;
void Handler(int) {
  const pid_t pid = ::fork();
  if (pid == 0) return;  // back into the commit
  (void)Reap(pid);
}
bool Hook(TNDCKICommitStep step, void *) {
  if (step == forkAt && ::getpid() == original && !forked.exchange(true)) ::raise(SIGUSR1);
  return true;
}
std::string Run(const std::string &folder, TNDCKICommitStep step) {
  if (!OnSignal(SIGUSR1, Handler)) return "no handler";
  forkAt = step;
  original = ::getpid();
  TNDCKISetCommitHook(Hook, nullptr);
  CK_SESSION_HANDLE session = 0;
  std::string out = Hex(C_Initialize(nullptr));
  out += " " + Hex(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
  out += " " + Hex(CreateCert(session, "first"));
  out += " " + Hex(CreateCert(session, "second"));
  if (::getpid() != original) ::_exit(0);  // the child's copy ends here
  out += " " + Hex(C_Finalize(nullptr));
  TNDCKISetCommitHook(nullptr, nullptr);
  std::string failure;
  const std::set<std::string> labels = StoredLabels(folder, &failure);
  if (!failure.empty()) return out + ", the reader failed: " + failure;
  out += labels.count("first") && labels.count("second") ? ", both stored" : ", not both stored";
  return out + (forked ? "" : ", never forked");
}
}  // namespace commit_copy

// A thread forks while it stands in a change of several objects: the
// child's copy of the change commits nothing, and the child's own objects,
// made once it starts the token afresh, are saved as usual; the parent's
// change commits.
namespace change_copy {
std::string Run(const std::string &folder) {
  CK_SESSION_HANDLE session = 0;
  std::string out = Hex(C_Initialize(nullptr));
  out += " " + Hex(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
  pid_t pid = -1;
  {
    TNDCKIChange change;
    out += " " + Hex(change.result());
    out += " " + Hex(CreateCert(session, "in the parent's change"));
    pid = ::fork();
    if (pid == 0) {
      CK_SESSION_HANDLE own = 0;
      CK_RV rv = C_Initialize(nullptr);
      if (rv == CKR_OK) rv = C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own);
      if (rv == CKR_OK) rv = CreateCert(own, "the child's own");
      if (rv == CKR_OK) rv = C_Finalize(nullptr);
      ::_exit(rv == CKR_OK ? 0 : 1);
    }
    out += " " + Hex(change.commit());
  }
  out += Describe(Reap(pid), ", the child saved its own", ", the child failed");
  out += " " + Hex(C_Finalize(nullptr));
  std::string failure;
  const std::set<std::string> labels = StoredLabels(folder, &failure);
  if (!failure.empty()) return out + ", the reader failed: " + failure;
  out += labels.count("in the parent's change") ? ", the change stored" : ", the change lost";
  return out + (labels.count("the child's own") ? ", the child's stored" : ", the child's lost");
}
}  // namespace change_copy

// ---- the table -------------------------------------------------------------------

class ForkCases : public qeltest::TokenFolderTest {
 protected:
  ForkCases() : TokenFolderTest(nullptr, nullptr) {}
};

TEST_F(ForkCases, EachWayAHostForksIsMadeAndCountedRight) {
  ASSERT_EQ(hostRegistered, B_OK);
  const std::string folder = dir_.path();
  const std::string calls = "the child calls, the handler's child calls, calls go on, forks go on";
  const std::string gateOpen = "the fork was made, calls and forks go on";
  const std::string committed = "0x0 0x0 0x0 0x0 0x0, both stored";
  const struct {
    const char *name;
    std::function<std::string()> run;
    std::string expected;
  } rows[] = {
      {"a signal handler's fork inside a call that another call waits on", signal_fork::Run,
       "the parent goes on, the child refuses its calls"},
      {"the host's allocator, made fork-safe after the toolkit", host_allocator::Run,
       "20 children use the toolkit"},
      {"a surrender callback taking the lock the forker holds", surrender_lock::Run,
       "20 children use the toolkit"},
      {"a fork during a key generation", key_generation::Run, "the child uses the toolkit"},
      {"a forker cancelled while it waits for a toolkit call", cancelled_forker::RunKit, gateOpen},
      {"a forker cancelled while it waits for a token gate", [&] { return cancelled_forker::RunToken(folder); },
       gateOpen},
      {"a toolkit call in the host's fork handler on a fresh thread", call_in_handler::Run,
       "the fork waited for the call"},
      {"a signal's fork raised while a fork waits", [] { return fork_in_fork::Run(CRYPTOKIT_POINT_FORK_WAITS); },
       calls},
      {"a signal's fork raised as a fork proceeds",
       [] { return fork_in_fork::Run(CRYPTOKIT_POINT_FORK_PROCEEDS); }, calls},
      {"a signal's fork between a slot's claim and its note", slot_claim::Run,
       "the child's other thread's fork waited for its call"},
      {"a child forked inside its thread's call forks again", child_forks_again::Run,
       "the grandchild uses the toolkit"},
      {"a fork between a call's count and its look", count_then_look::Run, "the call ran once the fork was made"},
      {"a thread that forked once", [] { return forked_before::Run(false); }, "the fork waited for the call"},
      {"a thread that forked once inside a call", [] { return forked_before::Run(true); },
       "the fork waited for the call"},
      {"a signal's fork as a commit writes its key temporary",
       [&] { return commit_copy::Run(folder, TNDCKICommitStep::WriteKeyTemp); }, committed},
      {"a signal's fork as a commit links its key temporary",
       [&] { return commit_copy::Run(folder, TNDCKICommitStep::LinkKeyTemp); }, committed},
      {"a signal's fork as a commit syncs the folder for its cert temporary",
       [&] { return commit_copy::Run(folder, TNDCKICommitStep::SyncFolderAfterCertTemp); }, committed},
      {"a signal's fork at a pair commit's point",
       [&] { return commit_copy::Run(folder, TNDCKICommitStep::RenameKey); }, committed},
      {"a signal's fork as a certificate-only commit writes",
       [&] { return commit_copy::Run(folder, TNDCKICommitStep::WriteCertOnlyTemp); }, committed},
      {"a signal's fork at a certificate-only commit's point",
       [&] { return commit_copy::Run(folder, TNDCKICommitStep::RenameCertOnly); }, committed},
      {"a fork inside a change of several objects", [&] { return change_copy::Run(folder); },
       "0x0 0x0 0x0 0x0 0x0, the child saved its own 0x0, the change stored, the child's stored"},
  };
  for (const auto &row : rows) {
    // Each row on a token of its own.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
      std::filesystem::remove_all(entry.path(), ec);
    EXPECT_EQ(qeltest::run_in_child_within(kRowBound, row.run), row.expected) << row.name;
  }
}

}  // namespace

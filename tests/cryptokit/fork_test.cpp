// A host's fork beside the toolkit's calls: no thread of the parent is
// inside one when the child is made, and a fork inside a call of its own
// thread does not wait on itself.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "child.h"
#include "cryptokit_test.h"
#include "kit_test.h"

namespace kittest {
namespace {

// What the hook sees, and what it does at the points of the thread that
// decodes (the one that sets `decoder`).
struct Seen {
    std::atomic<bool> inside{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> release{false};
    std::atomic<bool> fork_in_call{false};
    std::atomic<pid_t> child{0};
};
Seen &seen() {
    static Seen s;
    return s;
}
thread_local bool decoder = false;

void Pause() {
    const struct timespec brief = {0, 1000000};
    (void)::nanosleep(&brief, nullptr);
}

void Hook(CRYPTOKIT_TEST_POINT point) {
    Seen &s = seen();
    if (point == CRYPTOKIT_POINT_FORK_WAITS) {
        s.release.store(true);
        return;
    }
    if (!decoder) return;
    if (point == CRYPTOKIT_POINT_CALL_ENDS) {
        s.inside.store(false);
        return;
    }
    if (point != CRYPTOKIT_POINT_KEY_DECODING) return;
    s.inside.store(true);
    if (s.fork_in_call.exchange(false)) {
        // As a callback or a signal handler of this thread would.
        s.child.store(::fork());
        return;
    }
    s.stopped.store(true);
    // The parent's fork lets it go on, or the test after its fork.
    for (int i = 0; i < 30000 && !s.release.load(); ++i) Pause();
}

class KitFork : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        Seen &s = seen();
        s.inside = s.stopped = s.release = s.fork_in_call = false;
        s.child = 0;
        CryptokitSetTestHook(Hook);
    }
    void TearDown() override {
        CryptokitSetTestHook(nullptr);
        KitTest::TearDown();
    }
};

// A public key of the toolkit's from its items: a decoding in the crypto
// library.  B_OK or the call's status.
int DecodeKey() {
    Bytes modulus(128, 0xC3);
    Bytes exponent = FromHex("010001");
    B_RSA_KEY items{ItemOf(modulus), ItemOf(exponent)};
    B_KEY_OBJ key = nullptr;
    int status = B_CreateKeyObject(&key);
    if (status == B_OK) status = B_SetKeyInfo(key, KeyInfoRSAPublic, &items);
    B_DestroyKeyObject(&key);
    return status;
}

// The child's status as waitpid gives it, or -1 when it did not end within
// 30 seconds (it is killed then).
int AwaitChild(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 30000; ++i) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -2;
        Pause();
    }
    (void)::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    return -1;
}

// Exit codes of the children.
constexpr int kParentWasInside = 2;
constexpr int kDecodingFailed = 3;

TEST_F(KitFork, AChildIsMadeOnlyOnceNoParentThreadIsInsideACall) {
    std::thread parent_thread([] {
        decoder = true;
        EXPECT_EQ(B_OK, DecodeKey());
    });
    while (!seen().stopped.load()) Pause();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (seen().inside.load()) ::_exit(kParentWasInside);
        ::_exit(DecodeKey() == B_OK ? 0 : kDecodingFailed);
    }
    seen().release.store(true);
    parent_thread.join();
    const int status = AwaitChild(pid);
    ASSERT_NE(-1, status) << "the child's decoding did not end";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(kParentWasInside, WEXITSTATUS(status)) << "the fork was made while a parent thread was inside a call";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(KitFork, AForkInsideACallOfItsOwnThreadGoesOnAndSoDoesItsChild) {
    seen().fork_in_call.store(true);
    const pid_t self = ::getpid();
    // Another thread's calls meanwhile: the fork waits for them alone.
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done.load()) EXPECT_EQ(B_OK, DecodeKey());
    });
    std::thread forker([self] {
        decoder = true;
        const int status = DecodeKey();
        // The child ends its copy of the call here.
        if (::getpid() != self) ::_exit(status == B_OK ? 0 : kDecodingFailed);
        EXPECT_EQ(B_OK, status);
    });
    forker.join();
    done.store(true);
    other.join();
    const pid_t pid = seen().child.load();
    ASSERT_GT(pid, 0);
    const int status = AwaitChild(pid);
    ASSERT_NE(-1, status) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// Two threads, each inside a call, fork at once from inside it (as their
// callbacks or signal handlers would): neither waits for the other's call,
// and both forks are made.
std::atomic<int> g_twins_in{0};
thread_local bool twin = false;

void TwinHook(CRYPTOKIT_TEST_POINT point) {
    if (point != CRYPTOKIT_POINT_KEY_DECODING || !twin) return;
    twin = false;
    ++g_twins_in;
    for (int i = 0; i < 30000 && g_twins_in.load() < 2; ++i) Pause();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = -1;
    if (pid > 0) (void)::waitpid(pid, &status, 0);
    if (status != 0) ++g_twins_in;  // counted as a failure below
}

TEST_F(KitFork, TwoThreadsForkingFromInsideTheirCallsAtOnceBothGoOn) {
    const std::string answer = qeltest::run_in_child_within(std::chrono::seconds(30), [] {
        CryptokitSetTestHook(TwinHook);
        std::thread a([] {
            twin = true;
            (void)DecodeKey();
        });
        std::thread b([] {
            twin = true;
            (void)DecodeKey();
        });
        a.join();
        b.join();
        return std::string(g_twins_in.load() == 2 ? "both forked" : "a fork failed");
    });
    EXPECT_EQ("both forked", answer);
}

// A call a thread makes after its slot was given back at its end (from a
// thread-local's destructor registered before its first call) is gated
// still, though another thread takes the slot meanwhile; and forks after
// it are made.
struct DecodesAtThreadEnd {
    ~DecodesAtThreadEnd() {
        decoder = true;
        (void)DecodeKey();
    }
};

TEST_F(KitFork, ACallAtAThreadsEndIsGatedAfterItsSlotIsGivenBack) {
    const std::string answer = qeltest::run_in_child_within(std::chrono::seconds(30), [] {
        CryptokitSetTestHook(Hook);
        std::thread ending([] {
            static thread_local DecodesAtThreadEnd at_end;
            (void)&at_end;
            (void)DecodeKey();  // the thread's slot, given back before at_end goes
        });
        while (!seen().stopped.load()) Pause();
        // Another thread takes the slot given back, and makes calls in it.
        std::thread other([] {
            for (int i = 0; i < 20; ++i) (void)DecodeKey();
        });
        other.join();
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(seen().inside.load() ? kParentWasInside : 0);
        seen().release.store(true);
        ending.join();
        int status = -1;
        (void)::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("forked inside the call");
        const pid_t after = ::fork();
        if (after == 0) ::_exit(0);
        (void)::waitpid(after, &status, 0);
        return std::string("gated");
    });
    EXPECT_EQ("gated", answer);
}

}  // namespace
}  // namespace kittest

// The store while one of its calls waits inside the token for a temporary
// another process holds, and in a child forked while a thread of the parent
// is inside a store call: other threads' calls answer meanwhile, and the
// child's calls answer as a fresh process's would.
#include "child.h"
#include "commit_stop.h"
#include "store_suite.h"
#include "tcengine.h"
#include "tctoken.h"
#include "tndpkcs11_steps.h"
#include "tndpkcs11_waithooks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;
using qeltest::CommitStop;
using qeltest::Pipe;
using qeltest::StopOnce;
using qeltest::ReadWithin;
using qeltest::WriteAll;
using Clock = std::chrono::steady_clock;

// Far beyond what a call takes on a busy machine, and well below the
// token's wait for a held temporary.
constexpr double kAnswerBoundSeconds = 3.0;
// Far beyond what a load and a change take on a busy machine.
constexpr int kChildBoundMs = 90000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The result and error code of a call that answers a boolean first and its
// code last, as "true 0".
std::string outcome(const Reply &r) {
    if (r.status != 0 || r.values.size() < 2) return "status " + std::to_string(r.status);
    return std::string(r.values.front().integer ? "true " : "false ") + std::to_string(r.values.back().integer);
}

// GetErrMsg's text, which needs no token.
const char kLoginErrorText[] = "Error logging into the PKCS11 token";
std::string err_text(const Reply &r) {
    return r.values.size() == 2 && r.values[0].integer ? r.values[1].bytes : qeltest::describe(r.values);
}

class StoreWaits : public tndcert_test::StoreSuite<StoreWaits> {
protected:
    void TearDown() override {
        TNDCKISetCommitHook(nullptr, nullptr);
        release_holder();
    }

    // Holds a commit's key temporary as a process that inherited it from
    // a commit would, and has the token read its files again at its next
    // call: that call's recovery finds the temporary held and waits.
    void hold_temporary() { hold_temporary(&holder_, O_EXCL); }
    // The same into *holder; without O_EXCL, a temporary left there and let
    // go is held again.
    void hold_temporary(int *holder, int exclusive) { hold_commit_temporary(holder, exclusive); }
    void release_holder() {
        if (holder_ >= 0) ::close(holder_);
        holder_ = -1;
    }

    // Whether done() holds within the bound.
    static bool within_bound(const std::function<bool()> &done) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kChildBoundMs);
        while (!done()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Whether a store call is in the token's wait within the bound.
    static bool a_call_waits() { return within_bound(tc_engineCallsWaiting); }

    Reply token_info() const { return cert_.call("TokenInfo", {Value::Long(ref_)}); }
    Reply err_msg() const { return cert_.call("GetErrMsg", {Value::Long(111)}); }

    int holder_ = -1;
};

// While one thread's TokenInfo waits for the held temporary, another
// thread's GetErrMsg, and its TokenInfo (which finds the same temporary and
// answers at once), answer.  A ReleaseTokenContext meanwhile lets the
// waiting call finish with the context it began with; once the temporary
// is let go, that call answers as usual.
TEST_F(StoreWaits, OtherCallsAnswerWhileOneWaitsForAHeldTemporary) {
    hold_temporary();
    std::atomic<bool> waiter_done{false};
    std::string waited;
    std::thread waiter([&] {
        waited = outcome(token_info());
        waiter_done = true;
    });
    const bool waits = a_call_waits();
    if (!waits) {
        release_holder();
        waiter.join();
    }
    ASSERT_TRUE(waits) << "the call did not wait for the holder: " << waited;

    Clock::time_point start = Clock::now();
    EXPECT_EQ(err_text(err_msg()), kLoginErrorText);
    EXPECT_LT(seconds_since(start), kAnswerBoundSeconds) << "GetErrMsg waited on the other call's wait";
    start = Clock::now();
    EXPECT_EQ(outcome(token_info()), "false 101");
    EXPECT_LT(seconds_since(start), kAnswerBoundSeconds) << "TokenInfo waited on the other call's wait";
    EXPECT_FALSE(waiter_done);

    std::atomic<bool> released{false};
    std::thread release([&] {
        EXPECT_EQ(outcome(cert_.call("ReleaseTokenContext", {Value::Long(ref_)})), "true 0");
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(released) << "the context went while a call was in the token's wait";
    release_holder();
    waiter.join();
    release.join();
    EXPECT_EQ(waited, "true 0") << "the waiting call, once the temporary was let go";
    GetContext();
    EXPECT_TRUE(login());
    EXPECT_EQ(outcome(token_info()), "true 0");
}

// The store's wait hooks, and a call another thread makes once the wait is
// over and before the waiting call takes the store's lock back.
const TNDCKIWaitHooks *g_storeHooks = nullptr;
std::function<void()> g_onceTheWaitEnds;
std::atomic<int> g_waitsBegun{0};

void BeforeTheWait() {
    ++g_waitsBegun;
    g_storeHooks->before();
}
void AfterTheWait() {
    if (g_onceTheWaitEnds) {
        std::thread other(std::move(g_onceTheWaitEnds));
        g_onceTheWaitEnds = nullptr;
        other.join();
    }
    g_storeHooks->after();
}
const TNDCKIWaitHooks kWrappedHooks{BeforeTheWait, AfterTheWait};

// Two threads without a session log in; the first waits in the token for
// a held temporary, and the second opens the token's one read/write session
// once it is let go, before the first is back: both logins succeed, on the
// second thread's session.
TEST_F(StoreWaits, ALoginThatWaitedKeepsTheSessionAnotherThreadOpenedMeanwhile) {
    EXPECT_EQ(outcome(cert_.call("ReleaseTokenContext", {Value::Long(ref_)})), "true 0");
    GetContext();
    hold_temporary();
    g_storeHooks = TNDCKICurrentWaitHooks();
    ASSERT_NE(g_storeHooks, nullptr);
    std::string meanwhile;
    g_onceTheWaitEnds = [&] { meanwhile = login() ? "true" : "false"; };
    TNDCKISetWaitHooks(&kWrappedHooks);
    std::string waited;
    std::thread waiter([&] { waited = login() ? "true" : "false"; });
    const bool waits = a_call_waits();
    release_holder();
    waiter.join();
    TNDCKISetWaitHooks(g_storeHooks);
    g_onceTheWaitEnds = nullptr;
    ASSERT_TRUE(waits);
    EXPECT_EQ(meanwhile, "true") << "the login once the temporary was let go";
    EXPECT_EQ(waited, "true") << "the login that waited";
    EXPECT_EQ(outcome(token_info()), "true 0");
}

// A ReleaseTokenContext's logout waits in the token for a held temporary;
// once it is let go, and before the release is back, another thread's
// GetTokenContext begins and waits for a second one.  The release closes
// the session, and then lets that call end before the context goes: the
// call answers the context.
TEST_F(StoreWaits, ACallBegunWhileAReleaseWaitedEndsBeforeTheContextGoes) {
    EXPECT_TRUE(login());
    hold_temporary();
    g_storeHooks = TNDCKICurrentWaitHooks();
    ASSERT_NE(g_storeHooks, nullptr);
    std::atomic<int> second{-1};
    std::atomic<bool> getter_waits{false};
    std::thread getter;
    std::string got;
    int64_t got_context = 0;
    g_waitsBegun = 0;
    g_onceTheWaitEnds = [&] {
        int fd = -1;
        hold_temporary(&fd, 0);
        second = fd;
        getter = std::thread([&] {
            const Reply r =
                cert_.call("GetTokenContext", {Value::Str("tndpkcs11"), Value::Str(tndcert_test::kStoreToken)});
            got = outcome(r);
            got_context = r.values.size() == 3 ? r.values[1].integer : 0;
        });
        getter_waits = within_bound([] { return g_waitsBegun >= 2; });
    };
    TNDCKISetWaitHooks(&kWrappedHooks);
    std::string released;
    std::thread release([&] { released = outcome(cert_.call("ReleaseTokenContext", {Value::Long(ref_)})); });
    const bool release_waits = a_call_waits();
    release_holder();
    // The release, its session closed, waits for the other call, and new
    // calls wait for the release.
    const bool awaits = within_bound(tc_engineReleaseWaiting);
    if (second >= 0) ::close(second);
    release.join();
    if (getter.joinable()) getter.join();
    const bool closed = [] {
        TcEngineLock lock;
        return tc_sessionHandle() == CK_INVALID_HANDLE;
    }();
    TNDCKISetWaitHooks(g_storeHooks);
    g_onceTheWaitEnds = nullptr;
    ASSERT_TRUE(release_waits) << "the release's logout did not wait for the holder";
    ASSERT_TRUE(getter_waits) << "the GetTokenContext did not wait for the second holder";
    EXPECT_TRUE(awaits) << "the release did not wait for the other call";
    EXPECT_TRUE(closed) << "the release did not close the session";
    EXPECT_EQ(released, "true 0");
    EXPECT_EQ(got, "true 0") << "the GetTokenContext begun while the release waited";
    EXPECT_EQ(got_context, ref_);
    GetContext();
    EXPECT_TRUE(login());
    EXPECT_EQ(outcome(token_info()), "true 0");
}

// A thread of the parent is inside a store call at the fork: in the middle
// of a commit, or in the token's wait for a held temporary.  The child's
// GetErrMsg answers at once; once the parent's call has answered (its
// folder lock or the temporary let go), the child reads the token with the
// context it inherited, gets the context again, logs in and reads it.  The
// parent's call answers too.
TEST_F(StoreWaits, AChildForkedWhileAParentThreadIsInsideAStoreCallAnswers) {
    const struct {
        const char *inside;
        const char *operation;
        std::function<Reply()> call;
    } rows[] = {
        {"a trust change stopped in its commit", "ModifyCATrustInfo",
         [this] {
             return cert_.call("ModifyCATrustInfo",
                               {Value::Long(ref_), Value::Str("Thawte Server CA"), Value::Long(0)});
         }},
        {"the token's wait for a held temporary", "TokenInfo", [this] { return token_info(); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.inside);
        CommitStop stop;
        const bool waits = row.operation == std::string("TokenInfo");
        if (waits)
            hold_temporary();
        else
            TNDCKISetCommitHook(StopOnce, &stop);
        std::atomic<bool> inside_done{false};
        std::string parent_answer;
        std::thread inside([&] {
            parent_answer = outcome(row.call());
            inside_done = true;
        });
        // Lets the parent's call go on: its temporary or its commit.
        const auto let_go = [&] {
            if (waits)
                release_holder();
            else
                WriteAll(stop.resume.write(), "r");
        };
        std::string entered;
        const bool reached =
            waits ? a_call_waits() : (entered = ReadWithin(stop.entered.read(), kChildBoundMs, 2)) == "in";
        const bool answered_early = inside_done;
        Pipe first, go, rest;
        const pid_t child = reached && !answered_early ? ::fork() : -1;
        if (child < 0) {
            let_go();
            inside.join();
        }
        if (waits)
            ASSERT_TRUE(reached);
        else
            ASSERT_EQ(entered, "in");
        ASSERT_FALSE(answered_early) << parent_answer;
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (holder_ >= 0) ::close(holder_);
            Object cert("QelSecurity/TndCert");
            WriteAll(first.write(), err_text(cert.call("GetErrMsg", {Value::Long(111)})));
            first.closeWrite();
            char byte;
            (void)!::read(go.read(), &byte, 1);
            std::string out = outcome(cert.call("TokenInfo", {Value::Long(ref_)}));
            Reply context =
                cert.call("GetTokenContext", {Value::Str("tndpkcs11"), Value::Str(tndcert_test::kStoreToken)});
            out += ", " + outcome(context);
            const int32_t own = context.values.size() == 3 ? static_cast<int32_t>(context.values[1].integer) : 0;
            out += ", " + outcome(cert.call("Login", {Value::Long(own), Value::Octets("tandor"), Value::Long(6),
                                                      Value::Long(1)}));
            out += ", " + outcome(cert.call("TokenInfo", {Value::Long(own)}));
            WriteAll(rest.write(), out);
            ::_exit(0);
        }
        first.closeWrite();
        rest.closeWrite();
        EXPECT_EQ(ReadWithin(first.read(), kChildBoundMs), kLoginErrorText) << "the child's GetErrMsg";
        let_go();
        inside.join();
        WriteAll(go.write(), "g");
        TNDCKISetCommitHook(nullptr, nullptr);
        EXPECT_EQ(parent_answer, "true 0") << "the parent's " << row.operation;
        const std::string answered = ReadWithin(rest.read(), kChildBoundMs);
        EXPECT_EQ(answered, "true 0, true 0, true 0, true 0")
            << "TokenInfo with the parent's context, GetTokenContext, Login and TokenInfo in the child";
        if (answered.empty()) ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(outcome(token_info()), "true 0") << "the parent after the fork";
    }
}


// This thread holds the store's lock when its call waits in the token: once
// the call has ended, the lock is still this thread's, and another thread's
// call waits for it until this thread lets it go.
TEST_F(StoreWaits, ANestedCallThatWaitedInTheTokenLeavesTheLockHeld) {
    hold_temporary();
    std::atomic<bool> waited{false};
    std::thread releaser([this, &waited] {
        waited = a_call_waits();
        release_holder();
    });
    std::atomic<bool> outer_runs{true}, entered{false}, entered_meanwhile{false};
    std::atomic<pid_t> other_tid{0};
    std::string nested;
    std::thread other;
    {
        TcEngineLock outer;
        nested = outcome(token_info());
        releaser.join();
        other = std::thread([&] {
            other_tid = ::gettid();
            TcEngineLock lock;
            entered_meanwhile = outer_runs.load();
            entered = true;
        });
        while (other_tid == 0) std::this_thread::yield();
        while (!entered && !qeltest::ThreadSleeps(other_tid)) std::this_thread::yield();
        outer_runs = false;
    }
    other.join();
    ASSERT_TRUE(waited) << "the nested call did not wait in the token: " << nested;
    EXPECT_EQ(nested, "true 0");
    EXPECT_TRUE(entered);
    EXPECT_FALSE(entered_meanwhile) << "another thread took the lock while this thread's outer call held it";
}

// While a call is in the token's wait, another thread's call reads the
// trust list again (another process changed the token) and replaces it:
// the replaced list stays whole until the waiting call is back, since that
// call's stack may point into it.
TEST_F(StoreWaits, ATrustListReplacedWhileACallWaitsStaysUntilTheCallIsBack) {
    const std::vector<Value> trust_of_ca = {Value::Long(ref_), Value::Str("Thawte Server CA")};
    ASSERT_EQ(outcome(cert_.call("GetCATrustInfo", trust_of_ca)), "true 0");
    TcTrustData *old = nullptr;
    TcTrustData before{};
    TNDPKCS11_TRUST_ENTRY first{};
    {
        TcEngineLock lock;
        old = tc_trustData;
        ASSERT_NE(old, nullptr);
        ASSERT_GT(old->count, 0u);
        before = *old;
        first = old->entries[0];
    }
    hold_temporary();  // its change counter says the token changed
    g_storeHooks = TNDCKICurrentWaitHooks();
    ASSERT_NE(g_storeHooks, nullptr);
    std::string reread;
    bool replaced = false, whole = false;
    g_onceTheWaitEnds = [&] {
        Object cert("QelSecurity/TndCert");
        reread = outcome(cert.call("GetCATrustInfo", trust_of_ca));
        {
            TcEngineLock lock;
            replaced = tc_trustData != old;
        }
        whole = old->count == before.count && old->entries == before.entries &&
                std::memcmp(old->header, before.header, sizeof before.header) == 0 &&
                std::memcmp(&old->entries[0], &first, sizeof first) == 0;
    };
    TNDCKISetWaitHooks(&kWrappedHooks);
    std::string waited;
    std::thread waiter([&] { waited = outcome(token_info()); });
    const bool waits = a_call_waits();
    release_holder();
    waiter.join();
    TNDCKISetWaitHooks(g_storeHooks);
    g_onceTheWaitEnds = nullptr;
    ASSERT_TRUE(waits) << waited;
    EXPECT_EQ(reread, "true 0") << "the trust read once the temporary was let go";
    EXPECT_TRUE(replaced) << "the trust list was not read again";
    EXPECT_TRUE(whole) << "the replaced list changed while a call was in the token's wait";
    EXPECT_EQ(waited, "true 0");
    // The release frees what was kept, and the suite goes on with a new context.
    EXPECT_EQ(outcome(cert_.call("ReleaseTokenContext", {Value::Long(ref_)})), "true 0");
    GetContext();
    EXPECT_TRUE(login());
}

// A child forked while a thread of the parent is in the token's wait
// releases its context at once: none of its own calls is in that wait.
TEST_F(StoreWaits, AChildReleasesItsContextAtOnceWhileAParentCallWaits) {
    hold_temporary();
    std::string waited;
    std::thread waiter([&] { waited = outcome(token_info()); });
    const bool waits = a_call_waits();
    std::string released = "not forked";
    if (waits)
        released = qeltest::run_in_child_within(
            std::chrono::milliseconds(static_cast<int>(kAnswerBoundSeconds * 1000)), [this] {
                Object cert("QelSecurity/TndCert");
                return outcome(cert.call("ReleaseTokenContext", {Value::Long(ref_)}));
            });
    release_holder();
    waiter.join();
    ASSERT_TRUE(waits) << waited;
    EXPECT_EQ(released, "true 0") << "the child's ReleaseTokenContext";
    EXPECT_EQ(waited, "true 0");
}

// The sanitizers' allocator takes a lock of its own that no fork takes, so
// that a child forked beside threads that allocate may hang inside it; and
// the C library's heap, whose lock makes the window below wide, is not in
// use there.  The forks beside busy threads run in the plain build.
#if !defined(__SANITIZE_ADDRESS__)

// The host's own ORB traffic beside the store: trees of blocks made and
// freed until stop is set.  The blocks are too large for the C library's
// per-thread caches, so that the frees under the block list's lock wait
// for the heap's own lock, which a fork holds from before it copies the
// process: a fork often finds the block list's lock held.
void AllocateBlockTrees(const std::atomic<bool> &stop) {
    static const OrvAllocRecord record = {0, "block", __FILE__, __LINE__};
    constexpr size_t kBeyondThreadCaches = 2048;
    while (!stop) {
        void *root = OrvMemory__alloc(&record, 64, nullptr);
        for (int i = 0; root && i < 8; ++i) (void)OrvMemory__alloc(&record, kBeyondThreadCaches, root);
        OrvMemory__free(root, 1);
    }
}

// Children forked one after another while threads of the parent change
// trust, list certificates and read the token, and the host's ORB makes and
// frees blocks: each child's GetTokenContext answers within the bound, and
// so does its release of the context it got, whatever lock a thread of the
// parent held at the fork.  The forks run in a process of their own.
TEST_F(StoreWaits, ChildrenForkedBesideBusyThreadsGetTheirContext) {
    constexpr int kForks = 40;
    constexpr std::chrono::milliseconds kEachChildBound(15000);
    const std::string answered = qeltest::run_in_child_within(std::chrono::milliseconds(kChildBoundMs), [&] {
        GetContext();
        if (!login()) return std::string("no login before the forks");
        std::atomic<bool> stop{false};
        const auto trust = [&](Object &c, int32_t value) {
            return c.call("ModifyCATrustInfo", {Value::Long(ref_), Value::Str("Thawte Server CA"), Value::Long(value)});
        };
        const std::function<Reply(Object &, int)> calls[] = {
            [&](Object &c, int round) { return trust(c, round % 2 == 0 ? 2 : 1); },
            [&](Object &c, int) { return c.call("GetCACertificates", {Value::Long(ref_)}); },
            [&](Object &c, int) { return c.call("TokenInfo", {Value::Long(ref_)}); },
        };
        std::vector<std::thread> busy;
        for (const auto &call : calls)
            busy.emplace_back([&stop, &call] {
                Object c("QelSecurity/TndCert");
                for (int round = 0; !stop; ++round) (void)call(c, round);
            });
        busy.emplace_back([&stop] { AllocateBlockTrees(stop); });
        std::string out;
        int forks = 0;
        for (; forks < kForks && out.empty(); ++forks) {
            const std::string got = qeltest::run_in_child_within(kEachChildBound, [] {
                Object cert("QelSecurity/TndCert");
                const Reply context =
                    cert.call("GetTokenContext", {Value::Str("tndpkcs11"), Value::Str(tndcert_test::kStoreToken)});
                const int32_t own =
                    context.values.size() == 3 ? static_cast<int32_t>(context.values[1].integer) : 0;
                return outcome(context) + ", " + outcome(cert.call("ReleaseTokenContext", {Value::Long(own)}));
            });
            if (got != "true 0, true 0") out = "child " + std::to_string(forks + 1) + " answered: " + got;
        }
        stop = true;
        for (std::thread &t : busy) t.join();
        Object cert("QelSecurity/TndCert");
        if (outcome(trust(cert, 1)) != "true 0") out += " (the trust not set back)";
        return out.empty() ? std::to_string(forks) + " children answered" : out;
    });
    EXPECT_EQ(answered, std::to_string(kForks) + " children answered");
}

#endif  // !defined(__SANITIZE_ADDRESS__)

}  // namespace

// Two calls take turns in the token's wait, each beginning its next wait
// before the other's ends, so that some call is always waiting.  A release
// that waits for the waiting calls meanwhile (tc_engineAwaitWaitingCalls)
// is not held off: new calls wait for it, and it returns long before the
// turns would end on their own.
TEST_F(StoreWaits, AReleaseIsNotHeldOffByCallsThatKeepBeginningWaits) {
    { TcEngineLock lock; }  // the store's hooks are registered
    const TNDCKIWaitHooks *hooks = TNDCKICurrentWaitHooks();
    ASSERT_NE(hooks, nullptr);
    const auto turns_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> released{false};
    std::atomic<int> begun[2] = {{0}, {0}};
    auto turns = [&](int me) {
        while (!released && std::chrono::steady_clock::now() < turns_end) {
            tc_engineLock();
            hooks->before();
            const int other = begun[1 - me].load();
            ++begun[me];
            // In the wait until the other call has begun its next one, or a
            // moment has passed without it.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            while (begun[1 - me].load() == other && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            hooks->after();
            tc_engineUnlock();
        }
    };
    std::thread first(turns, 0), second(turns, 1);
    const bool overlapping = within_bound([&] { return begun[0] > 2 && begun[1] > 2; });
    bool before_turns_end = false;
    {
        TcEngineLock lock;
        tc_engineAwaitWaitingCalls();
        before_turns_end = std::chrono::steady_clock::now() < turns_end;
        released = true;
    }
    first.join();
    second.join();
    EXPECT_TRUE(overlapping) << "the two calls did not take turns in the wait";
    EXPECT_TRUE(before_turns_end) << "the release waited until the calls stopped waiting on their own";
    EXPECT_FALSE(tc_engineCallsWaiting());
}

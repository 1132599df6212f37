#include "child.h"
#include "qtk.h"
#include "qtk_forklock.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Allocated without qtk_init, as the token does.
class QtkMutexTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qtk_mutex_alloc(&mutex_, nullptr), 0); }
    void TearDown() override { EXPECT_EQ(qtk_mutex_free(mutex_), 0); }
    qtk_mutex mutex_ = nullptr;
};

TEST_F(QtkMutexTest, LockedMutexKeepsOtherThreadsOut)
{
    ASSERT_EQ(qtk_mutex_lock(mutex_), 0);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EXPECT_EQ(qtk_mutex_lock(mutex_), 0);
        entered = true;
        EXPECT_EQ(qtk_mutex_unlock(mutex_), 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);
    ASSERT_EQ(qtk_mutex_unlock(mutex_), 0);
    other.join();
    EXPECT_TRUE(entered);
}

TEST_F(QtkMutexTest, SerialisesUpdatesFromManyThreads)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long counter = 0; // deliberately not atomic: only the mutex protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(qtk_mutex_lock(mutex_), 0);
                long seen = counter;
                counter = seen + 1;
                ASSERT_EQ(qtk_mutex_unlock(mutex_), 0);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST_F(QtkMutexTest, MisuseIsReportedNotHidden)
{
    EXPECT_NE(qtk_mutex_unlock(mutex_), 0) << "unlocking a mutex nobody holds";

    ASSERT_EQ(qtk_mutex_lock(mutex_), 0);
    EXPECT_EQ(qtk_mutex_lock(mutex_), EDEADLK) << "the mutex is not recursive";
    int unlockByOther = 0;
    std::thread([&] { unlockByOther = qtk_mutex_unlock(mutex_); }).join();
    EXPECT_NE(unlockByOther, 0);
    EXPECT_EQ(qtk_mutex_free(mutex_), EBUSY);
    EXPECT_EQ(qtk_mutex_unlock(mutex_), 0); // still usable after the refused free
}

TEST(QtkTest, InitAndNullArguments)
{
    EXPECT_EQ(qtk_init(), 0);
    EXPECT_EQ(qtk_init(), 0);
    EXPECT_EQ(qtk_mutex_alloc(nullptr, ""), EINVAL);
    EXPECT_EQ(qtk_mutex_lock(nullptr), EINVAL);
    EXPECT_EQ(qtk_mutex_unlock(nullptr), EINVAL);
    EXPECT_EQ(qtk_mutex_free(nullptr), EINVAL);

    qtk_mutex named = nullptr;
    ASSERT_EQ(qtk_mutex_alloc(&named, "vnwsock addr cache"), 0);
    EXPECT_NE(named, nullptr);
    EXPECT_EQ(qtk_mutex_free(named), 0);
}


// ---- The fork-safe lock ----

qtk::ForkSafeMutex& ForkLock()
{
    static qtk::ForkSafeMutex lock;
    return lock;
}
const int forkLockWatched = qtk::forkSafeHandlers<ForkLock>();

// Far beyond a fork and a lock on a busy machine.
constexpr std::chrono::milliseconds kForkBound(20000);

// Another thread holds the lock when a fork begins, and lets it go only
// once the fork is made or the forking thread sleeps, waiting for it: the
// fork waits for the holder, and the child finds the lock free.
TEST(QtkForkLock, AForkWaitsForTheHolderAndTheChildTakesTheLock)
{
    ASSERT_EQ(forkLockWatched, 0);
    const std::string answered = qeltest::run_in_child_within(kForkBound * 2, [] {
        static std::atomic<bool> forkBegun{false}, forkMade{false};
        // Registered after the lock's own handlers, so that it runs first.
        if (pthread_atfork([] { forkBegun = true; }, [] { forkMade = true; }, nullptr) != 0)
            return std::string("no fork handler");
        std::atomic<bool> held{false};
        std::atomic<pid_t> forker{0};
        std::thread holder([&] {
            ForkLock().lock();
            held = true;
            while (!forkBegun || forker == 0)
                std::this_thread::yield();
            while (!forkMade && !qeltest::ThreadSleeps(forker))
                std::this_thread::yield();
            ForkLock().unlock();
        });
        while (!held)
            std::this_thread::yield();
        std::string inChild;
        std::thread forking([&] {
            forker = ::gettid();
            inChild = qeltest::run_in_child_within(kForkBound, [] {
                ForkLock().lock();
                ForkLock().unlock();
                return std::string("taken");
            });
        });
        forking.join();
        holder.join();
        return inChild;
    });
    EXPECT_EQ(answered, "taken");
}

// A signal handler that forks interrupts the thread while it holds the
// lock: the fork does not wait on its own thread, both processes go on, and
// the lock stays the section's until it ends, so another thread waits.
TEST(QtkForkLock, AForkFromASignalHandlerOfTheHolderReturnsAndTheSectionKeepsTheLock)
{
    const std::string answered = qeltest::run_in_child_within(kForkBound, [] {
        static std::atomic<int> childEnded{-1};
        struct sigaction action = {};
        action.sa_handler = [](int) {
            const pid_t child = ::fork();
            if (child == 0)
                ::_exit(7);
            int status = 0;
            if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
                childEnded = WEXITSTATUS(status);
        };
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGUSR1, &action, nullptr) != 0)
            return std::string("no handler");
        ForkLock().lock();
        ::raise(SIGUSR1);
        std::atomic<pid_t> waiter{0};
        std::atomic<bool> entered{false};
        std::thread waiting([&] {
            waiter = ::gettid();
            ForkLock().lock();
            entered = true;
            ForkLock().unlock();
        });
        while (!entered && (waiter == 0 || !qeltest::ThreadSleeps(waiter)))
            std::this_thread::yield();
        const bool keptOut = !entered;
        ForkLock().unlock();
        waiting.join();
        return "child ended " + std::to_string(childEnded.load()) +
               (keptOut ? ", the section kept the lock" : ", another thread took the lock inside the section");
    });
    EXPECT_EQ(answered, "child ended 7, the section kept the lock");
}

// A fork-safe lock whose handlers a test registers in its own child, after
// handlers of its own.
qtk::ForkSafeMutex& LateLock()
{
    static qtk::ForkSafeMutex lock;
    return lock;
}

// A thread waits for the lock that another holds, inside a section or
// inside its own fork, when a signal handler of the waiting thread forks:
// that fork waits for the holder like any fork, and its child takes the
// lock at once.
TEST(QtkForkLock, AForkFromASignalHandlerOfAWaiterWaitsForTheHolder)
{
    enum class Holder { Section, Fork };
    const struct {
        Holder holder;
        const char* name;
    } cases[] = {{Holder::Section, "a section"}, {Holder::Fork, "another fork"}};
    for (const auto& c : cases) {
        const Holder holder = c.holder;
        const std::string answered = qeltest::run_in_child_within(kForkBound * 2, [holder] {
            static std::atomic<pid_t> waiter{0}, forkingHolder{0};
            static std::atomic<bool> held{false}, handlerForks{false};
            static std::atomic<int> childEnded{-1};
            // Lets the holder go once the handler's fork has begun and waits.
            static const auto letGoWhenTheHandlerWaits = [] {
                while (!handlerForks)
                    std::this_thread::yield();
                while (!qeltest::ThreadSleeps(waiter))
                    std::this_thread::yield();
            };
            // Registered before the lock's handlers, so that its prepare
            // runs once the holder's fork holds the lock.
            if (pthread_atfork(
                    [] {
                        if (::gettid() == forkingHolder) {
                            held = true;
                            letGoWhenTheHandlerWaits();
                        }
                    },
                    nullptr, nullptr) != 0 ||
                qtk::forkSafeHandlers<LateLock>() != 0)
                return std::string("no fork handler");
            struct sigaction action = {};
            action.sa_handler = [](int) {
                handlerForks = true;
                const pid_t child = ::fork();
                if (child == 0) {
                    ::alarm(static_cast<unsigned>(kForkBound.count() / 1000));
                    LateLock().lock();
                    LateLock().unlock();
                    ::_exit(0);
                }
                int status = 0;
                childEnded = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
                                 ? WEXITSTATUS(status)
                                 : 1;
            };
            sigemptyset(&action.sa_mask);
            if (::sigaction(SIGUSR1, &action, nullptr) != 0)
                return std::string("no handler");
            std::thread holding([holder] {
                if (holder == Holder::Fork) {
                    forkingHolder = ::gettid();
                    const pid_t child = ::fork();
                    if (child == 0)
                        ::_exit(0);
                    (void)::waitpid(child, nullptr, 0);
                    return;
                }
                LateLock().lock();
                held = true;
                letGoWhenTheHandlerWaits();
                LateLock().unlock();
            });
            while (!held)
                std::this_thread::yield();
            std::thread waiting([] {
                waiter = ::gettid();
                LateLock().lock();
                LateLock().unlock();
            });
            while (waiter == 0 || !qeltest::ThreadSleeps(waiter))
                std::this_thread::yield();
            (void)pthread_kill(waiting.native_handle(), SIGUSR1);
            waiting.join();
            holding.join();
            return std::string(childEnded == 0 ? "taken" : "the child could not take the lock");
        });
        EXPECT_EQ(answered, "taken") << "the lock held by " << c.name;
    }
}

} // namespace

#include "qtk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

} // namespace

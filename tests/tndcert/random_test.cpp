// The store's random generator and the seed material it is given.
#include "kitcallbacks.h"
#include "shell.h"
#include "tcrandom.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using qeltest::Bytes;

// Records the blocks a gatherer hands over.
struct Recorder {
    // In the order they arrive: block 0 is the system-state record, block 1 has 60 bytes, and
    // block 2, when present, is the seed file's content or the performance data.
    std::vector<Bytes> blocks;
};

// A marker that is compared but never dereferenced here; it shows that the gatherer passes the
// caller's handle through unchanged.
B_ALGORITHM_OBJ const kNoObject = reinterpret_cast<B_ALGORITHM_OBJ>(0x1234);

// Stands in for the routine that feeds a generator. The bytes are copied, so the blocks can still
// be compared after the gatherer has returned.
int record_block(void *seed_context, B_ALGORITHM_OBJ random, const unsigned char *data, unsigned int length) {
    EXPECT_EQ(random, kNoObject);
    static_cast<Recorder *>(seed_context)->blocks.emplace_back(data, data + length);
    return 0;
}

// Keeps ORVANE_RANDOMSEED as it was around each test.
class TndCertRandom : public ::testing::Test {
protected:
    // The value is copied into a string before the variable is removed, because the pointer from
    // getenv may not survive a change to the environment.
    void SetUp() override {
        KitInstallCallbacks();
        if (const char *value = std::getenv(kTcRandomSeedVariable)) saved_ = value;
        unsetenv(kTcRandomSeedVariable);
    }
    void TearDown() override {
        if (saved_) setenv(kTcRandomSeedVariable, saved_->c_str(), 1);
        else unsetenv(kTcRandomSeedVariable);
    }
    // No value means the variable was not set, which TearDown keeps apart from a variable set to
    // an empty text.
    std::optional<std::string> saved_;
    qeltest::ScratchDir dir_;
};

// A set variable decides the third block, even when it yields nothing; performance data is used
// just when the variable is unset. An over-long file contributes its first kTcSeedBufferLen bytes.
TEST_F(TndCertRandom, SeedComesFromTheFileTheVariableNamesOrFromPerformanceData) {
    ASSERT_EQ(dir_.run("head -c 300000 /dev/urandom > large && head -c 1000 /dev/urandom > small && : > empty"), 0);
    const Bytes large = qeltest::read_file(dir_.file("large"));
    const Bytes small = qeltest::read_file(dir_.file("small"));
    ASSERT_EQ(large.size(), 300000u);
    struct Case {
        const char *what;
        std::string variable;
        std::optional<Bytes> third_block;  // none: only the two system blocks
    } cases[] = {
        {"longer than one read", dir_.file("large"), Bytes(large.begin(), large.begin() + kTcSeedBufferLen)},
        {"short file", dir_.file("small"), small},
        {"empty file", dir_.file("empty"), std::nullopt},
        {"missing file", dir_.file("missing"), std::nullopt},
        {"empty value", std::string(), std::nullopt},
    };
    for (const Case &c : cases) {
        setenv(kTcRandomSeedVariable, c.variable.c_str(), 1);
        Recorder recorder;
        tc__gatherSeed(&recorder, kNoObject, record_block);
        // An empty file, a missing file and an empty value each give two blocks, without falling
        // back on performance data.
        ASSERT_EQ(recorder.blocks.size(), c.third_block ? 3u : 2u) << c.what;
        EXPECT_EQ(recorder.blocks[1].size(), 60u) << c.what;
        if (c.third_block) {
            EXPECT_TRUE(recorder.blocks[2] == *c.third_block) << c.what;
        }
    }

    // Unset: the performance data, at most one buffer of it.
    unsetenv(kTcRandomSeedVariable);
    Recorder recorder;
    // SetErrorMode returns the mode it replaces. This call sets a known 0, and the same call after
    // gathering reads back what the gatherer left.
    SetErrorMode(0);
    tc__gatherSeed(&recorder, kNoObject, record_block);
    EXPECT_EQ(SetErrorMode(0), 0u) << "error mode not restored";
    ASSERT_EQ(recorder.blocks.size(), 3u);
    EXPECT_GT(recorder.blocks[2].size(), 0u);
    EXPECT_LE(recorder.blocks[2].size(), kTcSeedBufferLen);
    // The system-state record carries data (tick counts, names, versions).
    const Bytes &state = recorder.blocks[0];
    // The number of zero bytes must differ from the block's size, so at least one byte is not
    // zero.
    EXPECT_NE(std::count(state.begin(), state.end(), 0), static_cast<long>(state.size()));

    Recorder time_only;
    // Taken before the call, so it is a lower bound for the 4-byte time in the block.
    const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_EQ(tc__timeSeed(&time_only, kNoObject, record_block), 0);
    ASSERT_EQ(time_only.blocks.size(), 1u);
    ASSERT_EQ(time_only.blocks[0].size(), 4u);
    uint32_t seconds = 0;
    std::memcpy(&seconds, time_only.blocks[0].data(), 4);
    EXPECT_GE(seconds, before);
}

// Both generators are made under the same seed file, and their first 32 bytes must still differ:
// the file alone does not fix the output.
TEST_F(TndCertRandom, InitMakesASeededGeneratorAndDestroyLeavesNull) {
    ASSERT_EQ(dir_.run("head -c 250000 /dev/urandom > seed"), 0);
    setenv(kTcRandomSeedVariable, dir_.file("seed").c_str(), 1);
    B_ALGORITHM_OBJ first = nullptr, second = nullptr;
    // A recognisable value, so a write to the error slot on success would show.
    int32_t slot = 12345;
    ASSERT_EQ(tc__initRandom(&first, &slot), 1);
    ASSERT_EQ(tc__initRandom(&second, &slot), 1);
    EXPECT_EQ(slot, 12345);  // left alone on success
    ASSERT_NE(first, nullptr);
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(B_GenerateRandomBytes(first, a, sizeof a, nullptr), 0);
    ASSERT_EQ(B_GenerateRandomBytes(second, b, sizeof b, nullptr), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

    EXPECT_EQ(tc__destroyRandom(&first, &slot), 1);
    EXPECT_EQ(first, nullptr);
    // The first destroy has set the handle to null, and destroying a null handle also succeeds.
    // The tc__ calls report success as 1, whereas B_GenerateRandomBytes reports it as 0.
    EXPECT_EQ(tc__destroyRandom(&first, &slot), 1);
    EXPECT_EQ(tc__destroyRandom(&second, &slot), 1);
    EXPECT_EQ(slot, 12345);
}

}  // namespace

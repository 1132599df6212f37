// The handle table of the 4-octet hand-over: kinds, adoption once, sizes,
// unknown and malformed handles, and concurrent use.
#include "qelhandles.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using qel_handles::Kind;

// Memory is registered under a number and found again only by the right number and kind. The tests
// follow a handle from add through find and adopt to remove, check its 4-octet form, and register
// from several threads at once. The table belongs to the whole process, so each test removes the
// handles it added.
TEST(HandOver, HandlesNameOnlyWhatWasRegistered) {
    int record = 0;
    char buffer[32];
    const uint32_t r = qel_handles::add(Kind::kSessionRecord, &record, sizeof record);
    const uint32_t b = qel_handles::add(Kind::kBuffer, buffer, sizeof buffer);
    ASSERT_NE(r, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(r, b);

    void *address = nullptr;
    size_t size = 0;
    ASSERT_TRUE(qel_handles::find(b, Kind::kBuffer, &address, &size));
    EXPECT_EQ(address, buffer);
    EXPECT_EQ(size, sizeof buffer);
    EXPECT_FALSE(qel_handles::find(b, Kind::kSessionRecord, &address, &size));  // another kind
    EXPECT_FALSE(qel_handles::find(b + 1, Kind::kBuffer, &address, &size));     // never given out

    // A record has one owner: the second adoption is refused.
    ASSERT_TRUE(qel_handles::adopt(r, Kind::kSessionRecord, &address));
    EXPECT_EQ(address, &record);
    EXPECT_FALSE(qel_handles::adopt(r, Kind::kSessionRecord, &address));
    EXPECT_TRUE(qel_handles::find(r, Kind::kSessionRecord, &address, nullptr));  // still live for its owner

    qel_handles::remove(r);
    qel_handles::remove(b);
    EXPECT_FALSE(qel_handles::find(r, Kind::kSessionRecord, &address, nullptr));
    EXPECT_FALSE(qel_handles::adopt(r, Kind::kSessionRecord, &address));
    qel_handles::remove(r);  // ending twice is harmless
}

TEST(HandOver, WireFormIsExactlyFourOctets) {
    unsigned char octets[8] = {};
    qel_handles::to_octets(0x30000007u, octets);
    uint32_t handle = 0;
    ASSERT_TRUE(qel_handles::from_octets(octets, 4, &handle));
    EXPECT_EQ(handle, 0x30000007u);
    EXPECT_FALSE(qel_handles::from_octets(octets, 5, &handle));
    EXPECT_FALSE(qel_handles::from_octets(octets, 3, &handle));
    EXPECT_FALSE(qel_handles::from_octets(nullptr, 4, &handle));
    // add never hands out 0 in these tests, and the wire form refuses it too, so 0 can stand for
    // no handle.
    const unsigned char zero[4] = {};
    EXPECT_FALSE(qel_handles::from_octets(zero, 4, &handle));
}

TEST(HandOver, ConcurrentRegistrationsGetDistinctHandles) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<uint32_t>> made(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&made, i] {
            // Each thread fills only its own list, so the test needs no lock. The address is the
            // same for all, and still each registration needs its own handle.
            for (int j = 0; j < kEach; ++j) made[i].push_back(qel_handles::add(Kind::kBuffer, &made, j));
        });
    for (std::thread &t : threads) t.join();
    std::set<uint32_t> all;
    for (const auto &list : made)
        for (uint32_t h : list) all.insert(h);
    // A set drops duplicates, so all 4 * 500 = 2000 entries remain only if no handle was given
    // twice.
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});
    EXPECT_EQ(all.count(0u), 0u);
    for (uint32_t h : all) qel_handles::remove(h);
}

}  // namespace

// The page block a long body is read into: growth by doubling that stops
// at the body's length, and a shrink the system refuses.
#include "pageblock.h"

#include "child.h"
#include "net_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
size_t whole_pages(size_t n) { return (n + page() - 1) / page() * page(); }

// Writes octet i % 251 at every offset from `from` to the block's end.
void fill(PageBlock &block, size_t from) {
    for (size_t i = from; i < block.size(); ++i) block.data()[i] = static_cast<unsigned char>(i % 251);
}

// Whether the first n octets hold what fill wrote.
bool holds_pattern(const PageBlock &block, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (block.data()[i] != static_cast<unsigned char>(i % 251)) return false;
    return true;
}

TEST(PageBlock, GrowsByDoublingAndNeverPastItsLimit) {
    const size_t first = 1000;
    struct Case {
        size_t limit;
        std::vector<size_t> sizes;  // after each grow, until it answers false
    } cases[] = {
        {500, {500}},
        {1000, {1000}},
        {1001, {1000, 1001}},
        {2001, {1000, 2000, 2001}},  // just over a doubling
        {4000, {1000, 2000, 4000}},
        {12289, {1000, 2000, 4000, 8000, 12289}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("limit " + std::to_string(k.limit));
        PageBlock block;
        std::vector<size_t> seen;
        while (block.grow(first, k.limit)) {
            seen.push_back(block.size());
            // Only the pages its size needs, and what it held moved along.
            EXPECT_EQ(block.capacity(), whole_pages(block.size()));
            const size_t held = seen.size() > 1 ? seen[seen.size() - 2] : 0;
            EXPECT_TRUE(holds_pattern(block, held));
            fill(block, held);
            if (seen.size() > 64) break;
        }
        EXPECT_EQ(seen, k.sizes);
        EXPECT_EQ(block.size(), k.limit);
        EXPECT_TRUE(holds_pattern(block, block.size()));
    }
}

TEST(PageBlock, AShrinkKeepsTheDataAlsoWhenTheSystemKeepsThePages) {
    for (bool refused : {false, true}) {
        const std::string answer = qeltest::run_in_child([&]() -> std::string {
            if (refused && !nettest::refuse_remaps_that_do_not_grow()) return "no filter";
            PageBlock block;
            if (!block.grow(5 * page(), 5 * page())) return "no block";
            fill(block, 0);
            block.shrink(page() + 5);
            std::string out = std::to_string(block.size()) + " " + std::to_string(block.capacity() / page()) +
                              (holds_pattern(block, block.size()) ? " kept" : " lost");
            // The next growth takes what the block holds, or maps anew.
            if (!block.grow(page(), 2 * page())) return out + "; no growth";
            fill(block, page() + 5);
            out += "; " + std::to_string(block.size()) + (holds_pattern(block, block.size()) ? " kept" : " lost");
            block.shrink(0);
            return out + "; " + std::to_string(block.size()) + " " + std::to_string(block.capacity());
        });
        const std::string size = std::to_string(page() + 5);
        EXPECT_EQ(answer, size + (refused ? " 5" : " 2") + " kept; " + std::to_string(2 * page()) + " kept; 0 0")
            << (refused ? "refused" : "given back");
    }
}

}  // namespace

/*
 * Runs bsv_bomb in re-executed child processes and matches its dying words, with ? for null.
 */
#include "bsv.h"

#include <gtest/gtest.h>

namespace {

TEST(BsvDeathTest, BombNamesFileAndLineThenAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(bsv_bomb("tcutil.cpp", 1234), "tcutil\\.cpp:1234");
    EXPECT_DEATH(bsv_bomb(nullptr, 7), "\\?:7");
}

} // namespace

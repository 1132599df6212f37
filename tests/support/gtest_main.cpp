// The suites' main: GoogleTest's own, except that a skipped test fails the
// run.  No suite of this project may skip: a skip hides a failed set-up or a
// missing tool, both of which are failures here.
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

int iteration = 0;

// Keeps the number of the run under way, for --gtest_repeat.
class IterationListener : public ::testing::EmptyTestEventListener {
    void OnTestIterationStart(const ::testing::UnitTest &, int number) override { iteration = number; }
};

}  // namespace

int qeltest::RunIteration() { return iteration; }

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new IterationListener);
    const int rc = RUN_ALL_TESTS();
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    if (unit.skipped_test_count() == 0) return rc;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite &suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo &test = *suite.GetTestInfo(j);
            if (test.result()->Skipped())
                std::fprintf(stderr, "[  FAILED  ] %s.%s was skipped; a skip is a failure here\n",
                             suite.name(), test.name());
        }
    }
    return 1;
}

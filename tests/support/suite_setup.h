// A suite's shared set-up, run once per process by its tests' fixtures.
//
// GoogleTest marks every test of a suite skipped when SetUpTestSuite fails,
// which reads as a pass at a glance.  Run from the fixture instead, a failed
// set-up fails the test that ran it and every later test of the suite.
#ifndef QEL_TESTS_SUITE_SETUP_H
#define QEL_TESTS_SUITE_SETUP_H

#include <gtest/gtest.h>

namespace qeltest {

// The number of the run of the tests under way (0 for the first; more
// with --gtest_repeat), from the suites' main.
int RunIteration();

// Runs `prepare` the first time in each run of the tests (the suite's
// TearDownTestSuite ends what it made); each later call fails when that
// run failed.
template <class Suite>
void SharedSetUp(void (*prepare)()) {
    static int ranIn = -1;
    static bool failed = false;
    if (ranIn != RunIteration()) {
        ranIn = RunIteration();
        prepare();
        failed = ::testing::Test::HasFailure();
        return;
    }
    if (failed) GTEST_FAIL() << "the suite's shared set-up failed in an earlier test";
}

// Base of a fixture whose tests share Suite::PrepareSuite (public, static).
// It runs from the base's constructor, so before the fixture's own members
// are made; a failure there is fatal, and the test does not run.
template <class Suite, class Base = ::testing::Test>
class SharedSetUpTest : public Base {
protected:
    SharedSetUpTest() { SharedSetUp<Suite>(&Suite::PrepareSuite); }
};

}  // namespace qeltest

#endif  // QEL_TESTS_SUITE_SETUP_H

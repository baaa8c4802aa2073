// Suites with known outcomes, run through tests/support/AddSuiteTests.cmake and CTest by
// tests/support/CheckSuiteOutcomes.cmake: what CTest shows for each must match its name. Not a
// test program of its own (the last suite fails on purpose).
#include <gtest/gtest.h>

#include <cstdio>

TEST(ProbeAllSkipped, First) { GTEST_SKIP() << "nothing to test here"; }
TEST(ProbeAllSkipped, Second) { GTEST_SKIP() << "nor here"; }

TEST(ProbeSomeSkipped, Runs) { EXPECT_EQ(2 + 2, 4); }
TEST(ProbeSomeSkipped, SkipsItself) { GTEST_SKIP() << "not on this machine"; }

TEST(ProbeAllPassed, Runs) { EXPECT_EQ(2 * 2, 4); }

// A failing test whose output holds a skip line (a child's, say) still fails.
TEST(ProbeFailsBesideASkipLine, Fails) {
    std::printf("[  SKIPPED ] Child.Test\n");
    ADD_FAILURE() << "failed on purpose";
}

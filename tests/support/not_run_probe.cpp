// A test program whose tests leave parts out in each way a test can, for the test of the list of what was not run.
#include <gtest/gtest.h>

#include "support/test_host.hpp"

TEST(Probe, RunsWhole) { EXPECT_EQ(1 + 1, 2); }

TEST(Probe, LeavesOutARow) {
  bwtest::not_run_here("row two: this machine\ncannot hold it");
  EXPECT_EQ(2 + 2, 4);
}

TEST(Probe, SkipsHalfWay) {
  EXPECT_EQ(3 + 3, 6);
  GTEST_SKIP() << "why one";
}

class SkippedInSetUp : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_SKIP() << "why three"; }
};

TEST_F(SkippedInSetUp, NeverRuns) { ADD_FAILURE() << "the set-up skipped it"; }

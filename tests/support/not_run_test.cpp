// What a test leaves out reaches the run's list: a row reported as not run, and a test that a skip ended.
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/test_host.hpp"

namespace {

TEST(NotRunList, EveryPartLeftOutIsListedWithItsTestAndReason) {
  bwtest::TempDir dir;
  const auto list = dir / "not-run.txt";
  const std::string command = "BW_NOT_RUN_LIST=" + bwtest::shell_quoted(list.string()) + " " +
                              bwtest::shell_quoted(BW_NOT_RUN_PROBE) + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(bwtest::read_file(list),
            "Probe.LeavesOutARow: row two: this machine cannot hold it\n"
            "Probe.SkipsHalfWay: the rest of the test, skipped at not_run_probe.cpp:15: why one\n"
            "SkippedInSetUp.NeverRuns: the rest of the test, skipped at not_run_probe.cpp:20: why three\n");
}

}  // namespace

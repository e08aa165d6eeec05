// The entry of every test program: GoogleTest's own, with each skipped test listed as not run.
#include <gtest/gtest.h>

#include "support/not_run.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  bwtest::list_skipped_tests();
  return RUN_ALL_TESTS();
}

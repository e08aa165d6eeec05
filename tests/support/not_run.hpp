// The rows of tests that were not run here, each appended as one line to the file that the environment variable
// BW_NOT_RUN_LIST names (the build gives every test it registers a file of its build folder), so that a test run can
// list them at its end whether its tests passed or not.
#pragma once

#include <string_view>

namespace bwtest {

// Appends "<test>: <what>" to the list, as one line, <test> being the test that runs.
void list_not_run(std::string_view what);

// From here on, every test of this program that a skip ends is listed, with where it was skipped and why.
void list_skipped_tests();

}  // namespace bwtest

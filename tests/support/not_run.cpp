#include "support/not_run.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace bwtest {

namespace {

std::string name_of(const testing::TestInfo* test) {
  return test ? std::string(test->test_suite_name()) + "." + test->name() : "outside a test";
}

void append_one_line(std::string& line, std::string_view text) {
  for (char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
}

// What a skip left out of a test, where it stood and why.
std::string skip_of(const testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const auto& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    std::string where = part.file_name() ? std::filesystem::path(part.file_name()).filename().string() : "?";
    if (part.line_number() >= 0) where += ":" + std::to_string(part.line_number());
    std::string why = part.message();
    return "the rest of the test, skipped at " + where + ": " + (why.empty() ? "no reason given" : why);
  }
  return "skipped: no reason given";
}

void append_to_list(std::string_view test, std::string_view what) {
  const char* list = std::getenv("BW_NOT_RUN_LIST");
  if (!list || !*list) return;
  std::string line;
  append_one_line(line, test);
  line += ": ";
  append_one_line(line, what);
  line += '\n';
  // One write of the whole line to a file opened for appending, so that the lines of tests run at once stay whole.
  int fd = ::open(list, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ssize_t written = fd < 0 ? -1 : ::write(fd, line.data(), line.size());
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (written != static_cast<ssize_t>(line.size()))
    std::fprintf(stderr, "could not add to the list of what was not run (%s): %s\n", list,
                 written < 0 ? std::strerror(error) : "short write");
}

class SkipLister : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result()->Skipped()) append_to_list(name_of(&info), skip_of(*info.result()));
  }
};

}  // namespace

void list_not_run(std::string_view what) {
  append_to_list(name_of(testing::UnitTest::GetInstance()->current_test_info()), what);
}

void list_skipped_tests() { testing::UnitTest::GetInstance()->listeners().Append(new SkipLister); }

}  // namespace bwtest

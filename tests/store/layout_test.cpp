/*
 * Drives load_shell_layout and set_shell_layout and checks what ends up in layout.json under the
 * host's data directory. A test builds its own TestHost, seeds the file by hand or through the set
 * command, then compares the dumped answer with an exact string, so the order of the keys counts
 * as well as their values. A file that cannot be accepted must load as the defaults with a line on
 * stderr, while a bad argument to the set command must fail and leave no file.
 */
#include <gtest/gtest.h>

#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using bwjson::json;
using bwtest::read_file;
using bwtest::write_file;

// Keys left out of a stored or sent record are expected to come back with these values.
constexpr const char* kDefaults =
    R"({"panelWidth":256,"openSection":"explorer","connectionsWidth":256,"connectionsCollapsed":false,"collapsedKinds":[]})";

fs::path layout_file(bwtest::TestHost& host) { return host.data_dir() / "appdata" / "layout.json"; }

TEST(ShellLayout, MissingFileAnswersDefaultsAndWritesNothing) {
  bwtest::TestHost host;
  auto a = host.call("load_shell_layout");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dump(), kDefaults);
  // Loading is a pure read: the defaults are answered but not saved.
  EXPECT_FALSE(fs::exists(layout_file(host)));
}

TEST(ShellLayout, FileReadingRules) {
  struct Case {
    const char* file;
    const char* answer;  // nullptr: all defaults after a diagnostic line
  };
  // Widths cover the unsigned 32-bit range: 4294967295 loads, 4294967296 does not. Null is a value
  // for openSection alone. One bad field discards the whole record, so -1 beside a good 300 still
  // answers 256 for both widths. An array is read by position and refused when it has a sixth
  // element; unknown keys are ignored, repeated ones are not.
  const Case cases[] = {
      {"{}", kDefaults},
      {R"({"openSection":null})",
       R"({"panelWidth":256,"openSection":null,"connectionsWidth":256,"connectionsCollapsed":false,"collapsedKinds":[]})"},
      {R"({"panelWidth":0,"openSection":"params","collapsedKinds":["atp","weird"],"x":1})",
       R"({"panelWidth":0,"openSection":"params","connectionsWidth":256,"connectionsCollapsed":false,"collapsedKinds":["atp","weird"]})"},
      {R"({"panelWidth":4294967295})",
       R"({"panelWidth":4294967295,"openSection":"explorer","connectionsWidth":256,"connectionsCollapsed":false,"collapsedKinds":[]})"},
      {R"([300,null,200])",
       R"({"panelWidth":300,"openSection":null,"connectionsWidth":200,"connectionsCollapsed":false,"collapsedKinds":[]})"},
      {R"({"panelWidth":-1,"connectionsWidth":300})", nullptr},
      {R"({"panelWidth":4294967296})", nullptr},
      {R"({"panelWidth":12.5})", nullptr},
      {R"({"panelWidth":"12"})", nullptr},
      {R"({"panelWidth":null})", nullptr},
      {R"({"connectionsCollapsed":null})", nullptr},
      {R"({"collapsedKinds":null})", nullptr},
      {R"({"openSection":3})", nullptr},
      {R"({"panelWidth":1,"panelWidth":2})", nullptr},
      {R"([1,"explorer",2,false,[],6])", nullptr},
      {R"(not json)", nullptr},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    fs::create_directories(layout_file(host).parent_path());
    write_file(layout_file(host), c.file);
    // The capture ends before the first assertion, so a failed ASSERT cannot return with stderr
    // still redirected.
    testing::internal::CaptureStderr();
    auto a = host.call("load_shell_layout");
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a) << c.file;
    EXPECT_EQ(a->dump(), c.answer ? c.answer : kDefaults) << c.file;
    // "{}" and "not json" give the same answer; stderr is what tells a partial record from a
    // rejected one.
    EXPECT_EQ(err.empty(), c.answer != nullptr) << c.file << ": " << err;
  }
}

TEST(ShellLayout, SetStoresTheRecordAsSent) {
  struct Case {
    const char* sent;
    const char* loaded;
  };
  const Case cases[] = {
      {R"({"panelWidth":300})",
       R"({"panelWidth":300,"openSection":"explorer","connectionsWidth":256,"connectionsCollapsed":false,"collapsedKinds":[]})"},
      {R"({"openSection":null,"connectionsCollapsed":true,"collapsedKinds":["oic"],"extra":[1]})",
       R"({"panelWidth":256,"openSection":null,"connectionsWidth":256,"connectionsCollapsed":true,"collapsedKinds":["oic"]})"},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    auto set = host.call("set_shell_layout", {{"layout", json::parse(c.sent)}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(set->is_null());
    // Looked up in the file itself, since the loaded answer would hide an unknown key that had
    // been stored.
    EXPECT_EQ(read_file(layout_file(host)).find("extra"), std::string::npos);
    auto a = host.call("load_shell_layout");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dump(), c.loaded) << c.sent;
  }
}

TEST(ShellLayout, BadArgumentWritesNothing) {
  const char* cases[] = {R"({})", R"({"layout":null})", R"({"layout":{"panelWidth":4294967296}})",
                         R"({"layout":{"collapsedKinds":"fusion"}})"};
  for (const char* args : cases) {
    bwtest::TestHost host;
    auto a = host.call("set_shell_layout", json::parse(args));
    ASSERT_FALSE(a) << args;
    // rfind with position 0 tests for a prefix; the reason after the colon is left open.
    EXPECT_EQ(a.error().get<std::string>().rfind("invalid args `layout` for command `set_shell_layout`: ", 0), 0u)
        << a.error();
    EXPECT_FALSE(fs::exists(layout_file(host)));
  }
}

// -5 is below the range, so the first load falls back to the defaults. The set must succeed in
// spite of that file, and reading 100 back shows that its record took the file's place.
TEST(ShellLayout, CorruptFileIsReplacedByTheNextSet) {
  bwtest::TestHost host;
  fs::create_directories(layout_file(host).parent_path());
  write_file(layout_file(host), R"({"panelWidth":-5})");
  testing::internal::CaptureStderr();
  EXPECT_EQ(host.call("load_shell_layout")->dump(), kDefaults);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(host.call("set_shell_layout", {{"layout", {{"panelWidth", 100}}}}));
  EXPECT_EQ((*host.call("load_shell_layout"))["panelWidth"], 100);
}

}  // namespace

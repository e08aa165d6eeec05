#include "common/path_walk.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "support/test_host.hpp"

namespace fs = std::filesystem;

namespace {

// Where a path leads, the links on the way followed as the kernel follows them.
TEST(WalkPath, EndsWhereTheKernelWouldAndNamesTheStepThatFails) {
  bwtest::TempDir t;
  const auto d = fs::canonical(t.path());
  fs::create_directories(d / "a" / "b");
  bwtest::write_file(d / "a" / "f", "f");
  fs::create_symlink("b", d / "a" / "rel");           // relative to its own folder
  fs::create_symlink("../f", d / "a" / "b" / "up");   // ".." from the link's folder, not the path's
  fs::create_symlink(d / "a", d / "abs");
  fs::create_symlink("loop", d / "loop");
  fs::create_symlink("missing", d / "a" / "dangling");
  fs::create_symlink("f", d / "a" / "to-file");

  struct Case {
    std::string path;
    bool follow_last;
    std::string leads_to;  // empty: fails
    int err = 0;
  };
  const std::string D = d.string();
  const Case cases[] = {
      {D + "/a/rel/x", false, D + "/a/b/x"},
      {D + "/abs/b/up", true, D + "/a/f"},
      {D + "/abs/b/up", false, D + "/a/b/up"},  // the last link is the name itself
      {D + "/a/b/../../a/./f", true, D + "/a/f"},
      {D + "/a/dangling", true, D + "/a/missing"},
      {"/../../" + D.substr(1) + "/a/f", true, D + "/a/f"},
      {D + "/a/to-file/", true, "", ENOTDIR},   // a trailing slash asks for a folder
      {D + "/a/f/x", true, "", ENOTDIR},
      {D + "/a/none/x", true, "", ENOENT},
      {D + "/loop/x", true, "", ELOOP},
      {D + "/loop", true, "", ELOOP},
  };
  for (const auto& c : cases) {
    auto w = common::walk_path(c.path, c.follow_last);
    if (c.leads_to.empty()) {
      ASSERT_FALSE(w) << c.path;
      EXPECT_EQ(w.error().err, c.err) << c.path;
      EXPECT_TRUE(w.error().link.empty()) << c.path;
      continue;
    }
    ASSERT_TRUE(w) << c.path << ": " << w.error().message();
    EXPECT_EQ(w->path(), c.leads_to) << c.path;
    EXPECT_TRUE(w->lies_within(common::OwnFolder::at(d / "a"))) << c.path;
    EXPECT_FALSE(w->lies_within(common::OwnFolder::at(d / "a" / "b" / "x"))) << c.path;
  }

  // A relative path starts at the working folder.
  auto before = fs::current_path();
  fs::current_path(d / "a");
  auto w = common::walk_path("rel/../f", true);
  fs::current_path(before);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->path(), D + "/a/f");
}

}  // namespace

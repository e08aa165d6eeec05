#include "common/replace_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using bwtest::read_file;
using bwtest::write_file;

common::WalkedPath walked(const fs::path& path, bool follow_last = false) {
  auto at = common::walk_path(path.string(), follow_last);
  EXPECT_TRUE(at) << path << ": " << (at ? "" : at.error().message());
  return at ? std::move(*at) : common::WalkedPath{};
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Replacement, TheFileChangesOnlyAtCommitAndADroppedOneLeavesNothing) {
  bwtest::TempDir dir;
  auto target = dir / "out.csv";
  write_file(target, "old");
  for (bool commit : {false, true}) {
    auto at = walked(target);
    auto file = common::Replacement::begin(at);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ(common::write_all(file->fd(), "first part "), 0);
    // Moved, as a sink holding it is: the new owner writes on, the old one removes nothing.
    common::Replacement moved(std::move(*file));
    ASSERT_EQ(common::write_all(moved.fd(), "second part"), 0);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(bwtest::names_in(dir.path()).size(), 2u) << "the copy lies beside the file";
    if (commit) {
      ASSERT_TRUE(moved.commit());
      EXPECT_EQ(read_file(target), "first part second part");
    }
  }
  EXPECT_EQ(bwtest::names_in(dir.path()), std::vector<std::string>{"out.csv"});
}

// The name is judged again at commit: what was made or put there while the content was written is never replaced
// unseen, and a folder swapped for a link meanwhile changes nothing.
TEST(Replacement, WhatChangedWhileTheContentWasWrittenIsJudgedAgain) {
  struct Case {
    const char* what;
    bool existing;  // a file stands at the name at begin
    // Run between begin and commit, in the test's folder; answers the file that must end with the content.
    fs::path (*meanwhile)(const fs::path& dir);
    const char* error;  // nullptr: committed
    bool in_place = true;  // the content went into the file that stands there, not a copy renamed over it
  };
  const Case cases[] = {
      {"a file made at a free name", false,
       [](const fs::path& dir) {
         write_file(dir / "work" / "out.csv", "theirs");
         return dir / "work" / "out.csv";
       },
       nullptr},
      {"another file put in the file's place", true,
       [](const fs::path& dir) {
         write_file(dir / "other", "other");
         fs::rename(dir / "other", dir / "work" / "out.csv");
         return dir / "work" / "out.csv";
       },
       nullptr},
      {"the folder swapped for a link to another one", true,
       [](const fs::path& dir) {
         fs::rename(dir / "work", dir / "moved");
         fs::create_directory_symlink(dir / "elsewhere", dir / "work");
         return dir / "moved" / "out.csv";
       },
       nullptr, false},
      {"the file made read-only", true,
       [](const fs::path& dir) {
         fs::permissions(dir / "work" / "out.csv", fs::perms(0444), fs::perm_options::replace);
         return dir / "work" / "out.csv";
       },
       "Permission denied (os error 13)"},
      {"a folder made at the name", false,
       [](const fs::path& dir) {
         fs::create_directory(dir / "work" / "out.csv");
         return fs::path();
       },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    bwtest::TempDir dir;
    fs::create_directory(dir / "work");
    fs::create_directory(dir / "elsewhere");
    if (c.existing) write_file(dir / "work" / "out.csv", "old");
    auto file = common::Replacement::begin(walked(dir / "work" / "out.csv"));
    ASSERT_TRUE(file) << c.what;
    ASSERT_EQ(common::write_all(file->fd(), "new"), 0);
    const fs::path lands = c.meanwhile(dir.path());
    const ino_t inode = lands.empty() ? 0 : inode_of(lands);
    auto committed = file->commit();
    if (c.error) {
      ASSERT_FALSE(committed) << c.what;
      EXPECT_EQ(committed.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(committed) << c.what << ": " << committed.error().message();
      EXPECT_EQ(read_file(lands), "new") << c.what;
      EXPECT_EQ(inode_of(lands) == inode, c.in_place) << c.what;
    }
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << c.what;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".out.csv.tmp.")) << c.what << ": " << e.path();
  }
}

// New files follow the mask, or take exactly the mode asked for; replaced ones keep theirs.
TEST(ReplaceFile, NewFilesTakeTheirModeAndReplacedOnesKeepTheirs) {
  bwtest::TempDir dir;
  const mode_t old_mask = ::umask(027);
  struct Case {
    const char* name;
    common::NewFile fresh;
    mode_t existing;  // 0: no file before
    mode_t expected;
  };
  const Case cases[] = {
      {"masked.csv", {0666, true}, 0, 0640},
      {"exact.json", {0600, false}, 0, 0600},
      {"wide.json", {0600, false}, 0664, 0664},
      {"odd.csv", {0666, true}, 0701, 0701},
  };
  for (const auto& c : cases) {
    const auto target = dir / c.name;
    if (c.existing) {
      write_file(target, "old");
      fs::permissions(target, fs::perms(c.existing), fs::perm_options::replace);
    }
    auto r = common::replace_file(walked(target), "new", c.fresh);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), c.expected) << c.name;
  }
  ::umask(old_mask);
}

// A file that is a mount point cannot be renamed over (EBUSY): its content goes into it, by both ways of writing.
TEST(ReplaceFile, AFileThatCannotBeRenamedOverIsWrittenInPlace) {
  bwtest::TempDir dir;
  write_file(dir / "source", "mounted");
  write_file(dir / "stream.csv", "old");
  write_file(dir / "whole.csv", "old");
  for (const char* name : {"stream.csv", "whole.csv"})
    if (::mount((dir / "source").c_str(), (dir / name).c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "cannot bind-mount a file here (not root)";
  struct Unmount {
    const fs::path& dir;
    ~Unmount() {
      for (const char* name : {"stream.csv", "whole.csv"}) ::umount2((dir / name).c_str(), MNT_DETACH);
    }
  } unmount{dir.path()};

  auto file = common::Replacement::begin(walked(dir / "stream.csv"));
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(common::write_all(file->fd(), "streamed"), 0);
  auto committed = file->commit();
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(read_file(dir / "source"), "streamed");

  auto whole = common::replace_file(walked(dir / "whole.csv"), "whole");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(read_file(dir / "source"), "whole");
  for (const auto& name : bwtest::names_in(dir.path())) EXPECT_FALSE(name.starts_with(".")) << name;
}

}  // namespace

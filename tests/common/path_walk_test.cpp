#include "common/path_walk.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// Mounts made for a test, undone at its end, the last first.
struct Mounts {
  std::vector<fs::path> at;
  bool tmpfs(const fs::path& target) {
    return made(target, ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=256k") == 0);
  }
  bool bind(const fs::path& source, const fs::path& target) {
    return made(target, ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0);
  }
  bool made(const fs::path& target, bool ok) {
    if (ok) at.push_back(target);
    return ok;
  }
  ~Mounts() {
    for (auto it = at.rbegin(); it != at.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
};

// Another file system mounted inside the program's folder is that folder under every other name: another mount of
// it or of a folder of it, and the folder mounted there reached where it lies on its own disk; a folder that holds
// that one is refused as a whole entry, as a folder that holds the program's folder is. A file mounted on one of
// the program's files is that file where it lies. (The folder's name has a space, which the mount table escapes.)
TEST(JudgePath, AFileSystemMountedInsideTheOwnFolderIsRefusedUnderEveryOtherName) {
  bwtest::TempDir t;
  const auto d = fs::canonical(t.path());
  const auto own = d / "own data", cache = own / "metadata" / "cache", disk = d / "disk";
  for (const auto& f : {cache, own / "session", disk, d / "whole-cache", d / "cache-part", d / "third"})
    fs::create_directories(f);
  Mounts mounts;
  // A tmpfs in the folder, and the same tmpfs (and a folder of it) mounted where the person keeps files.
  if (!mounts.tmpfs(cache)) GTEST_SKIP() << "cannot mount here (not root)";
  fs::create_directories(cache / "part");
  bwtest::write_file(cache / "part" / "index.db", "index");
  // Another disk, outside, whose folder "shown/dir" is mounted as the session folder.
  ASSERT_TRUE(mounts.tmpfs(disk));
  fs::create_directories(disk / "shown" / "dir" / "deeper");
  fs::create_directories(disk / "other");
  bwtest::write_file(disk / "shown" / "dir" / "tab.sql", "tab");
  fs::create_hard_link(disk / "shown" / "dir" / "tab.sql", disk / "other" / "second.sql");
  bwtest::write_file(disk / "other" / "mine.sql", "mine");
  bwtest::write_file(disk / "other" / "settings.json", "{}");
  bwtest::write_file(own / "settings.json", "{}");
  ASSERT_TRUE(mounts.bind(disk / "shown" / "dir", own / "session"));
  ASSERT_TRUE(mounts.bind(disk / "other" / "settings.json", own / "settings.json"));
  ASSERT_TRUE(mounts.bind(cache, d / "whole-cache"));
  ASSERT_TRUE(mounts.bind(cache / "part", d / "cache-part"));
  ASSERT_TRUE(mounts.tmpfs(d / "third"));  // a disk with nothing of the folder on it

  const auto folder = common::OwnFolder::at(own);
  using Kind = common::PathRefusal::Kind;
  struct Case {
    fs::path path;
    common::JudgeOptions options;
    std::optional<Kind> refused;
  };
  const Case cases[] = {
      {d / "whole-cache" / "t1.sql", {.content = true}, Kind::own_folder},
      {d / "whole-cache", {.whole_entry = true}, Kind::own_folder},
      {d / "cache-part" / "index.db", {.content = true}, Kind::own_folder},
      {d / "whole-cache" / "part" / "new.sql", {}, Kind::own_folder},
      {disk / "shown" / "dir" / "new.sql", {.content = true}, Kind::own_folder},
      {disk / "shown" / "dir" / "deeper" / "new.sql", {}, Kind::own_folder},
      {disk / "shown" / "dir", {.whole_entry = true}, Kind::own_folder},
      {disk / "shown", {.whole_entry = true}, Kind::own_folder},  // removed or moved, it takes the session along
      {disk / "other" / "second.sql", {.content = true}, Kind::own_file},
      {disk / "other" / "settings.json", {.content = true}, Kind::own_file},  // one name, mounted in the folder
      {disk / "other" / "settings.json", {}, std::nullopt},                   // a name that only goes or moves
      {disk / "other" / "mine.sql", {.content = true}, std::nullopt},  // the same disk, outside what is mounted
      {disk / "other", {.whole_entry = true}, std::nullopt},
      {d / "third" / "new.sql", {.content = true}, std::nullopt},
      {own / "session" / "new.sql", {.content = true}, Kind::own_folder},
  };
  // The cases that come out otherwise, each with what it came to.
  auto judge_all = [&] {
    auto shown = [](std::optional<Kind> k) {
      return !k ? "allowed" : *k == Kind::own_file ? "own file" : "own folder";
    };
    std::string wrong;
    for (const auto& c : cases) {
      auto judged = common::judge_path(c.path.string(), folder, c.options);
      const auto kind = judged ? std::nullopt : std::optional(judged.error().kind);
      if (kind != c.refused) wrong += c.path.string() + ": " + shown(kind) + ", not " + shown(c.refused) + "\n";
    }
    return wrong;
  };
  EXPECT_EQ(judge_all(), "");

  // The same where the mount table cannot be read (no /proc, here in a child of its own): the tree is walked.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const bool hidden = ::unshare(CLONE_NEWNS) == 0 &&
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        ::mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") == 0;
    const std::string wrong = hidden ? judge_all() : "cannot hide /proc\n";
    const bool sent = ::write(out[1], wrong.data(), wrong.size()) == static_cast<ssize_t>(wrong.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(out[1]);
  std::string from_child;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) from_child.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(from_child, "") << "without the mount table";
}

}  // namespace

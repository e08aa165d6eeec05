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

#include "common/tree_search.hpp"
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
    EXPECT_EQ(w->lies_within(common::OwnFolder::at(d / "a")), true) << c.path;
    EXPECT_EQ(w->lies_within(common::OwnFolder::at(d / "a" / "b" / "x")), false) << c.path;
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
  bool overlay(const fs::path& lower, const fs::path& upper, const fs::path& work, const fs::path& target) {
    const auto options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
    return made(target, ::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0);
  }
  bool made(const fs::path& target, bool ok) {
    if (ok) at.push_back(target);
    return ok;
  }
  ~Mounts() {
    for (auto it = at.rbegin(); it != at.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
};

using Kind = common::PathRefusal::Kind;

// A path, how it is judged, and how that should come out: allowed, or refused for this reason.
struct Judged {
  fs::path path;
  common::JudgeOptions options;
  std::optional<Kind> refused;
};

// The cases that come out otherwise, each with what it came to.
std::string misjudged(const common::OwnFolder& folder, const std::vector<Judged>& cases) {
  auto shown = [](std::optional<Kind> k) {
    return !k ? "allowed" : *k == Kind::own_file ? "own file" : *k == Kind::own_folder ? "own folder" : "other";
  };
  std::string wrong;
  for (const auto& c : cases) {
    auto judged = common::judge_path(c.path.string(), folder, c.options);
    const auto kind = judged ? std::nullopt : std::optional(judged.error().kind);
    if (kind != c.refused)
      wrong += c.path.string() + ": " + shown(kind) + ", not " + shown(c.refused) +
               (judged ? "" : " (" + judged.error().message() + ")") + "\n";
  }
  return wrong;
}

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
  const std::vector<Judged> cases = {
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
      {disk / "other" / "settings.json", {}, std::nullopt},                   // a name that is only looked at
      {disk / "other" / "settings.json", {.whole_entry = true}, Kind::own_file},  // removed, it takes the file
      {disk / "other" / "second.sql", {.whole_entry = true}, Kind::own_file},
      {disk / "other" / "mine.sql", {.content = true}, std::nullopt},  // the same disk, outside what is mounted
      {disk / "other" / "mine.sql", {.whole_entry = true}, std::nullopt},
      {disk / "other", {.whole_entry = true}, Kind::own_folder},  // holds the file mounted in the folder
      {d / "third" / "new.sql", {.content = true}, std::nullopt},
      {own / "session" / "new.sql", {.content = true}, Kind::own_folder},
  };
  auto judge_all = [&] { return misjudged(folder, cases); };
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

// An overlay whose upper layer holds the program's folder shows that folder, and writes into it, under its own
// device with the same inode numbers; one whose upper layer or work folder is the folder or lies in it writes into
// the folder whatever is changed through it. Their mount table options tell; a lower layer is never written.
TEST(JudgePath, AnOverlayWhoseUpperLayerHoldsTheOwnFolderIsThatFolderThere) {
  bwtest::TempDir t;
  const auto d = fs::canonical(t.path());
  const auto share = d / "share", own = share / "own data";  // the space is escaped in the mount table
  for (const auto& f : {own / "session", share / "other-app", d / "empty", d / "spare", d / "work"})
    fs::create_directories(f);
  bwtest::write_file(own / "connections.json", "{}");
  bwtest::write_file(own / "session" / "1.sql", "tab");
  fs::create_hard_link(own / "connections.json", share / "other-app" / "second.json");
  bwtest::write_file(share / "other-app" / "mine.sql", "mine");
  Mounts mounts;
  int n = 0;
  // A fresh overlay at d/<name>, with a work folder of its own beside the upper layer unless one is given.
  auto overlay = [&](const fs::path& lower, const fs::path& upper, const char* name, fs::path work = {}) {
    if (work.empty()) work = upper.parent_path() / (".work-" + std::to_string(++n));
    fs::create_directories(work);
    fs::create_directories(d / name);
    return mounts.overlay(lower, upper, work, d / name);
  };
  if (!overlay(d / "empty", share, "above")) GTEST_SKIP() << "cannot mount an overlay here";
  fs::create_directories(d / "spare" / "upper");
  ASSERT_TRUE(overlay(d / "empty", own, "is-it"));
  ASSERT_TRUE(overlay(d / "empty", own / "session", "in-it"));
  ASSERT_TRUE(overlay(own, d / "spare" / "upper", "lower-only"));
  fs::create_directories(d / "spare" / "upper2");
  ASSERT_TRUE(overlay(d / "empty", d / "spare" / "upper2", "work-in-it", own / "work"));
  // A folder of the overlay, and the whole of it, mounted again elsewhere.
  for (const auto* f : {"session-again", "above-again"}) fs::create_directories(d / f);
  ASSERT_TRUE(mounts.bind(d / "above" / "own data" / "session", d / "session-again"));
  ASSERT_TRUE(mounts.bind(d / "above", d / "above-again"));

  const auto folder = common::OwnFolder::at(own);
  const auto above = d / "above";
  const std::vector<Judged> cases = {
      {above / "own data" / "connections.json", {.content = true}, Kind::own_folder},
      {above / "own data" / "new.sql", {}, Kind::own_folder},
      {above / "own data" / "session" / "1.sql", {.whole_entry = true}, Kind::own_folder},
      {above / "own data", {.whole_entry = true}, Kind::own_folder},
      {above / "own data" / "session", {.whole_entry = true}, Kind::own_folder},
      {above, {.whole_entry = true}, Kind::own_folder},  // holds it
      {above / "other-app" / "second.json", {.content = true}, Kind::own_file},  // a hard link, shown there
      {above / "other-app" / "second.json", {.whole_entry = true}, Kind::own_file},
      {above / "other-app" / "mine.sql", {.content = true}, std::nullopt},  // only the upper layer, outside
      {above / "other-app" / "new.sql", {}, std::nullopt},
      {above / "other-app", {.whole_entry = true}, std::nullopt},
      {d / "above-again" / "own data" / "connections.json", {.content = true}, Kind::own_folder},
      {d / "above-again" / "other-app" / "mine.sql", {.content = true}, std::nullopt},
      {d / "session-again" / "1.sql", {.content = true}, Kind::own_folder},
      {d / "is-it" / "connections.json", {.content = true}, Kind::own_folder},
      {d / "is-it" / "new.sql", {}, Kind::own_folder},
      {d / "is-it", {.whole_entry = true}, Kind::own_folder},
      {d / "in-it" / "1.sql", {.content = true}, Kind::own_folder},
      {d / "work-in-it" / "new.sql", {.content = true}, Kind::own_folder},
      {d / "lower-only" / "connections.json", {.content = true}, std::nullopt},  // copied up, the lower stays
      {d / "lower-only" / "session" / "new.sql", {}, std::nullopt},
  };
  EXPECT_EQ(misjudged(folder, cases), "");

  // The program's folder on an overlay: the upper layer holds it, reached there by its own path.
  const auto merged = d / "merged", upper = d / "spare" / "upper3";
  fs::create_directories(merged);
  fs::create_directories(upper / "home" / "data" / "session");
  bwtest::write_file(upper / "home" / "data" / "connections.json", "{}");
  ASSERT_TRUE(overlay(d / "empty", upper, "merged"));
  const std::vector<Judged> on_overlay = {
      {upper / "home" / "data" / "connections.json", {.content = true}, Kind::own_folder},
      {upper / "home" / "data" / "session" / "new.sql", {}, Kind::own_folder},
      {upper / "home", {.whole_entry = true}, Kind::own_folder},
      {upper / "home" / "new.sql", {.content = true}, std::nullopt},
  };
  EXPECT_EQ(misjudged(common::OwnFolder::at(merged / "home" / "data"), on_overlay), "");
}

// A search of a tree for the program's folder that cannot see all of it refuses, in words that say so and name the
// folder where it stopped: a folder that holds the source of a bind mount over a folder of the program's, deeper
// than the search goes, and one of the program's files with a second name too deep in its folder to be found.
TEST(JudgePath, ASearchThatCannotSeeTheWholeTreeRefuses) {
  bwtest::TempDir t;
  const auto d = fs::canonical(t.path());
  const auto own = d / "own";
  for (const auto& f : {own / "session", own / "metadata", d / "mine"}) fs::create_directories(f);
  // A chain of `levels` folders below `top`; the deepest.
  auto chain = [](fs::path top, int levels) {
    for (int i = 0; i < levels; ++i) top /= "d";
    fs::create_directories(top);
    return top;
  };
  const auto found = chain(d / "found", 70), deep = chain(d / "deep", 140);
  Mounts mounts;
  if (!mounts.bind(found, own / "session")) GTEST_SKIP() << "cannot mount here (not root)";
  ASSERT_TRUE(mounts.bind(deep, own / "metadata"));
  // A file of the program's, deep in its folder, with a second name outside.
  const auto hidden = chain(own / "cache", 140) / "index.db";
  bwtest::write_file(hidden, "index");
  fs::create_hard_link(hidden, d / "mine" / "index.db");

  const auto folder = common::OwnFolder::at(own);
  EXPECT_EQ(misjudged(folder, {{d / "found", {.whole_entry = true}, Kind::own_folder},
                               {d / "deep", {.whole_entry = true}, Kind::unchecked},
                               {d / "mine" / "index.db", {.content = true}, Kind::unchecked},
                               {d / "mine" / "index.db", {.whole_entry = true}, Kind::unchecked},
                               // no mount of that disk's folders in its tree
                               {d / "mine", {.whole_entry = true}, std::nullopt}}),
            "");
  // The refusal names the folder where the search stopped, the deepest it lists: as many folders below the top of
  // the tree it searched (the folder given, or the program's own) as it goes down, less one.
  auto below = [](fs::path top, std::size_t levels) {
    for (std::size_t i = 0; i < levels; ++i) top /= "d";
    return top;
  };
  const std::pair<fs::path, fs::path> named[] = {
      {d / "deep", below(d / "deep", common::kSearchDepth - 1)},
      {d / "mine" / "index.db", below(own / "cache", common::kSearchDepth - 2)}};
  for (const auto& [path, tree] : named) {
    auto judged = common::judge_path(path.string(), folder, {.content = true, .whole_entry = true});
    ASSERT_FALSE(judged) << path;
    EXPECT_EQ(judged.error().message(), "\"" + tree.string() +
                                            "\" holds folders too deep to check for Brindlewick's own files; nothing "
                                            "was changed");
  }
}

}  // namespace

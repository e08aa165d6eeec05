#include "common/replace_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "support/blocked_call.hpp"
#include "support/file_access.hpp"
#include "support/small_disk.hpp"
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
      ASSERT_TRUE(moved.commit(common::kWorkerLockWait));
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
    auto committed = file->commit(common::kWorkerLockWait);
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
    auto r = common::replace_file(walked(target), "new", common::kWorkerLockWait, c.fresh);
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
  auto committed = file->commit(common::kWorkerLockWait);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(read_file(dir / "source"), "streamed");

  auto whole = common::replace_file(walked(dir / "whole.csv"), "whole", common::kWorkerLockWait);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(read_file(dir / "source"), "whole");
  for (const auto& name : bwtest::names_in(dir.path())) EXPECT_FALSE(name.starts_with(".")) << name;
}

// In a folder that is sticky and open to all, a file of a user who owns neither it nor the folder is refused, when
// the write begins and when it commits, as the kernel refuses it there; nothing reaches it and no copy is left.
TEST(ReplaceFile, AnotherUsersFileInASharedFolderIsNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  const uid_t other = bwtest::kOtherUid, third = bwtest::kOtherUid + 1;
  struct Case {
    const char* what;
    uid_t folder_owner;
    mode_t folder_mode;
    uid_t file_owner;  // the person is root here
    bool during;       // the file is made between begin and commit; else it is there before
    bool refused;
  };
  const Case cases[] = {
      {"another user's file in a shared folder", third, 01777, other, false, true},
      {"another user's file made there while the content is written", third, 01777, other, true, true},
      {"another user's file in the person's own shared folder", 0, 01777, other, false, true},
      {"the person's own file in a shared folder", third, 01777, 0, false, false},
      {"the folder owner's file in their shared folder", other, 01777, other, false, false},
      {"another user's file in a folder open to all but not sticky", third, 0777, other, false, false},
      {"another user's file in a sticky folder open to its group only", third, 01770, other, false, true},
      {"another user's file made in a sticky folder open to its group only", third, 01770, other, true, true},
      {"another user's file in a sticky folder that only its owner may write", third, 01755, other, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir dir;
    const auto shared = dir / "shared", target = shared / "out.csv";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    auto plant = [&] {
      write_file(target, "theirs");
      ASSERT_EQ(::chown(target.c_str(), c.file_owner, c.file_owner), 0);
      ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    };
    std::expected<void, common::ReplaceError> result;
    if (c.during) {
      auto file = common::Replacement::begin(walked(target));
      ASSERT_TRUE(file) << file.error().message();
      ASSERT_EQ(common::write_all(file->fd(), "new"), 0);
      ASSERT_NO_FATAL_FAILURE(plant());
      result = file->commit(common::kWorkerLockWait);
    } else {
      ASSERT_NO_FATAL_FAILURE(plant());
      if (c.refused) {
        auto begun = common::Replacement::begin(walked(target));
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error().kind, common::ReplaceError::Kind::others_file);
      }
      result = common::replace_file(walked(target), "new", common::kWorkerLockWait);
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.file_owner);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                text::quoted(target.string()) +
                    " is a file that another user left in a folder that others can write to; it is not written");
      EXPECT_EQ(read_file(target), "theirs");
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(read_file(target), "new");
    }
    EXPECT_EQ(bwtest::names_in(shared), std::vector<std::string>{"out.csv"}) << "a copy was left";
  }
}

// The program's own files are refused under any other name, by the judge of the path and again at commit; a path
// into the folder, or a folder that holds it, is refused as the folder.
TEST(ReplaceFile, TheProgramsOwnFilesUnderAnotherNameAreRefused) {
  bwtest::TempDir dir;
  const auto own = dir / "own", work = dir / "work";
  fs::create_directories(own / "session");
  fs::create_directory(work);
  write_file(own / "connections.json", "saved");
  write_file(own / "session" / "tab.sql", "tab");
  fs::create_hard_link(own / "connections.json", work / "hard.json");
  fs::create_hard_link(own / "session" / "tab.sql", work / "tab.sql");
  write_file(work / "two.json", "mine");
  fs::create_hard_link(work / "two.json", work / "two-again.json");
  fs::create_directory_symlink(own, work / "link");
  write_file(work / "bound.json", "x");
  const bool bound = ::mount((own / "connections.json").c_str(), (work / "bound.json").c_str(), nullptr, MS_BIND,
                             nullptr) == 0;
  struct Unmount {
    fs::path file;
    bool mounted;
    ~Unmount() {
      if (mounted) ::umount2(file.c_str(), MNT_DETACH);
    }
  } unmount{work / "bound.json", bound};

  const auto folder = common::OwnFolder::at(own);
  using Kind = common::PathRefusal::Kind;
  struct Case {
    fs::path path;
    common::JudgeOptions options;
    std::optional<Kind> refused;
  };
  std::vector<Case> cases = {
      {work / "hard.json", {.content = true}, Kind::own_file},
      {work / "tab.sql", {.follow_last = true, .content = true}, Kind::own_file},
      {work / "two.json", {.content = true}, std::nullopt},  // several names, none of them the program's
      {work / "hard.json", {}, std::nullopt},                // a name that only goes or moves
      {work / "link" / "connections.json", {.content = true}, Kind::own_folder},
      {work / "link", {.follow_last = true}, Kind::own_folder},
      {own / "new.csv", {}, Kind::own_folder},
      {dir.path(), {.whole_entry = true}, Kind::own_folder},  // removed or moved, it takes the folder along
      {work, {.whole_entry = true}, std::nullopt},
  };
  if (bound) cases.push_back({work / "bound.json", {.content = true}, Kind::own_file});
  for (const auto& c : cases) {
    auto judged = common::judge_path(c.path.string(), folder, c.options);
    if (!c.refused) {
      EXPECT_TRUE(judged) << c.path << ": " << judged.error().message();
      continue;
    }
    ASSERT_FALSE(judged) << c.path;
    EXPECT_EQ(judged.error().kind, *c.refused) << c.path;
    const std::string expected =
        *c.refused == Kind::own_file
            ? "That file is one of the files Brindlewick keeps in its own folder (" + own.string() +
                  "), under another name. Choose another file."
            : "Brindlewick keeps its own files in that folder (" + own.string() + "). Choose another folder.";
    EXPECT_EQ(judged.error().message(), expected) << c.path;
  }

  // A second name made at the path while the content is written is judged at commit.
  auto at = common::judge_path((work / "later.json").string(), folder, {.content = true});
  ASSERT_TRUE(at);
  auto file = common::Replacement::begin(*at);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(common::write_all(file->fd(), "new"), 0);
  fs::create_hard_link(own / "connections.json", work / "later.json");
  auto committed = file->commit(common::kWorkerLockWait);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, common::ReplaceError::Kind::own_file);
  EXPECT_EQ(read_file(own / "connections.json"), "saved");
  EXPECT_EQ(read_file(own / "session" / "tab.sql"), "tab");
}

// A file with an ACL or extended attributes is replaced by a synced copy that carries them, as they are at commit.
TEST(ReplaceFile, AFileWithAnACLOrAttributesIsReplacedByACopyThatCarriesThem) {
  using bwtest::AclEntry;
  bwtest::TempDir dir;
  const auto target = dir / "team.csv";
  write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  if (!bwtest::set_acl(target, "system.posix_acl_access",
                       {{AclEntry::user_obj, 6}, {AclEntry::user, 4, bwtest::kOtherUid}, {AclEntry::group_obj, 4},
                        {AclEntry::mask, 4}, {AclEntry::other, 0}}) ||
      ::setxattr(target.c_str(), "user.note", "kept", 4, 0) != 0)
    GTEST_SKIP() << "the file system keeps no ACLs or user attributes";
  // The folder's default ACL, which a new file there would take, must not reach the copy.
  ASSERT_TRUE(bwtest::set_acl(dir.path(), "system.posix_acl_default",
                              {{AclEntry::user_obj, 7}, {AclEntry::user, 7, bwtest::kOtherUid + 1},
                               {AclEntry::group_obj, 5}, {AclEntry::mask, 7}, {AclEntry::other, 5}}));
  const auto acl = bwtest::access_acl(target);
  auto note = [&](const char* name) -> std::optional<std::string> {
    char value[64];
    auto n = ::getxattr(target.c_str(), name, value, sizeof value);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(value, static_cast<std::size_t>(n)));
  };

  const ino_t before = inode_of(target);
  auto whole = common::replace_file(walked(target), "whole", common::kWorkerLockWait);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(read_file(target), "whole");
  EXPECT_NE(inode_of(target), before) << "written in place";
  EXPECT_EQ(bwtest::access_acl(target), acl);
  EXPECT_EQ(note("user.note"), "kept");
  EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), 0640u);

  // Attributes changed while the content is written go with it.
  auto file = common::Replacement::begin(walked(target));
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(common::write_all(file->fd(), "streamed"), 0);
  ASSERT_EQ(::setxattr(target.c_str(), "user.note", "changed", 7, 0), 0);
  ASSERT_EQ(::setxattr(target.c_str(), "user.added", "yes", 3, 0), 0);
  auto committed = file->commit(common::kWorkerLockWait);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(read_file(target), "streamed");
  EXPECT_EQ(note("user.note"), "changed");
  EXPECT_EQ(note("user.added"), "yes");
  EXPECT_EQ(bwtest::access_acl(target), acl);
  EXPECT_EQ(bwtest::names_in(dir.path()), std::vector<std::string>{"team.csv"});
}

// On a file system that cannot allocate ahead, an in-place write (a file with several names) finds a full disk
// before it overwrites any old byte: the growth past the end needs blocks that index the file as well, and holes in
// the old content need blocks when they are written.
TEST(ReplaceFile, AFullDiskNeverTearsAnInPlaceWrite) {
  struct Case {
    const char* what;
    std::uint64_t free_blocks;  // left free before the write (1 KiB each)
    bool fits;
    bool hole;  // the old content is 4 KiB, a hole of 4 KiB and 4 KiB (a page each); else 1 KiB
    std::size_t new_size;
  };
  const Case cases[] = {
      {"growth into the blocks an index block maps", 12, false, false, 13 * 1024},
      {"a hole in the old content", 0, false, true, 12 * 1024},
      {"room for all of it", 14, true, false, 13 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::NoFallocateDisk disk;
    if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
    const auto target = disk / "shared.csv";
    std::string old(c.hole ? 4096 : 1024, 'o');
    {
      common::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_GE(fd.fd, 0);
      ASSERT_EQ(::pwrite(fd.fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
      if (c.hole) {
        ASSERT_EQ(::pwrite(fd.fd, old.data(), old.size(), 8192), 4096);
        old = old + std::string(4096, '\0') + old;
      }
    }
    fs::create_hard_link(target, disk / "other-name.csv");
    ASSERT_TRUE(disk.leave_free(c.free_blocks)) << disk.free_blocks() << " blocks free";
    const ino_t before = inode_of(target);
    const std::string fresh(c.new_size, 'n');
    auto written = common::replace_file(walked(target), fresh, common::kWorkerLockWait);
    EXPECT_EQ(inode_of(target), before);
    if (c.fits) {
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_TRUE(read_file(target) == fresh);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "No space left on device (os error 28)");
    const auto now = read_file(target);
    EXPECT_TRUE(now == old) << "the old content is no longer whole: " << now.size() << " bytes, starting \""
                            << now.substr(0, 8) << "\"";
  }
}

// The largest file this process may write, for a scope; a write past it fails (EFBIG) instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    ignored_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit now = before_;
    now.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &now) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, ignored_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit before_{};
  sighandler_t ignored_ = SIG_DFL;
  bool set_ = false;
};

// Where every overwrite takes new blocks (btrfs), an in-place write (a file with a second name) that fails after its
// first bytes went in puts the old content back, by both ways of writing: here the file-size limit stops a write
// that grows a large file, past its old end.
TEST(ReplaceFile, AnInPlaceWriteThatFailsMidwayOnACopyOnWriteDiskPutsTheOldContentBack) {
  bwtest::BtrfsDisk disk;
  if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
  std::string old;  // no byte repeated throughout, so that one out of place shows
  while (old.size() < (1u << 20)) old += "old line " + std::to_string(old.size()) + "\n";
  const std::string fresh(3 << 19, 'n');
  constexpr rlim_t kLimit = 5 << 18;  // past the old end, short of the new one
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "written through a copy" : "written from memory");
    const auto target = disk / (streamed ? "stream.csv" : "whole.csv");
    const auto other = disk / (streamed ? "stream-other.csv" : "whole-other.csv");
    write_file(target, old);
    fs::create_hard_link(target, other);
    const auto names = bwtest::names_in(disk.path());
    std::optional<common::Replacement> copy;
    if (streamed) {
      auto begun = common::Replacement::begin(walked(target));
      ASSERT_TRUE(begun) << begun.error().message();
      copy.emplace(std::move(*begun));
      ASSERT_EQ(common::write_all(copy->fd(), fresh), 0);
    }
    std::expected<void, common::ReplaceError> written;
    {
      FileSizeLimit limit(kLimit);
      ASSERT_TRUE(limit.set());
      written = streamed ? copy->commit(common::kWorkerLockWait)
                         : common::replace_file(walked(target), fresh, common::kWorkerLockWait);
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "File too large (os error 27)");
    for (const auto& name : {target, other}) {
      const auto now = read_file(name);
      EXPECT_TRUE(now == old) << name << ": " << now.size() << " bytes, " << std::count(now.begin(), now.end(), 'n')
                              << " of them new";
    }
    EXPECT_EQ(bwtest::names_in(disk.path()), names) << "a copy was left";
  }
}

// Another process may keep a lock on the file for ever, even one of a user who may only read it: an in-place write
// (a file with a second name) waits for it as long as its caller says, then fails with the file as it was, and a lock
// let go while it waits lets it through. The holder lets go by itself well before the longer wait ends but long after
// the window's: a write that waits longer than it is told then gets the file, which shows.
TEST(ReplaceFile, AnInPlaceWriteWaitsForALockedFileAsLongAsItsCallerSays) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::chrono::milliseconds wait;
    bool streamed;  // through a Replacement's commit, else replace_file
    bool let_go;    // the lock is let go while the write pauses between two tries
  };
  const Case cases[] = {
      {"no wait", 0ms, false, false},
      {"the window's wait", common::kWindowLockWait, false, false},
      {"the window's wait, at commit", common::kWindowLockWait, true, false},
      {"the long wait, the lock let go meanwhile", common::kWorkerLockWait, false, true},
      {"the long wait, the lock let go meanwhile, at commit", common::kWorkerLockWait, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto target = dir / "shared.csv";
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    fs::create_hard_link(target, dir / "other-name.csv");
    const auto names = bwtest::names_in(dir.path());
    std::optional<common::Replacement> copy;
    if (c.streamed) {
      auto begun = common::Replacement::begin(walked(target));
      ASSERT_TRUE(begun) << begun.error().message();
      ASSERT_EQ(common::write_all(begun->fd(), "new"), 0);
      copy.emplace(std::move(*begun));
    }
    bwtest::LockHolder holder(target, 10s);
    ASSERT_TRUE(holder.took()) << "the reader could not lock the file";

    std::promise<pid_t> writer;
    auto written = std::async(std::launch::async, [&] {
      writer.set_value(::gettid());
      return copy ? copy->commit(c.wait) : common::replace_file(walked(target), "new", c.wait);
    });
    bool held = true;  // the holder kept the lock until let go here, not by its own bound
    if (c.let_go) {
      // Let go once the write pauses after a try that found the file locked.
      const pid_t tid = writer.get_future().get();
      while (!bwtest::pausing(tid) && written.wait_for(0s) != std::future_status::ready) {
      }
      held = holder.let_go();
    }
    const auto result = written.get();
    if (!c.let_go) held = holder.let_go();
    EXPECT_TRUE(held) << "the holder's bound ran out: the write waited longer than it was told";
    if (c.let_go) {
      EXPECT_TRUE(result) << result.error().message();
      EXPECT_EQ(read_file(target), "new");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "Another program keeps this file locked; it was not written");
      EXPECT_EQ(read_file(target), "old");
    }
    EXPECT_EQ(read_file(dir / "other-name.csv"), read_file(target));
    EXPECT_EQ(bwtest::names_in(dir.path()), names) << "a copy was left";
  }
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "support/test_host.hpp"
#include "workspace/fs_search.hpp"
#include "workspace/fs_watch.hpp"

namespace {

namespace fs = std::filesystem;
using bwjson::json;
using bwtest::TempDir;
using bwtest::write_file;
using Clock = std::chrono::steady_clock;
using Dirs = std::vector<std::string>;

// Every "fs://changed" payload so far, with the time it was first seen by the poll.
struct Seen {
  Dirs dirs;
  Clock::time_point at;
};

// Rebuilds the list from all recorded shell events on each call, keeping their order, so a result
// is a snapshot that later announcements do not alter.
std::vector<Dirs> changed(const bwtest::TestHost& host) {
  std::vector<Dirs> out;
  for (const auto& [name, payload] : host.shell().events())
    if (name == "fs://changed") out.push_back(payload.get<Dirs>());
  return out;
}

// Waits until at least `count` announcements came; the bound only ends a wait that would never end.
std::vector<Dirs> wait_changed(const bwtest::TestHost& host, std::size_t count) {
  // Reaching the deadline is not reported here: the shorter list is returned, and the caller's
  // check of its size is what fails.
  auto until = Clock::now() + std::chrono::seconds(60);
  while (changed(host).size() < count && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The events are read afresh, so the result can hold more than `count` entries if another
  // announcement came meanwhile.
  return changed(host);
}

// ASSERT_TRUE returns from this helper alone, not from the test that called it, so after a failed
// call the test still runs on to its own checks.
void watch(bwtest::TestHost& host, const std::string& path) {
  auto r = host.call("watch_folder", {{"path", path}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, nullptr);
}

void touch(const fs::path& p) { write_file(p, ""); }

// The real inotify instance with faults added on request.
struct Faults {
  // Taken by the read that acts on it, so setting it once gives one overflow record.
  std::atomic<bool> overflow{false};  // the next read starts with a queue-overflow record
  // Zero means no fault. The value is a positive errno such as ENOSPC; add_watch hands it back
  // negated.
  std::atomic<int> add_error{0};      // every add_watch fails with this errno
  // A plain string without a lock, so it has to be set before the thread that calls watch_folder
  // starts. Empty means that no path is held up.
  std::string slow_root;              // add_watch of this path waits for `release`
  std::atomic<bool> slow_entered{false};  // an add_watch of slow_root has begun waiting
  std::atomic<bool> release{false};
  std::atomic<int> opened{0};  // inotify instances made
  std::atomic<int> closed{0};  // of them closed again: their forwarding thread has delivered its last burst
  std::atomic<int> reads{0};   // reads that returned records
};

// Owned by the watch that opened it, while the Faults it writes to are shared with the test. The
// counters therefore stay valid whichever of the two ends first.
class FaultyKernel final : public fs_watch::Kernel {
 public:
  FaultyKernel(std::unique_ptr<fs_watch::Kernel> real, std::shared_ptr<Faults> faults)
      : real_(std::move(real)), faults_(std::move(faults)) {
    ++faults_->opened;
  }
  ~FaultyKernel() override {
    // The real instance is destroyed before the count goes up, so whoever sees the new `closed`
    // value knows that the inotify instance is already gone. The default member destruction would
    // come after the count.
    real_.reset();
    ++faults_->closed;
  }
  int fd() const override { return real_->fd(); }
  int add_watch(const std::string& path, std::uint32_t mask) override {
    // Checked before the slow path and before the real call, so a failing add_watch leaves nothing
    // registered in the kernel.
    if (int e = faults_->add_error.load()) return -e;
    // The path must match in full, so the root itself is held up and its subfolders are not.
    if (!faults_->slow_root.empty() && path == faults_->slow_root) {
      // Set before the wait begins: the test uses it to know that this call is under way and can
      // safely be overtaken by a later one.
      faults_->slow_entered = true;
      while (!faults_->release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return real_->add_watch(path, mask);
  }
  void rm_watch(int wd) override { real_->rm_watch(wd); }
  long read(char* buf, std::size_t size) override {
    long pre = 0;
    // The exchange reads and clears the flag in one step, so two reads cannot both report the same
    // overflow.
    if (faults_->overflow.exchange(false)) {
      inotify_event ev{};
      // inotify reports a queue overflow with a watch descriptor of -1, as the record belongs to
      // no single watch. The zeroed `len` says that no name follows.
      ev.wd = -1;
      ev.mask = IN_Q_OVERFLOW;
      // Copied bytewise because `buf` is a plain char buffer with no alignment promised for an
      // inotify_event.
      std::memcpy(buf, &ev, sizeof ev);
      pre = sizeof ev;
    }
    // Real records are placed right behind the made-up one and the room is reduced to match. With
    // a 16-byte overflow record and 32 bytes of real records, the caller gets 48 bytes to walk
    // through.
    long n = real_->read(buf + pre, size - pre);
    if (n < 0) return n;
    // Counts a read that carried at least one record, real or made up; a read that returned
    // nothing does not count as the watcher having seen a change.
    if (n + pre > 0) ++faults_->reads;
    return n + pre;
  }

 private:
  std::unique_ptr<fs_watch::Kernel> real_;
  std::shared_ptr<Faults> faults_;
};

// Replaces the function with which the watch state opens its kernel, under that state's mutex. A
// watch that was opened earlier keeps its own kernel and is not counted.
std::shared_ptr<Faults> inject_faults(bwtest::TestHost& host) {
  auto faults = std::make_shared<Faults>();
  auto& state = host.app().state->watch;
  std::lock_guard lock(state.mutex);
  state.open = [faults]() -> std::expected<std::unique_ptr<fs_watch::Kernel>, int> {
    auto real = fs_watch::open_inotify();
    // A failed open is passed on before a FaultyKernel exists, so `opened` does not rise and
    // wait_running has nothing to wait for.
    if (!real) return std::unexpected(real.error());
    return std::make_unique<FaultyKernel>(std::move(*real), faults);
  };
  return faults;
}

// Waits until at most `running` watches are left; the others have delivered their last burst.
bool wait_running(const Faults& faults, int running) {
  auto until = Clock::now() + std::chrono::seconds(60);
  // With two watches opened and one closed, 2 - 1 = 1, which satisfies `running` = 1 but not 0. If
  // none was opened, the wait ends at once.
  while (faults.opened.load() - faults.closed.load() > running) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every announcement there will be: the watch is ended and its last burst waited for.
std::vector<Dirs> all_changed(bwtest::TestHost& host, const Faults& faults) {
  EXPECT_TRUE(host.call("unwatch_folder"));
  // The unwatch answer does not mean that the thread has finished, hence this wait before the
  // events are read. EXPECT is used because ASSERT cannot return from a function with a result.
  EXPECT_TRUE(wait_running(faults, 0)) << "a watch is still running";
  return changed(host);
}

struct ChangeCase {
  const char* what;
  std::function<void(const fs::path&)> before;  // the tree before the watch starts
  std::function<void(const fs::path&)> act;     // done while watched
  Dirs expected;                                // relative to the root; "." is the root itself
};

// Each row gets a fresh host and folder, and its whole change must arrive as one announcement. The
// folders are compared as an ordered list, so the order in `expected` matters.
TEST(FsWatch, AnnouncesTheFoldersWhoseEntriesChanged) {
  auto none = [](const fs::path&) {};
  auto with_sub = [](const fs::path& r) {
    fs::create_directory(r / "sub");
    touch(r / "sub" / "f.txt");
    touch(r / "data.txt");
  };
  const std::vector<ChangeCase> cases = {
      {"a file created in the root", none, [](const fs::path& r) { touch(r / "new.txt"); }, {"."}},
      {"a file created in a subfolder", with_sub, [](const fs::path& r) { touch(r / "sub" / "g.txt"); }, {"sub"}},
      {"a file deleted", with_sub, [](const fs::path& r) { fs::remove(r / "data.txt"); }, {"."}},
      {"a file moved between folders, both in event order", with_sub,
       [](const fs::path& r) { fs::rename(r / "sub" / "f.txt", r / "f.txt"); }, {"sub", "."}},
      {"a folder removed with its contents", with_sub, [](const fs::path& r) { fs::remove_all(r / "sub"); },
       {"sub", "."}},
      {"mkdir -p: every new folder, and what was created in it at once", none,
       [](const fs::path& r) {
         // The folders are made in one go, so "b", "c" and the file may exist before the watcher
         // has had time to watch "a". Each level must be announced all the same.
         fs::create_directories(r / "a" / "b" / "c");
         touch(r / "a" / "b" / "c" / "x.txt");
       },
       {".", "a", "a/b", "a/b/c"}},
      {"a backslash is part of a name", none, [](const fs::path& r) { touch(r / "a\\b.txt"); }, {"."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TestHost host;
    auto faults = inject_faults(host);
    TempDir dir;
    c.before(dir.path());
    watch(host, dir.path().string());
    c.act(dir.path());
    // Waiting here lets the burst end by itself; all_changed then ends the watch and would bring
    // to light a second, unwanted announcement.
    wait_changed(host, 1);
    auto got = all_changed(host, *faults);
    Dirs want;
    for (const auto& rel : c.expected) want.push_back(rel == std::string(".") ? dir.path().string() : (dir / rel).string());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
  }
}

// The file exists before the watch starts, so the three steps alter its data, mode and time but no
// folder's entries. An empty result means something because all_changed waits for the watch to end
// first.
TEST(FsWatch, DataAndMetadataChangesAnnounceNothing) {
  bwtest::TestHost host;
  auto faults = inject_faults(host);
  TempDir dir;
  touch(dir / "f.txt");
  watch(host, dir.path().string());
  write_file(dir / "f.txt", "new contents");
  fs::permissions(dir / "f.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::last_write_time(dir / "f.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_TRUE(all_changed(host, *faults).empty());
}

TEST(FsWatch, TenFilesWithin100MsGiveOneAnnouncement) {
  // A busy machine may stall the writer past the quiet time between two files; such a try proves nothing and is
  // made again.
  for (int attempt = 1;; ++attempt) {
    bwtest::TestHost host;
    auto faults = inject_faults(host);
    TempDir dir;
    watch(host, dir.path().string());
    auto first = Clock::now(), last = first;
    bool kept_pace = true;
    for (int i = 0; i < 10; ++i) {
      touch(dir / ("f" + std::to_string(i)));
      auto now = Clock::now();
      // Half the quiet time leaves room for delays between this clock reading and the event
      // reaching the watcher. The gap measured covers both the sleep and the file's creation.
      kept_pace = kept_pace && now - last < fs_watch::kQuiet / 2;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The whole run must also stay well below the longest burst, or the watcher could rightly cut
    // it in two.
    kept_pace = kept_pace && last - first < fs_watch::kLongest / 2;
    wait_changed(host, 1);
    auto got = all_changed(host, *faults);
    // Tries 1 to 19 are repeated if the pace was lost, each with a new host and folder. The 20th
    // falls through to the assertion, so a machine that is too slow fails the test instead of
    // looping forever.
    if (!kept_pace && attempt < 20) continue;
    ASSERT_TRUE(kept_pace) << "the writer never kept pace";
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Dirs{dir.path().string()});
    break;
  }
}

TEST(FsWatch, ChangesWithoutAPauseAreStillAnnouncedAtMostASecondApart) {
  bwtest::TestHost host;
  TempDir dir;
  watch(host, dir.path().string());
  std::atomic<bool> done{false};
  // Hands the time of the first write from the writer to the test thread. It is set for i = 0
  // alone, as a second set_value would throw.
  std::promise<Clock::time_point> first_write;
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      if (i == 0) first_write.set_value(Clock::now());
      touch(dir / ("f" + std::to_string(i % 50)));
      // Names repeat every 50 writes, so the files are removed once f49 is made. At i = 50, f0 is
      // again a new entry and not a rewrite, which would announce nothing.
      if (i % 50 == 49)
        for (int k = 0; k < 50; ++k) fs::remove(dir / ("f" + std::to_string(k)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Three announcements while the writes go on; the bound only ends a wait that would never end.
  std::vector<Clock::time_point> times;
  auto start = first_write.get_future().get();
  std::size_t count = 0;
  while (times.size() < 3 && Clock::now() - start < std::chrono::seconds(60)) {
    // Two announcements between polls are recorded as one time, so the gaps measured are between
    // sightings, not between the events themselves.
    auto n = changed(host).size();
    if (n > count) {
      count = n;
      times.push_back(Clock::now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The writer is stopped and joined before the assertions: an ASSERT that returned with the
  // thread still joinable would end the whole program.
  done = true;
  writer.join();
  // A burst is cut a second after its first change; the margin is for a busy machine's late wake-ups.
  const auto bound = 2 * fs_watch::kLongest;
  ASSERT_GE(times.size(), 3u);
  EXPECT_LT(times.front() - start, bound);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i] - times[i - 1], bound);
}

TEST(FsWatch, ARenamedFolderIsFollowedWithItsSubtree) {
  bwtest::TestHost host;
  auto faults = inject_faults(host);
  TempDir dir;
  fs::create_directories(dir / "old" / "inner");
  watch(host, dir.path().string());
  fs::rename(dir / "old", dir / "new");
  // The rename must be announced before the next file is made; otherwise both changes could share
  // one burst and there would be no second announcement to look at.
  ASSERT_EQ(wait_changed(host, 1).size(), 1u);
  touch(dir / "new" / "inner" / "x.txt");
  wait_changed(host, 2);
  auto got = all_changed(host, *faults);
  ASSERT_EQ(got.size(), 2u);
  // The one path expected is under "new": the watch on "inner", two levels down, has to report the
  // folder's present name, not the one it had when the watch was set.
  EXPECT_EQ(got[1], Dirs{(dir / "new" / "inner").string()});
}

TEST(FsWatch, AFolderMovedOutIsNoLongerWatched) {
  bwtest::TestHost host;
  auto faults = inject_faults(host);
  TempDir dir, outside;
  fs::create_directories(dir / "sub");
  watch(host, dir.path().string());
  fs::rename(dir / "sub", outside / "sub");
  ASSERT_EQ(wait_changed(host, 1).size(), 1u);
  // By now the move has been handled, so a second announcement could only come from a watch still
  // kept on the moved folder.
  touch(outside / "sub" / "x.txt");
  EXPECT_EQ(all_changed(host, *faults).size(), 1u);
}

TEST(FsWatch, TheRootsOwnRemovalOrMoveIsAnnouncedAsItsParent) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "deleted");
    bwtest::TestHost host;
    auto faults = inject_faults(host);
    TempDir dir;
    fs::create_directories(dir / "root" / "sub");
    watch(host, (dir / "root").string());
    if (move) fs::rename(dir / "root", dir / "elsewhere");
    else fs::remove_all(dir / "root");
    wait_changed(host, 1);
    auto got = all_changed(host, *faults);
    ASSERT_EQ(got.size(), 1u);
    // Other folders may be named before it, such as those emptied by remove_all, so just the last
    // entry is checked.
    EXPECT_EQ(got[0].back(), dir.path().string());
  }
}

TEST(FsWatch, PathsAreSpelledAsTheRootWasGiven) {
  struct Case {
    const char* what;
    bool link;
    const char* suffix;
  };
  for (const Case& c : {Case{"a symlinked root", true, ""}, Case{"a root with a trailing slash", false, "/"}}) {
    SCOPED_TRACE(c.what);
    bwtest::TestHost host;
    auto faults = inject_faults(host);
    TempDir dir;
    fs::create_directories(dir / "real" / "sub");
    fs::path root = dir / "real";
    if (c.link) {
      fs::create_directory_symlink(dir / "real", dir / "link");
      root = dir / "link";
    }
    // The suffix is added to the string, so the trailing slash reaches watch_folder as typed and
    // is expected back in the root's announced path.
    std::string given = root.string() + c.suffix;
    watch(host, given);
    touch(dir / "real" / "a.txt");
    touch(dir / "real" / "sub" / "b.txt");
    wait_changed(host, 1);
    auto got = all_changed(host, *faults);
    ASSERT_EQ(got.size(), 1u);
    // The spelling expected for the subfolder is taken from list_dir for the same given path, so
    // the two commands must agree on it to the letter.
    auto listed = host.call("list_dir", {{"path", given}});
    ASSERT_TRUE(listed);
    std::string sub_path;
    for (const auto& e : *listed)
      if (e["name"] == "sub") sub_path = e["path"];
    EXPECT_EQ(got[0], (Dirs{given, sub_path}));
  }
}

TEST(FsWatch, WatchingTheSamePathTwiceKeepsOneWatch) {
  bwtest::TestHost host;
  auto faults = inject_faults(host);
  TempDir dir;
  watch(host, dir.path().string());
  watch(host, dir.path().string());
  touch(dir / "a.txt");
  wait_changed(host, 1);
  // Two watches on the folder would each announce the one new file, giving 2 here.
  EXPECT_EQ(all_changed(host, *faults).size(), 1u);
}

TEST(FsWatch, AnotherPathReplacesTheWatchAndUnwatchStopsIt) {
  bwtest::TestHost host;
  auto faults = inject_faults(host);
  TempDir first, second;
  watch(host, first.path().string());
  watch(host, second.path().string());
  // The old watch's stop is taken without waiting for it: its thread is waited for here.
  ASSERT_TRUE(wait_running(*faults, 1)) << "the first watch is still running";
  touch(first / "a.txt");
  touch(second / "b.txt");
  auto got = wait_changed(host, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Dirs{second.path().string()});

  auto r = host.call("unwatch_folder");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  ASSERT_TRUE(wait_running(*faults, 0)) << "the watch is still running";
  touch(second / "c.txt");
  // Read without waiting, which is sound because no watch is left to deliver anything; the one
  // entry is the earlier announcement for b.txt.
  EXPECT_EQ(changed(host).size(), 1u);
  EXPECT_TRUE(host.call("unwatch_folder"));  // with no watch
}

TEST(FsWatch, TheLastCallWinsWhenAnEarlierWatchIsBuiltLater) {
  struct Case {
    const char* what;
    bool unwatch;  // the later call is unwatch_folder rather than a watch of another folder
  };
  for (const Case& c : {Case{"another folder", false}, Case{"unwatch", true}}) {
    SCOPED_TRACE(c.what);
    bwtest::TestHost host;
    auto faults = inject_faults(host);
    TempDir slow, fast;
    faults->slow_root = slow.path().string();
    // Run on its own thread because the call stays inside add_watch until `release` is set, while
    // this thread makes the later call.
    std::thread first([&] { EXPECT_TRUE(host.call("watch_folder", {{"path", slow.path().string()}})); });
    // However the case ends, the first call is let go and waited for.
    struct LetGo {
      Faults& faults;
      std::thread& first;
      ~LetGo() {
        // Release comes before join, as the thread cannot finish while add_watch waits. This
        // object is declared after `first` and so is destroyed before it, which also covers an
        // ASSERT that leaves the test early.
        faults.release = true;
        if (first.joinable()) first.join();
      }
    } let_go{*faults, first};
    // The first call is the earlier one once it is building its watch.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!faults->slow_entered && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(faults->slow_entered) << "the first watch never reached its folder";
    if (c.unwatch) ASSERT_TRUE(host.call("unwatch_folder"));
    else watch(host, fast.path().string());
    faults->release = true;
    first.join();
    // After unwatch no watch may be left; after the other folder's watch exactly that one may. The
    // slow watch must be gone before the files are made, or its late end could not be told from
    // its still running.
    ASSERT_TRUE(wait_running(*faults, c.unwatch ? 0 : 1)) << "an earlier watch is still running";
    touch(slow / "a.txt");
    touch(fast / "b.txt");
    // A count of 0 returns at once, so for the unwatch case the proof that nothing was announced
    // comes from all_changed.
    wait_changed(host, c.unwatch ? 0 : 1);
    auto got = all_changed(host, *faults);
    if (c.unwatch) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], Dirs{fast.path().string()});
    }
  }
}

TEST(FsWatch, UnwatchDuringABurstStillDeliversIt) {
  bwtest::TestHost host;
  auto faults = inject_faults(host);
  TempDir dir;
  watch(host, dir.path().string());
  touch(dir / "a.txt");
  // The watcher holds the change in its burst.
  auto until = Clock::now() + std::chrono::seconds(60);
  while (faults->reads.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Without a read that returned records, the unwatch could overtake the change, and the test
  // would not reach the state it is about.
  ASSERT_GT(faults->reads.load(), 0) << "the watcher never read the change";
  ASSERT_TRUE(host.call("unwatch_folder"));
  // Calls unwatch_folder a second time, which succeeds with no watch, and then waits for the burst
  // that the first call left to be delivered.
  auto got = all_changed(host, *faults);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Dirs{dir.path().string()});
}

TEST(FsWatch, TheIndexIsRefreshedBeforeThePageHears) {
  bwtest::TestHost host;
  TempDir dir;
  touch(dir / "old.txt");
  auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    // The empty query is repeated until the answer no longer says "indexing", so that an index
    // without needle.txt exists before the watch starts.
    auto r = host.call("search_paths", {{"root", dir.path().string()}, {"query", ""}, {"limit", 10}});
    ASSERT_TRUE(r);
    if (!(*r)["indexing"].get<bool>() || Clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  watch(host, dir.path().string());
  touch(dir / "needle.txt");
  wait_changed(host, 1);
  // Searched once, without polling: by the time the announcement is visible, the index must
  // already hold the new file.
  auto r = host.call("search_paths", {{"root", dir.path().string()}, {"query", "needle"}, {"limit", 10}});
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["hits"].size(), 1u);
  EXPECT_EQ((*r)["hits"][0]["path"], (dir / "needle.txt").string());
}

TEST(FsWatch, AnOverflowRescansDropsTheIndexAndAnnouncesEveryFolder) {
  bwtest::TestHost host;
  auto faults = inject_faults(host);
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  // Makes the search state take up this root first, so that the later check for a missing index
  // has something to be about.
  ASSERT_TRUE(host.call("search_paths", {{"root", dir.path().string()}, {"query", ""}, {"limit", 10}}));
  watch(host, dir.path().string());
  // Set once the watch is up, so the read that brings the record for "fresh" begins with the
  // overflow record.
  faults->overflow = true;
  fs::create_directory(dir / "a" / "fresh");
  auto got = wait_changed(host, 1);
  ASSERT_EQ(got.size(), 1u);
  Dirs dirs = got[0];
  // Sorted on both sides because the order in which a rescan lists the folders is not part of what
  // is tested.
  std::sort(dirs.begin(), dirs.end());
  Dirs want = {dir.path().string(), (dir / "a").string(), (dir / "a" / "b").string(), (dir / "a" / "fresh").string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dirs, want);
  {
    // Looked at directly under its mutex, and not through search_paths, which would itself work on
    // the index.
    auto& s = *host.app().state->search.shared;
    std::lock_guard lock(s.mutex);
    EXPECT_FALSE(s.index.has_value());
  }
  // The folder found by the rescan is watched.
  touch(dir / "a" / "fresh" / "x.txt");
  wait_changed(host, 2);
  got = all_changed(host, *faults);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Dirs{(dir / "a" / "fresh").string()});
}

TEST(FsWatch, AWatchThatCannotBeSetUpFailsClearlyAndLeavesNothingWatched) {
  TempDir dir;
  touch(dir / "file.txt");
  struct Case {
    const char* what;
    std::string path;
    int add_error;
    std::string message;
  };
  // The limit row names a good folder and fails through the injected ENOSPC; the other rows fail
  // because of the path itself. The NUL is built with std::string(1, '\0') so that it stays inside
  // the path, where a C string would end at it.
  const std::vector<Case> cases = {
      {"a missing folder", (dir / "missing").string(), 0,
       "Cannot watch " + (dir / "missing").string() + ": No such file or directory (os error 2)"},
      {"a file", (dir / "file.txt").string(), 0,
       "Cannot watch " + (dir / "file.txt").string() + ": Not a directory (os error 20)"},
      {"the watch limit", dir.path().string(), ENOSPC,
       "Cannot watch " + dir.path().string() +
           ": the system's limit of folder watches is reached (fs.inotify.max_user_watches)"},
      {"a NUL byte", dir.path().string() + std::string(1, '\0') + "x", 0,
       "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TestHost host;
    auto faults = inject_faults(host);
    TempDir watched;
    watch(host, watched.path().string());
    // Set after the first watch is in place, so that the second call alone meets the error.
    faults->add_error = c.add_error;
    auto r = host.call("watch_folder", {{"path", c.path}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    // The earlier watch's stop is taken without waiting for it: its thread is waited for here.
    ASSERT_TRUE(wait_running(*faults, 0)) << "a watch is still running";
    touch(watched / "a.txt");
    // The failed call must also have ended the earlier watch: a file made in its folder afterwards
    // is not announced.
    EXPECT_TRUE(changed(host).empty());
  }
}

}  // namespace

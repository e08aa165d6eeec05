#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <future>
#include <map>
#include <optional>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <utility>
#include <unistd.h>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "common/tree_search.hpp"
#include "data/data_fixture.hpp"
#include "shell/shell.hpp"
#include "store/store.hpp"
#include "support/file_access.hpp"
#include "support/host_process.hpp"
#include "support/small_disk.hpp"
#include "support/syscall_trap.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using bwjson::json;
using bwtest::read_file;
using bwtest::names_in;
using bwtest::TempDir;
using bwtest::write_file;

// Every entry below the folder, links not followed, with its kind and content: equal snapshots show that nothing
// was touched.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = e.path().lexically_relative(root).string();
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "folder";
    else out[rel] = read_file(e.path());
  }
  return out;
}

// Runs the test with the working folder set to a fixture folder, so relative paths land there.
struct WorkingFolder {
  fs::path before = fs::current_path();
  explicit WorkingFolder(const fs::path& p) { fs::current_path(p); }
  ~WorkingFolder() { fs::current_path(before); }
};

// A mount made for the test and undone at its end: a bind mount of a file or folder, a small tmpfs, or an overlay.
struct Mount {
  fs::path at;
  bool made = false;
  Mount(const fs::path& source, const fs::path& target) : at(target) {
    made = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  explicit Mount(const fs::path& target) : at(target) {
    made = ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=256k,mode=0777") == 0;
  }
  Mount(const fs::path& lower, const fs::path& upper, const fs::path& work, const fs::path& target)
      : Mount(Options{"lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string()},
              target) {}
  // An overlay with its options as they stand (as mount(8) passes them: a relative path from the working folder).
  struct Options {
    std::string text;
  };
  Mount(const Options& overlay, const fs::path& target) : at(target) {
    made = ::mount("overlay", target.c_str(), "overlay", 0, overlay.text.c_str()) == 0;
  }
  Mount(Mount&& other) noexcept : at(std::move(other.at)), made(std::exchange(other.made, false)) {}
  Mount& operator=(Mount&&) = delete;
  ~Mount() {
    if (made) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// The message of a failure, whether the plain text of most commands or write_text_file's tagged object.
std::string failure_text(const bwtest::Answer& r) {
  if (r) return "(succeeded)";
  return r.error().is_object() ? r.error().value("message", r.error().dump()) : r.error().get<std::string>();
}

// Lines numbered by their offset, `size` bytes: a byte out of place, or a block of zeros, shows.
std::string numbered(const std::string& word, std::size_t size) {
  std::string text;
  while (text.size() < size) text += word + " line " + std::to_string(text.size()) + "\n";
  return text.substr(0, size);
}

// A save of the text by the person (a fresh host, as "nobody"), killed at the exit of the first of its calls that may
// change a file after which `kill_now` answers true, as the syscall trap asks it there; its data folder in
// `data_home` where one is given. The report says
// not_traced, with why, where the host could not be started or made idle.
struct KilledSave {
  json answer;
  bwtest::TrapReport report;
};
KilledSave save_killed_when(const fs::path& file, const std::string& text, const std::function<bool()>& kill_now,
                            const std::optional<fs::path>& data_home = std::nullopt) {
  KilledSave out;
  TempDir fresh;
  const fs::path xdg = data_home ? *data_home : fresh.path();
  bwtest::give_to_nobody(xdg);
  bwtest::LiveHost host(xdg, {.as_nobody = true});
  // Idle before the trap is armed.
  if (!host.send(1, "list_dir", {{"path", file.parent_path().string()}}) ||
      !host.answer(1, std::chrono::seconds(120)).contains("ok")) {
    out.report = {.end = bwtest::TrapReport::End::not_traced, .error = "the host did not answer: " + host.start_failure()};
    return out;
  }
  bwtest::SyscallTrap trap(host.pid(), bwtest::KillAfterChange{[&](const bwtest::Syscall&) { return kill_now(); }});
  if (host.send(2, "write_text_file", {{"path", file.string()}, {"contents", text}, {"encoding", "UTF-8"}}))
    out.answer = host.answer(2, std::chrono::seconds(120));
  out.report = trap.finish();
  return out;
}

// Saves the text through the host, as the explorer does: the answer is write_text_file's "io" failure with the
// message `error`, or success where there is none.
void expect_save(const fs::path& xdg, const fs::path& path, const std::string& contents, const char* error,
                 bool as_nobody, const std::string& what) {
  json command = {{"cmd", "write_text_file"},
                  {"args", {{"path", path.string()}, {"contents", contents}, {"encoding", "UTF-8"}}}};
  auto run = bwtest::run_host_process(xdg, {command}, {.as_nobody = as_nobody});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  const auto& answer = run.answers[0];
  if (error) {
    EXPECT_EQ(answer.value("err", json()).dump(), json({{"kind", "io"}, {"message", error}}).dump())
        << what << ": " << answer.dump();
  } else {
    EXPECT_TRUE(answer.contains("ok")) << what << ": " << answer.dump();
  }
}

TEST(FsBrowser, ListsFoldersFirstThenByLowerCasedName) {
  bwtest::TestHost host;
  TempDir dir;
  write_file(dir / "b.txt", "");
  write_file(dir / "A.txt", "");
  write_file(dir / ".hidden", "");
  fs::create_directory(dir / "Zeta");
  fs::create_directory(dir / "alpha");
  fs::create_directory_symlink(dir / "Zeta", dir / "link");
  write_file(dir / std::string("bad\xff.txt"), "");

  auto r = host.call("list_dir", {{"path", dir.path().string()}});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (const auto& e : *r) names.push_back(e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha/", "Zeta/", ".hidden", "A.txt", "b.txt", "bad\xef\xbf\xbd.txt", "link"}));
  EXPECT_EQ((*r)[0].dump(), R"({"name":"alpha","path":")" + (dir / "alpha").string() + R"(","isDir":true})");

  auto file = host.call("list_dir", {{"path", (dir / "b.txt").string()}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Not a directory (os error 20)");
}

TEST(FsBrowser, CreateRenameDeleteRefuseToOverwrite) {
  bwtest::TestHost host;
  TempDir dir;
  auto p = [&](const char* n) { return (dir / n).string(); };
  write_file(dir / "keep.txt", "kept");

  struct Case {
    const char* cmd;
    json args;
    const char* error;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"create_file", {{"path", p("keep.txt")}}, "A file or folder with that name already exists"},
      {"create_file", {{"path", p("new.sql")}}, nullptr},
      {"create_dir", {{"path", p("keep.txt")}}, "A file or folder with that name already exists"},
      {"create_dir", {{"path", p("a/b/c")}}, "No such file or directory (os error 2)"},
      {"create_dir", {{"path", p("folder")}}, nullptr},
      {"rename_path", {{"from", p("new.sql")}, {"to", p("keep.txt")}}, "A file or folder with that name already exists"},
      {"rename_path", {{"from", p("new.sql")}, {"to", p("folder/moved.sql")}}, nullptr},
      {"delete_path", {{"path", p("folder")}, {"isDir", false}}, "Is a directory (os error 21)"},
      {"delete_path", {{"path", p("keep.txt")}, {"isDir", true}}, "Not a directory (os error 20)"},
      {"delete_path", {{"path", p("folder")}, {"isDir", true}}, nullptr},
      {"delete_path", {{"path", p("missing")}, {"isDir", false}}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = host.call(c.cmd, c.args);
    if (c.error) {
      ASSERT_FALSE(r) << c.cmd << " " << c.args.dump();
      EXPECT_EQ(r.error(), c.error) << c.cmd << " " << c.args.dump();
    } else {
      EXPECT_TRUE(r) << c.cmd << " " << c.args.dump() << ": " << r.error().dump();
    }
  }
  EXPECT_EQ(read_file(dir / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "new.sql"));
}

TEST(FsBrowser, TextFilesRoundTripInTheirOwnEncoding) {
  bwtest::TestHost host;
  TempDir dir;
  auto path = (dir / "t.sql").string();

  struct Case {
    const char* contents;
    const char* encoding;
    std::string bytes;
  };
  const Case cases[] = {
      {"", "UTF-16LE", "\xff\xfe"},
      {"caf\xc3\xa9", "windows-1252", "caf\xe9"},
      {"a\xe2\x82\xac", "iso-8859-1", "a\x80"},
      {"select 1", "UTF-8", "select 1"},
  };
  for (const auto& c : cases) {
    auto w = host.call("write_text_file", {{"path", path}, {"contents", c.contents}, {"encoding", c.encoding}});
    ASSERT_TRUE(w) << c.encoding << ": " << w.error().dump();
    EXPECT_EQ(read_file(path), c.bytes) << c.encoding;
  }

  write_file(path, "caf\xe9 cr\xe8me br\xfbl\xe9" "e");
  auto r = host.call("read_text_file", {{"path", path}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["text"], "caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65");
  auto back = host.call("write_text_file",
                        {{"path", path}, {"contents", (*r)["text"]}, {"encoding", (*r)["encoding"]}});
  ASSERT_TRUE(back);
  EXPECT_EQ(read_file(path), "caf\xe9 cr\xe8me br\xfbl\xe9\x65");

  EXPECT_EQ(host.call("read_text_file", {{"path", (dir / "none").string()}}).error(),
            "No such file or directory (os error 2)");
}

TEST(FsBrowser, WriteFailuresAreTaggedObjects) {
  bwtest::TestHost host;
  TempDir dir;
  auto path = (dir / "t.sql").string();
  write_file(path, "before");

  auto unknown = host.call("write_text_file", {{"path", path}, {"contents", "x"}, {"encoding", "latin-99"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().dump(), R"({"kind":"io","message":"Unknown encoding \"latin-99\""})");

  auto unmappable =
      host.call("write_text_file", {{"path", path}, {"contents", "x \xe2\x82\xac"}, {"encoding", "ISO-8859-2"}});
  ASSERT_FALSE(unmappable);
  EXPECT_EQ(unmappable.error().dump(), R"({"character":"€","encoding":"ISO-8859-2","kind":"unmappable"})");
  EXPECT_EQ(read_file(path), "before");

  auto io = host.call("write_text_file",
                      {{"path", (dir / "no" / "t.sql").string()}, {"contents", "x"}, {"encoding", "UTF-8"}});
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().dump(), R"j({"kind":"io","message":"No such file or directory (os error 2)"})j");
}

TEST(FsBrowser, PathsWithNulAreRefusedBeforeTouchingTheDisk) {
  bwtest::TestHost host;
  TempDir dir;
  write_file(dir / "a", "kept");
  std::string nul = (dir / "a").string() + std::string("\0.txt", 5);
  const std::pair<const char*, json> cases[] = {
      {"list_dir", {{"path", nul}}},
      {"create_file", {{"path", nul}}},
      {"create_dir", {{"path", nul}}},
      {"rename_path", {{"from", (dir / "a").string()}, {"to", nul}}},
      {"rename_path", {{"from", nul}, {"to", (dir / "b").string()}}},
      {"delete_path", {{"path", nul}, {"isDir", false}}},
      {"delete_path", {{"path", nul}, {"isDir", true}}},
      {"delete_path", {{"path", (dir / "a").string() + std::string("/\0", 2)}, {"isDir", true}}},
      {"read_text_file", {{"path", nul}}},
  };
  for (const auto& [cmd, args] : cases) {
    auto r = host.call(cmd, args);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error(), "file name contained an unexpected NUL byte") << cmd;
  }
  auto w = host.call("write_text_file", {{"path", nul}, {"contents", "x"}, {"encoding", "UTF-8"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().dump(), R"({"kind":"io","message":"file name contained an unexpected NUL byte"})");
  EXPECT_EQ(read_file(dir / "a"), "kept");
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(FsBrowser, CreateAndRenameNeverGoThroughWhatIsAlreadyThere) {
  bwtest::TestHost host;
  TempDir dir;
  fs::create_directory(dir / "outside");
  fs::create_symlink(dir / "outside" / "target.txt", dir / "dangling");
  fs::create_directory(dir / "d1");
  fs::create_directory(dir / "d2");
  write_file(dir / "f", "f");
  auto p = [&](const char* n) { return (dir / n).string(); };
  const std::pair<const char*, json> refused[] = {
      {"create_file", {{"path", p("dangling")}}},
      {"create_dir", {{"path", p("dangling")}}},
      {"create_file", {{"path", p("d1")}}},
      {"rename_path", {{"from", p("d1")}, {"to", p("d2")}}},
      {"rename_path", {{"from", p("f")}, {"to", p("dangling")}}},
      {"rename_path", {{"from", p("f")}, {"to", p("f")}}},
  };
  for (const auto& [cmd, args] : refused) {
    auto r = host.call(cmd, args);
    ASSERT_FALSE(r) << cmd << " " << args.dump();
    EXPECT_EQ(r.error(), "A file or folder with that name already exists") << cmd << " " << args.dump();
  }
  EXPECT_FALSE(fs::exists(dir / "outside" / "target.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));

  ASSERT_TRUE(host.call("rename_path", {{"from", p("d1")}, {"to", p("d3")}}));
  EXPECT_TRUE(fs::is_directory(dir / "d3"));
  EXPECT_FALSE(fs::exists(dir / "d1"));
}

TEST(FsBrowser, DeleteNeverFollowsLinksOutOfTheTree) {
  bwtest::TestHost host;
  TempDir dir;
  fs::create_directories(dir / "outside" / "deep");
  write_file(dir / "outside" / "keep.txt", "keep");
  write_file(dir / "outside" / "deep" / "keep2.txt", "keep");
  fs::create_directories(dir / "tree" / "a" / "b");
  write_file(dir / "tree" / "a" / "b" / "x.txt", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "to-outside");
  fs::create_directory_symlink(dir / "outside", dir / "top-link");

  auto link = host.call("delete_path", {{"path", (dir / "top-link").string()}, {"isDir", true}});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "Not a directory (os error 20)");
  ASSERT_TRUE(host.call("delete_path", {{"path", (dir / "tree").string() + "/"}, {"isDir", true}}));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(read_file(dir / "outside" / "deep" / "keep2.txt"), "keep");
}

// A folder inside the tree is swapped with a link to an outside folder over and over while the tree is deleted:
// whatever the walk meets, it must never remove anything outside.
TEST(FsBrowser, DeleteSurvivesALinkSwappedInDuringTheWalk) {
  bwtest::TestHost host;
  TempDir dir;
  fs::create_directory(dir / "outside");
  for (int i = 0; i < 20; ++i) write_file(dir / "outside" / ("keep" + std::to_string(i)), "k");
  for (int round = 0; round < 60; ++round) {
    auto tree = dir / "tree";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int k = 0; k < 32; ++k) {
      auto sub = tree / ("sub" + std::to_string(k)), swap = tree / ("swap" + std::to_string(k));
      fs::create_directories(sub);
      for (int i = 0; i < 2; ++i) write_file(sub / ("f" + std::to_string(i)), "f");
      fs::create_directory_symlink(dir / "outside", swap);
      pairs.emplace_back(sub.string(), swap.string());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop)
        for (const auto& [a, b] : pairs)
          if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    });
    while (swaps < 100) std::this_thread::yield();
    auto r = host.call("delete_path", {{"path", tree.string()}, {"isDir", true}});
    stop = true;
    swapper.join();
    if (!r) {  // the swapper may win a removal; finish the job without it
      std::error_code ec;
      for (const auto& pr : pairs) fs::remove(pr.second, ec);
      ASSERT_TRUE(host.call("delete_path", {{"path", tree.string()}, {"isDir", true}})) << r.error();
    }
    ASSERT_FALSE(fs::exists(tree));
    int kept = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "outside")) ++kept;
    ASSERT_EQ(kept, 20) << "round " << round;
  }
}

TEST(FsBrowser, ReadsAndWritesRefuseWhatIsNotARegularFile) {
  bwtest::TestHost host;
  TempDir dir;
  auto fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto big = (dir / "big.txt").string();
  write_file(big, "");
  fs::resize_file(big, 64 * 1024 * 1024 + 1);
  auto limit = (dir / "limit.txt").string();
  write_file(limit, "");
  fs::resize_file(limit, 64 * 1024 * 1024);

  struct Case {
    const char* what;
    std::string path;
    const char* error;  // nullptr: read succeeds
  };
  const Case reads[] = {
      {"fifo", fifo, "Not a regular file"},
      {"device", "/dev/zero", "Not a regular file"},
      {"folder", dir.path().string(), "Not a regular file"},
      {"over 64 MiB", big, "The file is larger than 64 MiB and cannot be opened"},
      {"exactly 64 MiB", limit, nullptr},
  };
  for (const auto& c : reads) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = host.call("read_text_file", {{"path", c.path}});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
    if (std::string_view(c.what) == "fifo") {
      EXPECT_LT(ms, 10'000);  // an open that waited for a writer would never answer
    }
  }

  auto t0 = std::chrono::steady_clock::now();
  auto w = host.call("write_text_file", {{"path", fifo}, {"contents", "x"}, {"encoding", "UTF-8"}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().dump(), R"({"kind":"io","message":"Not a regular file"})");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(FsBrowser, WriteReplacesTheFileWholeKeepingModeAndLinks) {
  bwtest::TestHost host;
  TempDir dir;
  auto path = dir / "t.sql";
  write_file(path, "old content");
  fs::permissions(path, fs::perms(0640), fs::perm_options::replace);
  fs::create_symlink("t.sql", dir / "link.sql");

  ASSERT_TRUE(host.call("write_text_file", {{"path", (dir / "link.sql").string()}, {"contents", "new"}, {"encoding", "UTF-8"}}));
  EXPECT_TRUE(fs::is_symlink(dir / "link.sql"));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.sql", "t.sql"})) << "no temporary file is left";

  mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(host.call("write_text_file", {{"path", (dir / "fresh.sql").string()}, {"contents", ""}, {"encoding", "UTF-8"}}));
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir / "fresh.sql").permissions()), 0666 & ~mask);
}

// A save keeps what the file is: its owner, group, mode, extended attributes and every name it has. A copy is
// renamed over it only where the copy would be the same file; elsewhere it is written in place. A file the user
// may not write is refused, wherever it lies.
TEST(FsBrowser, WriteKeepsWhatTheFileIs) {
  // Permissions do not bind root: the host runs as "nobody" when the tests run as root.
  bool as_nobody = ::geteuid() == 0;
  if (as_nobody && !bwtest::nobody_ids()) GTEST_SKIP() << "running as root without a user \"nobody\" to switch to";
  TempDir xdg, dir;
  for (const char* folder : {"ro", "rw", "sticky"}) fs::create_directory(dir / folder);
  for (const char* name : {"ro/t.sql", "ro/locked.sql", "ro/linked.sql", "rw/t.sql", "rw/mine-ro.sql", "rw/hard.sql",
                           "rw/group.sql", "rw/attrs.sql", "sticky/mine.sql"})
    write_file(dir / name, "old");
  fs::create_symlink("../ro/linked.sql", dir / "rw" / "link.sql");
  fs::create_hard_link(dir / "rw" / "hard.sql", dir / "rw" / "hard-other.sql");
  bwtest::give_to_nobody(xdg.path());
  bwtest::give_to_nobody(dir.path());
  // Files of another user (root's, when the host runs as "nobody"), writable by everyone, and a sticky folder
  // that everyone may write, as /tmp is.
  if (as_nobody) {
    write_file(dir / "rw" / "roots.sql", "old");
    write_file(dir / "sticky" / "roots.sql", "old");
    fs::permissions(dir / "rw" / "roots.sql", fs::perms(0666), fs::perm_options::replace);
    fs::permissions(dir / "sticky" / "roots.sql", fs::perms(0666), fs::perm_options::replace);
    ASSERT_EQ(::lchown((dir / "sticky").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(::lchown((dir / "rw" / "group.sql").c_str(), bwtest::nobody_ids()->first, 0), 0);
  }
  const bool attrs = ::setxattr((dir / "rw" / "attrs.sql").c_str(), "user.note", "kept", 4, 0) == 0;
  fs::permissions(dir / "ro" / "t.sql", fs::perms(0640), fs::perm_options::replace);
  fs::permissions(dir / "ro" / "locked.sql", fs::perms(0444), fs::perm_options::replace);
  fs::permissions(dir / "rw" / "mine-ro.sql", fs::perms(0444), fs::perm_options::replace);
  fs::permissions(dir / "rw" / "group.sql", fs::perms(0664), fs::perm_options::replace);
  fs::permissions(dir / "ro", fs::perms(0555), fs::perm_options::replace);

  struct Case {
    const char* path;    // below dir; written with "new"
    const char* error;   // nullptr: written
    bool same_inode;     // the old file was overwritten rather than replaced
    bool other_user = false;  // needs a file of another user: only when the host runs as "nobody"
  };
  const char* denied = R"j({"kind":"io","message":"Permission denied (os error 13)"})j";
  const Case cases[] = {
      {"ro/t.sql", nullptr, true},      // no copy can be made in the folder
      {"rw/link.sql", nullptr, true},   // the link's file lies in the read-only folder
      {"rw/t.sql", nullptr, false},     // the user's own file with one name: a synced copy takes its place
      {"ro/n.sql", denied, false},
      {"ro/locked.sql", denied, true},
      {"rw/mine-ro.sql", denied, true},  // read-only, although the folder would let a copy replace it
      {"rw/hard.sql", nullptr, true},    // both names keep showing one file
      {"rw/attrs.sql", nullptr, false},  // its attributes go with the copy
      {"sticky/mine.sql", nullptr, false, true},
      {"rw/group.sql", nullptr, true, true},  // a group the user is not in, which a copy could not have
      {"rw/roots.sql", nullptr, true, true},
      {"sticky/roots.sql", nullptr, true, true},  // a rename over another user's file is refused there
  };
  struct Identity {
    ino_t inode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
  };
  auto identity = [](const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Identity{};
    return Identity{st.st_ino, st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
  };
  std::vector<const Case*> run_cases;
  std::vector<json> commands;
  std::vector<Identity> before;
  for (const auto& c : cases) {
    if (c.other_user && !as_nobody) continue;
    if (std::string_view(c.path) == "rw/attrs.sql" && !attrs) continue;  // the file system keeps no user attributes
    run_cases.push_back(&c);
    commands.push_back({{"cmd", "write_text_file"},
                        {"args", {{"path", (dir / c.path).string()}, {"contents", "new"}, {"encoding", "UTF-8"}}}});
    before.push_back(identity(dir / c.path));
  }
  auto run = bwtest::run_host_process(xdg.path(), commands, {.as_nobody = as_nobody});
  fs::permissions(dir / "ro", fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(run.finished) << run.stderr_text;

  for (std::size_t i = 0; i < run_cases.size(); ++i) {
    const auto& c = *run_cases[i];
    const auto& answer = run.answers[static_cast<int>(i)];
    auto path = dir / c.path;
    const auto after = identity(path);
    if (c.error) {
      EXPECT_EQ(answer.value("err", json()).dump(), c.error) << c.path << ": " << answer.dump();
      EXPECT_EQ(fs::exists(path), before[i].inode != 0) << c.path;
      if (before[i].inode != 0) {
        EXPECT_EQ(read_file(path), "old") << c.path;
      }
    } else {
      EXPECT_TRUE(answer.contains("ok")) << c.path << ": " << answer.dump();
      EXPECT_EQ(read_file(path), "new") << c.path;
    }
    if (before[i].inode == 0) continue;
    EXPECT_EQ(after.inode == before[i].inode, c.same_inode) << c.path;
    EXPECT_EQ(after.uid, before[i].uid) << c.path << ": owner";
    EXPECT_EQ(after.gid, before[i].gid) << c.path << ": group";
    EXPECT_EQ(after.mode, before[i].mode) << c.path << ": mode";
  }
  EXPECT_EQ(read_file(dir / "rw" / "hard-other.sql"), "new");
  if (attrs) {
    char value[16] = {};
    EXPECT_EQ(::getxattr((dir / "rw" / "attrs.sql").c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_TRUE(fs::is_symlink(dir / "rw" / "link.sql"));
  for (const char* folder : {"ro", "rw", "sticky"})
    for (const auto& e : fs::directory_iterator(dir / folder))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path() << ": a temporary file is left";
}

// "." and ".." resolve to a folder the path does not name (through a link, one outside the tree): deleting
// "ws/link/." used to empty the link's target, "ws/sub/.." the folder holding sub.
TEST(FsBrowser, PathsEndingInDotOrDotDotAreRefusedAndTouchNothing) {
  bwtest::TestHost host;
  TempDir dir;
  write_file(dir / "ws" / "a.txt", "a");
  fs::create_directories(dir / "ws" / "sub" / "inner");
  write_file(dir / "ws" / "sub" / "x.txt", "x");
  write_file(dir / "ws" / "sub" / "inner" / "y.txt", "y");
  fs::create_directories(dir / "outside" / "deep");
  write_file(dir / "outside" / "keep.txt", "keep");
  write_file(dir / "outside" / "deep" / "z.txt", "z");
  fs::create_directory_symlink(dir / "outside", dir / "ws" / "link");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "ws" / "flink");
  const auto before = snapshot(dir.path());
  WorkingFolder cwd(dir / "ws" / "sub");  // "." and ".." alone name sub and ws
  auto p = [&](const char* n) { return (dir / "ws").string() + "/" + n; };
  auto write = [](std::string path) { return json{{"path", path}, {"contents", "new"}, {"encoding", "UTF-8"}}; };

  const char* no_name = "The path must end with the name of a file or folder, not \".\" or \"..\"";
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"delete_path", {{"path", p("sub/.")}, {"isDir", true}}, no_name},
      {"delete_path", {{"path", p("sub/.")}, {"isDir", false}}, no_name},
      {"delete_path", {{"path", p("sub/..")}, {"isDir", true}}, no_name},
      {"delete_path", {{"path", p("sub/inner/..")}, {"isDir", true}}, no_name},
      {"delete_path", {{"path", p("sub/./")}, {"isDir", true}}, no_name},
      {"delete_path", {{"path", p("sub/..//")}, {"isDir", true}}, no_name},
      {"delete_path", {{"path", p("link/.")}, {"isDir", true}}, no_name},
      {"delete_path", {{"path", p("link/..")}, {"isDir", true}}, no_name},
      {"delete_path", {{"path", "."}, {"isDir", true}}, no_name},
      {"delete_path", {{"path", ".."}, {"isDir", true}}, no_name},
      {"delete_path", {{"path", ""}, {"isDir", true}}, no_name},
      {"rename_path", {{"from", p("sub/.")}, {"to", p("moved")}}, no_name},
      {"rename_path", {{"from", p("link/..")}, {"to", p("moved")}}, no_name},
      {"rename_path", {{"from", p("a.txt")}, {"to", p("sub/..")}}, no_name},
      {"rename_path", {{"from", p("a.txt")}, {"to", p("link/.")}}, no_name},
      {"rename_path", {{"from", p("a.txt")}, {"to", ""}}, no_name},
      {"create_file", {{"path", p("sub/.")}}, no_name},
      {"create_file", {{"path", p("link/..")}}, no_name},
      {"create_dir", {{"path", p("sub/..")}}, no_name},
      {"create_dir", {{"path", p("missing/.")}}, no_name},
      {"write_text_file", write(p("sub/.")), no_name},
      {"write_text_file", write(p("link/..")), no_name},
      {"write_text_file", write(".."), no_name},
      // A trailing slash after a link resolves to the link's target: the system refuses each of these.
      {"delete_path", {{"path", p("link/")}, {"isDir", true}}, "Not a directory (os error 20)"},
      {"delete_path", {{"path", p("link/")}, {"isDir", false}}, "Not a directory (os error 20)"},
      {"delete_path", {{"path", p("flink/")}, {"isDir", false}}, "Not a directory (os error 20)"},
      {"rename_path", {{"from", p("link/")}, {"to", p("moved")}}, "Not a directory (os error 20)"},
      {"write_text_file", write(p("flink/")), "Not a directory (os error 20)"},
      {"write_text_file", write(p("link/")), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = host.call(c.cmd, c.args);
    EXPECT_EQ(failure_text(r), c.error) << c.cmd << " " << c.args.dump();
    ASSERT_EQ(snapshot(dir.path()), before) << c.cmd << " " << c.args.dump();
  }

  // The entry itself is what goes: a link is removed as a link.
  ASSERT_TRUE(host.call("delete_path", {{"path", p("link")}, {"isDir", false}}));
  auto after = before;
  after.erase("ws/link");
  EXPECT_EQ(snapshot(dir.path()), after);
}

// A name that is not valid UTF-8 lists with U+FFFD, so its path may spell a sibling's real name: every command on
// such a path is refused instead of reaching the sibling.
TEST(FsBrowser, UndecodableNamesNeverLeadToAnotherEntry) {
  bwtest::TestHost host;
  TempDir dir;
  const std::string fffd = "\xef\xbf\xbd";
  write_file(dir / "bad\xff.txt", "raw");
  write_file(dir / ("bad" + fffd + ".txt"), "real");
  fs::create_directory(dir / "d\xfe");
  write_file(dir / "d\xfe" / "f.txt", "in raw");
  fs::create_directory(dir / ("d" + fffd));
  write_file(dir / ("d" + fffd) / "f.txt", "in real");
  write_file(dir / "only\xff\xfe.txt", "only");
  write_file(dir / ("fine" + fffd + ".txt"), "fine");
  write_file(dir / "plain.txt", "plain");
  const auto before = snapshot(dir.path());
  auto p = [&](const std::string& n) { return (dir.path() / n).string(); };

  auto listing = host.call("list_dir", {{"path", dir.path().string()}});
  ASSERT_TRUE(listing) << listing.error();
  int twins = 0;
  for (const auto& e : *listing) twins += e["path"] == p("bad" + fffd + ".txt");
  EXPECT_EQ(twins, 2) << "both files list under one path";

  const char* refused = "The path leads to a file or folder whose name is not valid UTF-8, which cannot be used here";
  const std::string bad = p("bad" + fffd + ".txt"), d = p("d" + fffd), only = p("only" + fffd + fffd + ".txt");
  const std::pair<const char*, json> cases[] = {
      {"read_text_file", {{"path", bad}}},
      {"write_text_file", {{"path", bad}, {"contents", "new"}, {"encoding", "UTF-8"}}},
      {"delete_path", {{"path", bad}, {"isDir", false}}},
      {"rename_path", {{"from", bad}, {"to", p("moved.txt")}}},
      {"rename_path", {{"from", p("plain.txt")}, {"to", only}}},
      {"create_file", {{"path", only}}},
      {"read_text_file", {{"path", only}}},
      {"list_dir", {{"path", d}}},
      {"list_dir", {{"path", d + "/"}}},
      {"read_text_file", {{"path", d + "/f.txt"}}},
      {"delete_path", {{"path", d}, {"isDir", true}}},
      {"delete_path", {{"path", d + "/f.txt"}, {"isDir", false}}},
      {"create_dir", {{"path", d + "/new"}}},
  };
  for (const auto& [cmd, args] : cases) {
    auto r = host.call(cmd, args);
    EXPECT_EQ(failure_text(r), refused) << cmd << " " << args.dump();
    ASSERT_EQ(snapshot(dir.path()), before) << cmd << " " << args.dump();
  }

  // A real name holding U+FFFD, with no undecodable name listing the same, is an ordinary name.
  auto fine = host.call("read_text_file", {{"path", p("fine" + fffd + ".txt")}});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ((*fine)["text"], "fine");
}

// Names up to the file system's limit of 255 bytes: the temporary name of a save must not grow past it.
TEST(FsBrowser, NamesUpToTheLimitAreCreatedAndSaved) {
  bwtest::TestHost host;
  TempDir dir;
  std::string japanese;
  for (int i = 0; i < 80; ++i) japanese += "\xe6\x97\xa5";  // 日
  const std::string names[] = {std::string(255, 'n'), japanese + ".sql", std::string(238, 'a') + ".sql"};
  for (const auto& name : names) {
    const auto path = (dir / name).string();
    ASSERT_TRUE(host.call("create_file", {{"path", path}})) << name.size();
    for (const char* text : {"first", "second, longer"}) {
      auto w = host.call("write_text_file", {{"path", path}, {"contents", text}, {"encoding", "UTF-8"}});
      ASSERT_TRUE(w) << name.size() << ": " << w.error().dump();
      EXPECT_EQ(read_file(path), text) << name.size();
    }
    const auto fresh = (dir / (name.substr(0, name.size() - 1) + "x")).string();  // a new file, made by the save
    auto w = host.call("write_text_file", {{"path", fresh}, {"contents", "made"}, {"encoding", "UTF-8"}});
    ASSERT_TRUE(w) << name.size() << ": " << w.error().dump();
    EXPECT_EQ(read_file(fresh), "made");
  }
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "a temporary file is left";
  }
  EXPECT_EQ(entries, 2 * std::size(names));
}

// A small tmpfs on a fresh folder for the test's lifetime; mounting needs root.
struct SmallDisk {
  TempDir dir;
  bool mounted;
  explicit SmallDisk(const char* size)
      : mounted(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0) {}
  ~SmallDisk() {
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
  // Writes a file until the disk is full.
  void fill(const fs::path& path) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
};

// On a full disk every way of saving leaves the old content whole: in place (a folder where no copy can be made,
// a file with two names), where a longer text used to cut the file first and leave part of it, and through a copy.
TEST(FsBrowser, WritesOnAFullDiskKeepTheOldContent) {
  bool as_nobody = ::geteuid() == 0;
  if (as_nobody && !bwtest::nobody_ids()) GTEST_SKIP() << "running as root without a user \"nobody\" to switch to";
  SmallDisk disk("64k");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs (not root)";
  TempDir xdg;
  fs::create_directory(disk.dir / "ro");
  fs::create_directory(disk.dir / "rw");
  const std::string old_text(8192, 'o');
  const char* targets[] = {"ro/t.sql", "rw/linked.sql", "rw/own.sql"};
  for (const char* t : targets) write_file(disk.dir / t, old_text);
  fs::create_hard_link(disk.dir / "rw" / "linked.sql", disk.dir / "rw" / "other-name.sql");
  disk.fill(disk.dir / "filler");
  bwtest::give_to_nobody(xdg.path());
  bwtest::give_to_nobody(disk.dir.path());
  fs::permissions(disk.dir / "ro", fs::perms(0555), fs::perm_options::replace);
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };

  const char* full = "No space left on device (os error 28)";
  struct Case {
    const char* target;
    const char* what;
    std::string contents;
    const char* error;  // nullptr: written
  };
  // In this order: a shorter text frees room.
  const Case cases[] = {
      {"ro/t.sql", "longer than the free space allows", std::string(3 * 4096 + 1, 'n'), full},
      {"ro/t.sql", "longer by a few bytes", old_text + "nn", full},
      {"rw/linked.sql", "longer by a few bytes", old_text + "nn", full},
      {"rw/own.sql", "longer by a few bytes", old_text + "nn", full},  // the copy finds no room
      {"ro/t.sql", "as long as before", std::string(8192, 'a'), nullptr},
      {"rw/linked.sql", "as long as before", std::string(8192, 'a'), nullptr},
      {"ro/t.sql", "shorter", "short", nullptr},
      {"rw/linked.sql", "shorter", "short", nullptr},
  };
  std::map<std::string, std::string> expected;
  std::map<std::string, ino_t> inodes;
  for (const char* t : targets) {
    expected[t] = old_text;
    inodes[t] = inode(disk.dir / t);
  }
  // One host run per case, so that each answer is checked against the file as that case left it.
  for (const auto& c : cases) {
    const auto path = disk.dir / c.target;
    const std::string what = std::string(c.target) + ", " + c.what;
    ASSERT_NO_FATAL_FAILURE(expect_save(xdg.path(), path, c.contents, c.error, as_nobody, what));
    if (!c.error) expected[c.target] = c.contents;
    auto content = read_file(path);
    EXPECT_TRUE(content == expected[c.target]) << what << ": " << content.size() << " bytes beginning "
                                               << content.substr(0, 4);
    EXPECT_EQ(inode(path), inodes[c.target]) << what << ": the file was overwritten or kept, not replaced";
  }
  EXPECT_EQ(read_file(disk.dir / "rw" / "other-name.sql"), expected["rw/linked.sql"]);
  fs::permissions(disk.dir / "ro", fs::perms(0755), fs::perm_options::replace);
  std::vector<std::string> names;
  for (const char* folder : {"ro", "rw"})
    for (const auto& e : fs::directory_iterator(disk.dir / folder))
      names.push_back(std::string(folder) + "/" + e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ro/t.sql", "rw/linked.sql", "rw/other-name.sql", "rw/own.sql"}))
      << "no temporary file is left";
}

// The kernel's rule for shared folders, kept whatever its setting: a link that another user left in a sticky
// folder that everyone may write is never followed by a save, at the end of the path or on the way; links of the
// person, of the folder's owner, or in a folder that is not sticky are followed as before.
TEST(FsBrowser, SavesNeverFollowALinkAnotherUserLeftInASharedFolder) {
  if (::geteuid() != 0 || !bwtest::nobody_ids()) GTEST_SKIP() << "planting another user's link needs root";
  const auto nobody = *bwtest::nobody_ids();
  TempDir xdg, dir;
  fs::create_directory(dir / "home");
  for (const char* name : {"notes.sql", "mine.sql", "owners.sql", "open.sql"}) write_file(dir / "home" / name, "old");
  bwtest::give_to_nobody(xdg.path());
  bwtest::give_to_nobody(dir.path());
  fs::create_directory(dir / "shared");
  fs::create_directory(dir / "open");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  auto plant = [&](const fs::path& link, const fs::path& target, uid_t owner) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
  };
  ASSERT_NO_FATAL_FAILURE(plant(dir / "shared" / "theirs.sql", dir / "home" / "notes.sql", bwtest::kOtherUid));
  ASSERT_NO_FATAL_FAILURE(plant(dir / "shared" / "theirs-dir", dir / "home", bwtest::kOtherUid));
  ASSERT_NO_FATAL_FAILURE(plant(dir / "shared" / "mine.sql", dir / "home" / "mine.sql", nobody.first));
  ASSERT_NO_FATAL_FAILURE(plant(dir / "shared" / "owners.sql", dir / "home" / "owners.sql", 0));
  ASSERT_NO_FATAL_FAILURE(plant(dir / "open" / "theirs.sql", dir / "home" / "open.sql", bwtest::kOtherUid));

  auto refused = [&](const char* link) {
    return json({{"kind", "io"},
                 {"message", text::quoted((dir / link).string()) +
                                 " is a symbolic link that another user left in a folder that others can write to; "
                                 "it is not followed"}})
        .dump();
  };
  struct Case {
    const char* path;    // below dir; written with "new"
    const char* target;  // below dir: the file the save reaches
    std::string error;   // empty: written
  };
  const Case cases[] = {
      {"shared/theirs.sql", "home/notes.sql", refused("shared/theirs.sql")},
      {"shared/theirs-dir/notes.sql", "home/notes.sql", refused("shared/theirs-dir")},
      {"shared/mine.sql", "home/mine.sql", ""},
      {"shared/owners.sql", "home/owners.sql", ""},
      {"open/theirs.sql", "home/open.sql", ""},
  };
  std::vector<json> commands;
  for (const auto& c : cases)
    commands.push_back({{"cmd", "write_text_file"},
                        {"args", {{"path", (dir / c.path).string()}, {"contents", "new"}, {"encoding", "UTF-8"}}}});
  auto run = bwtest::run_host_process(xdg.path(), commands, {.as_nobody = true});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& answer = run.answers[static_cast<int>(i)];
    if (c.error.empty()) {
      EXPECT_TRUE(answer.contains("ok")) << c.path << ": " << answer.dump();
      EXPECT_EQ(read_file(dir / c.target), "new") << c.path;
    } else {
      EXPECT_EQ(answer.value("err", json()).dump(), c.error) << c.path << ": " << answer.dump();
      EXPECT_EQ(read_file(dir / c.target), "old") << c.path;
    }
  }
  EXPECT_TRUE(fs::is_symlink(dir / "shared" / "theirs.sql"));
}

// The commands that change a path judge the links on its way as saves do. Through another user's link to the
// person's work folder, deleting "<shared>/proj/build" emptied the person's own work/build, and a rename moved the
// person's file out into the shared folder or pulled one from the person's folder; links of the person, of the
// folder's owner, or in a folder that is not sticky are followed as before.
TEST(FsBrowser, PathCommandsNeverFollowALinkAnotherUserLeftInASharedFolder) {
  if (::geteuid() != 0 || !bwtest::nobody_ids()) GTEST_SKIP() << "planting another user's link needs root";
  const auto nobody = *bwtest::nobody_ids();
  enum class Outcome { done, link_refused, own_folder };
  struct Links {
    const char* folder;  // below dir, root's: the links are planted there
    mode_t mode;
    uid_t owner;  // of the links
    Outcome outcome;
    bool to_data = false;  // "proj" leads to the program's data folder rather than the person's work folder
  };
  const Links kinds[] = {
      {"shared", 01777, bwtest::kOtherUid, Outcome::link_refused},
      {"shared", 01777, nobody.first, Outcome::done},
      {"shared", 01777, 0, Outcome::done},
      {"open", 0777, bwtest::kOtherUid, Outcome::done},
      {"open", 0777, bwtest::kOtherUid, Outcome::own_folder, true},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(std::string(k.folder) + ", links of uid " + std::to_string(k.owner) + (k.to_data ? " to data" : ""));
    TempDir xdg, dir;
    const auto data = xdg / std::string(shell::kAppId);
    const auto work = k.to_data ? data : dir / "home" / "work";
    fs::create_directories(work / "build");
    write_file(work / "build" / "app.o", "object");
    for (const char* name : {"gone.txt", "notes.txt", "plan.txt", "kept.txt"}) write_file(work / name, name);
    bwtest::give_to_nobody(xdg.path());
    bwtest::give_to_nobody(dir.path());
    const auto folder = dir / k.folder;
    fs::create_directories(folder / "inbox");  // the other user's folder, open to all
    ASSERT_EQ(::chmod(folder.c_str(), k.mode), 0);
    ASSERT_EQ(::chmod((folder / "inbox").c_str(), 0777), 0);
    ASSERT_EQ(::lchown((folder / "inbox").c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
    for (const auto& [link, target] : {std::pair{"proj", work}, std::pair{"drop", folder / "inbox"}}) {
      fs::create_directory_symlink(target, folder / link);
      ASSERT_EQ(::lchown((folder / link).c_str(), k.owner, k.owner), 0);
    }
    const auto before = snapshot(dir.path());
    const auto work_before = snapshot(work);

    const std::string f = folder.string(), in = std::string(k.folder) + "/";
    struct Case {
      const char* cmd;
      json args;
      const char* link;  // the link a refusal names
    };
    const Case cases[] = {
        {"delete_path", {{"path", f + "/proj/gone.txt"}, {"isDir", false}}, "proj"},
        {"delete_path", {{"path", f + "/proj/build"}, {"isDir", true}}, "proj"},
        {"rename_path", {{"from", f + "/proj/notes.txt"}, {"to", f + "/pulled.txt"}}, "proj"},
        {"rename_path", {{"from", (work / "plan.txt").string()}, {"to", f + "/drop/plan.txt"}}, "drop"},
        {"create_file", {{"path", f + "/proj/new.sql"}}, "proj"},
        {"create_dir", {{"path", f + "/proj/made"}}, "proj"},
        {"create_dir", {{"path", f + "/proj/slashed/"}}, "proj"},
        {"write_text_file", {{"path", f + "/proj/kept.txt"}, {"contents", "written"}, {"encoding", "UTF-8"}}, "proj"},
    };
    std::vector<json> commands;
    for (const auto& c : cases) commands.push_back({{"cmd", c.cmd}, {"args", c.args}});
    auto run = bwtest::run_host_process(xdg.path(), commands, {.as_nobody = true});
    ASSERT_TRUE(run.finished) << run.stderr_text;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      const auto& answer = run.answers[static_cast<int>(i)];
      auto error = answer.value("err", json());
      if (error.is_object()) error = error.value("message", json());  // write_text_file's tagged failure
      switch (k.outcome) {
        case Outcome::done:
          EXPECT_TRUE(answer.contains("ok")) << c.cmd << " " << c.args.dump() << ": " << answer.dump();
          break;
        case Outcome::link_refused:
          EXPECT_EQ(error, text::quoted((folder / c.link).string()) +
                               " is a symbolic link that another user left in a folder that others can write to; it "
                               "is not followed")
              << c.cmd << " " << c.args.dump();
          break;
        case Outcome::own_folder:
          EXPECT_EQ(error, "Brindlewick keeps its own files in that folder (" + data.string() +
                               "). Choose another folder.")
              << c.cmd << " " << c.args.dump();
          break;
      }
    }

    auto after = before;
    if (k.outcome == Outcome::done) {
      for (const char* gone : {"gone.txt", "build", "build/app.o", "notes.txt", "plan.txt"})
        after.erase("home/work/" + std::string(gone));
      after[in + "pulled.txt"] = "notes.txt";
      after[in + "inbox/plan.txt"] = "plan.txt";
      after["home/work/new.sql"] = "";
      after["home/work/made"] = "folder";
      after["home/work/slashed"] = "folder";
      after["home/work/kept.txt"] = "written";
    }
    EXPECT_EQ(snapshot(dir.path()), after);
    if (k.to_data) {
      auto now = snapshot(work);
      std::erase_if(now, [&](const auto& e) { return !work_before.contains(e.first); });
      EXPECT_EQ(now, work_before) << "the data folder changed";
      for (const char* made : {"new.sql", "made", "slashed"}) EXPECT_FALSE(fs::exists(work / made)) << made;
    }
  }
}

// The program's own folder, reached by its own path or as a file's other name: the commands that change a path
// never change it, nor a folder that holds it; what only reads goes on reading there.
TEST(FsBrowser, PathCommandsLeaveTheProgramsOwnFolderAlone) {
  bwtest::TestHost host;
  TempDir dir;
  const fs::path holder = host.data_dir(), data = holder / "appdata";
  fs::create_directories(data / "session");
  write_file(data / "connections.json", "saved");
  write_file(data / "session" / "1.sql", "tab");
  write_file(dir / "mine.txt", "mine");
  fs::create_hard_link(data / "connections.json", dir / "second-name.json");
  // A file system of its own mounted in the folder (a cache on a tmpfs), and a folder of another disk mounted as a
  // folder of it: they are the program's folder where they are mounted again, and where that disk holds the folder.
  std::vector<Mount> submounts;
  const auto cache = data / "metadata" / "cache", disk = dir / "disk", cache_elsewhere = dir / "cache-elsewhere";
  const auto shown = disk / "holder" / "shown";
  for (const auto& f : {cache, data / "metadata" / "shown", disk, cache_elsewhere}) fs::create_directories(f);
  bool submounted = submounts.emplace_back(cache).made && submounts.emplace_back(disk).made;
  if (submounted) {
    write_file(cache / "index.db", "index");
    fs::create_directories(shown);
    write_file(shown / "2.sql", "tab");
    submounted = submounts.emplace_back(cache, cache_elsewhere).made &&
                 submounts.emplace_back(shown, data / "metadata" / "shown").made;
  }
  // A file of the person's mounted on one of the program's files; an overlay whose upper layer holds the folder,
  // and one whose upper layer is the folder; folders of the person's, deep down, mounted as folders of it.
  const auto source = dir / "srcdir" / "cat.json", ovl = dir / "ovl", ovl_data = dir / "ovl-data";
  const auto deep = dir / "deep", deeper = dir / "deeper";
  auto chain = [](fs::path top, int levels) {
    for (int i = 0; i < levels; ++i) top /= "d";
    fs::create_directories(top);
    return top;
  };
  for (const auto& f : {source.parent_path(), ovl, ovl_data, dir / "empty", dir / "w1", dir / "w2", data / "tabs",
                        data / "cache2"})
    fs::create_directories(f);
  write_file(source, "person's");
  write_file(data / "metadata" / "cat.json", "catalog");
  const bool file_mounted = submounts.emplace_back(source, data / "metadata" / "cat.json").made;
  const bool deep_mounted = submounts.emplace_back(chain(deep, 70), data / "tabs").made &&
                            submounts.emplace_back(chain(deeper, 140), data / "cache2").made;
  const bool overlaid = submounts.emplace_back(dir / "empty", holder, dir / "w1", ovl).made &&
                        submounts.emplace_back(dir / "empty", data, dir / "w2", ovl_data).made;
  const auto data_before = snapshot(data);
  const std::string D = data.string();
  const std::string own_folder = "Brindlewick keeps its own files in that folder (" + D + "). Choose another folder.";
  const std::string own_file = "That file is one of the files Brindlewick keeps in its own folder (" + D +
                               "), under another name. Choose another file.";
  auto write = [](const fs::path& p) {
    return json{{"path", p.string()}, {"contents", "new"}, {"encoding", "UTF-8"}};
  };
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  std::vector<Case> cases = {
      {"delete_path", {{"path", D + "/connections.json"}, {"isDir", false}}, own_folder},
      {"delete_path", {{"path", D + "/session"}, {"isDir", true}}, own_folder},
      {"delete_path", {{"path", D}, {"isDir", true}}, own_folder},
      {"delete_path", {{"path", holder.string()}, {"isDir", true}}, own_folder},  // holds the folder
      {"rename_path", {{"from", D + "/connections.json"}, {"to", (dir / "c.json").string()}}, own_folder},
      {"rename_path", {{"from", holder.string()}, {"to", (dir / "moved").string()}}, own_folder},
      {"rename_path", {{"from", (dir / "mine.txt").string()}, {"to", D + "/mine.txt"}}, own_folder},
      {"create_file", {{"path", D + "/new.sql"}}, own_folder},
      {"create_dir", {{"path", D + "/made"}}, own_folder},
      {"write_text_file", write(data / "connections.json"), own_folder},
      {"write_text_file", write(dir / "second-name.json"), own_file},
  };
  // The folder, and a folder in it, mounted where the person keeps files: each is the program's own folder there.
  std::vector<Mount> mounts;
  const auto session = dir / "sub-session", whole = dir / "whole";
  fs::create_directories(session);
  fs::create_directories(whole);
  if (mounts.emplace_back(data / "session", session).made && mounts.emplace_back(data, whole).made) {
    const std::string S = session.string();
    cases.insert(cases.end(), {
        {"write_text_file", write(session / "1.sql"), own_folder},
        {"write_text_file", write(whole / "connections.json"), own_folder},
        {"create_file", {{"path", S + "/new.sql"}}, own_folder},
        {"create_dir", {{"path", S + "/made"}}, own_folder},
        {"delete_path", {{"path", S + "/1.sql"}, {"isDir", false}}, own_folder},
        {"delete_path", {{"path", S}, {"isDir", true}}, own_folder},
        {"rename_path", {{"from", S + "/1.sql"}, {"to", (dir / "t.sql").string()}}, own_folder},
        {"rename_path", {{"from", (dir / "mine.txt").string()}, {"to", S + "/mine.txt"}}, own_folder},
        {"rename_path", {{"from", S}, {"to", (dir / "moved-session").string()}}, own_folder},
    });
  } else {
    bwtest::not_run_here("bind mounts of the folder: cannot mount here");
  }
  if (submounted) {
    const std::string C = cache_elsewhere.string();
    cases.insert(cases.end(), {
        {"write_text_file", write(cache_elsewhere / "t1.sql"), own_folder},
        {"write_text_file", write(cache_elsewhere / "index.db"), own_folder},
        {"create_file", {{"path", C + "/new.sql"}}, own_folder},
        {"create_dir", {{"path", C + "/made"}}, own_folder},
        {"delete_path", {{"path", C + "/index.db"}, {"isDir", false}}, own_folder},
        {"rename_path", {{"from", C + "/index.db"}, {"to", (dir / "i.db").string()}}, own_folder},
        {"rename_path", {{"from", (dir / "mine.txt").string()}, {"to", C + "/mine.txt"}}, own_folder},
        {"write_text_file", write(shown / "2.sql"), own_folder},
        {"create_file", {{"path", (shown / "new.sql").string()}}, own_folder},
        {"delete_path", {{"path", (shown / "2.sql").string()}, {"isDir", false}}, own_folder},
        {"delete_path", {{"path", (disk / "holder").string()}, {"isDir", true}}, own_folder},  // holds it
        {"rename_path", {{"from", shown.string()}, {"to", (disk / "moved").string()}}, own_folder},
    });
  } else {
    bwtest::not_run_here("a file system mounted in the folder: cannot mount here");
  }
  const std::string S = source.string(), O = (ovl / "appdata").string(), OD = ovl_data.string();
  cases.insert(cases.end(), {
      {"delete_path", {{"path", (dir / "second-name.json").string()}, {"isDir", false}}, own_file},
      {"rename_path", {{"from", (dir / "second-name.json").string()}, {"to", (dir / "s.json").string()}}, own_file},
  });
  if (file_mounted) {
    cases.insert(cases.end(), {
        {"delete_path", {{"path", S}, {"isDir", false}}, own_file},
        {"delete_path", {{"path", source.parent_path().string()}, {"isDir", true}}, own_folder},  // holds it
        {"rename_path", {{"from", S}, {"to", (dir / "cat.json").string()}}, own_file},
        {"write_text_file", write(source), own_file},
    });
  } else {
    bwtest::not_run_here("a file mounted on one of the folder's files: cannot mount here");
  }
  if (deep_mounted) {
    // The search of `deeper` stops at the deepest folder it lists, which holds folders deeper than it goes.
    fs::path stopped = deeper;
    for (std::size_t level = 1; level < common::kSearchDepth; ++level) stopped /= "d";
    cases.insert(cases.end(), {
        {"delete_path", {{"path", deep.string()}, {"isDir", true}}, own_folder},
        {"rename_path", {{"from", deep.string()}, {"to", (dir / "moved-deep").string()}}, own_folder},
        {"delete_path", {{"path", deeper.string()}, {"isDir", true}},
         text::quoted(stopped.string()) + " holds folders too deep to check for Brindlewick's own files; nothing was "
                                          "changed"},
    });
  } else {
    bwtest::not_run_here("deep folders mounted in the folder: cannot mount here");
  }
  if (overlaid) {
    cases.insert(cases.end(), {
        {"write_text_file", write(ovl / "appdata" / "connections.json"), own_folder},
        {"write_text_file", write(ovl / "appdata" / "new.sql"), own_folder},
        {"create_file", {{"path", O + "/new.sql"}}, own_folder},
        {"create_dir", {{"path", O + "/made"}}, own_folder},
        {"delete_path", {{"path", O + "/connections.json"}, {"isDir", false}}, own_folder},
        {"delete_path", {{"path", O + "/session"}, {"isDir", true}}, own_folder},
        {"delete_path", {{"path", O}, {"isDir", true}}, own_folder},
        {"rename_path", {{"from", O + "/connections.json"}, {"to", (dir / "c2.json").string()}}, own_folder},
        {"rename_path", {{"from", O}, {"to", (ovl / "moved").string()}}, own_folder},
        {"rename_path", {{"from", (dir / "mine.txt").string()}, {"to", O + "/mine.txt"}}, own_folder},
        {"write_text_file", write(ovl_data / "connections.json"), own_folder},
        {"create_file", {{"path", OD + "/new.sql"}}, own_folder},
        {"delete_path", {{"path", OD + "/session"}, {"isDir", true}}, own_folder},
    });
  } else {
    bwtest::not_run_here("overlays of the folder: cannot mount an overlay here");
  }
  for (const auto& c : cases) {
    auto r = host.call(c.cmd, c.args);
    EXPECT_EQ(failure_text(r), c.error) << c.cmd << " " << c.args.dump();
  }
  // Beside the program's folder, the overlay's upper layer takes the person's files.
  if (overlaid) {
    EXPECT_TRUE(host.call("write_text_file", write(ovl / "beside.sql")));
    EXPECT_EQ(read_file(holder / "beside.sql"), "new");
  }
  EXPECT_EQ(snapshot(data), data_before);
  EXPECT_EQ(read_file(dir / "mine.txt"), "mine");
  EXPECT_TRUE(host.call("read_text_file", {{"path", D + "/connections.json"}}));  // reading stays as it was
}

// A folder in the program's own folder that the person does not own, may not read, and may not make entries in,
// holds none of its files: the program runs as the person and never wrote there (a run with sudo leaves one). A search for another
// name of the person's file passes it by, so saves, moves and removals of a file with a second name go on. A
// folder the person may write in but not list, and a tree deeper than the search goes, could hold one: those refuse,
// naming the folder where the search stopped.
TEST(FsBrowser, AFolderInTheOwnFolderThatThePersonCannotReadHoldsNoneOfItsFiles) {
  if (!bwtest::nobody_ids()) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  const std::string denied =
      " could not be checked for Brindlewick's own files (Permission denied (os error 13)); nothing was changed";
  const std::string too_deep = " holds folders too deep to check for Brindlewick's own files; nothing was changed";
  // The deepest folder the search lists: as many folders below the program's folder as it goes down, less one.
  std::string deepest = "metadata/cache";
  for (std::size_t level = 3; level < common::kSearchDepth; ++level) deepest += "/d";
  // A folder in "metadata" as root makes it (the person's where `persons`), with a folder in it.
  auto folder = [](fs::path at, mode_t mode, bool persons = false) {
    fs::create_directories(at / "inside");
    if (persons) bwtest::give_to_nobody(at);
    fs::permissions(at, static_cast<fs::perms>(mode));
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& metadata)> make;
    std::string stopped;  // below the program's folder, where the search stops; empty: the folder is passed by
    std::string why;
  };
  const Case cases[] = {
      {"root's, closed to others", [&](const fs::path& m) { folder(m / "from-sudo", 0700); }, "", ""},
      {"root's, which others may enter", [&](const fs::path& m) { folder(m / "from-sudo", 0711); }, "", ""},
      {"root's, which others may list but not enter", [&](const fs::path& m) { folder(m / "from-sudo", 0744); }, "",
       ""},
      {"the person's, written and entered but not listed",
       [&](const fs::path& m) { folder(m / "locked", 0300, true); }, "metadata/locked", denied},
      {"deeper than the search goes",
       [](const fs::path& m) {
         fs::path chain = m / "cache";
         for (std::size_t level = 0; level < common::kSearchDepth + 10; ++level) chain /= "d";
         fs::create_directories(chain);
       },
       deepest, too_deep},
  };
  auto said = [](const json& answer) {
    if (answer.contains("ok")) return std::string("(succeeded)");
    const auto& err = answer.value("err", json());
    return err.is_object() ? err.value("message", err.dump()) : err.get<std::string>();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir xdg, dir;
    const auto data = xdg / std::string(shell::kAppId);
    fs::create_directories(data / "metadata");
    write_file(dir / "mine.sql", "mine");
    fs::create_hard_link(dir / "mine.sql", dir / "other-name.sql");
    bwtest::give_to_nobody(xdg.path());
    bwtest::give_to_nobody(dir.path());
    c.make(data / "metadata");
    const json write = {{"cmd", "write_text_file"},
                        {"args", {{"path", (dir / "mine.sql").string()}, {"contents", "new"}, {"encoding", "UTF-8"}}}};
    const json rename = {{"cmd", "rename_path"},
                         {"args", {{"from", (dir / "other-name.sql").string()}, {"to", (dir / "moved.sql").string()}}}};
    const json remove = {{"cmd", "delete_path"},
                         {"args", {{"path", (dir / (c.stopped.empty() ? "moved.sql" : "other-name.sql")).string()},
                                   {"isDir", false}}}};
    auto run = bwtest::run_host_process(xdg.path(), {write, rename, remove}, {.as_nobody = true});
    ASSERT_TRUE(run.finished) << run.stderr_text;
    const std::string expected =
        c.stopped.empty() ? "(succeeded)" : text::quoted((data / c.stopped).string()) + c.why;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(said(run.answers[i]), expected) << run.answers[i].dump();
    if (c.stopped.empty()) {
      EXPECT_EQ(read_file(dir / "mine.sql"), "new");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"mine.sql"});
    } else {
      EXPECT_EQ(read_file(dir / "mine.sql"), "mine");
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"mine.sql", "other-name.sql"}));
    }
  }
}

// A folder of the person's in the program's own folder holds the program's files whatever its mode: its owner may
// open it again at any time. Shut (0000, 0100, 0200), it cannot be searched, and a save through another name of a
// file in it is refused, naming the folder; open (0700), the file is found there.
TEST(FsBrowser, AFolderOfThePersonsInTheOwnFolderIsNeverPassedBy) {
  if (!bwtest::nobody_ids()) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  for (const mode_t mode : {0000, 0100, 0200, 0700}) {
    SCOPED_TRACE("mode 0" + std::to_string(mode >> 6) + "00");
    TempDir xdg, dir;
    const auto data = xdg / std::string(shell::kAppId);
    const auto locked = data / "metadata" / "locked";
    fs::create_directories(locked);
    write_file(locked / "state.json", "{}");
    fs::create_hard_link(locked / "state.json", dir / "state.sql");
    bwtest::give_to_nobody(xdg.path());
    bwtest::give_to_nobody(dir.path());
    fs::permissions(locked, static_cast<fs::perms>(mode));
    const json write = {{"cmd", "write_text_file"},
                        {"args", {{"path", (dir / "state.sql").string()}, {"contents", "new"}, {"encoding", "UTF-8"}}}};
    auto run = bwtest::run_host_process(xdg.path(), {write}, {.as_nobody = true});
    ASSERT_TRUE(run.finished) << run.stderr_text;
    const std::string expected =
        mode == 0700 ? "That file is one of the files Brindlewick keeps in its own folder (" + data.string() +
                           "), under another name. Choose another file."
                     : text::quoted(locked.string()) +
                           " could not be checked for Brindlewick's own files (Permission denied (os error 13)); "
                           "nothing was changed";
    const json& answer = run.answers.at(0);
    const json err = answer.value("err", json());
    EXPECT_EQ(err.is_object() ? err.value("message", answer.dump()) : answer.dump(), expected);
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(read_file(locked / "state.json"), "{}");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.sql"});
  }
}

// An overlay whose upper layer or work folder cannot be found as the mount table names it could write anywhere,
// into the program's own folder too: every path through it is refused as a path into that folder is. Here its upper
// layer holds that folder, named from the folder where it was mounted, through a link removed since, and by a path
// with a comma (escaped by the option, and again by the table). An overlay without an upper layer writes nowhere
// and is not judged: writes through it fail as on any read-only disk.
TEST(FsBrowser, AnOverlayWhoseLayersCannotBeFoundIsRefusedAsTheOwnFolderIs) {
  if (!bwtest::nobody_ids()) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  auto escaped = [](std::string path) {
    for (std::size_t at = 0; (at = path.find(',', at)) != std::string::npos; at += 2) path.insert(at, "\\");
    return path;
  };
  struct Case {
    const char* what;
    const char* home;   // the folder that holds XDG_DATA_HOME ("xdg"), the work folder and the lower layer's folder
    bool through_link;  // the options name the home folder through a link, removed once the overlay is mounted
    // The options, given the home folder as they name it; mount runs in the home folder.
    std::function<std::string(const std::string& home)> options;
    std::string refusal;  // empty: refused as the program's own folder is
  };
  auto layers = [](const std::string& h) {
    return "lowerdir=" + h + "/../lo,upperdir=" + h + "/xdg,workdir=" + h + "/work";
  };
  const Case cases[] = {
      {"named from the home folder", "home", false,
       [](const std::string&) { return std::string("lowerdir=../lo,upperdir=xdg,workdir=work"); }, ""},
      {"named through a link removed since", "home", true, layers, ""},
      {"a comma in a folder above", "a,b/home", false, [&](const std::string& h) { return layers(escaped(h)); }, ""},
      {"no upper layer", "home", false, [](const std::string&) { return std::string("lowerdir=xdg:../lo"); },
       "Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    const auto home = base / c.home, xdg = home / "xdg", data = xdg / std::string(shell::kAppId);
    const auto merged = base / "merged", link = base / "link";
    for (const auto& f : {data, home / "work", home / ".." / "lo", merged}) fs::create_directories(f);
    connections::Store store;
    store.connections = {bwtest::fusion_connection("https://a.example.com")};
    ASSERT_TRUE(store::save_json_atomic(data / "connections.json", store));
    bwtest::give_to_nobody(base.path());
    if (c.through_link) fs::create_directory_symlink(home, link);
    std::optional<Mount> overlay;
    {
      WorkingFolder in(home);
      overlay.emplace(Mount::Options{c.options(c.through_link ? link.string() : home.string())}, merged);
    }
    if (c.through_link) fs::remove(link);
    if (!overlay->made) {
      bwtest::not_run_here(std::string(c.what) + ": cannot mount an overlay here");
      continue;
    }
    const auto data_before = snapshot(data);
    const auto shown = merged / std::string(shell::kAppId);
    const json write = {
        {"cmd", "write_text_file"},
        {"args", {{"path", (shown / "connections.json").string()}, {"contents", "[]"}, {"encoding", "UTF-8"}}}};
    const json remove = {{"cmd", "delete_path"}, {"args", {{"path", shown.string()}, {"isDir", true}}}};
    const json list = {{"cmd", "list_connections"}, {"args", json::object()}};
    auto run = bwtest::run_host_process(xdg, {write, remove, list}, {.as_nobody = true});
    ASSERT_TRUE(run.finished) << run.stderr_text;
    const std::string refusal = !c.refusal.empty() ? c.refusal
                                                   : "Brindlewick keeps its own files in that folder (" +
                                                         data.string() + "). Choose another folder.";
    EXPECT_EQ(run.answers[0].value("err", json()), json({{"kind", "io"}, {"message", refusal}}))
        << run.answers[0].dump();
    EXPECT_EQ(run.answers[1].value("err", json()), refusal) << run.answers[1].dump();
    EXPECT_EQ(run.answers[2]["ok"]["connections"].size(), 1u) << run.answers[2].dump();
    EXPECT_EQ(snapshot(data), data_before) << "the program's own folder changed";
  }
}

// A copy renamed over a file does not take the folder's default ACL: a private file stays closed to the users that
// ACL names, and a file with an ACL of its own keeps it.
TEST(FsBrowser, ASavedFileIsOpenToExactlyThoseItWasOpenToBefore) {
  if (::geteuid() != 0 || !bwtest::nobody_ids()) GTEST_SKIP() << "reading as another user needs root";
  const auto nobody = *bwtest::nobody_ids();
  using bwtest::AclEntry;
  TempDir xdg, dir;
  const auto team = dir / "team";
  fs::create_directory(team);
  if (!bwtest::set_acl(team, "system.posix_acl_default",
                       {{AclEntry::user_obj, 7}, {AclEntry::user, 6, bwtest::kOtherUid}, {AclEntry::group_obj, 5},
                        {AclEntry::mask, 7}, {AclEntry::other, 0}}))
    GTEST_SKIP() << "the file system keeps no ACLs: " << std::strerror(errno);
  write_file(team / "private.sql", "old");
  write_file(team / "shared.sql", "old");
  ASSERT_EQ(::removexattr((team / "private.sql").c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(::chmod((team / "private.sql").c_str(), 0640), 0);
  ASSERT_TRUE(bwtest::set_acl(team / "shared.sql", "system.posix_acl_access",
                              {{AclEntry::user_obj, 6}, {AclEntry::user, 4, bwtest::kOtherUid},
                               {AclEntry::group_obj, 4}, {AclEntry::mask, 4}, {AclEntry::other, 0}}));
  bwtest::give_to_nobody(xdg.path());
  bwtest::give_to_nobody(dir.path());
  // The other user may pass through the folders, and reads what the files' own permissions let it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(team.c_str(), 0771), 0);
  ASSERT_FALSE(bwtest::readable_as(bwtest::kOtherUid, team / "private.sql"));
  ASSERT_TRUE(bwtest::readable_as(bwtest::kOtherUid, team / "shared.sql"));
  const auto shared_acl = bwtest::access_acl(team / "shared.sql");

  std::vector<json> commands;
  for (const char* name : {"private.sql", "shared.sql"})
    commands.push_back({{"cmd", "write_text_file"},
                        {"args", {{"path", (team / name).string()}, {"contents", "new"}, {"encoding", "UTF-8"}}}});
  auto run = bwtest::run_host_process(xdg.path(), commands, {.as_nobody = true});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(run.answers[i].contains("ok")) << run.answers[i].dump();

  EXPECT_EQ(read_file(team / "private.sql"), "new");
  EXPECT_FALSE(bwtest::readable_as(bwtest::kOtherUid, team / "private.sql"));
  EXPECT_FALSE(bwtest::access_acl(team / "private.sql").has_value());
  struct stat st {};
  ASSERT_EQ(::stat((team / "private.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, nobody.first);
  EXPECT_EQ(read_file(team / "shared.sql"), "new");
  EXPECT_TRUE(bwtest::readable_as(bwtest::kOtherUid, team / "shared.sql"));
  EXPECT_EQ(bwtest::access_acl(team / "shared.sql"), shared_acl);
}


// A save ended midway (here by the file-size limit, as a kill would end it) leaves its copy beside the file; the
// next save into that folder removes it, and nothing that only looks like one.
TEST(FsBrowser, ACopyLeftByAKilledSaveGoesAtTheNextSaveIntoItsFolder) {
  TempDir xdg, dir, elsewhere;
  write_file(dir / "notes.sql", "old");
  json big = {{"cmd", "write_text_file"},
              {"args", {{"path", (dir / "notes.sql").string()}, {"contents", std::string(2 << 20, 'b')},
                        {"encoding", "UTF-8"}}}};
  auto run = bwtest::run_host_process(xdg.path(), {big}, {.file_size_limit = 1 << 20});
  ASSERT_EQ(run.signal, SIGXFSZ) << run.stderr_text;
  auto left = names_in(dir.path());
  ASSERT_EQ(left.size(), 2u);
  ASSERT_TRUE(left[0].starts_with(".notes.sql.tmp.")) << left[0];
  EXPECT_EQ(read_file(dir / "notes.sql"), "old");

  // What only looks like such a copy stays: the name earlier versions gave, a copy of a running process, a link,
  // another user's file, a name that is not hidden (the person's own, whatever it looks like).
  const std::string dead = std::to_string(bwtest::ended_pid());
  std::vector<std::string> expected = {".old.sql.tmp.0123456789ab",
                                       ".live.sql.tmp." + std::to_string(::getpid()) + ".0123456789ab",
                                       ".link.sql.tmp." + dead + ".0123456789ab", "notes.sql",
                                       "notes.tmp." + dead + ".0123456789ab"};
  write_file(dir / expected[0], "x");
  write_file(dir / expected[1], "x");
  fs::create_symlink(dir / expected[0], dir / expected[2]);
  write_file(dir / expected[4], "mine");
  if (::geteuid() == 0) {
    const std::string theirs = ".theirs.sql.tmp." + dead + ".0123456789ab";
    write_file(dir / theirs, "x");
    ASSERT_EQ(::lchown((dir / theirs).c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
    expected.push_back(theirs);
  }
  std::sort(expected.begin(), expected.end());

  bwtest::TestHost host;
  auto save = [&](const fs::path& path, const char* text) {
    auto w = host.call("write_text_file", {{"path", path.string()}, {"contents", text}, {"encoding", "UTF-8"}});
    ASSERT_TRUE(w) << w.error().dump();
  };
  ASSERT_NO_FATAL_FAILURE(save(elsewhere / "x.sql", "x"));
  EXPECT_TRUE(fs::exists(dir / left[0])) << "a save into another folder leaves it";
  ASSERT_NO_FATAL_FAILURE(save(dir / "notes.sql", "second"));
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_file(dir / "notes.sql"), "second");
}

// A deleted folder never reaches past its own file system: one that holds a mount anywhere in its tree, or is one,
// is refused before anything goes, and the refusal names the mount. The program's own folder mounted there is the
// case that lost every saved connection.
TEST(FsBrowser, DeletingAFolderNeverReachesWhatIsMountedInIt) {
  if (::geteuid() != 0 || !bwtest::nobody_ids()) GTEST_SKIP() << "mounting needs root";
  struct Case {
    const char* what;
    const char* mount_at;  // below the folder "outer" that is deleted; "" for "outer" itself
    enum { data, data_parent, other_fs, folder, file } source;
  };
  const Case cases[] = {
      {"the data folder, deep down", "deep/m", Case::data},
      {"the folder that holds the data folder", "m", Case::data_parent},
      {"another file system", "deep/m", Case::other_fs},
      {"a folder of the person's", "m", Case::folder},
      {"a file of the person's", "deep/f.txt", Case::file},
      {"another file system, the folder itself", "", Case::other_fs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir xdg, dir;
    const auto data = xdg / std::string(shell::kAppId);
    const auto outer = dir / "outer", at = *c.mount_at ? outer / c.mount_at : outer;
    fs::create_directories(outer / "deep");
    write_file(outer / "kept.txt", "kept");
    write_file(outer / "deep" / "kept.txt", "kept");
    fs::create_directories(data);
    fs::create_directories(dir / "elsewhere");
    write_file(dir / "elsewhere" / "theirs.txt", "theirs");
    bwtest::give_to_nobody(xdg.path());
    bwtest::give_to_nobody(dir.path());
    const json connection = {{"nickname", "A"},     {"baseUrl", "https://a.example.com"},
                             {"username", "user"},  {"password", "pw"},
                             {"authType", "basic"}, {"mcpData", false},
                             {"mcpBip", false},     {"mcpOic", false},
                             {"mcpAtp", false},     {"atpSchema", ""},
                             {"allowInvalidCerts", false}, {"kind", "fusion"}};
    const json create = {{"cmd", "create_connection"}, {"args", {{"input", connection}}}};
    auto made = bwtest::run_host_process(xdg.path(), {create}, {.as_nobody = true});
    ASSERT_TRUE(made.finished && made.answers[0].contains("ok")) << made.answers[0].dump() << made.stderr_text;

    std::optional<Mount> mount;
    switch (c.source) {
      case Case::data: fs::create_directories(at); mount.emplace(data, at); break;
      case Case::data_parent: fs::create_directories(at); mount.emplace(xdg.path(), at); break;
      case Case::other_fs:
        fs::create_directories(at);
        mount.emplace(at);
        if (mount->made) {
          write_file(at / "on-it.txt", "on it");
          bwtest::give_to_nobody(at);
        }
        break;
      case Case::folder: fs::create_directories(at); mount.emplace(dir / "elsewhere", at); break;
      case Case::file: write_file(at, ""); mount.emplace(dir / "elsewhere" / "theirs.txt", at); break;
    }
    if (!mount->made) GTEST_SKIP() << "cannot mount here";
    const auto before = snapshot(dir.path());
    const auto data_before = snapshot(data);

    const json remove = {{"cmd", "delete_path"}, {"args", {{"path", outer.string()}, {"isDir", true}}}};
    const json list = {{"cmd", "list_connections"}, {"args", json::object()}};
    auto run = bwtest::run_host_process(xdg.path(), {remove, list}, {.as_nobody = true});
    ASSERT_TRUE(run.finished) << run.stderr_text;
    EXPECT_EQ(run.answers[0].value("err", json()),
              text::quoted(at.string()) + " is a mount point; a folder is never deleted with what is mounted in it")
        << run.answers[0].dump();
    EXPECT_EQ(run.answers[1]["ok"]["connections"].size(), 1u) << run.answers[1].dump();
    EXPECT_EQ(snapshot(dir.path()), before) << "something was deleted";
    EXPECT_EQ(snapshot(data), data_before) << "the program's own folder changed";
  }
}

// On a nearly full btrfs every overwrite takes new blocks, so room made ahead of an in-place save (a file with a
// second name, a file in a folder that takes no copy) is no room at all: a save that does not fit ends in an error
// with the old content whole, under both names; one that fits is written.
TEST(FsBrowser, WritesOnANearlyFullCopyOnWriteDiskKeepTheOldContent) {
  bool as_nobody = ::geteuid() == 0;
  if (as_nobody && !bwtest::nobody_ids()) GTEST_SKIP() << "running as root without a user \"nobody\" to switch to";
  std::string old_text;  // no byte repeated throughout, so that one out of place shows
  while (old_text.size() < (1u << 20)) old_text += "old line " + std::to_string(old_text.size()) + "\n";
  constexpr std::size_t kRoom = 768 * 1024;
  const char* full = "No space left on device (os error 28)";
  struct Case {
    const char* target;  // "ro/…": in a folder the person may not write in; "rw/…": with a second name beside it
    const char* what;
    std::string contents;
    const char* error;  // nullptr: written
  };
  const Case cases[] = {
      {"rw/linked.sql", "as long as before", std::string(old_text.size(), 'n'), full},
      {"rw/linked.sql", "longer", std::string(old_text.size() + kRoom, 'n'), full},
      {"ro/t.sql", "as long as before", std::string(old_text.size(), 'n'), full},
      {"rw/linked.sql", "far shorter than the room left", std::string(8192, 'a'), nullptr},
      {"ro/t.sql", "far shorter than the room left", std::string(8192, 'a'), nullptr},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.target) + ", " + c.what;
    SCOPED_TRACE(what);
    bwtest::BtrfsDisk disk;
    if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
    TempDir xdg;
    const auto path = disk / c.target;
    fs::create_directory(path.parent_path());
    write_file(path, old_text);
    std::vector<fs::path> names = {path};
    if (std::string_view(c.target).starts_with("rw/")) {
      names.push_back(path.parent_path() / "other-name.sql");
      fs::create_hard_link(path, names.back());
    }
    ASSERT_TRUE(disk.leave_free(kRoom)) << "the disk could not be filled";
    bwtest::give_to_nobody(xdg.path());
    bwtest::give_to_nobody(disk.path());
    if (std::string_view(c.target).starts_with("ro/"))
      fs::permissions(path.parent_path(), fs::perms(0555), fs::perm_options::replace);

    ASSERT_NO_FATAL_FAILURE(expect_save(xdg.path(), path, c.contents, c.error, as_nobody, path.string()));
    const std::string& expected = c.error ? old_text : c.contents;
    for (const auto& name : names) {
      const auto content = read_file(name);
      EXPECT_TRUE(content == expected)
          << name << ": " << content.size() << " bytes, the first "
          << std::mismatch(content.begin(), content.end(), expected.begin(), expected.end()).first - content.begin()
          << " as they should be";
    }
    fs::permissions(path.parent_path(), fs::perms(0755), fs::perm_options::replace);
    EXPECT_EQ(names_in(path.parent_path()).size(), names.size()) << "a copy was left";
  }
}

// Two instances of the program save one file at once, a file with a second name that each writes into: the first is
// held before it cuts the file to its size while the second saves. Both succeed and the file holds one content whole.
TEST(FsBrowser, TwoInstancesSavingOneFileAtOnceLeaveOneWholeContent) {
  if (auto refusal = bwtest::trace_refusal()) GTEST_SKIP() << *refusal;
  TempDir xdg_first, xdg_second, dir;
  const auto file = dir / "shared.sql";
  write_file(file, std::string(4096, 'o'));
  fs::create_hard_link(file, dir / "other-name.sql");
  const std::string first(64 * 1024, 'a'), second(16 * 1024, 'b');
  auto save = [&](const std::string& contents) {
    return json{{"path", file.string()}, {"contents", contents}, {"encoding", "UTF-8"}};
  };
  auto on_file = [file = file.string()](const bwtest::Syscall& call) { return call.fd_arg_path(0) == file; };

  bwtest::LiveHost one(xdg_first.path()), two(xdg_second.path());
  // Both up and idle before they are traced.
  for (auto* host : {&one, &two}) {
    ASSERT_TRUE(host->send(1, "list_dir", {{"path", dir.path().string()}}));
    ASSERT_TRUE(host->answer(1, std::chrono::seconds(120)).contains("ok"));
  }
  // The second instance's first try for the file's lock (which the first holds) is reported; its next try is held
  // until the first has answered, so that it takes the lock then however long the first took.
  auto locking = [&](const bwtest::Syscall& call) {
    return call.nr == SYS_fcntl && (call.args[1] == F_OFD_SETLK || call.args[1] == F_OFD_SETLKW) && on_file(call);
  };
  std::promise<void> tried, first_done;
  const auto first_answered = first_done.get_future().share();
  int tries = 0;
  bwtest::SyscallTrap at_lock(two.pid(), bwtest::HoldAt{[&](const bwtest::Syscall& call) {
                                                          if (!locking(call)) return false;
                                                          if (++tries == 1) tried.set_value();
                                                          return tries == 2;
                                                        },
                                                        [&](const bwtest::Syscall&) { first_answered.wait(); }});
  const auto second_tried = tried.get_future();
  std::future<json> second_answer;
  bwtest::SyscallTrap at_truncate(
      one.pid(), bwtest::HoldAt{[&](const bwtest::Syscall& call) { return call.nr == SYS_ftruncate && on_file(call); },
                                [&](const bwtest::Syscall&) {
                                  two.send(2, "write_text_file", save(second));
                                  second_answer = std::async(std::launch::async,
                                                             [&] { return two.answer(2, std::chrono::seconds(120)); });
                                  while (second_tried.wait_for(std::chrono::milliseconds(10)) !=
                                             std::future_status::ready &&
                                         second_answer.wait_for(std::chrono::milliseconds(10)) !=
                                             std::future_status::ready) {
                                  }
                                }});
  ASSERT_TRUE(one.send(2, "write_text_file", save(first)));
  const auto first_answer = one.answer(2, std::chrono::seconds(120));
  first_done.set_value();
  const auto held = at_truncate.finish();
  ASSERT_EQ(held.end, bwtest::TrapReport::End::held) << bwtest::describe(held);
  ASSERT_TRUE(second_answer.valid());
  const auto answer = second_answer.get();
  at_lock.finish();
  EXPECT_TRUE(first_answer.contains("ok")) << first_answer.dump();
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  const auto content = read_file(file);
  EXPECT_TRUE(content == first || content == second)
      << content.size() << " bytes: " << std::count(content.begin(), content.end(), 'a') << " of the first, "
      << std::count(content.begin(), content.end(), 'b') << " of the second, "
      << std::count(content.begin(), content.end(), '\0') << " zeros";
  EXPECT_TRUE(read_file(dir / "other-name.sql") == content);
}

// On a copy-on-write disk a failed in-place save (a file with a second name) puts the old content back from a clone
// of it; where that fails too, the clone is kept beside the file under a name of its own and the answer says where,
// so the old content is never lost. Where every name for it there is taken, it is kept in the program's own folder.
// A shorter new content stays as the failed save left it: the file never grows with zeros on the way back. The calls
// fail by the syscall trap, in the real host.
TEST(FsBrowser, AnInPlaceSaveThatCannotPutTheOldContentBackKeepsItBesideTheFile) {
  if (auto refusal = bwtest::trace_refusal()) GTEST_SKIP() << *refusal;
  std::string old_text;  // no byte repeated throughout, so that one out of place shows
  while (old_text.size() < (256u << 10)) old_text += "old line " + std::to_string(old_text.size()) + "\n";
  const std::string longer(old_text.size() + 4096, 'n'), shorter = numbered("new", 100u << 10);
  struct Case {
    const char* what;
    bool put_back_fails;  // after the save's sync fails, so do the clone, the copy and the writes back
    const char* taken;    // a file of the person's already at the first name for a kept copy
    const char* kept;     // the name the old content is kept under; nullptr: put back into the file
    bool all_taken = false;  // "NAME~" to "NAME~100" taken: kept in the program's own folder
    bool shorter = false;
  };
  const Case cases[] = {
      {"the old content goes back into the file", false, nullptr, nullptr},
      {"it cannot go back", true, nullptr, "linked.sql~"},
      {"it cannot go back, the first name for it taken", true, "linked.sql~", "linked.sql~2"},
      {"a shorter content goes back into the file", false, nullptr, nullptr, false, true},
      {"a shorter content, the old one cannot go back, every name beside taken", true, nullptr, "linked.sql~", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::BtrfsDisk disk;
    if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
    TempDir xdg;
    const auto file = disk / "linked.sql";
    write_file(file, old_text);
    fs::create_hard_link(file, disk / "other-name.sql");
    if (c.taken) write_file(disk / c.taken, "the person's");
    for (int n = 1; c.all_taken && n <= 100; ++n)
      write_file(disk / ("linked.sql~" + (n == 1 ? std::string() : std::to_string(n))), "the person's");
    const auto names_before = names_in(disk.path());
    const std::string& fresh = c.shorter ? shorter : longer;

    bwtest::LiveHost host(xdg.path());
    ASSERT_TRUE(host.send(1, "list_dir", {{"path", disk.path().string()}}));
    ASSERT_TRUE(host.answer(1, std::chrono::seconds(120)).contains("ok"));
    bool synced = false;  // the save's own sync has failed
    bwtest::SyscallTrap trap(host.pid(), bwtest::FailCalls{[&](const bwtest::Syscall& call) {
                               const bool on_file = call.fd_arg_path(0) == file.string();
                               if (on_file && (call.nr == SYS_fsync || call.nr == SYS_fdatasync)) {
                                 if (synced && !c.put_back_fails) return 0;
                                 synced = true;
                                 return EIO;
                               }
                               if (!synced || !c.put_back_fails) return 0;
                               const bool write_back = on_file && ((call.nr == SYS_ioctl && call.args[1] == FICLONE) ||
                                                                   call.nr == SYS_pwrite64 || call.nr == SYS_write);
                               const bool copy_back = call.nr == SYS_copy_file_range && call.fd_arg_path(2) == file;
                               return write_back || copy_back ? ENOSPC : 0;
                             }});
    ASSERT_TRUE(host.send(2, "write_text_file",
                          {{"path", file.string()}, {"contents", fresh}, {"encoding", "UTF-8"}}));
    const auto answer = host.answer(2, std::chrono::seconds(120));
    const auto report = trap.finish();
    ASSERT_NE(report.end, bwtest::TrapReport::End::not_traced) << bwtest::describe(report);
    std::string message = "Input/output error (os error 5)";
    const auto kept = c.all_taken ? xdg / "dev.brindlewick.desktop" / c.kept : disk / (c.kept ? c.kept : "");
    if (c.kept && c.all_taken) {
      message += "; the old content could not be put back, and is kept as " + text::quoted(kept.string());
    } else if (c.kept) {
      message += "; the old content could not be put back, and is kept beside the file as " + text::quoted(c.kept);
    }
    EXPECT_EQ(answer.value("err", json()).dump(), json({{"kind", "io"}, {"message", message}}).dump())
        << answer.dump();
    auto names = names_before;
    if (c.kept) {
      if (!c.all_taken) names.push_back(c.kept);
      std::ranges::sort(names);
      if (c.shorter) {
        const auto content = read_file(file);
        EXPECT_TRUE(content == fresh) << content.size() << " bytes in the file, "
                                      << std::count(content.begin(), content.end(), '\0') << " of them zeros";
      }
      EXPECT_TRUE(read_file(kept) == old_text) << read_file(kept).size() << " bytes kept";
      struct stat st {};
      ASSERT_EQ(::stat(kept.c_str(), &st), 0);
      struct stat file_st {};
      ASSERT_EQ(::stat(file.c_str(), &file_st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u | (file_st.st_mode & 0044)) << "the kept copy is open to others";
      if (c.taken) {
        EXPECT_EQ(read_file(disk / c.taken), "the person's");
      }
    } else {
      EXPECT_TRUE(read_file(file) == old_text) << read_file(file).size() << " bytes in the file";
      EXPECT_TRUE(read_file(disk / "other-name.sql") == old_text);
    }
    EXPECT_EQ(names_in(disk.path()), names);
  }
}

// A save into a file with a second name on a copy-on-write disk goes into the file itself, its old blocks cleared
// first. The host is killed after each call of the save that may change a file, one call further each time with a
// fresh host, until a save runs to its end: every kill leaves the old content whole under a name (the file's own,
// or "NAME~" beside it) or the new content whole under both names. Where "NAME~" is taken (by the person's own
// file, or in a shared folder by another user's file or link) the old content goes under "NAME~2", and what stood
// there stays as it was: the host is killed once there, as the file's content first changes. The next save, by a
// fresh host, leaves the kept copy where it is.
TEST(FsBrowser, AKilledInPlaceSaveOnACopyOnWriteDiskLeavesTheOldContentOrTheNewWhole) {
  if (auto refusal = bwtest::trace_refusal()) GTEST_SKIP() << *refusal;
  const auto person = bwtest::nobody_ids();
  if (!person) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  const std::string old_text = numbered("old", 256 << 10), new_text = numbered("new", 192 << 10),
                    later_text = numbered("later", 8 << 10);
  const mode_t old_mode = 0640;  // a kept copy is open to the group, as the file is
  enum class Taken { nothing, persons_file, others_file, others_link };
  struct Case {
    const char* what;
    Taken taken;  // what stands at "linked.sql~" before the save
    const char* kept;  // where the old content is kept while the save runs
    bool each_call;    // killed at each call in turn; otherwise once, as the file's content first changes
  };
  const Case cases[] = {
      {"nothing beside the file", Taken::nothing, "linked.sql~", true},
      {"the person's file at the name", Taken::persons_file, "linked.sql~2", false},
      {"another user's file at the name in a shared folder", Taken::others_file, "linked.sql~2", false},
      {"another user's link at the name in a shared folder", Taken::others_link, "linked.sql~2", false},
  };
  bwtest::BtrfsDisk disk(64);
  if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
  auto own = [](const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; };
  auto save_args = [](const fs::path& file, const std::string& text) {
    return json{{"path", file.string()}, {"contents", text}, {"encoding", "UTF-8"}};
  };
  // The file under both its names, whole: one file with two names, holding these bytes.
  auto whole = [](const fs::path& file, const fs::path& other, const std::string& text) {
    struct stat a {}, b {};
    return ::stat(file.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
           a.st_nlink == 2 && read_file(file) == text;
  };
  // What stands at a name, links not followed: its mode, owner, links, and content or target.
  auto state = [](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("nothing");
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_nlink) + " " +
           (S_ISLNK(st.st_mode) ? fs::read_symlink(path).string() : read_file(path));
  };
  int row = 0;
  for (const auto& c : cases) {
    ++row;
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE(std::string(c.what) + (c.each_call ? ", killed after the save's change " + std::to_string(kill_at)
                                                       : std::string(", killed as the file first changes")));
      const auto folder = disk / (std::to_string(row) + "-" + std::to_string(kill_at));
      const auto file = folder / "linked.sql", other_name = folder / "other-name.sql";
      const auto taken = folder / "linked.sql~", kept = folder / c.kept;
      fs::create_directory(folder);
      if (c.taken == Taken::others_file || c.taken == Taken::others_link) {
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);  // root's, sticky and open to all, as /tmp is
      } else {
        bwtest::give_to_nobody(folder);
      }
      write_file(file, old_text);
      ASSERT_NO_FATAL_FAILURE(own(file, person->first));
      ASSERT_EQ(::chmod(file.c_str(), old_mode), 0);
      fs::create_hard_link(file, other_name);
      switch (c.taken) {
        case Taken::nothing: break;
        case Taken::persons_file:
          write_file(taken, "the person's");
          ASSERT_NO_FATAL_FAILURE(own(taken, person->first));
          break;
        case Taken::others_file:
          write_file(taken, "theirs");
          ASSERT_NO_FATAL_FAILURE(own(taken, bwtest::kOtherUid));
          break;
        case Taken::others_link:
          fs::create_symlink("other-name.sql", taken);
          ASSERT_NO_FATAL_FAILURE(own(taken, bwtest::kOtherUid));
          break;
      }
      // What stood at the name before (the kept copy's own name where nothing did).
      const auto taken_before = c.taken == Taken::nothing ? std::string() : state(taken);
      auto taken_now = [&] { return c.taken == Taken::nothing ? std::string() : state(taken); };
      const auto names_before = names_in(folder);

      int changes = 0;
      const auto was = bwtest::file_state(file);
      const auto [answer, report] = save_killed_when(file, new_text, [&] {
        return c.each_call ? ++changes == kill_at : bwtest::file_state(file) != was;
      });
      ASSERT_NE(report.end, bwtest::TrapReport::End::not_traced) << bwtest::describe(report);
      EXPECT_EQ(taken_now(), taken_before) << "what stood at the name was changed";
      if (report.end != bwtest::TrapReport::End::killed) {
        // The save ran to its end: the new content in place, nothing left beside it.
        EXPECT_TRUE(c.each_call) << "the file never changed";
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_TRUE(whole(file, other_name, new_text)) << read_file(file).size() << " bytes in the file";
        EXPECT_EQ(names_in(folder), names_before);
        break;
      }
      const auto after_kill = names_in(folder);
      const bool kept_old = fs::is_regular_file(fs::symlink_status(kept)) && read_file(kept) == old_text;
      EXPECT_TRUE(whole(file, other_name, new_text) || whole(file, other_name, old_text) || kept_old)
          << bwtest::describe(report) << ": neither content is whole; the file holds " << read_file(file).size()
          << " bytes, " << c.kept << " " << read_file(kept).size() << " bytes";
      if (fs::exists(fs::symlink_status(kept))) {
        struct stat st {};
        ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
        EXPECT_TRUE(kept_old) << c.kept << " holds " << read_file(kept).size() << " bytes";
        EXPECT_EQ(st.st_mode & 07777, 0600u | (old_mode & 0044)) << "the kept copy is open to others, or closed to them";
        EXPECT_EQ(st.st_uid, person->first);
      }
      auto expected = names_before;
      if (kept_old) expected.push_back(c.kept);
      std::ranges::sort(expected);
      EXPECT_EQ(after_kill, expected);

      // A later save cleans up after ended saves: the kept copy is none of those.
      if (kept_old) {
        {
          TempDir xdg;
          bwtest::give_to_nobody(xdg.path());
          bwtest::LiveHost host(xdg.path(), {.as_nobody = true});
          ASSERT_TRUE(host.send(1, "write_text_file", save_args(file, later_text)));
          const auto later = host.answer(1, std::chrono::seconds(120));
          EXPECT_TRUE(later.contains("ok")) << later.dump();
        }
        EXPECT_TRUE(whole(file, other_name, later_text));
        EXPECT_EQ(names_in(folder), after_kill);
        EXPECT_TRUE(read_file(kept) == old_text) << "the later save changed the kept copy";
        EXPECT_EQ(taken_now(), taken_before) << "the later save changed what stood at the name";
      }
      if (!c.each_call) break;
    }
  }
}

// Where no clone of the old content can be named beside the file, an in-place save clears nothing ahead: a kill at
// any call leaves each name of the file with the old content, the new one, or new bytes up to where the write
// reached and old ones after them, never a zero that neither held. On btrfs and on XFS (the file's blocks shared
// with a copy, as cp makes by default), in a folder the person may not write (another user's, or their own with its
// write bits taken; the program's folder on another disk, or on this one, where the old content is cloned unnamed),
// and in a shared folder where another user took "NAME~" to "NAME~100" beforehand. The host is
// killed after each call of the save that changes the file, one change further each time with a fresh host, until a
// save runs to its end.
TEST(FsBrowser, AKilledInPlaceSaveThatCanKeepNoCopyLeavesNoZeros) {
  if (auto refusal = bwtest::trace_refusal()) GTEST_SKIP() << *refusal;
  const auto person = bwtest::nobody_ids();
  if (!person) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  const std::string old_text = numbered("old", 1 << 20), new_text = numbered("new", 768 << 10);
  // New bytes up to some offset, old ones after it, as long as the old content: what an overwrite cut short leaves.
  auto acceptable = [&](const std::string& content) {
    if (content == old_text || content == new_text) return true;
    if (content.size() != old_text.size()) return false;
    std::size_t reached = 0;
    while (reached < new_text.size() && content[reached] == new_text[reached]) ++reached;
    for (; reached > 0 && content.compare(reached, std::string::npos, old_text, reached) != 0; --reached) {
    }
    return content.compare(reached, std::string::npos, old_text, reached) == 0;
  };
  enum class Folder { others, read_only, names_taken, others_data_on_disk };
  struct Case {
    const char* what;
    Folder folder;
  };
  const Case cases[] = {
      {"in another user's folder", Folder::others},
      {"in the person's folder without its write bits", Folder::read_only},
      {"with \"NAME~\" to \"NAME~100\" taken by another user in a shared folder", Folder::names_taken},
      {"in another user's folder, the program's folder on the same disk", Folder::others_data_on_disk},
  };
  std::optional<bwtest::BtrfsDisk> btrfs(std::in_place, 64);
  std::optional<bwtest::XfsDisk> xfs(std::in_place);
  const std::pair<const char*, const bwtest::LoopDisk*> disks[] = {{"btrfs", &*btrfs}, {"XFS", &*xfs}};
  bool any_disk = false;
  for (const auto& [disk_name, disk] : disks) {
    if (disk->why_not()) {
      bwtest::not_run_here(std::string(disk_name) + ": " + *disk->why_not());
      continue;
    }
    any_disk = true;
    int row = 0;
    for (const auto& c : cases) {
      ++row;
      for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE(std::string(disk_name) + ", " + c.what + ", killed after the save's change " +
                     std::to_string(kill_at));
        const auto folder = disk->path() / (std::to_string(row) + "-" + std::to_string(kill_at));
        const auto file = folder / "big.sql", copy = disk->path() / (folder.filename().string() + "-copy.sql");
        fs::create_directory(folder);
        write_file(file, old_text);
        ASSERT_EQ(::chown(file.c_str(), person->first, person->second), 0);
        // Its blocks shared with a copy elsewhere, which no save may change.
        ASSERT_TRUE(bwtest::reflink_copy(file, copy)) << "no reflinked copy on " << disk_name;
        std::vector<fs::path> names = {file};
        std::optional<fs::path> data_home;
        switch (c.folder) {
          case Folder::others_data_on_disk:
            data_home = disk->path() / (folder.filename().string() + "-xdg");
            fs::create_directory(*data_home);
            [[fallthrough]];
          case Folder::others:
            ASSERT_EQ(::chown(folder.c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
            break;
          case Folder::read_only:
            bwtest::give_to_nobody(folder);
            ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
            break;
          case Folder::names_taken:
            ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);  // root's, sticky and open to all, as /tmp is
            names.push_back(folder / "other-name.sql");
            fs::create_hard_link(file, names.back());
            for (int n = 1; n <= 100; ++n) {
              const auto taken = folder / ("big.sql~" + (n == 1 ? std::string() : std::to_string(n)));
              write_file(taken, "theirs");
              ASSERT_EQ(::chown(taken.c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
            }
            break;
        }
        const auto names_before = names_in(folder);

        // Killed after the call that changes the file's content for the kill_at-th time.
        int changes = 0;
        auto last = bwtest::file_state(file);
        const auto [answer, report] = save_killed_when(file, new_text, [&] {
          auto now = bwtest::file_state(file);
          if (now == last) return false;
          last = std::move(now);
          return ++changes == kill_at;
        }, data_home);
        ASSERT_NE(report.end, bwtest::TrapReport::End::not_traced) << bwtest::describe(report);
        EXPECT_TRUE(read_file(copy) == old_text) << "the copy that shared the file's blocks changed";
        EXPECT_EQ(names_in(folder), names_before);
        for (int n = 1; c.folder == Folder::names_taken && n <= 100; ++n) {
          const auto taken = folder / ("big.sql~" + (n == 1 ? std::string() : std::to_string(n)));
          EXPECT_EQ(read_file(taken), "theirs") << taken;
        }
        const bool killed = report.end == bwtest::TrapReport::End::killed;
        for (const auto& name : names) {
          const auto content = read_file(name);
          if (killed) {
            EXPECT_TRUE(acceptable(content))
                << bwtest::describe(report) << ": " << name << " holds " << content.size() << " bytes, "
                << std::count(content.begin(), content.end(), '\0') << " of them zeros";
          } else {
            EXPECT_TRUE(content == new_text) << name << ": " << content.size() << " bytes";
          }
        }
        ::chmod(folder.c_str(), 0755);
        fs::remove_all(folder);
        fs::remove(copy);
        if (data_home) fs::remove_all(*data_home);
        if (!killed) {
          EXPECT_TRUE(answer.contains("ok")) << answer.dump();
          break;
        }
      }
    }
  }
  if (!any_disk) GTEST_SKIP() << "neither btrfs nor XFS can be mounted here";
}

// On a nearly full XFS, a save into a file whose blocks are shared with a copy, in a folder the person may not write
// (so no clone of the old content can be had there), needs new blocks for all it overwrites: with room for the data
// and a few blocks more it is refused with the old content whole, and with room enough it is written whole. The
// copy never changes.
TEST(FsBrowser, ANearlyFullDiskNeverWipesAFileWhoseBlocksAreShared) {
  const auto person = bwtest::nobody_ids();
  if (!person) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  const std::string old_text = numbered("old", 1u << 20), new_text(old_text.size(), 'n');
  const std::uint64_t beyond[] = {0, 1, 2, 3, 1024};  // blocks free beyond the file's
  for (const auto extra : beyond) {
    SCOPED_TRACE("room for the file and " + std::to_string(extra) + " blocks more");
    bwtest::XfsDisk disk;
    if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
    TempDir xdg;
    const auto folder = disk / "theirs";
    const auto file = folder / "big.sql", copy = disk / "copy.sql";
    fs::create_directory(folder);
    write_file(file, old_text);
    ASSERT_EQ(::chown(file.c_str(), person->first, person->second), 0);
    ASSERT_TRUE(bwtest::reflink_copy(file, copy));
    ASSERT_EQ(::chown(folder.c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_TRUE(disk.leave_free(old_text.size() / disk.block_size() + extra)) << "the disk could not be filled";
    bwtest::give_to_nobody(xdg.path());

    json command = {{"cmd", "write_text_file"},
                    {"args", {{"path", file.string()}, {"contents", new_text}, {"encoding", "UTF-8"}}}};
    auto run = bwtest::run_host_process(xdg.path(), {command}, {.as_nobody = true});
    ASSERT_TRUE(run.finished) << run.stderr_text;
    const auto& answer = run.answers[0];
    const auto content = read_file(file);
    if (answer.contains("ok")) {
      EXPECT_TRUE(content == new_text) << content.size() << " bytes after a save that answered ok";
    } else {
      EXPECT_EQ(answer.value("err", json()).dump(),
                json({{"kind", "io"}, {"message", "No space left on device (os error 28)"}}).dump());
      EXPECT_TRUE(content == old_text) << content.size() << " bytes, "
                                       << std::count(content.begin(), content.end(), '\0') << " of them zeros";
    }
    if (extra >= 1024) {
      EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    }
    EXPECT_TRUE(read_file(copy) == old_text) << "the copy changed";
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"big.sql"});
  }
}

// Where no clone of the old content can be had (a folder the person may not write, the program's folder on another
// disk), a save that fails after its first byte changed (a write error at the sync or the cut to size) puts the old
// content back from memory: on btrfs, and on XFS, where the file's blocks shared with a copy were made its own first.
// Where even that fails, the old content is kept in the program's own folder and the answer says where.
TEST(FsBrowser, AnInPlaceSaveWithoutACloneThatFailsMidwayPutsTheOldContentBack) {
  if (auto refusal = bwtest::trace_refusal()) GTEST_SKIP() << *refusal;
  const auto person = bwtest::nobody_ids();
  if (!person) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  const std::string old_text = numbered("old", 256u << 10), fresh(old_text.size() + 4096, 'n');
  struct Case {
    const char* what;
    long fails;  // the call of the save that fails first, on the file
    bool put_back_fails;
  };
  const Case cases[] = {
      {"the sync fails, the old content goes back", SYS_fsync, false},
      {"the cut to size fails, the old content goes back", SYS_ftruncate, false},
      {"the sync fails, the old content cannot go back", SYS_fsync, true},
  };
  std::optional<bwtest::BtrfsDisk> btrfs(std::in_place);
  std::optional<bwtest::XfsDisk> xfs(std::in_place);
  const std::pair<const char*, const bwtest::LoopDisk*> disks[] = {{"btrfs", &*btrfs}, {"XFS", &*xfs}};
  int row = 0;
  for (const auto& [disk_name, disk] : disks) {
    if (disk->why_not()) {
      bwtest::not_run_here(std::string(disk_name) + ": " + *disk->why_not());
      continue;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(disk_name) + ", " + c.what);
      TempDir xdg;
      const auto folder = disk->path() / ("theirs-" + std::to_string(++row));
      const auto file = folder / "t.sql", copy = disk->path() / ("copy-" + std::to_string(row));
      fs::create_directory(folder);
      write_file(file, old_text);
      // On XFS only blocks shared with another file take new ones.
      ASSERT_TRUE(bwtest::reflink_copy(file, copy));
      ASSERT_EQ(::chown(file.c_str(), person->first, person->second), 0);
      ASSERT_EQ(::chown(folder.c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
      bwtest::give_to_nobody(xdg.path());

      bwtest::LiveHost host(xdg.path(), {.as_nobody = true});
      ASSERT_TRUE(host.send(1, "list_dir", {{"path", folder.string()}}));
      ASSERT_TRUE(host.answer(1, std::chrono::seconds(120)).contains("ok"));
      // The new content's write goes through and the row's call after it fails; the writes after that, the old
      // content's, fail too where the row says.
      int writes = 0;
      bool failed = false;
      bwtest::SyscallTrap trap(host.pid(), bwtest::FailCalls{[&](const bwtest::Syscall& call) {
                                 if (call.fd_arg_path(0) != file.string()) return 0;
                                 const long nr = call.nr == SYS_fdatasync ? SYS_fsync : call.nr;
                                 if (nr == c.fails && writes == 1 && !failed) {
                                   failed = true;
                                   return EIO;
                                 }
                                 if (call.nr != SYS_pwrite64 && call.nr != SYS_write) return 0;
                                 return ++writes > 1 && c.put_back_fails ? ENOSPC : 0;
                               }});
      ASSERT_TRUE(
          host.send(2, "write_text_file", {{"path", file.string()}, {"contents", fresh}, {"encoding", "UTF-8"}}));
      const auto answer = host.answer(2, std::chrono::seconds(120));
      const auto report = trap.finish();
      ASSERT_NE(report.end, bwtest::TrapReport::End::not_traced) << bwtest::describe(report);
      ASSERT_TRUE(failed) << "the save never reached the call";
      const auto kept = xdg / "dev.brindlewick.desktop" / "t.sql~";
      std::string message = "Input/output error (os error 5)";
      if (c.put_back_fails) message += "; the old content could not be put back, and is kept as " + text::quoted(kept.string());
      EXPECT_EQ(answer.value("err", json()).dump(), json({{"kind", "io"}, {"message", message}}).dump())
          << answer.dump();
      if (c.put_back_fails) {
        EXPECT_TRUE(fs::exists(kept) && read_file(kept) == old_text) << "the old content is not kept whole";
      } else {
        EXPECT_TRUE(read_file(file) == old_text) << read_file(file).size() << " bytes in the file";
      }
      EXPECT_TRUE(read_file(copy) == old_text) << "the copy changed";
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"t.sql"});
    }
  }
}

// The old content kept beside a file while the person saves into it is open to those who may read the file, and to
// no one else, whichever group the copy can have. The save is killed as the file first changes, which leaves
// "NAME~"; then each reader (a user and their groups) reads it exactly where they read the file, but for members of
// the copy's own group alone where that is not the file's: they may read it only where they read the file. Rows: the
// person in the file's group or not (a colleague's file of another group, the person's own file of a group they are
// not in), modes where the group may read less than others, an ACL with named entries, a set-group-id folder of a
// third group, and a default ACL of the folder that would open the copy to a stranger.
TEST(FsBrowser, TheOldContentKeptBesideAColleaguesFileIsOpenToThoseWhoMayReadIt) {
  if (auto refusal = bwtest::trace_refusal()) GTEST_SKIP() << *refusal;
  const auto person = bwtest::nobody_ids();
  if (!person) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  bwtest::BtrfsDisk disk;
  if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
  using bwtest::AclEntry;
  const std::string old_text = numbered("old", 64u << 10);
  const gid_t team = person->second;  // the person's group
  constexpr gid_t theirs = 4321;      // a group the person is not in
  constexpr gid_t club = 4322;        // a group the file's ACL names
  constexpr gid_t third = 4323;       // a set-group-id folder's group, which the person is not in either
  const uid_t colleague = bwtest::kOtherUid, stranger = bwtest::kOtherUid + 1, named = bwtest::kOtherUid + 2;
  struct Case {
    const char* what;
    bool persons;     // the file is the person's, else the colleague's
    gid_t group;      // the file's
    mode_t mode;
    std::vector<AclEntry> acl;  // the file's, where it has one
    gid_t setgid = 0;           // the folder's group where it is set-group-id
    bool default_acl = false;   // the folder's default ACL lets the stranger read
  };
  const Case cases[] = {
      {"a colleague's 0664 file of the person's group", false, team, 0664, {}, team},
      {"a colleague's 0660 file of the person's group", false, team, 0660, {}, team},
      {"the person's own 0604 file of their group", true, team, 0604},
      {"a colleague's file whose ACL lets one more user read it", false, team, 0660,
       {{AclEntry::user_obj, 6}, {AclEntry::user, 4, named}, {AclEntry::group_obj, 6}, {AclEntry::mask, 6},
        {AclEntry::other, 0}},
       team},
      {"a colleague's 0606 file of a group the person is not in", false, theirs, 0606},
      {"a colleague's file whose ACL shuts its group out and names a user and a group", false, theirs, 0606,
       {{AclEntry::user_obj, 6}, {AclEntry::user, 4, named}, {AclEntry::group_obj, 0}, {AclEntry::group, 4, club},
        {AclEntry::mask, 6}, {AclEntry::other, 6}}},
      {"a colleague's 0606 file of a group the person is not in, in a set-group-id folder of a third group", false,
       theirs, 0606, {}, third},
      {"the person's own 0604 file of a group they are not in", true, theirs, 0604},
      {"a colleague's 0660 file in a folder whose default ACL lets a stranger read", false, team, 0660, {}, team,
       true},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = disk / ("folder-" + std::to_string(++row));
    const auto file = folder / "shared.sql", kept = folder / "shared.sql~";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 0, c.setgid ? c.setgid : team), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.setgid == third ? 02777 : c.setgid ? 02775 : 0775), 0);
    if (c.default_acl) {
      ASSERT_TRUE(bwtest::set_acl(folder, "system.posix_acl_default",
                                  {{AclEntry::user_obj, 7}, {AclEntry::user, 5, stranger}, {AclEntry::group_obj, 7},
                                   {AclEntry::mask, 7}, {AclEntry::other, 0}}));
    }
    write_file(file, old_text);
    ASSERT_EQ(::chown(file.c_str(), c.persons ? person->first : colleague, c.group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (!c.acl.empty()) {
      ASSERT_TRUE(bwtest::set_acl(file, "system.posix_acl_access", c.acl));
    }
    fs::create_hard_link(file, folder / "other-name.sql");

    const auto was = bwtest::file_state(file);
    const auto report = save_killed_when(file, "new\n", [&] { return bwtest::file_state(file) != was; }).report;
    ASSERT_EQ(report.end, bwtest::TrapReport::End::killed) << bwtest::describe(report);
    ASSERT_FALSE(read_file(file) == old_text) << "killed before the file changed";
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(kept))) << "the old content is under no name";
    EXPECT_TRUE(read_file(kept) == old_text);
    struct stat copy {};
    ASSERT_EQ(::stat(kept.c_str(), &copy), 0);

    struct Reader {
      const char* who;
      uid_t uid;
      std::vector<gid_t> groups;
    };
    const Reader readers[] = {
        {"the colleague", colleague, {c.group}},
        {"a member of the file's group", bwtest::kOtherUid + 3, {c.group}},
        {"a member of the file's group and the copy's", bwtest::kOtherUid + 4, {c.group, copy.st_gid}},
        {"a stranger", stranger, {}},
        {"the user the ACL names", named, {}},
        {"a member of the group the ACL names", bwtest::kOtherUid + 5, {club}},
        {"a member of the group the ACL names and the copy's", bwtest::kOtherUid + 6, {club, copy.st_gid}},
        {"a member of the copy's group", bwtest::kOtherUid + 7, {copy.st_gid}},
    };
    bool someone = false;  // reads the file, other than the person
    for (const auto& r : readers) {
      const bool reads_file = bwtest::readable_as(r.uid, file, r.groups);
      const bool reads_kept = bwtest::readable_as(r.uid, kept, r.groups);
      someone = someone || reads_file;
      const std::string shown = std::string(r.who) + ", the copy of mode 0" + std::to_string((copy.st_mode >> 6) & 7) +
                                std::to_string((copy.st_mode >> 3) & 7) + std::to_string(copy.st_mode & 7) +
                                " and group " + std::to_string(copy.st_gid) +
                                (bwtest::access_acl(kept) ? " with an ACL" : "");
      EXPECT_TRUE(reads_file || !reads_kept) << shown << " reads the kept copy, not the file";
      // Members of the copy's group, where the file has another, may read less.
      if (copy.st_gid == c.group || std::ranges::find(r.groups, copy.st_gid) == r.groups.end()) {
        EXPECT_EQ(reads_kept, reads_file) << shown;
      }
    }
    EXPECT_TRUE(someone) << "no reader reads the file: the row shows nothing";
  }
}

// The name the old content is kept under while an in-place save runs goes at its end only while it still names that
// copy. In another user's folder open to all (not sticky), where they may move what the person keeps, they move the
// copy away while the save is held at its first change of the file and put a file of their own at the name: theirs
// stays, and so does the moved copy.
TEST(FsBrowser, AnInPlaceSaveRemovesOnlyTheCopyItKept) {
  if (auto refusal = bwtest::trace_refusal()) GTEST_SKIP() << *refusal;
  const auto person = bwtest::nobody_ids();
  if (!person) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  bwtest::BtrfsDisk disk;
  if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
  std::string old_text;
  while (old_text.size() < (64u << 10)) old_text += "old line " + std::to_string(old_text.size()) + "\n";
  const std::string new_text = "new text\n";
  const auto folder = disk / "theirs";
  const auto file = folder / "linked.sql", kept = folder / "linked.sql~", moved = folder / "moved";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  write_file(file, old_text);
  ASSERT_EQ(::chown(file.c_str(), person->first, person->second), 0);
  fs::create_hard_link(file, folder / "other-name.sql");

  // The other user, in a process of their own: moves the kept copy away and makes a file at its name.
  auto swap_as_other = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(bwtest::kOtherUid) != 0 || ::setuid(bwtest::kOtherUid) != 0)
        ::_exit(2);
      if (::rename(kept.c_str(), moved.c_str()) != 0) ::_exit(3);
      const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ::_exit(fd >= 0 && ::write(fd, "theirs", 6) == 6 ? 0 : 4);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  TempDir xdg;
  bwtest::give_to_nobody(xdg.path());
  bwtest::LiveHost host(xdg.path(), {.as_nobody = true});
  ASSERT_TRUE(host.send(1, "list_dir", {{"path", folder.string()}}));
  ASSERT_TRUE(host.answer(1, std::chrono::seconds(120)).contains("ok"));  // idle: the trap may be armed
  int swapped = -1;
  bwtest::SyscallTrap trap(host.pid(), bwtest::HoldAt{[&](const bwtest::Syscall& call) {
                                                        return call.nr == SYS_fallocate && call.fd_arg_path(0) == file;
                                                      },
                                                      [&](const bwtest::Syscall&) { swapped = swap_as_other(); }});
  ASSERT_TRUE(host.send(2, "write_text_file", {{"path", file.string()}, {"contents", new_text}, {"encoding", "UTF-8"}}));
  const auto answer = host.answer(2, std::chrono::seconds(120));
  const auto report = trap.finish();
  ASSERT_EQ(report.end, bwtest::TrapReport::End::held) << bwtest::describe(report);
  ASSERT_EQ(swapped, 0) << "the other user could not move the kept copy (exit status)";
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(read_file(file), new_text);
  EXPECT_EQ(read_file(kept), "theirs") << "the save removed what the other user put at the name";
  struct stat st {};
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, bwtest::kOtherUid);
  EXPECT_TRUE(read_file(moved) == old_text) << "the moved copy lost the old content";
}

// A file's times, with its size: a save refused before its first byte leaves all of them as they were.
struct Times {
  off_t size = -1;
  struct timespec mtime {}, ctime {};
};
Times times_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_size, st.st_mtim, st.st_ctim};
}
std::string shown(const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

// On a nearly full btrfs a save into the file itself that has no named copy of the old content (every "NAME~" taken,
// a folder the person may not write) is refused for room before its first byte, and the file stays as it was: its
// content, size, modification time, and change time where a folder of the person's on that disk took the check for
// room (the file's own, or the program's folder there). Where none did, the check touches the file, and its
// modification time is set back.
TEST(FsBrowser, ASaveRefusedForRoomLeavesTheFileAndItsTimesAsTheyWere) {
  const auto person = bwtest::nobody_ids();
  if (!person) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  const std::string old_text = numbered("old", 1u << 20), new_text = numbered("new", 1u << 20);
  enum class Folder { names_taken, read_only_data_on_disk, read_only };
  struct Case {
    const char* what;
    Folder folder;
    bool ctime_kept;
  };
  const Case cases[] = {
      {"every NAME~ taken", Folder::names_taken, true},
      {"a folder the person may not write, the program's folder on the same disk", Folder::read_only_data_on_disk,
       true},
      {"a folder the person may not write, the program's folder elsewhere", Folder::read_only, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::BtrfsDisk disk;
    if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
    TempDir xdg_elsewhere;
    const auto xdg = c.folder == Folder::read_only_data_on_disk ? disk / "xdg" : xdg_elsewhere.path();
    fs::create_directories(xdg / "dev.brindlewick.desktop");  // before the disk is full
    const auto folder = disk / "files", file = folder / "t.sql";
    fs::create_directory(folder);
    write_file(file, old_text);
    std::vector<fs::path> names = {file};
    if (c.folder == Folder::names_taken) {
      names.push_back(folder / "other-name.sql");
      fs::create_hard_link(file, names.back());
      for (int n = 1; n <= 100; ++n) write_file(folder / ("t.sql~" + (n == 1 ? std::string() : std::to_string(n))), "");
    }
    ASSERT_TRUE(disk.leave_free(768 * 1024)) << "the disk could not be filled";
    bwtest::give_to_nobody(xdg);
    bwtest::give_to_nobody(folder);
    if (c.folder != Folder::names_taken) {
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    const auto names_before = names_in(folder);
    // Times that a change made now would not repeat.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto before = times_of(file);

    ASSERT_NO_FATAL_FAILURE(expect_save(xdg, file, new_text, "No space left on device (os error 28)", true, c.what));
    const auto after = times_of(file);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(shown(after.mtime), shown(before.mtime)) << "the modification time moved";
    if (c.ctime_kept) {
      EXPECT_EQ(shown(after.ctime), shown(before.ctime)) << "the change time moved";
    }
    for (const auto& name : names) EXPECT_TRUE(read_file(name) == old_text) << name;
    EXPECT_EQ(names_in(folder), names_before);
    ::chmod(folder.c_str(), 0755);
  }
}

// A file that btrfs keeps out of copy-on-write (chattr +C, as for a folder of databases) still takes new blocks where
// it shares them with a copy (the person's own reflink copy): on a nearly full disk its save answers with the old
// content or the new one whole under every name, never torn; the copy never changes. With a second name beside it
// (a clone of the old content named there), and in a folder the person may not write (the old content held).
TEST(FsBrowser, ASaveOfAFileKeptOutOfCopyOnWriteWhoseBlocksAreSharedIsNeverTorn) {
  const auto person = bwtest::nobody_ids();
  if (!person) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  const std::string old_text = numbered("old", 4u << 20), new_text = numbered("new", 4u << 20);
  struct Case {
    const char* what;
    bool linked;  // a second name beside it; otherwise in a folder the person may not write
    std::uint64_t room;
  };
  const Case cases[] = {
      {"a second name, 2 MiB free", true, 2u << 20},
      {"a second name, 3 MiB free", true, 3u << 20},
      {"a folder the person may not write, 2 MiB free", false, 2u << 20},
      {"a folder the person may not write, 4 MiB free", false, 4u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::BtrfsDisk disk(64);
    if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
    TempDir xdg;
    const auto folder = disk / "databases", file = folder / "t.sql", copy = folder / "copy.sql";
    fs::create_directory(folder);
    {
      common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      int flags = 0;
      ASSERT_EQ(::ioctl(dir.fd, FS_IOC_GETFLAGS, &flags), 0);
      flags |= FS_NOCOW_FL;
      ASSERT_EQ(::ioctl(dir.fd, FS_IOC_SETFLAGS, &flags), 0) << "chattr +C";
    }
    write_file(file, old_text);
    ASSERT_TRUE(bwtest::reflink_copy(file, copy));
    std::vector<fs::path> names = {file};
    if (c.linked) {
      names.push_back(folder / "other-name.sql");
      fs::create_hard_link(file, names.back());
    }
    ASSERT_TRUE(disk.leave_free(c.room)) << "the disk could not be filled";
    bwtest::give_to_nobody(xdg.path());
    bwtest::give_to_nobody(folder);
    if (!c.linked) {
      ASSERT_EQ(::chown(folder.c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
    }
    const auto names_before = names_in(folder);

    json command = {{"cmd", "write_text_file"},
                    {"args", {{"path", file.string()}, {"contents", new_text}, {"encoding", "UTF-8"}}}};
    auto run = bwtest::run_host_process(xdg.path(), {command}, {.as_nobody = true});
    ASSERT_TRUE(run.finished) << run.stderr_text;
    const auto& answer = run.answers[0];
    const bool saved = answer.contains("ok");
    if (!saved) {
      EXPECT_EQ(answer.value("err", json()).dump(),
                json({{"kind", "io"}, {"message", "No space left on device (os error 28)"}}).dump());
    }
    for (const auto& name : names) {
      const auto content = read_file(name);
      EXPECT_TRUE(content == (saved ? new_text : old_text))
          << name << " after " << answer.dump() << ": " << content.size() << " bytes, "
          << std::count(content.begin(), content.end(), '\0') << " of them zeros";
    }
    EXPECT_TRUE(read_file(copy) == old_text) << "the copy changed";
    EXPECT_EQ(names_in(folder), names_before);
  }
}

// In a folder the person may not write on btrfs, a save whose room was checked can still find the disk full: another
// program fills it while the save is held at its first write into the file. The old content then goes back into
// the file (a clone of it in the program's folder on the same disk), or, where it cannot (the old content held in
// memory, writing it back takes room too), it is kept whole in the program's folder and the answer says where.
TEST(FsBrowser, ASaveThatFindsTheDiskFilledMeanwhileKeepsTheOldContentWhole) {
  if (auto refusal = bwtest::trace_refusal()) GTEST_SKIP() << *refusal;
  const auto person = bwtest::nobody_ids();
  if (!person) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
  const std::string old_text = numbered("old", 1u << 20), new_text = numbered("new", 1u << 20);
  const std::string full = "No space left on device (os error 28)";
  for (const bool data_on_disk : {false, true}) {
    SCOPED_TRACE(data_on_disk ? "the program's folder on the same disk" : "the program's folder elsewhere");
    bwtest::BtrfsDisk disk(64);
    if (disk.why_not()) GTEST_SKIP() << *disk.why_not();
    TempDir xdg_elsewhere;
    const auto xdg = data_on_disk ? disk / "xdg" : xdg_elsewhere.path();
    fs::create_directories(xdg);
    const auto folder = disk / "theirs", file = folder / "t.sql";
    fs::create_directory(folder);
    write_file(file, old_text);
    ASSERT_EQ(::chown(file.c_str(), person->first, person->second), 0);
    ASSERT_EQ(::chown(folder.c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    bwtest::give_to_nobody(xdg);

    bwtest::LiveHost host(xdg, {.as_nobody = true});
    ASSERT_TRUE(host.send(1, "list_dir", {{"path", folder.string()}}));
    ASSERT_TRUE(host.answer(1, std::chrono::seconds(120)).contains("ok"));
    bool filled = false;
    bwtest::SyscallTrap trap(host.pid(), bwtest::HoldAt{[&](const bwtest::Syscall& call) {
                                                          return call.nr == SYS_pwrite64 && call.fd_arg_path(0) == file;
                                                        },
                                                        [&](const bwtest::Syscall&) { filled = disk.leave_free(0); }});
    ASSERT_TRUE(host.send(2, "write_text_file", {{"path", file.string()}, {"contents", new_text}, {"encoding", "UTF-8"}}));
    const auto answer = host.answer(2, std::chrono::seconds(120));
    const auto report = trap.finish();
    ASSERT_EQ(report.end, bwtest::TrapReport::End::held) << bwtest::describe(report);
    ASSERT_TRUE(filled) << "the disk could not be filled";
    const auto message = answer.value("err", json()).value("message", std::string());
    const auto kept = xdg / "dev.brindlewick.desktop" / "t.sql~";
    if (message == full) {
      EXPECT_TRUE(read_file(file) == old_text) << read_file(file).size() << " bytes in the file";
      EXPECT_FALSE(fs::exists(kept));
    } else {
      EXPECT_EQ(message, full + "; the old content could not be put back, and is kept as " + text::quoted(kept.string()))
          << answer.dump();
      EXPECT_TRUE(fs::exists(kept) && read_file(kept) == old_text) << "the old content is not kept whole";
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"t.sql"});
  }
}

}  // namespace

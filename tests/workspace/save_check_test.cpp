// A save that names the stamp of the file as its tab read or last wrote it overwrites nothing written since by
// another program: the file stays as the other writer left it, and the failure says so with the file's stamp now,
// with which the next save goes through. Run through the host program and its command table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/file_access.hpp"
#include "support/host_process.hpp"
#include "support/syscall_trap.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using bwtest::names_in;
using bwtest::read_file;
using bwtest::TempDir;
using bwtest::write_file;

constexpr const char* kChanged = "The file changed on disk since it was opened or last saved";
constexpr const char* kTheirs = "select 1 from dual;\n-- her line\n";
constexpr const char* kMine = "select 1 from dual; -- mine\n";

// The host program, a command at a time.
struct Host {
  TempDir xdg;
  bwtest::LiveHost live{xdg.path()};
  int next = 0;

  json call(const std::string& cmd, const json& args) {
    const int id = ++next;
    if (!live.send(id, cmd, args)) return {{"err", "not sent: " + live.start_failure()}};
    return live.answer(id);
  }
  // The stamp that read_text_file gives with the text.
  json stamp_read(const fs::path& file) {
    auto a = call("read_text_file", {{"path", file.string()}});
    EXPECT_TRUE(a.contains("ok")) << a.dump();
    return a.contains("ok") ? a["ok"]["stamp"] : json();
  }
  json write(const fs::path& file, const std::string& text, const json& expected) {
    json args = {{"path", file.string()}, {"contents", text}, {"encoding", "UTF-8"}};
    if (!expected.is_null()) args["expected"] = expected;
    return call("write_text_file", args);
  }
};

// A host and a folder holding one file of the person's.
struct Scene {
  Host host;
  TempDir dir;
  fs::path file;
  explicit Scene(std::string_view name) : file(dir / name) { write_file(file, "select 1 from dual;\n"); }
};

void append(const fs::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(SaveCheck, AChangeMadeSinceTheReadIsNeverOverwritten) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::optional<std::string> left;  // what the other writer left; nothing for no file
  };
  const Row rows[] = {
      {"a line appended", [](const fs::path& f) { append(f, "-- her line\n"); }, kTheirs},
      {"replaced by a new file",
       [](const fs::path& f) {
         write_file(f.string() + ".new", kTheirs);
         fs::rename(f.string() + ".new", f);
       },
       kTheirs},
      {"removed", [](const fs::path& f) { fs::remove(f); }, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene("col.sql");
    auto& [host, dir, file] = scene;
    const json seen = host.stamp_read(file);
    ASSERT_TRUE(seen.is_string()) << seen.dump();

    row.change(file);
    auto refused = host.write(file, kMine, seen);
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"]["kind"], "io");
    EXPECT_EQ(refused["err"]["message"], kChanged);
    if (row.left) {
      EXPECT_EQ(read_file(file), *row.left);
      EXPECT_EQ(refused["err"]["stamp"], host.stamp_read(file)) << "the failure tells what the file is now";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      EXPECT_EQ(refused["err"]["stamp"], "missing");
    }
    EXPECT_EQ(names_in(dir.path()), row.left ? std::vector<std::string>{"col.sql"} : std::vector<std::string>{});

    // Told once, the person saves again: the file is written, checked against what it was when they were told.
    auto written = host.write(file, kMine, refused["err"]["stamp"]);
    ASSERT_TRUE(written.contains("ok")) << written.dump();
    EXPECT_EQ(read_file(file), kMine);
    EXPECT_EQ(written["ok"], host.stamp_read(file));
  }
}

// A change made while the save is under way, after its content was made and before it goes in place, is never
// overwritten either: a file with one name changed while the copy that replaces it is synced, a file made where the
// tab saw none meanwhile, and a file with two names (written into itself) that another program keeps locked, changes
// and lets go while the save waits for it.
TEST(SaveCheck, AChangeMadeWhileTheSaveRunsIsNeverOverwritten) {
  if (auto refusal = bwtest::trace_refusal()) GTEST_SKIP() << *refusal;
  using namespace std::chrono_literals;
  enum class Start { one_name, no_file, two_names };
  struct Row {
    const char* what;
    Start start;
  };
  const Row rows[] = {
      {"one name, changed as the copy is synced", Start::one_name},
      {"no file, one made as the copy is synced", Start::no_file},
      {"two names, locked by another program", Start::two_names},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene("col.sql");
    auto& [host, dir, file] = scene;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    if (row.start == Start::two_names) fs::create_hard_link(file, dir / "other-name.sql");
    if (row.start == Start::no_file) fs::remove(file);
    const json seen = row.start == Start::no_file ? json("missing") : host.stamp_read(file);
    ASSERT_TRUE(seen.is_string()) << seen.dump();

    std::optional<bwtest::LockHolder> holder;
    if (row.start == Start::two_names) {
      holder.emplace(file, 20s);
      ASSERT_TRUE(holder->took()) << "the other program could not lock the file";
    }
    int tries = 0;  // the save's tries for the file's lock
    bool held = true;
    // Two names: at the save's second try for the lock, after the first found it kept. Else at the sync of the copy
    // beside the file.
    auto at_the_change = [&](const bwtest::Syscall& call) {
      if (holder)
        return call.nr == SYS_fcntl && call.args[1] == F_OFD_SETLK && call.fd_arg_path(0) == file.string() &&
               ++tries == 2;
      if (call.nr != SYS_fsync && call.nr != SYS_fdatasync) return false;
      const fs::path synced = call.fd_arg_path(0);
      return synced.parent_path() == dir.path() && synced != file;
    };
    auto change = [&](const bwtest::Syscall&) {
      if (row.start == Start::no_file) write_file(file, kTheirs);
      else append(file, "-- her line\n");
      if (holder) held = holder->let_go();
    };
    const auto names = names_in(dir.path());
    bwtest::SyscallTrap trap(host.live.pid(), bwtest::HoldAt{at_the_change, change});
    auto refused = host.write(file, kMine, seen);
    const auto report = trap.finish();
    ASSERT_EQ(report.end, bwtest::TrapReport::End::held) << bwtest::describe(report);
    EXPECT_TRUE(held) << "the lock ran out before the save's second try";
    EXPECT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"]["message"], kChanged);
    EXPECT_EQ(read_file(file), kTheirs);
    EXPECT_EQ(refused["err"]["stamp"], host.stamp_read(file)) << "the failure tells what the file is now";
    auto expected_names = names;
    if (row.start == Start::no_file) expected_names = {"col.sql"};
    EXPECT_EQ(names_in(dir.path()), expected_names) << "a copy was left";
  }
}

// Each save answers the stamp that the next one is checked against, whether the file is replaced by a copy (one
// name), written into itself (two names) or reached through a link; nothing else writing it, none is refused.
TEST(SaveCheck, SavesInTurnAreCheckedAgainstTheLastOne) {
  struct Row {
    const char* what;
    std::function<fs::path(const fs::path& file)> named;  // the path the tab saves to
  };
  const Row rows[] = {
      {"one name", [](const fs::path& f) { return f; }},
      {"two names",
       [](const fs::path& f) {
         fs::create_hard_link(f, f.parent_path() / "other-name.sql");
         return f;
       }},
      {"through a link",
       [](const fs::path& f) {
         fs::create_symlink(f.filename(), f.parent_path() / "link.sql");
         return f.parent_path() / "link.sql";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene("q.sql");
    auto& [host, dir, file] = scene;
    const auto path = row.named(file);
    json stamp = host.stamp_read(path);
    for (const char* text : {"select 2 from dual;\n", "select 3 from dual;\n", "select 44 from dual;\n"}) {
      auto w = host.write(path, text, stamp);
      ASSERT_TRUE(w.contains("ok")) << text << ": " << w.dump();
      EXPECT_EQ(read_file(file), text);
      stamp = w["ok"];
    }
    // Then another program appends: the next save is refused.
    append(file, "-- theirs\n");
    auto refused = host.write(path, "select 5 from dual;\n", stamp);
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"]["message"], kChanged);
    EXPECT_EQ(read_file(file), "select 44 from dual;\n-- theirs\n");
  }
}

// The stamp is the caller's word for what the file must still be: without one nothing is checked, as before, and one
// that no longer describes the file (another file's, one of no form) keeps the file as it is.
TEST(SaveCheck, OnlyTheStampOfTheFileAsItIsLetsACheckedSaveThrough) {
  Host host;
  TempDir dir;
  const auto file = dir / "q.sql", other = dir / "other.sql";
  write_file(other, "select 'other' from dual;\n");
  const json other_stamp = host.stamp_read(other);
  struct Row {
    const char* what;
    json expected;  // null: none sent
    bool written;
  };
  const Row rows[] = {
      {"no stamp", json(), true},
      {"the stamp as the file is", json("now"), true},
      {"another file's stamp", other_stamp, false},
      {"an empty stamp", json(""), false},
      {"a stamp of no form", json("1:2:x\n\"}"), false},
      {"a missing file's stamp", json("missing"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(file, kTheirs);
    const json expected = row.expected == "now" ? host.stamp_read(file) : row.expected;
    auto w = host.write(file, kMine, expected);
    EXPECT_EQ(read_file(file), row.written ? kMine : kTheirs);
    if (row.written) {
      ASSERT_TRUE(w.contains("ok")) << w.dump();
      EXPECT_EQ(w["ok"], host.stamp_read(file));
    } else {
      ASSERT_TRUE(w.contains("err")) << w.dump();
      EXPECT_EQ(w["err"]["message"], kChanged);
    }
  }
  // A file made where none was, against the stamp of no file.
  const auto fresh = dir / "fresh.sql";
  auto made = host.write(fresh, kMine, "missing");
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_EQ(read_file(fresh), kMine);
  // The check comes after the encoding: a text the encoding cannot hold is refused as such.
  auto unmappable = host.call("write_text_file", {{"path", file.string()}, {"contents", "\xE2\x86\x92"},
                                                  {"encoding", "windows-1252"}, {"expected", "stale"}});
  ASSERT_TRUE(unmappable.contains("err")) << unmappable.dump();
  EXPECT_EQ(unmappable["err"]["kind"], "unmappable");
}

}  // namespace

// Saves that run where commands are read (the window's thread in the program, the input loop in the host) over a
// file that another program keeps locked. A file with a second name is written into itself, under its lock; while
// such a save waits for the lock, every command after it waits too.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/data_fixture.hpp"
#include "shell/shell.hpp"
#include "store/store.hpp"
#include "support/file_access.hpp"
#include "support/host_process.hpp"
#include "support/syscall_trap.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using bwtest::names_in;
using bwtest::read_file;

// Only ends a wait that would never end, also on a machine many times busier.
constexpr auto kNeverEnds = 120s;
// How long a holder keeps its lock at most: far past the wait of a command where commands are read, well short of
// the wait of one on a thread of its own. A save that waits as long as the latter gets the file in the end.
constexpr auto kHolderBound = 10s;

const std::string kLocked = "Another program keeps this file locked; it was not written";
const std::string kText = "new text\n";
const std::string kOld = "old content\n";

// A command that saves a file where commands are read: its arguments, how it words a failure, and whether the bytes
// are a whole content of its.
struct Saver {
  const char* name;
  json (*args)(const std::string& path);
  json (*failed)(const std::string& path, const std::string& why);
  bool (*wrote)(const std::string& bytes);
};

const Saver kSavers[] = {
    {"write_text_file",
     [](const std::string& path) { return json{{"path", path}, {"contents", kText}, {"encoding", "UTF-8"}}; },
     [](const std::string&, const std::string& why) { return json{{"kind", "io"}, {"message", why}}; },
     [](const std::string& bytes) { return bytes == kText; }},
    {"export_connections", [](const std::string& path) { return json{{"ids", {"a1"}}, {"path", path}}; },
     [](const std::string& path, const std::string& why) { return json("Can't export to " + path + ": " + why); },
     [](const std::string& bytes) {
       const auto doc = json::parse(bytes, nullptr, false);
       return doc.is_object() && doc.value("format", "") == "brindlewick-connections" &&
              doc.value("connections", json()).size() == 1;
     }},
};

// The host with one saved connection, up and idle, and a folder for the files that the other user may pass through.
class LockedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    connections::Store saved;
    saved.activeId = "a1";
    saved.connections = {bwtest::atp_connection("http://127.0.0.1:9")};
    const auto data = xdg / std::string(shell::kAppId);
    fs::create_directories(data);
    auto stored = store::save_json_atomic(data / "connections.json", saved);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
    host.emplace(xdg.path());
    ASSERT_TRUE(command("list_connections", json::object()).contains("ok"));
  }

  // A file of old content that the other user may read, under `name` and, with `second_name`, another name too.
  fs::path file(const std::string& name, bool second_name) {
    const auto path = work / name;
    bwtest::write_file(path, kOld);
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    if (second_name) fs::create_hard_link(path, work / ("other-name-of-" + name));
    return path;
  }

  int start(const std::string& cmd, const json& args) {
    const int id = ++last_id;
    EXPECT_TRUE(host->send(id, cmd, args)) << cmd;
    return id;
  }
  json finish(int id) { return host->answer(id, kNeverEnds); }
  json command(const std::string& cmd, const json& args) { return finish(start(cmd, args)); }

  bwtest::TempDir xdg, work;
  std::optional<bwtest::LiveHost> host;
  int last_id = 0;
};

// The lock is kept until both answers are in: a file with two names is refused soon in the program's words, and the
// command sent right after the save is answered meanwhile. A file with one name is saved as ever, by a copy renamed
// over it, which no lock on the old file holds up.
TEST_F(LockedFiles, ASaveGivesUpSoonOnALockedFileAndTheNextCommandIsAnswered) {
  for (const auto& saver : kSavers) {
    for (bool second_name : {true, false}) {
      SCOPED_TRACE(std::string(saver.name) + (second_name ? ", a file with two names" : ", a file with one name"));
      const auto path = file(std::string(saver.name) + (second_name ? "-two.json" : "-one.json"), second_name);
      const auto names = names_in(work.path());
      bwtest::LockHolder holder(path, kHolderBound);
      ASSERT_TRUE(holder.took()) << "the other program could not lock the file";

      const int save = start(saver.name, saver.args(path.string()));
      const int listed = start("list_connections", json::object());
      const auto saved = finish(save);
      const auto list = finish(listed);
      const bool held = holder.let_go();

      EXPECT_TRUE(held) << "the lock ran out before the answers came: the save waited for it";
      EXPECT_TRUE(list.contains("ok")) << list.dump();
      if (second_name) {
        EXPECT_EQ(saved.value("err", json()).dump(), saver.failed(path.string(), kLocked).dump()) << saved.dump();
        EXPECT_EQ(read_file(path), kOld);
        EXPECT_EQ(read_file(work / ("other-name-of-" + path.filename().string())), kOld);
      } else {
        EXPECT_TRUE(saved.contains("ok")) << saved.dump();
        EXPECT_TRUE(saver.wrote(read_file(path))) << read_file(path);
      }
      EXPECT_EQ(names_in(work.path()), names) << "a copy was left";
    }
  }
}

// The lock is let go while the save waits, right before its second try: the save then goes through, and both names
// hold the new content whole.
TEST_F(LockedFiles, ALockLetGoWhileTheSaveWaitsLetsItThroughWhole) {
  if (auto refusal = bwtest::trace_refusal()) GTEST_SKIP() << *refusal;
  for (const auto& saver : kSavers) {
    SCOPED_TRACE(saver.name);
    const auto path = file(std::string(saver.name) + ".json", true);
    const auto other = work / ("other-name-of-" + path.filename().string());
    const auto names = names_in(work.path());
    bwtest::LockHolder holder(path, kHolderBound);
    ASSERT_TRUE(holder.took()) << "the other program could not lock the file";

    int tries = 0;  // the save's tries for the file's lock
    bool held = false;
    bwtest::SyscallTrap trap(host->pid(), bwtest::HoldAt{[&](const bwtest::Syscall& call) {
                                                           return call.nr == SYS_fcntl &&
                                                                  call.args[1] == F_OFD_SETLK &&
                                                                  call.fd_arg_path(0) == path.string() && ++tries == 2;
                                                         },
                                                         [&](const bwtest::Syscall&) { held = holder.let_go(); }});
    const auto saved = command(saver.name, saver.args(path.string()));
    const auto report = trap.finish();
    ASSERT_EQ(report.end, bwtest::TrapReport::End::held) << bwtest::describe(report);
    EXPECT_TRUE(held) << "the lock ran out before the save's second try";
    EXPECT_TRUE(saved.contains("ok")) << saved.dump();
    const auto content = read_file(path);
    EXPECT_TRUE(saver.wrote(content)) << content;
    EXPECT_EQ(read_file(other), content);
    EXPECT_EQ(names_in(work.path()), names) << "a copy was left";
  }
}

}  // namespace

// State files that cannot be read, are not regular files, or are far too large: nothing is lost, nothing hangs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include "json/parse.hpp"
#include "store/store.hpp"
#include "support/host_process.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using bwtest::read_file;
using bwtest::write_file;

constexpr const char* kAppId = "dev.brindlewick.desktop";

json run_record() {
  return {{"sql", "select 1"}, {"connectionId", "c1"}, {"connectionName", "Prod"}, {"durationMs", 4}};
}

json connection_input() {
  return {{"nickname", "A"},   {"baseUrl", "https://a.example.com"}, {"username", "u"}, {"password", "p"},
          {"authType", "basic"}, {"mcpData", false}, {"mcpBip", false}, {"mcpOic", false}, {"mcpAtp", false},
          {"atpSchema", ""},    {"allowInvalidCerts", false}, {"kind", "fusion"}};
}

struct StateFile {
  const char* name;
  std::string content;              // a valid record, so only the access decides
  std::vector<json> changes;        // commands that would rewrite it
  json read;                        // the reading command
  const char* read_key;             // a key its answer has when it answers the defaults; null: it fails
};

std::vector<StateFile> state_files() {
  auto cmd = [](const char* name, json args = json::object()) { return json{{"cmd", name}, {"args", args}}; };
  return {
      {"settings.json", "{\n  \"theme\": \"light\"\n}",
       {cmd("set_theme", {{"theme", "dark"}}), cmd("set_editor_settings", {{"editor", json::object()}}),
        cmd("set_formatter_settings", {{"formatter", json::object()}}), cmd("set_last_folder", {{"path", nullptr}}),
        cmd("mcp_set_port", {{"port", 47199}})},
       cmd("load_settings"), "theme"},
      {"layout.json", "{\n  \"panelWidth\": 300\n}", {cmd("set_shell_layout", {{"layout", json::object()}})},
       cmd("load_shell_layout"), "panelWidth"},
      {"session.json", "{\n  \"tabs\": []\n}", {cmd("save_session", {{"session", {{"tabs", json::array()}}}})},
       cmd("load_session"), "tabs"},
      {"history.json", "{\n  \"entries\": []\n}",
       {cmd("history_record", {{"record", run_record()}}), cmd("history_delete", {{"id", "x"}}),
        cmd("history_set_pinned", {{"id", "x"}, {"pinned", true}}), cmd("history_clear")},
       cmd("history_list"), nullptr},
      {"connections.json", "{\n  \"activeId\": null,\n  \"connections\": []\n}",
       {cmd("create_connection", {{"input", connection_input()}}), cmd("delete_connection", {{"id", "x"}}),
        cmd("set_active_connection", {{"id", "x"}})},
       cmd("list_connections"), nullptr},
  };
}

using bwtest::names_in;

TEST(HostileState, AnUnreadableFileIsNeverReplaced) {
  // Permissions do not bind root: the host runs as "nobody" when the tests run as root.
  bool as_nobody = ::geteuid() == 0;
  if (as_nobody && !bwtest::nobody_ids()) GTEST_SKIP() << "running as root without a user \"nobody\" to switch to";
  for (const auto& f : state_files()) {
    bwtest::TempDir xdg;
    auto dir = xdg / kAppId;
    fs::create_directories(dir);
    bwtest::give_to_nobody(xdg.path());
    auto path = dir / f.name;
    write_file(path, f.content);  // owned by the test's user, 0600: unreadable to the host
    ::chmod(path.c_str(), as_nobody ? 0600 : 0000);

    auto commands = f.changes;
    commands.push_back(f.read);
    auto run = bwtest::run_host_process(xdg.path(), commands, {.as_nobody = as_nobody});
    ASSERT_TRUE(run.finished) << f.name << run.stderr_text;
    const std::string refused = "Failed to read " + path.string() + ": Permission denied (os error 13)";
    for (std::size_t i = 0; i < f.changes.size(); ++i) {
      const auto& a = run.answers[static_cast<int>(i)];
      EXPECT_EQ(a.value("err", json()), refused) << f.changes[i].dump() << " answered " << a.dump();
    }
    const auto& read = run.answers[static_cast<int>(f.changes.size())];
    if (f.read_key) EXPECT_TRUE(read.contains("ok") && read["ok"].contains(f.read_key)) << f.name << read.dump();
    else if (std::string(f.name) == "history.json") EXPECT_EQ(read.value("ok", json()), json::array()) << read.dump();
    else EXPECT_EQ(read.value("err", json()), refused) << f.name << read.dump();

    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(read_file(path), f.content) << f.name;
    for (const auto& name : names_in(dir))
      EXPECT_TRUE(name == f.name || name == "session" || name.ends_with(".lock")) << f.name << ": " << name;
  }
}

TEST(HostileState, SpecialFilesAreRefusedAtOnce) {
  enum class Kind { fifo, device, folder };
  for (Kind kind : {Kind::fifo, Kind::device, Kind::folder}) {
    for (const auto& f : state_files()) {
      bwtest::TestHost host;
      auto dir = host.data_dir() / "appdata";
      fs::create_directories(dir);
      auto path = dir / f.name;
      if (kind == Kind::fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
      if (kind == Kind::device) fs::create_symlink("/dev/zero", path);
      if (kind == Kind::folder) fs::create_directory(path);
      auto commands = f.changes;
      commands.push_back(f.read);
      for (const auto& c : commands) {
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        auto a = host.call(c["cmd"], c["args"]);
        auto took = std::chrono::steady_clock::now() - start;
        testing::internal::GetCapturedStderr();
        // Opening a FIFO for reading would wait for a writer that never comes: the bound only tells that wait
        // apart from an answer, however busy the machine.
        EXPECT_LT(took, std::chrono::seconds(10)) << c.dump();
        bool reading = &c == &commands.back();
        if (reading && (f.read_key || std::string(f.name) == "history.json")) {
          EXPECT_TRUE(a) << c.dump();
          continue;
        }
        ASSERT_FALSE(a) << c.dump() << " on " << f.name << " answered " << a->dump();
        auto message = a.error().get<std::string>();
        // A folder in place of a file that is only written fails at the rename, as any save onto a folder does.
        if (kind == Kind::folder && message.rfind("Failed to replace ", 0) == 0)
          EXPECT_EQ(message.rfind("Failed to replace " + path.string() + ": ", 0), 0u) << message;
        else EXPECT_EQ(message, "Failed to read " + path.string() + ": Not a regular file") << c.dump();
      }
      auto st = fs::symlink_status(path);
      EXPECT_EQ(st.type(), kind == Kind::fifo     ? fs::file_type::fifo
                           : kind == Kind::device ? fs::file_type::symlink
                                                  : fs::file_type::directory)
          << f.name;
    }
  }
}

TEST(HostileState, AFifoForSettingsDoesNotHangStartUp) {
  bwtest::TempDir xdg;
  fs::create_directories(xdg / kAppId);
  ASSERT_EQ(::mkfifo((xdg / kAppId / "settings.json").c_str(), 0600), 0);
  auto run = bwtest::run_host_process(xdg.path(), {{{"cmd", "load_settings"}}});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  EXPECT_EQ(run.answers[0]["ok"]["theme"], "dark");
}

TEST(HostileState, AnOversizedFileIsSetAsideLikeADamagedOne) {
  auto cmd = [](const char* name, json args = json::object()) { return json{{"cmd", name}, {"args", args}}; };
  struct Case {
    const char* name;
    json command;
    bool answered;  // false: the command fails (connections.json is read strictly)
  };
  const Case cases[] = {
      {"settings.json", cmd("load_settings"), true},
      {"settings.json", cmd("set_theme", {{"theme", "light"}}), true},
      {"layout.json", cmd("set_shell_layout", {{"layout", json::object()}}), true},
      {"history.json", cmd("history_record", {{"record", run_record()}}), true},
      {"session.json", cmd("load_session"), true},
      {"connections.json", cmd("list_connections"), false},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    auto dir = host.data_dir() / "appdata";
    fs::create_directories(dir);
    auto path = dir / c.name;
    write_file(path, "{}");
    fs::resize_file(path, store::kMaxFileBytes + 1);  // sparse: cheap to make
    testing::internal::CaptureStderr();
    auto a = host.call(c.command["cmd"], c.command["args"]);
    auto err = testing::internal::GetCapturedStderr();
    std::string aside;
    for (const auto& name : names_in(dir))
      if (name.rfind(std::string(c.name) + ".corrupt-", 0) == 0) aside = name;
    if (c.answered) {
      EXPECT_TRUE(a) << c.command.dump() << (a ? "" : a.error().dump());
      ASSERT_FALSE(aside.empty()) << c.command.dump();
      EXPECT_EQ(fs::file_size(dir / aside), store::kMaxFileBytes + 1);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), "Failed to read " + path.string() + ": Larger than 67108864 bytes");
      EXPECT_EQ(fs::file_size(path), store::kMaxFileBytes + 1);
    }
  }
}

TEST(HostileState, RestoredTabsFromSpecialFilesAreDroppedAtOnce) {
  bwtest::TestHost host;
  auto dir = host.data_dir() / "appdata";
  fs::create_directories(dir / "session");
  ASSERT_EQ(::mkfifo((dir / "fifo.sql").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "session" / "b.sql").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "session" / "c.sql");
  json tabs = json::array({
      {{"id", "a"}, {"title", "fifo file"}, {"filePath", (dir / "fifo.sql").string()}},
      {{"id", "b"}, {"title", "fifo buffer"}, {"filePath", (dir / "fifo.sql").string()}, {"dirty", true}},
      {{"id", "c"}, {"title", "device buffer"}, {"filePath", "/dev/zero"}, {"dirty", true}},
      {{"id", "d"}, {"title", "device file"}, {"filePath", "/dev/zero"}},
      {{"id", "e"}, {"title", "folder"}, {"filePath", dir.string()}},
  });
  write_file(dir / "session.json", json{{"tabs", tabs}}.dump());
  auto start = std::chrono::steady_clock::now();
  auto a = host.call("load_session");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // no open waits for a writer
  ASSERT_TRUE(a) << a.error().dump();
  EXPECT_TRUE((*a)["tabs"].empty()) << a->dump();
  EXPECT_EQ((*a)["dropped"], json::array({"fifo file", "fifo buffer", "device buffer", "device file", "folder"}));
}

}  // namespace

namespace {

TEST(HostileState, TwoProcessesOnOneProfileLoseNoChange) {
  bwtest::TempDir xdg;
  constexpr int kEach = 250;  // of each kind, per process: 1000 changes in all
  auto commands_of = [&](const std::string& who) {
    std::vector<json> commands;
    for (int i = 0; i < kEach; ++i) {
      auto in = connection_input();
      in["nickname"] = who + std::to_string(i);
      commands.push_back({{"cmd", "create_connection"}, {"args", {{"input", in}}}});
      auto rec = run_record();
      rec["sql"] = "select " + std::to_string(i) + " from " + who;
      commands.push_back({{"cmd", "history_record"}, {"args", {{"record", rec}}}});
    }
    return commands;
  };
  bwtest::HostRun runs[2];
  std::thread other([&] { runs[1] = bwtest::run_host_process(xdg.path(), commands_of("b"), {.timeout = std::chrono::seconds(400)}); });
  runs[0] = bwtest::run_host_process(xdg.path(), commands_of("a"), {.timeout = std::chrono::seconds(400)});
  other.join();
  for (const auto& run : runs) {
    ASSERT_TRUE(run.finished) << run.stderr_text;
    ASSERT_EQ(run.answers.size(), 2u * kEach);
    for (const auto& [id, a] : run.answers) ASSERT_TRUE(a.contains("ok")) << a.dump();
  }

  auto dir = xdg / kAppId;
  auto connections = json::parse(read_file(dir / "connections.json"));
  std::set<std::string> nicknames;
  for (const auto& c : connections["connections"]) nicknames.insert(c["nickname"].get<std::string>());
  auto history = json::parse(read_file(dir / "history.json"));
  std::set<std::string> queries;
  for (const auto& e : history["entries"]) queries.insert(e["sql"].get<std::string>());
  for (const char* who : {"a", "b"})
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(nicknames.contains(who + std::to_string(i))) << who << i;
      EXPECT_TRUE(queries.contains("select " + std::to_string(i) + " from " + who)) << who << i;
    }
  EXPECT_EQ(nicknames.size(), 2u * kEach);
  for (const auto& name : names_in(dir))
    EXPECT_TRUE(name.ends_with(".json") || name.ends_with(".lock")) << name;  // no temporary or set-aside file
}

}  // namespace

namespace {

TEST(HostileState, EverythingWrittenIsPrivateWhateverTheMask) {
  bwtest::TempDir xdg;
  auto dir = xdg / kAppId;
  // Left by an earlier run: open to everyone.
  fs::create_directories(dir / "session");
  fs::create_directories(dir / "sso-sessions" / "c1");
  write_file(dir / "session" / "old.sql", "select 0");
  write_file(dir / "layout.json", "{}");
  for (const auto& p : {dir, dir / "session", dir / "sso-sessions", dir / "sso-sessions" / "c1"})
    fs::permissions(p, fs::perms::all);
  fs::permissions(dir / "session" / "old.sql", fs::perms::all);
  fs::permissions(dir / "layout.json", fs::perms::all);

  auto cmd = [](const char* name, json args = json::object()) { return json{{"cmd", name}, {"args", args}}; };
  auto run = bwtest::run_host_process(
      xdg.path(),
      {cmd("set_theme", {{"theme", "light"}}), cmd("set_shell_layout", {{"layout", json::object()}}),
       cmd("save_tab_buffer", {{"id", "t"}, {"text", "select 1"}, {"essential", false}}),
       cmd("save_session", {{"session", {{"tabs", json::array({{{"id", "t"}, {"title", "T"}}, {{"id", "old"}, {"title", "O"}}})}}}}),
       cmd("history_record", {{"record", run_record()}}), cmd("create_connection", {{"input", connection_input()}})},
      {.umask = 0});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(run.answers[i].contains("ok")) << run.answers[i].dump();

  std::size_t files = 0;
  auto check = [&](const fs::path& p) {
    auto st = fs::symlink_status(p);
    auto mode = static_cast<unsigned>(st.permissions() & fs::perms::mask);
    if (st.type() == fs::file_type::directory) EXPECT_EQ(mode, 0700u) << p;
    else {
      ++files;
      EXPECT_EQ(mode, 0600u) << p;
    }
  };
  check(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) check(e.path());
  // settings, layout, session, history, connections, two buffers and the lock files of the changed records.
  EXPECT_GE(files, 7u);
}

TEST(HostileState, APlantedTemporaryLinkIsNotFollowed) {
  struct Case {
    const char* planted;  // relative to the data folder
    json command;
  };
  const Case cases[] = {
      {"settings.json.tmp", {{"cmd", "set_theme"}, {"args", {{"theme", "light"}}}}},
      {"history.json.tmp", {{"cmd", "history_record"}, {"args", {{"record", run_record()}}}}},
      {"connections.json.tmp", {{"cmd", "create_connection"}, {"args", {{"input", connection_input()}}}}},
      {"session/t.sql.tmp", {{"cmd", "save_tab_buffer"}, {"args", {{"id", "t"}, {"text", "x"}, {"essential", true}}}}},
      {"settings.json.lock", {{"cmd", "set_theme"}, {"args", {{"theme", "light"}}}}},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    auto dir = host.data_dir() / "appdata";
    fs::create_directories(dir / "session");
    write_file(host.data_dir() / "victim", "victim");
    fs::create_symlink(host.data_dir() / "victim", dir / c.planted);
    auto a = host.call(c.command["cmd"], c.command["args"]);
    EXPECT_TRUE(a) << c.planted << (a ? "" : a.error().dump());
    EXPECT_EQ(read_file(host.data_dir() / "victim"), "victim") << c.planted;
    EXPECT_TRUE(fs::is_symlink(dir / c.planted)) << c.planted;
  }
}

}  // namespace

namespace {

// Every rename that the host makes in the data folder is preceded by an fsync of the renamed file and followed by
// an fsync of its folder, as strace sees the system calls.
TEST(HostileState, EveryWriteIsSyncedBeforeAndAfterItsRename) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh installs it)";
  if (std::system((std::string(strace) + " -qq -o /dev/null true").c_str()) != 0)
    GTEST_SKIP() << "strace cannot trace here (ptrace is not allowed)";
  bwtest::TempDir xdg;
  auto dir = xdg / kAppId;
  fs::create_directories(dir);
  write_file(dir / "history.json", "{broken");  // set aside by the record below
  auto cmd = [](const char* name, json args = json::object()) { return json{{"cmd", name}, {"args", args}}; };
  std::string input;
  for (const auto& c : {cmd("set_theme", {{"theme", "light"}}), cmd("set_shell_layout", {{"layout", json::object()}}),
                        cmd("save_tab_buffer", {{"id", "t"}, {"text", "select 1"}, {"essential", false}}),
                        cmd("save_session", {{"session", {{"tabs", json::array({{{"id", "t"}, {"title", "T"}}})}}}}),
                        cmd("history_record", {{"record", run_record()}}),
                        cmd("create_connection", {{"input", connection_input()}})})
    input += c.dump() + "\n";
  write_file(xdg / "in", input);
  auto trace = xdg / "trace";
  // One trace file per thread (-ff): a thread's calls in order, never split by another thread's.
  using bwtest::shell_quoted;
  std::string line = std::string(strace) + " -ff -qq -o " + shell_quoted(trace.string()) +
                     " -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 env ASAN_OPTIONS=detect_leaks=0 " +
                     shell_quoted("XDG_DATA_HOME=" + xdg.path().string()) + " " + shell_quoted(BW_HOST_PATH) + " < " +
                     shell_quoted((xdg / "in").string()) + " > " + shell_quoted((xdg / "out").string()) +
                     " 2>/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0);
  std::istringstream answers(read_file(xdg / "out"));
  int answered = 0;
  for (std::string a; std::getline(answers, a); ++answered) EXPECT_NE(a.find("\"ok\""), std::string::npos) << a;
  EXPECT_EQ(answered, 6);

  static const std::regex open_re(R"re(^openat\(AT_FDCWD, "([^"]+)", ([^,)]+).*\)\s+= (\d+)$)re");
  static const std::regex rename_re(R"re(^rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)".*\)\s+= 0$)re");
  static const std::regex sync_re(R"re(^f(?:data)?sync\((\d+)\)\s+= 0$)re");
  std::set<std::string> renamed;
  for (const auto& name : names_in(xdg.path())) {
    if (name.rfind("trace.", 0) != 0) continue;
    // One thread's calls in order; fds are reused, so the latest open counts.
    std::vector<std::string> calls;
    std::istringstream lines(read_file(xdg / name));
    for (std::string l; std::getline(lines, l);) calls.push_back(l);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::smatch m;
      if (!std::regex_match(calls[i], m, rename_re)) continue;
      std::string from = m[1], to = m[2];
      if (from.rfind(dir.string(), 0) != 0) continue;
      renamed.insert(fs::path(to).filename().string());
      bool set_aside = to.find(".corrupt-") != std::string::npos;
      if (!set_aside) {
        // The temporary file: opened, synced, then renamed.
        std::string fd;
        bool synced = false;
        for (std::size_t j = 0; j < i; ++j) {
          std::smatch o, s;
          if (std::regex_match(calls[j], o, open_re) && o[1] == from) {
            fd = o[3];
            synced = false;
          } else if (!fd.empty() && std::regex_match(calls[j], s, sync_re) && s[1] == fd) {
            synced = true;
          }
        }
        EXPECT_TRUE(synced) << "not synced before its rename: " << from;
      }
      // Its folder: opened and synced after the rename.
      std::string folder = fs::path(to).parent_path().string(), fd;
      bool synced = false;
      for (std::size_t j = i + 1; j < calls.size() && !synced; ++j) {
        std::smatch o, s;
        if (std::regex_match(calls[j], o, open_re) && o[1] == folder && o[2].str().find("O_DIRECTORY") != std::string::npos)
          fd = o[3];
        else if (!fd.empty() && std::regex_match(calls[j], s, sync_re) && s[1] == fd)
          synced = true;
      }
      EXPECT_TRUE(synced) << "folder not synced after the rename to " << to;
    }
  }
  for (const char* name : {"settings.json", "layout.json", "t.sql", "session.json", "history.json", "connections.json"})
    EXPECT_TRUE(renamed.contains(name)) << name << " was not written through a rename";
  EXPECT_TRUE(std::any_of(renamed.begin(), renamed.end(),
                          [](const std::string& n) { return n.rfind("history.json.corrupt-", 0) == 0; }));
}

}  // namespace

namespace {

json nested(std::size_t levels) {
  json v = json::array();
  for (std::size_t i = 1; i < levels; ++i) {
    json outer = json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

std::string nested_text(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(HostileState, NestingBeyondTheLimitIsRefusedAndAnOverDeepSessionSetAside) {
  const std::string too_deep = "nesting deeper than " + std::to_string(bwjson::kMaxDepth) + " levels";
  // As an argument: within the limit the value comes back whole; beyond it the call is refused. (In-process
  // values stay moderate: the test's own copies of a value recurse; the 30,000 levels go through the host below.)
  struct Case {
    std::size_t levels;
    bool accepted;
  };
  for (auto c : {Case{bwjson::kMaxDepth - 3, true}, Case{bwjson::kMaxDepth + 1, false}, Case{1'000, false}}) {
    bwtest::TestHost host;
    json tab = {{"id", "t"}, {"title", "T"}, {"viewState", nested(c.levels)}};
    auto a = host.call("save_session", {{"session", {{"tabs", json::array({tab})}}}});
    EXPECT_EQ(a.has_value(), c.accepted) << c.levels;
    if (!c.accepted) EXPECT_NE(a.error().dump().find(too_deep), std::string::npos) << a.error().dump();
    else EXPECT_EQ(json::parse(host.call("load_session")->dump())["tabs"][0]["viewState"], nested(c.levels));
  }

  // On disk: set aside, and the program starts and answers.
  bwtest::TempDir xdg;
  auto dir = xdg / kAppId;
  fs::create_directories(dir);
  const std::string deep_session =
      R"({"tabs":[{"id":"t","title":"T","viewState":)" + nested_text(30'000) + "}]}";
  write_file(dir / "session.json", deep_session);
  auto run = bwtest::run_host_process(
      xdg.path(), {{{"cmd", "load_session"}}, {{"cmd", "load_settings"}}},
      {.raw_lines = R"({"id":2,"cmd":"save_session","args":{"session":{"tabs":[{"id":"t","title":"T","viewState":)" +
                    nested_text(30'000) + "}]}}}\n"});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  EXPECT_EQ(run.answers[0]["ok"]["tabs"], json::array());
  EXPECT_TRUE(run.answers[1].contains("ok"));
  EXPECT_NE(run.stderr_text.find("[store] Failed to parse " + (dir / "session.json").string() + ": " + too_deep),
            std::string::npos)
      << run.stderr_text;
  // The request line itself is refused by the record layer's reader before any command runs, under its id.
  EXPECT_TRUE(run.unnumbered.empty());
  ASSERT_TRUE(run.answers.contains(2));
  EXPECT_EQ(run.answers[2]["err"].get<std::string>().rfind("bad request line: " + too_deep + " at line 1 column ", 0), 0u)
      << run.answers[2].dump();
  EXPECT_FALSE(fs::exists(dir / "session.json"));
  bool kept = false;
  for (const auto& name : names_in(dir))
    if (name.rfind("session.json.corrupt-", 0) == 0) kept = read_file(dir / name) == deep_session;
  EXPECT_TRUE(kept);
}

}  // namespace

namespace {

TEST(HostileState, PathsHoldingNulAreRefused) {
  bwtest::TestHost host;
  auto dir = host.data_dir();
  write_file(dir / "a", "{}");  // what a path cut at the NUL would name
  const std::string cut = (dir / "a").string() + std::string(1, '\0') + "b";
  auto created = host.call("create_connection", {{"input", connection_input()}});
  ASSERT_TRUE(created);
  const json cases[] = {
      {{"cmd", "set_last_folder"}, {"args", {{"path", cut}}}},
      {{"cmd", "export_connections"}, {"args", {{"ids", json::array({(*created)["id"]})}, {"path", cut}}}},
      {{"cmd", "preview_connection_import"}, {"args", {{"path", cut}}}},
      {{"cmd", "import_connections"}, {"args", {{"path", cut}}}},
  };
  auto settings_before = host.call("load_settings");
  for (const auto& c : cases) {
    auto a = host.call(c["cmd"], c["args"]);
    ASSERT_FALSE(a) << c["cmd"];
    EXPECT_EQ(a.error(), "file name contained an unexpected NUL byte") << c["cmd"];
  }
  EXPECT_EQ(read_file(dir / "a"), "{}");
  EXPECT_EQ(host.call("load_settings"), settings_before);
}

TEST(HostileState, AddressesWithCredentialsAreRefusedButStoredOnesLoad) {
  using namespace std::string_literals;
  struct Case {
    std::string url;
    bool refused;
  };
  const Case cases[] = {
      {"https://user:secret@a.example.com", true},
      {"https://user@a.example.com/path", true},
      {"https://:secret@a.example.com", true},
      {"  HTTPS://u:p@A.example.com:8443  ", true},
      // Whether or not the rest of the address parses.
      {"https://scott:tiger@@h.example.com", true},
      {"https://scott:tiger@h.example.com:99999/", true},
      {"https://scott:tiger@exa mple.com", true},
      {"https://scott:tiger@[::1", true},
      {"https://scott:tiger@", true},
      {"https://scott:tiger@xn--.com", true},
      {"https:\\\\scott:tiger@h.example.com", true},
      {"https://@a.example.com", false},  // an empty user and password are no credentials
      {"https://:@a.example.com", false},
      {"https://a.example.com/x@y", false},
      {"not a url", false},
      // A browser strips C0 controls and blanks from both ends before it reads an address; DEL goes too.
      {"\x01https://scott:tiger@h.example.com", true},
      {"https://scott:tiger@h.example.com\x01", true},
      {"\x1fhttps://scott@h.example.com\x1f", true},
      {"\x7fhttps://scott:tiger@h.example.com\x7f", true},
      {"\0https://scott:tiger@h.example.com\0"s, true},
      {" \x01 \x1f\x7f\t https://:tiger@h.example.com \x7f\x01 ", true},
      {"\x01\x01 http\ts://scott:tiger@h.example.com", true},
      {"\x01https://h.example.com", false},
      {"\x7fhttps://h.example.com/x@y\x1f", false},
      {"\0 \x01https://@h.example.com \x7f"s, false},
      // Nor does a person see C1 controls, format characters or other default-ignorable characters, wherever they
      // stand: at either end, inside the scheme's slashes, before the user name.
      {"\u0085https://scott:tiger@h.example.com", true},
      {"https://scott:tiger@h.example.com\u009f", true},
      {"https:/\u009b/scott:tiger@h.example.com", true},
      {"\uFEFFhttps://scott:tiger@h.example.com", true},
      {"https://scott@h.example.com\uFEFF", true},
      {"https:\uFEFF/\u0085/scott:tiger@h.example.com", true},
      {"https:\u200b//scott:tiger@h.example.com", true},
      {"\u200ehttps://:tiger@h.example.com\u200e", true},
      {"https://\u2060scott:tiger@h.example.com", true},
      {"\u2060https:/\u200e/scott:tiger@h.example.com\u200b", true},
      {"ht\u00adtps://scott:tiger@h.example.com", true},  // a soft hyphen inside the scheme
      {"\u034fhttps:/\u180f/scott:tiger@h.example.com\ufe0f", true},
      {"\U000E0001https:\u3164//\u115fscott:tiger@h.example.com\uffa0", true},
      {" \u0085\uFEFF\x01 \u200b\U000E0FFFhttps:\u200b/\u009b\t/"
       "\u180b\u1160scott:tiger@h.example.com\u2060\x7f ",
       true},
      {"https://scott:tiger\uFF20h.example.com", false},  // a fullwidth "＠" is no "@" in an address
      {"\uFEFFhttps://h.example.com/scott@x\u200b", false},
      // A scheme further on is read as one at the start, a web scheme or any other, with or without slashes.
      {"\uFEFFhttps://h.example.com/scott:tiger@x\u200b", true},
      {"x/ ssh:scott:tiger@h.example.com", true},
      {"x/ \u200bssh:\u2060scott@h.example.com", true},
      {"x/ ssh:h.example.com/scott@x", false},
      {"https://h\u200b.example.com\u2060", false},
      {"https://\u200b@h.example.com", false},  // a user name and password of invisible characters alone
      {"\u0085https://\u2060:\ufe0f@h.example.com", false},
  };
  for (const auto& c : cases) {
    const auto shown = json(c.url).dump();
    bwtest::TestHost host;
    auto in = connection_input();
    in["baseUrl"] = c.url;
    auto created = host.call("create_connection", {{"input", in}});
    EXPECT_EQ(!created, c.refused) << shown;
    if (c.refused) {
      EXPECT_EQ(created.error(), "The URL must not include a user name or password.") << shown;
    } else if (created) {
      EXPECT_EQ((*created)["baseUrl"], c.url);
    }

    auto plain = host.call("create_connection", {{"input", connection_input()}});
    ASSERT_TRUE(plain);
    auto updated = host.call("update_connection", {{"id", (*plain)["id"]}, {"input", in}});
    EXPECT_EQ(!updated, c.refused) << shown;
    if (c.refused) {
      EXPECT_EQ(updated.error(), "The URL must not include a user name or password.") << shown;
    }

    auto file = host.data_dir() / "import.json";
    write_file(file, json{{"format", "brindlewick-connections"}, {"version", 1},
                          {"connections", json::array({{{"nickname", "Imported"}, {"baseUrl", c.url}, {"kind", "fusion"},
                                                         {"authType", "basic"}}})}}
                         .dump());
    auto preview = host.call("preview_connection_import", {{"path", file.string()}});
    ASSERT_TRUE(preview) << preview.error().dump();
    if (c.refused) {
      EXPECT_EQ((*preview)[0]["outcome"], "invalid") << preview->dump();
      EXPECT_EQ((*preview)[0]["reason"], "The URL must not include a user name or password.") << preview->dump();
      auto before = host.call("list_connections");
      auto imported = host.call("import_connections", {{"path", file.string()}});
      ASSERT_TRUE(imported) << imported.error().dump();
      EXPECT_EQ(imported->dump(), R"({"added":0,"renamed":0,"skipped":0,"invalid":1})") << shown;
      EXPECT_EQ(host.call("list_connections"), before) << shown;
    }
  }

  // One stored before the refusal existed still loads and is listed.
  bwtest::TestHost host;
  auto dir = host.data_dir() / "appdata";
  fs::create_directories(dir);
  auto stored = connection_input();
  stored["id"] = "old";
  stored["baseUrl"] = "https://user:secret@a.example.com";
  write_file(dir / "connections.json", json{{"activeId", "old"}, {"connections", json::array({stored})}}.dump());
  auto list = host.call("list_connections");
  ASSERT_TRUE(list) << list.error().dump();
  EXPECT_EQ((*list)["connections"][0]["baseUrl"], "https://user:secret@a.example.com");
}

// Some editors write a byte-order mark before the text they save. A state file with one used to read as damaged: the
// settings came back as defaults (the file set aside), and every connection command failed.
TEST(HostileState, AByteOrderMarkBeforeAStateFileIsPassedOver) {
  auto cmd = [](const char* name, json args = json::object()) { return json{{"cmd", name}, {"args", args}}; };
  json layout = {{"panelWidth", 333}, {"openSection", nullptr}, {"connectionsWidth", 222},
                 {"connectionsCollapsed", true}, {"collapsedKinds", {"oic"}}};
  json session = {{"tabs", {{{"id", "t1"}, {"title", "Report"}, {"dirty", true}}}}, {"activeTabId", "t1"}};
  struct Case {
    const char* file;
    std::vector<json> writes;
    std::vector<json> reads;
    json change;  // rewrites the file with what it holds
  };
  const Case cases[] = {
      {"settings.json", {cmd("set_theme", {{"theme", "light"}}), cmd("mcp_set_port", {{"port", 47199}})},
       {cmd("load_settings"), cmd("mcp_status")}, cmd("set_theme", {{"theme", "light"}})},
      {"layout.json", {cmd("set_shell_layout", {{"layout", layout}})}, {cmd("load_shell_layout")},
       cmd("set_shell_layout", {{"layout", layout}})},
      {"session.json", {cmd("save_tab_buffer", {{"id", "t1"}, {"text", "typed"}, {"essential", true}}),
                        cmd("save_session", {{"session", session}})},
       {cmd("load_session")}, cmd("save_session", {{"session", session}})},
      {"history.json", {cmd("history_record", {{"record", run_record()}})}, {cmd("history_list")},
       cmd("history_set_pinned", {{"id", "none"}, {"pinned", true}})},
      {"connections.json", {cmd("create_connection", {{"input", connection_input()}})}, {cmd("list_connections")},
       cmd("delete_connection", {{"id", "none"}})},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    auto call = [&](const json& command) { return host.call(command["cmd"], command["args"]); };
    auto read_all = [&] {
      std::vector<std::string> answers;
      for (const auto& r : c.reads) {
        auto a = call(r);
        answers.push_back(a ? a->dump() : "failed: " + a.error().dump());
      }
      return answers;
    };
    for (const auto& w : c.writes) ASSERT_TRUE(call(w)) << c.file << " " << w.dump();
    auto before = read_all();
    auto path = host.data_dir() / "appdata" / c.file;
    write_file(path, "\xEF\xBB\xBF" + read_file(path));

    testing::internal::CaptureStderr();
    EXPECT_EQ(read_all(), before) << c.file;
    auto changed = call(c.change);
    EXPECT_TRUE(changed) << c.file << ": " << (changed ? "" : changed.error().dump());
    EXPECT_EQ(read_all(), before) << c.file;
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << c.file;
    for (const auto& name : names_in(host.data_dir() / "appdata"))
      EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << c.file << ": " << name;
  }
}

}  // namespace

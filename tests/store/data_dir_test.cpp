// The data folder itself: made private whatever the mask, refused when it is not the user's own, and cleared of
// the temporary files that interrupted saves left at start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "support/host_process.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using bwtest::read_file;
using bwtest::write_file;

constexpr const char* kAppId = "dev.brindlewick.desktop";

json cmd(const char* name, json args = json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }

json connection_input() {
  return {{"nickname", "A"},   {"baseUrl", "https://a.example.com"}, {"username", "u"}, {"password", "p"},
          {"authType", "basic"}, {"mcpData", false}, {"mcpBip", false}, {"mcpOic", false}, {"mcpAtp", false},
          {"atpSchema", ""},    {"allowInvalidCerts", false}, {"kind", "fusion"}};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Under a mask of 000 the program used to make the missing "~/.local" and "~/.local/share" open to everyone (0777),
// so another user could put a folder of their own in place of the data folder.
TEST(DataDir, EveryFolderMadeIsPrivateWhateverTheMask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
    bwtest::TempDir home;
    auto share = home / ".local" / "share";
    auto dir = share / kAppId;
    auto run = bwtest::run_host_process(
        share, {cmd("set_theme", {{"theme", "light"}}), cmd("save_tab_buffer", {{"id", "t"}, {"text", "x"}, {"essential", false}})},
        {.umask = mask});
    ASSERT_TRUE(run.finished) << run.stderr_text;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(run.answers[i].contains("ok")) << mask << run.answers[i].dump();
    for (const auto& folder : {home / ".local", share, dir, dir / "session"})
      EXPECT_EQ(mode_of(folder), 0700u) << folder << " under the mask " << std::oct << mask;
    EXPECT_EQ(mode_of(dir / "settings.json"), 0600u) << std::oct << mask;
  }
}

// Another user who could replace the data folder planted settings that started the MCP server on their port with
// their token: a data folder (or a link in its place) that is not the user's own is now refused, and nothing is
// read from it.
TEST(DataDir, AFolderOfAnotherUserIsRefusedAndNothingIsReadFromIt) {
  auto nobody = bwtest::nobody_ids();
  if (!nobody) GTEST_SKIP() << "needs root and a user \"nobody\" to own the planted folder";
  enum class Planted { folder, link_of_other_to_mine, my_link_to_other, my_link_to_mine };
  struct Case {
    const char* label;
    Planted planted;
    bool refused;
  };
  const Case cases[] = {
      {"another user's folder", Planted::folder, true},
      {"another user's link to a folder of mine", Planted::link_of_other_to_mine, true},
      {"my link to another user's folder", Planted::my_link_to_other, true},
      {"my link to my folder", Planted::my_link_to_mine, false},
  };
  for (const auto& c : cases) {
    bwtest::TempDir xdg;
    auto dir = xdg / kAppId;
    auto target = xdg / "elsewhere";
    fs::create_directories(target);
    // Settings that would start the MCP server: the start-up reads them only when it may.
    write_file(target / "settings.json", R"({"theme":"light","mcp":{"enabled":true,"port":47199,"token":null}})");
    const bool target_foreign = c.planted == Planted::folder || c.planted == Planted::my_link_to_other;
    if (target_foreign) bwtest::give_to_nobody(target);
    if (c.planted == Planted::folder) fs::rename(target, dir);
    else {
      fs::create_symlink(target, dir);
      if (c.planted == Planted::link_of_other_to_mine) {
        ASSERT_EQ(::lchown(dir.c_str(), nobody->first, nobody->second), 0);
      }
    }
    auto real = c.planted == Planted::folder ? dir : target;
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(real)) before.insert(e.path().filename().string());

    const std::vector<json> commands = {cmd("load_settings"), cmd("set_theme", {{"theme", "dark"}}),
                                        cmd("create_connection", {{"input", connection_input()}}),
                                        cmd("history_record", {{"record", {{"sql", "select 1"}, {"connectionId", "c"},
                                                                           {"connectionName", "C"}, {"durationMs", 1}}}}),
                                        cmd("save_tab_buffer", {{"id", "t"}, {"text", "x"}, {"essential", true}}),
                                        cmd("mcp_status")};
    auto run = bwtest::run_host_process(xdg.path(), commands);
    ASSERT_TRUE(run.finished) << c.label << run.stderr_text;
    const std::string refusal = "The app data folder " + dir.string() + " belongs to another user (uid " +
                                std::to_string(nobody->first) + "); refusing to use it";
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const auto& a = run.answers[static_cast<int>(i)];
      if (c.refused) EXPECT_EQ(a.value("err", json()), refusal) << c.label << ": " << commands[i]["cmd"];
      else EXPECT_TRUE(a.contains("ok")) << c.label << ": " << a.dump();
    }
    if (c.refused) {
      EXPECT_NE(run.stderr_text.find("[store] " + refusal + "\n"), std::string::npos) << c.label << run.stderr_text;
      EXPECT_EQ(run.stderr_text.find("[mcp]"), std::string::npos) << c.label << ": settings were read: " << run.stderr_text;
      std::set<std::string> after;
      for (const auto& e : fs::directory_iterator(real)) after.insert(e.path().filename().string());
      EXPECT_EQ(after, before) << c.label;
      EXPECT_EQ(read_file(real / "settings.json"), R"({"theme":"light","mcp":{"enabled":true,"port":47199,"token":null}})");
    } else {
      // The same settings in a folder of the user's own are read at start: the MCP server is asked to start.
      EXPECT_NE(run.stderr_text.find("[mcp] enabled but no token stored, not starting"), std::string::npos)
          << run.stderr_text;
      EXPECT_EQ(run.answers[0]["ok"]["theme"], "light");
    }
  }
}

// A killed save left its temporary file for good: hundreds of them piled up, some full copies of
// "connections.json" with passwords. At start, those of saves that have ended are removed; nothing else is.
TEST(DataDir, TemporaryFilesOfEndedSavesAreRemovedAtStart) {
  bwtest::TempDir xdg;
  auto dir = xdg / kAppId;
  fs::create_directories(dir / "session");
  fs::create_directories(dir / "metadata");
  fs::create_directories(dir / "sso-sessions" / "c1");
  const std::string dead = "999999999";  // above any process id the system gives out
  const std::string alive = std::to_string(::getpid());  // this test: a save that may still be running
  const std::string hex = "0123456789ab";
  struct Case {
    fs::path path;
    bool removed;
  };
  const Case cases[] = {
      {dir / ("connections.json.tmp." + dead + "." + hex), true},
      {dir / ("settings.json.tmp." + dead + "." + hex), true},
      {dir / "session" / ("t1.sql.tmp." + dead + "." + hex), true},
      {dir / "metadata" / ("c1.json.tmp." + dead + "." + hex), true},
      {dir / ("connections.json.tmp." + alive + "." + hex), false},  // another process's save in flight
      {dir / ("history.json.tmp." + hex), true},                      // an earlier build's, two minutes old
      {dir / "session.json.tmp", true},                               // likewise
      {dir / ("layout.json.tmp." + hex), false},                      // an earlier build's, just written
      {dir / ("notes.txt.tmp." + dead + "." + hex), false},           // not a name this program gives
      {dir / ("settings.json.tmp." + dead + ".xyz"), false},
      {dir / ("settings.json.tmp." + dead + "." + hex + ".bak"), false},
      {dir / ("settings.json.tmp.-1." + hex), false},
      {dir / "sso-sessions" / "c1" / ("cookies.json.tmp." + dead + "." + hex), false},  // not the store's folder
      {xdg / ("settings.json.tmp." + dead + "." + hex), false},                         // outside the data folder
  };
  auto two_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const auto& c : cases) {
    write_file(c.path, "{\"password\":\"secret\"}");
    auto name = c.path.filename().string();
    if (name == "history.json.tmp." + hex || name == "session.json.tmp") fs::last_write_time(c.path, two_minutes_ago);
  }
  // Named like leftovers, but not regular files: left alone, and a link is not followed.
  write_file(xdg / "victim", "victim");
  fs::create_symlink(xdg / "victim", dir / ("history.json.tmp." + dead + ".aaaaaaaaaaaa"));
  fs::create_directory(dir / ("layout.json.tmp." + dead + ".bbbbbbbbbbbb"));
  write_file(dir / "settings.json", R"({"theme":"light"})");

  auto run = bwtest::run_host_process(xdg.path(), {cmd("load_settings")});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  EXPECT_EQ(run.answers[0]["ok"]["theme"], "light");
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
  EXPECT_TRUE(fs::is_symlink(dir / ("history.json.tmp." + dead + ".aaaaaaaaaaaa")));
  EXPECT_EQ(read_file(xdg / "victim"), "victim");
  EXPECT_TRUE(fs::is_directory(dir / ("layout.json.tmp." + dead + ".bbbbbbbbbbbb")));
  EXPECT_NE(run.stderr_text.find("[store] removed 6 temporary files left by interrupted saves\n"), std::string::npos)
      << run.stderr_text;
}

TEST(DataDir, SavesKilledMidwayLeaveNothingAfterTheNextStart) {
  bwtest::TempDir xdg;
  std::vector<json> saves;
  for (int i = 0; i < 400; ++i) {
    auto in = connection_input();
    in["nickname"] = "c" + std::to_string(i);
    saves.push_back(i % 2 ? cmd("create_connection", {{"input", in}})
                          : cmd("save_tab_buffer", {{"id", "t" + std::to_string(i % 7)}, {"text", std::string(20'000, 'x')},
                                                    {"essential", false}}));
  }
  for (int round = 0; round < 12; ++round)
    bwtest::run_host_process(xdg.path(), saves, {.timeout = std::chrono::milliseconds(20 + 15 * round)});
  auto run = bwtest::run_host_process(xdg.path(), {cmd("list_connections")});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  ASSERT_TRUE(run.answers[0].contains("ok")) << run.answers[0].dump();  // every kill left a readable file
  for (const auto& e : fs::recursive_directory_iterator(xdg / kAppId))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace

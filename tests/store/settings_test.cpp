/*
 * Drives the settings commands through a test host and checks both the JSON they answer and the
 * settings.json they leave in the data directory. Every test, and every row of the two case
 * tables, builds its own host, so no settings carry over from one to the next. Some tests also
 * call settings::load and settings::update directly, to see a stored value that load_settings
 * masks or to race changes from several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/settings.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using bwjson::json;
using bwtest::read_file;
using bwtest::write_file;

// Compared as text with a compact dump, so the order of the members counts as much as their
// values. A new or moved setting has to be changed here and in the pretty-printed copy below.
constexpr const char* kDefaults =
    R"({"lastFolder":null,"formatter":{"keywordCase":"upper","indent":4,"indentStyle":"standard",)"
    R"("logicalOperatorNewline":"before","linesBetweenQueries":2,"expressionWidth":50},"editor":{"autoAlias":true},)"
    R"("mcp":{"enabled":false,"port":47100,"token":null},"theme":"dark"})";

// Folds both outcomes into one string, so a single comparison shows the error text when a call
// fails. A setter that succeeds gives "null"; a failure starts with "ERR " and so cannot equal a
// JSON dump.
std::string compact(const bwtest::Answer& a) {
  if (!a) return "ERR " + a.error().dump();
  return a->dump();
}

// Only builds the path. Tests that plant a file first have to create the parent directory
// themselves.
fs::path settings_file(bwtest::TestHost& host) { return host.data_dir() / "appdata" / "settings.json"; }

TEST(Settings, MissingFileAnswersDefaultsAndCreatesNothing) {
  bwtest::TestHost host;
  // A missing file is an ordinary state: loading answers the defaults and must not write them out.
  EXPECT_EQ(compact(host.call("load_settings")), kDefaults);
  EXPECT_FALSE(fs::exists(settings_file(host)));
}

TEST(Settings, SetThemeOnMissingFileWritesEveryDefault) {
  bwtest::TestHost host;
  EXPECT_EQ(compact(host.call("set_theme", {{"theme", "light"}})), "null");
  // The whole text is compared: two-space indent, defaults for all that was not set, and no
  // newline after the last brace.
  EXPECT_EQ(read_file(settings_file(host)),
            "{\n"
            "  \"lastFolder\": null,\n"
            "  \"formatter\": {\n"
            "    \"keywordCase\": \"upper\",\n"
            "    \"indent\": 4,\n"
            "    \"indentStyle\": \"standard\",\n"
            "    \"logicalOperatorNewline\": \"before\",\n"
            "    \"linesBetweenQueries\": 2,\n"
            "    \"expressionWidth\": 50\n"
            "  },\n"
            "  \"editor\": {\n"
            "    \"autoAlias\": true\n"
            "  },\n"
            "  \"mcp\": {\n"
            "    \"enabled\": false,\n"
            "    \"port\": 47100,\n"
            "    \"token\": null\n"
            "  },\n"
            "  \"theme\": \"light\"\n"
            "}");
  auto loaded = host.call("load_settings");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["theme"], "light");
}

// One bad member spoils the whole file. The first row has a valid port of 1 beside a misspelt
// theme, yet the answer is the full defaults with port 47100.
TEST(Settings, FileReadingRules) {
  struct Case {
    const char* file;
    bool readable;
    const char* check_key;  // when readable: a member whose value is compared
    const char* check_value;
  };
  // The refused rows sit on the edges: 256 and -1 fall just outside an 8-bit indent, 70000 is
  // above the 16-bit limit of 65535, and 4.0 is refused although its value is whole. Null is
  // accepted for lastFolder and token but not for theme, formatter or autoAlias. Duplicate keys
  // are refused at the top level and inside a section. Absent members take their defaults and
  // unknown ones are ignored.
  const Case cases[] = {
      {R"({"theme":"Dark","mcp":{"port":1}})", false, nullptr, nullptr},
      {R"({"mcp":{"port":70000}})", false, nullptr, nullptr},
      {R"({"formatter":{"indent":4.0}})", false, nullptr, nullptr},
      {R"({"formatter":{"indent":256}})", false, nullptr, nullptr},
      {R"({"formatter":{"indent":-1}})", false, nullptr, nullptr},
      {R"({"editor":{"autoAlias":null}})", false, nullptr, nullptr},
      {R"({"formatter":null})", false, nullptr, nullptr},
      {R"({"theme":null})", false, nullptr, nullptr},
      {R"({"theme":"light","theme":"dark"})", false, nullptr, nullptr},
      {R"({"theme":"light","mcp":{"port":1,"port":2}})", false, nullptr, nullptr},
      {R"({"lastFolder":null,"mcp":{"token":null,"port":8080}})", true, "mcp",
       R"({"enabled":false,"port":8080,"token":null})"},
      {R"({"theme":"light"})", true, "theme", R"("light")"},
      {R"({"formatter":{"indent":2,"extra":true}})", true, "formatter",
       R"({"keywordCase":"upper","indent":2,"indentStyle":"standard","logicalOperatorNewline":"before",)"
       R"("linesBetweenQueries":2,"expressionWidth":50})"},
      {R"({"mcp":{"enabled":true,"token":"bwk_1"}})", true, "mcp", R"({"enabled":true,"port":47100,"token":"bwk_1"})"},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    fs::create_directories(settings_file(host).parent_path());
    write_file(settings_file(host), c.file);
    // The capture spans just this one call, so the text checked below comes from loading and not
    // from the setup.
    testing::internal::CaptureStderr();
    auto a = host.call("load_settings");
    auto err = testing::internal::GetCapturedStderr();
    // Loading succeeds even for an unreadable file; the problem is reported on stderr only.
    ASSERT_TRUE(a) << c.file;
    if (!c.readable) {
      EXPECT_EQ(a->dump(), kDefaults) << c.file;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The rest of the message is left open.
      EXPECT_EQ(err.rfind("[store] Failed to parse ", 0), 0u) << c.file << ": " << err;
    } else {
      EXPECT_EQ((*a)[c.check_key].dump(), c.check_value) << c.file;
      EXPECT_EQ(err, "") << c.file;
    }
  }
}

// A setter replaces its section instead of merging into it. Sending keywordCase alone takes indent
// from 2 back to 4 and expressionWidth from 80 back to 50, while the mcp section stays as it was.
TEST(Settings, SetCommandsReplaceTheirMemberWhole) {
  bwtest::TestHost host;
  fs::create_directories(settings_file(host).parent_path());
  write_file(settings_file(host),
             R"({"formatter":{"keywordCase":"preserve","indent":2,"expressionWidth":80},"unknown":1,)"
             R"("mcp":{"enabled":true,"port":9000,"token":"t"}})");

  ASSERT_EQ(compact(host.call("set_formatter_settings", {{"formatter", {{"keywordCase", "lower"}}}})), "null");
  auto s = host.call("load_settings");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["formatter"].dump(),
            R"({"keywordCase":"lower","indent":4,"indentStyle":"standard","logicalOperatorNewline":"before",)"
            R"("linesBetweenQueries":2,"expressionWidth":50})");
  EXPECT_EQ((*s)["mcp"].dump(), R"({"enabled":true,"port":9000,"token":"t"})");
  // The file is rewritten from the typed record, so a member the record does not know is lost on
  // the first save.
  EXPECT_EQ(read_file(settings_file(host)).find("unknown"), std::string::npos);

  ASSERT_EQ(compact(host.call("set_editor_settings", {{"editor", {{"autoAlias", false}}}})), "null");
  // The empty object has to undo the false stored just before: a missing autoAlias means the
  // default true, not "leave unchanged".
  ASSERT_EQ(compact(host.call("set_editor_settings", {{"editor", json::object()}})), "null");
  s = host.call("load_settings");
  EXPECT_EQ((*s)["editor"].dump(), R"({"autoAlias":true})");
}

// The setter stores any string, and the check that it names an existing folder happens in
// load_settings. A stale path is therefore answered as null but stays in the file.
TEST(Settings, LastFolderIsStoredUncheckedAndMaskedWhenStale) {
  bwtest::TestHost host;
  auto folder = host.data_dir() / "work";
  fs::create_directory(folder);
  auto file = host.data_dir() / "plain.txt";
  write_file(file, "x");

  ASSERT_TRUE(host.call("set_last_folder", {{"path", folder.string()}}));
  EXPECT_EQ((*host.call("load_settings"))["lastFolder"], folder.string());

  fs::remove(folder);
  EXPECT_TRUE((*host.call("load_settings"))["lastFolder"].is_null());
  EXPECT_NE(read_file(settings_file(host)).find(folder.string()), std::string::npos);

  ASSERT_TRUE(host.call("set_last_folder", {{"path", file.string()}}));
  EXPECT_TRUE((*host.call("load_settings"))["lastFolder"].is_null());
  // settings::load gives the stored value without the mask, which shows that a path to a plain
  // file was saved as sent.
  auto stored = settings::load(host.shell());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lastFolder, file.string());

  ASSERT_TRUE(host.call("set_last_folder", {{"path", "/no/such/folder"}}));
  EXPECT_EQ(settings::load(host.shell())->lastFolder, "/no/such/folder");

  // A null path and an absent one both clear the folder. Storing "/x" first makes sure the null
  // found in the file comes from the second call.
  for (const json& args : {json{{"path", nullptr}}, json::object()}) {
    ASSERT_TRUE(host.call("set_last_folder", {{"path", "/x"}}));
    ASSERT_EQ(compact(host.call("set_last_folder", args)), "null") << args.dump();
    EXPECT_NE(read_file(settings_file(host)).find("\"lastFolder\": null"), std::string::npos) << args.dump();
  }
}

// Arguments are decoded before the store is used. The host is new for each row, so a settings file
// that exists afterwards could only come from the refused command.
TEST(Settings, BadArgumentsFailBeforeTheFileIsTouched) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"set_theme", R"({"theme":"Dark"})",
       "invalid args `theme` for command `set_theme`: unknown variant `Dark`, expected `dark` or `light`"},
      {"set_theme", R"({})", "invalid args `theme` for command `set_theme`: missing required key theme"},
      {"set_theme", R"({"theme":null})",
       "invalid args `theme` for command `set_theme`: invalid type: null, expected enum Theme"},
      {"set_editor_settings", R"({"editor":{"autoAlias":null}})",
       "invalid args `editor` for command `set_editor_settings`: invalid type: null, expected a boolean"},
      {"set_formatter_settings", R"({"formatter":{"indent":"4"}})",
       "invalid args `formatter` for command `set_formatter_settings`: invalid type: string \"4\", expected u8"},
      {"set_formatter_settings", R"({})",
       "invalid args `formatter` for command `set_formatter_settings`: missing required key formatter"},
      {"set_last_folder", R"({"path":3})",
       "invalid args `path` for command `set_last_folder`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    auto a = host.call(c.command, json::parse(c.args));
    ASSERT_FALSE(a) << c.command << " " << c.args;
    EXPECT_EQ(a.error(), c.error);
    EXPECT_FALSE(fs::exists(settings_file(host))) << c.command;
  }
}

TEST(Settings, UpdateAnswersTheSavedRecordAndLosesNoConcurrentChange) {
  bwtest::TestHost host;
  auto saved = settings::update(host.shell(), [](settings::Settings& s) {
    s.mcp.enabled = true;
    s.mcp.token = "bwk_abc";
  });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->mcp.enabled);
  EXPECT_EQ((*host.call("load_settings"))["mcp"].dump(), R"({"enabled":true,"port":47100,"token":"bwk_abc"})");

  // Port bumps from worker threads interleaved with theme flips from the "main" thread.
  constexpr int kThreads = 4, kEach = 25;
  // Starts from a known port, so the final value counts the increments: 4 threads times 25 gives
  // 1100.
  ASSERT_TRUE(settings::update(host.shell(), [](settings::Settings& s) { s.mcp.port = 1000; }));
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&] {
      // The result is dropped because a failed update shows up anyway as a final port below 1100.
      for (int i = 0; i < kEach; ++i) (void)settings::update(host.shell(), [](settings::Settings& s) { ++s.mcp.port; });
    });
  // A theme change rewrites the whole file, port included. Unless it shares the lock with
  // settings::update, it would put back an old port and lose increments.
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(host.call("set_theme", {{"theme", i % 2 ? "dark" : "light"}}));
  for (auto& w : workers) w.join();
  auto final = settings::load(host.shell());
  ASSERT_TRUE(final);
  EXPECT_EQ(final->mcp.port, 1000 + kThreads * kEach);
  EXPECT_EQ(final->mcp.token, "bwk_abc");
}

// Without a usable data directory even loading fails, unlike the missing file, which is answered
// with defaults.
TEST(Settings, DataDirectoryFailureIsAnswered) {
  bwtest::TestHost host;
  // A file where the data directory should be.
  write_file(host.data_dir() / "appdata", "x");
  auto a = host.call("load_settings");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().get<std::string>().rfind("Failed to create app data dir: ", 0), 0u) << a.error();
  a = host.call("set_theme", {{"theme", "light"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().get<std::string>().rfind("Failed to create app data dir: ", 0), 0u);
}

}  // namespace

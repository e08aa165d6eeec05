// Commands that keep the text they are given in a record file. Such a file holds only UTF-8: text that is not
// (a caller handing over raw bytes) is refused in the program's own words, naming where it stands, and the file
// keeps its bytes.
#include <gtest/gtest.h>

#include "support/test_host.hpp"

namespace {

using bwjson::json;

TEST(StoredText, TextThatIsNotUtf8IsRefusedAndTheFileKeepsItsBytes) {
  struct Case {
    const char* command;
    json args;  // the call with the bad text
    json good;  // the same call with good text, which makes the file first
    const char* file;
    const char* load;  // the command that reads the file back
    std::string message;
  };
  const json tab = {{"id", "t1"}, {"title", "T"}, {"dirty", false}};
  auto with = [](json v, const json::json_pointer& at, const json& value) {
    v[at] = value;
    return v;
  };
  const json session = {{"tabs", json::array({tab})}, {"activeTabId", "t1"}, {"layout", {{"main", "[50,50]"}}}};
  const json record = {{"sql", "select 1 from dual"}, {"params", json::array()}, {"connectionId", "c"},
                       {"connectionName", "N"},       {"connectionKind", "fusion"}, {"durationMs", 5}};
  const Case cases[] = {
      {"set_formatter_settings", {{"formatter", {{"keywordCase", "up\xFF"}}}}, {{"formatter", {{"keywordCase", "lower"}}}},
       "settings.json", "load_settings", "The text of `formatter.keywordCase` is not valid UTF-8."},
      {"set_last_folder", {{"path", "/tmp/\xC3"}}, {{"path", "/tmp"}}, "settings.json", "load_settings",
       "The text of `lastFolder` is not valid UTF-8."},
      {"set_shell_layout", {{"layout", {{"collapsedKinds", {"oic", "at\xE2\x82"}}}}}, {{"layout", {{"collapsedKinds", {"oic"}}}}},
       "layout.json", "load_shell_layout", "The text of `collapsedKinds[1]` is not valid UTF-8."},
      {"save_session", {{"session", with(session, "/tabs/0/title"_json_pointer, "T\xED\xA0\x80")}}, {{"session", session}},
       "session.json", "load_session", "The text of `tabs[0].title` is not valid UTF-8."},
      // Deep inside a value the back end carries without reading it.
      {"save_session", {{"session", with(session, "/tabs/0/viewState"_json_pointer, {{"folds", {1, {{"at", "\x80"}}}}})}},
       {{"session", session}}, "session.json", "load_session",
       "The text of `tabs[0].viewState.folds[1].at` is not valid UTF-8."},
      // A key, shown as it would read.
      {"save_session", {{"session", with(session, "/layout"_json_pointer, {{"main", "[1]"}, {"si\xFF" "de", "[2]"}})}},
       {{"session", session}}, "session.json", "load_session", "The text of `layout.si\uFFFDde` is not valid UTF-8."},
      {"history_record", {{"record", with(record, "/sql"_json_pointer, "select '\xF0\x9F' from dual")}},
       {{"record", record}}, "history.json", "history_list", "The text of `entries[0].sql` is not valid UTF-8."},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    ASSERT_TRUE(host.call(c.command, c.good)) << c.command;
    auto path = host.data_dir() / "appdata" / c.file;
    auto before = bwtest::read_file(path);
    ASSERT_FALSE(before.empty()) << c.file;
    auto loaded = host.call(c.load);

    auto refused = host.call(c.command, c.args);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error(), c.message);
    EXPECT_EQ(bwtest::read_file(path), before) << c.message;
    EXPECT_EQ(host.call(c.load), loaded) << c.message;
  }
}

}  // namespace

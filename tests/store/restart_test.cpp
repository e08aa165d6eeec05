// Settings and history written by one run of the real program are there in the next.
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "support/host_process.hpp"
#include "support/test_host.hpp"

namespace {

using bwjson::json;

// Runs the host once with the command lines on its input; answers by id.
std::map<int, json> run_host(const std::filesystem::path& xdg, const std::vector<json>& commands) {
  // Two runs share state through the folder passed here. EXPECT is used because ASSERT cannot
  // return from a function with a result.
  auto run = bwtest::run_host_process(xdg, commands);
  EXPECT_TRUE(run.finished) << run.stderr_text;
  return run.answers;
}

// The records differ in their SQL alone, so that text decides whether two of them merge.
json record(const std::string& sql) {
  return {{"sql", sql}, {"connectionId", "c1"}, {"connectionName", "Prod"}, {"connectionKind", "fusion"},
          {"durationMs", 40}, {"rowCount", 1}};
}

// The part after the last dash; without a dash, npos + 1 wraps to 0 and the whole id is returned.
std::string suffix(const json& entry) {
  auto id = entry["id"].get<std::string>();
  return id.substr(id.rfind('-') + 1);
}

TEST(Restart, SettingsAndHistorySurviveTheProgram) {
  bwtest::TempDir xdg;
  auto first = run_host(xdg.path(), {
                                        {{"cmd", "set_theme"}, {"args", {{"theme", "light"}}}},
                                        {{"cmd", "set_formatter_settings"}, {"args", {{"formatter", {{"indent", 2}}}}}},
                                        {{"cmd", "history_record"}, {"args", {{"record", record("select 1")}}}},
                                        {{"cmd", "history_record"}, {"args", {{"record", record("select 1\n")}}}},
                                        {{"cmd", "history_record"}, {"args", {{"record", record("select 2")}}}},
                                        {{"cmd", "history_set_pinned"}, {"args", {{"id", "nope"}, {"pinned", true}}}},
                                    });
  ASSERT_EQ(first.size(), 6u);
  // This includes pinning the unknown id "nope", which is no error.
  for (const auto& [id, a] : first) EXPECT_TRUE(a.contains("ok")) << a.dump();
  // Answer 4 belongs to the third history_record. "select 1" and "select 1\n" count as the same
  // statement, so three records leave two entries, newest first.
  const auto& list = first[4]["ok"];
  ASSERT_EQ(list.size(), 2u);
  // A fresh process starts its id counter at 0; the merged run used up "0001".
  EXPECT_EQ(suffix(list[0]), "0002");
  // The merged entry keeps the id of its first run, although it takes over the SQL text of the
  // later one.
  EXPECT_EQ(suffix(list[1]), "0000");

  auto second = run_host(xdg.path(), {
                                         {{"cmd", "load_settings"}},
                                         {{"cmd", "history_list"}},
                                         {{"cmd", "history_record"}, {"args", {{"record", record("select 3")}}}},
                                     });
  ASSERT_EQ(second.size(), 3u);
  const auto& s = second[0]["ok"];
  EXPECT_EQ(s["theme"], "light");
  EXPECT_EQ(s["formatter"]["indent"], 2);
  // Not sent by the first run, so it is filled in with its default beside the stored indent.
  EXPECT_EQ(s["formatter"]["keywordCase"], "upper");
  EXPECT_EQ(second[1]["ok"], list);
  EXPECT_EQ(second[1]["ok"][1]["runs"], 2);
  EXPECT_EQ(second[1]["ok"][1]["sql"], "select 1\n");
  ASSERT_EQ(second[2]["ok"].size(), 3u);
  // The new process counts from 0 again, so this suffix repeats the one of the oldest entry.
  EXPECT_EQ(suffix(second[2]["ok"][0]), "0000");
}

}  // namespace

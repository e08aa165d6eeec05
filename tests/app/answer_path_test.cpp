// Answers and events as the dispatcher writes them: every answer carries its command's id, whatever the line or the
// result holds, and event payloads keep their records' key order.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "data/data_fixture.hpp"
#include "fakes/ords_server.hpp"
#include "support/host_process.hpp"
#include "support/test_host.hpp"
#include "workspace/text_encoding.hpp"

namespace {

using bwjson::json;

TEST(AnswerPath, LinesThatAreNotUtf8AreRefusedWithTheirId) {
  bwtest::TempDir home;
  struct Case {
    int id;
    std::string line;
  };
  const std::vector<Case> cases = {
      {40, R"({"id":40,"cmd":"load_)" "\xFF" R"(settings","args":{}})"},
      {41, R"({"id":41,"cmd":"read_text_file","args":{"path":"/tmp/a)" "\xC3" R"("}})"},
      {42, R"({"args":{"path":")" "\xE2\x82" R"("},"id":42,"cmd":"list_dir"})"},
      {43, R"({"id":43,"args":{}})"},  // no command
  };
  std::string raw;
  for (const auto& c : cases) raw += c.line + "\n";
  auto run = bwtest::run_host_process(home.path(), {json{{"cmd", "load_settings"}}}, {.raw_lines = raw});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  EXPECT_TRUE(run.unnumbered.empty()) << run.unnumbered.front().dump();
  EXPECT_TRUE(run.answers.at(0).contains("ok"));
  for (const auto& c : cases) {
    ASSERT_TRUE(run.answers.contains(c.id)) << c.id;
    const auto& a = run.answers.at(c.id);
    ASSERT_TRUE(a.contains("err")) << a.dump();
    EXPECT_TRUE(a["err"].get<std::string>().starts_with("bad request line: ")) << a.dump();
  }
  EXPECT_EQ(run.answers.at(40)["err"], "bad request line: the line is not valid UTF-8");
}

// JSON.stringify writes half of a surrogate pair as an escape ("\ud83d"); such a text is read with U+FFFD in its
// place, as the page's text encoder writes it. A line that cannot be read is still answered under the id before
// its fault, so the call that sent it settles.
TEST(AnswerPath, LoneSurrogatesAreReadAsReplacementsAndUnreadableLinesKeepTheirId) {
  bwtest::TempDir home;
  const std::string fffd = "\xEF\xBF\xBD";
  struct Written {
    int id;
    const char* escaped;  // the text as the line carries it
    std::string bytes;    // the buffer written
  };
  const std::vector<Written> written = {
      {50, R"(a\ud83db)", "a" + fffd + "b"},
      {51, R"(\udc00)", fffd},
      {52, R"(\uD83D\uD83D)", fffd + fffd},
      {53, R"(\ude00\ud83d)", fffd + fffd},
      {54, R"(\ud83d\u0041)", fffd + "A"},
      {55, R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {56, R"(\\ud83d)", "\\ud83d"},  // an escaped backslash, then plain letters
  };
  std::string raw;
  for (const auto& w : written)
    raw += R"({"id":)" + std::to_string(w.id) + R"(,"cmd":"save_tab_buffer","args":{"id":"t)" + std::to_string(w.id) +
           R"(","text":")" + w.escaped + R"(","essential":true}})" + "\n";
  const std::vector<std::pair<int, std::string>> unreadable = {
      {60, R"({"id":60,"cmd":"load_settings","args":{"x":"\q"}})"},           // an unknown escape
      {61, R"({"id":61,"cmd":"load_settings","args":{"a":1,"a":2}})"},         // a key given twice
      {62, "{\"id\":62,\"cmd\":\"load_settings\",\"args\":{\"x\":\"a\tb\"}}"},  // a raw tab in a string
      {63, R"({"id":63,"cmd":"load_settings","args":{"x":"a\ud83d\"}})"},    // a string that never ends
      {64, R"({"id":64,"cmd":"load_settings","args":)"},                        // cut short
      {65, "{\"id\":65,\"cmd\":\"load_\xFF\",\"args\":[1,]}"},               // not UTF-8, and not JSON
  };
  for (const auto& [id, line] : unreadable) raw += line + "\n";
  // An id that stands after the fault cannot be read: the refusal carries none.
  raw += R"({"cmd":"load_settings","args":{"x":"\q"},"id":66})" "\n";

  auto run = bwtest::run_host_process(home.path(), {}, {.raw_lines = raw});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  auto buffers = home / "dev.brindlewick.desktop" / "session";
  for (const auto& w : written) {
    ASSERT_TRUE(run.answers.contains(w.id)) << w.escaped;
    EXPECT_EQ(run.answers.at(w.id).dump(), R"({"id":)" + std::to_string(w.id) + R"(,"ok":null})") << w.escaped;
    EXPECT_EQ(bwtest::read_file(buffers / ("t" + std::to_string(w.id) + ".sql")), w.bytes) << w.escaped;
  }
  for (const auto& [id, line] : unreadable) {
    ASSERT_TRUE(run.answers.contains(id)) << line;
    const auto& a = run.answers.at(id);
    ASSERT_TRUE(a.contains("err")) << a.dump();
    EXPECT_TRUE(a["err"].get<std::string>().starts_with("bad request line: ")) << a.dump();
  }
  EXPECT_FALSE(run.answers.contains(66));
  ASSERT_EQ(run.unnumbered.size(), 1u);
  EXPECT_TRUE(run.unnumbered[0]["err"].get<std::string>().starts_with("bad request line: "));
}

// Files read through the host come back as the decoder reads them, however many bytes need escapes.
TEST(AnswerPath, ReadTextFileAnswersTheDecodedText) {
  bwtest::TempDir home, dir;
  std::mt19937_64 rng(5);
  std::string random(300'000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  std::string controls;
  for (int i = 0; i < 3000; ++i) controls += std::string("\"\\\b\f\n\r\t\x01\x1F\x7F") + "\xC3\xA9";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"nul", std::string(3u << 20, '\0')},  // past the size from which a text is measured first
      {"random", random},
      {"controls", controls},
      {"latin", std::string(200'000, '\xE9')},
      {"empty", ""},
  };
  std::vector<json> commands;
  for (const auto& [name, bytes] : files) {
    bwtest::write_file(dir / name, bytes);
    commands.push_back({{"cmd", "read_text_file"}, {"args", {{"path", (dir / name).string()}}}});
  }
  auto run = bwtest::run_host_process(home.path(), commands);
  ASSERT_TRUE(run.finished) << run.stderr_text;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(run.answers.contains(static_cast<int>(i))) << files[i].first;
    const auto& a = run.answers.at(static_cast<int>(i));
    ASSERT_TRUE(a.contains("ok")) << files[i].first << ": " << a.dump().substr(0, 200);
    const auto want = text_encoding::decode(files[i].second);
    EXPECT_EQ(a["ok"]["encoding"], want.encoding) << files[i].first;
    EXPECT_TRUE(a["ok"]["text"] == want.text) << files[i].first;
    std::vector<std::string> keys;
    for (auto it = a["ok"].begin(); it != a["ok"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_TRUE(a["ok"]["stamp"].is_string()) << files[i].first;
  }
}

// An event leaves as its record is declared: the export's progress names rows before pages.
TEST(AnswerPath, EventsKeepTheirRecordsKeyOrder) {
  bwfake::OrdsServer ords;
  ords.exec("create table nums (id NUMBER); insert into nums values (1), (2), (3);");
  auto c = bwtest::atp_connection(ords.base_url());
  bwtest::TestHost host;
  bwtest::save_connections(host, {c}, "a1");
  bwtest::TempDir dir;
  auto r = host.call("export_query", {{"request",
                                       {{"sql", "select id from nums"},
                                        {"path", (dir / "out.csv").string()},
                                        {"format", "csv"},
                                        {"maxRows", 10}}}});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> progress;
  for (const auto& [name, text] : host.shell().event_texts())
    if (name == "export://progress") progress.push_back(text);
  EXPECT_EQ(progress, std::vector<std::string>{R"({"rows":3,"pages":1})"});
  // The answer too: its record's order.
  auto text = host.call_text("export_query", {{"request",
                                               {{"sql", "select id from nums"},
                                                {"path", (dir / "again.csv").string()},
                                                {"format", "csv"},
                                                {"maxRows", 10}}}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, R"({"rows":3,"pages":1,"path":")" + (dir / "again.csv").string() +
                            R"(","cancelled":false,"capped":false})");
}

}  // namespace

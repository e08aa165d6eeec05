/*
 * Runs the history commands through a test host and compares their answers with the "history.json"
 * they leave behind. Some tests build the history by recording runs; others write the file first,
 * to reach states such as a full list, repeated ids or damaged content. The commands answer with
 * the list, newest run first, so most checks look at the order and fields of that answer. Together
 * they fix how runs merge, which entries are dropped when there are too many or they grow too
 * large, and what pinning protects.
 */
#include <gtest/gtest.h>

#include <set>

#include "store/history.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using bwjson::json;
using bwtest::read_file;
using bwtest::write_file;

fs::path history_file(bwtest::TestHost& host) { return host.data_dir() / "appdata" / "history.json"; }

// Builds the arguments of history_record. The parameter has no "format" on purpose, so that the
// default can be seen in the stored entry.
json run(const std::string& sql, const std::string& conn = "c1") {
  return {{"record",
           {{"sql", sql},
            {"params", json::array({{{"name", "p"}, {"value", "1"}, {"paramType", "NUMBER"}}})},
            {"connectionId", conn},
            {"connectionName", "Conn " + conn},
            {"connectionKind", "fusion"},
            {"durationMs", 12},
            {"rowCount", 3},
            {"error", nullptr}}}};
}

// A stored entry that run() with the same SQL will match, since both use connection "c1". Its
// kind, row count and times differ from those of a new run, so a test can tell which values a
// merge keeps and which it replaces.
json entry(const std::string& id, const std::string& sql, bool pinned = false) {
  return {{"id", id},           {"sql", sql},   {"params", json::array()}, {"connectionId", "c1"},
          {"connectionName", "n"}, {"connectionKind", "atp"}, {"ranAt", 5}, {"firstRanAt", 4},
          {"runs", 1},          {"durationMs", 1}, {"rowCount", nullptr}, {"error", nullptr}, {"pinned", pinned}};
}

// Replaces the whole file without going through the host. This works between two calls on one host
// as well, because the tests count on the next command reading the file again.
void write_history(bwtest::TestHost& host, const json& entries) {
  fs::create_directories(history_file(host).parent_path());
  write_file(history_file(host), json{{"entries", entries}}.dump());
}

// A refused command is reported as a failure, but the test goes on with a null value of size 0.
// Assert the size before indexing the result, or the checks that follow work on nothing.
bwjson::ojson ok(const bwtest::Answer& a) {
  EXPECT_TRUE(a) << (a ? "" : a.error().dump());
  return a ? *a : bwjson::ojson();
}

TEST(History, RecordMergesBySqlUpToTrailingWhiteSpaceAndConnection) {
  struct Case {
    const char* sql;
    const char* conn;
    bool merges;
  };
  // The no-break space, the ideographic space and the paragraph separator count as trailing white
  // space too, so trimming ASCII blanks alone would fail the third row. Leading blanks, inner
  // blanks and letter case keep two queries apart.
  const Case cases[] = {
      {"select 1\n", "c1", true},
      {"select 1 \t\r\n", "c1", true},
      {"select 1\u00a0\u3000\u2029", "c1", true},
      {"select 1\u200b", "c1", false},  // zero-width space is not White_Space
      {"select 1", "c2", false},
      {" select 1", "c1", false},
      {"SELECT 1", "c1", false},
      {"select  1", "c1", false},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    auto first = ok(host.call("history_record", run("select 1")));
    ASSERT_EQ(first.size(), 1u);
    auto second = ok(host.call("history_record", run(c.sql, c.conn)));
    ASSERT_EQ(second.size(), c.merges ? 1u : 2u) << c.sql;
    // The text is stored as last sent, with its trailing white space: trimming serves the
    // comparison, not the stored value.
    EXPECT_EQ(second[0]["sql"], c.sql);
    EXPECT_EQ(second[0]["connectionId"], c.conn);
    EXPECT_EQ(second[0]["runs"], c.merges ? 2 : 1) << c.sql;
    if (c.merges) {
      // A merge keeps the identity of the older entry, so an id the page already holds still works
      // after the query is run again.
      EXPECT_EQ(second[0]["id"], first[0]["id"]);
      EXPECT_EQ(second[0]["firstRanAt"], first[0]["firstRanAt"]);
    }
  }
}

TEST(History, NewEntryCarriesTheRecordAndIsWrittenInKeyOrder) {
  bwtest::TestHost host;
  auto list = ok(host.call("history_record", run("select 1")));
  ASSERT_EQ(list.size(), 1u);
  const auto& e = list[0];
  EXPECT_EQ(e["id"].get<std::string>().rfind("h-", 0), 0u);
  EXPECT_EQ(e["ranAt"], e["firstRanAt"]);
  // The bound tells milliseconds from seconds: a present-day time in seconds is about a thousand
  // times smaller and would fail.
  EXPECT_GT(e["ranAt"].get<std::uint64_t>(), 1600000000000u);
  EXPECT_EQ(e["params"].dump(), R"([{"name":"p","value":"1","paramType":"NUMBER","format":null}])");

  auto text = read_file(history_file(host));
  std::vector<std::string> keys = {"\"id\"",    "\"sql\"",        "\"params\"", "\"connectionId\"", "\"connectionName\"",
                                   "\"connectionKind\"", "\"ranAt\"", "\"firstRanAt\"", "\"runs\"", "\"durationMs\"",
                                   "\"rowCount\"", "\"error\"", "\"pinned\""};
  std::size_t at = text.find("\"entries\": [");
  ASSERT_NE(at, std::string::npos) << text;
  // Each search starts where the previous key was found, so the loop passes only if the keys come
  // in this order. The six blanks are the indent of an entry's fields, at two per level: the list,
  // the entry, then its fields.
  for (const auto& k : keys) {
    auto next = text.find("      " + k + ": ", at);
    ASSERT_NE(next, std::string::npos) << k << " in " << text;
    at = next;
  }
  // The answer is the same list as the file holds.
  EXPECT_EQ(ok(host.call("history_list")), list);
}

// The stored entry starts second and ends on top. Its id, pin and first run time stay, its run
// count goes from 1 to 2, and the SQL, connection kind and row count come from the new run.
TEST(History, MatchingPinnedEntryMovesToTopAndStaysPinned) {
  bwtest::TestHost host;
  auto old = entry("h-1-0000", "select 1", true);
  write_history(host, json::array({entry("h-2-0001", "select 2"), old}));
  auto list = ok(host.call("history_record", run("select 1   ")));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "h-1-0000");
  EXPECT_EQ(list[0]["pinned"], true);
  EXPECT_EQ(list[0]["firstRanAt"], 4);
  EXPECT_EQ(list[0]["runs"], 2);
  EXPECT_EQ(list[0]["sql"], "select 1   ");
  EXPECT_EQ(list[0]["connectionKind"], "fusion");
  EXPECT_EQ(list[0]["rowCount"], 3);
  EXPECT_EQ(list[1]["id"], "h-2-0001");
}

TEST(History, CapKeepsPinnedAndTheFirst500Unpinned) {
  bwtest::TestHost host;
  json entries = json::array();
  // Pinned entries land after u0, u200 and u400. With the one added at the bottom, the file holds
  // 500 unpinned and 4 pinned entries, so the unpinned ones are exactly at the cap.
  for (int i = 0; i < 500; ++i) {
    entries.push_back(entry("u" + std::to_string(i), "select " + std::to_string(i)));
    if (i % 200 == 0) entries.push_back(entry("p" + std::to_string(i), "pinned " + std::to_string(i), true));
  }
  entries.push_back(entry("pbottom", "pinned bottom", true));
  write_history(host, entries);

  // A matching run drops nothing.
  auto list = ok(host.call("history_record", run("select 250")));
  EXPECT_EQ(list.size(), 504u);
  EXPECT_EQ(list[0]["id"], "u250");

  // A new query drops the unpinned entry nearest the bottom, and no pinned one.
  list = ok(host.call("history_record", run("select new")));
  // The new query makes 501 unpinned entries, so u499 goes although a pinned entry stands below
  // it. That leaves u498 just above the bottom one, and the total at 504.
  ASSERT_EQ(list.size(), 504u);
  EXPECT_EQ(list[0]["sql"], "select new");
  EXPECT_EQ(list[503]["id"], "pbottom");
  EXPECT_EQ(list[502]["id"], "u498");
  std::size_t pinned = 0;
  for (const auto& e : list) pinned += e["pinned"].get<bool>();
  EXPECT_EQ(pinned, 4u);
}

// Listing and pinning leave all 700 entries in place. The next record then keeps the new query, u0
// to u498 as the rest of the 500 unpinned, and u699 because it was pinned: 501 in all.
TEST(History, OversizedFileIsCutOnlyByTheNextRecord) {
  bwtest::TestHost host;
  json entries = json::array();
  for (int i = 0; i < 700; ++i) entries.push_back(entry("u" + std::to_string(i), "q" + std::to_string(i)));
  write_history(host, entries);
  EXPECT_EQ(ok(host.call("history_list")).size(), 700u);
  EXPECT_EQ(ok(host.call("history_set_pinned", {{"id", "u699"}, {"pinned", true}})).size(), 700u);
  auto list = ok(host.call("history_record", run("fresh")));
  ASSERT_EQ(list.size(), 501u);
  EXPECT_EQ(list[499]["id"], "u498");
  EXPECT_EQ(list[500]["id"], "u699");
}

TEST(History, StoredEntryDefaultsAndRunCounterLimit) {
  bwtest::TestHost host;
  json bare = {{"id", "h-a"}, {"sql", "select a"}, {"connectionId", "c1"}, {"connectionName", "n"},
               {"ranAt", 7}, {"durationMs", 1}};
  auto full = entry("h-b", "select b");
  // The largest 32-bit unsigned value. A further run must leave the counter there, not wrap it
  // round to 0.
  full["runs"] = 4294967295u;
  write_history(host, json::array({bare, full}));

  auto list = ok(host.call("history_list"));
  ASSERT_EQ(list.size(), 2u);
  // Comparing the whole text checks the order of the keys as well as the defaults. A missing first
  // run time reads as 0, and a later run does not fill it in.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"h-a","sql":"select a","params":[],"connectionId":"c1","connectionName":"n","connectionKind":"",)"
            R"("ranAt":7,"firstRanAt":0,"runs":1,"durationMs":1,"rowCount":null,"error":null,"pinned":false})");

  list = ok(host.call("history_record", run("select a")));
  EXPECT_EQ(list[0]["runs"], 2);
  EXPECT_EQ(list[0]["firstRanAt"], 0);
  list = ok(host.call("history_record", run("select b")));
  EXPECT_EQ(list[0]["runs"], 4294967295u);
}

TEST(History, UnreadableFileReadsAsEmpty) {
  // One bad entry makes the whole file unreadable, not just that entry. A field that may be absent
  // may still not be null, as with "params" and "connectionKind"; a run count one above the 32-bit
  // limit and a key given twice are refused too.
  const char* cases[] = {
      R"({"entries":[{"id":"h","sql":"s","connectionId":"c","connectionName":"n","durationMs":1}]})",  // no ranAt
      R"({"entries":[{"id":"h","sql":"s","connectionId":"c","connectionName":"n","ranAt":1,"durationMs":1,"runs":4294967296}]})",
      R"({"entries":[{"id":"h","sql":"s","connectionId":"c","connectionName":"n","ranAt":1,"durationMs":1,"params":null}]})",
      R"({"entries":[{"id":"h","sql":"s","connectionId":"c","connectionName":"n","ranAt":1,"durationMs":1,"connectionKind":null}]})",
      R"({"entries":[{"id":"h","id":"h","sql":"s","connectionId":"c","connectionName":"n","ranAt":1,"durationMs":1}]})",
      R"({"entries":null})",
      R"([[{"id":"h"}]])",
      R"("entries")",
  };
  for (const char* text : cases) {
    bwtest::TestHost host;
    fs::create_directories(history_file(host).parent_path());
    write_file(history_file(host), text);
    // Capturing starts after the host is made, so the text compared is what this one command
    // printed.
    testing::internal::CaptureStderr();
    auto list = ok(host.call("history_list"));
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(list.empty()) << text;
    EXPECT_EQ(err.rfind("[store] Failed to parse ", 0), 0u) << text << ": " << err;
  }
  // An empty object is an empty history, silently.
  bwtest::TestHost host;
  fs::create_directories(history_file(host).parent_path());
  write_file(history_file(host), "{}");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ok(host.call("history_list")).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(History, DeletePinAndClear) {
  bwtest::TestHost host;
  // history_list leaves a missing file missing; the changing operations create it.
  EXPECT_TRUE(ok(host.call("history_list")).empty());
  EXPECT_FALSE(fs::exists(history_file(host)));
  EXPECT_TRUE(ok(host.call("history_delete", {{"id", "nope"}})).empty());
  EXPECT_EQ(read_file(history_file(host)), "{\n  \"entries\": []\n}");

  // Two entries share an id to show how the commands differ: pinning changes the first match
  // alone, while deleting removes both and leaves "x".
  write_history(host, json::array({entry("dup", "a"), entry("x", "b"), entry("dup", "c")}));
  auto list = ok(host.call("history_set_pinned", {{"id", "dup"}, {"pinned", true}}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["pinned"], true);
  EXPECT_EQ(list[2]["pinned"], false);

  // An id that is not in the list is no error: the list comes back with its three entries.
  list = ok(host.call("history_set_pinned", {{"id", "missing"}, {"pinned", true}}));
  EXPECT_EQ(list.size(), 3u);

  list = ok(host.call("history_clear"));
  // Clearing spares pinned entries, so the first "dup" is left. Once it is unpinned, it has no
  // such protection.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["sql"], "a");

  list = ok(host.call("history_set_pinned", {{"id", "dup"}, {"pinned", false}}));
  EXPECT_EQ(list[0]["pinned"], false);

  write_history(host, json::array({entry("dup", "a"), entry("x", "b"), entry("dup", "c")}));
  list = ok(host.call("history_delete", {{"id", "dup"}}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "x");

  list = ok(host.call("history_clear"));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(read_file(history_file(host)), "{\n  \"entries\": []\n}");
}

TEST(History, RunRecordReading) {
  bwtest::TestHost host;
  // The smallest record that is accepted: these four fields are required, and the checks below
  // show what the others become when left out.
  auto list = ok(host.call(
      "history_record",
      {{"record", {{"sql", "select 9"}, {"connectionId", "c"}, {"connectionName", "n"}, {"durationMs", 0}}}}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["params"], bwjson::ojson::array());
  EXPECT_EQ(list[0]["connectionKind"], "");
  EXPECT_TRUE(list[0]["rowCount"].is_null());
  EXPECT_TRUE(list[0]["error"].is_null());

  struct Case {
    const char* change;  // merged into a valid record
    const char* error;
  };
  const Case cases[] = {
      {R"({"durationMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"durationMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"params":null})", "invalid type: null, expected a sequence"},
      {R"({"params":[{"name":"a","value":"1"}]})", "missing field `paramType`"},
      {R"({"connectionKind":null})", "invalid type: null, expected a string"},
      {R"({"sql":null})", "invalid type: null, expected a string"},
      {R"({"rowCount":-2})", "invalid value: integer `-2`, expected u64"},
  };
  for (const auto& c : cases) {
    bwtest::TestHost h;
    json rec = run("select 1")["record"];
    // Kept in a variable because items() refers to the object it is called on; a temporary could
    // be gone before the loop body runs.
    const json change = json::parse(c.change);
    for (const auto& [k, v] : change.items()) rec[k] = v;
    auto a = h.call("history_record", {{"record", rec}});
    ASSERT_FALSE(a) << c.change;
    EXPECT_EQ(a.error(), "invalid args `record` for command `history_record`: " + std::string(c.error));
    // A record that cannot be read is refused before anything is stored, so not even an empty
    // history file appears.
    EXPECT_FALSE(fs::exists(history_file(h)));
  }
  auto missing = host.call("history_record", {{"record", {{"connectionId", "c"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `record` for command `history_record`: missing field `sql`");
  // Here an argument of the command itself is missing, not a field inside one, and the message is
  // worded differently.
  auto pin = host.call("history_set_pinned", {{"id", "x"}});
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error(), "invalid args `pinned` for command `history_set_pinned`: missing required key pinned");
}

TEST(History, IdsDrawOneSuffixPerRecordCall) {
  bwtest::TestHost host;
  // Reads the part of the id after its last hyphen as a hexadecimal number.
  auto suffix_of = [](const json& e) {
    auto id = e["id"].get<std::string>();
    return std::stoul(id.substr(id.rfind('-') + 1), nullptr, 16);
  };
  auto a = ok(host.call("history_record", run("q1")));
  ok(host.call("history_record", run("q1")));  // an update uses up a suffix too
  auto b = ok(host.call("history_record", run("q2")));
  // If the first call drew n, the repeated "q1" drew n + 1 without showing it, and "q2" gets n +
  // 2.
  EXPECT_EQ(suffix_of(b[0]), suffix_of(a[0]) + 2);
}

TEST(History, SuffixAndClockHelpers) {
  // Four digits is the least width, not the most: 0xabc is padded to "0abc", while 0x10000 keeps
  // all five digits.
  const std::pair<std::uint32_t, const char*> suffixes[] = {
      {0, "0000"}, {1, "0001"}, {0xabc, "0abc"}, {0xffff, "ffff"}, {0x10000, "10000"}, {0xffffffff, "ffffffff"}};
  for (const auto& [n, text] : suffixes) EXPECT_EQ(history::suffix_text(n), text);

  using namespace std::chrono;
  // A time before the epoch becomes 0, since a negative count would turn into a huge unsigned one.
  // Parts of a millisecond are cut off, not rounded: 1234.567 gives 1234.
  EXPECT_EQ(history::epoch_millis(system_clock::time_point(milliseconds(-5000))), 0u);
  EXPECT_EQ(history::epoch_millis(system_clock::time_point(microseconds(1'234'567))), 1234u);
}

TEST(History, VeryLongQueriesAreBoundedByTheirSize) {
  // Beyond the budget the oldest unpinned entries go; a pinned one counts in the budget and always stays.
  bwtest::TestHost host;
  const std::size_t mib = 1u << 20;
  auto big = [&](char c) { return std::string(5 * mib, c); };
  write_history(host, json::array({entry("pinned", big('p'), true)}));
  // With the pinned entry, "a" and "b" bring the queries to 15 MiB. Then "c" would make 20, so "a"
  // goes; "d" pushes out "b", and "e" pushes out "c".
  for (char c : {'a', 'b', 'c', 'd', 'e'}) ASSERT_TRUE(host.call("history_record", run(big(c))));
  auto list = ok(host.call("history_list"));
  std::string kept;
  for (const auto& e : list) kept += e["sql"].get<std::string>().front();
  EXPECT_EQ(kept, "edp");  // with the pinned 5 MiB, two more fit the 16 MiB budget, a third would not
  EXPECT_LE(fs::file_size(history_file(host)), history::kHistoryBytes);

  // One query larger than the whole budget is refused; the file stays as it was.
  auto before = read_file(history_file(host));
  auto refused = host.call("history_record", run(std::string(history::kHistoryBytes + 1, 'z')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This query is too large to keep in the history (more than 16 MiB).");
  EXPECT_EQ(read_file(history_file(host)), before);
}

// Pinned entries used to be exempt from the budget: pinning one large query after another grew "history.json" past
// what the store reads back, the next command set it aside as damaged, and every pinned entry was gone.
TEST(History, PinnedEntriesCountInTheBudgetAndNoneIsEverLost) {
  const std::size_t mib = 1u << 20;
  const std::string no_room =
      "The history has no room for this query: with the pinned queries it would take more than 16 MiB. Unpin or "
      "delete some of them.";
  struct Case {
    const char* name;
    std::size_t query_bytes;  // each query recorded and then pinned
    char filler;              // control characters are written six bytes each
    std::string padding;      // appended to the first query when it is recorded once more at the end: refused
  };
  // The pins fill the budget at different counts. Queries of 3 MiB fit five times, as a sixth
  // would make 18. Half a MiB of control characters also takes 3 MiB in the file, so a budget that
  // counted characters before escaping would let the file grow far too large.
  const Case cases[] = {
      {"one MiB pins fill the budget", mib, 'q', ""},
      {"a re-run of a pinned query swollen with trailing blanks", 3 * mib, 'q', std::string(6 * mib, ' ')},
      {"half-MiB pins of control characters", mib / 2, '\x01', ""},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    std::vector<std::string> pinned;  // ids whose pin was answered
    std::size_t refusals = 0;
    // Stops after three refusals, so that refusing is shown to last; 40 rounds is just an upper
    // bound. Each accepted query is pinned before the next is recorded, so there is no unpinned
    // entry to drop and a full history has to refuse.
    for (int i = 0; i < 40 && refusals < 3; ++i) {
      auto sql = "select " + std::to_string(i) + " from t where x = '" +
                 std::string(c.query_bytes, c.filler) + "'";
      auto a = host.call("history_record", run(sql));
      if (!a) {
        EXPECT_EQ(a.error(), no_room) << c.name;
        ++refusals;
        continue;
      }
      auto id = (*a)[0]["id"].get<std::string>();
      ASSERT_TRUE(host.call("history_set_pinned", {{"id", id}, {"pinned", true}})) << c.name;
      pinned.push_back(id);
      ASSERT_LE(fs::file_size(history_file(host)), history::kHistoryBytes) << c.name << " after " << i;
    }
    EXPECT_GT(pinned.size(), 2u) << c.name;
    // Without this check the test could pass without ever filling the history.
    EXPECT_EQ(refusals, 3u) << c.name << ": the budget was never reached";
    if (!c.padding.empty()) {
      // Differs from the first query in trailing blanks alone, so it matches that pinned entry and
      // would replace its text. The entry would grow from 3 to 9 MiB, which the other pins leave
      // no room for.
      auto first = "select 0 from t where x = '" + std::string(c.query_bytes, c.filler) + "'" + c.padding;
      auto a = host.call("history_record", run(first));
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error(), no_room);
    }
    // Unpinned queries still find room once pins are gone, and every pinned entry that was answered is there.
    testing::internal::CaptureStderr();
    auto list = ok(host.call("history_list"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    std::set<std::string> ids;
    for (const auto& e : list) ids.insert(e["id"].get<std::string>());
    for (const auto& id : pinned) EXPECT_TRUE(ids.contains(id)) << c.name << ": lost " << id;
    ASSERT_TRUE(host.call("history_set_pinned", {{"id", pinned.front()}, {"pinned", false}}));
    auto after = host.call("history_record", run("select 1"));
    ASSERT_TRUE(after) << c.name << ": " << after.error().dump();
    EXPECT_EQ((*after)[0]["sql"], "select 1");
    EXPECT_LE(fs::file_size(history_file(host)), history::kHistoryBytes) << c.name;
  }
}

}  // namespace

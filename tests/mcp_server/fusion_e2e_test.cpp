// The query tools end to end: the window's commands start the server, which reaches the fake report service through
// the program's own backend, Fusion client and saved connections.
#include "data/data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "mcp_fixture.hpp"
#include "support/test_host.hpp"

namespace {

using namespace mcptest;
using bwfake::FakeReportService;

connections::Connection saved(std::string id, std::string nickname, std::string url, bool data, bool bip = false) {
  auto c = bwtest::fusion_connection(url);
  c.id = std::move(id);
  c.nickname = std::move(nickname);
  c.mcpData = data;
  c.mcpBip = bip;
  return c;
}

class FusionThroughMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    fusion.add_user("kim.lowe", "secret");
    fusion.exec(
        "create table emp(id number, name varchar2(30));"
        "insert into emp values (1, 'Ann'), (2, null), (3, 'Cy'), (4, 'Di'), (5, 'Ed');");
    bwtest::save_connections(host,
                             {saved("c1", "Fusion test", fusion.url(), true),
                              saved("c2", "Hidden", fusion.url(), false),
                              saved("c3", "Reports", fusion.url(), false, true),
                              saved("c4", "Waiting", fusion.url(), true)},
                             "c1");
    auto installed = host.call("ensure_pelloria_objects", {{"connectionId", "c1"}});
    ASSERT_TRUE(installed) << installed.error();

    ASSERT_TRUE(host.call("mcp_set_port", {{"port", port}}));
    auto on = host.call("mcp_set_enabled", {{"enabled", true}});
    ASSERT_TRUE(on) << on.error();
    ASSERT_EQ((*on)["running"], true) << on->dump();
    token = (*on)["token"].get<std::string>();
    for (const auto& [id, status] : {std::pair{"c1", "connected"}, {"c3", "connected"}, {"c4", "checking"}})
      ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", id}, {"status", status}}));
    fusion.clear_requests();
  }
  void TearDown() override { host.call("mcp_set_enabled", {{"enabled", false}}); }

  // One tools/call over HTTP: the structured content and the error flag.
  std::pair<json, bool> call(const std::string& name, const json& args) {
    auto r = Client(port).send(
        "POST", "/mcp",
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}
            .dump(),
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r || r->status != 200) return {json(), true};
    auto result = r->json_body()["result"];
    return {result["structuredContent"], result["isError"].get<bool>()};
  }

  std::vector<json> activity() {
    std::vector<json> out;
    for (const auto& [name, payload] : host.shell().events())
      if (name == "mcp://activity") out.push_back(payload);
    return out;
  }

  FakeReportService fusion;
  bwtest::TestHost host;
  std::uint16_t port = free_port();
  std::string token;
};

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(FusionThroughMcp, RunSqlAndFetchRowsPageThroughTheReportService) {
  auto [first, failed] = call("run_sql", {{"connection", "fusion TEST"},
                                          {"sql", "-- the staff\nselect id as ID, name as NAME from emp order by id;"},
                                          {"max_rows", 2}});
  ASSERT_FALSE(failed) << first.dump();
  EXPECT_EQ(first["connection"], "Fusion test");
  EXPECT_EQ(first["columns"].dump(), R"j([{"name":"ID","type":"NUMBER"},{"name":"NAME","type":"VARCHAR2(30)"}])j");
  EXPECT_EQ(first["rows"].dump(), R"([{"ID":"1","NAME":"Ann"},{"ID":"2","NAME":null}])");
  EXPECT_EQ(first["row_count"], 2);
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["has_more"], true);
  auto cursor = first["cursor"].get<std::string>();

  struct Page {
    std::int64_t offset;
    std::string rows;
    bool has_more;
  };
  const Page pages[] = {{2, R"([{"ID":"3","NAME":"Cy"},{"ID":"4","NAME":"Di"}])", true},
                        {4, R"([{"ID":"5","NAME":"Ed"}])", false}};
  for (const auto& page : pages) {
    auto [next, next_failed] = call("fetch_rows", {{"cursor", cursor}});
    ASSERT_FALSE(next_failed) << next.dump();
    EXPECT_EQ(next["offset"], page.offset);
    EXPECT_EQ(next["rows"].dump(), page.rows);
    EXPECT_EQ(next["has_more"], page.has_more);
    EXPECT_EQ(next["cursor"], page.has_more ? json(cursor) : json(nullptr));
  }
  auto [gone, gone_failed] = call("fetch_rows", {{"cursor", cursor}});
  EXPECT_TRUE(gone_failed);
  EXPECT_EQ(gone["error"], "unknown_cursor");

  // Each page is one runReport for one row more than the page, the cleaned statement every time.
  auto runs = fusion.runs();
  ASSERT_EQ(runs.size(), 3u);
  const char* offsets[] = {"0", "2", "4"};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].user, "kim.lowe");
    EXPECT_EQ(runs[i].params["P_OFFSET"], offsets[i]);
    EXPECT_EQ(runs[i].params["P_MAX_ROWS"], "3");
    EXPECT_EQ(runs[i].sql, "select id as ID, name as NAME from emp order by id");
  }

  // Two records per request, tied by their id; the finished one counts the rows answered before the cut.
  auto records = activity();
  ASSERT_EQ(records.size(), 6u);
  const std::pair<const char*, std::uint64_t> expected[] = {{"run_sql", 3}, {"fetch_rows", 3}, {"fetch_rows", 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& started = records[2 * i];
    const auto& finished = records[2 * i + 1];
    EXPECT_EQ(keys_of(started), (std::vector<std::string>{"at", "connection", "id", "phase", "sql", "tool"}));
    EXPECT_EQ(keys_of(finished),
              (std::vector<std::string>{"at", "connection", "durationMs", "id", "phase", "rows", "tool"}));
    EXPECT_EQ(started["phase"], "started");
    EXPECT_EQ(finished["phase"], "finished");
    EXPECT_EQ(started["id"], finished["id"]);
    EXPECT_EQ(started["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(started["tool"], expected[i].first);
    EXPECT_EQ(finished["tool"], expected[i].first);
    EXPECT_EQ(started["connection"], "Fusion test");
    EXPECT_EQ(started["sql"], "select id as ID, name as NAME from emp order by id");
    EXPECT_EQ(finished["rows"], expected[i].second);
    EXPECT_LE(started["at"].get<std::uint64_t>(), finished["at"].get<std::uint64_t>());
  }
}

TEST_F(FusionThroughMcp, RefusalsNeverReachTheService) {
  struct Case {
    json args;
    std::string code;
  };
  const Case cases[] = {
      {{{"connection", "Nobody"}, {"sql", "select 1 from dual"}}, "unknown_connection"},
      {{{"connection", "Hidden"}, {"sql", "select 1 from dual"}}, "unknown_connection"},
      {{{"connection", "Reports"}, {"sql", "select 1 from dual"}}, "role_not_enabled"},
      {{{"connection", "Waiting"}, {"sql", "select 1 from dual"}}, "not_confirmed"},
      {{{"connection", "Fusion test"}, {"sql", "delete from emp"}}, "not_read_only"},
      {{{"connection", "Fusion test"}, {"sql", "select 1 from dual; select 2 from dual"}}, "not_read_only"},
      {{{"connection", "Fusion test"}, {"sql", "select * from emp for update"}}, "not_read_only"},
      {{{"connection", "Fusion test"}, {"sql", "select q'[;]' from dual\n/\ndelete from emp"}}, "not_read_only"},
      {{{"connection", "Fusion test"}, {"sql", "select 1 from dual"}, {"max_rows", 0}}, "invalid_arguments"},
  };
  for (const auto& c : cases) {
    auto [answer, failed] = call("run_sql", c.args);
    EXPECT_TRUE(failed) << c.args.dump();
    EXPECT_EQ(answer["error"], c.code) << c.args.dump() << " " << answer.dump();
  }
  auto [fetched, fetch_failed] = call("fetch_rows", {{"cursor", "cur_0"}});
  EXPECT_TRUE(fetch_failed);
  EXPECT_EQ(fetched["error"], "unknown_cursor");
  EXPECT_TRUE(fusion.requests().empty());
  EXPECT_TRUE(activity().empty());
}

TEST_F(FusionThroughMcp, AFailedQueryIsAFailedRecordWithTheSameText) {
  auto [answer, failed] = call("run_sql", {{"connection", "Fusion test"}, {"sql", "select * from no_such_table"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(answer["error"], "query_failed");
  auto message = answer["message"].get<std::string>();
  EXPECT_FALSE(message.empty());
  auto records = activity();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["phase"], "failed");
  EXPECT_EQ(records[1]["error"], message);
  EXPECT_EQ(keys_of(records[1]),
            (std::vector<std::string>{"at", "connection", "durationMs", "error", "id", "phase", "tool"}));
}

TEST_F(FusionThroughMcp, ACursorWaitsOutAConnectionThatIsNoLongerConfirmed) {
  auto [first, failed] = call("run_sql", {{"connection", "Fusion test"}, {"sql", "select id from emp order by id"},
                                          {"max_rows", 4}});
  ASSERT_FALSE(failed) << first.dump();
  auto cursor = first["cursor"].get<std::string>();
  ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", "c1"}, {"status", "needs-login"}}));
  auto [refused, refused_failed] = call("fetch_rows", {{"cursor", cursor}});
  EXPECT_TRUE(refused_failed);
  EXPECT_EQ(refused["error"], "not_confirmed");
  ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", "c1"}, {"status", "connected"}}));
  auto [last, last_failed] = call("fetch_rows", {{"cursor", cursor}});
  ASSERT_FALSE(last_failed) << last.dump();
  EXPECT_EQ(last["offset"], 4);
  EXPECT_EQ(last["rows"].size(), 1u);
}

}  // namespace

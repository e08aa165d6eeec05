// The query and catalog tools end to end: the window's commands start the server, which reaches the fake report
// service through the program's own backend, Fusion client, catalog and saved connections.
#include <chrono>

#include "data/data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "mcp_fixture.hpp"
#include "support/test_host.hpp"

namespace {

using namespace mcptest;
using bwfake::FakeReportService;

// Starts from the shared Fusion fixture record and overrides just the identity and the two
// exposure flags, so cases differ only in what they test. With `data` and `bip` both false a
// connection answers as if it did not exist; with `bip` alone it is known but refused for SQL.
connections::Connection saved(std::string id, std::string nickname, std::string url, bool data, bool bip = false) {
  auto c = bwtest::fusion_connection(url);
  c.id = std::move(id);
  c.nickname = std::move(nickname);
  c.mcpData = data;
  c.mcpBip = bip;
  return c;
}

// Gives each test its own fake service, program host and running server, with four connections to
// one URL that differ in flags and reported status. Tests go in through `call`, then check what
// reached `fusion` and what `activity` recorded, so both must hold nothing left over from the
// setup.
class FusionThroughMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    fusion.add_user("kim.lowe", "secret");
    // Five rows make a page size of 2 end on a short page and a page size of 4 leave exactly one
    // row. Ann's neighbour has a null name so that a null can be followed through to the JSON
    // answer.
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

    // A fatal assertion inside a helper returns only from that helper; the wrapper stops SetUp
    // too, so no test body runs without a server, port and token.
    ASSERT_NO_FATAL_FAILURE(mcptest::start_program_server(host, port, token));
    // c3 is reported connected so that its refusal can only come from its flags, while c4 stays at
    // "checking" to stand for a connection not yet confirmed. c2 gets no status, since its flags
    // already hide it.
    for (const auto& [id, status] : {std::pair{"c1", "connected"}, {"c3", "connected"}, {"c4", "checking"}})
      ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", id}, {"status", status}}));
    // The setup itself talks to the service; without this, the tests that expect no request at all
    // would fail on the setup's own traffic.
    fusion.clear_requests();
  }
  // GoogleTest runs this even when SetUp failed fatally, so the result is ignored: the server may
  // never have started.
  void TearDown() override { host.call("mcp_set_enabled", {{"enabled", false}}); }

  // Returns the tool's answer and whether it is an error, in that order; tests unpack both and
  // check the flag before reading fields.
  std::pair<json, bool> call(const std::string& name, const json& args) { return call_tool(port, token, name, args); }

  std::vector<json> activity() { return mcptest::activity_records(host); }

  // Members are destroyed in reverse order, so the host goes before the service its connections
  // point to. Keep `fusion` declared first.
  FakeReportService fusion;
  bwtest::TestHost host;
  std::uint16_t port = free_port();
  std::string token;
};

// The JSON object iterates its keys in sorted order, so expected lists must be alphabetical.
// Comparing the whole list also catches a field that should not be there, such as `sql` in a
// finished record.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(FusionThroughMcp, RunSqlAndFetchRowsPageThroughTheReportService) {
  // The nickname is given in another case, and the statement carries a comment line and a closing
  // semicolon. The answer must use the saved spelling, and the service must get the statement
  // without either extra.
  auto [first, failed] = call("run_sql", {{"connection", "fusion TEST"},
                                          {"sql", "-- the staff\nselect id as ID, name as NAME from emp order by id;"},
                                          {"max_rows", 2}});
  ASSERT_FALSE(failed) << first.dump();
  EXPECT_EQ(first["connection"], "Fusion test");
  EXPECT_EQ(first["columns"].dump(), R"j([{"name":"ID","type":"NUMBER"},{"name":"NAME","type":"VARCHAR2(30)"}])j");
  // Numbers come back as strings, and a null name stays a JSON null rather than an empty string or
  // a dropped key.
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
  // After rows 1 and 2, offset 2 gives rows 3 and 4 with one left over, and offset 4 gives row 5
  // alone, which ends the result.
  const Page pages[] = {{2, R"([{"ID":"3","NAME":"Cy"},{"ID":"4","NAME":"Di"}])", true},
                        {4, R"([{"ID":"5","NAME":"Ed"}])", false}};
  for (const auto& page : pages) {
    auto [next, next_failed] = call("fetch_rows", {{"cursor", cursor}});
    ASSERT_FALSE(next_failed) << next.dump();
    EXPECT_EQ(next["offset"], page.offset);
    EXPECT_EQ(next["rows"].dump(), page.rows);
    EXPECT_EQ(next["has_more"], page.has_more);
    // The same cursor serves every page and turns null on the last one, so a client can loop until
    // it sees null.
    EXPECT_EQ(next["cursor"], page.has_more ? json(cursor) : json(nullptr));
  }
  // Reading the last page retires the cursor. This fourth call must add neither a run nor an
  // activity record, which is why the counts below are 3 and 6.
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
    // Two rows were asked for, so three are requested: the third is not returned, but its presence
    // shows that another page exists.
    EXPECT_EQ(runs[i].params["P_MAX_ROWS"], "3");
    EXPECT_EQ(runs[i].sql, "select id as ID, name as NAME from emp order by id");
  }

  // Two records per request, tied by their id; the finished one counts the rows answered before the cut.
  auto records = activity();
  ASSERT_EQ(records.size(), 6u);
  // The first two requests each got 3 rows and answered 2; the last, at offset 4, found only 1.
  const std::pair<const char*, std::uint64_t> expected[] = {{"run_sql", 3}, {"fetch_rows", 3}, {"fetch_rows", 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Requests ran one after another, so records pair up by position: request i owns records 2i
    // and 2i+1.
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
    // A fetch is sent with nothing but a cursor, yet its record names the connection and the
    // cleaned statement of the query that opened it.
    EXPECT_EQ(started["sql"], "select id as ID, name as NAME from emp order by id");
    EXPECT_EQ(finished["rows"], expected[i].second);
    // Both times may fall in the same clock tick, so equality is allowed.
    EXPECT_LE(started["at"].get<std::uint64_t>(), finished["at"].get<std::uint64_t>());
  }
}

TEST_F(FusionThroughMcp, RefusalsNeverReachTheService) {
  struct Case {
    json args;
    std::string code;
  };
  // A hidden connection gets the same code as a nickname nobody saved. In the q-quote case the
  // semicolon is text inside the literal, and it is the slash on its own line that ends the first
  // statement and exposes the delete after it.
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
  // This looks at all traffic rather than only report runs, so a refusal that first logged in or
  // probed the service would fail here as well.
  EXPECT_TRUE(fusion.requests().empty());
  EXPECT_TRUE(activity().empty());
}

TEST_F(FusionThroughMcp, AFailedQueryIsAFailedRecordWithTheSameText) {
  // The statement is a plain select, so it passes the read-only check and fails only when the
  // service runs it.
  auto [answer, failed] = call("run_sql", {{"connection", "Fusion test"}, {"sql", "select * from no_such_table"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(answer["error"], "query_failed");
  auto message = answer["message"].get<std::string>();
  EXPECT_FALSE(message.empty());
  auto records = activity();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["phase"], "failed");
  EXPECT_EQ(records[1]["error"], message);
  // A failed record carries `error` where a finished one has `rows`.
  EXPECT_EQ(keys_of(records[1]),
            (std::vector<std::string>{"at", "connection", "durationMs", "error", "id", "phase", "tool"}));
}

TEST_F(FusionThroughMcp, ACursorWaitsOutAConnectionThatIsNoLongerConfirmed) {
  // Four of the five rows are read, leaving one for the cursor to deliver after the interruption.
  auto [first, failed] = call("run_sql", {{"connection", "Fusion test"}, {"sql", "select id from emp order by id"},
                                          {"max_rows", 4}});
  ASSERT_FALSE(failed) << first.dump();
  auto cursor = first["cursor"].get<std::string>();
  ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", "c1"}, {"status", "needs-login"}}));
  auto [refused, refused_failed] = call("fetch_rows", {{"cursor", cursor}});
  EXPECT_TRUE(refused_failed);
  EXPECT_EQ(refused["error"], "not_confirmed");
  ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", "c1"}, {"status", "connected"}}));
  // The refused fetch neither dropped the cursor nor moved it: the same one resumes at offset 4
  // with the remaining row.
  auto [last, last_failed] = call("fetch_rows", {{"cursor", cursor}});
  ASSERT_FALSE(last_failed) << last.dump();
  EXPECT_EQ(last["offset"], 4);
  EXPECT_EQ(last["rows"].size(), 1u);
}


// run_sql is a Fusion tool: a record naming another kind, exposed for data, still runs on the report service rather
// than on the client the page would pick for that kind.
TEST_F(FusionThroughMcp, RunSqlRunsOnTheReportServiceWhateverKindTheRecordNames) {
  // c5 shares c1's URL, where SetUp already ran `ensure_pelloria_objects`, so only the record's
  // kind and schema set it apart.
  auto odd = saved("c5", "Odd kind", fusion.url(), true);
  odd.kind = "atp";
  odd.atpSchema = "hr";
  ASSERT_NO_FATAL_FAILURE(
      bwtest::save_connections(host, {saved("c1", "Fusion test", fusion.url(), true), odd}, "c1"));
  ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", "c5"}, {"status", "connected"}}));
  auto [answer, failed] =
      call("run_sql", {{"connection", "Odd kind"}, {"sql", "select id as ID from emp where id = 3"}});
  ASSERT_FALSE(failed) << answer.dump();
  EXPECT_EQ(answer["rows"].dump(), R"([{"ID":"3"}])");
  ASSERT_EQ(fusion.runs().size(), 1u);
  EXPECT_EQ(fusion.runs()[0].sql, "select id as ID from emp where id = 3");
}

// The catalog tools read the catalog that the window loaded; only the column lookup reaches the instance, and it is
// not announced as activity.
TEST_F(FusionThroughMcp, CatalogToolsAnswerFromTheCatalogTheWindowLoaded) {
  // The rows are chosen for the checks below: four names contain "ap_invoice" and PO_HEADERS_ALL
  // does not, some descriptions are null, and INVOICE_NUM is inserted before INVOICE_ID although
  // its sequence number is higher.
  fusion.exec(
      "create table fnd_tables(table_id number, table_name varchar2(30), application_short_name varchar2(10),"
      " description varchar2(240));"
      "create table fnd_columns(table_id number, column_name varchar2(30), column_type varchar2(1),"
      " description varchar2(240), column_sequence number);"
      "insert into fnd_tables values (1, 'AP_INVOICES_ALL', 'AP', 'Invoice headers'),"
      " (2, 'AP_INVOICE_LINES_ALL', 'AP', null), (3, 'PO_HEADERS_ALL', 'PO', 'Purchase orders'),"
      " (4, 'XX_AP_INVOICE_V', 'XX', 'Custom view'), (5, 'ZAP_INVOICE', 'ZZ', null);"
      "insert into fnd_columns values (1, 'INVOICE_NUM', 'V', 'Number on the invoice', 2),"
      " (1, 'INVOICE_ID', 'N', 'Key', 1), (3, 'PO_HEADER_ID', 'N', null, 1);");
  const json search_args = {{"connection", "fusion test"}, {"query", "ap_invoice"}, {"limit", 3}};
  // Padding and lower case are deliberate: the name must be trimmed and upper-cased before it is
  // looked up.
  const json describe_args = {{"connection", "Fusion test"}, {"table", "  ap_invoices_all "}};

  // Nothing loaded yet: both tools refuse after the gate, and the gate's refusal comes first.
  for (const auto& [tool, args] : {std::pair{"search_tables", search_args}, std::pair{"describe_table", describe_args}}) {
    auto [answer, failed] = call(tool, args);
    EXPECT_TRUE(failed) << tool;
    EXPECT_EQ(answer["error"], "no_metadata") << tool;
    EXPECT_EQ(answer["message"], "no data dictionary is loaded for connection \"Fusion test\"") << tool;
    auto waiting = args;
    waiting["connection"] = "Waiting";
    auto [refused, refused_failed] = call(tool, waiting);
    EXPECT_TRUE(refused_failed) << tool;
    EXPECT_EQ(refused["error"], "not_confirmed") << tool;
  }
  EXPECT_TRUE(fusion.requests().empty());

  auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The load time is given in whole seconds, so the clock is read on both sides of the load and
  // the bounds are inclusive.
  auto before = seconds();
  auto loaded = host.call("load_metadata", {{"connectionId", "c1"}});
  ASSERT_TRUE(loaded) << loaded.error();
  auto after = seconds();
  // Loading the catalog queries the service; clearing here lets the later check show that a search
  // sends nothing, and the run count taken next is the baseline for the column lookup.
  fusion.clear_requests();
  auto runs_before = fusion.runs().size();

  // The answer's text as the server wrote it, byte for byte.
  auto text_of = [&](const std::string& name, const json& args) {
    auto r = Client(port).send(
        "POST", "/mcp",
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}
            .dump(),
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r || r->status != 200) return std::string();
    auto result = r->json_body()["result"];
    EXPECT_EQ(result["isError"], false) << r->body;
    return result["content"][0]["text"].get<std::string>();
  };
  auto found = text_of("search_tables", search_args);
  auto loaded_at = json::parse(found)["catalog"]["loaded_at"].get<std::int64_t>();
  EXPECT_GE(loaded_at, before);
  EXPECT_LE(loaded_at, after);
  const auto host_port = fusion.url().substr(std::string("http://").size());
  // The load time is copied from the answer because it cannot be known beforehand. The table count
  // covers the whole catalog, 5, not the matches.
  const auto catalog = R"({"connection":"Fusion test","host":")" + host_port + R"(","instance":"fusion:)" + host_port +
                       R"(","loaded_at":)" + std::to_string(loaded_at) + R"(,"table_count":5})";
  // Prefix matches first, then "_" and the text, then the rest; three of four matches by the limit.
  EXPECT_EQ(found, R"({"catalog":)" + catalog +
                       R"(,"tables":[{"application":"AP","description":"Invoice headers","name":"AP_INVOICES_ALL"},)"
                       R"({"application":"AP","description":"","name":"AP_INVOICE_LINES_ALL"},)"
                       R"({"application":"XX","description":"Custom view","name":"XX_AP_INVOICE_V"}]})");
  EXPECT_TRUE(fusion.requests().empty());

  // Columns follow their sequence number, not insertion order, and the type codes N and V are
  // written out as NUMBER and VARCHAR2.
  EXPECT_EQ(text_of("describe_table", describe_args),
            R"({"catalog":)" + catalog +
                R"(,"columns":[{"description":"Key","name":"INVOICE_ID","position":1,"type":"NUMBER"},)"
                R"({"description":"Number on the invoice","name":"INVOICE_NUM","position":2,"type":"VARCHAR2"}],)"
                R"("table":"AP_INVOICES_ALL"})");
  auto runs = fusion.runs();
  ASSERT_EQ(runs.size(), runs_before + 1);
  EXPECT_NE(runs.back().sql.value_or("").find("fnd_columns"), std::string::npos);

  auto [unknown, unknown_failed] = call("describe_table", {{"connection", "Fusion test"}, {"table", "ap_x"}});
  EXPECT_TRUE(unknown_failed);
  // The message shows the name as it was looked up, AP_X, not as the caller typed it.
  EXPECT_EQ(unknown.dump(),
            R"({"error":"unknown_table","hint":"use search_tables on the same connection to find the exact name",)"
            R"("message":"AP_X is not in the catalog loaded for \"Fusion test\""})");
  EXPECT_TRUE(activity().empty());
}

}  // namespace

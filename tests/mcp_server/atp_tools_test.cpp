// The Autonomous Database tools end to end: the window's commands start the server, whose tools reach the fake ORDS
// through the program's own backend, ORDS client and saved connections.
#include <gtest/gtest.h>

#include "data/data_fixture.hpp"
#include "fakes/ords_server.hpp"
#include "common/text.hpp"
#include "mcp_fixture.hpp"
#include "mcp_server/tools/atp_tools.hpp"
#include "support/test_host.hpp"

namespace {

using namespace mcptest;
using bwfake::OrdsServer;

// Object keys come out in sorted order here, which is why the expected lists below are
// alphabetical. Comparing the whole list fails on an unexpected key as well as on a missing one.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Reads the records twice, once from the tools' own table and once from the whole catalogue, so a
// record that is defined but not registered, or registered in another position, fails.
TEST(AtpDefinitions, FourRecordsCloseTheCatalogueAsAgentsReadThem) {
  auto defs = tools::definitions_of(atp::table());
  ASSERT_EQ(defs.size(), 4u);
  const char* names[] = {"atp_run_sql", "atp_search_tables", "atp_describe_table", "atp_get_source"};
  auto all = tools::definitions();
  // Stops the test before the loop, where the unsigned all.size() - 4 would wrap around for a
  // shorter catalogue and index far out of range.
  ASSERT_GE(all.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(defs[i].name, names[i]);
    EXPECT_EQ(all[all.size() - 4 + i].name, names[i]);
  }
  // Compared as one dumped string, so wording, required arguments and the ban on additional
  // properties are all fixed at once. Only this first record describes its connection argument;
  // the ones below carry the bare type.
  EXPECT_EQ(defs[0].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"connection":{"description":"Connection name from )"
            R"(list_connections; must carry the `atp` role.","type":"string"},"max_rows":{"description":"Row cap )"
            R"((default 200, max 5000).","type":"integer"},"sql":{"description":"One SELECT statement.","type":)"
            R"("string"}},"required":["connection","sql"],"type":"object"})");
  EXPECT_EQ(defs[1].input_schema["properties"]["connection"].dump(), R"({"type":"string"})");
  EXPECT_EQ(defs[2].input_schema["properties"]["connection"].dump(), R"({"type":"string"})");
  EXPECT_EQ(defs[2].input_schema["properties"]["table"].dump(), R"({"type":"string"})");
  EXPECT_EQ(defs[3].input_schema["required"].dump(), R"(["connection","name"])");
  EXPECT_EQ(defs[3].example.dump(), R"({"connection":"VXR ATP","name":"ZPT_AP_INVOICE_PKG","type":"PACKAGE BODY"})");
  // Defaults and caps live in the descriptions only.
  for (const auto& d : defs) {
    // The exact key list keeps any further schema keyword out of the top level.
    EXPECT_EQ(keys_of(d.input_schema),
              (std::vector<std::string>{"additionalProperties", "properties", "required", "type"}));
    // A property holds its type and at most a description. A "default" or "maximum" keyword would
    // raise the size to 2 without a description, or to 3 with one, and fail here.
    for (const auto& [key, property] : d.input_schema["properties"].items())
      EXPECT_EQ(property.size(), property.contains("description") ? 2u : 1u) << d.name << "." << key;
  }
}

// Argument readers of the source reader that see the database's own values.
TEST(AtpRowValues, CellsAndNumbers) {
  // One row with a column for each shape a value can take. "big" and "min" are the ends of the
  // signed 64-bit range and "over" is one past the upper end, all as text, while "u" is an
  // unsigned JSON number that a signed 64-bit integer cannot hold.
  const json row = {{"s", "x"},       {"n", 12},           {"f", 1.5},         {"b", true},
                    {"nul", nullptr}, {"t", " -42 "},      {"plus", "+7"},     {"sign", "-"},
                    {"big", "9223372036854775807"},        {"over", "9223372036854775808"},
                    {"min", "-9223372036854775808"},       {"bad", "1e3"},     {"u", 18446744073709551615ull}};
  const auto rows = *query::rows_from_json(json::array({row}));
  // Text comes back as it is, and numbers and booleans as their JSON spelling. Null and an absent
  // column both give an empty string, so a caller of cell cannot tell the two apart.
  EXPECT_EQ(atp::cell(rows, 0, "s"), "x");
  EXPECT_EQ(atp::cell(rows, 0, "n"), "12");
  EXPECT_EQ(atp::cell(rows, 0, "b"), "true");
  EXPECT_EQ(atp::cell(rows, 0, "nul"), "");
  EXPECT_EQ(atp::cell(rows, 0, "absent"), "");
  // Text is trimmed and may carry a sign, so " -42 " gives -42 and "+7" gives 7. A lone sign, an
  // exponent, a fraction, a boolean, null or an absent column gives no value. Neither does an
  // integer out of range: it is not clamped, so "over" is empty rather than INT64_MAX.
  const std::pair<const char*, std::optional<std::int64_t>> numbers[] = {
      {"n", 12},       {"f", std::nullopt},  {"b", std::nullopt},   {"nul", std::nullopt}, {"t", -42},
      {"plus", 7},     {"sign", std::nullopt}, {"big", INT64_MAX},  {"over", std::nullopt},
      {"min", INT64_MIN}, {"bad", std::nullopt}, {"u", std::nullopt}, {"absent", std::nullopt}};
  for (const auto& [key, want] : numbers) EXPECT_EQ(atp::number(rows, 0, key), want) << key;

  // Surrounding blanks are dropped and letters are raised to upper case before the type is looked
  // up in the fixed list.
  EXPECT_EQ(atp::source_type(" type body "), "TYPE BODY");
  EXPECT_EQ(atp::source_type("package body"), "PACKAGE BODY");
  // Blanks inside the name are not collapsed, so two spaces between the words make it an unknown
  // type. The message lists the accepted types, and the refusal test below expects the same text
  // through the server.
  auto refused = atp::source_type("TYPE  BODY");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "`type` must be one of PACKAGE, PACKAGE BODY, PROCEDURE, FUNCTION, TRIGGER, TYPE, TYPE BODY");
}

// The last argument switches two exposures in opposite directions: false gives a connection of
// kind "atp" that is exposed for data only. That is how the role check can be tested apart from
// the kind of the connection.
connections::Connection atp_connection(std::string id, std::string nickname, std::string url, std::string schema,
                                       bool atp = true) {
  connections::Connection c;
  c.id = std::move(id);
  c.nickname = std::move(nickname);
  c.baseUrl = std::move(url);
  c.username = "admin";
  c.password = "secret";
  c.authType = "basic";
  c.kind = "atp";
  c.atpSchema = std::move(schema);
  c.mcpAtp = atp;
  c.mcpData = !atp;
  return c;
}

// Base of the end-to-end tests. A call goes over HTTP to the started server and from there to the
// fake ORDS, and a test then checks three things: the answer, the SQL that arrived at ORDS, and
// the activity records the host kept.
class AtpThroughMcp : public ::testing::Test {
 protected:
  // Runs in a fixed order: the fake's data, then the saved connections, then the server, and last
  // the connection statuses, which are reported through the same host.
  void SetUp() override {
    // Comes before the inserts into all_tables and all_tab_columns below, which have no create
    // statement of their own.
    ords.create_dictionary();
    // Fifty rows, (1, 'S1') to (50, 'S50'), written in one transaction. The count matters: a test
    // below asks for exactly 50 rows to check the boundary of has_more.
    std::string orders = "create table orders (order_id NUMBER, status VARCHAR2(10)); begin;";
    for (int i = 1; i <= 50; ++i)
      orders += "insert into orders values (" + std::to_string(i) + ", 'S" + std::to_string(i) + "');";
    ords.exec(orders + "commit;");
    // Each row serves a rule tested below. 'order_notes' is in lower case and must not match an
    // upper-cased pattern, an owner is really called ALL, and SALES has an ORDERS of its own.
    // STATUS is inserted before ORDER_ID although its column number is higher, so an answer that
    // is not sorted by column number shows up.
    ords.exec(
        "insert into all_tables values ('HR', 'ORDERS', 50), ('HR', 'ORDER_LINES', 120), ('HR', 'EMP', 3),"
        " ('HR', 'order_notes', 1), ('SALES', 'ORDER_ARCHIVE', null), ('ALL', 'ORDER_ALL', 2);"
        "insert into all_tab_columns values ('HR', 'ORDERS', 'STATUS', 'VARCHAR2', 10, 'Y', 2),"
        " ('HR', 'ORDERS', 'ORDER_ID', 'NUMBER', 22, 'N', 1), ('SALES', 'ORDERS', 'X', 'DATE', 7, 'Y', 1);");
    // One connection for each outcome: "VXR ATP" is usable, "No Schema" has no default owner,
    // "Data Only" lacks the atp role, and "Waiting" is exposed but never reported as connected.
    bwtest::save_connections(host,
                             {atp_connection("a1", "VXR ATP", ords.base_url(), "hr"),
                              atp_connection("a2", "No Schema", ords.base_url(), ""),
                              atp_connection("a3", "Data Only", ords.base_url(), "hr", false),
                              atp_connection("a4", "Waiting", ords.base_url(), "hr")},
                             "a1");
    // A fatal assertion inside a helper only leaves that helper. This wrapper makes SetUp stop as
    // well, instead of going on without a running server.
    ASSERT_NO_FATAL_FAILURE(mcptest::start_program_server(host, port, token));
    // "a4" is left out on purpose: its status stays "unknown", which the refusal test expects in
    // its message.
    for (const char* id : {"a1", "a2", "a3"})
      ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", id}, {"status", "connected"}}));
    // The tests count requests exactly, so each starts from an empty log.
    ords.clear_requests();
  }
  // Stops the server while the host and the fake ORDS still exist, since both are members and
  // outlive this call.
  void TearDown() override { host.call("mcp_set_enabled", {{"enabled", false}}); }

  // The pair holds the tool's JSON answer and whether the call was reported as failed. Refusals
  // and failed statements arrive here as answers, with their code under "error" and their text
  // under "message".
  std::pair<json, bool> call(const std::string& name, const json& args) { return call_tool(port, token, name, args); }

  std::vector<json> activity() { return mcptest::activity_records(host); }
  // The SQL texts that reached ORDS since the last call, in order, without the ";" the client ends them with.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : ords.requests()) {
      // The last character is cut off below on the strength of this check. It does not end the
      // test, so a body without the semicolon is reported here and then compared one character
      // short.
      EXPECT_TRUE(r.body.ends_with(";")) << r.body;
      out.push_back(r.body.substr(0, r.body.size() - 1));
    }
    // Reading empties the log. A test that makes two calls without reading in between gets the
    // statements of both together.
    ords.clear_requests();
    return out;
  }

  // Declared before the host, so it is destroyed after it: the backend never outlives the service
  // its connections point to.
  OrdsServer ords;
  bwtest::TestHost host;
  std::uint16_t port = free_port();
  // Empty until SetUp, where starting the server fills it in. call() sends it with each request.
  std::string token;
};

// The checks run in a fixed order: connection named, connection found, role, status, and only then
// the tool's own arguments. Many cases are wrong in more than one way, and the answer must name
// the earliest fault.
TEST_F(AtpThroughMcp, RefusalsComeInOrderAndNeverReachTheDatabase) {
  const std::string plain = " must be a plain Oracle name (letters, digits, _ $ # and % as a wildcard)";
  struct Case {
    const char* tool;
    json args;
    const char* code;
    std::string message;
  };
  // The first case has a forbidden statement but no connection, and the missing connection is what
  // is reported. "vxr atp" gets as far as the missing sql, so names match regardless of case. The
  // "No Schema" cases give no owner, and the empty schema that stands in for it fails the name
  // rule, so the message speaks of an argument the caller never passed. Numbers are not converted:
  // "5" as text and 2.5 are refused.
  const Case cases[] = {
      {"atp_run_sql", {{"sql", "delete from orders"}}, "invalid_arguments", "`connection` is required"},
      {"atp_run_sql", {{"connection", "Nobody"}}, "unknown_connection", "no connection named \"Nobody\" is exposed"},
      {"atp_run_sql", {{"connection", "Data Only"}}, "role_not_enabled",
       "connection \"Data Only\" is not exposed for atp"},
      {"atp_run_sql", {{"connection", "Waiting"}}, "not_confirmed",
       "connection \"Waiting\" has status \"unknown\"; only `connected` connections accept calls"},
      {"atp_run_sql", {{"connection", "vxr atp"}}, "invalid_arguments", "`sql` is required"},
      // The read-only check comes before `max_rows`.
      {"atp_run_sql", {{"connection", "VXR ATP"}, {"sql", "delete from orders"}, {"max_rows", 0}}, "not_read_only",
       "only SELECT (or WITH … SELECT) statements are allowed; this one starts with DELETE"},
      {"atp_run_sql", {{"connection", "VXR ATP"}, {"sql", "select 1 from dual; drop table orders"}}, "not_read_only",
       "only one statement per call — remove the extra `;`"},
      {"atp_run_sql", {{"connection", "VXR ATP"}, {"sql", "select 1 from dual"}, {"max_rows", 0}},
       "invalid_arguments", "`max_rows` must be a positive integer"},
      {"atp_search_tables", {{"pattern", "a;b"}}, "invalid_arguments", "`connection` is required"},
      {"atp_search_tables", {{"connection", "VXR ATP"}, {"pattern", "a;b"}}, "invalid_arguments", "`pattern`" + plain},
      {"atp_search_tables", {{"connection", "VXR ATP"}, {"pattern", "order items"}}, "invalid_arguments",
       "`pattern`" + plain},
      {"atp_search_tables", {{"connection", "VXR ATP"}, {"pattern", "X"}, {"limit", "5"}}, "invalid_arguments",
       "`limit` must be an integer"},
      {"atp_search_tables", {{"connection", "VXR ATP"}, {"pattern", "X"}, {"owner", "hr'--"}}, "invalid_arguments",
       "`owner`" + plain},
      {"atp_search_tables", {{"connection", "No Schema"}, {"pattern", "X"}}, "invalid_arguments", "`owner`" + plain},
      {"atp_describe_table", {{"connection", "No Schema"}, {"table", "ORDERS"}}, "invalid_arguments",
       "`owner`" + plain},
      {"atp_describe_table", {{"connection", "VXR ATP"}, {"table", "orders x"}}, "invalid_arguments",
       "`table`" + plain},
      {"atp_get_source", {{"connection", "VXR ATP"}}, "invalid_arguments", "`name` is required"},
      {"atp_get_source", {{"connection", "VXR ATP"}, {"name", "P'KG"}}, "invalid_arguments", "`name`" + plain},
      {"atp_get_source", {{"connection", "No Schema"}, {"name", "PKG"}}, "invalid_arguments", "`owner`" + plain},
      {"atp_get_source", {{"connection", "VXR ATP"}, {"name", "PKG"}, {"type", "TYPE  BODY"}}, "invalid_arguments",
       "`type` must be one of PACKAGE, PACKAGE BODY, PROCEDURE, FUNCTION, TRIGGER, TYPE, TYPE BODY"},
      {"atp_get_source", {{"connection", "VXR ATP"}, {"name", "PKG"}, {"from_line", 0}}, "invalid_arguments",
       "`from_line` must be a positive integer"},
      {"atp_get_source", {{"connection", "VXR ATP"}, {"name", "PKG"}, {"max_lines", 2.5}}, "invalid_arguments",
       "`max_lines` must be a positive integer"},
  };
  for (const auto& c : cases) {
    auto [answer, failed] = call(c.tool, c.args);
    EXPECT_TRUE(failed) << c.tool << " " << c.args.dump();
    EXPECT_EQ(answer["error"], c.code) << c.tool << " " << c.args.dump();
    EXPECT_EQ(answer["message"], c.message) << c.tool << " " << c.args.dump();
  }
  // Checked once after all the cases, so a single request from any of them fails. The activity log
  // must be empty too: a call is announced only after its arguments have passed.
  EXPECT_TRUE(ords.requests().empty());
  EXPECT_TRUE(activity().empty());
}

// The additional row is how the tool learns that more exist without counting. With max_rows 10 it
// fetches 11, answers 10 and sets has_more. With max_rows 50 it fetches 51, gets the 50 there are,
// and has_more stays false.
TEST_F(AtpThroughMcp, RunSqlAsksForOneRowMoreThanItAnswers) {
  struct Case {
    json max_rows;  // null: absent
    std::size_t rows_in_table_cap;  // the fake's server-side cap, 0 for none
    std::string sent;
    std::size_t answered;
    bool has_more;
    // The activity record counts the rows the database returned, not the rows answered, so the
    // first case records 11 while the agent gets 10.
    std::size_t record_rows;
  };
  const std::string stmt = "select order_id, status from orders order by order_id";
  // An absent max_rows means 200, hence 201 in the statement, and 6000 is lowered to 5000, hence
  // 5001, without an error. In the last case only 8 of the 21 rows arrive, so has_more cannot come
  // from the additional row and must come from what ORDS says.
  const Case cases[] = {
      {10, 0, "select * from (" + stmt + ") offset 0 rows fetch next 11 rows only", 10, true, 11},
      {nullptr, 0, "select * from (" + stmt + ") offset 0 rows fetch next 201 rows only", 50, false, 50},
      {6000, 0, "select * from (" + stmt + ") offset 0 rows fetch next 5001 rows only", 50, false, 50},
      {50, 0, "select * from (" + stmt + ") offset 0 rows fetch next 51 rows only", 50, false, 50},
      // ORDS cut the answer short of the rows asked for and says more exist.
      {20, 8, "select * from (" + stmt + ") offset 0 rows fetch next 21 rows only", 8, true, 8},
  };
  for (const auto& c : cases) {
    // Set or cleared on each pass, so that the cap of one case does not reach the next.
    ords.set_row_cap(c.rows_in_table_cap ? std::optional<std::size_t>(c.rows_in_table_cap) : std::nullopt);
    // The trailing semicolons and blank must be removed before the statement is wrapped, or they
    // would end up inside the parentheses. They also must not count as a second statement.
    json args = {{"connection", "VXR ATP"}, {"sql", stmt + ";; "}};
    if (!c.max_rows.is_null()) args["max_rows"] = c.max_rows;
    // The log grows over the whole test, so each pass remembers its length and looks only at the
    // records added after it.
    auto before = activity().size();
    auto [answer, failed] = call("atp_run_sql", args);
    ASSERT_FALSE(failed) << answer.dump();
    EXPECT_EQ(sent(), std::vector<std::string>{c.sent});
    EXPECT_EQ(keys_of(answer),
              (std::vector<std::string>{"columns", "connection", "has_more", "row_count", "rows", "schema"}));
    EXPECT_EQ(answer["connection"], "VXR ATP");
    EXPECT_EQ(answer["schema"], "hr");
    EXPECT_EQ(answer["columns"].dump(), R"(["order_id","status"])");
    EXPECT_EQ(answer["row_count"], c.answered) << c.sent;
    ASSERT_EQ(answer["rows"].size(), c.answered) << c.sent;
    // ORDS' own types: the number stays a number.
    EXPECT_EQ(answer["rows"][0].dump(), R"({"order_id":1,"status":"S1"})");
    EXPECT_EQ(answer["has_more"], c.has_more) << c.sent;

    auto records = activity();
    // One request leaves two records, one at the start and one at the end. The assertion is fatal
    // because both are indexed next.
    ASSERT_EQ(records.size(), before + 2);
    const auto& started = records[before];
    const auto& finished = records[before + 1];
    // Only the started record carries the SQL, and only the finished one carries the duration, the
    // row count and the error. The shared id is what joins them.
    EXPECT_EQ(keys_of(started), (std::vector<std::string>{"at", "connection", "id", "phase", "sql", "tool"}));
    EXPECT_EQ(started["sql"], c.sent);
    EXPECT_EQ(started["tool"], "atp_run_sql");
    EXPECT_EQ(keys_of(finished),
              (std::vector<std::string>{"at", "connection", "durationMs", "error", "id", "phase", "rows", "tool"}));
    EXPECT_EQ(finished["id"], started["id"]);
    EXPECT_EQ(finished["phase"], "finished");
    EXPECT_EQ(finished["error"], nullptr);
    EXPECT_EQ(finished["rows"], c.record_rows);
  }

  // A connection without a schema still sends its SQL (to "/ords//_/sql", which this ORDS answers as asked), and
  // says so.
  ords.reply_with(bwfake::Response::json(
      200, R"({"items":[{"resultSet":{"metadata":[{"columnName":"ONE","jsonColumnName":"one",)"
           R"("columnTypeName":"NUMBER"}],"items":[{"one":1}],"hasMore":false}}]})"));
  auto [answer, failed] = call("atp_run_sql", {{"connection", "No Schema"}, {"sql", "select 1 as one from dual"}});
  ASSERT_FALSE(failed) << answer.dump();
  EXPECT_EQ(answer["schema"], "");
  EXPECT_EQ(answer["rows"].dump(), R"([{"one":1}])");
  // The loop's last sent() emptied the log, so this is the only request in it. It is read directly
  // because sent() keeps the bodies and drops the path.
  ASSERT_EQ(ords.requests().size(), 1u);
  EXPECT_EQ(ords.requests()[0].path, "/ords//_/sql");
  // Takes the canned reply away again, so that the fake answers from its own tables.
  ords.reply_with(std::nullopt);
}

// Separates two kinds of failure: a request ORDS did not carry out, and a statement the database
// rejected. Both are announced first and closed with a failed record, but only the second has a
// hint and a row count.
TEST_F(AtpThroughMcp, FailuresOfTheRequestAreAnnouncedAndReported) {
  // The fake picks the statement by a piece of its text. That still works although the tool wraps
  // the SQL in a query of its own before sending it.
  ords.fail_statement("from broken", bwfake::Response::text(503, "Service Unavailable"));
  ords.refuse_statement("from missing", 942, "ORA-00942: table or view does not exist");
  struct Case {
    const char* sql;
    const char* code;
    std::string message;
    bool answered;  // the database answered, so the failed record carries rows
  };
  const Case cases[] = {
      {"select * from broken", "atp_failed", "ORDS call failed (503): Service Unavailable", false},
      {"select * from missing", "sql_error", "?: ORA-00942: table or view does not exist", true},
  };
  for (const auto& c : cases) {
    auto before = activity().size();
    auto [answer, failed] = call("atp_run_sql", {{"connection", "VXR ATP"}, {"sql", c.sql}});
    ASSERT_TRUE(failed) << c.sql;
    EXPECT_EQ(answer["error"], c.code) << c.sql;
    EXPECT_EQ(answer["message"], c.message) << c.sql;
    EXPECT_EQ(answer.contains("hint"), c.answered) << answer.dump();
    auto records = activity();
    ASSERT_EQ(records.size(), before + 2) << c.sql;
    const auto& closing = records.back();
    EXPECT_EQ(closing["phase"], "failed");
    EXPECT_EQ(closing["error"], c.message);
    // A rejected statement was answered, with no rows, so the record says 0. When there was no
    // database answer the key is left out altogether, so a reader can tell "no rows" from "not
    // known".
    if (c.answered) {
      EXPECT_EQ(closing["rows"], 0);
      EXPECT_EQ(answer["hint"], "the statement reached the database and was rejected by it — check names and syntax");
    } else {
      EXPECT_FALSE(closing.contains("rows")) << closing.dump();
    }
  }
}

// The owner decides the filter in the SQL, and the answer repeats the owner used. Both are
// checked, because the answer says "ALL" for two different searches.
TEST_F(AtpThroughMcp, SearchTablesFollowsTheOwnerRules) {
  struct Case {
    json owner;  // null: absent
    std::string pattern;
    std::string answered_owner;
    std::string filter;
    std::vector<std::string> tables;  // owner.table
  };
  // An absent or blank owner falls back to the connection's schema, raised from "hr" to HR. "all"
  // and "All" remove the owner filter, while " ALL " with blanks around it is trimmed to the owner
  // of that name, so only ALL.ORDER_ALL is found. A search without a match is an empty list, not
  // an error.
  const Case cases[] = {
      {nullptr, "order%", "HR", "owner = 'HR' and ", {"HR.ORDERS", "HR.ORDER_LINES"}},
      {"   ", "ORDER%", "HR", "owner = 'HR' and ", {"HR.ORDERS", "HR.ORDER_LINES"}},
      {"all", "ORDER%", "ALL", "", {"ALL.ORDER_ALL", "HR.ORDERS", "HR.ORDER_LINES", "SALES.ORDER_ARCHIVE"}},
      {" ALL ", "ORDER%", "ALL", "owner = 'ALL' and ", {"ALL.ORDER_ALL"}},
      {"sales", "%ARCH%", "SALES", "owner = 'SALES' and ", {"SALES.ORDER_ARCHIVE"}},
      {"All", "NOTHING%", "ALL", "", {}},
  };
  for (const auto& c : cases) {
    json args = {{"connection", "VXR ATP"}, {"pattern", c.pattern}};
    if (!c.owner.is_null()) args["owner"] = c.owner;
    auto [answer, failed] = call("atp_search_tables", args);
    ASSERT_FALSE(failed) << answer.dump();
    // The pattern is sent in upper case whatever the caller typed. That is why "order%" finds
    // ORDERS and ORDER_LINES but not the table stored as 'order_notes'.
    auto pattern = text::upper(c.pattern);
    // The whole statement is compared, which also fixes the default limit of 100 and the sort
    // order the expected lists rely on.
    EXPECT_EQ(sent(), std::vector<std::string>{"select owner, table_name, num_rows from all_tables where " + c.filter +
                                               "table_name like '" + pattern +
                                               "' order by owner, table_name fetch first 100 rows only"});
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"connection", "count", "owner", "tables"}));
    EXPECT_EQ(answer["owner"], c.answered_owner) << args.dump();
    EXPECT_EQ(answer["count"], c.tables.size());
    std::vector<std::string> found;
    for (const auto& t : answer["tables"])
      found.push_back(t["owner"].get<std::string>() + "." + t["table_name"].get<std::string>());
    // The order counts in this comparison, first by owner and then by table name.
    EXPECT_EQ(found, c.tables) << args.dump();
  }

  // A limit above 500 is lowered to 500 rather than refused, as with max_rows.
  auto [capped, failed] = call("atp_search_tables", {{"connection", "VXR ATP"}, {"pattern", "%"}, {"limit", 9000}});
  ASSERT_FALSE(failed) << capped.dump();
  EXPECT_TRUE(sent().front().ends_with("fetch first 500 rows only"));
  // Without an owner the search stays within HR, where EMP sorts first. Its row count is answered
  // as a number.
  auto [one, one_failed] = call("atp_search_tables", {{"connection", "VXR ATP"}, {"pattern", "%"}, {"limit", 1}});
  ASSERT_FALSE(one_failed) << one.dump();
  EXPECT_EQ(one["tables"].dump(), R"([{"num_rows":3,"owner":"HR","table_name":"EMP"}])");
}

TEST_F(AtpThroughMcp, DescribeTableListsColumnsInOrderOrSaysTheTableIsNotVisible) {
  // The blanks around the name are trimmed and the letters raised before the name rule applies, so
  // " orders " is accepted and looked up as ORDERS.
  auto [answer, failed] = call("atp_describe_table", {{"connection", "VXR ATP"}, {"table", " orders "}});
  ASSERT_FALSE(failed) << answer.dump();
  EXPECT_EQ(sent(), std::vector<std::string>{"select column_name, data_type, data_length, nullable from "
                                             "all_tab_columns where owner = 'HR' and table_name = 'ORDERS' order by "
                                             "column_id"});
  // ORDER_ID comes first although it was inserted second, because the rows are sorted by column
  // number.
  EXPECT_EQ(answer.dump(),
            R"({"columns":[{"column_name":"ORDER_ID","data_length":22,"data_type":"NUMBER","nullable":"N"},)"
            R"({"column_name":"STATUS","data_length":10,"data_type":"VARCHAR2","nullable":"Y"}],)"
            R"("connection":"VXR ATP","table":"HR.ORDERS"})");

  // The same table name under another owner. A single column proves that the two ORDERS tables are
  // not mixed, since the one in HR has two.
  auto [other, other_failed] = call("atp_describe_table", {{"connection", "VXR ATP"}, {"table", "ORDERS"},
                                                           {"owner", "sales"}});
  ASSERT_FALSE(other_failed) << other.dump();
  EXPECT_EQ(other["table"], "SALES.ORDERS");
  EXPECT_EQ(other["columns"].size(), 1u);

  auto before = activity().size();
  // The dictionary gives no error for an unknown table, just no columns, and the tool turns that
  // empty result into unknown_table. The message names the owner it assumed, HR, so the caller can
  // see where it looked.
  auto [missing, missing_failed] = call("atp_describe_table", {{"connection", "VXR ATP"}, {"table", "nope"}});
  ASSERT_TRUE(missing_failed);
  EXPECT_EQ(missing.dump(),
            R"({"error":"unknown_table","hint":"call atp_search_tables to find its owner, or check the name's )"
            R"(spelling","message":"no table HR.NOPE is visible to this connection"})");
  // The request was made and answered: its records say so.
  auto records = activity();
  // The call failed for the agent, but the request itself succeeded, so the record is closed as
  // finished with 0 rows and no error.
  ASSERT_EQ(records.size(), before + 2);
  EXPECT_EQ(records.back()["phase"], "finished");
  EXPECT_EQ(records.back()["rows"], 0);
  EXPECT_EQ(records.back()["error"], nullptr);
}

// A procedure of 1,200 lines, a package with its header and body (the body invalid), and a table.
class AtpSource : public AtpThroughMcp {
 protected:
  // The base setup has to run first: it prepares the dictionary tables and starts the server these
  // additions are read through.
  void SetUp() override {
    AtpThroughMcp::SetUp();
    // 1,200 lines make two full pages of the default 500 and a last one of 200.
    ords.add_source("HR", "BIG_PROC", "PROCEDURE", lines("p", 1200));
    ords.add_object("HR", "BIG_PROC", "PROCEDURE");
    ords.add_source("HR", "PKG", "PACKAGE", lines("head", 40));
    ords.add_source("HR", "PKG", "PACKAGE BODY", lines("body", 60));
    ords.add_object("HR", "PKG", "PACKAGE");
    // The only object given a status; the others are expected to read as VALID.
    ords.add_object("HR", "PKG", "PACKAGE BODY", "INVALID");
    // An object without any source lines, for the answer that tells a table from an unknown name.
    ords.add_object("HR", "ORDERS", "TABLE");
    // The error with sequence 2 is inserted before the one with sequence 1, so only a sorted
    // answer passes. The row for the plain PACKAGE shows whether errors are filtered by type.
    ords.exec(
        "insert into all_errors values ('HR', 'PKG', 'PACKAGE BODY', 2, 30, 5, 'ERROR', 'PLS-00201: b'),"
        " ('HR', 'PKG', 'PACKAGE BODY', 1, 12, 9, 'WARNING', 'PLS-00302: a'),"
        " ('HR', 'PKG', 'PACKAGE', 1, 1, 1, 'ERROR', 'not this one');");
    ords.clear_requests();
  }

  // Each line keeps its own newline, so the tool has to join the lines without adding a separator.
  static std::vector<std::string> lines(const std::string& word, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(word + " line " + std::to_string(i) + "\n");
    return out;
  }
  // The expected source of a page, with both ends included. It repeats the wording of lines(), so
  // the two must change together.
  static std::string text_of(const std::string& word, int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += word + " line " + std::to_string(i) + "\n";
    return out;
  }
};

// Like atp_run_sql, the tool asks for one line more than it answers, and next_line is the line to
// pass as from_line for the following page, or null at the end.
TEST_F(AtpSource, PagesThroughALongProcedure) {
  struct Case {
    json extra;
    std::size_t cap;  // the fake's server-side cap, 0 for none
    int first, last;
    json next_line;
    std::string asked;  // the tail of the source request
  };
  const Case cases[] = {
      {json::object(), 0, 1, 500, 501, "and line >= 1 order by type, line fetch first 501 rows only"},
      {{{"from_line", 501}}, 0, 501, 1000, 1001, "and line >= 501 order by type, line fetch first 501 rows only"},
      {{{"from_line", 1001}}, 0, 1001, 1200, nullptr, "and line >= 1001 order by type, line fetch first 501 rows only"},
      {{{"from_line", 1100}, {"max_lines", 100}}, 0, 1100, 1199, 1200,
       "and line >= 1100 order by type, line fetch first 101 rows only"},
      {{{"from_line", 1101}, {"max_lines", 100}}, 0, 1101, 1200, nullptr,
       "and line >= 1101 order by type, line fetch first 101 rows only"},
      {{{"max_lines", 9000}}, 0, 1, 1200, nullptr, "and line >= 1 order by type, line fetch first 5001 rows only"},
      {{{"type", "procedure"}, {"from_line", 1150}}, 0, 1150, 1200, nullptr,
       "and type = 'PROCEDURE' and line >= 1150 order by type, line fetch first 501 rows only"},
      // ORDS answers 300 rows of the 501 asked for and says more exist: the page ends there, with a next line.
      {json::object(), 300, 1, 300, 301, "and line >= 1 order by type, line fetch first 501 rows only"},
  };
  for (const auto& c : cases) {
    ords.set_row_cap(c.cap ? std::optional<std::size_t>(c.cap) : std::nullopt);
    json args = {{"connection", "VXR ATP"}, {"name", "big_proc"}};
    // Merges the case's own arguments into the common ones.
    args.update(c.extra);
    auto before = activity().size();
    auto [answer, failed] = call("atp_get_source", args);
    ASSERT_FALSE(failed) << args.dump() << " " << answer.dump();
    auto requests = sent();
    // A page takes three requests in this order: the source, the object's status, its compile
    // errors. The count is fatal because each is indexed below.
    ASSERT_EQ(requests.size(), 3u);
    // Only the beginning and the end are compared, since the type filter in between is present
    // just when the caller passes a type.
    EXPECT_TRUE(requests[0].starts_with("select type, line, text from all_source where owner = 'HR' and name = "
                                        "'BIG_PROC' "))
        << requests[0];
    EXPECT_TRUE(requests[0].ends_with(c.asked)) << requests[0];
    // Most cases pass no type, yet this request and the next one name PROCEDURE: the type is taken
    // from the source rows, so the source has to be read first.
    EXPECT_EQ(requests[1],
              "select status from all_objects where owner = 'HR' and object_name = 'BIG_PROC' and object_type = "
              "'PROCEDURE'");
    EXPECT_EQ(requests[2],
              "select line, position, attribute, text from all_errors where owner = 'HR' and name = 'BIG_PROC' and "
              "type = 'PROCEDURE' order by sequence fetch first 200 rows only");
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"connection", "error_count", "errors", "from_line",
                                                         "last_line", "next_line", "object", "source", "status",
                                                         "type"}));
    EXPECT_EQ(answer["from_line"], c.first) << args.dump();
    EXPECT_EQ(answer["last_line"], c.last) << args.dump();
    EXPECT_EQ(answer["next_line"], c.next_line) << args.dump();
    EXPECT_EQ(answer["source"], text_of("p", c.first, c.last)) << args.dump();
    EXPECT_EQ(answer["object"], "HR.BIG_PROC");
    EXPECT_EQ(answer["type"], "PROCEDURE");
    EXPECT_EQ(answer["status"], "VALID");
    EXPECT_EQ(answer["errors"], json::array());
    EXPECT_EQ(answer["error_count"], 0);
    auto records = activity();
    // Three requests with a start and an end record each.
    ASSERT_EQ(records.size(), before + 6);
    for (std::size_t i = before; i < records.size(); ++i) EXPECT_EQ(records[i]["tool"], "atp_get_source");
  }
}

// When the source request brings no lines, a second request asks which types the object has, and
// its rows decide between an unknown name, a missing type, an object without source and a page
// past the end.
TEST_F(AtpSource, EmptyPagesAreExplained) {
  struct Case {
    json extra;
    const char* name;
    const char* code;
    std::string message;
    std::string hint;
  };
  const std::string past_hint = "the previous page was the last one";
  const Case cases[] = {
      {{{"from_line", 1201}}, "BIG_PROC", "unknown_object", "HR.BIG_PROC has no source at or after line 1201",
       past_hint},
      // A type that exists, asked past its end, is the same past-the-end answer.
      {{{"from_line", 1201}, {"type", "PROCEDURE"}}, "BIG_PROC", "unknown_object",
       "HR.BIG_PROC has no source at or after line 1201", past_hint},
      {{{"type", "FUNCTION"}, {"from_line", 1201}}, "BIG_PROC", "unknown_object",
       "HR.BIG_PROC exists but has no FUNCTION; it is: PROCEDURE",
       "drop `type`, or ask for one of the types listed in this message"},
      {json::object(), "ORDERS", "no_source", "HR.ORDERS is a TABLE and keeps no PL/SQL source",
       "tables and views have no source — use atp_describe_table for their columns"},
      {{{"type", "PROCEDURE"}}, "ORDERS", "unknown_object", "HR.ORDERS exists but has no PROCEDURE; it is: TABLE",
       "drop `type`, or ask for one of the types listed in this message"},
      {json::object(), "NOPE", "unknown_object", "no object HR.NOPE is visible to this connection",
       "pass `owner` if it lives in another schema (atp_run_sql on all_objects finds its owner), or check the name's "
       "spelling"},
      {{{"owner", "sales"}}, "PKG", "unknown_object", "no object SALES.PKG is visible to this connection",
       "pass `owner` if it lives in another schema (atp_run_sql on all_objects finds its owner), or check the name's "
       "spelling"},
  };
  for (const auto& c : cases) {
    json args = {{"connection", "VXR ATP"}, {"name", c.name}};
    args.update(c.extra);
    auto before = activity().size();
    auto [answer, failed] = call("atp_get_source", args);
    ASSERT_TRUE(failed) << args.dump() << " " << answer.dump();
    EXPECT_EQ(answer["error"], c.code) << args.dump();
    EXPECT_EQ(answer["message"], c.message) << args.dump();
    EXPECT_EQ(answer["hint"], c.hint) << args.dump();
    auto requests = sent();
    // The source request and the explaining one. The compile errors are not asked for when there
    // is no page to go with them.
    ASSERT_EQ(requests.size(), 2u) << args.dump();
    EXPECT_TRUE(requests[1].starts_with("select object_type, status from all_objects where owner = ")) << requests[1];
    // Both requests were answered, so each leaves its two records even though the call as a whole
    // fails.
    EXPECT_EQ(activity().size(), before + 4);
  }
}

TEST_F(AtpSource, APackageWithSpecAndBodyNeedsTheTypeNamed) {
  // Header and body have 40 and 60 lines, fewer than the 501 asked for, so rows of both types come
  // back and the tool refuses to choose.
  auto [ambiguous, failed] = call("atp_get_source", {{"connection", "VXR ATP"}, {"name", "pkg"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(ambiguous.dump(),
            R"({"error":"ambiguous_object","hint":"pass `type` to say which one you want",)"
            R"("message":"HR.PKG has source of more than one type: PACKAGE, PACKAGE BODY"})");
  // The refusal rests on the source rows alone, before any status or errors are requested.
  EXPECT_EQ(sent().size(), 1u);

  // A page filled by the header alone is answered as the header; the page that reaches past it is ambiguous.
  auto [head, head_failed] = call("atp_get_source", {{"connection", "VXR ATP"}, {"name", "PKG"}, {"max_lines", 30}});
  ASSERT_FALSE(head_failed) << head.dump();
  EXPECT_EQ(head["type"], "PACKAGE");
  EXPECT_EQ(head["next_line"], 31);
  // Only the header's own error is listed; the two belonging to the body are left out.
  EXPECT_EQ(head["errors"].dump(), R"([{"attribute":"ERROR","line":1,"position":1,"text":"not this one"}])");
  sent();

  auto [body, body_failed] =
      call("atp_get_source", {{"connection", "VXR ATP"}, {"name", "PKG"}, {"type", " package body"}});
  ASSERT_FALSE(body_failed) << body.dump();
  EXPECT_EQ(body["type"], "PACKAGE BODY");
  EXPECT_EQ(body["status"], "INVALID");
  EXPECT_EQ(body["source"], text_of("body", 1, 60));
  EXPECT_EQ(body["next_line"], nullptr);
  // In compile-sequence order, the rows as the database sent them.
  EXPECT_EQ(body["errors"].dump(),
            R"([{"attribute":"WARNING","line":12,"position":9,"text":"PLS-00302: a"},)"
            R"({"attribute":"ERROR","line":30,"position":5,"text":"PLS-00201: b"}])");
  EXPECT_EQ(body["error_count"], 2);
}

TEST_F(AtpSource, FailedDictionaryRequests) {
  // The status is optional: its failure leaves it null.
  ords.refuse_statement("select status from all_objects", 1031, "ORA-01031: insufficient privileges");
  // Five lines keep the page small. The refusal set above stays in force for the rest of the test,
  // without stopping the first case below.
  auto [answer, failed] = call("atp_get_source", {{"connection", "VXR ATP"}, {"name", "BIG_PROC"}, {"max_lines", 5}});
  ASSERT_FALSE(failed) << answer.dump();
  EXPECT_EQ(answer["status"], nullptr);
  EXPECT_EQ(answer["source"], text_of("p", 1, 5));

  // The errors request and the objects request that explains an empty page end the call with their own failure.
  ords.fail_statement("from all_errors", bwfake::Response::text(500, "boom"));
  // NOPE has none, so it reaches the explaining request. That one selects other columns than the
  // status request, and so the two rules never match the same statement.
  ords.fail_statement("select object_type, status from all_objects", bwfake::Response::text(502, "gateway"));
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"BIG_PROC", "ORDS call failed (500): boom"},
      {"NOPE", "ORDS call failed (502): gateway"},
  };
  for (const auto& c : cases) {
    auto [error, error_failed] = call("atp_get_source", {{"connection", "VXR ATP"}, {"name", c.name}});
    ASSERT_TRUE(error_failed) << c.name;
    EXPECT_EQ(error["error"], "atp_failed") << c.name;
    EXPECT_EQ(error["message"], c.message) << c.name;
    // The record of the request that failed is the last one, so nothing more is sent after it.
    EXPECT_EQ(activity().back()["phase"], "failed");
  }
}

}  // namespace

namespace {

// A NUMBER reaches the agent as the JSON number ORDS sent, every digit kept, in the structured answer and its text.
TEST_F(AtpThroughMcp, RunSqlAnswersNumbersWithTheirDigits) {
  // The first value has 23 digits, more than a 64-bit integer or a double can hold exactly, and
  // the second ends in a zero that a numeric conversion would drop. Both are given as text so that
  // they enter the table unchanged.
  ords.exec("create table wide (n NUMBER TEXT, label VARCHAR2(10));"
            "insert into wide values ('12345678901234567890123', 'big'), ('1.50', 'scaled');");
  // Sent by hand instead of through call(), because the test needs the raw body: parsing it first
  // could already lose the digits it is looking for.
  auto r = Client(port).send(
      "POST", "/mcp",
      json{{"jsonrpc", "2.0"},
           {"id", 1},
           {"method", "tools/call"},
           {"params", {{"name", "atp_run_sql"}, {"arguments", {{"connection", "VXR ATP"}, {"sql", "select n, label from wide"}}}}}}
          .dump(),
      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const std::string rows = R"("rows":[{"label":"big","n":12345678901234567890123},{"label":"scaled","n":1.50}])";
  // Within the text part the quotes are escaped, so in the raw body this string can match only the
  // structured answer.
  EXPECT_NE(r->body.find(rows), std::string::npos) << r->body;
  auto result = r->json_body()["result"];
  EXPECT_EQ(result["isError"], false);
  // Checks only that the value is a number and not a string; its digits were compared in the raw
  // body above.
  EXPECT_TRUE(result["structuredContent"]["rows"][0]["n"].is_number());
  // Once parsed, the text part has its quotes unescaped, so the same string can be searched for
  // here. Its numbers are characters in a string and are not converted.
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find(rows), std::string::npos);
}

}  // namespace

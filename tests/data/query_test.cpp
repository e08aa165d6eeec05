/*
 * Runs the `execute_sql` command end to end against two fakes: a report service for Fusion
 * connections and an ORDS server for an autonomous database. The Fusion fixture installs the
 * catalog objects before each test and then clears the request log, so what the log holds later
 * comes from the test itself. Tests compare the returned page or error, then ask the fake what was
 * really sent. Failure cases swap the next answer or the saved connections, and an empty request
 * log shows that a check came before any traffic. One test calls the client function directly,
 * past the command's check of the connection kind.
 */
#include <gtest/gtest.h>

#include "clients/fusion_client.hpp"
#include "data/query.hpp"
#include "data_fixture.hpp"
#include "fakes/fake_report_service.hpp"

namespace {

using bwfake::FakeReportService;
using bwjson::json;

class FusionQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The password and the token belong to the same user, so basic and bearer sign-ins reach the
    // same folder and the same installed report.
    fusion.add_user("kim.lowe", "secret");
    fusion.add_token("tok-1", "kim.lowe");
    // Ann alone has a hired date and Bo alone has a note, so the null handling can be seen from
    // row to row.
    fusion.exec(
        "create table emp(id number, name varchar2(30), hired date, note clob);"
        "insert into emp values (1, 'Ann', '2020-01-01', null), (2, 'Bo', null, 'n'), (3, 'Cy', null, null),"
        "(4, 'Di', null, null), (5, 'Ed', null, null);");
    bwtest::save_connections(host, {conn}, "c1");
    // The install uses the active connection, so the connection must be saved first. Without the
    // installed report, the queries below would be refused.
    auto installed = host.call("ensure_pelloria_objects");
    ASSERT_TRUE(installed) << installed.error();
    fusion.clear_requests();
  }

  // Adds an empty `params` when a test leaves it out, because the command rejects a call without
  // that key. Tests of missing keys call the host directly instead.
  bwtest::Answer run(json args) {
    if (!args.contains("params")) args["params"] = json::array();
    return host.call("execute_sql", args);
  }
  // Gives the latest report run the fake recorded. With no runs it records a failure and returns a
  // default value, since back() on an empty vector is undefined.
  FakeReportService::Run last_run() {
    auto runs = fusion.runs();
    EXPECT_FALSE(runs.empty());
    return runs.empty() ? FakeReportService::Run{} : runs.back();
  }

  FakeReportService fusion;
  // The initializer reads fusion.url(), so this member must stay below `fusion`: members are
  // initialized in order of declaration.
  connections::Connection conn = bwtest::fusion_connection(fusion.url());
  bwtest::TestHost host;
};

TEST_F(FusionQuery, FirstPageUsesDefaults) {
  auto r = run({{"sql", "select id as ID, name as NAME from emp order by id"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["columns"].dump(), R"(["ID","NAME"])");
  // The delimiter j is needed because VARCHAR2(30)" contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ((*r)["columnMeta"][1].dump(),
            R"j({"name":"NAME","family":"text","typeLabel":"VARCHAR2(30)","typeCode":1,"typeName":null,"maxLen":30})j");
  EXPECT_EQ((*r)["rowCount"], 5);
  EXPECT_EQ((*r)["maxRows"], 20);
  // Values arrive as strings, even from a number column.
  EXPECT_EQ((*r)["rows"][0].dump(), R"({"ID":"1","NAME":"Ann"})");
  // Walking the object pins the order of its keys as well as their names.
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"columns", "columnMeta", "rows", "rowCount", "maxRows", "durationMs"}));

  auto sent = last_run();
  EXPECT_EQ(sent.report_path, "/~kim.lowe/Pelloria/PelloriaReport.xdo");
  // With no offset or pageSize in the call, the page size is sent as -1 and the limit of 20
  // travels separately in P_MAX_ROWS.
  EXPECT_EQ(sent.params["P_OFFSET"], "0");
  EXPECT_EQ(sent.params["P_PAGE_SIZE"], "-1");
  EXPECT_EQ(sent.params["P_MAX_ROWS"], "20");
  auto request = fusion.requests().back();
  EXPECT_EQ(request.header("SOAPAction"), "runReport");
  EXPECT_EQ(request.header("Content-Type"), "application/soap+xml; charset=utf-8");
  EXPECT_EQ(request.basic_auth(), (std::pair<std::string, std::string>{"kim.lowe", "secret"}));
}

TEST_F(FusionQuery, DiagnosticLines) {
  using bwtest::literal;
  const std::string endpoint = fusion.url() + "/xmlpserver/services/PublicReportWSSService";
  // The quotes, line break and tab must show up escaped, so that the logged statement stays on one
  // line. The logged sql_len counts the raw text, 26 characters here.
  const std::string sql = "select :p as \"A\"\nfrom\tdual";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run({{"sql", sql}, {"params", json::array({json::array({"p", "1", "NUMBER"})})}, {"offset", 0},
                   {"pageSize", 7}}));
  // A queued answer serves one request, so it is set again before each failing call.
  fusion.answer_next(FakeReportService::fault(500, "ORA-20001: boom"));
  EXPECT_FALSE(run({{"sql", "x"}}));
  fusion.answer_next(FakeReportService::redirect(302, std::nullopt));
  EXPECT_FALSE(run({{"sql", "x"}}));
  bwtest::expect_lines_in_order(
      testing::internal::GetCapturedStderr(),
      {literal("[fusion_client] POST " + endpoint +
               " connection=Fusion test user=kim.lowe report=/~kim.lowe/Pelloria/PelloriaReport.xdo params=1 sql_len=" +
               std::to_string(sql.size())) +
           R"( envelope_len=\d+ offset=0 page_size=7)",
       literal(R"([fusion_client] sql="select :p as \"A\"\nfrom\tdual")"),
       literal("[fusion_client] full request envelope:"), literal(R"(<?xml version="1.0" encoding="UTF-8"?>)"),
       literal(R"([fusion_client] response status=200 OK content-type=Some("application/soap+xml; charset=utf-8"))") +
           R"( content-encoding=None body_len=\d+)",
       literal("[fusion_client] body snippet:"), literal(R"(<?xml version="1.0" encoding="UTF-8"?>)") + ".*",
       R"(\[fusion_client\] parsed 1 rows, 1 columns, \d+ms)",
       R"(\[fusion_client\] response status=500 Internal Server Error .*)",
       literal(R"([fusion_client] extracted fault: Some("ORA-20001: boom"))"),
       literal("[fusion_client] got redirected: status=302 Found location=None")});
}

TEST_F(FusionQuery, Paging) {
  // max_rows is the reported limit: the page size when it is zero or more, and 0 when it is
  // negative.
  struct Case {
    json offset, page_size;
    std::string rows;  // IDs
    std::uint32_t max_rows;
  };
  // The ids run from 1 to 5. Offset 2 with size 2 skips 1 and 2 and gives 3 and 4; offset 1 with
  // size -5 skips 1 and gives the rest.
  const Case cases[] = {
      {2, 2, R"([{"ID":"3"},{"ID":"4"}])", 2},
      {4, 20, R"([{"ID":"5"}])", 20},
      {40, 20, "[]", 20},  // past the end: an empty page
      {0, 0, "[]", 0},
      {1, -5, R"([{"ID":"2"},{"ID":"3"},{"ID":"4"},{"ID":"5"}])", 0},  // the data model has no cap; no maxRows
  };
  for (const auto& c : cases) {
    auto r = run({{"sql", "select id as ID from emp order by id"}, {"offset", c.offset}, {"pageSize", c.page_size}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["rows"].dump(), c.rows) << c.offset << "/" << c.page_size;
    EXPECT_EQ((*r)["maxRows"], c.max_rows);
    // Offset and page size are sent as given. A size of -5 goes out as -5, though the result
    // reports maxRows 0.
    EXPECT_EQ(last_run().params["P_OFFSET"], c.offset.dump());
    EXPECT_EQ(last_run().params["P_PAGE_SIZE"], c.page_size.dump());
  }
}

TEST_F(FusionQuery, BindsNullsAndDuplicateNames) {
  // The join pairs each id with the next one, so ids 1 to 4 qualify and 5 has no partner. Cy, id
  // 3, is then excluded by :skip, which leaves 1, 2 and 4. Both selected ids are named ID, so the
  // second is renamed ID_1.
  auto r = run({{"sql", "select e.id as ID, f.id as ID, e.note as NOTE, e.hired as HIRED from emp e join emp f "
                        "on f.id = e.id + 1 where e.id >= :lo and e.name <> :skip order by e.id"},
                {"params", json::array({json::array({"lo", "1", "NUMBER"}),
                                        {{"name", ":skip"}, {"value", "Cy"}, {"paramType", "STRING"}}})}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["columns"].dump(), R"(["ID","ID_1","NOTE","HIRED"])");
  EXPECT_EQ((*r)["columnMeta"][3]["typeLabel"], "DATE");
  // Null values have no key in a Fusion row: Ann's row lacks NOTE, Bo's lacks HIRED and Di's lacks
  // both. The columns list still names all four, so readers must take the columns from there and
  // not from a row.
  EXPECT_EQ((*r)["rows"].dump(),
            R"([{"ID":"1","ID_1":"2","HIRED":"2020-01-01"},{"ID":"2","ID_1":"3","NOTE":"n"},{"ID":"4","ID_1":"5"}])");
  // Parameters may be given as arrays or as objects, with or without the leading colon. Both forms
  // reach the service as the same kind of object, with the colon added where it was missing and a
  // null FORMAT when none was given.
  EXPECT_EQ(*last_run().params_json,
            R"({"params":[{"FORMAT":null,"NAME":":lo","TYPE":"NUMBER","VAL":"1"},)"
            R"({"FORMAT":null,"NAME":":skip","TYPE":"STRING","VAL":"Cy"}]})");
}

TEST_F(FusionQuery, DatabaseRefusalsComeBackAsFaults) {
  // These arguments pass the command's own checks and fail in the database. "abc" is a valid
  // string value that can't become a NUMBER, and 4001 characters is one past 4000, the standard
  // VARCHAR2 limit in SQL.
  const std::pair<json, std::string> cases[] = {
      {{{"sql", "selec nonsense"}}, "ORA-20001: 0\nORA-00900: invalid SQL statement"},
      {{{"sql", "delete from emp"}}, "ORA-20001: 0\nORA-14551: cannot perform a DML operation inside a query"},
      {{{"sql", "select :n from dual"}, {"params", json::array({json::array({"n", "abc", "NUMBER"})})}},
       "ORA-20001: 0\nORA-01722: invalid number"},
      {{{"sql", "select :n from dual"}, {"params", json::array({json::array({"n", std::string(4001, 'x'), "STRING"})})}},
       "ORA-20001: 0\nORA-40478: output value too large"},
  };
  for (const auto& [args, prefix] : cases) {
    auto r = run(args);
    ASSERT_FALSE(r) << args.dump();
    // Compares the start of the message, so text that follows the database's own error doesn't
    // matter.
    EXPECT_TRUE(r.error().get<std::string>().starts_with(prefix)) << r.error();
  }
}

TEST_F(FusionQuery, AuthenticationForms) {
  // The password is wrong on purpose: the query can succeed only if the token is what signs it in.
  auto sso = conn;
  sso.id = "sso";
  sso.authType = "sso";
  sso.ssoToken = "tok-1";
  sso.password = "wrong";
  auto no_token = sso;
  no_token.id = "no-token";
  no_token.ssoToken.reset();
  auto bad_password = conn;
  bad_password.id = "bad";
  bad_password.password = "nope";
  bwtest::save_connections(host, {conn, sso, no_token, bad_password}, "c1");

  ASSERT_TRUE(run({{"sql", "select 1 from dual"}, {"connectionId", "sso"}}));
  EXPECT_EQ(fusion.requests().back().header("Authorization"), "Bearer tok-1");

  fusion.clear_requests();
  // The missing token is noticed before anything is sent. Even with a 300000-character statement
  // the answer is the login message, and the log below stays empty.
  EXPECT_EQ(run({{"sql", std::string(300000, 'x')}, {"connectionId", "no-token"}}).error(),
            "This connection uses SSO but hasn't logged in yet — click Login in Connections.");
  EXPECT_TRUE(fusion.requests().empty());

  auto refused = run({{"sql", "select 1 from dual"}, {"connectionId", "bad"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("SOAP call failed (401 Unauthorized). Response:\n"));
}

TEST_F(FusionQuery, ServiceAnswersThatAreNotPages) {
  struct Case {
    bwfake::Response answer;
    std::string error;
  };
  // The cases follow the order in which an answer is judged. A fault's text is returned alone, in
  // either SOAP style, while an error page without a fault is quoted with its status. A redirect
  // is reported instead of followed. A 200 must then contain reportBytes, and the decoded report
  // must contain __OSAASCOLSET__, or it is refused.
  const Case cases[] = {
      {FakeReportService::fault(500, "ORA-20001: boom"), "ORA-20001: boom"},
      {FakeReportService::fault(500, "Security violation", FakeReportService::FaultStyle::soap11), "Security violation"},
      {FakeReportService::html(500, "<html>oops"), "SOAP call failed (500 Internal Server Error). Response:\n<html>oops"},
      {FakeReportService::redirect(307, "https://login.example.com/"),
       "Server redirected (307 Temporary Redirect) instead of answering — location: Some(\"https://login.example.com/\")"},
      {bwfake::Response::text(200, "<ok/>"), "No reportBytes in response"},
      {bwfake::Response::text(200, bwtest::report_answer("<DATA_DS/>")),
       "Report answered, but not in the Pelloria format (no __OSAASCOLSET__ in the output) — the data model at this "
       "path is not Brindlewick's PelloriaDM."},
  };
  for (const auto& c : cases) {
    fusion.answer_next(c.answer);
    EXPECT_EQ(run({{"sql", "select 1 from dual"}}).error(), c.error);
  }
  // Without the report in the user's folder the service refuses.
  auto other = conn;
  other.username = "pat";
  fusion.add_user("pat", "secret");
  bwtest::save_connections(host, {other}, "c1");
  auto missing = run({{"sql", "select 1 from dual"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get<std::string>().find("Report definition not found: /~pat/Pelloria/PelloriaReport.xdo"),
            std::string::npos);
}

TEST_F(FusionQuery, ConnectionKindsAndLookups) {
  auto oic = conn;
  oic.id = "oic";
  oic.kind = "oic";
  auto upper = conn;
  upper.id = "upper";
  upper.kind = "ATP";
  auto empty = conn;
  empty.id = "empty";
  empty.kind = "";
  // The active id "gone" matches none of the saved connections, which sets up the dangling-active
  // case further down.
  bwtest::save_connections(host, {oic, upper, empty}, "gone");

  EXPECT_EQ(run({{"sql", "select 1 from dual"}, {"connectionId", "oic"}}).error(),
            "Integration Cloud connections don't run SQL");
  EXPECT_TRUE(fusion.requests().empty());
  // The kind is compared with case: "ATP" isn't taken as autonomous, and both it and an empty kind
  // run through the report service. The two recorded runs prove it.
  for (const char* id : {"upper", "empty"}) EXPECT_TRUE(run({{"sql", "select 1 from dual"}, {"connectionId", id}})) << id;
  EXPECT_EQ(fusion.runs().size(), 2u);

  // A dangling active id and an unknown id given by the caller have different messages, because
  // the user has to act differently on each.
  EXPECT_EQ(run({{"sql", "select 1 from dual"}}).error(),
            "Active connection no longer exists — pick another in Connections.");
  EXPECT_EQ(run({{"sql", "x"}, {"connectionId", "nope"}}).error(), "Connection not found");
}

TEST_F(FusionQuery, ArgumentsAreReadBeforeTheBodyRuns) {
  // Each message names the argument that failed. In array form a parameter needs at least three
  // elements: three are accepted elsewhere in these tests, so the fourth may be left out, while
  // two are too few and five too many.
  const std::pair<json, std::string> cases[] = {
      {{{"params", json::array()}}, "invalid args `sql` for command `execute_sql`: missing required key sql"},
      {{{"sql", "x"}}, "invalid args `params` for command `execute_sql`: missing required key params"},
      {{{"sql", "x"}, {"params", json::array({{{"name", "a"}, {"value", "b"}}})}},
       "invalid args `params` for command `execute_sql`: missing field `paramType`"},
      {{{"sql", "x"}, {"params", json::array({{{"name", "a"}, {"value", 5}, {"paramType", "NUMBER"}}})}},
       "invalid args `params` for command `execute_sql`: invalid type: integer `5`, expected a string"},
      // A wrongly typed value is named before a missing key; surplus elements are counted after the values are read.
      {{{"sql", "x"}, {"params", json::array({{{"value", 5}}})}},
       "invalid args `params` for command `execute_sql`: invalid type: integer `5`, expected a string"},
      {{{"sql", "x"}, {"params", json::array({json::array({"a", "b", "c", "d", "e"})})}},
       "invalid args `params` for command `execute_sql`: invalid length 5, expected fewer elements in array"},
      {{{"sql", "x"}, {"params", json::array({json::array({1, "b", "c", "d", "e"})})}},
       "invalid args `params` for command `execute_sql`: invalid type: integer `1`, expected a string"},
      {{{"sql", "x"}, {"params", json::array({json::array({"a", "b"})})}},
       "invalid args `params` for command `execute_sql`: invalid length 2, expected struct QueryParam with 4 elements"},
      {{{"sql", "x"}, {"params", json::array({json::object()})}},
       "invalid args `params` for command `execute_sql`: missing field `name`"},
      {{{"sql", "x"}, {"params", json::array()}, {"offset", "1"}},
       "invalid args `offset` for command `execute_sql`: invalid type: string \"1\", expected i64"},
  };
  // Calls the host directly, since run() would add the `params` key whose absence is under test.
  for (const auto& [args, error] : cases) EXPECT_EQ(host.call("execute_sql", args).error(), error);
  EXPECT_TRUE(fusion.requests().empty());
}

// The command refuses the kind "oic", but run_query_on sends the query anyway, so a caller that
// uses it directly has to check the kind itself.
TEST(FusionQueryDirect, RunQueryOnIgnoresTheKind) {
  FakeReportService fusion;
  fusion.add_user("kim.lowe", "secret");
  auto conn = bwtest::fusion_connection(fusion.url() + "//");
  conn.kind = "oic";
  auto r = fusion_client::run_query_on(conn, "select 1 from dual", {}, 0, 5, 5);
  ASSERT_FALSE(r);  // reaches the service, which has no report yet
  EXPECT_NE(r.error().find("Report definition not found: /~kim.lowe/Pelloria/PelloriaReport.xdo"), std::string::npos)
      << r.error();
  // The base url ended in two extra slashes. They must be trimmed before the service path is
  // added, or the path would not start with a single slash.
  EXPECT_EQ(fusion.requests().at(0).path, "/xmlpserver/services/PublicReportWSSService");
}

}  // namespace

#include "fakes/ords_server.hpp"

namespace {

TEST(AutonomousQuery, RunsThroughOrdsWithUniqueColumnNames) {
  bwfake::OrdsServer ords;
  ords.exec("create table emp (id NUMBER, ename VARCHAR2(10)); insert into emp values (1, 'A'), (2, 'B'), (3, 'C');");
  bwtest::TestHost host;
  connections::Connection atp;
  atp.id = "atp";
  atp.nickname = "ADB";
  atp.baseUrl = ords.base_url();
  atp.username = "admin";
  atp.password = "secret";
  atp.atpSchema = "hr";
  atp.kind = "atp";
  bwtest::save_connections(host, {atp}, "atp");

  // The table has three rows, so a page size of 2 shows that the limit applies on this route too.
  auto r = host.call("execute_sql", {{"sql", "select id, ename from emp order by id"},
                                     {"params", json::array()}, {"pageSize", 2}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["columns"].dump(), R"(["id","ename"])");
  EXPECT_EQ((*r)["rows"].dump(), R"([{"id":"1","ename":"A"},{"id":"2","ename":"B"}])");
  EXPECT_EQ((*r)["maxRows"], 2);
  EXPECT_FALSE(ords.requests().empty());

  // Columns named alike: every value arrives, each under its column's unique name, whatever the answer's key order.
  struct Case {
    const char* sql;
    const char* columns;
    const char* rows;
  };
  // In the last case the alias id_1 comes after the duplicate in the select list and still keeps
  // its name. Names must therefore be gathered from the whole list before a suffix is chosen: the
  // second id tries id_1, finds it taken and becomes id_2.
  const Case cases[] = {
      {"select a.id, b.id from emp a, emp b where a.id = 1 and b.id = 2", R"(["id","id_1"])",
       R"([{"id":"1","id_1":"2"}])"},
      {"select a.id, b.id, c.id from emp a, emp b, emp c where a.id = 3 and b.id = 1 and c.id = 2",
       R"(["id","id_1","id_2"])", R"([{"id":"3","id_1":"1","id_2":"2"}])"},
      // A column of its own named id_1: the second id takes the next free name.
      {"select a.id, b.id, a.ename as id_1 from emp a, emp b where a.id = 1 and b.id = 3",
       R"(["id","id_2","id_1"])", R"([{"id":"1","id_2":"3","id_1":"A"}])"},
  };
  for (const auto& c : cases) {
    r = host.call("execute_sql", {{"sql", c.sql}, {"params", json::array()}});
    ASSERT_TRUE(r) << c.sql << ": " << r.error();
    EXPECT_EQ((*r)["columns"].dump(), c.columns) << c.sql;
    // The metadata must use the same unique names as `columns` and the rows, or a column's type
    // couldn't be matched to its values.
    json meta_names = json::array();
    for (const auto& m : (*r)["columnMeta"]) meta_names.push_back(m["name"].get<std::string>());
    EXPECT_EQ(meta_names.dump(), c.columns) << c.sql;
    EXPECT_EQ((*r)["rows"].dump(), c.rows) << c.sql;
  }

  // This answer repeats the key "id" within a row, and a parser that keeps one value per key would
  // lose the other. The values are matched to columns by position instead: 7 goes to id and 8 to
  // id_1.
  ords.reply_with(bwfake::Response::json(
      200, R"({"items":[{"statementText":"x","resultSet":{"metadata":[)"
           R"({"columnName":"ID","jsonColumnName":"id","columnTypeName":"NUMBER"},)"
           R"({"columnName":"ID","jsonColumnName":"id","columnTypeName":"NUMBER"}],)"
           R"("items":[{"id":7,"id":8},{"id":9,"id":null}],"hasMore":false}}]})"));
  r = host.call("execute_sql", {{"sql", "select a.id, b.id from emp a, emp b"}, {"params", json::array()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["columns"].dump(), R"(["id","id_1"])");
  EXPECT_EQ((*r)["columnMeta"][1]["name"], "id_1");
  // A null from ORDS keeps its key with a null value, unlike a Fusion row, where the key is left
  // out.
  EXPECT_EQ((*r)["rows"].dump(), R"([{"id":"7","id_1":"8"},{"id":"9","id_1":null}])");
}

}  // namespace

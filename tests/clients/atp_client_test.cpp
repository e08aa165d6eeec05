/*
 * Checks the ORDS SQL client from two sides. Pure helpers such as endpoint building, bind
 * encoding, answer parsing and column typing run through case tables, while whole exchanges go to
 * a bwfake::OrdsServer that a test seeds with exec and reaches through the Connection made by
 * atp(). Exchange tests compare the returned result and, in many cases, the requests the fake
 * logged, so a server shared by several calls needs clear_requests() or a cumulative count. The
 * two entry points differ on database refusals: run returns them as a result with its error set,
 * run_query as a failure. run sends a statement as given, while run_query wraps it for paging when
 * it can.
 */
#include "clients/atp_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/ords_server.hpp"
#include "net/http.hpp"

namespace {

using bwjson::json;
using connections::Connection;
using query::QueryParam;

// Leaves allowInvalidCerts at its default, which the certificate test depends on for its first,
// refused attempt. The user name and password must match what the fake accepts, since a wrong
// password is answered with 401.
Connection atp(const bwfake::OrdsServer& ords, std::string schema = "hr") {
  Connection c;
  c.id = "a1";
  c.nickname = "adb";
  c.kind = "atp";
  // The extra slash makes every exchange pass through the trimming in endpoint(); without that
  // trimming the logged path would not be exactly /ords/hr/_/sql.
  c.baseUrl = ords.base_url() + "/";
  c.atpSchema = std::move(schema);
  c.username = "admin";
  c.password = "secret";
  return c;
}

// Fits requests sent with binds, whose body is a JSON object. A request without binds carries bare
// SQL, which does not parse as JSON.
json sent_json(const bwfake::Request& r) { return json::parse(r.body); }

// The URL is the base without its trailing slashes, then /ords/, the schema stripped of
// surrounding blanks and slashes, and /_/sql.
TEST(AtpClient, Endpoint) {
  struct Case {
    std::string base, schema, url;
  };
  // Trimming is one-sided for the base: its leading space survives into the URL, and a path such
  // as /x is kept ahead of /ords. The schema keeps its letter case and inner space, unescaped, so
  // "My Schema" appears as written. U+00A0 and U+3000 count as blanks, and they have to go before
  // the slashes behind them can be stripped.
  const Case cases[] = {
      {"https://db.example.com/", " /hr/ ", "https://db.example.com/ords/hr/_/sql"},
      {"https://db.example.com//", "hr", "https://db.example.com/ords/hr/_/sql"},
      {" https://db.example.com", "My Schema", " https://db.example.com/ords/My Schema/_/sql"},
      {"https://db.example.com/x", "//HR", "https://db.example.com/x/ords/HR/_/sql"},
      {"https://db.example.com", "\u00a0/hr/\u3000", "https://db.example.com/ords/hr/_/sql"},
  };
  for (const auto& c : cases) {
    Connection conn;
    conn.baseUrl = c.base;
    conn.atpSchema = c.schema;
    EXPECT_EQ(atp_client::endpoint(conn), c.url) << c.base << " " << c.schema;
  }
}

// body_for trims the statement and ends it with exactly one semicolon; page_sql removes the
// closing semicolons instead, because the text ends up inside parentheses.
TEST(AtpClient, BodyAndPageSql) {
  EXPECT_EQ(atp_client::body_for("select 1 from dual"), "select 1 from dual;");
  EXPECT_EQ(atp_client::body_for("  select 1 from dual;\n"), "select 1 from dual;");
  // A blank statement is not rejected at this level; it becomes a lone semicolon.
  EXPECT_EQ(atp_client::body_for("   "), ";");
  EXPECT_EQ(atp_client::body_for("\u2003select 1 from dual;\u00a0"), "select 1 from dual;");
  // The last argument is the number of rows to fetch, and 0 is raised to 1. Asking for the extra
  // row that reveals a further page is left to run_query, so 2 stays 2 in the next check.
  EXPECT_EQ(atp_client::page_sql("select 1;", 20, 0), "select * from (select 1) offset 20 rows fetch next 1 rows only");
  EXPECT_EQ(atp_client::page_sql("select 1;\u3000", 0, 2),
            "select * from (select 1) offset 0 rows fetch next 2 rows only");
  // Blanks are trimmed before the semicolons and not again afterwards, which leaves the space in
  // "(select 1 )". The offset gets no clamping here: -3 is written out as it is.
  EXPECT_EQ(atp_client::page_sql(" select 1 ;; ", -3, 21),
            "select * from (select 1 ) offset -3 rows fetch next 21 rows only");
}

// A NUMBER bind becomes a JSON double if its whole trimmed text reads as a finite number;
// otherwise the original text is sent as a string and the database decides.
TEST(AtpClient, BindJson) {
  struct Case {
    query::QueryParam p;
    const char* json_text;
  };
  // " 42 " gives 42.0, but 1e999 overflows a double and nan is not finite, so both stay text. One
  // leading plus is accepted, whereas "+-5" and "++5" are not numbers. The type is upper-cased,
  // and STRING or an empty type becomes VARCHAR2. Values of other types keep their blanks, as " x
  // " shows, a colon in the name is kept, and the format given with a DATE does not appear in the
  // bind.
  const Case cases[] = {
      {{"n", " 42 ", "number", {}}, R"({"data_type":"NUMBER","name":"n","value":42.0})"},
      {{"n", "4.25", "NUMBER", {}}, R"({"data_type":"NUMBER","name":"n","value":4.25})"},
      {{"n", "4,2", "NUMBER", {}}, R"({"data_type":"NUMBER","name":"n","value":"4,2"})"},
      {{"n", "1e999", "NUMBER", {}}, R"({"data_type":"NUMBER","name":"n","value":"1e999"})"},
      {{"n", "nan", "NUMBER", {}}, R"({"data_type":"NUMBER","name":"n","value":"nan"})"},
      {{"n", "", "NUMBER", {}}, R"({"data_type":"NUMBER","name":"n","value":""})"},
      {{"n", "\u00a042\u3000", "NUMBER", {}}, R"({"data_type":"NUMBER","name":"n","value":42.0})"},
      {{"n", "+5", "NUMBER", {}}, R"({"data_type":"NUMBER","name":"n","value":5.0})"},
      {{"n", "-5", "NUMBER", {}}, R"({"data_type":"NUMBER","name":"n","value":-5.0})"},
      {{"n", "+-5", "NUMBER", {}}, R"({"data_type":"NUMBER","name":"n","value":"+-5"})"},
      {{"n", "++5", "NUMBER", {}}, R"({"data_type":"NUMBER","name":"n","value":"++5"})"},
      {{"d", "2024-01-31", "DATE", "YYYY-MM-DD"}, R"({"data_type":"DATE","name":"d","value":"2024-01-31"})"},
      {{":s", " x ", "STRING", {}}, R"({"data_type":"VARCHAR2","name":":s","value":" x "})"},
      {{"s", "x", "", {}}, R"({"data_type":"VARCHAR2","name":"s","value":"x"})"},
  };
  // Comparing dumped text rather than JSON values also pins the key order and the difference
  // between 42 and 42.0.
  for (const auto& c : cases) EXPECT_EQ(atp_client::bind_json(c.p).dump(), c.json_text) << c.p.value;
}

// The presence of binds selects the request form: none sends the SQL itself as application/sql,
// some sends a JSON object holding the statement and its binds. Path, credentials and Accept
// header are the same for both.
TEST(AtpClient, PlainAndBoundRequests) {
  bwfake::OrdsServer ords;
  ords.exec("create table emp (ename VARCHAR2(10), sal NUMBER)");
  ords.exec("insert into emp values ('KING', 5000), ('SCOTT', 3000)");
  auto conn = atp(ords);

  auto plain = atp_client::run(conn, "select ename from emp order by ename", {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->columns, std::vector<std::string>{"ename"});
  // A fatal assertion, because the next line reads row 0 and must not run on an empty table.
  ASSERT_EQ(query::row_count(plain->rows), 2u);
  EXPECT_EQ(query::row_json(plain->rows, 0)["ename"], "KING");

  // The bind is typed as text "4000" but compared as a number, so KING with 5000 passes and SCOTT
  // with 3000 does not.
  auto bound = atp_client::run(conn, "select ename from emp where sal > :min", {{"min", "4000", "NUMBER", {}}});
  ASSERT_TRUE(bound) << bound.error();
  ASSERT_EQ(query::row_count(bound->rows), 1u);
  EXPECT_EQ(query::row_json(bound->rows, 0)["ename"], "KING");

  auto log = ords.requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/ords/hr/_/sql");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.basic_auth(), (std::pair<std::string, std::string>{"admin", "secret"}));
  }
  EXPECT_EQ(log[0].header("content-type"), "application/sql");
  EXPECT_EQ(log[0].body, "select ename from emp order by ename;");
  EXPECT_EQ(log[1].header("content-type"), "application/json");
  // The statement inside the JSON body gets the same closing semicolon as a plain one, and :min
  // stays a placeholder, with its value travelling separately in binds.
  EXPECT_EQ(log[1].body,
            R"({"binds":[{"data_type":"NUMBER","name":"min","value":4000.0}],)"
            R"("statementText":"select ename from emp where sal > :min;"})");
}

// Each failure is reported as a message in the error branch of run's result, from redirects and
// unreadable bodies to refused binds, HTTP errors and failed connections.
TEST(AtpClient, FailuresOfTheExchange) {
  // An error body is quoted up to 500 bytes. This one is over the limit and gets cut with an
  // ellipsis; the next one is exactly at the limit and must come through whole.
  const std::string six_hundred(600, 'e');
  const std::string five_hundred(500, 'f');
  // The text has 505 bytes, and the é fills the 500th and 501st. Cutting at 500 would leave half a
  // character, so the cut moves back to the 499 letters before it.
  const std::string accented = std::string(499, 'a') + "\xc3\xa9" + "tail";  // byte 500 inside the é
  struct Case {
    // Unset lets the fake answer by its own rules, as configured by options.
    std::optional<bwfake::Response> reply;
    bool binds;
    // A text ending in ": " is compared as a prefix, anything else in full.
    std::string error;
    bwfake::OrdsOptions options = {};
  };
  // The order of checks shows in the mixed cases. A redirect is reported before its body is
  // decoded, so broken gzip does not matter for the 301, yet the same body under 500 fails as
  // unreadable. The bind advice needs binds in the request plus either status 415 or a 500 that
  // says "missing statementText"; a 415 without binds, or a 500 with other text, stays an ordinary
  // ORDS failure. A 200 can fail too, through a body that is not JSON or a charset that is
  // unknown.
  const Case cases[] = {
      {bwfake::Response{302, {{"Location", "https://elsewhere/"}}, ""}, false,
       "Server redirected (302 Found) instead of answering"},
      {bwfake::Response{307, {}, ""}, true, "Server redirected (307 Temporary Redirect) instead of answering"},
      {bwfake::Response{301, {{"Content-Encoding", "gzip"}}, "not gzip"}, false,
       "Server redirected (301 Moved Permanently) instead of answering"},
      {bwfake::Response{500, {{"Content-Encoding", "gzip"}}, "not gzip"}, false, "Failed to read response body: "},
      {bwfake::Response::text(415, "Unsupported Media Type"), true,
       "This ORDS endpoint refused the bind parameters (415). Autonomous Database connections take binds only if "
       "the endpoint's SQL service accepts them — put the values into the statement itself, or clear the parameter "
       "panel, and run it again."},
      {bwfake::Response::text(415, "Unsupported Media Type"), false, "ORDS call failed (415): Unsupported Media Type"},
      // An endpoint that takes no JSON bodies at all: the service answers on its own.
      {std::nullopt, true,
       "This ORDS endpoint refused the bind parameters (415). Autonomous Database connections take binds only if "
       "the endpoint's SQL service accepts them — put the values into the statement itself, or clear the parameter "
       "panel, and run it again.",
       {.accept_binds = false}},
      {bwfake::Response::text(500, "missing statementText"), true,
       "This ORDS endpoint refused the bind parameters (500). Autonomous Database connections take binds only if "
       "the endpoint's SQL service accepts them — put the values into the statement itself, or clear the parameter "
       "panel, and run it again."},
      {bwfake::Response::text(500, six_hundred), true, "ORDS call failed (500): " + std::string(500, 'e') + "…"},
      {bwfake::Response::text(503, five_hundred), false, "ORDS call failed (503): " + five_hundred},
      {bwfake::Response::text(500, accented), false, "ORDS call failed (500): " + std::string(499, 'a') + "…"},
      {bwfake::Response::text(200, "<html>maintenance</html>", "text/html"), false,
       "ORDS answered with something that isn't JSON: "},
      {bwfake::Response::text(200, "", "application/json"), false, "ORDS answered with something that isn't JSON: "},
      {bwfake::Response::text(200, "{}", "application/json; charset=bogus-set"), false,
       "Failed to read response body: "},
  };
  for (const auto& c : cases) {
    // A new server per case keeps its request log separate, so the count of one below belongs to
    // this case alone.
    bwfake::OrdsServer ords(c.options);
    ords.reply_with(c.reply);
    std::vector<query::QueryParam> binds;
    if (c.binds) binds.push_back({"x", "1", "STRING", {}});
    auto r = atp_client::run(atp(ords), "select 1 from dual", binds);
    ASSERT_FALSE(r) << c.error;
    if (c.error.ends_with(": ")) EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else EXPECT_EQ(r.error(), c.error);
    // Exactly one request proves that redirects are not followed and that a refused bind request
    // is not retried, which could otherwise run a statement twice.
    EXPECT_EQ(ords.requests().size(), 1u) << c.error;
  }
  bwfake::OrdsServer ords;
  auto conn = atp(ords);

  // Changes a copy, so that conn keeps the right password and the next check fails for its address
  // alone.
  auto wrong = conn;
  wrong.password = "nope";
  auto denied = atp_client::run(wrong, "select 1 from dual", {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "ORDS call failed (401): Unauthorized");

  auto nowhere = conn;
  // Loopback port 1 is expected to have no listener, so the connection fails at once without
  // leaving the machine.
  nowhere.baseUrl = "http://127.0.0.1:1";
  auto refused = atp_client::run(nowhere, "select 1 from dual", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request failed: ")) << refused.error();
}

// The message is built as code, colon, text. A code sent as a number is shown as "?", while a code
// sent as text is kept, even if the message repeats it, hence the doubled ORA-00942.
TEST(AtpClient, DatabaseRefusalsKeepTheCodeAsSent) {
  struct Case {
    bwfake::OrdsOptions options;
    bool binds;
    std::string error;
  };
  const Case cases[] = {
      {{}, false, "?: ORA-00942: table or view does not exist"},
      {{}, true, "?: ORA-00942: table or view does not exist"},
      {{.text_error_codes = true}, false, "ORA-00942: ORA-00942: table or view does not exist"},
      {{.text_error_codes = true}, true, "ORA-00942: ORA-00942: table or view does not exist"},
      // Plain SQL still reaches an endpoint that refuses JSON bodies.
      {{.accept_binds = false, .text_error_codes = true}, false, "ORA-00942: ORA-00942: table or view does not exist"},
  };
  for (const auto& c : cases) {
    bwfake::OrdsServer ords(c.options);
    auto conn = atp(ords);
    std::vector<query::QueryParam> binds;
    if (c.binds) binds.push_back({"n", "1", "NUMBER", {}});
    // The placeholder appears only when a bind is sent for it, so the missing table is the one
    // error to report in both forms.
    const std::string sql = c.binds ? "select * from missing_table where n = :n" : "select * from missing_table";
    // The refusal is a result of the exchange, and a failure of the page query.
    auto r = atp_client::run(conn, sql, binds);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->error, c.error);
    EXPECT_TRUE(r->columns.empty());
    EXPECT_TRUE((query::row_count(r->rows) == 0));
    EXPECT_FALSE(r->has_more);
    // Offset 0 with page size -1 asks for the first page at the default size, here the 20 given as
    // max_rows.
    auto page = atp_client::run_query(conn, sql, binds, 0, -1, 20);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.error);
    // One request from run and one from run_query: a refusal by the database does not trigger
    // another attempt.
    EXPECT_EQ(ords.requests().size(), 2u);
  }
}

// The same server is refused and then accepted, with allowInvalidCerts on the connection as the
// one thing that changes between the calls.
TEST(AtpClient, CertificateAcceptanceFollowsTheConnection) {
  bwfake::OrdsServer ords({.tls = true});
  auto conn = atp(ords);
  // Guards the premise: over plain HTTP no certificate would be checked and the refusal below
  // would have another cause.
  ASSERT_TRUE(conn.baseUrl.starts_with("https://"));
  auto refused = atp_client::run(conn, "select 1 from dual", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request failed: ")) << refused.error();
  // An empty log shows the call ended before a request got through, so neither the SQL nor the
  // credentials were delivered.
  EXPECT_TRUE(ords.requests().empty());

  conn.allowInvalidCerts = true;
  auto ok = atp_client::run(conn, "select 1 from dual", {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->error);
}

// parse looks at the first item of the answer alone and treats a field of the wrong JSON type as
// absent instead of failing.
TEST(AtpClient, ParseAnswers) {
  struct Case {
    const char* answer;
    std::optional<std::string> error;
    std::vector<std::string> columns;
    std::size_t rows;
    bool has_more;
  };
  // An errorMessage outranks a result set in the same item, so the "bad" case returns no columns
  // and no rows. A number code, like a missing one, reads as "?". jsonColumnName is preferred to
  // columnName, giving "A" and "b", and the error of the second statement is ignored. In the last
  // case metadata, items and hasMore all have the wrong type, which yields an empty result with
  // has_more false.
  const Case cases[] = {
      {R"({"items":[{"errorCode":942,"errorMessage":"ORA-00942: table or view does not exist"}]})",
       "?: ORA-00942: table or view does not exist", {}, 0, false},
      {R"({"items":[{"errorCode":"ORA-00942","errorMessage":"table or view does not exist"}]})",
       "ORA-00942: table or view does not exist", {}, 0, false},
      {R"({"items":[{"errorMessage":"bad","resultSet":{"metadata":[{"columnName":"A"}],"items":[{"a":1}]}}]})", "?: bad",
       {}, 0, false},
      {R"({"items":[]})", std::nullopt, {}, 0, false},
      {R"({"nothing":1})", std::nullopt, {}, 0, false},
      {R"({"items":[{"statementType":"dml","result":1}]})", std::nullopt, {}, 0, false},
      {R"({"items":[{"resultSet":{"metadata":[{"columnName":"A"},{"jsonColumnName":"b","columnName":"B"}],)"
       R"("items":[{"a":1,"b":2},{"a":3}],"hasMore":true}},{"errorMessage":"second statement"}]})",
       std::nullopt, {"A", "b"}, 2, true},
      {R"({"items":[{"resultSet":{"metadata":"x","items":{},"hasMore":"yes"}}]})", std::nullopt, {}, 0, false},
  };
  for (const auto& c : cases) {
    auto r = atp_client::parse(json::parse(c.answer));
    EXPECT_EQ(r.error, c.error) << c.answer;
    EXPECT_EQ(r.columns, c.columns) << c.answer;
    // column_meta runs parallel to columns, and callers index both with the same position.
    EXPECT_EQ(r.column_meta.size(), c.columns.size()) << c.answer;
    EXPECT_EQ(query::row_count(r.rows), c.rows) << c.answer;
    EXPECT_EQ(r.has_more, c.has_more) << c.answer;
  }
}

// Shows how one metadata entry becomes a name, a type family, a display label and a length, with
// fallbacks for each missing or mistyped field.
TEST(AtpClient, ColumnTyping) {
  struct Case {
    const char* entry;
    const char* name;
    const char* family;
    const char* label;
    // The type as the answer spells it, with its case and blanks; the label is the trimmed,
    // upper-cased form.
    std::optional<std::string> type_name;
    // Taken from precision if that is an integer, else from columnSize, else unset.
    std::optional<std::int64_t> max_len;
  };
  // An integer precision wins even when it is 0: the first RAW gets length 0 and a bare label
  // although columnSize is 16, while 16.5 is no integer and falls back to 16, giving RAW(16). Text
  // types and RAW show a positive length in the label; NUMBER, DATE and LONG RAW keep it in maxLen
  // only. An absent type is labelled UNKNOWN, but an empty one stays empty. A jsonColumnName of 5
  // is not a string, and with no columnName either the name is empty.
  const Case cases[] = {
      {R"({"columnName":"ENAME","jsonColumnName":"ename","columnTypeName":"varchar2","precision":10})", "ename", "text",
       "VARCHAR2(10)", "varchar2", 10},
      {R"({"columnName":"N","columnTypeName":"NUMBER","precision":10})", "N", "number", "NUMBER", "NUMBER", 10},
      {R"({"columnName":"X"})", "X", "other", "UNKNOWN", std::nullopt, std::nullopt},
      {R"({"columnName":"L","columnType":"LONG","columnSize":80})", "L", "text", "LONG(80)", "LONG", 80},
      {R"({"columnName":"R","columnTypeName":"RAW","precision":0,"columnSize":16})", "R", "binary", "RAW", "RAW", 0},
      {R"({"columnName":"R","columnTypeName":"RAW","precision":16.5,"columnSize":16})", "R", "binary", "RAW(16)", "RAW",
       16},
      {R"({"columnName":"LR","columnTypeName":"LONG RAW","precision":16})", "LR", "binary", "LONG RAW", "LONG RAW", 16},
      {R"({"columnName":"V","columnTypeName":"VARCHAR2"})", "V", "text", "VARCHAR2", "VARCHAR2", std::nullopt},
      {"{\"columnName\":\"W\",\"columnTypeName\":\"nchar\u00a0\",\"precision\":3}", "W", "text", "NCHAR(3)",
       "nchar\u00a0", 3},
      {R"({"columnName":"T","columnTypeName":" timestamp(6) with time zone "})", "T", "timestamp",
       "TIMESTAMP(6) WITH TIME ZONE", " timestamp(6) with time zone ", std::nullopt},
      {R"j({"columnName":"I","columnTypeName":"INTERVAL DAY(2) TO SECOND(6)"})j", "I", "interval",
       "INTERVAL DAY(2) TO SECOND(6)", "INTERVAL DAY(2) TO SECOND(6)", std::nullopt},
      {R"({"columnName":"D","columnTypeName":"DATE","precision":7})", "D", "date", "DATE", "DATE", 7},
      {R"({"columnName":"C","columnTypeName":"CLOB"})", "C", "lob", "CLOB", "CLOB", std::nullopt},
      {R"({"columnName":"F","columnTypeName":"BINARY_DOUBLE"})", "F", "number", "BINARY_DOUBLE", "BINARY_DOUBLE",
       std::nullopt},
      {R"({"columnName":"U","columnTypeName":"SDO_GEOMETRY"})", "U", "other", "SDO_GEOMETRY", "SDO_GEOMETRY",
       std::nullopt},
      {R"({"columnName":"E","columnTypeName":""})", "E", "other", "", "", std::nullopt},
      {R"({"jsonColumnName":5})", "", "other", "UNKNOWN", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = atp_client::column_meta(json::parse(c.entry));
    EXPECT_EQ(m.name, c.name) << c.entry;
    EXPECT_EQ(m.family, c.family) << c.entry;
    EXPECT_EQ(m.typeLabel, c.label) << c.entry;
    EXPECT_EQ(m.typeName, c.type_name) << c.entry;
    EXPECT_EQ(m.maxLen, c.max_len) << c.entry;
    EXPECT_EQ(m.typeCode, std::nullopt) << c.entry;
  }
}

// A cell is the text of the value as the answer wrote it, so numbers beyond the reach of a 64-bit
// integer or a double lose no digits.
TEST(AtpClient, CellsKeepTheAnswersText) {
  struct Case {
    const char* value;  // JSON text as the answer writes it
    std::optional<std::string> cell;
  };
  // 18446744073709551615 is the largest unsigned 64-bit integer; the 23-digit value is past it and
  // would be rounded as a double. "2.50" must keep its last zero, which printing a double would
  // drop. JSON null becomes an unset cell, distinct from any text. Arrays and objects are written
  // back as JSON, with object keys in sorted order.
  const Case cases[] = {
      {"null", std::nullopt},
      {"true", "true"},
      {"false", "false"},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"-98765432109876543210.123456789", "-98765432109876543210.123456789"},
      {"0.1", "0.1"},
      {"2.50", "2.50"},
      {"2.0", "2.0"},
      {"\"text\"", "text"},
      {"[1,\"a\"]", "[1,\"a\"]"},
      {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
  };
  for (const auto& c : cases) {
    auto v = atp_client::read_answer(c.value);
    ASSERT_TRUE(v) << c.value << ": " << v.error();
    EXPECT_EQ(atp_client::cell(*v), c.cell) << c.value;
  }
  // A double built in code has no source text to keep, and still prints with its decimal part.
  EXPECT_EQ(atp_client::cell(json(2.0)), "2.0");
  // Cut-off or non-JSON input comes back as an error value, which lets run turn a maintenance page
  // into a message.
  EXPECT_FALSE(atp_client::read_answer("{\"a\":"));
  EXPECT_FALSE(atp_client::read_answer("<html>"));
}

// A row's cells in the table give the text the value's own cell gives.
TEST(AtpClient, TableCellsKeepTheAnswersText) {
  // Picks values at the edges of number storage: negative zero, both sides of the unsigned 64-bit
  // limit, exponents, trailing zeros, plus escapes, nesting and a repeated key.
  const char* values[] = {"null", "true", "false", "0", "-0", "-0.0", "42", "-7", "18446744073709551615",
                          "18446744073709551616", "12345678901234567890123", "-98765432109876543210.123456789",
                          "0.1", "2.50", "2.0", "1E5", "1e-7", "\"text\"", "\"\\u00e9\\n\\\"\"", "[1,\"a\",-0]",
                          "{\"b\":1,\"a\":2,\"a\":3}", "{}"};
  for (const char* v : values) {
    auto value = atp_client::read_answer(v);
    ASSERT_TRUE(value) << v;
    // Puts the value under the key v in a one-row answer without metadata, so the column exists
    // purely because the row has that key.
    auto answer = atp_client::read_result(std::string(R"({"items":[{"resultSet":{"items":[{"v":)") + v + "}]}}]}");
    ASSERT_TRUE(answer) << v << ": " << answer.error();
    ASSERT_EQ(query::row_count(answer->rows), 1u);
    EXPECT_EQ(atp_client::cell(answer->rows, 0, "v"), atp_client::cell(*value)) << v;
    // A number no JSON value holds keeps its text in the rows, where the whole value gives it as a string.
    const bool kept = value->is_string() && v[0] != '"';
    EXPECT_EQ(bwjson::to_text(query::row_json(answer->rows, 0)),
              kept ? std::string(R"({"v":)") + v + "}" : bwjson::to_text(json({{"v", *value}})))
        << v;
  }
}

// Rows whose keys keep changing would make a table far larger than the answer: such an answer is refused.
TEST(AtpClient, RowsWithEverNewKeysAreBounded) {
  struct Case {
    int rows;
    bool new_key_each_row;
    bool reads;
  };
  // A table needs a cell for every row and column. 1000 rows sharing two keys need 2,000 cells;
  // 200 rows with a new key each need 200 × 201 = 40,200 and still read; 300 such rows need 300 ×
  // 301 = 90,300 and are refused, though the answer itself holds just 600 values.
  const Case cases[] = {{1000, false, true}, {200, true, true}, {300, true, false}, {5000, true, false}};
  for (const auto& c : cases) {
    std::string items;
    // Every row has the key a; the second key is either new in each row or k0 throughout. Doubled
    // braces are fmt's escape for literal ones.
    for (int r = 0; r < c.rows; ++r)
      items += (r ? "," : "") + fmt::format(R"({{"a":{},"k{}":"v"}})", r, c.new_key_each_row ? r : 0);
    auto answer = atp_client::read_result(R"({"items":[{"resultSet":{"items":[)" + items + "]}}]}");
    SCOPED_TRACE(std::to_string(c.rows) + (c.new_key_each_row ? " rows, a new key in each" : " rows"));
    ASSERT_EQ(answer.has_value(), c.reads) << (answer ? "" : answer.error());
    if (answer) {
      EXPECT_EQ(query::row_count(answer->rows), static_cast<std::size_t>(c.rows));
      // Reads the last row under its own key, which proves that a column first seen at the very
      // end lines up with the right row.
      EXPECT_EQ(atp_client::cell(answer->rows, c.rows - 1, c.new_key_each_row ? "k" + std::to_string(c.rows - 1) : "k0"),
                "v");
    } else {
      EXPECT_NE(answer.error().find("too many different keys in the rows"), std::string::npos) << answer.error();
    }
    // Keeping only the first rows reads the same answer: the rows let go count toward the bound.
    for (std::size_t keep : {0, 1, 150}) {
      std::string text = R"({"items":[{"resultSet":{"items":[)" + items + "]}}]}";
      auto first = atp_client::read_result(text, keep);
      // The verdict must not depend on keep: 300 rows with new keys are refused even when none of
      // them would be stored.
      ASSERT_EQ(first.has_value(), c.reads) << keep;
      if (!first) {
        EXPECT_EQ(first.error(), answer.error()) << keep;
        continue;
      }
      // Keeping 150 of 200 rows leaves 50 in dropped_rows, and keeping 150 of 1000 leaves 850, so
      // the caller can still work out how many rows arrived.
      const std::size_t kept = std::min<std::size_t>(keep, c.rows);
      EXPECT_EQ(query::row_count(first->rows), kept);
      EXPECT_EQ(first->dropped_rows, c.rows - kept);
    }
  }
}

// Metadata can widen the table as well as row keys can: a short list of columns over many empty
// rows would demand cells that the answer never carried.
TEST(AtpClient, DescribedColumnsAreBoundedByTheRows) {
  struct Case {
    int columns, rows;
    bool every_key;  // each row lists every column, as a real answer does
    bool reads;
  };
  // 1000 columns by 100 rows make 100,000 cells, but the rows really carry that many values. 5000
  // columns over 300 empty rows would need 1,500,000 cells for no data and are refused. Three
  // columns over 50,000 empty rows come to 150,000 and are accepted.
  const Case cases[] = {{1000, 100, true, true}, {5000, 300, false, false}, {3, 50000, false, true}};
  for (const auto& c : cases) {
    std::string metadata, row = "{";
    for (int i = 0; i < c.columns; ++i) {
      metadata += (i ? "," : "") + fmt::format(R"({{"columnName":"C{}","columnTypeName":"NUMBER"}})", i);
      if (c.every_key) row += (i ? "," : "") + fmt::format(R"("c{}":{})", i, i);
    }
    // Without every_key the row closes as {}, which still counts as a row.
    row += "}";
    std::string items;
    for (int r = 0; r < c.rows; ++r) items += (r ? "," : "") + row;
    auto answer = atp_client::read_result(R"({"items":[{"resultSet":{"metadata":[)" + metadata + "],\"items\":[" +
                                          items + "]}}]}");
    SCOPED_TRACE(fmt::format("{} columns, {} rows", c.columns, c.rows));
    ASSERT_EQ(answer.has_value(), c.reads) << (answer ? "" : answer.error());
    if (answer) EXPECT_EQ(query::row_count(answer->rows), static_cast<std::size_t>(c.rows));
    else EXPECT_EQ(answer.error(), "too many columns in the result set for its rows");
    for (std::size_t keep : {0, 21}) {
      std::string text = R"({"items":[{"resultSet":{"metadata":[)" + metadata + "],\"items\":[" + items + "]}}]}";
      auto first = atp_client::read_result(text, keep);
      ASSERT_EQ(first.has_value(), c.reads) << keep;
      // Kept and dropped rows must add up to what was sent, whether the caller keeps none or 21.
      if (first) EXPECT_EQ(query::row_count(first->rows) + first->dropped_rows, static_cast<std::size_t>(c.rows));
      else EXPECT_EQ(first.error(), "too many columns in the result set for its rows");
    }
  }
}

// Joined tables often yield two columns of one name, and an ordinary JSON object would keep a
// single value for them; here each repeat gets a numbered key.
TEST(AtpClient, RepeatedKeysKeepEveryValue) {
  // A repeat takes the lowest free suffix, and names used anywhere in the same object count as
  // taken. In the second case id_1 is a real key that comes after the first repeat, so the repeats
  // become id_2 and id_3. Each object numbers its own keys, at every depth and inside arrays, and
  // a null repeat is kept as well.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":1,"id":2})", R"({"id":1,"id_1":2})"},
      {R"({"id":1,"id":2,"id_1":3,"id":4})", R"({"id":1,"id_1":3,"id_2":2,"id_3":4})"},
      {R"({"a":{"x":1,"x":[2,{"y":0,"y":1}]},"a":null})", R"({"a":{"x":1,"x_1":[2,{"y":0,"y_1":1}]},"a_1":null})"},
      {R"([{"k":1},{"k":2,"k":3,"k":12345678901234567890123}])",
       R"([{"k":1},{"k":2,"k_1":3,"k_2":"12345678901234567890123"}])"},
  };
  for (auto [text, want] : cases) {
    auto v = atp_client::read_answer(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->dump(), want) << text;
  }

  // The fake answers a query with columns named alike as ORDS does: the key once per column in each row.
  bwfake::OrdsServer ords;
  ords.exec("create table t (id NUMBER); insert into t values (1), (2);");
  auto conn = atp(ords);
  // Written in the shape page_sql produces because run, unlike run_query, adds no paging clause.
  const char* sql = "select * from (select a.id, b.id from t a, t b where a.id = 1 and b.id = 2) offset 0 rows fetch "
                    "next 2 rows only";
  // Sends the statement without the client, so that the body can be seen before any key is
  // renamed.
  net::Request raw{"POST", atp_client::endpoint(conn), {{"Content-Type", "application/sql"}},
                   std::pair{conn.username, conn.password}, std::string(sql), false};
  auto sent = net::send(raw);
  ASSERT_TRUE(sent) << sent.error().message;
  // Confirms that the answer really repeats the key; otherwise the id_1 below would prove nothing
  // about the renaming.
  EXPECT_NE(sent->body.find(R"("items":[{"id":1,"id":2}])"), std::string::npos) << sent->body;
  auto r = atp_client::run(conn, sql, {});
  ASSERT_TRUE(r) << r.error();
  // The column list keeps both names as the metadata gives them; the suffix shows up in the row
  // keys.
  EXPECT_EQ(r->columns, (std::vector<std::string>{"id", "id"}));
  ASSERT_EQ(query::row_count(r->rows), 1u);
  EXPECT_EQ(query::row_json(r->rows, 0).dump(), R"({"id":1,"id_1":2})");
}

// Tells whether page_sql may wrap a statement as a subquery: it must be a single query, begin with
// select, with or an opening parenthesis once leading comments are skipped, and not end in a for
// update clause.
TEST(AtpClient, Pageable) {
  struct Case {
    const char* sql;
    bool pageable;
  };
  const Case cases[] = {
      {"select ';' from dual", true},
      {"-- note; here\nselect 1 from dual", true},
      {"/* a; b */ with t as (select 1 x from dual) select * from t", true},
      {"(select 1 from dual)", true},
      {"select 1 from dual;;", true},
      {"SELECT 'it''s; fine' FROM dual", true},
      {"select \"a;b\" from t", true},
      {"/**/select 1 from dual", true},
      {"select 1 from dual; select 2 from dual", false},
      {"select 1 from dual; ;", false},
      {"update emp set sal = 1", false},
      {"select * from emp for update", false},
      {"SELECT * FROM emp FOR UPDATE NOWAIT", false},
      {"select * from emp for update of sal", false},
      {"select * from emp for update\u00a0", false},
      {"select * from emp for update;\u3000", false},
      {"", false},
      {" ; ", false},
      {"selectx 1", false},
      {"values (1)", false},
      {"begin null; end;", false},
      {"/*/ select 1", false},
      {"select 'open;", true},
      {"-- only a comment", false},
  };
  for (const auto& c : cases) EXPECT_EQ(atp_client::pageable(c.sql), c.pageable) << c.sql;
}

// The input is trimmed and upper-cased first and checked against the allowed characters
// afterwards; an empty name is refused.
TEST(AtpClient, Identifier) {
  const std::string msg = " is not a plain Oracle name (letters, digits, _ $ # and % as a wildcard)";
  struct Case {
    std::string in;
    std::expected<std::string, std::string> out;
  };
  // The order matters for ß, which upper-cases to SS and therefore passes as STRASSE, while É
  // remains outside the plain letters. The error quotes the input as it was given, escaped,
  // including the newline that trimming would remove. The literal is split before "e" because a
  // hex escape would otherwise take that letter as another digit.
  const Case cases[] = {
      {" emp_1 ", "EMP_1"},
      {"\u00a0emp_1\u2003", "EMP_1"},
      {"%", "%"},
      {"sys$x#%", "SYS$X#%"},
      {"", std::unexpected("\"\"" + msg)},
      {"a b", std::unexpected("\"a b\"" + msg)},
      {"a.b", std::unexpected("\"a.b\"" + msg)},
      {"x\"y\\z\n", std::unexpected("\"x\\\"y\\\\z\\n\"" + msg)},
      {"stra\xc3\x9f" "e", "STRASSE"},
      {"\xc3\xa9t\xc3\xa9", std::unexpected("\"\xc3\xa9t\xc3\xa9\"" + msg)},
  };
  for (const auto& c : cases) {
    auto r = atp_client::identifier(c.in);
    EXPECT_EQ(r.has_value(), c.out.has_value()) << c.in;
    EXPECT_EQ(r ? *r : r.error(), c.out ? *c.out : c.out.error()) << c.in;
  }
}

// The limit counts bytes and excludes the ellipsis. "héllo" has 6 bytes with the é in the second
// and third, so a limit of 2 falls back to "h", 3 keeps the é, and 6 returns the text unchanged.
TEST(AtpClient, Truncate) {
  EXPECT_EQ(atp_client::truncate("h\xc3\xa9llo", 2), "h…");
  EXPECT_EQ(atp_client::truncate("h\xc3\xa9llo", 0), "…");
  EXPECT_EQ(atp_client::truncate("h\xc3\xa9llo", 6), "h\xc3\xa9llo");
  EXPECT_EQ(atp_client::truncate("h\xc3\xa9llo", 3), "h\xc3\xa9…");
}

// GoogleTest builds a new fixture for each test, so every test starts with 50 numbered rows and an
// empty-handed server of its own, whatever another test inserted.
class AtpQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ords.exec("create table nums (n INTEGER, label VARCHAR2(20))");
    std::string insert = "insert into nums values ";
    for (int i = 1; i <= 50; ++i) insert += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", 'row " +
                                           std::to_string(i) + "')";
    ords.exec(insert);
  }
  bwfake::OrdsServer ords;
};

// run_query fetches one row beyond the page and does not return it, so its arrival can signal a
// further page without a separate count.
TEST_F(AtpQuery, PagesAskForOneRowMore) {
  auto conn = atp(ords);
  struct Case {
    std::int64_t offset, page_size;
    std::uint32_t max_rows;
    std::string fetch;  // the paging clause sent
    std::size_t rows;
    // The page size actually applied, which a caller compares with the row count: fewer rows than
    // this means the last page.
    std::uint32_t max_rows_out;
    const char* first;  // n of the first row
  };
  // Page size -1 means max_rows; other values are held between 1 and max_rows, and max_rows itself
  // counts as at least 1. So 500 becomes 20, while 0 and -7 become 1 and fetch 2 rows. At offset
  // 40 just 10 of the 50 rows are left, and 10 against a limit of 20 marks the end.
  const Case cases[] = {
      {0, -1, 20, "offset 0 rows fetch next 21 rows only", 20, 20, "1"},
      {20, 20, 20, "offset 20 rows fetch next 21 rows only", 20, 20, "21"},
      {40, 20, 20, "offset 40 rows fetch next 21 rows only", 10, 20, "41"},
      {0, 0, 20, "offset 0 rows fetch next 2 rows only", 1, 1, "1"},
      {0, 500, 20, "offset 0 rows fetch next 21 rows only", 20, 20, "1"},
      {5, -1, 0, "offset 5 rows fetch next 2 rows only", 1, 1, "6"},
      {0, -7, 3, "offset 0 rows fetch next 2 rows only", 1, 1, "1"},
  };
  for (const auto& c : cases) {
    // Clears the log so that entry 0 is the request of this case.
    ords.clear_requests();
    auto r = atp_client::run_query(conn, "select n, label from nums order by n;", {}, c.offset, c.page_size, c.max_rows);
    ASSERT_TRUE(r) << r.error();
    auto log = ords.requests();
    ASSERT_EQ(log.size(), 1u);
    // The semicolon typed after "order by n" must be gone from inside the parentheses and return
    // once, after the paging clause.
    EXPECT_EQ(log[0].body, "select * from (select n, label from nums order by n) " + c.fetch + ";");
    EXPECT_EQ(r->rowCount, c.rows) << c.fetch;
    EXPECT_EQ(query::row_count(r->rows), c.rows) << c.fetch;
    EXPECT_EQ(r->maxRows, c.max_rows_out) << c.fetch;
    EXPECT_EQ(r->columns, (std::vector<std::string>{"n", "label"}));
    ASSERT_FALSE((query::row_count(r->rows) == 0));
    EXPECT_EQ(query::row_json(r->rows, 0)["n"], c.first);
  }
}

TEST_F(AtpQuery, ResultShapeAndBinds) {
  auto conn = atp(ords);
  auto r = atp_client::run_query(conn, "select n, label, null as gap from nums where n = :n", {{"n", "7", "NUMBER", {}}},
                                 0, -1, 20);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->rowCount, 1u);
  // Row keys follow the column order of the query, not the alphabet. Numbers arrive as text, and a
  // null column stays present as null.
  EXPECT_EQ(bwjson::write(*r)["rows"][0].dump(), R"({"n":"7","label":"row 7","gap":null})");
  EXPECT_EQ(r->columnMeta[0].family, "number");
  EXPECT_EQ(r->columnMeta[1].typeLabel, "VARCHAR2(20)");
  // Wrapping leaves :n inside the inner query, where the bind still finds it by name.
  EXPECT_EQ(sent_json(ords.requests().at(0))["statementText"],
            "select * from (select n, label, null as gap from nums where n = :n) offset 0 rows fetch next 21 "
            "rows only;");
}

TEST_F(AtpQuery, StatementsThatCannotBePaged) {
  auto conn = atp(ords);
  // A statement that cannot be wrapped has no second page. Sending it again for offset 20 would
  // insert the row another time, so the call fails before a request is made, as the empty log
  // confirms.
  auto second = atp_client::run_query(conn, "insert into nums values (99, 'x')", {}, 20, 20, 20);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "This statement can't be paged — only a query can be asked for a second page.");
  EXPECT_TRUE(ords.requests().empty());

  auto first = atp_client::run_query(conn, "insert into nums values (99, 'x')", {}, 0, -1, 20);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->rowCount, 0u);
  EXPECT_EQ(first->maxRows, 20u);
  ASSERT_EQ(ords.requests().size(), 1u);
  // For the first page the statement goes out unwrapped, exactly once.
  EXPECT_EQ(ords.requests()[0].body, "insert into nums values (99, 'x');");

  auto refused = atp_client::run_query(conn, "select * from missing_table", {}, 0, -1, 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "?: ORA-00942: table or view does not exist");
}

// A server may return fewer rows than asked for because of its own cap, and a short batch must not
// be mistaken for the end of the data.
TEST(AtpQueryCapped, ServerCapNeverReadsAsTheLastPage) {
  bwfake::OrdsServer ords({.row_cap = 8});
  ords.exec("create table t (n INTEGER)");
  std::string insert = "insert into t values ";
  for (int i = 1; i <= 30; ++i) insert += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ")";
  ords.exec(insert);
  auto conn = atp(ords);

  auto r = atp_client::run_query(conn, "select n from t order by n", {}, 0, -1, 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rowCount, 20u);
  EXPECT_EQ(r->maxRows, 20u);
  EXPECT_EQ(query::row_json(r->rows, query::row_count(r->rows) - 1)["n"], "20");
  auto log = ords.requests();
  // The page needs 21 rows at 8 per answer: 8 arrive, 13 are missing from offset 8, then 5 from
  // offset 16. The total of 21 is cut to the 20 returned.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, "select * from (select n from t order by n) offset 0 rows fetch next 21 rows only;");
  EXPECT_EQ(log[1].body, "select * from (select n from t order by n) offset 8 rows fetch next 13 rows only;");
  EXPECT_EQ(log[2].body, "select * from (select n from t order by n) offset 16 rows fetch next 5 rows only;");

  // A statement that cannot be wrapped keeps what arrived and does not claim to be complete.
  ords.clear_requests();
  auto whole = atp_client::run_query(conn, "values (1), (2), (3), (4), (5), (6), (7), (8), (9), (10)", {}, 0, -1, 20);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->rowCount, 8u);
  // Eight rows against a limit of 20 would look like a complete result, although the statement
  // yields ten. The reported limit must therefore drop to the row count or below.
  EXPECT_GE(whole->rowCount, whole->maxRows);
  EXPECT_EQ(ords.requests().size(), 1u);
}

// Covers numbers too long for a double, and rows that do not match the metadata.
TEST(AtpQueryAnswer, ExactNumbersAndUndescribedColumns) {
  bwfake::OrdsServer ords;
  ords.exec("create table big (n NUMBER TEXT, f NUMBER)");
  // The long values are inserted as quoted text to spare their digits; the column is still
  // reported in the number family further down.
  ords.exec("insert into big values ('12345678901234567890123', 0.5), ('-0.000000000000000000001', 2)");
  auto conn = atp(ords);
  auto r = atp_client::run_query(conn, "select n, f from big", {}, 0, -1, 20);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->rowCount, 2u);
  EXPECT_EQ(query::row_json(r->rows, 0)["n"], "12345678901234567890123");
  EXPECT_EQ(query::row_json(r->rows, 1)["n"], "-0.000000000000000000001");
  EXPECT_EQ(query::row_json(r->rows, 0)["f"], "0.5");
  EXPECT_EQ(r->columnMeta[0].family, "number");

  // Describes a alone, while the rows add zeta and extra, leave keys out, and end with an entry
  // that is no object.
  ords.reply_with(bwfake::Response::json(
      200, R"({"items":[{"resultSet":{"metadata":[{"columnName":"A","jsonColumnName":"a","columnTypeName":"NUMBER"}],)"
           R"("items":[{"a":1},{"a":2,"zeta":"z","extra":[1]},{"a":3,"zeta":null},"oops"],"hasMore":false}}]})"));
  auto odd = atp_client::run_query(conn, "select a from x", {}, 0, -1, 20);
  ASSERT_TRUE(odd) << odd.error();
  // Keys without a description follow the described columns in sorted order, so extra precedes
  // zeta although zeta came first in the row. Their type label is UNKNOWN.
  EXPECT_EQ(odd->columns, (std::vector<std::string>{"a", "extra", "zeta"}));
  EXPECT_EQ(odd->columnMeta[1].typeLabel, "UNKNOWN");
  EXPECT_EQ(odd->rowCount, 4u);
  // Every row is filled out to all three columns with null. The "oops" entry still counts as a
  // row, made entirely of nulls, and the array [1] becomes the text "[1]".
  EXPECT_EQ(bwjson::write(*odd)["rows"].dump(),
            R"([{"a":"1","extra":null,"zeta":null},{"a":"2","extra":"[1]","zeta":"z"},)"
            R"({"a":"3","extra":null,"zeta":null},{"a":null,"extra":null,"zeta":null}])");
}

}  // namespace

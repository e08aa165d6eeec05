/*
 * Exercises the MCP server's tool layer through direct calls, with no server running. The first
 * half feeds tables of inputs to free functions, namely the read-only SQL check, the argument
 * readers, the error mapping, the id maker and the tool definitions, and mostly compares exact
 * text, so rewording a message fails here. The second half runs tools::call on a Direct context:
 * the scripted backend supplies connections and rows and records the calls made to it, while the
 * shared state holds connection statuses and open cursors, each under its own mutex. A query gets
 * through only for a connection that the backend lists and whose status is "connected".
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>

#include "mcp_fixture.hpp"

namespace {

using nlohmann::json;

// Each row fills exactly one of cleaned and refusal. The loop branches on cleaned alone, so a row
// with a null cleaned must carry a refusal text to compare with.
struct SqlCase {
  const char* sql;
  const char* cleaned;  // nullptr: refused
  const char* refusal;  // the refusal message when refused
};

TEST(ReadOnlyCheck, CleansOrRefusesEachText) {
  // Both strings must outlive the table, because its rows keep only their c_str() pointers.
  const std::string one = "only one statement per call — remove the extra `;`";
  const std::string slash = "only one statement per call — remove the `/` line";
  // Rows that break two rules fix the order of the checks. The entity in "a &lt; 2" is reported
  // although its semicolon also splits the text, and "begin null; end" is refused for the
  // semicolon, not for starting with BEGIN. Entities are found inside literals too, and
  // '&amp;&gt;' names &gt; although &amp; stands first. In q'[a']' ; delete from t --' a scanner
  // that knew only plain quotes would end the literal after the a, open a new one at the next
  // quote and so hide the semicolon.
  const SqlCase cases[] = {
      {"select 1 -- note", "select 1", nullptr},
      {"select 1 -- note\nfrom dual", "select 1 \nfrom dual", nullptr},
      {"select/* c */1 from dual", "select 1 from dual", nullptr},
      {"select '--x' as a from dual", "select '--x' as a from dual", nullptr},
      {"select ';' from dual", "select ';' from dual", nullptr},
      {"select 1 from dual; select 2 from dual", nullptr, one.c_str()},
      {"select 1 from dual ;  \n ", "select 1 from dual", nullptr},
      {"select 1;;", "select 1;", nullptr},
      {"-- only\n/* comments */", nullptr, "the SQL is empty"},
      {"( ( ) )", nullptr, "the SQL is empty"},
      {" ; ", nullptr, "the SQL is empty"},
      {"(select 1 from dual)", "(select 1 from dual)", nullptr},
      {"with x as (select 1 from dual) select * from x", "with x as (select 1 from dual) select * from x", nullptr},
      {"Select*from dual", nullptr, "only SELECT (or WITH … SELECT) statements are allowed; this one starts with SELECT*FROM"},
      {"update t set a = 1", nullptr, "only SELECT (or WITH … SELECT) statements are allowed; this one starts with UPDATE"},
      {"begin null; end", nullptr, one.c_str()},
      {"select 1 from dual where a &lt; 2", nullptr,
       "the SQL contains the HTML/XML entity `&lt;`; write the character itself (<, >, &, quotes) — the SQL is sent as-is, not as markup"},
      {"select '&amp;&gt;' from dual", nullptr,
       "the SQL contains the HTML/XML entity `&gt;`; write the character itself (<, >, &, quotes) — the SQL is sent as-is, not as markup"},
      {"select 1 from dual where a &LT; 2", nullptr, one.c_str()},  // past the entity rule, stopped by its ;
      {"select 1 from dual where a &LT 2", "select 1 from dual where a &LT 2", nullptr},
      {"select 'abc; -- x", "select 'abc; -- x", nullptr},
      // A semicolon inside a literal that is never closed belongs to it: it stays, so the check is idempotent.
      {"select 'abc;", "select 'abc;", nullptr},
      {"select q'[a; ;", "select q'[a; ;", nullptr},
      {"select 'a' || 'b;", "select 'a' || 'b;", nullptr},
      {"select 'a';", "select 'a'", nullptr},
      {"select a-b, c/d from t", "select a-b, c/d from t", nullptr},
      {"select 1 /* never closed", "select 1", nullptr},
      // q-quoted literals are literals: their quotes do not open runs that hide what follows.
      {"select q'[it's]' from dual", "select q'[it's]' from dual", nullptr},
      {"select q'[a']' ; delete from t --'", nullptr, one.c_str()},
      {"select nq'{x'}' from dual; drop table t", nullptr, one.c_str()},
      {"select Q'!a;b!' from dual", "select Q'!a;b!' from dual", nullptr},
      {"select aq'x' from dual", "select aq'x' from dual", nullptr},
      // A line of its own holding "/" runs what came before it in Oracle's tools.
      {"select 1 from dual\n/\nselect 2 from dual", nullptr, slash.c_str()},
      {"select 1 from dual\n  /  ", nullptr, slash.c_str()},
      {"select 1 from dual /* x */\n/", nullptr, slash.c_str()},
      {"select '\n/\n' from dual", "select '\n/\n' from dual", nullptr},
      {"select 4\n/2 from dual", "select 4\n/2 from dual", nullptr},
      {"select 1 from dual\n/;;", nullptr, slash.c_str()},
      {"select 1 from dual\n/ ;", nullptr, slash.c_str()},
      // FOR UPDATE locks rows.
      {"select * from t for update", nullptr, "SELECT … FOR UPDATE locks rows; only plain queries are allowed"},
      {"select * from t For/* */Update nowait", nullptr, "SELECT … FOR UPDATE locks rows; only plain queries are allowed"},
      {"select 'for update' from t", "select 'for update' from t", nullptr},
      {"select for_update from t", "select for_update from t", nullptr},
  };
  for (const auto& c : cases) {
    auto r = tools::read_only_check(c.sql);
    if (c.cleaned) {
      // gtest evaluates the streamed text only when the assertion fails, so r.error() is not
      // touched on a result that holds a value. The same goes for *r in the other branch.
      ASSERT_TRUE(r) << c.sql << " -> " << r.error();
      EXPECT_EQ(*r, c.cleaned) << c.sql;
    } else {
      ASSERT_FALSE(r) << c.sql << " -> " << *r;
      EXPECT_EQ(r.error(), c.refusal) << c.sql;
    }
  }
}

// Covers the readers that turn a tool's JSON arguments into typed values. The wording is compared
// exactly, and each fault of an integer must also carry the code invalid_arguments.
TEST(ArgumentReaders, GiveTheSameWordsForTheSameFaults) {
  struct IntCase {
    const char* args;
    std::uint32_t value;
    const char* error;
  };
  // A missing or null argument gives the default, 200. A value above the maximum is lowered and
  // not refused, so 6000 becomes 5000. Numbers that are no positive integer get one message and
  // values that are no number get another; 5.0 is refused although it is whole, since the JSON
  // type decides.
  const IntCase ints[] = {
      {R"({})", 200, nullptr},
      {R"({"max_rows":null})", 200, nullptr},
      {R"({"max_rows":7})", 7, nullptr},
      {R"({"max_rows":6000})", 5000, nullptr},
      {R"({"max_rows":0})", 0, "`max_rows` must be a positive integer"},
      {R"({"max_rows":-5})", 0, "`max_rows` must be a positive integer"},
      {R"({"max_rows":2.5})", 0, "`max_rows` must be a positive integer"},
      {R"({"max_rows":5.0})", 0, "`max_rows` must be a positive integer"},
      {R"({"max_rows":"10"})", 0, "`max_rows` must be an integer"},
      {R"({"max_rows":[1]})", 0, "`max_rows` must be an integer"},
  };
  for (const auto& c : ints) {
    auto r = tools::int_arg(json::parse(c.args), "max_rows", 200, 5000);
    if (c.error) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().code, "invalid_arguments");
    } else {
      ASSERT_TRUE(r) << c.args;
      EXPECT_EQ(*r, c.value) << c.args;
    }
  }

  struct StrCase {
    const char* args;
    const char* error;
  };
  const StrCase strs[] = {{R"({})", "`sql` is required"},
                          {R"({"sql":null})", "`sql` must be a string"},
                          {R"({"sql":3})", "`sql` must be a string"},
                          {R"({"sql":" \t\u00a0\u3000"})", "`sql` must not be empty"}};
  for (const auto& c : strs) EXPECT_EQ(tools::str_arg(json::parse(c.args), "sql").error().message, c.error) << c.args;
  // Blanks matter only to the emptiness test; accepted text is returned with its outer spaces
  // intact.
  EXPECT_EQ(*tools::str_arg(json{{"sql", "  select 1  "}}, "sql"), "  select 1  ");
  // The optional reader reports no fault: a blank string or a value of the wrong type counts as
  // not given.
  EXPECT_FALSE(tools::opt_str_arg(json{{"x", "   "}}, "x"));
  EXPECT_FALSE(tools::opt_str_arg(json{{"x", 1}}, "x"));
  EXPECT_EQ(*tools::opt_str_arg(json{{"x", " a "}}, "x"), " a ");

  // All leading colons are removed from a bind's name, so ":::" ends up with an empty one. Scalars
  // become text: 2 gives "2", true gives "true" and null gives "". Names are stripped after the
  // keys are ordered, which is why c comes before a in the result.
  auto binds = tools::binds_from(json::parse(R"({"binds":{"b":2,":a":true,"::c":null,":::":"s"}})"));
  ASSERT_TRUE(binds);
  ASSERT_EQ(binds->size(), 4u);
  // Sorted by the keys as sent: ":::" < "::c" < ":a" < "b".
  EXPECT_EQ((*binds)[0].name, "");
  EXPECT_EQ((*binds)[0].value, "s");
  EXPECT_EQ((*binds)[1].name, "c");
  EXPECT_EQ((*binds)[1].value, "");
  EXPECT_EQ((*binds)[2].name, "a");
  EXPECT_EQ((*binds)[2].value, "true");
  EXPECT_EQ((*binds)[3].name, "b");
  EXPECT_EQ((*binds)[3].value, "2");
  // Even the bind sent as a number or a boolean is passed on as STRING with no format, so any
  // conversion is left to the SQL.
  for (const auto& p : *binds) {
    EXPECT_EQ(p.paramType, "STRING");
    EXPECT_FALSE(p.format);
  }
  // An explicit null is refused, while leaving binds out altogether gives an empty list, as the
  // last check of this test shows.
  EXPECT_EQ(tools::binds_from(json::parse(R"({"binds":null})")).error().message,
            "`binds` must be an object of name → string");
  EXPECT_EQ(tools::binds_from(json::parse(R"({"binds":{"x":[1]}})")).error().message,
            "bind `x` must be a scalar, given as a string");
  EXPECT_TRUE(tools::binds_from(json::object())->empty());
}

// The status follows from the code alone, and a code without an entry of its own falls back to
// 400, as "anything" does.
TEST(ToolErrors, MapCodesToStatuses) {
  const std::pair<const char*, unsigned> statuses[] = {
      {"invalid_arguments", 400}, {"unknown_tool", 404}, {"unknown_cursor", 404}, {"not_confirmed", 409},
      {"no_metadata", 409},       {"internal", 500},     {"io_error", 500},       {"query_failed", 502},
      {"bip_failed", 502},        {"bad_response", 502}, {"path_not_allowed", 403}, {"oic_failed", 400},
      {"atp_failed", 400},        {"write_failed", 400}, {"anything", 400}};
  for (const auto& [code, status] : statuses)
    EXPECT_EQ(tools::ToolError::coded(code, "m").http_status(), status) << code;

  // make fills in the code invalid_arguments. The hint key is left out until a hint is set, and it
  // then lands between error and message because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(tools::ToolError::make("m").to_json().dump(), R"({"error":"invalid_arguments","message":"m"})");
  EXPECT_EQ(tools::ToolError::make("m").with_hint("h").to_json().dump(),
            R"({"error":"invalid_arguments","hint":"h","message":"m"})");
}

// Ids come from random bytes drawn for many ids at once: they stay distinct across refills, and a forked child
// does not repeat the ids its parent makes next.
TEST(Ids, AreVersion4AndNeverRepeatAcrossRefillsOrAFork) {
  // A version 4 UUID without hyphens: 12 hex digits, the version digit 4, 3 more digits, a variant
  // digit from 8 to b and 15 more, which makes 12 + 1 + 3 + 1 + 15 = 32 characters.
  const std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto id = tools::uuid_simple();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The fork comes after the parent has drawn ids, so the child starts with a copy of whatever
  // random bytes are still unused. Unless the id maker notices the fork, both processes would make
  // the same next id.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto id = tools::uuid_simple();
    auto written = write(fds[1], id.data(), id.size());
    // _exit ends the child at once, so it neither goes on to run the remaining tests nor flushes
    // output buffers copied from the parent.
    _exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  // The parent must close its own write end before reading. Otherwise a child that died without
  // writing would leave read waiting forever instead of returning 0.
  close(fds[1]);
  std::string from_child(32, '\0');
  // One read is enough, since POSIX makes a pipe write as short as 32 bytes atomic.
  auto got = read(fds[0], from_child.data(), from_child.size());
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 32);
  // This id is the parent's first since the fork, the very one that a copied pool would make equal
  // to the child's. The check against seen covers the ids made before the fork.
  EXPECT_NE(from_child, tools::uuid_simple());
  EXPECT_FALSE(seen.contains(from_child));
}

// The first eight definitions are fixed in name and order, and the checks below rely on those
// positions: 1 is run_sql, 2 fetch_rows, 3 search_tables, 5 create_connection and 6
// update_connection. Further tools may follow them, but need a unique name and an object as their
// example.
TEST(Catalogue, ListsTheDataAndConnectionToolsWithTheirSchemas) {
  auto defs = tools::definitions();
  const char* names[] = {"list_connections", "run_sql",           "fetch_rows",        "search_tables",
                         "describe_table",   "create_connection", "update_connection", "delete_connection"};
  ASSERT_GE(defs.size(), 8u);
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (i < 8) {
      EXPECT_EQ(defs[i].name, names[i]);
    }
    EXPECT_TRUE(seen.insert(defs[i].name).second) << defs[i].name;
    EXPECT_TRUE(defs[i].example.is_object());
  }
  // dump writes object keys in sorted order, so the expected texts are alphabetical whatever order
  // the schema was built in.
  EXPECT_EQ(defs[0].input_schema.dump(), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(defs[2].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"cursor":{"type":"string"}},"required":["cursor"],"type":"object"})");
  EXPECT_EQ(defs[1].input_schema["required"].dump(), R"(["connection","sql"])");
  EXPECT_EQ(defs[1].input_schema["properties"]["max_rows"].dump(),
            R"({"default":200,"maximum":5000,"minimum":1,"type":"integer"})");
  EXPECT_EQ(defs[1].input_schema["properties"]["binds"]["additionalProperties"].dump(), R"({"type":"string"})");
  EXPECT_EQ(defs[3].input_schema["properties"]["limit"].dump(),
            R"({"default":25,"maximum":200,"minimum":1,"type":"integer"})");
  EXPECT_EQ(defs[5].input_schema["properties"]["kind"]["default"], "fusion");
  // An update advertises no default for kind or auth, since a default would read as if leaving the
  // field out set it to that value.
  EXPECT_FALSE(defs[6].input_schema["properties"]["kind"].contains("default"));
  EXPECT_FALSE(defs[6].input_schema["properties"]["auth"].contains("default"));
  EXPECT_EQ(defs[2].example["cursor"], "cur_6f1c…");
  EXPECT_TRUE(defs[1].description.starts_with("Run one read-only SQL statement (SELECT or WITH ... SELECT)"));
  EXPECT_NE(defs[1].description.find("— cast on your side"), std::string_view::npos);
  // Counts the single properties that carry additionalProperties, not the schemas' own top-level
  // key. The only one is binds, whose names are open but whose values must be strings.
  int additional = 0;
  for (std::size_t i = 0; i < 8; ++i)
    for (const auto& [k, p] : defs[i].input_schema["properties"].items()) additional += p.contains("additionalProperties");
  EXPECT_EQ(additional, 1);
}

// A request context around a scripted backend, without a server.
struct Direct {
  std::shared_ptr<mcptest::FakeBackend> backend = std::make_shared<mcptest::FakeBackend>();
  std::shared_ptr<mcp_server::Shared> shared = std::make_shared<mcp_server::Shared>();
  // Members are initialised in the order they are declared, so backend and shared must stay above
  // ctx. All three hold the same objects, which lets a test change connections, rows, statuses or
  // cursors after the context is built.
  mcp_server::Ctx ctx{backend, std::make_shared<const std::string>(mcptest::kToken), shared};

  // Puts a connection into the state the gate asks for. The status is keyed by the connection's
  // id, not its nickname.
  void confirm(const std::string& id) {
    std::lock_guard lock(shared->statuses_mutex);
    shared->statuses[id] = "connected";
  }
};

// Fixes the order of refusals: first the shape of the arguments, then the tool's name, then the
// tool's own checks. That is why no_such_tool called with an array hears about the array.
TEST(Dispatcher, RefusesBadArgumentsBeforeNamesAndListsEveryToolForAnUnknownOne) {
  Direct d;
  std::string all;
  // Joins the names in catalogue order with ", " between them, just as the hint for an unknown
  // tool must list them.
  for (const auto& def : tools::definitions()) all += (all.empty() ? "" : ", ") + std::string(def.name);
  ASSERT_TRUE(all.starts_with("list_connections, run_sql, fetch_rows, ")) << all;
  struct Case {
    const char* name;
    json args;
    const char* code;
    std::string message;
    std::optional<std::string> hint;
  };
  // The name in the message is escaped, so the quotes, tab and newline of the fifth row appear as
  // backslash sequences and the message stays on one line. Tool names are also case-sensitive:
  // RUN_SQL is unknown.
  const Case cases[] = {
      {"no_such_tool", json::array(), "invalid_arguments", "arguments must be a JSON object", std::nullopt},
      {"run_sql", "select 1", "invalid_arguments", "arguments must be a JSON object", std::nullopt},
      {"run_sql", 3, "invalid_arguments", "arguments must be a JSON object", std::nullopt},
      {"RUN_SQL", nullptr, "unknown_tool", "no tool named \"RUN_SQL\"", "available: " + all},
      {"say \"hi\"\t\n", json::object(), "unknown_tool", "no tool named \"say \\\"hi\\\"\\t\\n\"", "available: " + all},
      // Null arguments are an empty object: the tool's own first check answers.
      {"run_sql", nullptr, "invalid_arguments", "`connection` is required", std::nullopt},
      {"fetch_rows", nullptr, "invalid_arguments", "`cursor` is required", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = tools::call(d.ctx, c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().hint, c.hint) << c.name;
  }
  // None of these refusals may reach the backend, neither as a query nor as an event.
  EXPECT_TRUE(d.backend->calls().empty());
  EXPECT_TRUE(d.backend->events().empty());
}

// Follows a connection name through the gate: find it by id or nickname ignoring case, then check
// that its data role is on, then its status. Nothing is confirmed here, so each connection that
// gets as far as the last step has the status "unknown".
TEST(Gate, TakesTheFirstSavedMatchAndChecksTheRoleBeforeTheStatus) {
  Direct d;
  struct Case {
    std::vector<mcp_server::Connection> conns;
    std::string name;
    const char* code;
    const char* message;
    const char* hint;
  };
  using mcptest::connection;
  const char* confirm_hint =
      "the user must confirm it in the Brindlewick window (click it, or log in for SSO); it cannot be confirmed from here";
  const Case cases[] = {
      // The first connection matches by id, the second by nickname: saved order decides.
      {{connection("shared", "First"), connection("id-2", "SHARED")}, "shared", "not_confirmed",
       "connection \"First\" has status \"unknown\"; only `connected` connections accept calls", confirm_hint},
      {{connection("id-1", "vxr")}, "VXR", "not_confirmed",
       "connection \"vxr\" has status \"unknown\"; only `connected` connections accept calls", confirm_hint},
      // Neither confirmed nor exposed for data: the role is reported.
      {{connection("id-1", "Reports", false, true)}, "reports", "role_not_enabled",
       "connection \"Reports\" is not exposed for data",
       "the user can switch the role on in Brindlewick, Connections, Edit"},
      {{connection("id-1", "Hidden", false, false)}, "Hidden", "unknown_connection",
       "no connection named \"Hidden\" is exposed", "call list_connections; exposed: "},
      {{}, "x\u0301", "unknown_connection", "no connection named \"x\\u{301}\" is exposed",
       "call list_connections; exposed: "},
  };
  for (const auto& c : cases) {
    d.backend->conns = c.conns;
    auto r = tools::call(d.ctx, "run_sql", json{{"connection", c.name}, {"sql", "select 1 from dual"}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().hint, c.hint) << c.name;
  }
  EXPECT_TRUE(d.backend->calls().empty());
}

// The JSON parser stores a positive whole number as unsigned, while a json value built from an int
// is signed. The integer reader has to take both kinds and still refuse zero and negatives.
TEST(Dispatcher, TakesWholeNumbersBuiltInTheProgram) {
  Direct d;
  d.backend->conns = {mcptest::connection("id-1", "VXR")};
  d.confirm("id-1");
  d.backend->rows = 5;
  // Positive whole numbers made in C++ are signed JSON integers.
  auto r = tools::call(d.ctx, "run_sql", json{{"connection", "VXR"}, {"sql", "select 1 from dual"}, {"max_rows", 2}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["row_count"], 2);
  // The backend is asked for 3 rows when max_rows is 2, one more than the answer holds.
  EXPECT_EQ(d.backend->calls().at(0).page_size, 3);
  for (const json& bad : {json(0), json(-5)}) {
    auto refused = tools::call(d.ctx, "run_sql", json{{"connection", "VXR"}, {"sql", "select 1"}, {"max_rows", bad}});
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_EQ(refused.error().message, "`max_rows` must be a positive integer") << bad.dump();
  }
}

// Tests both sides of the 15-minute limit by moving last_used back by hand, so there is nothing to
// wait for.
TEST(Cursors, AnUseAt899SecondsRenewsTheCursorAnd900SecondsEndIt) {
  Direct d;
  d.backend->conns = {mcptest::connection("id-1", "VXR")};
  d.confirm("id-1");
  d.backend->rows = 10;
  // With 10 rows and 2 for each answer, rows are left over, so both queries return a cursor.
  std::string ids[2];
  for (auto& id : ids) {
    auto r = tools::call(d.ctx, "run_sql", json{{"connection", "VXR"}, {"sql", "select 1 from dual"}, {"max_rows", 2}});
    ASSERT_TRUE(r) << r.error().message;
    id = (*r)["cursor"].get<std::string>();
  }
  // Taken before the fetch, so a last_used at or after it can only come from a renewal. Cursor 0
  // is one second short of its end, so the fetch has to start within that second.
  auto now = std::chrono::steady_clock::now();
  {
    // The inner block releases the mutex before tools::call runs, because the fetch works on this
    // same map.
    std::lock_guard lock(d.shared->cursors_mutex);
    d.shared->cursors.at(ids[0]).last_used = now - std::chrono::seconds(899);
    d.shared->cursors.at(ids[1]).last_used = now - std::chrono::seconds(900);
  }
  auto kept = tools::call(d.ctx, "fetch_rows", json{{"cursor", ids[0]}});
  ASSERT_TRUE(kept) << kept.error().message;
  // The first answer held rows 0 and 1, so the fetch goes on at offset 2.
  EXPECT_EQ((*kept)["offset"], 2);
  {
    std::lock_guard lock(d.shared->cursors_mutex);
    ASSERT_TRUE(d.shared->cursors.contains(ids[0]));
    EXPECT_GE(d.shared->cursors.at(ids[0]).last_used, now);
    // Using one cursor has already removed the other, expired one: the sweep covers the whole map,
    // not just the cursor asked for.
    EXPECT_FALSE(d.shared->cursors.contains(ids[1]));
  }
  auto gone = tools::call(d.ctx, "fetch_rows", json{{"cursor", ids[1]}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "unknown_cursor");
  EXPECT_EQ(gone.error().message, "no open cursor \"" + ids[1] + "\"");
  EXPECT_EQ(gone.error().hint,
            "cursors expire 15 minutes after their last use and when Brindlewick restarts; run the query again");
  EXPECT_EQ(gone.error().http_status(), 404u);
}

// Checks the edge to the millisecond: an idle time of 900 s is dropped and 899.999 s is kept. The
// caller passes the time in, so the result does not hang on how fast the test runs.
TEST(Cursors, PurgeDropsThoseIdleFor900Seconds) {
  auto now = std::chrono::steady_clock::now();
  std::map<std::string, tools::Cursor> cursors;
  cursors["old"].last_used = now - std::chrono::seconds(900);
  cursors["young"].last_used = now - std::chrono::milliseconds(899'999);
  tools::purge_cursors(cursors, now);
  EXPECT_FALSE(cursors.contains("old"));
  EXPECT_TRUE(cursors.contains("young"));
}

}  // namespace

/*
 * Declares the tools for Autonomous Database connections and carries out the SELECT, table search
 * and table description; get_source is registered here too. A handler resolves the connection,
 * checks its arguments, builds one statement and passes it to query. query wraps the call in an
 * Activity and turns both kinds of failure into a ToolError, so handlers only pass errors on and
 * shape the rows into JSON.
 */
#include "mcp_server/tools/atp_tools.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/text.hpp"
#include "mcp_server/backend.hpp"

namespace atp {

namespace {

using tools::prop;
using tools::schema;

constexpr std::string_view kNotReadOnlyHint =
    "atp_run_sql only runs SELECT statements; nothing else is possible through this server";
constexpr std::string_view kSqlErrorHint =
    "the statement reached the database and was rejected by it — check names and syntax";

// The owner named by the `owner` argument, or the connection's own schema.
ToolResult<std::string> owner_of(const json& args, const Connection& c) {
  // The connection's own schema goes through the same check as a given owner, because either one
  // ends up inside quotes in the SQL.
  auto given = tools::opt_str_arg(args, "owner");
  return identifier(given ? *given : c.atpSchema, "owner");
}

}  // namespace

// Pairs each tool's definition with its handler. The names listed as required are those the
// handler reads with str_arg; the others have defaults or may be left out. Each block has its own
// props because schema takes it by move.
std::vector<Tool> table() {
  std::vector<Tool> rows;
  {
    json props = json::object();
    props["connection"] =
        prop("string", "Connection name from list_connections; must carry the `atp` role.");
    props["sql"] = prop("string", "One SELECT statement.");
    // The default and cap are stated as text only; the values that apply are the ones run_sql
    // passes to int_arg, so change both together.
    props["max_rows"] = prop("integer", "Row cap (default 200, max 5000).");
    rows.push_back({ToolDef{
        "atp_run_sql",
        R"d(Run one read-only SELECT against an Autonomous Database connection, over its ORDS endpoint. Rows come back as objects keyed by column name, with ORDS' own JSON types kept — a NUMBER column arrives as a number, not a string, unlike the Fusion run_sql tool. Anything that isn't a single SELECT is refused before it is sent. The connection is scoped to one ORDS schema, so unqualified names resolve there; qualify with an owner (`OTHER_SCHEMA.TABLE`) to read elsewhere, if the credentials allow it.)d",
        schema(std::move(props), {"connection", "sql"}),
        json{{"connection", "VXR ATP"}, {"sql", "select order_id, status from orders where rownum <= 10"}}}, run_sql});
  }
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["pattern"] = prop("string", "e.g. `ORDER%` or `%INVOICE%`.");
    props["owner"] = prop("string", "Schema to search, or `ALL`.");
    // The same numbers, 100 and 500, are passed to int_arg in search_tables.
    props["limit"] = prop("integer", "Default 100, max 500.");
    rows.push_back({ToolDef{
        "atp_search_tables",
        R"d(Find tables on an Autonomous Database connection by name pattern (SQL LIKE, so `%` is the wildcard and matching is case-sensitive upper-case). Returns owner, table name and the optimiser's row estimate. Searches the connection's own schema unless `owner` names another, or `ALL` for every schema the credentials can see.)d",
        schema(std::move(props), {"connection", "pattern"}), json{{"connection", "VXR ATP"}, {"pattern", "%ORDER%"}}}, search_tables});
  }
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["table"] = prop("string");
    props["owner"] = prop("string", "Defaults to the connection's own schema.");
    rows.push_back({ToolDef{
        "atp_describe_table",
        R"d(The columns of one table on an Autonomous Database connection: name, type, length and whether it is nullable, in column order. Use it before writing a query rather than selecting * to find out.)d",
        schema(std::move(props), {"connection", "table"}), json{{"connection", "VXR ATP"}, {"table", "ORDERS"}}}, describe_table});
  }
  {
    json props = json::object();
    props["connection"] =
        prop("string", "Connection name from list_connections; must carry the `atp` role.");
    props["name"] = prop("string", "Object name, e.g. `ZPT_AP_INVOICE_PKG`.");
    props["owner"] = prop("string", "Defaults to the connection's own schema.");
    // Not in the required list: get_source finds the type from the rows themselves and asks for
    // this argument only when a page holds more than one.
    props["type"] = prop(
        "string",
        "PACKAGE (the spec), PACKAGE BODY, PROCEDURE, FUNCTION, TRIGGER, TYPE or TYPE BODY. Omit to get whichever "
        "single kind of source exists under that name; a package with both a spec and a body needs the choice made.");
    props["from_line"] = prop("integer", "First line to return (default 1).");
    // Has to agree with the 500 and 5000 that get_source gives to int_arg.
    props["max_lines"] = prop("integer", "Lines per page (default 500, max 5000).");
    rows.push_back({ToolDef{
        "atp_get_source",
        R"d(Read the PL/SQL source of one package, procedure, function, trigger or type on an Autonomous Database connection, together with its compile errors. This is how you find out why something is broken: `status` says whether the object is VALID or INVALID, and `errors` carries Oracle's own messages with the line and column they point at, which are line numbers in the text this same call returns. Source comes back a page at a time: `from_line` defaults to 1 so the text's line N is line N, and `next_line` is set when there is more. Views and tables have no source; use atp_describe_table for those.)d",
        schema(std::move(props), {"connection", "name"}),
        json{{"connection", "VXR ATP"}, {"name", "ZPT_AP_INVOICE_PKG"}, {"type", "PACKAGE BODY"}}}, get_source});
  }
  return rows;
}

// Puts the argument's name into the error so the caller knows which one to correct. The same check
// serves names and LIKE patterns, which is why % is allowed; where the SQL compares with =, a % is
// an ordinary character.
ToolResult<std::string> identifier(std::string_view text, std::string_view argument) {
  auto name = atp_client::identifier(text);
  if (!name)
    return std::unexpected(ToolError::make(
        fmt::format("`{}` must be a plain Oracle name (letters, digits, _ $ # and % as a wildcard)", argument)));
  return std::move(*name);
}

// The single route to the database for these tools. Success means that the statement ran and the
// rows are usable; callers don't need to look at the result's own error field.
ToolResult<atp_client::SqlResult> query(mcp_server::Backend& backend, std::string_view tool, const Connection& c,
                                        const std::string& sql) {
  // Constructed before the call so that "started" is emitted first and the duration covers the
  // request. Each path below calls finish once.
  tools::Activity activity(backend, tool, c.nickname, sql);
  auto result = backend.run_ords_sql(c, sql);
  // Two levels of failure: here the call itself gave no result and becomes atp_failed. Further
  // down, a result that carries an error means the database refused the statement, which becomes
  // sql_error with a hint about names and syntax.
  if (!result) {
    activity.finish("failed", {{"error", result.error()}});
    return std::unexpected(ToolError::coded("atp_failed", result.error()));
  }
  // Emitted before the result is moved out, while its rows can still be counted. A refused
  // statement is also recorded as "failed", with its message.
  activity.finish(result->error ? "failed" : "finished",
                  {{"rows", query::row_count(result->rows)}, {"error", result->error ? json(*result->error) : json(nullptr)}});
  if (result->error) return std::unexpected(ToolError::coded("sql_error", *result->error, std::string(kSqlErrorHint)));
  return std::move(*result);
}

ToolResult<json> run_sql(const Ctx& ctx, const json& args) {
  auto connection = tools::str_arg(args, "connection");
  if (!connection) return std::unexpected(connection.error());
  auto conn = tools::ready_connection(ctx, *connection, "atp");
  if (!conn) return std::unexpected(conn.error());
  auto sql = tools::str_arg(args, "sql");
  if (!sql) return std::unexpected(sql.error());
  // The text that goes on to the database is the one this check returns, not the raw argument. A
  // refusal ends the call before any activity is recorded.
  auto cleaned = tools::read_only_check(*sql);
  if (!cleaned)
    return std::unexpected(ToolError::coded("not_read_only", cleaned.error(), std::string(kNotReadOnlyHint)));
  auto max_rows = tools::int_arg(args, "max_rows", 200, 5000);
  if (!max_rows) return std::unexpected(max_rows.error());

  // With the default of 200 the page asks for 201 rows, and at the cap of 5000 for 5001.
  const auto wanted = static_cast<std::int64_t>(*max_rows) + 1;  // one row of look-ahead
  auto result = query(*ctx.backend, "atp_run_sql", *conn, atp_client::page_sql(*cleaned, 0, wanted));
  if (!result) return std::unexpected(result.error());
  // Either sign is enough: the look-ahead row arrived, or the answer itself says that rows remain,
  // as it may when it was cut below the number asked for. It is worked out before keep_rows
  // removes the extra row.
  bool has_more = result->has_more || query::row_count(result->rows) > *max_rows;
  query::keep_rows(result->rows, *max_rows);
  json columns = json::array();
  for (const auto& name : result->columns) columns.push_back(name);
  // Counted after trimming, so row_count matches the rows returned and never includes the
  // look-ahead row.
  const auto count = query::row_count(result->rows);
  return json{{"connection", conn->nickname},
              {"schema", conn->atpSchema},
              {"columns", std::move(columns)},
              {"rows", query::rows_json(result->rows)},
              {"row_count", count},
              {"has_more", has_more}};
}

ToolResult<json> search_tables(const Ctx& ctx, const json& args) {
  auto connection = tools::str_arg(args, "connection");
  if (!connection) return std::unexpected(connection.error());
  auto conn = tools::ready_connection(ctx, *connection, "atp");
  if (!conn) return std::unexpected(conn.error());
  auto pattern_arg = tools::str_arg(args, "pattern");
  if (!pattern_arg) return std::unexpected(pattern_arg.error());
  // The pattern is placed in quotes in the LIKE clause, so it passes the same check as a name. An
  // underscore also acts as a wildcard there: ORDER_ITEMS matches ORDERXITEMS too.
  auto pattern = identifier(*pattern_arg, "pattern");
  if (!pattern) return std::unexpected(pattern.error());
  auto limit = tools::int_arg(args, "limit", 100, 500);
  if (!limit) return std::unexpected(limit.error());

  // "ALL" is taken exactly as sent, letter case aside: " ALL " names a schema called ALL.
  std::optional<std::string> owner;
  // Three cases: no owner means the connection's schema, a name means that schema, and "all" in
  // any letter case leaves owner unset, so the filter is empty and the search covers every visible
  // schema.
  auto given = tools::opt_str_arg(args, "owner");
  if (!given || !text::iequals_ascii(*given, "ALL")) {
    auto name = owner_of(args, *conn);
    if (!name) return std::unexpected(name.error());
    owner = std::move(*name);
  }
  std::string filter = owner ? fmt::format("owner = '{}' and ", *owner) : std::string();
  auto sql = fmt::format(
      "select owner, table_name, num_rows from all_tables where {}table_name like '{}' order by owner, table_name "
      "fetch first {} rows only",
      filter, *pattern, *limit);
  // No look-ahead row is fetched here: a count equal to the limit can mean a complete list or one
  // cut at the limit.
  auto result = query(*ctx.backend, "atp_search_tables", *conn, sql);
  if (!result) return std::unexpected(result.error());
  const auto count = query::row_count(result->rows);
  return json{{"connection", conn->nickname},
              {"owner", owner ? *owner : std::string("ALL")},
              {"count", count},
              {"tables", query::rows_json(result->rows)}};
}

ToolResult<json> describe_table(const Ctx& ctx, const json& args) {
  auto connection = tools::str_arg(args, "connection");
  if (!connection) return std::unexpected(connection.error());
  auto conn = tools::ready_connection(ctx, *connection, "atp");
  if (!conn) return std::unexpected(conn.error());
  auto table_arg = tools::str_arg(args, "table");
  if (!table_arg) return std::unexpected(table_arg.error());
  auto table = identifier(*table_arg, "table");
  if (!table) return std::unexpected(table.error());
  auto owner = owner_of(args, *conn);
  if (!owner) return std::unexpected(owner.error());

  // Ordering by column_id gives the columns in table order. The comparison uses =, so a wildcard
  // in the table name is not expanded.
  auto sql = fmt::format(
      "select column_name, data_type, data_length, nullable from all_tab_columns where owner = '{}' and table_name = "
      "'{}' order by column_id",
      *owner, *table);
  auto result = query(*ctx.backend, "atp_describe_table", *conn, sql);
  if (!result) return std::unexpected(result.error());
  // The dictionary view answers an unknown table with no rows, not with an error, so the empty
  // result is turned into unknown_table here. A table that these credentials can't see looks the
  // same, hence the wording "visible to this connection".
  if (query::row_count(result->rows) == 0)
    return std::unexpected(ToolError::coded("unknown_table",
                                            fmt::format("no table {}.{} is visible to this connection", *owner, *table),
                                            "call atp_search_tables to find its owner, or check the name's spelling"));
  return json{{"connection", conn->nickname},
              {"table", *owner + "." + *table},
              {"columns", query::rows_json(result->rows)}};
}

}  // namespace atp

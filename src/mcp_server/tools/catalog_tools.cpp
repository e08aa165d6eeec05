// search_tables and describe_table: table names and columns from the catalog the person loaded for a connection.
#include "common/text.hpp"
#include "mcp_server/backend.hpp"
#include "mcp_server/tools/tools.hpp"

namespace tools {

// Gates both tools on a loaded catalog and returns a summary of it, which they embed in their
// answers as `catalog`. A status that cannot be read gives `store_error`; a status without a
// source gives `no_metadata`, with a hint on who can load one.
ToolResult<json> require_metadata(const Ctx& ctx, const Connection& c) {
  auto status = ctx.backend->metadata_status(c);
  if (!status) return std::unexpected(ToolError::coded("store_error", status.error()));
  if (!status->source)
    return std::unexpected(ToolError::coded(
        "no_metadata", "no data dictionary is loaded for connection " + text::quoted(c.nickname),
        "the user loads it from Connections, Edit, Load metadata on that connection; until then write SQL from known "
        "table names"));
  const auto& source = *status->source;
  // Nickname, host and load time come from the catalog's own source rather than from `c`. A status
  // without a key gives a null `instance`, so the field is present either way.
  return json{{"connection", source.nickname},
              {"host", source.host},
              {"instance", status->key ? json(*status->key) : json(nullptr)},
              {"loaded_at", source.loadedAt},
              {"table_count", status->tableCount}};
}

// Arguments are checked before the catalog is consulted, so a bad `limit` is reported ahead of
// `no_metadata`.
ToolResult<json> search_tables(const Ctx& ctx, const json& args) {
  auto connection = str_arg(args, "connection");
  if (!connection) return std::unexpected(connection.error());
  auto conn = ready_connection(ctx, *connection, "data");
  if (!conn) return std::unexpected(conn.error());
  auto query = str_arg(args, "query");
  if (!query) return std::unexpected(query.error());
  // Default 25, ceiling 200: the same numbers data_table advertises for `limit`, so change them
  // together.
  auto limit = int_arg(args, "limit", 25, 200);
  if (!limit) return std::unexpected(limit.error());
  auto catalog = require_metadata(ctx, *conn);
  if (!catalog) return std::unexpected(catalog.error());

  auto found = ctx.backend->find_tables(*conn, *query, *limit);
  if (!found) return std::unexpected(ToolError::coded("store_error", found.error()));
  // Starts as an array so that a search without matches answers `[]` and not null.
  json tables = json::array();
  for (const auto& t : *found)
    tables.push_back({{"name", t.name}, {"application", t.application}, {"description", t.description}});
  return json{{"catalog", std::move(*catalog)}, {"tables", std::move(tables)}};
}

ToolResult<json> describe_table(const Ctx& ctx, const json& args) {
  auto connection = str_arg(args, "connection");
  if (!connection) return std::unexpected(connection.error());
  auto conn = ready_connection(ctx, *connection, "data");
  if (!conn) return std::unexpected(conn.error());
  auto table_arg = str_arg(args, "table");
  if (!table_arg) return std::unexpected(table_arg.error());
  // The normalised name serves the lookup, the error text and the reply: `ap_invoices_all` becomes
  // `AP_INVOICES_ALL` in all three.
  auto table = text::upper(text::trim(*table_arg));
  auto catalog = require_metadata(ctx, *conn);
  if (!catalog) return std::unexpected(catalog.error());

  // The lookup may query the instance; it is not announced as activity.
  auto found = ctx.backend->table_columns(*conn, table);
  // Not `store_error` as in search_tables, because this lookup can reach the instance.
  if (!found) return std::unexpected(ToolError::coded("query_failed", found.error()));
  // An empty column list is what marks a table as unknown; there is no separate existence check.
  if (found->empty())
    return std::unexpected(ToolError::coded("unknown_table",
                                            table + " is not in the catalog loaded for " + text::quoted(conn->nickname),
                                            "use search_tables on the same connection to find the exact name"));
  json columns = json::array();
  for (const auto& col : *found)
    columns.push_back(
        {{"name", col.name}, {"type", col.dataType}, {"description", col.description}, {"position", col.sequence}});
  return json{{"table", table}, {"catalog", std::move(*catalog)}, {"columns", std::move(columns)}};
}

}  // namespace tools

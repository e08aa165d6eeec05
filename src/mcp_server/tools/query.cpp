/*
 * Runs a SELECT and hands its rows out page by page. run_sql checks the arguments, the connection
 * and the SQL text, then has execute ask for one row more than the page holds; that extra row is
 * how it learns whether more remain. If so, it stores a Cursor in ctx.shared->cursors, and
 * fetch_rows runs the same SQL again from the stored offset. The cursor map is touched only under
 * cursors_mutex, which is released while a query runs.
 */
#include "common/text.hpp"
#include "mcp_server/backend.hpp"
#include "mcp_server/tools/tools.hpp"

namespace tools {

namespace {
constexpr std::string_view kNotReadOnlyHint =
    "run_sql only runs SELECT statements; nothing else is possible through this server";

// Keeps the first `size` rows when the answer holds more; answers whether it did.
bool cut_to_page(QueryResult& result, std::uint32_t size) {
  // Either count above the page size triggers the cut. With size 200, 201 rows become 200 and the
  // answer is true, while exactly 200 rows stay as they are and the answer is false.
  if (query::row_count(result.rows) <= size && result.rowCount <= size) return false;
  query::keep_rows(result.rows, size);
  result.rowCount = size;
  return true;
}
}  // namespace

ToolResult<QueryResult> execute(const Ctx& ctx, const Connection& c, std::string_view tool, const std::string& sql,
                                const std::vector<QueryParam>& binds, std::int64_t offset, std::uint32_t limit) {
  Activity activity(*ctx.backend, tool, c.nickname, sql);
  // run_sql and fetch_rows are Fusion tools: a connection exposed for data runs on the Fusion client, whatever
  // kind its record names.
  Connection fusion = c;
  // Only the local copy changes; the caller's connection keeps its kind.
  fusion.kind = "fusion";
  // A backend failure becomes a tool error with the code query_failed, after the activity has been
  // closed as "failed".
  auto result = ctx.backend->run_page(fusion, sql, binds, offset, static_cast<std::int64_t>(limit), limit);
  if (!result) {
    activity.finish("failed", {{"error", result.error()}});
    return std::unexpected(ToolError::coded("query_failed", result.error()));
  }
  activity.finish("finished", {{"rows", result->rowCount}});
  return std::move(*result);
}

json result_json(const Connection& c, const QueryResult& result, bool has_more, std::int64_t offset,
                 const std::optional<std::string>& cursor_id) {
  json columns = json::array();
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    // Metadata is matched by position; a column beyond its end keeps its plain name and gets the
    // type UNKNOWN.
    const auto* meta = i < result.columnMeta.size() ? &result.columnMeta[i] : nullptr;
    columns.push_back({{"name", meta ? meta->name : result.columns[i]}, {"type", meta ? meta->typeLabel : "UNKNOWN"}});
  }
  json rows = json::array();
  std::vector<std::optional<std::size_t>> source;
  // Each column's place in the rows is looked up once here, so that the loop over the cells needs
  // no search by name.
  for (const auto& name : result.columns) source.push_back(query::column_of(result.rows, name));
  for (std::size_t row = 0; row < query::row_count(result.rows); ++row) {
    json obj = json::object();
    for (std::size_t i = 0; i < result.columns.size(); ++i) {
      // A cell stays null when its column is not among the rows or it has no text; other values go
      // out as strings.
      json cell = nullptr;
      if (source[i])
        if (auto text = query::cell_text(result.rows, row, *source[i])) cell = std::string(*text);
      obj[result.columns[i]] = std::move(cell);
    }
    rows.push_back(std::move(obj));
  }
  return json{{"connection", c.nickname},
              {"columns", std::move(columns)},
              {"rows", std::move(rows)},
              {"row_count", result.rowCount},
              {"offset", offset},
              {"has_more", has_more},
              {"cursor", cursor_id ? json(*cursor_id) : json(nullptr)},
              {"duration_ms", result.durationMs}};
}

void purge_cursors(std::map<std::string, Cursor>& cursors, std::chrono::steady_clock::time_point now) {
  std::erase_if(cursors, [&](const auto& entry) {
    // The cast drops fractions of a second: 899.9 s counts as 899 and stays, 900 s is removed.
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.last_used).count() > 899;
  });
}

ToolResult<json> run_sql(const Ctx& ctx, const json& args) {
  auto connection = str_arg(args, "connection");
  if (!connection) return std::unexpected(connection.error());
  auto sql = str_arg(args, "sql");
  if (!sql) return std::unexpected(sql.error());
  auto max_rows = int_arg(args, "max_rows", 200, 5000);
  if (!max_rows) return std::unexpected(max_rows.error());
  auto binds = binds_from(args);
  if (!binds) return std::unexpected(binds.error());
  auto conn = ready_connection(ctx, *connection, "data");
  if (!conn) return std::unexpected(conn.error());
  auto cleaned = read_only_check(*sql);
  if (!cleaned) return std::unexpected(ToolError::coded("not_read_only", cleaned.error(), std::string(kNotReadOnlyHint)));

  // With max_rows 200 this asks for 201 rows; cut_to_page removes the extra one.
  auto result = execute(ctx, *conn, "run_sql", *cleaned, *binds, 0, *max_rows + 1);
  if (!result) return std::unexpected(result.error());
  bool has_more = cut_to_page(*result, *max_rows);
  std::optional<std::string> cursor_id;
  if (has_more) {
    cursor_id = "cur_" + uuid_simple();
    std::lock_guard lock(ctx.shared->cursors_mutex);
    purge_cursors(ctx.shared->cursors);
    // The first page began at 0, so the next offset and the page size are the same number. The
    // cleaned text is what gets stored, and fetch_rows runs it without another check.
    ctx.shared->cursors[*cursor_id] =
        Cursor{conn->id, *cleaned, *binds, std::chrono::steady_clock::now(), *max_rows, *max_rows};
  }
  return result_json(*conn, *result, has_more, 0, cursor_id);
}

ToolResult<json> fetch_rows(const Ctx& ctx, const json& args) {
  auto id = str_arg(args, "cursor");
  if (!id) return std::unexpected(id.error());
  Cursor copy;
  {
    std::lock_guard lock(ctx.shared->cursors_mutex);
    // Purging before the lookup makes an expired cursor count as unknown even if no other call has
    // removed it yet.
    purge_cursors(ctx.shared->cursors);
    auto it = ctx.shared->cursors.find(*id);
    if (it == ctx.shared->cursors.end())
      return std::unexpected(ToolError::coded(
          "unknown_cursor", "no open cursor " + text::quoted(*id),
          "cursors expire 15 minutes after their last use and when Brindlewick restarts; run the query again"));
    it->second.last_used = std::chrono::steady_clock::now();
    // Work goes on with a copy, because the entry may be changed or erased by another call once
    // the lock is released.
    copy = it->second;
  }
  auto conn = ready_connection(ctx, copy.connection_id, "data");
  if (!conn) return std::unexpected(conn.error());
  auto result = execute(ctx, *conn, "fetch_rows", copy.sql, copy.binds, copy.offset, copy.page_size + 1);
  if (!result) return std::unexpected(result.error());
  bool has_more = cut_to_page(*result, copy.page_size);
  {
    std::lock_guard lock(ctx.shared->cursors_mutex);
    // The entry is looked up afresh, since the earlier iterator may no longer be valid. A page of
    // 200 rows at offset 200 moves the offset to 400; the last page erases the cursor.
    auto it = ctx.shared->cursors.find(*id);
    if (has_more) {
      if (it != ctx.shared->cursors.end())
        it->second.offset = copy.offset + static_cast<std::int64_t>(result->rowCount);
    } else if (it != ctx.shared->cursors.end()) {
      ctx.shared->cursors.erase(it);
    }
  }
  return result_json(*conn, *result, has_more, copy.offset, has_more ? std::optional<std::string>(*id) : std::nullopt);
}

}  // namespace tools

// The MCP tools: the catalogue the families' tables make, the dispatcher with its failure record and argument
// readers, the connection gate, the read-only SQL check, the activity records and the query tools. Tool calls block
// on the network: run them on a blocking thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/path_walk.hpp"
#include "records/connection.hpp"
#include "records/query_types.hpp"
#include "mcp_server/state.hpp"

namespace tools {

using query::QueryParam;
using query::QueryResult;

using nlohmann::json;
using connections::Connection;
using mcp_server::Ctx;
using mcp_server::Cursor;

// The failure of one tool call. (`make` stands for the constructor from a message alone.)
struct ToolError {
  std::string message;
  std::optional<std::string> hint;
  std::string code = "invalid_arguments";

  static ToolError make(std::string message) { return ToolError{std::move(message), std::nullopt, "invalid_arguments"}; }
  static ToolError coded(std::string code, std::string message, std::optional<std::string> hint = std::nullopt) {
    return ToolError{std::move(message), std::move(hint), std::move(code)};
  }
  ToolError with_hint(std::string text) && {
    hint = std::move(text);
    return std::move(*this);
  }
  json to_json() const;
  unsigned http_status() const;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

struct ToolDef {
  std::string_view name;
  std::string_view description;
  json input_schema;
  json example;
};

using ToolFn = ToolResult<json> (*)(const Ctx&, const json&);

// One row of a tool family's table: the definition agents read (the tool's name first) and the handler that runs it.
struct Tool {
  ToolDef def;
  ToolFn run;
};

// The family tables, each in its own order: the data and connection tools here, the others in their headers
// (bip::table, oic::table, atp::table).
std::vector<Tool> data_table();
// Every family's rows, data and connection tools first, then BI Publisher, Integration Cloud and Autonomous
// Database, made once: what tools/list lists and tools/call runs.
const std::vector<Tool>& catalogue();
// The catalogue's row of the tool with this exact name, if it has one.
const Tool* find_tool(std::string_view name);
// The definitions of these rows, in order; definitions() of the whole catalogue.
std::vector<ToolDef> definitions_of(const std::vector<Tool>& rows);
std::vector<ToolDef> definitions();
// Pieces of the tools' input schemas: one property, and an object of properties that takes no others ("required"
// only when some are).
json prop(const char* type, const char* description = nullptr);
json schema(json properties, std::vector<std::string> required);

// One tool call: the name as the client sent it, the arguments any JSON value (null when there were none).
ToolResult<json> call(const Ctx& ctx, const std::string& name, const json& arguments);
// The same for a tool already looked up.
ToolResult<json> call(const Ctx& ctx, const Tool& tool, const json& arguments);

// Argument readers.
ToolResult<std::string> str_arg(const json& args, std::string_view key);
std::optional<std::string> opt_str_arg(const json& args, std::string_view key);
ToolResult<std::uint32_t> int_arg(const json& args, std::string_view key, std::uint32_t def, std::uint32_t cap);
ToolResult<std::vector<QueryParam>> binds_from(const json& args);
std::uint64_t now_ms();


// The connection gate.
std::vector<Connection> visible(const std::vector<Connection>& all);
std::string status_of(const Ctx& ctx, const std::string& connection_id);
ToolResult<Connection> ready_connection(const Ctx& ctx, const std::string& name, std::string_view role);

// The cleaned SQL text, or the refusal message.
std::expected<std::string, std::string> read_only_check(std::string_view sql);

// The pair of activity records around one request to a service: "started" with the request's summary (under "sql")
// when it is made, then the closing record with the time it took.
class Activity {
 public:
  Activity(mcp_server::Backend& backend, std::string_view tool, std::string connection, const std::string& summary);
  // Emits the closing record: `phase` ("finished" or "failed") with `fields` added.
  void finish(std::string_view phase, json fields = json::object());

 private:
  mcp_server::Backend& backend_;
  std::string id_;
  std::string tool_;
  std::string connection_;
  std::chrono::steady_clock::time_point started_;
};

// One Fusion query with its two activity records.
ToolResult<QueryResult> execute(const Ctx& ctx, const Connection& c, std::string_view tool, const std::string& sql,
                                const std::vector<QueryParam>& binds, std::int64_t offset, std::uint32_t limit);
json result_json(const Connection& c, const QueryResult& result, bool has_more, std::int64_t offset,
                 const std::optional<std::string>& cursor_id);
// Drops cursors idle for 900 seconds or more; the caller holds the cursors lock.
void purge_cursors(std::map<std::string, Cursor>& cursors,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

ToolResult<json> run_sql(const Ctx& ctx, const json& args);
ToolResult<json> fetch_rows(const Ctx& ctx, const json& args);

// The catalog tools, and the catalog object both answers carry (or why there is none).
ToolResult<json> require_metadata(const Ctx& ctx, const Connection& c);
ToolResult<json> search_tables(const Ctx& ctx, const json& args);
ToolResult<json> describe_table(const Ctx& ctx, const json& args);

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string uuid_simple();

// Local files that agents name. Why an agent's path fails before anything is read or written: refused
// (`path_not_allowed`), or why the file cannot be read or written there (the system's text, or why the file is
// refused as its write would refuse it), which the tool reports in its own words.
struct LocalPathFailure {
  std::optional<ToolError> refusal;
  std::string why;
};
// The place an agent's path (the argument `key`) really leads to, judged there (common::judge_path): an absolute
// path naming a file, reached without a link that another user left in a shared folder, with no hidden name on the
// way (as written or as resolved), outside the program's own folder and none of its files under another name.
// `reading`: a link at the last name is followed and judged too; otherwise the name must be a regular file or
// absent, never a link, and one the write would refuse is refused now.
std::expected<common::WalkedPath, LocalPathFailure> local_file(const Ctx& ctx, std::string_view key,
                                                               const std::string& path, bool reading);
// Writes the bytes at a place local_file judged for writing, in the folder it walked (common::replace_file: the
// replaced file stays what it was; one the person may not write is refused). Why it failed, as text.
std::expected<void, std::string> write_local_file(const common::WalkedPath& at, std::string_view bytes);

}  // namespace tools

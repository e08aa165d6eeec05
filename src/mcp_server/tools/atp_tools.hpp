// The Autonomous Database tools: one read-only SELECT, table search and description from the data dictionary, and
// the source of stored code with its status and compile errors. Every SQL text comes from a fixed template whose
// names were checked as plain Oracle names, and each request to ORDS is announced with its two activity records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/atp_client.hpp"
#include "mcp_server/tools/tools.hpp"

namespace mcp_server {
class Backend;
}

namespace atp {

using tools::Connection;
using tools::Ctx;
using tools::json;
using tools::Tool;
using tools::ToolDef;
using tools::ToolError;
using tools::ToolResult;

// The four tools, in catalogue order.
std::vector<Tool> table();

ToolResult<json> run_sql(const Ctx& ctx, const json& args);
ToolResult<json> search_tables(const Ctx& ctx, const json& args);
ToolResult<json> describe_table(const Ctx& ctx, const json& args);
ToolResult<json> get_source(const Ctx& ctx, const json& args);

// One SQL text through the backend with its activity records: "atp_failed" when no answer came, "sql_error" when
// the database refused the statement.
ToolResult<atp_client::SqlResult> query(mcp_server::Backend& backend, std::string_view tool, const Connection& c,
                                        const std::string& sql);
// The argument's text trimmed and upper-cased, when it is a plain Oracle name.
ToolResult<std::string> identifier(std::string_view text, std::string_view argument);
// One of the seven kinds of stored source, from the agent's `type`.
ToolResult<std::string> source_type(std::string_view text);

// A row value as text ("" for null or absent, compact JSON for other non-texts), or as a whole number.
std::string cell(const query::Rows& rows, std::size_t row, std::string_view key);
std::optional<std::int64_t> number(const query::Rows& rows, std::size_t row, std::string_view key);

}  // namespace atp

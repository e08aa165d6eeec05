// The connection tools: an agent lists, creates, changes and deletes the exposed saved connections, and can never
// confirm one.
#pragma once

#include "mcp_server/tools/tools.hpp"

namespace tools {

ToolResult<json> list_connections(const Ctx& ctx, const json& args);
ToolResult<json> create_connection(const Ctx& ctx, const json& args);
ToolResult<json> update_connection(const Ctx& ctx, const json& args);
ToolResult<json> delete_connection(const Ctx& ctx, const json& args);

}  // namespace tools

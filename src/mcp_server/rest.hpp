// The REST bridge: the tools as plain HTTP for clients that do not speak JSON-RPC. Both routes need the token and
// neither checks the Origin.
#pragma once

#include <optional>
#include <string>

#include "mcp_server/http_server.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

// GET /api/tools: {"tools": the tool list}, without the JSON-RPC cache hints.
HttpResponse rest_tools(const Ctx& ctx, const HeaderList& headers, const std::optional<std::string>& query_token);
// POST /api/{tool}: the body is the tool's arguments (none: null); the answer is the tool's value, or its failure
// with the failure's status.
HttpResponse rest_call(const Ctx& ctx, const std::string& tool, const HeaderList& headers,
                       const std::optional<std::string>& query_token, const std::string& body);

}  // namespace mcp_server

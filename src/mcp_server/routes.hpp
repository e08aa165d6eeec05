// The routes of the MCP server: the two documents, the JSON-RPC endpoint under "/mcp" and "/mcp/{token}", and the
// REST bridge.
#pragma once

#include <optional>
#include <string>

#include "mcp_server/http_server.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

Router router(const Ctx& ctx);

// One request to "/mcp" or "/mcp/{token}", after the access checks: a POST body is answered here, or on a blocking
// thread when it runs a tool.
HttpResponse mcp_request(const Ctx& ctx, const std::string& method, const HeaderList& headers,
                         const std::optional<std::string>& path_token, const std::optional<std::string>& query_token,
                         const std::string& body);

}  // namespace mcp_server

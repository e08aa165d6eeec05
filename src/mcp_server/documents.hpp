// The two documents that describe the server to a caller that knows nothing of it yet: GET / and GET /openapi.json.
// Both come from the tool catalogue, made once; "/" adds the count of exposed connections, read from the saved
// connections on every request. They are answered on the I/O threads, without a token or an Origin check.
#pragma once

#include <nlohmann/json.hpp>

#include "mcp_server/http_server.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

nlohmann::json discovery_document(const Ctx& ctx);
HttpResponse discovery(const Ctx& ctx);

nlohmann::json openapi_document();
HttpResponse openapi();

}  // namespace mcp_server

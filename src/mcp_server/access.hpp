// The access checks of the MCP routes: the Origin and Host a request names, and its token (from the Authorization
// field, the path or the query string).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_server/http_server.hpp"
#include "mcp_server/query_token.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

// Nothing when the request passes, else the 401 answer.
std::optional<HttpResponse> authorize(const Ctx& ctx, const HeaderList& headers,
                                      const std::optional<std::string>& path_token,
                                      const std::optional<std::string>& query_token);
bool origin_allowed(const HeaderList& headers);
// Requests that reach the server under another name than a loopback one are refused like a foreign Origin.
bool host_allowed(const HeaderList& headers);

// The checks of "/mcp" and "/mcp/{token}": Origin (and Host), then the token; nothing when the request passes, else
// the 403 or 401 answer.
std::optional<HttpResponse> mcp_access(const Ctx& ctx, const HeaderList& headers,
                                       const std::optional<std::string>& path_token,
                                       const std::optional<std::string>& query_token);

// The first value of the header, trimmed, when it is visible ASCII (tabs allowed).
std::optional<std::string> header_str(const HeaderList& headers, std::string_view name);

}  // namespace mcp_server

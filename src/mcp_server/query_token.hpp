// The token a query string carries, read as form-urlencoded pairs: what the MCP routes take from the query.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mcp_server {

// The value of the "token" key, if there is one; a second "token" key fails.
std::expected<std::optional<std::string>, std::string> query_token(std::string_view query);

}  // namespace mcp_server

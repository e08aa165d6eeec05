// The window's MCP commands.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "mcp_server/backend.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

std::expected<McpStatus, std::string> mcp_status(shell::Shell& shell, McpState& state);
// This and the two below return an error when the settings cannot be saved or the port is refused;
// a server that fails to start still yields a status, with the failure set in the state.
std::expected<McpStatus, std::string> mcp_set_enabled(const Services& services, McpState& state, bool enabled);
std::expected<McpStatus, std::string> mcp_set_port(const Services& services, McpState& state, std::uint16_t port);
std::expected<McpStatus, std::string> mcp_regenerate_token(const Services& services, McpState& state);
void report_connection_status(McpState& state, const std::string& connection_id, const std::string& status);

}  // namespace mcp_server

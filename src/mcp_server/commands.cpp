/*
 * Carries out the window's commands on the MCP server: reads its status, switches it on or off,
 * changes its port and replaces its token. Each change is saved through settings::update first,
 * and the server is then started or stopped from the saved values, so a failed save leaves the
 * running server alone. A start that fails is kept in the McpState as its error, and the command
 * still returns a status.
 */
#include "mcp_server/commands.hpp"

#include "store/settings.hpp"
#include "store/store.hpp"

namespace mcp_server {

std::expected<McpStatus, std::string> mcp_status(shell::Shell& shell, McpState& state) {
  auto path = store::app_data_file(shell, "settings.json");
  if (!path) return std::unexpected(path.error());
  return state.status(store::load_json_or_default<settings::Settings>(*path).mcp);
}

std::expected<McpStatus, std::string> mcp_set_enabled(const Services& services, McpState& state, bool enabled) {
  auto saved = settings::update(*services.shell, [enabled](settings::Settings& s) {
    s.mcp.enabled = enabled;
    // A token that is empty or malformed could never be presented safely: switching on replaces it.
    if (enabled && !token_well_formed(s.mcp.token)) s.mcp.token = new_token();
  });
  if (!saved) return std::unexpected(saved.error());
  if (enabled) {
    // The callback above has put a well-formed token in place, so it can be dereferenced here. The
    // setting stays enabled when the start fails.
    if (auto started = state.start(services, *saved->mcp.token, saved->mcp.port); !started) state.set_error(started.error());
  } else {
    state.stop();
    state.set_error(std::nullopt);
  }
  return state.status(saved->mcp);
}

std::expected<McpStatus, std::string> mcp_set_port(const Services& services, McpState& state, std::uint16_t port) {
  if (port < 1024) return std::unexpected("Pick a port of 1024 or above.");
  auto saved = settings::update(*services.shell, [port](settings::Settings& s) { s.mcp.port = port; });
  if (!saved) return std::unexpected(saved.error());
  // While the server is switched off only the saved port changes; the next switch-on starts with
  // it.
  if (saved->mcp.enabled && token_well_formed(saved->mcp.token))
    if (auto started = state.start(services, *saved->mcp.token, port); !started) state.set_error(started.error());
  return state.status(saved->mcp);
}

std::expected<McpStatus, std::string> mcp_regenerate_token(const Services& services, McpState& state) {
  auto token = new_token();
  auto saved = settings::update(*services.shell, [&token](settings::Settings& s) { s.mcp.token = token; });
  if (!saved) return std::unexpected(saved.error());
  if (saved->mcp.enabled)
    if (auto started = state.start(services, token, saved->mcp.port); !started) state.set_error(started.error());
  return state.status(saved->mcp);
}

void report_connection_status(McpState& state, const std::string& connection_id, const std::string& status) {
  state.set_status(connection_id, status);
}

}  // namespace mcp_server

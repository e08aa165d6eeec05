#include "common/text.hpp"
#include "mcp_server/backend.hpp"
#include "mcp_server/tools/tools.hpp"

namespace tools {

namespace {

bool role_flag(const Connection& c, std::string_view role) {
  for (const auto& r : connections::kRoles)
    if (r.word == role) return c.*r.flag;
  return false;
}

}  // namespace

std::vector<Connection> visible(const std::vector<Connection>& all) {
  std::vector<Connection> out;
  for (const auto& c : all)
    if (c.mcpData || c.mcpBip || c.mcpOic || c.mcpAtp) out.push_back(c);
  return out;
}

std::string status_of(const Ctx& ctx, const std::string& connection_id) {
  std::lock_guard lock(ctx.shared->statuses_mutex);
  auto it = ctx.shared->statuses.find(connection_id);
  return it == ctx.shared->statuses.end() ? "unknown" : it->second;
}

ToolResult<Connection> ready_connection(const Ctx& ctx, const std::string& name, std::string_view role) {
  auto all = ctx.backend->connections();
  if (!all) return std::unexpected(ToolError::coded("store_error", all.error()));
  auto exposed = visible(*all);
  const Connection* found = nullptr;
  for (const auto& c : exposed)
    if (text::iequals_ascii(c.nickname, name) || c.id == name) {
      found = &c;
      break;
    }
  if (!found) {
    std::string names;
    for (const auto& c : exposed) {
      if (!names.empty()) names += ", ";
      names += c.nickname;
    }
    return std::unexpected(ToolError::coded("unknown_connection", "no connection named " + text::quoted(name) + " is exposed",
                                            "call list_connections; exposed: " + names));
  }
  if (!role_flag(*found, role))
    return std::unexpected(ToolError::coded("role_not_enabled",
                                            "connection " + text::quoted(found->nickname) + " is not exposed for " +
                                                std::string(role),
                                            "the user can switch the role on in Brindlewick, Connections, Edit"));
  // Read after the connection: an update drops the word before it writes a new address, so a connection read with
  // the new address never meets the old confirmation.
  auto word = status_of(ctx, found->id);
  if (word != "connected")
    return std::unexpected(ToolError::coded(
        "not_confirmed",
        "connection " + text::quoted(found->nickname) + " has status " + text::quoted(word) +
            "; only `connected` connections accept calls",
        "the user must confirm it in the Brindlewick window (click it, or log in for SSO); it cannot be confirmed "
        "from here"));
  return *found;
}

}  // namespace tools

/*
 * Decides whether a tool may use a saved connection. The connections are read from the store and
 * cut to those exposed for at least one role; one is then picked by nickname or id and must have
 * both the asked role and the status word "connected". All of this runs inside the backend's
 * connections lock, with the statuses mutex taken briefly within it, so other code must not take
 * the two in the opposite order. The caller receives a copy of the connection.
 */
#include "common/text.hpp"
#include "mcp_server/backend.hpp"
#include "mcp_server/tools/tools.hpp"

namespace tools {

namespace {

// kRoles pairs each role word with a pointer to its flag in Connection; a word missing from it
// counts as switched off, so the call is refused.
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
  // A connection without an entry reads as "unknown", which the gate treats as not confirmed.
  return it == ctx.shared->statuses.end() ? "unknown" : it->second;
}

namespace {

ToolResult<Connection> ready_connection_locked(const Ctx& ctx, const std::string& name, std::string_view role) {
  auto all = ctx.backend->connections();
  if (!all) return std::unexpected(ToolError::coded("store_error", all.error()));
  auto exposed = visible(*all);
  const Connection* found = nullptr;
  // Nicknames match without regard to ASCII case, ids exactly; the first match in store order
  // wins.
  for (const auto& c : exposed)
    if (text::iequals_ascii(c.nickname, name) || c.id == name) {
      found = &c;
      break;
    }
  // A connection with no role gets the same answer as one that doesn't exist, and the hint names
  // exposed ones only.
  if (!found) {
    std::vector<std::string> names;
    for (const auto& c : exposed) names.push_back(c.nickname);
    return std::unexpected(ToolError::coded("unknown_connection", "no connection named " + text::quoted(name) + " is exposed",
                                            "call list_connections; exposed: " + text::joined(names)));
  }
  if (!role_flag(*found, role))
    return std::unexpected(ToolError::coded("role_not_enabled",
                                            "connection " + text::quoted(found->nickname) + " is not exposed for " +
                                                std::string(role),
                                            "the user can switch the role on in Brindlewick, Connections, Edit"));
  // Read with the connection, under the lock an update holds while it drops the word and writes: the word read is the
  // one of the address read, never an earlier or later address's confirmation.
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

}  // namespace

ToolResult<Connection> ready_connection(const Ctx& ctx, const std::string& name, std::string_view role) {
  // Empty until the callback fills it under the lock; a failure to take the lock must return
  // before it is read.
  std::optional<ToolResult<Connection>> result;
  auto held = ctx.backend->with_connections_locked([&] { result.emplace(ready_connection_locked(ctx, name, role)); });
  if (!held) return std::unexpected(ToolError::coded("store_error", held.error()));
  return std::move(*result);
}

}  // namespace tools

// The saved connections in "connections.json": read afresh on every call, changed under the file's lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/handle.hpp"
#include "connections/connection.hpp"

namespace connections {

std::expected<std::vector<Connection>, std::string> all_connections(const app::AppHandle& app);
std::expected<ConnectionsView, std::string> list_connections(const app::AppHandle& app);
std::expected<Connection, std::string> get_connection(const app::AppHandle& app, const std::string& id);
// The named connection, else the active one.
std::expected<Connection, std::string> resolve_connection(const app::AppHandle& app,
                                                          const std::optional<std::string>& id);

}  // namespace connections

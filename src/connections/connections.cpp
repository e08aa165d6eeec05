#include "connections/connections.hpp"

#include "store/store.hpp"

namespace connections {

namespace {

std::expected<Store, std::string> load(const app::AppHandle& app) {
  auto path = store::app_data_file(app, "connections.json");
  if (!path) return std::unexpected(path.error());
  return store::load_json<Store>(*path);
}

std::expected<Connection, std::string> find(const Store& s, const std::string& id) {
  for (const auto& c : s.connections)
    if (c.id == id) return c;
  return std::unexpected(std::string("Connection not found"));
}

}  // namespace

std::expected<std::vector<Connection>, std::string> all_connections(const app::AppHandle& app) {
  auto s = load(app);
  if (!s) return std::unexpected(s.error());
  return std::move(s->connections);
}

std::expected<ConnectionsView, std::string> list_connections(const app::AppHandle& app) { return load(app); }

std::expected<Connection, std::string> get_connection(const app::AppHandle& app, const std::string& id) {
  auto s = load(app);
  if (!s) return std::unexpected(s.error());
  return find(*s, id);
}

std::expected<Connection, std::string> resolve_connection(const app::AppHandle& app,
                                                          const std::optional<std::string>& id) {
  auto s = load(app);
  if (!s) return std::unexpected(s.error());
  if (id) return find(*s, *id);
  if (!s->activeId) return std::unexpected(std::string("No active connection — set one up in Connections."));
  auto c = find(*s, *s->activeId);
  if (!c) return std::unexpected(std::string("Active connection no longer exists — pick another in Connections."));
  return c;
}

}  // namespace connections

#include "app/lifecycle.hpp"

#include "connections/token_refresh.hpp"
#include "data/catalog.hpp"
#include "data/export_state.hpp"
#include "mcp_server/state.hpp"
#include "workspace/search.hpp"
#include "workspace/terminal.hpp"
#include "workspace/watch.hpp"

namespace app {

AppHandle setup(std::shared_ptr<shell::Shell> shell) {
  AppHandle app{std::move(shell), std::make_shared<Registry>()};
  app.registry->put(std::make_shared<TerminalState>());
  app.registry->put(std::make_shared<MetadataCache>());
  app.registry->put(std::make_shared<ExportState>());
  app.registry->put(std::make_shared<WatchState>());
  app.registry->put(std::make_shared<SearchState>());
  app.registry->put(std::make_shared<McpState>());
  return app;
}

void startup_hook(const AppHandle& app) {
  mcp_server::autostart(app);
  token_refresh::spawn(app);
}

void exit_hook(const AppHandle& app) { terminal::kill_terminal(app.state<TerminalState>()); }

}  // namespace app

#include "app/lifecycle.hpp"

#include <cstdio>

#include "store/store.hpp"

namespace app {

App setup(std::shared_ptr<shell::Shell> shell) { return App{std::move(shell), std::make_shared<State>()}; }

mcp_server::Services mcp_services(const App& app) { return {app.shell, app.share(&State::metadata)}; }

token_refresh::ConfirmedIds confirmed_ids(const App& app) {
  return [state = app.state] { return state->mcp.confirmed_ids(); };
}

void startup_hook(const App& app) {
  // Nothing starts on a data folder that cannot be made or is not the user's own: its settings would choose the
  // MCP server's port and token.
  if (auto dir = store::data_folder(*app.shell); !dir) {
    std::fprintf(stderr, "[store] %s\n", dir.error().c_str());
    return;
  }
  store::tighten_data_dir(*app.shell);
  store::remove_leftover_temps(*app.shell);
  mcp_server::autostart(mcp_services(app), app.share(&State::mcp));
  token_refresh::spawn(app.shell, confirmed_ids(app));
}

void exit_hook(const App& app) { terminal::kill_terminal(app.state->terminal); }

}  // namespace app

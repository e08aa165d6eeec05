#include "app/lifecycle.hpp"

#include "store/store.hpp"

namespace app {

App setup(std::shared_ptr<shell::Shell> shell) { return App{std::move(shell), std::make_shared<State>()}; }

mcp_server::Services mcp_services(const App& app) { return {app.shell, app.share(&State::metadata)}; }

token_refresh::ConfirmedIds confirmed_ids(const App& app) {
  return [state = app.state] { return state->mcp.confirmed_ids(); };
}

void startup_hook(const App& app) {
  store::tighten_data_dir(*app.shell);
  mcp_server::autostart(mcp_services(app), app.share(&State::mcp));
  token_refresh::spawn(app.shell, confirmed_ids(app));
}

void exit_hook(const App& app) { terminal::kill_terminal(app.state->terminal); }

}  // namespace app

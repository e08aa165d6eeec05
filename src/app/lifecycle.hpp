// What run() does around the event loop, shared by the program, the end-to-end executable and the test host.
#pragma once

#include <memory>

#include "app/state.hpp"
#include "connections/token_refresh.hpp"
#include "mcp_server/backend.hpp"

namespace app {

// Creates the shared state objects empty, in their fixed order, around the shell.
App setup(std::shared_ptr<shell::Shell> shell);

// What the MCP server's backend forwards to.
mcp_server::Services mcp_services(const App& app);

// The ids of the connections that the page reports as connected, for the token renewal.
token_refresh::ConfirmedIds confirmed_ids(const App& app);

// Once, when the event loop is ready and the main window exists. Never fails.
void startup_hook(const App& app);

// At the exit event: ends the terminal session, if one is open.
void exit_hook(const App& app);

}  // namespace app

// What run() does around the event loop, shared by the program, the end-to-end executable and the test host.
#pragma once

#include <memory>

#include "app/handle.hpp"

namespace app {

// Creates the six shared state objects empty, in their fixed order, and answers the application handle.
AppHandle setup(std::shared_ptr<shell::Shell> shell);

// Once, when the event loop is ready and the main window exists. Never fails.
void startup_hook(const AppHandle& app);

// At the exit event: ends the terminal session, if one is open.
void exit_hook(const AppHandle& app);

}  // namespace app

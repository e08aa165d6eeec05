// The program: the state record and the GTK shell joined, the application built and the GTK main loop run until
// the last window is gone.
#pragma once

#include <functional>

#include "app/state.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace desktop {

// Commands the end-to-end program answers before the dispatcher; true when it took the call.
using ExtraCommands = std::function<bool(const app::App&, shell::CommandCall&)>;

// Answers the process exit status: 0 after a normal end, 101 when the application could not be built.
int run(shell::gtk::Options options = {}, ExtraCommands extra = {});

}  // namespace desktop

// The program's entry function: sets up the shell and the state objects, builds the application and runs the GTK
// main loop until the last window is gone.
#pragma once

#include "shell/gtk/gtk_shell.hpp"

namespace gtk_shell {

// Answers the process exit status: 0 after a normal end, 101 when the application could not be built.
int run(Options options = {});

}  // namespace gtk_shell

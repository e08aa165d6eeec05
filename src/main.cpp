/*
 * Hands control to the GTK shell and exits with its result.
 */
#include "shell/gtk/run.hpp"

int main() { return gtk_shell::run(); }

#include <csignal>

#include "desktop/run.hpp"

int main() {
  // A write into a closed pipe or socket is an error value where it happens, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  return desktop::run();
}

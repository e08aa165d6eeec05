#pragma once

#include <memory>
#include <mutex>
#include <sys/types.h>

namespace terminal {

// One shell process on a pseudo-terminal.
struct TerminalSession {
  int master_fd = -1;
  pid_t pid = -1;
  ~TerminalSession();
};

struct TerminalState {
  std::mutex mutex;
  std::unique_ptr<TerminalSession> session;
};

// Ends the open session's shell, if any, and drops the session. Never fails.
void kill_terminal(TerminalState& state);

}  // namespace terminal


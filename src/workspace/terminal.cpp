#include "workspace/terminal.hpp"

#include <csignal>
#include <unistd.h>

namespace terminal {

TerminalSession::~TerminalSession() {
  if (master_fd >= 0) ::close(master_fd);
}

void kill_terminal(TerminalState& state) {
  std::unique_ptr<TerminalSession> session;
  {
    std::lock_guard lock(state.mutex);
    session = std::move(state.session);
    if (session && session->pid > 0) ::kill(session->pid, SIGKILL);
  }
}

}  // namespace terminal

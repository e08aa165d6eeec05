// The terminal: one shell on a pseudo-terminal for the whole program, its output streamed to the page as events.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace terminal {

// Where the output goes. emit sends a named event to the page; after_delivery runs its function once everything
// emitted before it has reached the page (the reader holds back while too much is undelivered).
struct Output {
  std::function<std::expected<void, std::string>(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<void(std::function<void()>)> after_delivery;
};

// What the session shares with its I/O thread: queued input, the wake-up descriptor, the end of output.
struct Channel;

struct TerminalSession {
  int master = -1;  // controller side, for resizing
  int pidfd = -1;
  pid_t pid = -1;
  std::shared_ptr<Channel> channel;
  TerminalSession() = default;
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession();
};

struct TerminalState {
  std::mutex mutex;
  std::unique_ptr<TerminalSession> session;
};

// Starts the shell at the given size, or resizes and keeps a session whose shell is still running. A session whose
// output has ended is replaced by a new one.
std::expected<void, std::string> terminal_spawn(TerminalState& state, const Output& output, std::uint16_t cols,
                                                std::uint16_t rows);

// Queues the bytes for the shell; never waits for the terminal. Nothing when there is no live session.
std::expected<void, std::string> terminal_write(TerminalState& state, std::string_view data);

std::expected<void, std::string> terminal_resize(TerminalState& state, std::uint16_t cols, std::uint16_t rows);

// Ends the open session's shell (hang-up, then a kill if it is still running about 200 ms later) and drops the
// session. Never fails.
void kill_terminal(TerminalState& state);

}  // namespace terminal

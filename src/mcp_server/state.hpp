// The MCP server's state object: the maps that requests and tools share, the running server and the last start error.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mcp_server {

struct Cursor;        // an open result position of run_sql
class RunningServer;  // a listening server with its stop handle

// Shared between the server's requests and tools; each map has its own mutex, held only for map operations.
struct Shared {
  std::mutex status_mutex;
  std::map<std::string, std::string> statuses;  // connection id -> status word reported by the page
  std::mutex cursor_mutex;
  std::map<std::string, std::shared_ptr<Cursor>> cursors;
};

struct McpState {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::mutex server_mutex;
  std::shared_ptr<RunningServer> server;
  std::mutex error_mutex;
  std::optional<std::string> last_error;

  void set_error(std::optional<std::string> message) {
    std::lock_guard lock(error_mutex);
    last_error = std::move(message);
  }
  std::optional<std::string> error() {
    std::lock_guard lock(error_mutex);
    return last_error;
  }
  // Ids whose last reported status is exactly "connected".
  std::vector<std::string> confirmed_ids() {
    std::vector<std::string> ids;
    std::lock_guard lock(shared->status_mutex);
    for (const auto& [id, word] : shared->statuses)
      if (word == "connected") ids.push_back(id);
    return ids;
  }
};

}  // namespace mcp_server

using mcp_server::McpState;

// The MCP server's state object: the maps that requests and tools share, the running server and the last start error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/query_types.hpp"
#include "json/codec.hpp"
#include "store/settings.hpp"

namespace mcp_server {

using query::QueryParam;

class Backend;
struct Services;
class HttpServer;

// An open result position of run_sql.
struct Cursor {
  std::string connection_id;
  std::string sql;
  std::vector<QueryParam> binds;
  std::chrono::steady_clock::time_point last_used;
  std::int64_t offset = 0;
  std::uint32_t page_size = 0;
};

// Shared between the server's requests and tools; each map has its own mutex, held only for map operations.
struct Shared {
  std::mutex statuses_mutex;
  std::map<std::string, std::string> statuses;  // connection id -> status word reported by the page
  std::mutex cursors_mutex;
  std::map<std::string, Cursor> cursors;
};

// The request context: one per started server, copied into every request.
struct Ctx {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<const std::string> token;
  std::shared_ptr<Shared> shared;
};

struct McpStatus {
  bool enabled = false;
  bool running = false;
  std::uint16_t port = 0;
  std::optional<std::string> token;
  std::optional<std::string> url;
  std::optional<std::string> error;
};

// One started server.
struct Running {
  std::shared_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

// "bwk_" followed by 64 lower-case hexadecimal digits (two random version-4 UUIDs).
std::string new_token();
// A stored token counts only in the form new_token makes.
bool token_well_formed(const std::optional<std::string>& token);

class McpState {
 public:
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  // Starts a server with a ShellBackend over the services; a recorded server is stopped first.
  std::expected<void, std::string> start(const Services& services, std::string token, std::uint16_t port);
  // The same with any backend (the test server uses its own).
  std::expected<void, std::string> start_with(std::shared_ptr<Backend> backend, std::string token,
                                              std::uint16_t port);
  // Stops the recorded server: when this returns its listener is closed; open requests drain on their own.
  void stop();

  McpStatus status(const settings::McpSettings& mcp);
  void set_error(std::optional<std::string> message);
  void set_status(const std::string& connection_id, const std::string& word);
  std::vector<std::string> confirmed_ids();

 private:
  // Removes the recorded server and closes its listener; answers it so the caller may wait for it to drain.
  std::shared_ptr<HttpServer> take_running();

  std::mutex running_mutex_;
  std::optional<Running> running_;
  std::mutex error_mutex_;
  std::optional<std::string> error_;
  // Starts and stops run one at a time, in the order they were asked for; a start overtaken by a later start or
  // stop gives way to it.
  std::mutex lifecycle_mutex_;
  std::atomic<std::uint64_t> generation_{0};
};

// Run once by the start-up hook: starts the server in the background when the settings enable it.
void autostart(const Services& services, std::shared_ptr<McpState> state);

}  // namespace mcp_server


template <>
struct bwjson::Codec<mcp_server::McpStatus> {
  using R = mcp_server::McpStatus;
  static constexpr std::string_view name = "McpStatus";
  static constexpr auto fields =
      std::tuple{field("enabled", &R::enabled), field("running", &R::running), field("port", &R::port),
                 field("token", &R::token),     field("url", &R::url),         field("error", &R::error)};
};

/*
 * Runs at most one recorded HTTP server and reports its state. start_with and stop each raise
 * generation_ before they wait for lifecycle_mutex_, so a queued start can see that a newer
 * request has overtaken it. running_ and error_ have their own mutexes, which lets status answer
 * while a start or stop is still waiting. autostart checks the stored settings, then does the
 * actual start on a background thread.
 */
#include "mcp_server/state.hpp"

#include <cstdio>

#include "mcp_server/backend.hpp"
#include "mcp_server/http_server.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_server/tools/tools.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"

namespace mcp_server {

std::string new_token() { return "bwk_" + tools::uuid_simple() + tools::uuid_simple(); }

// The length 68 is the 4-character prefix plus 64 digits, which is why the loop begins at index 4.
// Upper-case hexadecimal digits are refused.
bool token_well_formed(const std::optional<std::string>& token) {
  if (!token || token->size() != 68 || !token->starts_with("bwk_")) return false;
  for (std::size_t i = 4; i < token->size(); ++i) {
    char c = (*token)[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, std::string> McpState::start(const Services& services, std::string token, std::uint16_t port) {
  return start_with(std::make_shared<ShellBackend>(services), std::move(token), port);
}

std::expected<void, std::string> McpState::start_with(std::shared_ptr<Backend> backend, std::string token,
                                                      std::uint16_t port) {
  // The ticket must be taken before the lock. If one start holds ticket 1 and waits while another
  // takes 2, the first then reads 2, does nothing and still returns success.
  auto ticket = ++generation_;
  std::lock_guard lifecycle(lifecycle_mutex_);
  // A later start or stop was asked for while this one waited: it decides what runs.
  if (generation_.load() != ticket) return {};

  // Every server gets the same shared maps, so statuses and cursors outlive a restart.
  Ctx ctx{std::move(backend), std::make_shared<const std::string>(std::move(token)), shared};
  // The old listener closes before the new one opens, so the same port can be used again. If the
  // new start then fails, no server is left running.
  if (auto previous = take_running()) previous->wait_done(std::chrono::seconds(5));

  auto server = HttpServer::start(port, router(ctx));
  if (!server) return std::unexpected(server.error());
  {
    std::lock_guard lock(running_mutex_);
    running_ = Running{*server, port};
  }
  set_error(std::nullopt);
  std::fprintf(stderr, "[mcp] listening on http://127.0.0.1:%u\n", static_cast<unsigned>(port));
  return {};
}

std::shared_ptr<HttpServer> McpState::take_running() {
  std::optional<Running> taken;
  {
    std::lock_guard lock(running_mutex_);
    // The swap empties running_ under the lock, so only one caller can get a given server;
    // shutdown then runs with the lock released.
    taken.swap(running_);
  }
  if (!taken) return nullptr;
  taken->server->shutdown();
  return taken->server;
}

void McpState::stop() {
  ++generation_;
  std::lock_guard lifecycle(lifecycle_mutex_);
  take_running();
}

McpStatus McpState::status(const settings::McpSettings& mcp) {
  std::optional<std::uint16_t> running_port;
  {
    std::lock_guard lock(running_mutex_);
    if (running_) running_port = running_->port;
  }
  McpStatus out;
  out.enabled = mcp.enabled;
  out.running = running_port.has_value();
  // The port in use wins over the configured one, so a changed setting shows only after a restart.
  out.port = running_port ? *running_port : mcp.port;
  out.token = mcp.token;
  if (running_port) out.url = "http://127.0.0.1:" + std::to_string(*running_port);
  std::lock_guard lock(error_mutex_);
  out.error = error_;
  return out;
}

void McpState::set_error(std::optional<std::string> message) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(message);
}

void McpState::set_status(const std::string& connection_id, const std::string& word) {
  std::lock_guard lock(shared->statuses_mutex);
  shared->statuses.insert_or_assign(connection_id, word);
}

std::vector<std::string> McpState::confirmed_ids() {
  std::vector<std::string> ids;
  std::lock_guard lock(shared->statuses_mutex);
  for (const auto& [id, word] : shared->statuses)
    if (word == "connected") ids.push_back(id);
  return ids;
}

void autostart(const Services& services, std::shared_ptr<McpState> state) {
  auto path = store::app_data_file(*services.shell, "settings.json");
  if (!path) {
    std::fprintf(stderr, "[mcp] settings unreadable, not starting: %s\n", path.error().c_str());
    return;
  }
  auto mcp = store::load_json_or_default<settings::Settings>(*path).mcp;
  if (!mcp.enabled) return;
  // An empty or malformed stored token counts as none: it could never be presented safely.
  if (!token_well_formed(mcp.token)) {
    std::fprintf(stderr, "[mcp] enabled but no token stored, not starting\n");
    return;
  }
  // Everything is captured by value because the task can outlive this call's arguments.
  runtime::spawn_blocking([services, state = std::move(state), token = *mcp.token, port = mcp.port] {
    if (auto started = state->start(services, token, port); !started) {
      std::fprintf(stderr, "[mcp] %s\n", started.error().c_str());
      state->set_error(started.error());
    }
  });
}

}  // namespace mcp_server

// The MCP layer's one way into the rest of the program. Every operation may be called from many threads at once;
// the network operations block until the service answers, so callers run them on blocking threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/handle.hpp"
#include "connections/connection.hpp"
#include "data/query_types.hpp"

namespace mcp_server {

using connections::Connection;

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::expected<std::vector<Connection>, std::string> connections() = 0;
  virtual std::expected<QueryResult, std::string> run_query(const Connection& c, const std::string& sql,
                                                            const std::vector<QueryParam>& params, std::int64_t offset,
                                                            std::int64_t page_size, std::uint32_t row_cap) = 0;
  // Sends one "mcp://activity" record to the window; never fails towards the caller.
  virtual void emit(nlohmann::json value) = 0;
};

// The program's implementation: forwards every operation to the services with the application handle.
class ShellBackend : public Backend {
 public:
  explicit ShellBackend(app::AppHandle app) : app_(std::move(app)) {}

  std::expected<std::vector<Connection>, std::string> connections() override;
  std::expected<QueryResult, std::string> run_query(const Connection& c, const std::string& sql,
                                                    const std::vector<QueryParam>& params, std::int64_t offset,
                                                    std::int64_t page_size, std::uint32_t row_cap) override;
  void emit(nlohmann::json value) override;

 private:
  app::AppHandle app_;
};

}  // namespace mcp_server

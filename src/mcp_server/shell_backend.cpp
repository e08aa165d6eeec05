#include <cstdio>

#include "connections/connections.hpp"
#include "data/fusion_client.hpp"
#include "mcp_server/backend.hpp"

namespace mcp_server {

std::expected<std::vector<Connection>, std::string> ShellBackend::connections() {
  return connections::all_connections(app_);
}

std::expected<QueryResult, std::string> ShellBackend::run_query(const Connection& c, const std::string& sql,
                                                                const std::vector<QueryParam>& params,
                                                                std::int64_t offset, std::int64_t page_size,
                                                                std::uint32_t row_cap) {
  return fusion_client::run_query_on(c, sql, params, offset, page_size, row_cap);
}

void ShellBackend::emit(nlohmann::json value) {
  try {
    app_.shell().emit("mcp://activity", value);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[mcp] emit failed: %s\n", e.what());
  }
}

}  // namespace mcp_server

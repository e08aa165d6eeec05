#include "mcp_server/http_connection.hpp"

#include <algorithm>

#include <sys/resource.h>

namespace mcp_server {

std::size_t connection_cap(const ServerLimits& limits) {
  if (limits.max_connections) return limits.max_connections;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur) / 4, 16, 1024);
}

}  // namespace mcp_server

#include "mcp_server/http_connection.hpp"

#include <algorithm>
#include <filesystem>

#include <sys/resource.h>

namespace mcp_server {

namespace {

// The open-file limit, or nothing when there is none.
std::optional<std::size_t> file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(rl.rlim_cur);
}

// Descriptors this process has open now.
std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

std::size_t connection_cap(const ServerLimits& limits) {
  if (limits.max_connections) return limits.max_connections;
  auto files = file_limit();
  if (!files) return 1024;
  return std::clamp<std::size_t>(*files / 4, 16, 1024);
}

std::size_t parked_cap(const ServerLimits& limits, std::size_t cap) {
  if (limits.max_parked) return limits.max_parked;
  auto files = file_limit();
  if (limits.max_connections || !files) return cap;
  auto reserve = std::max<std::size_t>(kFileReserve, *files / 16);
  // The accept loop takes a batch before it makes room for it.
  auto taken = open_descriptors() + reserve + cap + accept_batch(cap);
  auto room = *files > taken ? *files - taken : 0;
  return std::min(room, 4 * cap);
}

}  // namespace mcp_server

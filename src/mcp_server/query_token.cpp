/*
 * Walks the query one '&' pair at a time and keeps the decoded value of the key "token"; the walk
 * goes on after a match, which is how a second one is caught.
 */
#include "mcp_server/query_token.hpp"

#include "common/url.hpp"

namespace mcp_server {

std::expected<std::optional<std::string>, std::string> query_token(std::string_view query) {
  std::optional<std::string> token;
  std::size_t start = 0;
  // A trailing '&' leaves start equal to the size, where substr still works and gives an empty
  // pair.
  while (start <= query.size() && !query.empty()) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto key = url::percent_decode(pair.substr(0, eq), true);
      // A bare "token" without '=' yields an empty string, not an absent token.
      auto value = eq == std::string_view::npos ? std::string() : url::percent_decode(pair.substr(eq + 1), true);
      if (key == "token") {
        if (token) return std::unexpected("Failed to deserialize query string: duplicate field `token`");
        token = std::move(value);
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return token;
}

}  // namespace mcp_server

// The server's router: a route's path split once into segments, and a request path matched against them (a literal
// route wins over one with a parameter).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_server/http_server.hpp"

namespace mcp_server {

// A route's path split once: its segments, and which one is the parameter.
struct Pattern {
  std::vector<std::string> parts;
  std::optional<std::size_t> param;
};

// One pattern per route, in the router's order.
std::vector<Pattern> patterns_of(const Router& router);

struct Match {
  const Route* route = nullptr;
  std::optional<std::string_view> raw_segment;
};

// A literal route wins over one with a parameter. The path is walked in place: no copy of its segments.
inline Match match_route(const Router& router, const std::vector<Pattern>& patterns, std::string_view path) {
  if (path.empty() || path[0] != '/') return {};
  std::size_t segments = 1;
  for (std::size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') ++segments;
  Match param_match;
  for (std::size_t r = 0; r < router.size(); ++r) {
    const auto& pattern = patterns[r];
    if (pattern.parts.size() != segments) continue;
    bool ok = true;
    std::string_view seg;
    std::size_t start = 1;
    for (std::size_t i = 0; i < segments && ok; ++i) {
      auto slash = path.find('/', start);
      auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      start = slash + 1;
      if (pattern.param == i) {
        if (part.empty()) ok = false;
        seg = part;
      } else if (pattern.parts[i] != part) {
        ok = false;
      }
    }
    if (!ok) continue;
    if (!pattern.param) return {&router[r], std::nullopt};
    if (!param_match.route) param_match = {&router[r], seg};
  }
  return param_match;
}

// The Allow field of a 405 answer: the route's methods, HEAD beside GET.
std::string allow_header(const Route& route);

}  // namespace mcp_server

/*
 * Turns route paths into the segments match_route compares with a request's path, and builds the
 * Allow value route_request sends with a 405.
 */
#include "mcp_server/http_router.hpp"

namespace mcp_server {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  // Without a leading slash there are no parts, and the route never matches: match_route counts at
  // least one segment.
  if (path.empty() || path[0] != '/') return parts;
  while (true) {
    auto slash = path.find('/', start);
    // Empty parts are kept, so that the count agrees with match_route's: "/a/" gives "a" and "",
    // "/" a single "".
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::vector<Pattern> patterns_of(const Router& router) {
  std::vector<Pattern> out;
  for (const auto& route : router) {
    Pattern p;
    for (auto part : split_path(route.path)) {
      if (part.starts_with('{')) p.param = p.parts.size();
      p.parts.emplace_back(part);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string allow_header(const Route& route) {
  std::string out;
  for (const auto& m : route.methods) {
    if (!out.empty()) out += ",";
    out += m;
    // route_request lets HEAD through wherever GET is listed: GET and POST give "GET,HEAD,POST".
    if (m == "GET") out += ",HEAD";
  }
  return out;
}

}  // namespace mcp_server

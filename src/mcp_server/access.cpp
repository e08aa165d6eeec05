/*
 * Decides whether an HTTP request may go on to the MCP endpoint, first by its Origin and Host
 * headers and then by its token. mcp_access runs the steps in that order, so a refused header
 * gives 403 before a token is looked at. An empty optional means the request may proceed; a filled
 * one is the refusal to send back. A missing Origin or Host passes, but a missing token does not.
 */
#include "mcp_server/access.hpp"

#include <openssl/crypto.h>

#include "common/text.hpp"
#include "mcp_server/rpc.hpp"

namespace mcp_server {

namespace {

// The page's origin in the GTK shell: scheme "app", host "app".
constexpr std::string_view kPageScheme = "app";
constexpr std::string_view kPageHost = "app";

// Tab and printable ASCII pass, as does an empty value; DEL, other control characters and bytes
// past 126 fail.
bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a token matched. It takes one length for both buffers, hence the size test first.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::size_t header_count(const HeaderList& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) ++n;
  return n;
}

// Failed Origin and Host checks share this answer, so a bad Host is also reported as an origin.
HttpResponse origin_refusal() {
  return HttpResponse::json(403, rpc_error(nullptr, -32600, "origin not allowed: this server only answers local callers",
                                           std::nullopt));
}

}  // namespace

std::optional<HttpResponse> authorize(const Ctx& ctx, const HeaderList& headers,
                                      const std::optional<std::string>& path_token,
                                      const std::optional<std::string>& query_token) {
  std::optional<std::string_view> candidate;
  if (auto auth = first_header(headers, "authorization")) {
    // Seven is the length of "Bearer ", and only these two spellings count. With "Basic abc" the
    // candidate stays unset and the path or query token is tried.
    if (visible_ascii_or_tab(*auth) && auth->size() >= 7 &&
        (auth->starts_with("Bearer ") || auth->starts_with("bearer ")))
      candidate = text::trim_ascii(auth->substr(7));
  }
  // The first source present wins: a wrong bearer token is refused even when the path carries the
  // right one.
  if (!candidate && path_token) candidate = *path_token;
  if (!candidate && query_token) candidate = *query_token;
  // With no token configured, or an empty one, every request is refused.
  if (candidate && !candidate->empty() && ctx.token && !ctx.token->empty() && constant_time_equal(*candidate, *ctx.token))
    return std::nullopt;
  return HttpResponse::json(
      401, json{{"describe", "GET / needs no token and explains this server"},
                {"error", "unauthorized"},
                {"hint", "send `Authorization: Bearer <token>` (or use /mcp/<token>); the token is shown in Brindlewick "
                         "under MCP and can be regenerated there"},
                {"message", candidate ? "the token is not valid" : "no token was sent"}});
}

bool origin_allowed(const HeaderList& headers) {
  // With two Origins a client could show one check a loopback value and another reader a foreign one.
  if (header_count(headers, "origin") > 1) return false;
  auto origin = first_header(headers, "origin");
  if (!origin) return true;
  // A value with control or non-ASCII bytes cannot be judged, so it is refused.
  if (!visible_ascii_or_tab(*origin)) return false;
  std::string_view s = text::trim_ascii(*origin);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s == "null") return true;
  std::string_view rest = s;
  if (auto p = s.find("://"); p != std::string_view::npos) {
    rest = s.substr(p + 3);
    if (auto q = rest.find("://"); q != std::string_view::npos) rest = rest.substr(0, q);
  }
  std::string_view host = rest;
  // A bracketed IPv6 address holds colons itself, so it is cut at its bracket: "[::1]:8080" gives
  // "[::1]".
  if (rest.starts_with('[')) {
    if (auto close = rest.find(']'); close != std::string_view::npos) host = rest.substr(0, close + 1);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
  }
  // Whole names are compared, so "localhost.example.com" does not match.
  if (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == kPageHost) return true;
  if (s.starts_with(std::string(kPageScheme) + "://")) return true;
  return false;
}

// A page whose domain resolves to this machine still sends its own name in Host, so only loopback
// names pass, with or without a port.
bool host_allowed(const HeaderList& headers) {
  if (header_count(headers, "host") > 1) return false;
  auto value = first_header(headers, "host");
  if (!value) return true;
  std::string_view host = text::trim_ascii(*value);
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    auto after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  // This also refuses an unbracketed "::1", which splits into an empty name and port ":1".
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return name == "127.0.0.1" || text::iequals_ascii(name, "localhost") || name == "[::1]";
}

std::optional<HttpResponse> mcp_access(const Ctx& ctx, const HeaderList& headers,
                                       const std::optional<std::string>& path_token,
                                       const std::optional<std::string>& query_token) {
  if (!origin_allowed(headers) || !host_allowed(headers)) return origin_refusal();
  return authorize(ctx, headers, path_token, query_token);
}

// A value with unacceptable bytes reads the same as an absent header.
std::optional<std::string> header_str(const HeaderList& headers, std::string_view name) {
  auto v = first_header(headers, name);
  if (!v || !visible_ascii_or_tab(*v)) return std::nullopt;
  return std::string(text::trim_ascii(*v));
}

}  // namespace mcp_server

// The routes of the MCP server, their access checks, and the JSON-RPC layer with its two protocol eras.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/http_server.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tools/tools.hpp"

namespace mcp_server {

using nlohmann::json;

inline constexpr std::array<std::string_view, 1> MODERN_VERSIONS = {"2026-07-28"};
inline constexpr std::array<std::string_view, 4> LEGACY_VERSIONS = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                    "2024-11-05"};
extern const char* const INSTRUCTIONS;
inline constexpr std::string_view SERVER_NAME = "Brindlewick";
inline constexpr std::string_view SERVER_VERSION = "0.5.1";
// The keys of `params._meta` and of a result's `_meta` in protocol 2026-07-28.
inline constexpr std::string_view PROTOCOL_VERSION_KEY = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view SERVER_INFO_KEY = "io.modelcontextprotocol/serverInfo";

// A batch holds at most this many requests, and its answers at most this many bytes.
inline constexpr std::size_t kBatchItems = 100;
inline constexpr std::size_t kBatchAnswerBytes = 4 * 1024 * 1024;

Router router(const Ctx& ctx);

// The one reader of request bodies: one JSON document nested no deeper than the writers follow; the failure is the
// reader's description of the fault.
std::expected<json, std::string> read_json_body(std::string_view body);

// Access checks: nothing when the request passes, else the 401 answer.
std::optional<HttpResponse> authorize(const Ctx& ctx, const HeaderList& headers,
                                      const std::optional<std::string>& path_token,
                                      const std::optional<std::string>& query_token);
bool origin_allowed(const HeaderList& headers);
// Requests that reach the server under another name than a loopback one are refused like a foreign Origin.
bool host_allowed(const HeaderList& headers);

// The checks of "/mcp" and "/mcp/{token}": Origin (and Host), then the token; nothing when the request passes, else
// the 403 or 401 answer.
std::optional<HttpResponse> mcp_access(const Ctx& ctx, const HeaderList& headers,
                                       const std::optional<std::string>& path_token,
                                       const std::optional<std::string>& query_token);
HttpResponse mcp_request(const Ctx& ctx, const std::string& method, const HeaderList& headers,
                         const std::optional<std::string>& path_token, const std::optional<std::string>& query_token,
                         const std::string& body);

enum class Era { legacy, modern };
Era era_of(const HeaderList& headers, const json& request);

// One JSON-RPC message of a POST body, read once: its era, the catalogued tool a tools/call names (nullptr for any
// other request or name), and in the 2026-07-28 era the answer it gets without running anything (a refusal, or 202
// for a notification).
struct Message {
  const json* request;
  Era era;
  const tools::Tool* tool;
  std::optional<HttpResponse> answer;
};
// A parsed POST body, read once: the refusal of a batch as a whole, or the messages to answer (one, or a batch's),
// and whether answering them runs a tool, which then happens on a blocking thread rather than an I/O thread.
struct Body {
  bool batch = false;
  std::optional<std::string> refusal;
  std::vector<Message> messages;
  bool runs_a_tool = false;
};
// The body's messages point into `value`, which must outlive it.
Body classify(const HeaderList& headers, const json& value);

std::optional<std::string> header_str(const HeaderList& headers, std::string_view name);
std::string decode_header_value(const std::string& text);
std::optional<std::string> validate_modern_headers(const HeaderList& headers, const json& request,
                                                   const std::string& method);
// The answer of one request of its era, read on its own (the server reads a body once with classify instead).
HttpResponse handle_modern(const Ctx& ctx, const HeaderList& headers, const json& request);
std::optional<json> handle_legacy(const Ctx& ctx, const json& request);
HeaderList legacy_session(const HeaderList& headers);

struct DispatchResult {
  json value;
};
struct DispatchError {
  std::int64_t code;
  std::string message;
  std::optional<json> data;
};
struct MethodNotFound {};
using DispatchOutcome = std::variant<DispatchResult, DispatchError, MethodNotFound>;

// `tool` is the catalogued tool a tools/call names, as the request's Message found it.
DispatchOutcome dispatch(const Ctx& ctx, const std::string& method, const json& params, const tools::Tool* tool);
json rpc_result(const json& id, json result);
json rpc_error(const json& id, std::int64_t code, const std::string& message, const std::optional<json>& data);
json tool_list(const std::vector<tools::Tool>& rows);
// The "tools/list" result (with its "_meta" and "resultType") as compact JSON, made once and shared by the answers.
const std::shared_ptr<const std::string>& tools_list_result();

}  // namespace mcp_server

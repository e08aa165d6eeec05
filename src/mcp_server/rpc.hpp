// The JSON-RPC layer of the MCP endpoint: method dispatch, the result and error envelopes, and the answers of both
// protocol eras.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/eras.hpp"
#include "mcp_server/http_server.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tools/tools.hpp"

namespace mcp_server {

using nlohmann::json;

extern const char* const INSTRUCTIONS;
inline constexpr std::string_view SERVER_NAME = "Brindlewick";
inline constexpr std::string_view SERVER_VERSION = "0.5.1";
// The key of a result's `_meta` in protocol 2026-07-28.
inline constexpr std::string_view SERVER_INFO_KEY = "io.modelcontextprotocol/serverInfo";

// The answer of one request of its era, read on its own (the server reads a body once with classify instead).
HttpResponse handle_modern(const Ctx& ctx, const HeaderList& headers, const json& request);
std::optional<json> handle_legacy(const Ctx& ctx, const json& request);
// The answer to a POST body as classify read it.
HttpResponse answer_body(const Ctx& ctx, const HeaderList& headers, const Body& body);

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

// A 200 answer of JSON bytes made before.
HttpResponse json_bytes(unsigned status, std::string body);
// The result envelope (keys in order: id, jsonrpc, result) around result bytes made before, which the answer shares
// rather than copies. The id is given as its compact JSON text.
HttpResponse envelope_answer(std::string_view id, const std::shared_ptr<const std::string>& result);

}  // namespace mcp_server

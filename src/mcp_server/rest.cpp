/*
 * Serves the tool catalogue and single tool calls as plain JSON over HTTP. Each request passes
 * authorize first, then a call's body is read at once while the tool itself is left to a deferred
 * closure. A failure, of the body or of the tool, is answered as a ToolError with its own status.
 */
#include "mcp_server/rest.hpp"

#include "mcp_server/access.hpp"
#include "mcp_server/rpc.hpp"
#include "mcp_server/rpc_reader.hpp"
#include "mcp_server/tools/tools.hpp"

namespace mcp_server {

HttpResponse rest_tools(const Ctx& ctx, const HeaderList& headers, const std::optional<std::string>& query_token) {
  if (auto refused = authorize(ctx, headers, std::nullopt, query_token)) return *refused;
  return HttpResponse::json(200, json{{"tools", tool_list(tools::catalogue())}});
}

HttpResponse rest_call(const Ctx& ctx, const std::string& tool, const HeaderList& headers,
                       const std::optional<std::string>& query_token, const std::string& body) {
  // The path segment names a tool, never a token.
  if (auto refused = authorize(ctx, headers, std::nullopt, query_token)) return *refused;
  // An empty body reaches the tool as null, the same value dispatch passes for a tools/call
  // without arguments.
  json arguments = nullptr;
  if (!body.empty()) {
    auto parsed = read_json_body(body);
    if (!parsed) {
      auto refusal = tools::ToolError::make("body is not JSON: " + parsed.error())
                         .with_hint("send the tool's arguments as a JSON object");
      return HttpResponse::json(refusal.http_status(), refusal.to_json());
    }
    arguments = std::move(*parsed);
  }
  // The tool may wait on the network: it runs on a blocking thread.
  HttpResponse later;
  // The closure runs after this function has returned, so it captures by value; copies of it share
  // one arguments value.
  later.deferred = [ctx, tool, arguments = std::make_shared<const json>(std::move(arguments))] {
    auto answer = tools::call(ctx, tool, *arguments);
    if (!answer) return HttpResponse::json(answer.error().http_status(), answer.error().to_json());
    return HttpResponse::json(200, *answer);
  };
  return later;
}

}  // namespace mcp_server

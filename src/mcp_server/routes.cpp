#include "mcp_server/routes.hpp"

#include "json/flat.hpp"
#include "mcp_server/access.hpp"
#include "mcp_server/documents.hpp"
#include "mcp_server/eras.hpp"
#include "mcp_server/rest.hpp"
#include "mcp_server/rpc.hpp"
#include "mcp_server/rpc_reader.hpp"

namespace mcp_server {

namespace {

// A request read without building a JSON value: one object of scalar members, its method and the compact text of
// its id.
struct FlatRequest {
  std::string_view method;
  std::string_view id = "null";
};

// A body read as a flat object (bwjson::read_flat_object) whose method is a string; any other body, valid or not, is
// left to the full reader.
std::optional<FlatRequest> read_flat_request(std::string_view body) {
  auto object = bwjson::read_flat_object(body);
  if (!object) return std::nullopt;
  const auto* method = object->find("method");
  if (!method || !method->is_string) return std::nullopt;
  FlatRequest out{method->text.substr(1, method->text.size() - 2)};
  if (const auto* id = object->find("id")) out.id = id->text;
  return out;
}

// The answer to a handshake-era ping or tools/list read as a flat request: fixed bytes around its id.
std::optional<HttpResponse> flat_answer(const HeaderList& headers, std::string_view body) {
  auto request = read_flat_request(body);
  if (!request || era_of_header(headers) != Era::legacy) return std::nullopt;
  std::optional<HttpResponse> res;
  if (request->method == "tools/list") {
    res = envelope_answer(request->id, tools_list_result());
  } else if (request->method == "ping") {
    // In the handshake era ping answers the empty result.
    std::string bytes = "{\"id\":";
    bytes += request->id;
    bytes += ",\"jsonrpc\":\"2.0\",\"result\":{}}";
    res = json_bytes(200, std::move(bytes));
  } else {
    return std::nullopt;
  }
  for (auto& h : legacy_session(headers)) res->headers.push_back(std::move(h));
  return res;
}

}  // namespace

HttpResponse mcp_request(const Ctx& ctx, const std::string& method, const HeaderList& headers,
                         const std::optional<std::string>& path_token, const std::optional<std::string>& query_token,
                         const std::string& body) {
  if (auto refused = mcp_access(ctx, headers, path_token, query_token)) return *refused;
  if (method == "GET")
    return HttpResponse::json(405, json{{"error", "no_stream"},
                                        {"message", "this server has no server-to-client stream; POST JSON-RPC "
                                                    "requests to this URL"}});
  if (method == "DELETE") return HttpResponse::empty(200);
  if (method != "POST") return HttpResponse::empty(405);

  if (auto answer = flat_answer(headers, body)) return std::move(*answer);
  auto parsed = read_json_body(body);
  if (!parsed) return HttpResponse::json(400, rpc_error(nullptr, -32700, "parse error: " + parsed.error(), std::nullopt));
  auto value = std::make_shared<const json>(std::move(*parsed));
  auto classified = std::make_shared<const Body>(classify(headers, *value));
  if (!classified->runs_a_tool) return answer_body(ctx, headers, *classified);
  // A tool may wait on the network: the rest runs on a blocking thread, `value` kept for the messages that point
  // into it.
  HttpResponse later;
  later.deferred = [ctx, headers, value, classified] { return answer_body(ctx, headers, *classified); };
  return later;
}

Router router(const Ctx& ctx) {
  Router routes;
  // The documents take neither the query nor the body: a query they are sent is never refused.
  routes.push_back(Route{.path = "/",
                         .methods = {"GET"},
                         .handler = [ctx](const RouteRequest&) { return discovery(ctx); },
                         .reads_body = false});
  routes.push_back(Route{.path = "/openapi.json",
                         .methods = {"GET"},
                         .handler = [](const RouteRequest&) { return openapi(); },
                         .reads_body = false});
  // The access checks run again on the head alone, so that a caller without the token sends no body into memory.
  routes.push_back(Route{.path = "/mcp",
                         .methods = {},
                         .handler = [ctx](const RouteRequest& r) {
                           return mcp_request(ctx, r.method, r.headers, std::nullopt, r.from_query, r.body);
                         },
                         .read_query = query_token,
                         .check = [ctx](const RouteRequest& r) {
                           return mcp_access(ctx, r.headers, std::nullopt, r.from_query);
                         }});
  routes.push_back(Route{.path = "/mcp/{token}",
                         .methods = {},
                         .handler = [ctx](const RouteRequest& r) {
                           return mcp_request(ctx, r.method, r.headers, r.segment, r.from_query, r.body);
                         },
                         .read_query = query_token,
                         .check = [ctx](const RouteRequest& r) {
                           return mcp_access(ctx, r.headers, r.segment, r.from_query);
                         }});
  // The REST routes: the path segment names a tool, never a token.
  auto rest_access = [ctx](const RouteRequest& r) { return authorize(ctx, r.headers, std::nullopt, r.from_query); };
  routes.push_back(Route{.path = "/api/tools",
                         .methods = {"GET"},
                         .handler = [ctx](const RouteRequest& r) { return rest_tools(ctx, r.headers, r.from_query); },
                         .read_query = query_token,
                         .check = rest_access,
                         .reads_body = false});
  routes.push_back(Route{.path = "/api/{tool}",
                         .methods = {"POST"},
                         .handler = [ctx](const RouteRequest& r) {
                           return rest_call(ctx, r.segment.value_or(""), r.headers, r.from_query, r.body);
                         },
                         .read_query = query_token,
                         .check = rest_access});
  return routes;
}

}  // namespace mcp_server

/*
 * Turns classified JSON-RPC messages into HTTP answers. A body goes through answer_body, which
 * picks the reply path of the message's era; both paths hand the method to dispatch and wrap its
 * outcome in a result or error envelope. Dispatch knows nothing of eras or HTTP: whether an
 * unknown method means a 404, an error envelope or silence is decided by its callers. The
 * tools/list result is the exception, serialized once and shared between answers instead of being
 * dispatched for each body.
 */
#include "mcp_server/rpc.hpp"

#include "json/text.hpp"
#include "mcp_server/rpc_reader.hpp"

namespace mcp_server {

namespace {

// One hour in milliseconds, sent as "ttlMs" with the lists and with server/discover.
constexpr std::int64_t kTtlMs = 3600000;

json server_info() { return json{{"name", SERVER_NAME}, {"version", SERVER_VERSION}}; }

std::string compact(const json& j) { return bwjson::to_text(j); }

}  // namespace

const char* const INSTRUCTIONS =
    "Brindlewick gives read-only SQL access to Oracle Fusion Cloud instances through connections a person configured "
    "in its desktop window. Start with list_connections to learn the names and which are `connected`; use "
    "search_tables and describe_table to find real table and column names before writing SQL; then run_sql with a "
    "single SELECT and bind variables, and fetch_rows for further pages. Connections with the `bip` role also offer "
    "BI Publisher catalog tools: bip_list_folder, bip_download (opens a report or data model and shows its XML), "
    "bip_run_report, and — only inside the user's personal folder — bip_upload and bip_delete. You cannot log in, "
    "change connections or run anything but SELECT from here — when a connection is not `connected`, tell the user "
    "to confirm it in Brindlewick.";

// Adds "resultType" and "_meta" only where an object result lacks them, so a method can set its
// own; a result that is not an object passes unchanged.
json rpc_result(const json& id, json result) {
  if (result.is_object()) {
    if (!result.contains("resultType")) result["resultType"] = "complete";
    if (!result.contains("_meta")) result["_meta"] = json{{SERVER_INFO_KEY, server_info()}};
  }
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json rpc_error(const json& id, std::int64_t code, const std::string& message, const std::optional<json>& data) {
  json error = {{"code", code}, {"message", message}};
  // Without data the member is left out, not written as null.
  if (data) error["data"] = *data;
  return json{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}};
}

// The static is built on the first call and kept for the life of the process, so a later change to
// the catalogue would not show. The null id is a placeholder: only the "result" member is taken
// from the envelope, and envelope_answer writes the real id.
const std::shared_ptr<const std::string>& tools_list_result() {
  static const auto bytes = std::make_shared<const std::string>(compact(
      rpc_result(nullptr, json{{"tools", tool_list(tools::catalogue())}, {"ttlMs", kTtlMs}, {"cacheScope", "private"}})
          .at("result")));
  return bytes;
}

HttpResponse json_bytes(unsigned status, std::string body) {
  return HttpResponse{status, {{"content-type", "application/json"}}, std::move(body)};
}

// The answer is body, shared bytes and tail in that order: for id 7 the body is
// {"id":7,"jsonrpc":"2.0","result": and the tail closes the brace. The id goes in unescaped, so a
// string id must arrive with its quotes, as compact gives it.
HttpResponse envelope_answer(std::string_view id, const std::shared_ptr<const std::string>& result) {
  HttpResponse res = json_bytes(200, "{\"id\":");
  res.body += id;
  res.body += ",\"jsonrpc\":\"2.0\",\"result\":";
  res.shared = result;
  res.tail = "}";
  return res;
}

json tool_list(const std::vector<tools::Tool>& rows) {
  json out = json::array();
  for (const auto& t : rows)
    out.push_back(json{{"name", t.def.name}, {"description", t.def.description}, {"inputSchema", t.def.input_schema}});
  return out;
}

// Failures take two forms: MethodNotFound carries no text, since each era words and reports it
// differently, while DispatchError comes with its code, message and data ready for the envelope.
DispatchOutcome dispatch(const Ctx& ctx, const std::string& method, const json& params, const tools::Tool* tool) {
  if (method == "ping") return DispatchResult{json::object()};
  // In this file only handle_legacy gets here, as the other paths answer with tools_list_result;
  // the fields of the two must stay the same.
  if (method == "tools/list")
    return DispatchResult{json{{"tools", tool_list(tools::catalogue())}, {"ttlMs", kTtlMs}, {"cacheScope", "private"}}};
  if (method == "prompts/list")
    return DispatchResult{json{{"prompts", json::array()}, {"ttlMs", kTtlMs}, {"cacheScope", "private"}}};
  if (method == "resources/list")
    return DispatchResult{json{{"resources", json::array()}, {"ttlMs", kTtlMs}, {"cacheScope", "private"}}};
  if (method == "server/discover")
    return DispatchResult{json{{"supportedVersions", supported_versions()},
                               {"capabilities", {{"tools", {{"listChanged", false}}}}},
                               {"instructions", INSTRUCTIONS},
                               {"ttlMs", kTtlMs},
                               {"cacheScope", "private"}}};
  if (method != "tools/call") return MethodNotFound{};

  // A null tool means the request named none from the catalogue. The name is read here just for
  // the message and stays empty when params has no string "name".
  if (!tool) {
    std::string name;
    if (params.is_object())
      if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    json available = json::array();
    for (const auto& t : tools::catalogue()) available.push_back(t.def.name);
    return DispatchError{-32602, "Unknown tool: " + name, json{{"available", std::move(available)}, {"hint", "call tools/list"}}};
  }
  json arguments = nullptr;
  if (params.is_object())
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  auto answer = tools::call(ctx, *tool, arguments);
  // A tool's failure is still a JSON-RPC result, with "isError" true and the failure as its value,
  // so the client gets the tool's own message and hint. An error envelope is kept for calls that
  // reach no tool.
  json value = answer ? std::move(*answer) : answer.error().to_json();
  // The text copy has to be made before the next statement moves value into "structuredContent".
  json content = json::array({json{{"type", "text"}, {"text", compact(value)}}});
  return DispatchResult{json{{"content", std::move(content)}, {"structuredContent", std::move(value)}, {"isError", !answer}}};
}

namespace {

// Gives nullopt when nothing is to be sent back: a notification with a method dispatch does not
// know, such as notifications/initialized. The same method with an id gets -32601.
std::optional<json> legacy_reply(const Ctx& ctx, const Message& message) {
  const json& request = *message.request;
  json id = request_id(request);
  auto method = request_method(request);
  if (!method) return rpc_error(id, -32600, "invalid request: no method", std::nullopt);
  json params = request_params(request);
  bool notification = is_notification(request);
  if (*method == "initialize") {
    // The client's version is echoed when it is a legacy one; a missing, non-string or other
    // version gets the first entry of LEGACY_VERSIONS instead of an error.
    std::string negotiated(LEGACY_VERSIONS[0]);
    if (params.is_object())
      if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string() && is_legacy(it->get<std::string>()))
        negotiated = it->get<std::string>();
    return rpc_result(id, json{{"protocolVersion", negotiated},
                               {"capabilities", {{"tools", {{"listChanged", false}}}}},
                               {"serverInfo", server_info()},
                               {"instructions", INSTRUCTIONS}});
  }
  auto outcome = dispatch(ctx, *method, params, message.tool);
  if (std::holds_alternative<MethodNotFound>(outcome)) {
    if (notification) return std::nullopt;
    return rpc_error(id, -32601, "method not found: " + *method, std::nullopt);
  }
  if (auto* r = std::get_if<DispatchResult>(&outcome)) {
    auto envelope = rpc_result(id, std::move(r->value));
    // In the handshake era ping answers the empty result that its clients and the conformance suite check for.
    if (*method == "ping") envelope["result"] = json::object();
    return envelope;
  }
  auto& e = std::get<DispatchError>(outcome);
  return rpc_error(id, e.code, e.message, e.data);
}

// The answer of a 2026-07-28 request that passed its checks (its Message has no answer).
HttpResponse modern_reply(const Ctx& ctx, const HeaderList& headers, const Message& checked) {
  const json& request = *checked.request;
  json id = request_id(request);
  // The method is there: a request without one has its answer from the checks.
  const std::string method = request_method(request).value_or("");
  // Answered before dispatch, so the catalogue is neither rebuilt nor serialized again.
  if (method == "tools/list") return envelope_answer(compact(id), tools_list_result());
  auto outcome = dispatch(ctx, method, request_params(request), checked.tool);
  // An unknown method is the one outcome here with status 404; a DispatchError such as an unknown
  // tool goes out with 200 and its error in the envelope.
  if (std::holds_alternative<MethodNotFound>(outcome)) {
    std::string message = "method not found: " + method;
    if (method == "initialize") {
      // Joins the versions with ", " so that a client which tried the handshake learns which ones
      // accept it.
      std::string legacy;
      for (auto v : LEGACY_VERSIONS) {
        if (!legacy.empty()) legacy += ", ";
        legacy += v;
      }
      message = "method not found: initialize — a request declaring protocol " + declared_version(headers, request) +
                " has no handshake; call any method directly, or use a legacy version (" + legacy +
                ") with initialize";
    }
    return HttpResponse::json(404, rpc_error(id, -32601, message, std::nullopt));
  }
  if (auto* r = std::get_if<DispatchResult>(&outcome)) return HttpResponse::json(200, rpc_result(id, std::move(r->value)));
  auto& e = std::get<DispatchError>(outcome);
  return HttpResponse::json(200, rpc_error(id, e.code, e.message, e.data));
}

// legacy_reply's answer, without the session field; tools/list answers around the catalogue's bytes.
std::optional<HttpResponse> legacy_answer(const Ctx& ctx, const Message& message) {
  const json& request = *message.request;
  if (method_is(request, "tools/list")) return envelope_answer(compact(request_id(request)), tools_list_result());
  auto answer = legacy_reply(ctx, message);
  if (!answer) return std::nullopt;
  return json_bytes(200, compact(*answer));
}

// The id is null because the refusal concerns the whole POST, not one of its requests.
HttpResponse batch_refusal(const std::string& message) {
  return HttpResponse::json(400, rpc_error(nullptr, -32600, message, std::nullopt));
}

}  // namespace

// Answers a POST body as classify read it.
HttpResponse answer_body(const Ctx& ctx, const HeaderList& headers, const Body& body) {
  // The refusal comes first: the code below relies on messages, and front() needs at least one.
  if (body.refusal) return batch_refusal(*body.refusal);
  if (body.batch) {
    std::string answers = "[";
    bool any = false;
    for (const auto& message : body.messages) {
      auto answer = legacy_answer(ctx, message);
      if (!answer) continue;
      // The 2 stands for a comma and the closing bracket: with 100 bytes gathered and an answer of
      // 50, 152 is compared with the limit. The test follows the run of the message, so the one
      // that crosses the limit has run, but its answer and the earlier ones give way to the
      // refusal.
      if (answers.size() + answer->body_size() + 2 > kBatchAnswerBytes)
        return batch_refusal("the answers to this batch exceed " + std::to_string(kBatchAnswerBytes) +
                             " bytes; the requests after that point were not run; send fewer requests per POST");
      if (any) answers += ',';
      answer->append_body_to(answers);
      any = true;
    }
    answers += ']';
    // A batch in which no message has an answer gets an empty 202 rather than "[]".
    HttpResponse res = any ? json_bytes(200, std::move(answers)) : HttpResponse::empty(202);
    for (auto& h : legacy_session(headers)) res.headers.push_back(std::move(h));
    return res;
  }
  const auto& message = body.messages.front();
  // An answer set by the checks is final and the method does not run. Modern answers leave here
  // without the session headers that legacy ones get below.
  if (message.era == Era::modern) return message.answer ? *message.answer : modern_reply(ctx, headers, message);
  auto answer = legacy_answer(ctx, message);
  HttpResponse res = answer ? std::move(*answer) : HttpResponse::empty(202);
  for (auto& h : legacy_session(headers)) res.headers.push_back(std::move(h));
  return res;
}

// The era is given, not detected, and no headers are passed on; the reply is the bare envelope,
// without HTTP status or session headers.
std::optional<json> handle_legacy(const Ctx& ctx, const json& request) {
  return legacy_reply(ctx, message_of({}, request, Era::legacy));
}

HttpResponse handle_modern(const Ctx& ctx, const HeaderList& headers, const json& request) {
  auto message = message_of(headers, request, Era::modern);
  return message.answer ? std::move(*message.answer) : modern_reply(ctx, headers, message);
}

}  // namespace mcp_server

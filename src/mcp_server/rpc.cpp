#include "mcp_server/rpc.hpp"

#include <openssl/crypto.h>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "json/parse.hpp"
#include "json/text.hpp"
#include "mcp_server/documents.hpp"
#include "mcp_server/rest.hpp"

namespace mcp_server {

namespace {

// The page's origin in the GTK shell: scheme "app", host "app".
constexpr std::string_view kPageScheme = "app";
constexpr std::string_view kPageHost = "app";

constexpr std::int64_t kTtlMs = 3600000;

bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

json supported_versions() {
  json out = json::array();
  for (auto v : MODERN_VERSIONS) out.push_back(v);
  for (auto v : LEGACY_VERSIONS) out.push_back(v);
  return out;
}

bool is_supported(std::string_view v) {
  for (auto m : MODERN_VERSIONS)
    if (m == v) return true;
  for (auto l : LEGACY_VERSIONS)
    if (l == v) return true;
  return false;
}

bool is_legacy(std::string_view v) {
  for (auto l : LEGACY_VERSIONS)
    if (l == v) return true;
  return false;
}

std::optional<std::string> body_version(const json& request) {
  if (!request.is_object()) return std::nullopt;
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return std::nullopt;
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return std::nullopt;
  auto v = meta->find(PROTOCOL_VERSION_KEY);
  if (v == meta->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

json request_id(const json& request) {
  if (request.is_object())
    if (auto it = request.find("id"); it != request.end()) return *it;
  return nullptr;
}

std::optional<std::string> request_method(const json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("method");
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json request_params(const json& request) {
  if (request.is_object())
    if (auto it = request.find("params"); it != request.end()) return *it;
  return nullptr;
}

bool is_notification(const json& request) { return !request.is_object() || !request.contains("id"); }

json server_info() { return json{{"name", SERVER_NAME}, {"version", SERVER_VERSION}}; }

std::string compact(const json& j) { return bwjson::to_text(j); }

// Copying and writing a JSON value recurse once per level, so a body nested deeper than this is refused as the
// common JSON readers refuse it, rather than run out of stack.
constexpr int kMaxDepth = 128;

std::string_view tool_name(const json& request) {
  if (!request.is_object()) return {};
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return {};
  if (auto it = params->find("name"); it != params->end() && it->is_string())
    return it->get_ref<const std::string&>();
  return {};
}

bool method_is(const json& request, std::string_view method) {
  if (!request.is_object()) return false;
  auto it = request.find("method");
  return it != request.end() && it->is_string() && it->get_ref<const std::string&>() == method;
}

// The era a request without a protocol version in its body belongs to, by its MCP-Protocol-Version header.
Era era_of_header(const HeaderList& headers) {
  auto header = first_header(headers, "mcp-protocol-version");
  if (!header || !visible_ascii_or_tab(*header)) return Era::legacy;
  auto version = text::trim_ascii(*header);
  if (version.size() != 10) return Era::modern;
  return is_legacy(version) ? Era::legacy : Era::modern;
}

HttpResponse origin_refusal() {
  return HttpResponse::json(403, rpc_error(nullptr, -32600, "origin not allowed: this server only answers local callers",
                                           std::nullopt));
}

// The protocol version a 2026-07-28 request declares: in its body, else in its header; empty when neither has one.
std::string declared_version(const HeaderList& headers, const json& request) {
  if (auto bv = body_version(request)) return *bv;
  if (auto hv = header_str(headers, "mcp-protocol-version")) return *hv;
  return {};
}

// The answer a 2026-07-28 request gets before anything runs: the refusal of its method, version or headers, or 202
// for a notification; nothing when it goes on to be dispatched.
std::optional<HttpResponse> modern_answer_before_dispatch(const HeaderList& headers, const json& request) {
  json id = request_id(request);
  auto method = request_method(request);
  if (!method) return HttpResponse::json(400, rpc_error(id, -32600, "invalid request: no method", std::nullopt));
  auto version = declared_version(headers, request);
  if (!is_supported(version))
    return HttpResponse::json(400, rpc_error(id, -32022, "Unsupported protocol version",
                                             json{{"requested", version}, {"supported", supported_versions()}}));
  if (auto broken = validate_modern_headers(headers, request, *method))
    return HttpResponse::json(400, rpc_error(id, -32020, *broken, std::nullopt));
  if (is_notification(request)) return HttpResponse::empty(202);
  return std::nullopt;
}

// One message: a tools/call's tool is looked up here, once.
Message message_of(const HeaderList& headers, const json& request, Era era) {
  Message m{&request, era, nullptr, std::nullopt};
  if (method_is(request, "tools/call")) m.tool = tools::find_tool(tool_name(request));
  if (era == Era::modern) m.answer = modern_answer_before_dispatch(headers, request);
  return m;
}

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

std::expected<json, std::string> read_json_body(std::string_view body) {
  // One pass over the text before it is parsed, so that a deep body costs no more than reading it.
  if (auto at = bwjson::too_deep_at(body, kMaxDepth))
    return std::unexpected("recursion limit exceeded" + bwjson::line_column(body, *at + 1));
  auto parsed = bwjson::parse_document(body);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(*parsed);
}

std::optional<HttpResponse> authorize(const Ctx& ctx, const HeaderList& headers,
                                      const std::optional<std::string>& path_token,
                                      const std::optional<std::string>& query_token) {
  std::optional<std::string_view> candidate;
  if (auto auth = first_header(headers, "authorization")) {
    if (visible_ascii_or_tab(*auth) && auth->size() >= 7 &&
        (auth->starts_with("Bearer ") || auth->starts_with("bearer ")))
      candidate = text::trim_ascii(auth->substr(7));
  }
  if (!candidate && path_token) candidate = *path_token;
  if (!candidate && query_token) candidate = *query_token;
  if (candidate && !candidate->empty() && ctx.token && !ctx.token->empty() && constant_time_equal(*candidate, *ctx.token))
    return std::nullopt;
  return HttpResponse::json(
      401, json{{"describe", "GET / needs no token and explains this server"},
                {"error", "unauthorized"},
                {"hint", "send `Authorization: Bearer <token>` (or use /mcp/<token>); the token is shown in Brindlewick "
                         "under MCP and can be regenerated there"},
                {"message", candidate ? "the token is not valid" : "no token was sent"}});
}

std::size_t header_count(const HeaderList& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) ++n;
  return n;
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
  if (rest.starts_with('[')) {
    if (auto close = rest.find(']'); close != std::string_view::npos) host = rest.substr(0, close + 1);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
  }
  if (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == kPageHost) return true;
  if (s.starts_with(std::string(kPageScheme) + "://")) return true;
  return false;
}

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
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return name == "127.0.0.1" || text::iequals_ascii(name, "localhost") || name == "[::1]";
}

std::optional<std::string> header_str(const HeaderList& headers, std::string_view name) {
  auto v = first_header(headers, name);
  if (!v || !visible_ascii_or_tab(*v)) return std::nullopt;
  return std::string(text::trim_ascii(*v));
}

std::string decode_header_value(const std::string& text) {
  if (text.size() >= 11 && text.starts_with("=?base64?") && text.ends_with("?=")) {
    if (auto decoded = base64::decode(std::string_view(text).substr(9, text.size() - 11))) return text::utf8_lossy(*decoded);
  }
  return text;
}

Era era_of(const HeaderList& headers, const json& request) {
  if (body_version(request)) return Era::modern;
  return era_of_header(headers);
}

std::optional<std::string> validate_modern_headers(const HeaderList& headers, const json& request,
                                                   const std::string& method) {
  auto version = body_version(request);
  if (!version)
    return std::string("the request body has no `params._meta.io.modelcontextprotocol/protocolVersion`; a 2026-07-28 "
                       "request carries its protocol version in _meta and in the MCP-Protocol-Version header");
  auto header = header_str(headers, "mcp-protocol-version");
  if (!header) return std::string("required header MCP-Protocol-Version is missing");
  if (*header != *version)
    return "Header mismatch: MCP-Protocol-Version header value '" + *header + "' does not match body value '" +
           *version + "'";
  auto mh = header_str(headers, "mcp-method");
  if (!mh) return std::string("required header Mcp-Method is missing");
  if (*mh != method)
    return "Header mismatch: Mcp-Method header value '" + *mh + "' does not match body value '" + method + "'";
  if (method == "tools/call") {
    std::string name;
    auto params = request_params(request);
    if (params.is_object())
      if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    auto nh = header_str(headers, "mcp-name");
    if (!nh) return std::string("required header Mcp-Name is missing on a tools/call request");
    auto decoded = decode_header_value(*nh);
    if (decoded != name)
      return "Header mismatch: Mcp-Name header value '" + decoded + "' does not match body value '" + name + "'";
  }
  return std::nullopt;
}

json rpc_result(const json& id, json result) {
  if (result.is_object()) {
    if (!result.contains("resultType")) result["resultType"] = "complete";
    if (!result.contains("_meta")) result["_meta"] = json{{SERVER_INFO_KEY, server_info()}};
  }
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json rpc_error(const json& id, std::int64_t code, const std::string& message, const std::optional<json>& data) {
  json error = {{"code", code}, {"message", message}};
  if (data) error["data"] = *data;
  return json{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}};
}

const std::shared_ptr<const std::string>& tools_list_result() {
  static const auto bytes = std::make_shared<const std::string>(compact(
      rpc_result(nullptr, json{{"tools", tool_list(tools::catalogue())}, {"ttlMs", kTtlMs}, {"cacheScope", "private"}})
          .at("result")));
  return bytes;
}

namespace {

HttpResponse json_bytes(unsigned status, std::string body) {
  return HttpResponse{status, {{"content-type", "application/json"}}, std::move(body)};
}

// The result envelope (keys in order: id, jsonrpc, result) around result bytes made before, which the answer shares
// rather than copies. The id is given as its compact JSON text.
HttpResponse envelope_answer(std::string_view id, const std::shared_ptr<const std::string>& result) {
  HttpResponse res = json_bytes(200, "{\"id\":");
  res.body += id;
  res.body += ",\"jsonrpc\":\"2.0\",\"result\":";
  res.shared = result;
  res.tail = "}";
  return res;
}

std::optional<json> legacy_reply(const Ctx& ctx, const Message& message);
HttpResponse modern_reply(const Ctx& ctx, const HeaderList& headers, const Message& checked);

// legacy_reply's answer, without the session field; tools/list answers around the catalogue's bytes.
std::optional<HttpResponse> legacy_answer(const Ctx& ctx, const Message& message) {
  const json& request = *message.request;
  if (method_is(request, "tools/list")) return envelope_answer(compact(request_id(request)), tools_list_result());
  auto answer = legacy_reply(ctx, message);
  if (!answer) return std::nullopt;
  return json_bytes(200, compact(*answer));
}

// A request read without building a JSON value: one object of scalar members, its method and the compact text of
// its id.
struct FlatRequest {
  std::string_view method;
  std::string_view id = "null";
};

// Reads a body that is one JSON object of scalar members whose text reads back as written: strings of printable
// ASCII without escapes, integers of up to 18 digits, true, false and null; every member named once, the method a
// string. Any other body, valid or not, is left to the full reader: nothing here decides what the full reader would
// refuse.
std::optional<FlatRequest> read_flat_request(std::string_view s) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto at = [&](char c) { return i < s.size() && s[i] == c; };
  auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  auto string = [&]() -> std::optional<std::string_view> {
    if (!at('"')) return std::nullopt;
    auto start = ++i;
    for (; i < s.size() && s[i] != '"'; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
    }
    if (i == s.size()) return std::nullopt;
    return s.substr(start, i++ - start);
  };
  auto scalar = [&] {
    for (std::string_view word : {"true", "false", "null"})
      if (s.substr(i, word.size()) == word) {
        i += word.size();
        return true;
      }
    auto start = i;
    if (at('-')) ++i;
    if (at('0')) {
      ++i;
      if (i - start == 2) return false;  // -0 reads back as 0
    } else {
      auto first = i;
      while (digit()) ++i;
      if (i == first || i - first > 18) return false;
    }
    return !digit() && !at('.') && !at('e') && !at('E');
  };

  FlatRequest out;
  bool has_method = false;
  std::array<std::string_view, 8> names;
  std::size_t count = 0;
  space();
  if (!at('{')) return std::nullopt;
  ++i;
  space();
  while (true) {
    auto name = string();
    if (!name || count == names.size()) return std::nullopt;
    for (std::size_t k = 0; k < count; ++k)
      if (names[k] == *name) return std::nullopt;
    names[count++] = *name;
    space();
    if (!at(':')) return std::nullopt;
    ++i;
    space();
    auto start = i;
    if (at('"')) {
      auto value = string();
      if (!value) return std::nullopt;
      if (*name == "method") {
        out.method = *value;
        has_method = true;
      }
    } else if (*name == "method" || !scalar()) {
      return std::nullopt;
    }
    if (*name == "id") out.id = s.substr(start, i - start);
    space();
    if (at(',')) {
      ++i;
      space();
      continue;
    }
    if (!at('}')) return std::nullopt;
    ++i;
    break;
  }
  space();
  if (i != s.size() || !has_method) return std::nullopt;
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

HttpResponse batch_refusal(const std::string& message) {
  return HttpResponse::json(400, rpc_error(nullptr, -32600, message, std::nullopt));
}

// Answers a POST body as classify read it.
HttpResponse answer_body(const Ctx& ctx, const HeaderList& headers, const Body& body) {
  if (body.refusal) return batch_refusal(*body.refusal);
  if (body.batch) {
    std::string answers = "[";
    bool any = false;
    for (const auto& message : body.messages) {
      auto answer = legacy_answer(ctx, message);
      if (!answer) continue;
      if (answers.size() + answer->body_size() + 2 > kBatchAnswerBytes)
        return batch_refusal("the answers to this batch exceed " + std::to_string(kBatchAnswerBytes) +
                             " bytes; the requests after that point were not run; send fewer requests per POST");
      if (any) answers += ',';
      answer->append_body_to(answers);
      any = true;
    }
    answers += ']';
    HttpResponse res = any ? json_bytes(200, std::move(answers)) : HttpResponse::empty(202);
    for (auto& h : legacy_session(headers)) res.headers.push_back(std::move(h));
    return res;
  }
  const auto& message = body.messages.front();
  if (message.era == Era::modern) return message.answer ? *message.answer : modern_reply(ctx, headers, message);
  auto answer = legacy_answer(ctx, message);
  HttpResponse res = answer ? std::move(*answer) : HttpResponse::empty(202);
  for (auto& h : legacy_session(headers)) res.headers.push_back(std::move(h));
  return res;
}

}  // namespace

json tool_list(const std::vector<tools::Tool>& rows) {
  json out = json::array();
  for (const auto& t : rows)
    out.push_back(json{{"name", t.def.name}, {"description", t.def.description}, {"inputSchema", t.def.input_schema}});
  return out;
}

Body classify(const HeaderList& headers, const json& value) {
  Body body;
  if (!value.is_array()) {
    body.messages.push_back(message_of(headers, value, era_of(headers, value)));
    const auto& only = body.messages.front();
    body.runs_a_tool = only.tool && !only.answer;
    return body;
  }
  body.batch = true;
  for (const auto& element : value)
    if (era_of(headers, element) == Era::modern) {
      body.refusal = "batches are not part of protocol 2026-07-28; send one request per POST";
      return body;
    }
  if (value.size() > kBatchItems) {
    body.refusal = "a batch holds at most " + std::to_string(kBatchItems) + " requests; this one holds " +
                   std::to_string(value.size()) + "; send fewer requests per POST";
    return body;
  }
  for (const auto& element : value) {
    body.messages.push_back(message_of(headers, element, Era::legacy));
    body.runs_a_tool = body.runs_a_tool || body.messages.back().tool;
  }
  return body;
}

DispatchOutcome dispatch(const Ctx& ctx, const std::string& method, const json& params, const tools::Tool* tool) {
  if (method == "ping") return DispatchResult{json::object()};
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
  json value = answer ? std::move(*answer) : answer.error().to_json();
  json content = json::array({json{{"type", "text"}, {"text", compact(value)}}});
  return DispatchResult{json{{"content", std::move(content)}, {"structuredContent", std::move(value)}, {"isError", !answer}}};
}

HeaderList legacy_session(const HeaderList& headers) {
  if (auto v = first_header(headers, "mcp-session-id")) return {{"mcp-session-id", std::string(*v)}};
  return {{"mcp-session-id", tools::uuid_simple()}};
}

namespace {

std::optional<json> legacy_reply(const Ctx& ctx, const Message& message) {
  const json& request = *message.request;
  json id = request_id(request);
  auto method = request_method(request);
  if (!method) return rpc_error(id, -32600, "invalid request: no method", std::nullopt);
  json params = request_params(request);
  bool notification = is_notification(request);
  if (*method == "initialize") {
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
  if (method == "tools/list") return envelope_answer(compact(id), tools_list_result());
  auto outcome = dispatch(ctx, method, request_params(request), checked.tool);
  if (std::holds_alternative<MethodNotFound>(outcome)) {
    std::string message = "method not found: " + method;
    if (method == "initialize") {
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

}  // namespace

std::optional<json> handle_legacy(const Ctx& ctx, const json& request) {
  return legacy_reply(ctx, message_of({}, request, Era::legacy));
}

HttpResponse handle_modern(const Ctx& ctx, const HeaderList& headers, const json& request) {
  auto message = message_of(headers, request, Era::modern);
  return message.answer ? std::move(*message.answer) : modern_reply(ctx, headers, message);
}

std::optional<HttpResponse> mcp_access(const Ctx& ctx, const HeaderList& headers,
                                       const std::optional<std::string>& path_token,
                                       const std::optional<std::string>& query_token) {
  if (!origin_allowed(headers) || !host_allowed(headers)) return origin_refusal();
  return authorize(ctx, headers, path_token, query_token);
}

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
  // The documents take neither the query nor the body.
  routes.push_back(Route{.path = "/",
                         .methods = {"GET"},
                         .handler = [ctx](const RouteRequest&) { return discovery(ctx); },
                         .reads_query = false,
                         .reads_body = false});
  routes.push_back(Route{.path = "/openapi.json",
                         .methods = {"GET"},
                         .handler = [](const RouteRequest&) { return openapi(); },
                         .reads_query = false,
                         .reads_body = false});
  // The access checks run again on the head alone, so that a caller without the token sends no body into memory.
  routes.push_back(Route{.path = "/mcp",
                         .methods = {},
                         .handler = [ctx](const RouteRequest& r) {
                           return mcp_request(ctx, r.method, r.headers, std::nullopt, r.query.token, r.body);
                         },
                         .check = [ctx](const RouteRequest& r) {
                           return mcp_access(ctx, r.headers, std::nullopt, r.query.token);
                         }});
  routes.push_back(Route{.path = "/mcp/{token}",
                         .methods = {},
                         .handler = [ctx](const RouteRequest& r) {
                           return mcp_request(ctx, r.method, r.headers, r.segment, r.query.token, r.body);
                         },
                         .check = [ctx](const RouteRequest& r) {
                           return mcp_access(ctx, r.headers, r.segment, r.query.token);
                         }});
  // The REST routes: the path segment names a tool, never a token.
  auto rest_access = [ctx](const RouteRequest& r) { return authorize(ctx, r.headers, std::nullopt, r.query.token); };
  routes.push_back(Route{.path = "/api/tools",
                         .methods = {"GET"},
                         .handler = [ctx](const RouteRequest& r) { return rest_tools(ctx, r.headers, r.query); },
                         .check = rest_access,
                         .reads_body = false});
  routes.push_back(Route{.path = "/api/{tool}",
                         .methods = {"POST"},
                         .handler = [ctx](const RouteRequest& r) {
                           return rest_call(ctx, r.segment.value_or(""), r.headers, r.query, r.body);
                         },
                         .check = rest_access});
  return routes;
}

}  // namespace mcp_server

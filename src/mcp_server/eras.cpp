/*
 * Turns a parsed POST body into messages ready to be answered. classify sorts out batches and
 * hands each request to message_of, which finds the tool a tools/call names and, in the modern
 * era, has the method, version and headers checked before anything runs. A version in the body
 * settles the era, and the header counts only without one; legacy requests leave here without an
 * answer. Nothing is kept between calls.
 */
#include "mcp_server/eras.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"
#include "mcp_server/access.hpp"
#include "mcp_server/rpc.hpp"
#include "mcp_server/rpc_reader.hpp"

namespace mcp_server {

namespace {

// Nothing when a level is missing or of another type. An empty string still counts as a version:
// the request is then modern and cannot pass as supported.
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

// The answer a 2026-07-28 request gets before anything runs: the refusal of its method, version or headers, or 202
// for a notification; nothing when it goes on to be dispatched.
std::optional<HttpResponse> modern_answer_before_dispatch(const HeaderList& headers, const json& request) {
  json id = request_id(request);
  auto method = request_method(request);
  if (!method) return HttpResponse::json(400, rpc_error(id, -32600, "invalid request: no method", std::nullopt));
  auto version = declared_version(headers, request);
  // Checked before the headers, so an unknown version is answered with the supported list rather
  // than a header complaint.
  if (!is_supported(version))
    return HttpResponse::json(400, rpc_error(id, -32022, "Unsupported protocol version",
                                             json{{"requested", version}, {"supported", supported_versions()}}));
  if (auto broken = validate_modern_headers(headers, request, *method))
    return HttpResponse::json(400, rpc_error(id, -32020, *broken, std::nullopt));
  // Comes last, so that a notification with a bad version or header gets its 400 rather than a
  // 202.
  if (is_notification(request)) return HttpResponse::empty(202);
  return std::nullopt;
}

}  // namespace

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

// The era a request without a protocol version in its body belongs to, by its MCP-Protocol-Version header.
Era era_of_header(const HeaderList& headers) {
  auto version = header_str(headers, "mcp-protocol-version");
  if (!version) return Era::legacy;
  // Each legacy version has ten characters, so another length cannot match. An unlisted version
  // counts as modern: 2027-01-01 is not taken for a handshake client but refused as unsupported.
  if (version->size() != 10) return Era::modern;
  return is_legacy(*version) ? Era::legacy : Era::modern;
}

Era era_of(const HeaderList& headers, const json& request) {
  if (body_version(request)) return Era::modern;
  return era_of_header(headers);
}

// The protocol version a 2026-07-28 request declares: in its body, else in its header; empty when neither has one.
std::string declared_version(const HeaderList& headers, const json& request) {
  if (auto bv = body_version(request)) return *bv;
  if (auto hv = header_str(headers, "mcp-protocol-version")) return *hv;
  return {};
}

std::string decode_header_value(const std::string& text) {
  // The markers take 9 and 2 characters; the length test keeps =?base64?=, 10 long, from passing
  // with one question mark used twice. =?base64?cnVuX3NxbA==?= is 23 long, so 12 characters are
  // decoded, to run_sql. Text that does not decode is returned as it came.
  if (text.size() >= 11 && text.starts_with("=?base64?") && text.ends_with("?=")) {
    if (auto decoded = base64::decode(std::string_view(text).substr(9, text.size() - 11))) return text::utf8_lossy(*decoded);
  }
  return text;
}

std::optional<std::string> validate_modern_headers(const HeaderList& headers, const json& request,
                                                   const std::string& method) {
  // Missing when the modern era came from the header alone: the declared version is then the
  // header's, which can be supported, and the request is refused here instead.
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
    // Stays empty when params.name is missing or no string, so a header that does name a tool is
    // then reported as a mismatch.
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

HeaderList legacy_session(const HeaderList& headers) {
  if (auto v = first_header(headers, "mcp-session-id")) return {{"mcp-session-id", std::string(*v)}};
  return {{"mcp-session-id", tools::uuid_simple()}};
}

// One message: a tools/call's tool is looked up here, once.
Message message_of(const HeaderList& headers, const json& request, Era era) {
  Message m{&request, era, nullptr, std::nullopt};
  // Looked up for a refused request too, which is why classify also tests the answer before it
  // counts a tool run.
  if (method_is(request, "tools/call")) m.tool = tools::find_tool(tool_name(request));
  if (era == Era::modern) m.answer = modern_answer_before_dispatch(headers, request);
  return m;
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
  // Runs before any message is read, so a refused batch leaves with no messages. The one header
  // applies to every element without a version of its own.
  for (const auto& element : value)
    if (era_of(headers, element) == Era::modern) {
      body.refusal = "batches are not part of protocol 2026-07-28; send one request per POST";
      return body;
    }
  // 100 requests pass, 101 are refused.
  if (value.size() > kBatchItems) {
    body.refusal = "a batch holds at most " + std::to_string(kBatchItems) + " requests; this one holds " +
                   std::to_string(value.size()) + "; send fewer requests per POST";
    return body;
  }
  // The loop above has ruled out the modern era, so no message here carries an answer and the tool
  // alone decides. An empty array leaves a batch with no messages and no refusal.
  for (const auto& element : value) {
    body.messages.push_back(message_of(headers, element, Era::legacy));
    body.runs_a_tool = body.runs_a_tool || body.messages.back().tool;
  }
  return body;
}

}  // namespace mcp_server

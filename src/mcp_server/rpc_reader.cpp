#include "mcp_server/rpc_reader.hpp"

#include "json/parse.hpp"

namespace mcp_server {

namespace {

// Copying and writing a JSON value recurse once per level, so a body nested deeper than this is refused as the
// common JSON readers refuse it, rather than run out of stack.
constexpr int kMaxDepth = 128;

}  // namespace

std::expected<json, std::string> read_json_body(std::string_view body) {
  // One pass over the text before it is parsed, so that a deep body costs no more than reading it.
  if (auto at = bwjson::too_deep_at(body, kMaxDepth))
    return std::unexpected("recursion limit exceeded" + bwjson::line_column(body, *at + 1));
  auto parsed = bwjson::parse_document(body);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(*parsed);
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

bool method_is(const json& request, std::string_view method) {
  if (!request.is_object()) return false;
  auto it = request.find("method");
  return it != request.end() && it->is_string() && it->get_ref<const std::string&>() == method;
}

std::string_view tool_name(const json& request) {
  if (!request.is_object()) return {};
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return {};
  if (auto it = params->find("name"); it != params->end() && it->is_string())
    return it->get_ref<const std::string&>();
  return {};
}

}  // namespace mcp_server

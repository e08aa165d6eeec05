#include "mcp_server/rpc_reader.hpp"

#include <algorithm>

#include "json/parse.hpp"
#include "json/text.hpp"

namespace mcp_server {

namespace {

// Copying and writing a JSON value recurse once per level, so a body nested deeper than this is refused as the
// common JSON readers refuse it, rather than run out of stack.
constexpr int kMaxDepth = 128;

}  // namespace

namespace {

// A JSON number as the grammar writes it.
bool number_text(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    auto from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The requests of a body: the body itself, or a batch's elements.
json* request_at(json& body, std::size_t element) {
  if (body.is_array()) return element < body.size() ? &body[element] : nullptr;
  return element == 0 ? &body : nullptr;
}

// Whether a request's id may be a number the reader does not give back as written: past 64 bits, "-0", or one with a
// fraction or an exponent.
bool id_may_differ(const json& request) {
  if (!request.is_object()) return false;
  auto it = request.find("id");
  return it != request.end() && (it->is_number_float() || (it->is_number() && *it == 0));
}

}  // namespace

std::expected<json, std::string> read_json_body(std::string_view body) {
  // One pass over the text before it is parsed, so that a deep body costs no more than reading it.
  if (auto at = bwjson::too_deep_at(body, kMaxDepth))
    return std::unexpected("recursion limit exceeded" + bwjson::line_column(body, *at + 1));
  auto parsed = bwjson::parse_document(body);
  // An id is echoed as its client wrote it, whatever the number: one the reader rounds is kept as its text, and one
  // past a double's range, which the reader refuses, is read as 0 and then kept as its text.
  bool too_large = !parsed && parsed.error().find("number overflow") != std::string::npos;
  if (parsed) {
    bool differs = id_may_differ(*parsed);
    if (parsed->is_array())
      for (const auto& request : *parsed) differs = differs || id_may_differ(request);
    if (!differs) return std::move(*parsed);
  } else if (!too_large) {
    return std::unexpected(parsed.error());
  }
  auto ids = bwjson::top_scalar_members(body, "id");
  std::erase_if(ids, [&](const auto& id) { return !number_text(body.substr(id.begin, id.end - id.begin)); });
  if (too_large) {
    // The same length, so that a fault found elsewhere keeps its line and column.
    std::string blanked(body);
    for (const auto& id : ids) {
      blanked[id.begin] = '0';
      std::fill(blanked.begin() + static_cast<std::ptrdiff_t>(id.begin) + 1,
                blanked.begin() + static_cast<std::ptrdiff_t>(id.end), ' ');
    }
    parsed = bwjson::parse_document(blanked);
    if (!parsed) return std::unexpected(parsed.error());
  }
  for (const auto& id : ids) {
    auto* request = request_at(*parsed, id.element);
    if (!request || !request->is_object()) continue;
    auto it = request->find("id");
    if (it == request->end() || !it->is_number()) continue;
    auto text = body.substr(id.begin, id.end - id.begin);
    if (bwjson::to_text(*it) != text) *it = bwjson::raw_number(text);
  }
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

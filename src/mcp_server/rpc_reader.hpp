// The JSON-RPC reader: the one reader of request bodies, and the members of a request read from its value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp_server {

using nlohmann::json;

// One JSON document nested no deeper than the writers follow; the failure is the reader's description of the fault.
std::expected<json, std::string> read_json_body(std::string_view body);

// A request's id (null when it has none), its method when that is a string, and its params (null when absent).
json request_id(const json& request);
std::optional<std::string> request_method(const json& request);
json request_params(const json& request);
// A request without an id, or anything but an object.
bool is_notification(const json& request);
bool method_is(const json& request, std::string_view method);
// The `params.name` a tools/call carries; empty when it has none.
std::string_view tool_name(const json& request);

}  // namespace mcp_server

// The Oracle Integration Cloud REST API: where a connection's requests go, one REST call, and the request builders
// and list summaries of the integration tools.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/connection.hpp"
#include "json/codec.hpp"

namespace oic_client {

using connections::Connection;
using bwjson::json;
using QueryPair = std::pair<std::string, std::string>;
using Query = std::vector<QueryPair>;

inline constexpr std::string_view api_root = "/ic/api/integration/v1";
// A longer answer (an export archive included) is refused rather than held in memory.
inline constexpr std::size_t max_answer_bytes = std::size_t{256} << 20;

struct OicTarget {
  std::string base_url;                 // never ends with "/"
  std::optional<std::string> instance;  // sent as "integrationInstance" on every request
};

struct OicRequest {
  std::string method = "GET";  // "POST" posts; anything else is a GET
  std::string path;            // below the REST base, beginning with "/"
  Query query;
  std::string accept = "application/json";
  std::optional<json> body;  // sent as compact JSON
};

OicTarget target_for(const Connection& connection);

// One REST call; the answer's body bytes, unparsed.
std::expected<std::string, std::string> send(const Connection& connection, const OicRequest& request);

// The failure of a single-sign-on connection whose URL names no instance.
std::string instance_url_message();
// send, with the caller's own text for a single-sign-on connection whose URL names no instance.
std::expected<std::string, std::string> send_with(const Connection& connection, const OicRequest& request,
                                                  std::string_view no_instance_message);

std::string truncate(std::string_view text, std::size_t max_bytes);
QueryPair num(std::string_view name, std::uint32_t value);
json object(const std::vector<std::pair<std::string, json>>& pairs);

std::string full_id(std::string_view code, std::string_view version);
std::string integration_path(std::string_view code, std::string_view version);
std::string integration_archive_path(std::string_view code, std::string_view version);
std::string integration_schedule_path(std::string_view code, std::string_view version);
std::string lookup_path(std::string_view name);
std::string instance_path(std::string_view id);
std::string instance_activity_path(std::string_view id);

Query collection_query(std::uint32_t offset);
Query integrations_query(std::uint32_t offset);
// The filter values are escaped: a backslash or apostrophe inside one is written with a backslash before it.
Query instances_query(const std::optional<std::string>& code, const std::optional<std::string>& status,
                      const std::optional<std::string>& primary_value, std::string_view time_window,
                      std::uint32_t limit);

json submit_body(const std::optional<json>& parameters);
bool name_contains(const json& item, std::string_view needle);

std::vector<json> summarize_integrations(const json& answer);
std::vector<json> summarize_connections(const json& answer);
std::vector<json> summarize_lookups(const json& answer);
std::vector<json> summarize_instances(const json& answer);

}  // namespace oic_client

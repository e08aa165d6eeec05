// The Integration Cloud tools: their table, the request layer that sends one REST call with its activity
// records or walks a paged list, and the handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/oic_client.hpp"
#include "mcp_server/tools/tools.hpp"

namespace oic {

using oic_client::OicRequest;
using tools::Connection;
using tools::Ctx;
using tools::json;
using tools::ToolResult;

// The tools, in catalogue order.
std::vector<tools::Tool> table();

// Who makes a request: the records name the tool and the connection's nickname.
struct Caller {
  const Ctx& ctx;
  std::string_view tool;
  const Connection& connection;
};

// One request between its started and its finished or failed record; the answer's bytes.
ToolResult<std::string> request(const Caller& caller, const std::string& summary, const OicRequest& r);
// The same, the answer read as one JSON value.
ToolResult<json> json_request(const Caller& caller, const std::string& summary, const OicRequest& r);

struct Collected {
  std::vector<json> items;
  bool complete = true;  // false when the limit cut the list or the service still had more
};

using PageQuery = oic_client::Query (*)(std::uint32_t offset);
using Summariser = std::vector<json> (*)(const json& page);

inline constexpr unsigned kMaxPageRequests = 50;

// Walks a paged list from offset 0, keeping the summaries whose name holds the filter, until the limit is reached,
// the service has no more, or kMaxPageRequests pages were asked for.
ToolResult<Collected> collect_pages(const Caller& caller, const std::string& path, PageQuery page_query,
                                    Summariser summarise, const std::optional<std::string>& filter,
                                    std::uint32_t limit);

// The `version` argument when it is a non-blank string, as sent; otherwise "01.00.0000".
std::string version_of(const json& args);

ToolResult<json> list_integrations(const Ctx& ctx, const json& args);
ToolResult<json> get_integration(const Ctx& ctx, const json& args);
ToolResult<json> export_integration(const Ctx& ctx, const json& args);
ToolResult<json> list_connections(const Ctx& ctx, const json& args);
ToolResult<json> list_lookups(const Ctx& ctx, const json& args);
ToolResult<json> get_lookup(const Ctx& ctx, const json& args);
ToolResult<json> list_instances(const Ctx& ctx, const json& args);
ToolResult<json> get_instance(const Ctx& ctx, const json& args);
ToolResult<json> get_instance_activity(const Ctx& ctx, const json& args);
ToolResult<json> submit_integration(const Ctx& ctx, const json& args);

}  // namespace oic

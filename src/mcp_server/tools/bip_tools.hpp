// The BI Publisher catalog tools: list a folder, download an object with a listing of its archive, run a report,
// and upload or delete objects inside the connection user's own folder. Each report-service request is announced
// with its two activity records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/report_service.hpp"
#include "mcp_server/tools/tools.hpp"

namespace bip {

using tools::Connection;
using tools::Ctx;
using tools::json;
using tools::Tool;
using tools::ToolDef;
using tools::ToolError;
using tools::ToolResult;

// The tools, in catalogue order.
std::vector<Tool> table();

// One report-service request with its activity records; the whole answer text, or "bip_failed".
ToolResult<std::string> soap(const Ctx& ctx, const Connection& c, std::string_view tool, std::string_view operation,
                             const std::string& summary, const report_service::SoapElement& body);

// The `parameterNameValues` items of `parameters` (nullptr: the argument is absent).
ToolResult<std::string> parameter_items(const json* parameters);

// The trimmed text of the first element of that local name, when it has one.
std::optional<std::string> first_text(std::string_view xml, std::string_view name);
// The entries of a getFolderContents answer.
ToolResult<json> folder_items(std::string_view xml);

ToolResult<std::string> catalog_path(const json& args, std::string_view key);
// Whether the tools may write (upload or delete) at this catalog path.
std::optional<ToolError> write_allowed(const Connection& c, std::string_view path, bool deleting);
ToolResult<std::string> decode_b64(std::string_view text);
// Writes the bytes to an agent-named local file, judged by tools::local_file: atomically, never through a link,
// never onto a special file.
ToolResult<json> save_bytes(const Ctx& ctx, const std::string& path, std::string_view bytes);
bool is_text_format(std::string_view format);

// The listing of a downloaded archive: {"is_zip": false}, or {"is_zip": true, "files": [...]}.
json open_zip(std::string_view bytes);

}  // namespace bip

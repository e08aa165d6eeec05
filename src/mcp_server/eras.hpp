// The two protocol eras of the JSON-RPC endpoint: which one a request belongs to, the header rules of 2026-07-28,
// and a POST body read once into its messages.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/http_server.hpp"
#include "mcp_server/tools/tools.hpp"

namespace mcp_server {

using nlohmann::json;

inline constexpr std::array<std::string_view, 1> MODERN_VERSIONS = {"2026-07-28"};
inline constexpr std::array<std::string_view, 4> LEGACY_VERSIONS = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                    "2024-11-05"};
// The key of `params._meta` that carries the protocol version in 2026-07-28.
inline constexpr std::string_view PROTOCOL_VERSION_KEY = "io.modelcontextprotocol/protocolVersion";

// A batch holds at most this many requests, and its answers at most this many bytes.
inline constexpr std::size_t kBatchItems = 100;
inline constexpr std::size_t kBatchAnswerBytes = 4 * 1024 * 1024;

// Every version, the 2026-07-28 one first.
json supported_versions();
bool is_supported(std::string_view version);
bool is_legacy(std::string_view version);

enum class Era { legacy, modern };
Era era_of(const HeaderList& headers, const json& request);
// The era of a request without a protocol version in its body, by its MCP-Protocol-Version header.
Era era_of_header(const HeaderList& headers);
// The protocol version a 2026-07-28 request declares: in its body, else in its header; empty when neither has one.
std::string declared_version(const HeaderList& headers, const json& request);
std::string decode_header_value(const std::string& text);
std::optional<std::string> validate_modern_headers(const HeaderList& headers, const json& request,
                                                   const std::string& method);
// The session header of a handshake-era answer: the request's own, or a new id.
HeaderList legacy_session(const HeaderList& headers);

// One JSON-RPC message of a POST body, read once: its era, the catalogued tool a tools/call names (nullptr for any
// other request or name), and in the 2026-07-28 era the answer it gets without running anything (a refusal, or 202
// for a notification).
struct Message {
  const json* request;
  Era era;
  const tools::Tool* tool;
  std::optional<HttpResponse> answer;
};
// One request read as a message of that era; it points into `request`.
Message message_of(const HeaderList& headers, const json& request, Era era);

// A parsed POST body, read once: the refusal of a batch as a whole, or the messages to answer (one, or a batch's),
// and whether answering them runs a tool, which then happens on a blocking thread rather than an I/O thread.
struct Body {
  bool batch = false;
  std::optional<std::string> refusal;
  std::vector<Message> messages;
  bool runs_a_tool = false;
};
// The body's messages point into `value`, which must outlive it.
Body classify(const HeaderList& headers, const json& value);

}  // namespace mcp_server

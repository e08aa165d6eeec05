/*
 * Joins the tool families into one catalogue and routes a call, by name or by an entry already
 * found, to its handler once the arguments prove to be an object. The argument readers that
 * handlers share are here too: they turn a JSON value into a typed one or a ToolError, which in
 * turn yields its own JSON form and HTTP status. The catalogue is built on first use and only read
 * afterwards, so pointers into it stay good while the program runs. Random id bytes are kept per
 * thread and need no lock.
 */
#include <array>
#include <chrono>
#include <cstring>

#include <pthread.h>

#include <openssl/rand.h>
#include <uuid/uuid.h>

#include "common/text.hpp"
#include "mcp_server/tools/atp_tools.hpp"
#include "mcp_server/tools/bip_tools.hpp"
#include "mcp_server/tools/oic.hpp"
#include "mcp_server/tools/tools.hpp"

namespace tools {

json ToolError::to_json() const {
  json out = {{"error", code}, {"message", message}};
  if (hint) out["hint"] = *hint;
  return out;
}

// Matches the code as an exact string, so renaming a code where an error is made also changes its
// status here. A code that no line names ends at 400.
unsigned ToolError::http_status() const {
  if (code == "path_not_allowed") return 403;
  if (code == "unknown_tool" || code == "unknown_connection" || code == "unknown_cursor" || code == "unknown_table")
    return 404;
  if (code == "not_confirmed" || code == "no_metadata") return 409;
  if (code == "internal" || code == "io_error") return 500;
  if (code == "query_failed" || code == "bip_failed" || code == "bad_response") return 502;
  return 400;
}


const std::vector<Tool>& catalogue() {
  // A function-local static is initialised once even when several threads arrive together. The
  // order of the families here is the order clients see.
  static const auto rows = [] {
    std::vector<Tool> all;
    for (auto family : {data_table, bip::table, oic::table, atp::table})
      for (auto& row : family()) all.push_back(std::move(row));
    return all;
  }();
  return rows;
}

// Exact, case-sensitive match; if two rows shared a name, the earlier family would win.
const Tool* find_tool(std::string_view name) {
  for (const auto& t : catalogue())
    if (t.def.name == name) return &t;
  return nullptr;
}

std::vector<ToolDef> definitions_of(const std::vector<Tool>& rows) {
  std::vector<ToolDef> defs;
  for (const auto& t : rows) defs.push_back(t.def);
  return defs;
}

std::vector<ToolDef> definitions() { return definitions_of(catalogue()); }

namespace {

// Random bytes for ids, drawn from OpenSSL's generator for many ids at once: one call to it costs more than making
// an id. A child process forked from this thread draws afresh rather than repeat its parent's ids.
struct IdBytes {
  std::array<unsigned char, 64 * sizeof(uuid_t)> pool;
  // Counts the bytes already handed out. Starting at the full size marks the pool as spent, so a
  // thread's first id fills it; 64 ids of 16 bytes make 1024 bytes a fill.
  std::size_t used = pool.size();
};
thread_local IdBytes id_bytes;

// Runs in the child after a fork, where only the forking thread lives on, so resetting that
// thread's pool is enough.
void forget_id_bytes() { id_bytes.used = id_bytes.pool.size(); }

}  // namespace

std::string uuid_simple() {
  // The static registers the handler once per process, before the first bytes are drawn.
  static const bool registered = pthread_atfork(nullptr, nullptr, forget_id_bytes) == 0;
  (void)registered;
  uuid_t id;
  // OpenSSL's generator draws from its own seeded state, without the system calls libuuid makes for each id.
  auto& bytes = id_bytes;
  // When the generator fails, `used` stays at the full size: this id comes from libuuid below, and
  // the next call tries a refill again.
  if (bytes.used == bytes.pool.size() && RAND_bytes(bytes.pool.data(), static_cast<int>(bytes.pool.size())) == 1)
    bytes.used = 0;
  if (bytes.used < bytes.pool.size()) {
    std::memcpy(id, bytes.pool.data() + bytes.used, sizeof id);
    bytes.used += sizeof id;
    // Only the high bits are fixed, the rest stays random: 0xAB in byte 6 becomes 0x4B, and 0xFF
    // in byte 8 becomes 0xBF.
    id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(id);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // High half first, so 0x4B gives "4b"; 16 bytes make the 32 characters reserved, without
  // hyphens.
  for (unsigned char b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts below zero, which the unsigned cast would turn into a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ToolResult<std::string> str_arg(const json& args, std::string_view key) {
  auto it = args.find(key);
  auto k = std::string(key);
  if (it == args.end()) return std::unexpected(ToolError::make("`" + k + "` is required"));
  if (!it->is_string()) return std::unexpected(ToolError::make("`" + k + "` must be a string"));
  const auto& s = it->get_ref<const std::string&>();
  // Trimming serves the test alone: " a " is returned with its spaces.
  if (text::trim(s).empty()) return std::unexpected(ToolError::make("`" + k + "` must not be empty"));
  return s;
}

std::optional<std::string> opt_str_arg(const json& args, std::string_view key) {
  auto it = args.find(key);
  // A value of the wrong type counts as absent here, where str_arg would refuse it.
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

ToolResult<std::uint32_t> int_arg(const json& args, std::string_view key, std::uint32_t def, std::uint32_t cap) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return def;
  auto k = std::string(key);
  // A value built in the program rather than parsed may hold a positive whole number as a signed one.
  if (it->is_number_integer()) {
    // Zero and negative numbers leave `v` at 0 and reach the "positive integer" refusal, as 2.5
    // does. A number above `cap` is lowered, not refused: 5000 with a cap of 2000 gives 2000.
    std::uint64_t v = 0;
    if (it->is_number_unsigned()) v = it->get<std::uint64_t>();
    else if (auto sv = it->get<std::int64_t>(); sv > 0) v = static_cast<std::uint64_t>(sv);
    if (v >= 1) return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, cap));
  }
  if (it->is_number()) return std::unexpected(ToolError::make("`" + k + "` must be a positive integer"));
  return std::unexpected(ToolError::make("`" + k + "` must be an integer"));
}

ToolResult<std::vector<QueryParam>> binds_from(const json& args) {
  std::vector<QueryParam> out;
  auto it = args.find("binds");
  if (it == args.end()) return out;
  if (!it->is_object()) return std::unexpected(ToolError::make("`binds` must be an object of name → string"));
  for (const auto& [key, value] : it->items()) {
    QueryParam p;
    // Leading colons are dropped, so ":P_ID" and "P_ID" name the same bind; a key of colons alone
    // gives an empty name.
    std::size_t colons = key.find_first_not_of(':');
    p.name = colons == std::string::npos ? std::string() : key.substr(colons);
    if (value.is_null()) p.value = "";
    else if (value.is_boolean()) p.value = value.get<bool>() ? "true" : "false";
    else if (value.is_number()) p.value = value.dump();
    else if (value.is_string()) p.value = value.get<std::string>();
    else return std::unexpected(ToolError::make("bind `" + key + "` must be a scalar, given as a string"));
    // Numbers and booleans were turned into text above (42 becomes "42"), so one type fits every
    // bind.
    p.paramType = "STRING";
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// A null arguments value stands for none; any other value but an object is refused, whatever the name.
ToolResult<json> arguments_object(const json& arguments) {
  if (arguments.is_null()) return json::object();
  if (arguments.is_object()) return arguments;
  return std::unexpected(ToolError::make("arguments must be a JSON object"));
}

}  // namespace

ToolResult<json> call(const Ctx& ctx, const Tool& tool, const json& arguments) {
  auto args = arguments_object(arguments);
  if (!args) return std::unexpected(args.error());
  return tool.run(ctx, *args);
}

ToolResult<json> call(const Ctx& ctx, const std::string& name, const json& arguments) {
  auto args = arguments_object(arguments);
  if (!args) return std::unexpected(args.error());
  // The arguments were checked first, so a call with both a bad name and bad arguments reports the
  // arguments.
  if (const auto* tool = find_tool(name)) return tool->run(ctx, *args);

  std::string names;
  for (const auto& t : catalogue()) {
    if (!names.empty()) names += ", ";
    names += t.def.name;
  }
  return std::unexpected(ToolError::coded("unknown_tool", "no tool named " + text::quoted(name), "available: " + names));
}

}  // namespace tools

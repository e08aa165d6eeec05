/*
 * Builds the JSON of the server's self-description from the tool catalogue and fixed texts.
 * discovery_document_for assembles the first document from the helpers and text tables above it;
 * discovery answers from its bytes, split around the connection count, while openapi answers from
 * bytes kept whole. Both sets of bytes are function-local statics, which the language initialises
 * once even when several threads arrive together, and answers share them through a shared_ptr.
 * Text that differs between requests must therefore stay out of them.
 */
#include "mcp_server/documents.hpp"

#include "common/text.hpp"
#include "mcp_server/backend.hpp"
#include "mcp_server/rpc.hpp"
#include "mcp_server/tools/tools.hpp"

namespace mcp_server {

namespace {

// Replaces each "{}" in turn with the next value and copies the rest; a "{}" left over once the
// values run out stays as text. Inserted values are not scanned again. The pattern "/api/{}" with
// run_sql gives "/api/run_sql".
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "{}" && value != values.end()) {
      out += *value++;
      // The pair is two characters: this skips one, the loop's increment the other.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}


// Counts what tools::visible lets through, not every saved connection. A failed read counts as 0,
// so the discovery document is still answered with 200 rather than an error.
std::size_t exposed_connections(const Ctx& ctx) {
  auto all = ctx.backend->connections();
  if (!all) return 0;
  return tools::visible(*all).size();
}

// Versions and keys come from the constants in eras.hpp, so a legacy version added there shows up
// here; the modern text names only the first modern version. The values given to fill are views,
// and the joined text is a temporary that lasts until the statement ends.
json endpoints() {
  json versions = supported_versions();
  json mcp = {
      {"legacy", fill("Protocols {}: the initialize handshake is answered and a Mcp-Session-Id is minted for clients "
                      "that expect one; ping, tools/list and tools/call as in those revisions.",
                      {text::joined(LEGACY_VERSIONS)})},
      {"modern",
       fill("Protocol {}: no handshake, no session. Every POST carries `params._meta` with `{}` (and optionally "
            "clientInfo/clientCapabilities) plus the headers MCP-Protocol-Version (same value), Mcp-Method (= method) "
            "and, on tools/call, Mcp-Name (= params.name). Methods: server/discover, tools/list, tools/call. Results "
            "carry resultType and `_meta.{}`; lists carry ttlMs and cacheScope.",
            {MODERN_VERSIONS[0], PROTOCOL_VERSION_KEY, SERVER_INFO_KEY})},
      {"protocol_versions", std::move(versions)},
      {"responses", "always application/json; no SSE, no GET stream"},
      {"transport", "streamable-http"},
      {"url", "/mcp"},
  };
  json rest = {{"call", "POST /api/{tool}"}, {"openapi", "GET /openapi.json"}, {"tools", "GET /api/tools"}};
  return json{{"mcp", std::move(mcp)}, {"rest", std::move(rest)}};
}

// Written by hand: a code or status changed where it is raised has to be changed here too.
json errors() {
  json codes = {
      {"bip_failed", "BI Publisher refused the catalog operation; `message` carries its fault (502)"},
      {"no_metadata", "no data dictionary loaded in the app (409)"},
      {"not_confirmed", "connection not `connected`; the user confirms it in the app (409)"},
      {"not_read_only", "statement is not a single SELECT (400)"},
      {"path_not_allowed", "a bip write outside the user's personal folder, or on the app's own objects (403)"},
      {"query_failed", "Oracle or Fusion refused the query; `message` carries the error text (502)"},
      {"role_not_enabled", "connection exists but not for this kind of call (400)"},
      {"unauthorized", "missing or wrong token (HTTP 401)"},
      {"unknown_connection", "name not exposed; see list_connections (404)"},
      {"unknown_cursor", "cursor expired or unknown (404)"},
      {"unknown_table", "table not in the catalog (404)"},
      {"unknown_tool", "no such tool (404)"},
  };
  return json{{"codes", std::move(codes)},
              {"mcp", "over MCP the same object is the tool result with isError: true"},
              {"shape", {{"error", "<code>"}, {"hint", "<what to do>"}, {"message", "<text>"}}}};
}

const char* const kHowToStart[] = {
    "Ask the person for the bearer token shown in Brindlewick under MCP (it is not in this document).",
    "Either speak MCP: POST JSON-RPC 2.0 to /mcp with `Authorization: Bearer <token>` (Streamable HTTP, JSON "
    "responses, no SSE; protocol 2026-07-28 stateless, or the 2025 handshake revisions — see endpoints.mcp) — or use "
    "REST: POST /api/<tool> with a JSON body of the tool's arguments and the same header.",
    "Call list_connections first; only `connected` connections accept calls, and only a person at the app can change "
    "that.",
    "Find table names with search_tables / describe_table, then run_sql.",
};

const char* const kRules[] = {
    "Read-only SQL: only SELECT / WITH … SELECT statements run; DML, DDL and PL/SQL are refused with error "
    "`not_read_only`.",
    "Roles: a connection exposed for `data` answers run_sql / fetch_rows; one exposed for `bip` answers the bip_* "
    "catalog tools. bip_upload and bip_delete only touch the connection user's personal folder (/~<username>/…) and "
    "never the app's own Pelloria objects.",
    "One statement per call.",
    "Rows are returned as JSON objects keyed by column name. Through a Fusion connection every value is a string or "
    "null — the report proxy formats them on the way out, so cast on your side or in the SQL. An Autonomous Database "
    "connection (atp_run_sql) is a real endpoint and keeps JSON types: a NUMBER column arrives as a number. SYSDATE is "
    "the database clock (UTC on Fusion pods).",
    "No total row count exists; `has_more: true` means rows exist beyond the page (the server looks one row ahead) "
    "and a cursor continues them; `cursor: null` means done.",
    "Send SQL as plain text with literal operators; entity-escaped SQL (`&lt;`) is refused with `not_read_only` "
    "naming the entity.",
    "Each call is a BI Publisher round trip of a few seconds, whatever the row count.",
    "Bound to 127.0.0.1 only; the app must be running.",
};

constexpr const char* kWhat =
    "A local server that runs read-only SQL against Oracle Fusion Cloud instances, using connections a person set up "
    "in the Brindlewick desktop app. Callers never handle Fusion URLs, credentials or tokens — only connection names, "
    "SQL and rows.";

// The schema says only that the answer is an object; the fields of a tool's result are not
// described.
json object_answer(const char* description) {
  return json{{"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}, {"description", description}};
}

}  // namespace

namespace {

// Everything but the count has to be the same on each call: discovery_parts runs this once with a
// placeholder and keeps the result, so another value that changes at run time would be frozen in
// its first state.
json discovery_document_for(std::size_t exposed) {
  json tool_entries = json::array();
  for (const auto& [d, run] : tools::catalogue())
    tool_entries.push_back(json{{"description", d.description},
                                {"example", d.example},
                                {"inputSchema", d.input_schema},
                                {"name", d.name},
                                {"rest", fill("POST /api/{}", {d.name})}});
  json auth = {
      {"alternatives", {"/mcp/<token> in the path", "?token=<token> in the query string"}},
      {"header", "Authorization: Bearer <token>"},
      {"note", "The token is a local secret the person can regenerate in the app at any time; a regenerated token "
               "invalidates the old one immediately."},
      {"scheme", "bearer"},
  };
  return json{{"auth", std::move(auth)},
              {"endpoints", endpoints()},
              {"errors", errors()},
              {"exposed_connections", exposed},
              {"how_to_start", kHowToStart},
              {"name", SERVER_NAME},
              {"rules", kRules},
              {"tools", std::move(tool_entries)},
              {"version", SERVER_VERSION},
              {"what", kWhat}};
}

// The discovery document's bytes before and after the count of exposed connections, which is all that changes
// between requests: made once, so that an answer costs one read of the saved connections and no thread.
struct DiscoveryParts {
  // Ends right after the colon of the count's key, so the digits can be appended as they are.
  std::string before;
  // Starts right after the digits; shared so that answers hold a reference instead of a copy.
  std::shared_ptr<const std::string> after;
};

const DiscoveryParts& discovery_parts() {
  static const DiscoveryParts parts = [] {
    // A count no document shows, to find where the count goes.
    constexpr std::size_t kMark = 9'876'543'210;
    auto text = HttpResponse::json(200, discovery_document_for(kMark)).body;
    // Relies on the compact form, without a space after the colon. Quotes inside a JSON string are
    // escaped, so a description that mentions the key cannot match.
    const std::string mark = "\"exposed_connections\":" + std::to_string(kMark);
    auto at = text.find(mark);
    // The mark is 32 characters, 22 for the key with its quotes and colon and 10 for the digits:
    // found at 1000, it makes the first part end at 1022 and the second start at 1032.
    auto count_at = at + mark.size() - std::to_string(kMark).size();
    return DiscoveryParts{text.substr(0, count_at),
                          std::make_shared<const std::string>(text.substr(at + mark.size()))};
  }();
  return parts;
}

}  // namespace

// Builds the whole document anew and returns it as JSON; discovery gives the same content from the
// prepared bytes.
json discovery_document(const Ctx& ctx) { return discovery_document_for(exposed_connections(ctx)); }

HttpResponse discovery(const Ctx& ctx) {
  const auto& parts = discovery_parts();
  // With three exposed connections the body ends in "exposed_connections":3 and the rest of the
  // document is in the shared part, so only the two together form valid JSON.
  HttpResponse res{200, {{"content-type", "application/json"}}, parts.before + std::to_string(exposed_connections(ctx))};
  res.shared = parts.after;
  return res;
}

// The route of the tool list is entered by hand, the tool routes come from the catalogue. Each
// operation asks for the bearer scheme that securitySchemes defines further down, so the two names
// have to agree.
json openapi_document() {
  json paths = json::object();
  paths["/api/tools"] = {{"get",
                          {{"operationId", "list_tools"},
                           {"responses", {{"200", object_answer("Tools")}}},
                           {"security", json::array({{{"bearer", json::array()}}})},
                           {"summary", "Tool names, descriptions and input schemas"}}}};
  // Points into the components built below: renaming the Error entry there would break the
  // refusals of the tool routes.
  const json refusal = {{"$ref", "#/components/responses/Error"}};
  for (const auto& [d, run] : tools::catalogue()) {
    // OpenAPI wants each operationId to be unique. The tool's name serves as the id and as part of
    // the path key, so tool names must differ from each other and from list_tools.
    json operation = {
        {"operationId", d.name},
        {"requestBody",
         {{"content", {{"application/json", {{"example", d.example}, {"schema", d.input_schema}}}}}, {"required", true}}},
        {"responses", {{"200", object_answer("Tool result")}, {"4XX", refusal}, {"5XX", refusal}}},
        {"security", json::array({{{"bearer", json::array()}}})},
        {"summary", d.description},
    };
    paths[fill("/api/{}", {d.name})] = json{{"post", std::move(operation)}};
  }
  // The hint is left out of the required fields: a refusal without one still fits the schema.
  json error_schema = {{"properties",
                        {{"error", {{"type", "string"}}}, {"hint", {{"type", "string"}}}, {"message", {{"type", "string"}}}}},
                       {"required", {"error", "message"}},
                       {"type", "object"}};
  json components = {
      {"responses",
       {{"Error", {{"content", {{"application/json", {{"schema", std::move(error_schema)}}}}}, {"description", "Refusal"}}}}},
      {"securitySchemes", {{"bearer", {{"scheme", "bearer"}, {"type", "http"}}}}},
  };
  json info = {{"description", "Read-only SQL against Oracle Fusion through connections configured in the Brindlewick "
                               "desktop app. See GET / for the full description."},
               {"title", SERVER_NAME},
               {"version", SERVER_VERSION}};
  return json{{"components", std::move(components)},
              {"info", std::move(info)},
              {"openapi", "3.1.0"},
              {"paths", std::move(paths)},
              {"servers", json::array({{{"url", "/"}}})}};
}

HttpResponse openapi() {
  // Made from the tool catalogue alone: once for the life of the process.
  static const auto bytes = std::make_shared<const std::string>(HttpResponse::json(200, openapi_document()).body);
  // The body stays empty because the whole document is in the shared part; each answer copies the
  // pointer, not the text.
  HttpResponse res{200, {{"content-type", "application/json"}}, {}};
  res.shared = bytes;
  return res;
}

}  // namespace mcp_server

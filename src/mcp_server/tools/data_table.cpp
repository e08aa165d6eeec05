// The data and connection tools' table, which opens the catalogue, and the schema pieces every family's definitions
// are made of.
#include "mcp_server/tools/connection_tools.hpp"
#include "mcp_server/tools/tools.hpp"

namespace tools {

namespace {

// The `items` schema for a `roles` array. Its words come from kRoles, the table that also maps
// roles to flags in connection_tools.cpp, so a role added there appears here as well. It lists the
// roles of all kinds together; whether a role suits the chosen kind is left to `validated`.
json roles_items() {
  json words = json::array();
  for (const auto& r : connections::kRoles) words.push_back(r.word);
  return json{{"type", "string"}, {"enum", std::move(words)}};
}

// Read from kKinds so that the `enum` offered to agents follows the table instead of a second list
// kept by hand.
json kind_names() {
  json names = json::array();
  for (const auto& k : connections::kKinds) names.push_back(k.name);
  return names;
}

json sign_in_names() {
  json names = json::array();
  for (const auto& s : connections::kSignIns) names.push_back(s.name);
  return names;
}

// Shared by the `instance` description and the example call of create_connection, so the two show
// the same address.
constexpr const char* kExampleInstance = "https://fa-example-saasfaprod1.fa.ocs.oraclecloud.com";

}  // namespace

// Builds the schema of one argument. The nested pair makes an object, so `prop("string", nullptr)`
// gives `{"type": "string"}`. Callers add further keys such as `enum`, `default` or `items` to the
// result.
json prop(const char* type, const char* description) {
  json p = {{"type", type}};
  // A null description leaves the key out. The test is also needed because a string cannot be
  // built from a null pointer.
  if (description) p["description"] = description;
  return p;
}

// Wraps the argument schemas into the input schema of a tool. `additionalProperties` is false, so
// a misspelled argument name does not fit the schema. `required` appears just when there is
// something to require, as list_connections shows by passing an empty list.
json schema(json properties, std::vector<std::string> required) {
  json s = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// Builds the rows in the order they are offered. A row joins a ToolDef (name, description, input
// schema, example arguments) with the function that handles the call. The keys in `props` must
// match the strings that function looks up in its arguments; nothing checks this at compile time.
// The blocks give each tool its own `props`, which is moved into the schema at the end.
std::vector<Tool> data_table() {
  std::vector<Tool> rows;
  // list_connections
  {
    // An explicit empty object: a default json value is null, and `properties` would then be null
    // too.
    json props = json::object();
    rows.push_back({ToolDef{"list_connections", R"d(List the Oracle Fusion connections this Brindlewick instance exposes, with the roles each allows (`data`: SQL via run_sql; `bip`: BI Publisher catalog operations) and its current status. Only connections whose status is `connected` accept calls; the others were not confirmed in the Brindlewick window this session and cannot be confirmed from here. Call this first to learn the connection names used by every other tool.)d", schema(std::move(props), {}),
                           json::object()}, list_connections});
  }
  // run_sql
  {
    json props = json::object();
    props["connection"] = prop("string", R"d(Connection name exactly as returned by list_connections.)d");
    props["sql"] = prop("string", R"d(A single SELECT statement. Oracle SQL dialect. A trailing semicolon is tolerated.)d");
    props["binds"] = prop("object", R"d(Values for the :name bind variables used in the SQL, all as strings. Dates should be handled in the SQL with TO_DATE(:d, 'YYYY-MM-DD').)d");
    // Lets the caller choose the keys but demands string values, unlike the outer schema, which
    // admits no unlisted names. `{"since": "2026-08-01"}` fits; `{"since": 5}` does not.
    props["binds"]["additionalProperties"] = json{{"type", "string"}};
    props["max_rows"] = prop("integer", nullptr);
    // `update` merges into the existing object, so `type` stays: the result has type integer,
    // minimum 1, maximum 5000 and default 200. The tool description below repeats 200 and 5000 in
    // words, so change both places together.
    props["max_rows"].update({{"minimum", 1}, {"maximum", 5000}, {"default", 200}});
    // The bind named `since` in the example matches `:since` in its SQL. `binds` and `max_rows`
    // are optional, as the required list shows.
    rows.push_back({ToolDef{"run_sql", R"d(Run one read-only SQL statement (SELECT or WITH ... SELECT) against an Oracle Fusion Cloud instance through a named connection, and get the rows back as JSON objects keyed by column name. Bind variables are written `:name` in the SQL and supplied as strings in `binds`. At most `max_rows` rows come back (default 200, maximum 5000); `has_more: true` means more rows exist beyond them and a `cursor` for fetch_rows is included. There is no total row count. Every value is a string (or null) — cast on your side, or do numeric and date work in the SQL. SYSDATE is the database's clock, which on Fusion pods is UTC. Write operators literally (`<`, `>`, `&`); entity-escaped SQL is refused. DML, DDL and PL/SQL blocks are refused before anything is sent. Each call costs a few seconds regardless of size, so ask for what you need in one go and use WHERE clauses rather than paging through everything.)d", schema(std::move(props), {"connection", "sql"}),
                           json{{"connection", "VXR"},
                {"sql", "select invoice_num, invoice_amount, invoice_date from ap_invoices_all where invoice_date >= "
                        "to_date(:since, 'YYYY-MM-DD') order by invoice_date desc"},
                {"binds", {{"since", "2026-08-01"}}},
                {"max_rows", 50}}}, run_sql});
  }
  // fetch_rows
  {
    json props = json::object();
    // The cursor is the sole argument. The query and the page size continue from the run_sql call
    // that issued it, so there is no way to change them here.
    props["cursor"] = prop("string", nullptr);
    rows.push_back({ToolDef{"fetch_rows", R"d(Continue a run_sql answer that had `has_more: true`, returning the next page of the same query with the same page size. Cursors live in memory for 15 minutes from their last use and die when Brindlewick closes. Offset paging is only stable when the SQL has an ORDER BY over a unique key.)d", schema(std::move(props), {"cursor"}),
                           json{{"cursor", "cur_6f1c…"}}}, fetch_rows});
  }
  // search_tables
  {
    json props = json::object();
    props["connection"] = prop("string", R"d(Connection name exactly as returned by list_connections. Its instance's catalog is the one searched.)d");
    props["query"] = prop("string", R"d(Fragment such as `AP_INVOICE` or `PER_ALL_PEOPLE`. Case-insensitive.)d");
    props["limit"] = prop("integer", nullptr);
    // search_tables passes the same 25 and 200 to `int_arg`; a change here without one there would
    // advertise limits the handler does not apply.
    props["limit"].update({{"minimum", 1}, {"maximum", 200}, {"default", 25}});
    rows.push_back({ToolDef{"search_tables", R"d(Find tables by name fragment in the data dictionary catalog Brindlewick has loaded for one connection's instance — FND_TABLES on a Fusion pod, ALL_TABLES on an Autonomous Database — with name, owning application (or schema owner) and description. Prefix and `_WORD` matches rank first. Each instance has its own catalog, so name the connection you are going to run against: asking one connection about another's tables is how you get names that don't exist there. Use this before writing SQL rather than guessing names.)d", schema(std::move(props), {"connection", "query"}),
                           json{{"connection", "VXR DEV1"}, {"query", "ap_invoice"}, {"limit", 10}}}, search_tables});
  }
  // describe_table
  {
    json props = json::object();
    props["connection"] = prop("string", R"d(Connection name exactly as returned by list_connections. Its instance is the one described.)d");
    // The promise of case-insensitivity rests on describe_table, which trims and upper-cases the
    // name before the lookup.
    props["table"] = prop("string", R"d(Exact table name, e.g. AP_INVOICES_ALL. Case-insensitive.)d");
    rows.push_back({ToolDef{"describe_table", R"d(Columns of one table (name, data type, description, position) on the named connection's instance — FND_COLUMNS on a Fusion pod, ALL_TAB_COLUMNS on an Autonomous Database. The first ask for a table fetches it from that instance and takes a few seconds; later asks are instant. The table must be in that connection's loaded catalog, so use search_tables on the same connection first.)d", schema(std::move(props), {"connection", "table"}),
                           json{{"connection", "VXR DEV1"}, {"table", "AP_INVOICES_ALL"}}}, describe_table});
  }
  // create_connection
  {
    json props = json::object();
    props["name"] = prop("string", R"d(Nickname other tools will use, e.g. `VXR`. Must not match an existing connection.)d");
    // The joined string is a temporary that lives to the end of this statement. `prop` copies the
    // text into its json before then, so the pointer from `c_str()` stays valid long enough.
    props["instance"] = prop("string", (std::string("Base URL, including scheme, e.g. `") + kExampleInstance + "`.").c_str());
    props["kind"] = prop("string", nullptr);
    // Both values come from the connections code, and create_connection falls back on the same
    // `default_kind()` when the argument is missing.
    props["kind"].update({{"enum", kind_names()}, {"default", connections::default_kind()}});
    props["auth"] = prop("string", R"d(`basic` needs username and password. `sso` is for the kinds with an interactive sign-in — fusion and oic — and takes neither: the person logs in from the app afterwards, which is when the username becomes known. An atp connection is always `basic`.)d");
    props["auth"].update({{"enum", sign_in_names()}, {"default", connections::default_auth_type()}});
    props["username"] = prop("string", R"d(Required for `basic`; must be omitted for `sso`.)d");
    props["password"] = prop("string", R"d(Required for `basic`; must be omitted for `sso`.)d");
    props["roles"] = prop("array", R"d(Roles to expose: `data` and `bip` for fusion, `oic` for oic, `atp` for atp. At least one.)d");
    // An `enum` on the items can reject an unknown word but cannot tie a role to a kind; the
    // description states that pairing and `validated` enforces it.
    props["roles"]["items"] = roles_items();
    props["atp_schema"] = prop("string", R"d(ORDS schema, required when kind is `atp` — the `<schema>` in /ords/<schema>/_/sql.)d");
    props["allow_invalid_certs"] = prop("boolean", R"d(Skip TLS certificate validation for this connection. Only for endpoints presenting a certificate this machine has no chain for.)d");
    // Matches the false that create_connection passes to `bool_arg` as its fallback.
    props["allow_invalid_certs"]["default"] = false;
    // Just `name` and `instance` are required by the schema. Username, password and `atp_schema`
    // depend on `auth` and `kind`, and a missing `roles` is refused with a hint, so `validated`
    // handles those cases.
    rows.push_back({ToolDef{"create_connection", R"d(Save a new Oracle connection on this Brindlewick install, so that later calls can name it. The connection is stored but NOT usable: it lands with no status, and every run_sql / bip_* / oic_* / atp_* call against it is refused with `not_confirmed` until the person at the machine confirms it in the Brindlewick window. Confirming cannot be done from here, and this tool cannot edit or delete a connection that already exists — only add one. Use it when the person has given you the details of an instance they want set up; then tell them to open Brindlewick, Connections, and confirm it. `kind` decides what the rest means: `fusion` is a pod reached through the Pelloria BI Publisher objects (roles `data` and `bip`), `oic` an Integration Cloud instance (role `oic`), `atp` an Autonomous Database over ORDS (role `atp`, and `atp_schema` is required). Pick at least one role the connection is exposed for; a connection with none is invisible to every tool including list_connections.)d", schema(std::move(props), {"name", "instance"}),
                           json{{"name", "VXR2"},
                {"instance", kExampleInstance},
                {"kind", "fusion"},
                {"auth", "basic"},
                {"username", "pelloria.svc"},
                {"password", "…"},
                {"roles", {"data", "bip"}}}}, create_connection});
  }
  // update_connection
  {
    json props = json::object();
    // Looked up by `editable`, which also accepts the exact id of a connection and ignores ASCII
    // case in nicknames.
    props["name"] = prop("string", R"d(The connection to change, as `list_connections` names it.)d");
    props["new_name"] = prop("string", R"d(Rename it. Must not match another connection.)d");
    props["instance"] = prop("string", R"d(Base URL, including scheme.)d");
    props["kind"] = prop("string", nullptr);
    // An `enum` without a `default`, unlike create_connection: an omitted kind or auth keeps the
    // stored value, and a default here would announce a different outcome.
    props["kind"]["enum"] = kind_names();
    props["auth"] = prop("string", nullptr);
    props["auth"]["enum"] = sign_in_names();
    props["username"] = prop("string", nullptr);
    // Omitting it is not enough in every case: `password_needed` asks for it again when the
    // origin, the kind or the sign-in type changes, or when certificate checks are switched off.
    props["password"] = prop("string", R"d(Replaces the stored password. Omit to keep it.)d");
    props["roles"] = prop("array", R"d(Replaces the exposed roles entirely. Omit to keep them.)d");
    // Leaving out `roles` or passing null keeps the stored ones. An empty array does not mean
    // "keep": it is refused, because a connection needs at least one role.
    props["roles"]["items"] = roles_items();
    props["atp_schema"] = prop("string", nullptr);
    props["allow_invalid_certs"] = prop("boolean", nullptr);
    // `name` alone satisfies the schema. Such a call still writes the connection back unchanged
    // and drops its confirmation, so it is not a harmless way to test whether a connection exists.
    rows.push_back({ToolDef{"update_connection", R"d(Change a saved connection: any of its instance URL, credentials (password included), auth mode, kind, exposed roles or name. Only the fields given are changed; everything else keeps its stored value, so changing just a password means sending `name` and `password`. IMPORTANT: a successful update always drops the connection's confirmation, whatever was changed — the connection goes back to needing the person to confirm it in the Brindlewick window before any call against it works again. That is deliberate: a confirmation belongs to the instance and account it was given for, so it cannot be carried over to a connection now pointing somewhere else. The connection must be one `list_connections` shows; connections the person has not exposed cannot be edited from here.)d", schema(std::move(props), {"name"}),
                           json{{"name", "VXR2"}, {"password", "…"}}}, update_connection});
  }
  // delete_connection
  {
    json props = json::object();
    // Resolved by the same `editable` lookup as in update_connection, so a nickname in another
    // case or an exact id also selects the connection to remove.
    props["name"] = prop("string", R"d(The connection to remove, as `list_connections` names it.)d");
    rows.push_back({ToolDef{"delete_connection", R"d(Remove a connection and the credentials stored with it. Irreversible from here — nothing on this server can restore it, and the person would have to type the details in again. Any open cursor for it is dropped. The connection must be one `list_connections` shows; connections the person has not exposed cannot be deleted from here. Ask the person before calling this unless they have just told you to remove it.)d", schema(std::move(props), {"name"}),
                           json{{"name", "VXR2"}}}, delete_connection});
  }
  return rows;
}

}  // namespace tools

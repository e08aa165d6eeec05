// The Integration Cloud tools' table: each tool's definition and handler, in the order the catalogue lists them.
#include "mcp_server/tools/oic.hpp"

namespace oic {

namespace {

using tools::prop;
using tools::schema;

using tools::json;
using tools::ToolDef;

}  // namespace

// Builds the rows afresh on each call and returns them by value, so the catalogue can move them
// out. Each block has its own `props`, which is moved into the schema, followed by an example
// call. The names listed after `props` are the arguments the handler refuses to go without; keep
// that list, the defaults told in the texts and the handler in step, because nothing here ties
// them together.
std::vector<tools::Tool> table() {
  std::vector<tools::Tool> rows;
  // oic_list_integrations
  {
    json props = json::object();
    // The handler's gate accepts the nickname in any ASCII case, or the connection's id.
    props["connection"] = prop("string", R"d(Connection name from list_connections; must carry the `oic` role.)d");
    // A blank filter, or one that isn't a string, counts as none and lists everything.
    props["filter"] = prop("string", R"d(Optional substring of the integration name.)d");
    // These numbers repeat the pair that list_integrations gives list_tool. A larger limit is
    // lowered to 2000, while 0 or a negative one is an error.
    props["limit"] = prop("integer", R"d(Stop after this many (default 200, max 2000).)d");
    // `complete` is also false when the walk ends at kMaxPageRequests pages while the service
    // still reports more.
    rows.push_back({ToolDef{"oic_list_integrations", R"d(List the integrations on an Oracle Integration Cloud connection: id (the code, e.g. `JQ_INV_SYNC`), name, version, status (ACTIVATED / CONFIGURED / LOCKED), pattern and last-updated date. `filter` matches the *name*, case-insensitively, anywhere in it, and is applied here rather than by the instance. Every page is fetched, so this shows a whole instance; `complete` is false when `limit` cut the list short.)d", schema(std::move(props), {"connection"}),
                           json{{"connection", "OIC UAT"}, {"filter", "INVOICE"}}}, list_integrations});
  }
  // oic_get_integration
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["integration"] = prop("string", R"d(Integration code, e.g. `JQ_INV_SYNC`.)d");
    // Optional because version_of fills in the default; a blank value, or one that isn't a string,
    // gets it too.
    props["version"] = prop("string", R"d(Defaults to 01.00.0000.)d");
    // The service's answer is passed on whole under `definition`, which is why it can be large;
    // `integration` holds the code and version joined by full_id.
    rows.push_back({ToolDef{"oic_get_integration", R"d(The full design-time definition of one integration — endpoints, adapters, mappings, tracking fields, schedule. Takes the integration's *code* (the `id` from oic_list_integrations), not its display name. This answer is large; list first, then fetch the one you need.)d", schema(std::move(props), {"connection", "integration"}),
                           json{{"connection", "OIC UAT"}, {"integration", "JQ_INV_SYNC"}}}, get_integration});
  }
  // oic_export_integration
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["integration"] = prop("string", R"d(Integration code.)d");
    props["version"] = prop("string", R"d(Defaults to 01.00.0000.)d");
    // Judged by tools::local_file before anything is requested: a folder, a hidden name or a
    // symbolic link as the last name is refused.
    props["save_to"] = prop("string", R"d(Local file path to write the .iar to.)d");
    // The answer's `file` repeats `save_to` as it was sent, and `sizeBytes` is the length of the
    // archive received.
    rows.push_back({ToolDef{"oic_export_integration", R"d(Export one integration as its `.iar` archive (a zip) and write it to `save_to`. Use it to keep a copy before a change, to diff two environments, or to import elsewhere. The answer reports the file path and size, never the bytes.)d", schema(std::move(props), {"connection", "integration", "save_to"}),
                           json{{"connection", "OIC UAT"}, {"integration", "JQ_INV_SYNC"}, {"save_to", "C:/tmp/JQ_INV_SYNC.iar"}}}, export_integration});
  }
  // oic_list_connections
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["filter"] = prop("string", R"d(Optional substring of the adapter connection's name.)d");
    // Counted after the filter: with a limit of 50, the walk goes on past pages that hold no match
    // until 50 matches are found or the pages end.
    props["limit"] = prop("integer", R"d(Stop after this many matches (default 50, max 200).)d");
    // The answer lists these under `adapterConnections`, while `connection` holds the nickname of
    // the saved connection that was asked.
    rows.push_back({ToolDef{"oic_list_connections", R"d(List the *adapter connections* configured inside an OIC instance (ERP Cloud, FTP, REST, database, …) with their id, name, adapter type and status. Nothing to do with Brindlewick's own connections — these live inside OIC and are what integrations bind to. `filter` matches the *name*, case-insensitively, anywhere in it, and is applied here rather than by the instance, so `limit` counts the ones that match. Every page is fetched to find them; `complete` is false when `limit` cut the list short.)d", schema(std::move(props), {"connection"}),
                           json{{"connection", "OIC UAT"}, {"filter", "ERP"}}}, list_connections});
  }
  // oic_list_lookups
  {
    json props = json::object();
    props["connection"] = prop("string");
    // There is no `limit` here because list_lookups gives list_tool no rule for one: 100 applies,
    // and a `limit` sent anyway is not read.
    props["filter"] = prop("string", R"d(Optional substring of the lookup name.)d");
    rows.push_back({ToolDef{"oic_list_lookups", R"d(List the lookup tables (DVMs) on an OIC connection: name, description, last-updated date. Use oic_get_lookup for the rows. `filter` matches the *name*, case-insensitively, anywhere in it, and is applied here rather than by the instance. Every page is fetched, up to 100 matches; `complete` is false when there were more.)d", schema(std::move(props), {"connection"}),
                           json{{"connection", "OIC UAT"}}}, list_lookups});
  }
  // oic_get_lookup
  {
    json props = json::object();
    props["connection"] = prop("string");
    // Sent with any spaces around it kept; "." and ".." are refused, since the name becomes one
    // segment of the request path.
    props["lookup"] = prop("string", R"d(Lookup name exactly as oic_list_lookups reports it.)d");
    rows.push_back({ToolDef{"oic_get_lookup", R"d(One lookup table in full — its columns (the adapter/domain names) and every mapping row. This is where cross-reference values live, so it answers questions like "what does this legacy code map to".)d", schema(std::move(props), {"connection", "lookup"}),
                           json{{"connection", "OIC UAT"}, {"lookup", "JQ_COUNTRY_MAP"}}}, get_lookup});
  }
  // oic_list_instances
  {
    json props = json::object();
    props["connection"] = prop("string");
    // Like `status` and `primary_value`, a blank value counts as not given and leaves the runs
    // unfiltered by it.
    props["integration"] = prop("string", R"d(Integration code, to see only its runs.)d");
    props["status"] = prop("string", R"d(COMPLETED, FAILED, ABORTED, IN_PROGRESS…)d");
    props["primary_value"] = prop("string", R"d(A tracked business key, e.g. an invoice number.)d");
    // Passed on as sent, without a check of its form; the handler supplies "1h" when it is absent.
    props["time_window"] = prop("string", R"d(How far back to look; default 1h.)d");
    // Unlike the limits of the other lists, this one goes to the service as part of the query.
    props["limit"] = prop("integer", R"d(Default 50, max 500.)d");
    // Answered from a single request, so the result has a `count` but no `complete`.
    rows.push_back({ToolDef{"oic_list_instances", R"d(Monitoring: the recent *runs* of integrations, newest first — id, integration, status (COMPLETED / FAILED / ABORTED / IN_PROGRESS), duration, whether faults are recoverable, and the business keys OIC tracked for each run. `primary_value` searches those keys, which is how you find the run for one invoice or order number. `time_window` accepts OIC's own forms: 1h, 6h, 1d, 3d.)d", schema(std::move(props), {"connection"}),
                           json{{"connection", "OIC UAT"}, {"status", "FAILED"}, {"time_window", "1d"}}}, list_instances});
  }
  // oic_get_instance
  {
    json props = json::object();
    props["connection"] = prop("string");
    // Must be a JSON string: "900123" is accepted, while the bare number 900123 is refused by
    // str_arg.
    props["instance"] = prop("string", R"d(Instance id from oic_list_instances.)d");
    rows.push_back({ToolDef{"oic_get_instance", R"d(One integration run in full, by the `id` from oic_list_instances: its tracked values, timings, and fault details when it failed.)d", schema(std::move(props), {"connection", "instance"}),
                           json{{"connection", "OIC UAT"}, {"instance", "900123"}}}, get_instance});
  }
  // oic_get_instance_activity
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["instance"] = prop("string");
    // Here the answer's `instance` is the id and the stream is under `activity`; in
    // oic_get_instance the same key holds the run itself.
    rows.push_back({ToolDef{"oic_get_instance_activity", R"d(The activity stream of one run: every step the integration took, in order, with payloads and the message of whatever failed. This is the tool that answers "why did this run fail".)d", schema(std::move(props), {"connection", "instance"}),
                           json{{"connection", "OIC UAT"}, {"instance", "900123"}}}, get_instance_activity});
  }
  // oic_submit_integration
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["integration"] = prop("string", R"d(Integration code of a *scheduled* integration.)d");
    props["version"] = prop("string", R"d(Defaults to 01.00.0000.)d");
    // Null counts as not given; any other value but an object is refused before the run is
    // requested.
    props["parameters"] = prop("object", R"d(Schedule parameter names to values.)d");
    // The doubled braces around P_DATE matter: a list of name and value pairs becomes a JSON
    // object, while a single pair of braces would make an array of two strings.
    rows.push_back({ToolDef{"oic_submit_integration", R"d(Submit Now: starts a real run of a scheduled integration on a live instance, right away. This changes state on the target system — everything else in the `oic` role only reads. `parameters` are the integration's own schedule parameters by name. The answer carries the job id; follow it with oic_list_instances.)d", schema(std::move(props), {"connection", "integration"}),
                           json{{"connection", "OIC UAT"}, {"integration", "JQ_INV_SYNC"}, {"parameters", {{"P_DATE", "2026-09-01"}}}}}, submit_integration});
  }
  return rows;
}

}  // namespace oic

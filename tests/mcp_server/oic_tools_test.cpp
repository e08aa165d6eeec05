// The Integration Cloud tools end to end: the window's commands start the server, whose tools reach the fake
// Integration Cloud API through the program's own backend, client and saved connections.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/text.hpp"
#include "data/data_fixture.hpp"
#include "fakes/oic_server.hpp"
#include "fakes/proxy_env.hpp"
#include "mcp_fixture.hpp"
#include "mcp_server/tools/tools.hpp"
#include "support/test_host.hpp"

namespace {

using namespace mcptest;
using bwfake::HasMore;
using bwfake::OicOptions;
using bwfake::OicServer;
namespace fs = std::filesystem;

// The path that every API request in these tests must start with, in front of the collection and
// the encoded id.
const std::string kRoot = "/ic/api/integration/v1";

// Starts from the shared helper's connection and sets only what these tests vary. The oic flag
// decides whether the oic tools accept the connection; data is a separate role that does not open
// them.
connections::Connection oic_connection(std::string id, std::string nickname, const std::string& url, bool oic,
                                       bool data = false) {
  auto c = bwtest::oic_connection(url, std::move(id));
  c.nickname = std::move(nickname);
  c.mcpOic = oic;
  c.mcpData = data;
  return c;
}

// Returns the keys in the order the object stores them. A json object keeps its keys sorted, so
// expected lists are written alphabetically, and comparing them catches extra keys as well as
// missing ones.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The connections are saved first, then the server starts, then two of them are reported as
// connected. A test calls a tool with call(), reads what the fake received from its request log,
// and compares activity() with the number of requests.
class OicThroughMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    point_at(oic);
    // An ASSERT inside the helper only leaves the helper; the wrapper makes SetUp stop as well, so
    // no test body runs against a server that did not start.
    ASSERT_NO_FATAL_FAILURE(mcptest::start_program_server(host, port, token));
    // o3 is left out on purpose: with no status reported it stays "unknown", which the refusal
    // test relies on.
    for (const char* id : {"o1", "o2"})
      ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", id}, {"status", "connected"}}));
  }
  void TearDown() override { host.call("mcp_set_enabled", {{"enabled", false}}); }

  // The saved connections lead to this server from now on.
  void point_at(const OicServer& server) {
    // The ids stay the same on each save, so the status reported in SetUp still holds after the
    // address changes. The running server has to pick up the new address at its next call, since
    // it is not restarted.
    bwtest::save_connections(host,
                             {oic_connection("o1", "OIC UAT", server.url(), true),
                              oic_connection("o2", "Data Only", server.url(), false, true),
                              oic_connection("o3", "Waiting", server.url(), true)},
                             std::nullopt);
  }

  std::pair<json, bool> call(const std::string& name, const json& args) {
    // The shell's events pile up over the whole test. Remembering their number before the call
    // lets activity() return just the records that came after it.
    mark_ = host.shell().events().size();
    return call_tool(port, token, name, args);
  }

  // The activity records of the last call.
  std::vector<json> activity() {
    std::vector<json> out;
    auto events = host.shell().events();
    // This runs as soon as the answer has arrived, so the tests also require the records to be
    // sent before the answer is.
    for (std::size_t i = mark_; i < events.size(); ++i)
      if (events[i].first == "mcp://activity") out.push_back(events[i].second);
    return out;
  }

  // Members are destroyed in reverse order: the host goes before the fake it talks to, and the
  // proxy settings go last, after everything that may have used them.
  bwfake::ProxyEnv env;
  OicServer oic;
  bwtest::TestHost host;
  std::uint16_t port = free_port();
  std::string token;
  std::size_t mark_ = 0;
};

// Every request is one started and one closing record with the same id, the tool and the connection's nickname.
void expect_pairs(const std::vector<json>& records, const std::string& tool, const std::string& summary,
                  std::size_t requests, const char* last_phase = "finished") {
  // The size is asserted before any indexing. Three requests mean six records, with the pair of
  // request i at positions 2i and 2i + 1, so one request must close before the next one starts.
  ASSERT_EQ(records.size(), 2 * requests);
  for (std::size_t i = 0; i < requests; ++i) {
    const auto& started = records[2 * i];
    const auto& closing = records[2 * i + 1];
    EXPECT_EQ(keys_of(started), (std::vector<std::string>{"at", "connection", "id", "phase", "sql", "tool"}));
    EXPECT_EQ(started["phase"], "started");
    // The "sql" field holds the tool's short summary here, such as a filter or an integration id,
    // since these tools run no SQL.
    EXPECT_EQ(started["sql"], summary);
    EXPECT_EQ(started["tool"], tool);
    EXPECT_EQ(started["connection"], "OIC UAT");
    EXPECT_EQ(started["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(closing["id"], started["id"]);
    EXPECT_EQ(closing["tool"], tool);
    bool last = i + 1 == requests;
    // Only the last request may end differently. When a later page fails, the pages before it must
    // still be recorded as finished.
    std::string phase = last ? last_phase : "finished";
    EXPECT_EQ(closing["phase"], phase);
    // The closing record leaves out the summary and adds the duration; "error" is present only
    // when the request failed.
    if (phase == "finished")
      EXPECT_EQ(keys_of(closing), (std::vector<std::string>{"at", "connection", "durationMs", "id", "phase", "tool"}));
    else
      EXPECT_EQ(keys_of(closing),
                (std::vector<std::string>{"at", "connection", "durationMs", "error", "id", "phase", "tool"}));
    // Less or equal, because a quick request can start and close at the same clock reading.
    EXPECT_LE(started["at"].get<std::uint64_t>(), closing["at"].get<std::uint64_t>());
  }
}

// Pins names, order, schemas and sample wording, because the catalogue is what a client is shown.
// The ten tools are found by the first name and then compared by position, so names[], shapes[]
// and the catalogue must keep the same order.
TEST(OicCatalogue, TenDefinitionsInTheirPlace) {
  auto defs = tools::definitions();
  const char* names[] = {"oic_list_integrations", "oic_get_integration", "oic_export_integration",
                         "oic_list_connections",  "oic_list_lookups",    "oic_get_lookup",
                         "oic_list_instances",    "oic_get_instance",    "oic_get_instance_activity",
                         "oic_submit_integration"};
  std::size_t first = 0;
  while (first < defs.size() && defs[first].name != names[0]) ++first;
  // This also covers a missing first tool: the search then ends with first equal to the size, and
  // adding 10 exceeds it. Indexing below is valid only after this check.
  ASSERT_LE(first + 10, defs.size());
  // After the data, connection and BI Publisher tools; only the Autonomous Database tools may follow.
  EXPECT_TRUE(defs[first - 1].name == "delete_connection" || defs[first - 1].name == "bip_delete");
  for (std::size_t i = first + 10; i < defs.size(); ++i) EXPECT_TRUE(defs[i].name.starts_with("atp_")) << defs[i].name;

  struct Shape {
    std::vector<std::string> properties;  // in sorted order
    // In the order of the definition, not sorted, because the schema keeps this list as an array.
    std::vector<std::string> required;
  };
  const Shape shapes[] = {
      {{"connection", "filter", "limit"}, {"connection"}},
      {{"connection", "integration", "version"}, {"connection", "integration"}},
      {{"connection", "integration", "save_to", "version"}, {"connection", "integration", "save_to"}},
      {{"connection", "filter", "limit"}, {"connection"}},
      {{"connection", "filter"}, {"connection"}},
      {{"connection", "lookup"}, {"connection", "lookup"}},
      {{"connection", "integration", "limit", "primary_value", "status", "time_window"}, {"connection"}},
      {{"connection", "instance"}, {"connection", "instance"}},
      {{"connection", "instance"}, {"connection", "instance"}},
      {{"connection", "integration", "parameters", "version"}, {"connection", "integration"}},
  };
  for (std::size_t i = 0; i < 10; ++i) {
    const auto& d = defs[first + i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(d.name, names[i]);
    EXPECT_EQ(keys_of(d.input_schema), (std::vector<std::string>{"additionalProperties", "properties", "required", "type"}));
    EXPECT_EQ(d.input_schema["type"], "object");
    // Closed schemas: an argument outside the listed properties is declared as not allowed.
    EXPECT_EQ(d.input_schema["additionalProperties"], false);
    EXPECT_EQ(keys_of(d.input_schema["properties"]), shapes[i].properties);
    EXPECT_EQ(d.input_schema["required"], json(shapes[i].required));
    EXPECT_EQ(d.example["connection"], "OIC UAT");
    for (const auto& [key, p] : d.input_schema["properties"].items()) {
      // The type follows from the property's name alone, so the same argument has the same type in
      // each of the ten tools.
      std::string type = key == "parameters" ? "object" : key == "limit" ? "integer" : "string";
      EXPECT_EQ(p["type"], type) << key;
      // Repeated arguments are described once. "connection" has a description only in the first
      // tool (i = 0), and "instance" has one at i = 7 but not at i = 8.
      bool described = !(key == "connection" && i > 0) && !(key == "instance" && i == 8);
      const std::vector<std::string> keys =
          described ? std::vector<std::string>{"description", "type"} : std::vector<std::string>{"type"};
      EXPECT_EQ(keys_of(p), keys) << key;
    }
  }
  EXPECT_EQ(defs[first].input_schema["properties"]["connection"]["description"],
            "Connection name from list_connections; must carry the `oic` role.");
  EXPECT_EQ(defs[first + 5].description,
            "One lookup table in full — its columns (the adapter/domain names) and every mapping row. This is where "
            "cross-reference values live, so it answers questions like \"what does this legacy code map to\".");
  EXPECT_EQ(defs[first + 6].input_schema["properties"]["status"]["description"],
            "COMPLETED, FAILED, ABORTED, IN_PROGRESS…");
  // Comparing the dumped text fixes the complete example, so an added key would show up as well.
  EXPECT_EQ(defs[first].example.dump(), R"({"connection":"OIC UAT","filter":"INVOICE"})");
  EXPECT_EQ(defs[first + 4].example.dump(), R"({"connection":"OIC UAT"})");
  EXPECT_EQ(defs[first + 2].example["save_to"], "C:/tmp/JQ_INV_SYNC.iar");
  EXPECT_EQ(defs[first + 9].example.dump(),
            R"({"connection":"OIC UAT","integration":"JQ_INV_SYNC","parameters":{"P_DATE":"2026-09-01"}})");
}

// Each case builds its own fake with numbered items, calls one list tool and checks both ends: the
// answer's items, count and complete flag, and the exact offsets requested. The offsets show when
// the walk stops, which the answer alone would not reveal.
TEST_F(OicThroughMcp, ListsWalkThePagesUpToTheLimitAndTheRequestCap) {
  struct Case {
    const char* label;
    std::string collection;
    std::size_t items;
    OicOptions options;
    std::string tool;
    json args;
    // The offset of each expected request, in order; its length is therefore also the expected
    // number of requests.
    std::vector<std::size_t> offsets;
    std::size_t count;
    // False when the answer may lack items that the service still has.
    bool complete;
  };
  // Offsets 0 to 49 for the request cap. With one item per page, 60 lookups would take 60
  // requests, but the walk stops after 50 and reports 50 items as incomplete.
  std::vector<std::size_t> fifty(50);
  for (std::size_t i = 0; i < fifty.size(); ++i) fifty[i] = i;
  // Without a limit argument, integrations stop at 200 items and connections at 50. The next
  // offset grows by what was received, not by what was asked: pages of 30 for 70 items give 0, 30
  // and 60. A "hasMore" that is text or missing does not lead to another request. Lookups ignore a
  // limit of 5 and return 100.
  const Case cases[] = {
      {"limit reached with more left", "integrations", 250, {}, "oic_list_integrations", {}, {0, 100}, 200, false},
      {"limit reached at the end", "integrations", 200, {}, "oic_list_integrations", {}, {0, 100}, 200, true},
      {"limit above its cap", "integrations", 250, {}, "oic_list_integrations", {{"limit", 5000}}, {0, 100, 200}, 250,
       true},
      {"limit cuts the first page", "connections", 100, {}, "oic_list_connections", {}, {0}, 50, false},
      {"pages capped below the size asked", "integrations", 70, {.page_cap = 30}, "oic_list_integrations", {},
       {0, 30, 60}, 70, true},
      {"hasMore as text", "integrations", 150, {.has_more = HasMore::text}, "oic_list_integrations", {}, {0}, 100,
       false},
      {"hasMore as text at the end", "integrations", 60, {.has_more = HasMore::text}, "oic_list_integrations", {},
       {0}, 60, true},
      {"hasMore missing", "connections", 150, {.has_more = HasMore::missing}, "oic_list_connections",
       {{"limit", 200}}, {0}, 100, true},
      {"request cap", "lookups", 60, {.page_cap = 1}, "oic_list_lookups", {}, fifty, 50, false},
      {"lookups take no limit", "lookups", 150, {}, "oic_list_lookups", {{"limit", 5}}, {0}, 100, false},
      {"empty list", "connections", 0, {}, "oic_list_connections", {}, {0}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OicServer server(c.options);
    for (std::size_t i = 0; i < c.items; ++i)
      server.put(c.collection, {{"id", "X" + std::to_string(i)}, {"name", "N" + std::to_string(i)}});
    point_at(server);
    // Cases written with {} hold null rather than an empty object, so they are turned into one
    // before the connection is added.
    json args = c.args.is_object() ? c.args : json::object();
    // Lower case on purpose: the connection is found regardless of case, while the answer and the
    // records show the saved spelling.
    args["connection"] = "oic uat";
    auto [answer, failed] = call(c.tool, args);
    ASSERT_FALSE(failed) << answer.dump();
    EXPECT_EQ(answer["connection"], "OIC UAT");
    EXPECT_EQ(answer["count"], c.count);
    EXPECT_EQ(answer["complete"], c.complete);
    // The answer already uses "connection" for the nickname, and the list of connections goes
    // under a key of its own, "adapterConnections".
    const char* key = c.collection == "connections" ? "adapterConnections" : c.collection.c_str();
    ASSERT_EQ(answer[key].size(), c.count);
    // Names run N0, N1 and so on, so a skipped, repeated or reordered item at a page border fails
    // here.
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(answer[key][i]["name"], "N" + std::to_string(i));

    auto log = server.requests();
    ASSERT_EQ(log.size(), c.offsets.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].path, kRoot + "/" + c.collection);
      // The page size asked for stays 100 even when the tool's limit is lower; a limit of 50 is
      // applied to the items after they arrive.
      std::string query = "limit=100&offset=" + std::to_string(c.offsets[i]);
      // Of the three collections, only integrations ask for the total.
      if (c.collection == "integrations") query += "&totalResults=true";
      EXPECT_EQ(log[i].query, query);
      EXPECT_EQ(log[i].header("accept"), "application/json");
    }
    // The records count requests, not tool calls: a list that needed three pages leaves three
    // pairs.
    expect_pairs(activity(), c.tool, "(all)", c.offsets.size());
  }

  // An empty page ends the walk, though it claims more.
  point_at(oic);
  // Following "hasMore" after an empty page would request the same offset again until the cap. The
  // walk ends after one request instead, and the answer stays incomplete because the service
  // claimed more.
  oic.reply_with(bwfake::Response::json(200, R"({"items":[],"hasMore":true})"));
  auto [answer, failed] = call("oic_list_lookups", {{"connection", "OIC UAT"}});
  ASSERT_FALSE(failed) << answer.dump();
  EXPECT_EQ(answer.dump(), R"({"complete":false,"connection":"OIC UAT","count":0,"lookups":[]})");
  EXPECT_EQ(oic.requests().size(), 1u);
}

// The filter is applied by the tool to what each page brings, so pages must be fetched until
// enough matches are found or the list ends. Seven items in pages of two make four requests for a
// full walk.
TEST_F(OicThroughMcp, FilterMatchesNamesIgnoringCaseAcrossPages) {
  OicServer server({.page_cap = 2});
  // Among the items are a name that is a number and an item with no name at all. Neither may match
  // a filter or break the walk.
  for (json item : {json{{"name", "ERP Cloud"}, {"adapterType", "erp"}, {"lastUpdatedDate", "2026-01-02"}},
                    json{{"name", "Billing"}}, json{{"name", 5}}, json::object(), json{{"name", "erp-ftp"}},
                    json{{"name", "Payroll"}}, json{{"name", " Legacy erp "}, {"status", 3}}})
    server.put("connections", item);
  point_at(server);
  struct Case {
    json args;
    std::vector<std::string> names;
    std::size_t requests;
    bool complete;
  };
  // Spaces around a filter count: " erp " finds only " Legacy erp ", since "ERP Cloud" has no
  // space in front. A blank filter means no filter, and then names that are not text appear as "".
  // With limit 1 the first page already has a match, so one request is enough and the answer is
  // incomplete.
  const Case cases[] = {
      {{{"filter", "erp"}}, {"ERP Cloud", "erp-ftp", " Legacy erp "}, 4, true},
      {{{"filter", " erp "}}, {" Legacy erp "}, 4, true},
      {{{"filter", "erp"}, {"limit", 1}}, {"ERP Cloud"}, 1, false},
      {{{"filter", "nothing"}}, {}, 4, true},
      {{{"filter", "   "}}, {"ERP Cloud", "Billing", "", "", "erp-ftp", "Payroll", " Legacy erp "}, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The fake is shared by all cases, so its log is emptied to count only this case's requests.
    server.clear_requests();
    json args = c.args;
    args["connection"] = "OIC UAT";
    auto [answer, failed] = call("oic_list_connections", args);
    ASSERT_FALSE(failed) << answer.dump();
    std::vector<std::string> names;
    for (const auto& a : answer["adapterConnections"]) names.push_back(a["name"].get<std::string>());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(answer["complete"], c.complete);
    EXPECT_EQ(server.requests().size(), c.requests);
    std::string filter = c.args["filter"];
    // The record shows the filter as it was passed, spaces included, and "(all)" when it is blank.
    expect_pairs(activity(), "oic_list_connections", filter.find_first_not_of(' ') == std::string::npos ? "(all)" : filter, c.requests);
  }
  auto [answer, failed] = call("oic_list_connections", {{"connection", "OIC UAT"}, {"filter", "cloud"}});
  ASSERT_FALSE(failed);
  // The service's lastUpdatedDate becomes lastUpdated, and fields the item lacks are present as
  // empty text, so a client finds the same keys in each entry.
  EXPECT_EQ(answer["adapterConnections"].dump(),
            R"([{"adapterType":"erp","id":"","lastUpdated":"2026-01-02","name":"ERP Cloud","status":""}])");
}

// Ids contain spaces, slashes, bars, question marks and hash signs, which would change the meaning
// of the URL if sent as they are. The test compares the raw path with the expected encoding and
// checks that the service's object comes back unchanged.
TEST_F(OicThroughMcp, SingleObjectRequestsAreEncodedExactly) {
  // This item carries a complete id, code and version joined by a bar, whereas the next one has
  // them as separate fields.
  const json invoices = {{"id", "JQ INV|01.00.0000"}, {"name", "Invoices"}};
  const json slashed = {{"code", "A/B"}, {"version", " 02.00.0000 "}, {"name", "Slashed"}};
  // The inner arrays are spelled out because a braced pair whose first element is text would be
  // read as an object, {"DE": "Germany"}.
  const json map = {{"name", "JQ COUNTRY/MAP"}, {"rows", json::array({json::array({"DE", "Germany"})})}};
  // Only "." and ".." are refused as names; one that merely starts with dots is valid and goes
  // into the path as it is.
  const json dotted = {{"name", "..x"}};
  const json run = {{"id", "900 123"}, {"status", "FAILED"}};
  const json stream = {{"items", {{{"step", "Invoke"}, {"message", "boom"}}}}};
  oic.put("integrations", invoices);
  oic.put("integrations", slashed);
  oic.put("lookups", map);
  oic.put("lookups", dotted);
  oic.put("monitoring/instances", run);
  oic.put("monitoring/instances", {{"id", "9?1#"}});
  oic.set_activity("9?1#", stream);
  struct Case {
    std::string tool;
    json args;
    std::string path;
    std::string summary;
    std::string key;  // the answer's key that holds the instance's answer, unchanged
    json passed;
    json extra;  // further answer keys
  };
  // A missing, blank or non-text version falls back to 01.00.0000, while a real one is kept
  // exactly, spaces included. "A/B" with " 02.00.0000 " becomes A%2FB%7C%2002.00.0000%20: the
  // slash is %2F, the joining bar %7C and a space %20. The summary and the answer show the same id
  // unencoded.
  const Case cases[] = {
      {"oic_get_integration", {{"integration", "JQ INV"}}, "/integrations/JQ%20INV%7C01.00.0000", "JQ INV|01.00.0000",
       "definition", invoices, {{"integration", "JQ INV|01.00.0000"}}},
      {"oic_get_integration", {{"integration", "A/B"}, {"version", " 02.00.0000 "}},
       "/integrations/A%2FB%7C%2002.00.0000%20", "A/B| 02.00.0000 ", "definition", slashed,
       {{"integration", "A/B| 02.00.0000 "}}},
      {"oic_get_integration", {{"integration", "JQ INV"}, {"version", "  "}}, "/integrations/JQ%20INV%7C01.00.0000",
       "JQ INV|01.00.0000", "definition", invoices, {{"integration", "JQ INV|01.00.0000"}}},
      {"oic_get_integration", {{"integration", "JQ INV"}, {"version", 2}}, "/integrations/JQ%20INV%7C01.00.0000",
       "JQ INV|01.00.0000", "definition", invoices, {{"integration", "JQ INV|01.00.0000"}}},
      {"oic_get_lookup", {{"lookup", "JQ COUNTRY/MAP"}}, "/lookups/JQ%20COUNTRY%2FMAP", "JQ COUNTRY/MAP", "lookup", map,
       json::object()},
      {"oic_get_lookup", {{"lookup", "..x"}}, "/lookups/..x", "..x", "lookup", dotted, json::object()},
      {"oic_get_instance", {{"instance", "900 123"}}, "/monitoring/instances/900%20123", "900 123", "instance", run,
       json::object()},
      {"oic_get_instance_activity", {{"instance", "9?1#"}}, "/monitoring/instances/9%3F1%23/activityStream", "9?1#",
       "activity", stream, {{"instance", "9?1#"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    oic.clear_requests();
    json args = c.args;
    args["connection"] = "OIC UAT";
    auto [answer, failed] = call(c.tool, args);
    ASSERT_FALSE(failed) << answer.dump();
    auto log = oic.requests();
    // One request per call: the tool does not look the object up in a list first.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, kRoot + c.path);
    EXPECT_EQ(log[0].query, "");
    EXPECT_EQ(log[0].header("accept"), "application/json");
    EXPECT_EQ(answer["connection"], "OIC UAT");
    // Two keys are common to these answers, the connection and the object itself. The size check
    // rules out any key beyond those and the listed extras.
    EXPECT_EQ(answer.size(), 2 + c.extra.size());
    EXPECT_EQ(answer[c.key], c.passed);
    for (const auto& [k, v] : c.extra.items()) EXPECT_EQ(answer[k], v) << k;
    expect_pairs(activity(), c.tool, c.summary, 1);
  }
}

// Each refusal must happen before the API is contacted and before anything is written. That is
// checked three ways: no activity records after each call, an empty request log at the end, and a
// folder whose entries are the same as before.
TEST_F(OicThroughMcp, RefusalsSendNothing) {
  bwtest::TempDir dir;
  struct Case {
    std::string tool;
    json args;
    std::string code;
    std::string message;
  };
  const std::string folder = dir.path().string();
  fs::create_directory(dir / "sub");
  // Target of link.iar. Reading it again at the end shows that nothing was written through the
  // link.
  bwtest::write_file(dir / "kept.txt", "kept");
  fs::create_symlink(dir / "kept.txt", dir / "link.iar");
  // Opening a pipe for writing blocks until someone reads it, so this target has to be refused by
  // its type before it is opened.
  ASSERT_EQ(::mkfifo((dir / "pipe.iar").c_str(), 0600), 0);
  const auto data = *host.shell().app_data_dir();
  // A link with a harmless name that leads into the program's own data folder. The check therefore
  // has to follow links in the path instead of comparing its text.
  fs::create_symlink(data, dir / "bw");
  // Several cases fix the order of the checks. "Waiting" with the lookup "." is refused for its
  // status, so the connection is judged before the other arguments. A path through ".." falls
  // under the hidden-name rule because it starts with a dot. The data folder message also quotes
  // where the path really leads, since the text of the argument does not show it.
  const Case cases[] = {
      {"oic_list_integrations", {{"connection", "Nobody"}}, "unknown_connection", "no connection named \"Nobody\" is exposed"},
      {"oic_list_integrations", {{"connection", "Data Only"}}, "role_not_enabled",
       "connection \"Data Only\" is not exposed for oic"},
      {"oic_get_lookup", {{"connection", "Waiting"}, {"lookup", "."}}, "not_confirmed",
       "connection \"Waiting\" has status \"unknown\"; only `connected` connections accept calls"},
      {"oic_get_integration", {}, "invalid_arguments", "`connection` is required"},
      {"oic_get_integration", {{"connection", "OIC UAT"}}, "invalid_arguments", "`integration` is required"},
      {"oic_get_integration", {{"connection", "OIC UAT"}, {"integration", " "}}, "invalid_arguments",
       "`integration` must not be empty"},
      {"oic_get_lookup", {{"connection", "OIC UAT"}, {"lookup", "."}}, "invalid_arguments",
       "`lookup` cannot be \".\" or \"..\""},
      {"oic_get_lookup", {{"connection", "OIC UAT"}, {"lookup", ".."}}, "invalid_arguments",
       "`lookup` cannot be \".\" or \"..\""},
      {"oic_get_instance", {{"connection", "OIC UAT"}, {"instance", ".."}}, "invalid_arguments",
       "`instance` cannot be \".\" or \"..\""},
      {"oic_get_instance_activity", {{"connection", "OIC UAT"}, {"instance", "."}}, "invalid_arguments",
       "`instance` cannot be \".\" or \"..\""},
      {"oic_list_integrations", {{"connection", "OIC UAT"}, {"limit", 0}}, "invalid_arguments",
       "`limit` must be a positive integer"},
      {"oic_list_connections", {{"connection", "OIC UAT"}, {"limit", 2.5}}, "invalid_arguments",
       "`limit` must be a positive integer"},
      {"oic_list_instances", {{"connection", "OIC UAT"}, {"limit", "10"}}, "invalid_arguments",
       "`limit` must be an integer"},
      {"oic_submit_integration", {{"connection", "OIC UAT"}, {"integration", "A"}, {"parameters", "P=1"}},
       "invalid_arguments", "`parameters` must be an object of name/value pairs"},
      {"oic_submit_integration", {{"connection", "OIC UAT"}, {"integration", "A"}, {"parameters", json::array()}},
       "invalid_arguments", "`parameters` must be an object of name/value pairs"},
      {"oic_export_integration", {{"connection", "OIC UAT"}, {"integration", "A"}}, "invalid_arguments",
       "`save_to` is required"},
      {"oic_export_integration", {{"connection", "OIC UAT"}, {"integration", "A"}, {"save_to", "a.iar"}},
       "path_not_allowed", "`save_to` must be an absolute path: \"a.iar\""},
      {"oic_export_integration", {{"connection", "OIC UAT"}, {"integration", "A"}, {"save_to", folder + "/"}},
       "path_not_allowed", "`save_to` must name a file, not a folder: " + text::quoted(folder + "/")},
      {"oic_export_integration",
       {{"connection", "OIC UAT"}, {"integration", "A"}, {"save_to", folder + "/.cache/a.iar"}}, "path_not_allowed",
       "`save_to` must not name or pass through a hidden file or folder (\".\" first): " +
           text::quoted(folder + "/.cache/a.iar")},
      {"oic_export_integration",
       {{"connection", "OIC UAT"}, {"integration", "A"}, {"save_to", folder + "/../a.iar"}}, "path_not_allowed",
       "`save_to` must not name or pass through a hidden file or folder (\".\" first): " +
           text::quoted(folder + "/../a.iar")},
      {"oic_export_integration",
       {{"connection", "OIC UAT"}, {"integration", "A"}, {"save_to", folder + "/bw/connections.json"}},
       "path_not_allowed",
       "`save_to` must not lead into the folder where Brindlewick keeps its own files: " +
           text::quoted(folder + "/bw/connections.json") + " (it leads to " +
           text::quoted((data / "connections.json").string()) + ")"},
      {"oic_export_integration",
       {{"connection", "OIC UAT"}, {"integration", "A"}, {"save_to", folder + "/link.iar"}}, "path_not_allowed",
       "`save_to` names a symbolic link, which is never written through: " + text::quoted(folder + "/link.iar")},
      {"oic_export_integration",
       {{"connection", "OIC UAT"}, {"integration", "A"}, {"save_to", folder + "/sub"}}, "path_not_allowed",
       "`save_to` names something that is not a regular file: " + text::quoted(folder + "/sub")},
      {"oic_export_integration",
       {{"connection", "OIC UAT"}, {"integration", "A"}, {"save_to", folder + "/pipe.iar"}}, "path_not_allowed",
       "`save_to` names something that is not a regular file: " + text::quoted(folder + "/pipe.iar")},
  };
  for (const auto& c : cases) {
    auto [answer, failed] = call(c.tool, c.args);
    EXPECT_TRUE(failed) << c.tool << " " << c.args.dump();
    EXPECT_EQ(answer["error"], c.code) << c.tool << " " << c.args.dump();
    EXPECT_EQ(answer["message"], c.message) << c.tool << " " << c.args.dump();
    // A started record would tell the user that a request was made, so a refusal must leave none.
    EXPECT_TRUE(activity().empty()) << c.tool << " " << c.args.dump();
  }

  // A name that differs from a tool's only in case, or lacks its last letter, belongs to no tool: the family
  // declines it and the dispatcher answers for it.
  mcp_server::Ctx ctx{std::make_shared<FakeBackend>(), std::make_shared<const std::string>(kToken),
                      std::make_shared<mcp_server::Shared>()};
  // The family is called directly first, with a FakeBackend, to see its own answer to a name it
  // does not know. The same name then goes through the running server.
  for (const char* name : {"OIC_LIST_INTEGRATIONS", "oic_list_integration", "oic_get_instance_activit"}) {
    auto r = tools::call(ctx, name, {{"connection", "OIC UAT"}});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, "unknown_tool") << name;
    // Sent by hand, since call_tool expects a tool result and an unknown name is answered with a
    // JSON-RPC error instead.
    auto rpc = Client(port).send("POST", "/mcp",
                                 json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                      {"params", {{"name", name}, {"arguments", {{"connection", "OIC UAT"}}}}}}
                                     .dump(),
                                 {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    ASSERT_TRUE(rpc);
    // The JSON-RPC code for invalid parameters.
    EXPECT_EQ(rpc->json_body()["error"]["code"], -32602) << name;
  }
  EXPECT_TRUE(oic.requests().empty());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  // The names include no ".cache", so the refused path did not even get its folder created.
  EXPECT_EQ(names, (std::set<std::string>{"bw", "kept.txt", "link.iar", "pipe.iar", "sub"}));
  EXPECT_EQ(bwtest::read_file(dir / "kept.txt"), "kept");
}

// Unlike the paged lists, this tool sends a single request and leaves the filtering to the
// service: the arguments become terms of one q parameter. The test fixes that text, the defaults
// and the cap, and then the shape of the entries.
TEST_F(OicThroughMcp, InstancesAreOneRequestWithTheFilterInQ) {
  oic.put("monitoring/instances",
          {{"id", "1"}, {"integrationId", "ORD"}, {"integrationName", "Orders"}, {"integrationVersion", "01.00.0000"},
           {"status", "FAILED"}, {"duration", 1200}, {"hasRecoverableFaults", true},
           {"trackings", {{{"name", "po"}, {"value", "PO-1"}, {"primary", true}}, {{"value", "S-9"}}}}});
  // An instance with almost nothing in it and a status that is not text, to see what the entry
  // falls back to.
  oic.put("monitoring/instances", {{"id", "2"}, {"status", 7}});
  struct Case {
    json args;
    std::vector<std::pair<std::string, std::string>> query;
    std::string summary;
  };
  // Without arguments the request asks for 50 instances of the last "1h". A limit of 900 is
  // lowered to 500, and 3 stays 3. Blank or non-text filters are dropped, and q is left out when
  // no term remains. Terms are joined by commas, as in {code:'ORD',primaryValue:'PO 1'}. The
  // summary names only the integration, so a status filter alone still gives "(all)".
  const Case cases[] = {
      {json::object(), {{"limit", "50"}, {"timewindow", "1h"}}, "(all)"},
      {{{"status", "FAILED"}}, {{"limit", "50"}, {"timewindow", "1h"}, {"q", "{status:'FAILED'}"}}, "(all)"},
      {{{"integration", "ORD"}, {"primary_value", "PO 1"}, {"time_window", "1d"}, {"limit", 900}},
       {{"limit", "500"}, {"timewindow", "1d"}, {"q", "{code:'ORD',primaryValue:'PO 1'}"}}, "ORD"},
      {{{"time_window", "   "}, {"status", " "}, {"integration", 5}, {"limit", 3}},
       {{"limit", "3"}, {"timewindow", "1h"}}, "(all)"},
      // A value cannot end its term early: apostrophes and backslashes inside it are escaped.
      {{{"primary_value", "x',status:'FAILED"}},
       {{"limit", "50"}, {"timewindow", "1h"}, {"q", "{primaryValue:'x\\',status:\\'FAILED'}"}}, "(all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    oic.clear_requests();
    json args = c.args;
    args["connection"] = "OIC UAT";
    auto [answer, failed] = call("oic_list_instances", args);
    ASSERT_FALSE(failed) << answer.dump();
    auto log = oic.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, kRoot + "/monitoring/instances");
    EXPECT_EQ(log[0].query_pairs(), c.query);
    // Both instances are returned even when the status filter is FAILED, which only the first one
    // has: the tool passes on what the service answers and does not filter again.
    EXPECT_EQ(answer["count"], 2);
    // There is no "complete" key, because the tool does not follow further pages.
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"connection", "count", "instances"}));
    expect_pairs(activity(), "oic_list_instances", c.summary, 1);
  }
  auto [answer, failed] = call("oic_list_instances", {{"connection", "OIC UAT"}});
  ASSERT_FALSE(failed);
  // The tracking marked as primary supplies primaryValue and the one without that mark supplies
  // secondaryValue, even though it has no name. duration and integrationVersion are renamed to
  // durationMs and version.
  EXPECT_EQ(answer["instances"][0].dump(),
            R"({"creationDate":"","durationMs":1200,"hasRecoverableFaults":true,"id":"1","integrationId":"ORD",)"
            R"("integrationName":"Orders","invokedBy":"","lastTrackedTime":"","primaryValue":"PO-1",)"
            R"("secondaryValue":"S-9","status":"FAILED","version":"01.00.0000"})");
  // A value of the wrong type is treated like a missing one: text becomes "", a number 0 and a
  // flag false.
  EXPECT_EQ(answer["instances"][1]["status"], "");
  EXPECT_EQ(answer["instances"][1]["durationMs"], 0);
  EXPECT_EQ(answer["instances"][1]["hasRecoverableFaults"], false);

  // An answer without "items" lists nothing.
  oic.reply_with(bwfake::Response::json(200, R"({"hasMore":false})"));
  auto [empty, empty_failed] = call("oic_list_instances", {{"connection", "OIC UAT"}});
  ASSERT_FALSE(empty_failed);
  EXPECT_EQ(empty["count"], 0);
  EXPECT_EQ(empty["instances"], json::array());
}

// The parameters arrive as an object, but the service takes a list of name and value pairs, with
// each value as text. The cases compare the body character for character.
TEST_F(OicThroughMcp, SubmitPostsTheScheduleParameters) {
  oic.put("integrations", {{"id", "JQ_INV_SYNC|01.00.0000"}});
  struct Case {
    json args;
    std::string body;
  };
  // Absent, null and empty parameters all send "{}" rather than an empty list. The pairs come out
  // sorted by name, so B before A in the argument ends as A, B, C, D. Numbers and flags become
  // their JSON text, "2" and "true", and a nested object becomes its compact JSON inside a string.
  const Case cases[] = {
      {json::object(), "{}"},
      {{{"parameters", nullptr}}, "{}"},
      {{{"parameters", json::object()}}, "{}"},
      {{{"parameters", {{"B", 2}, {"A", "2026-09-01"}, {"C", true}, {"D", {{"k", {1, "x"}}}}}}},
       R"({"parameterValues":[{"name":"A","value":"2026-09-01"},{"name":"B","value":"2"},)"
       R"({"name":"C","value":"true"},{"name":"D","value":"{\"k\":[1,\"x\"]}"}]})"},
  };
  // The fake numbers its jobs across the whole test, and clearing its log does not restart them,
  // so the cases expect job-1 to job-4.
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    oic.clear_requests();
    json args = c.args;
    args["connection"] = "OIC UAT";
    args["integration"] = "JQ_INV_SYNC";
    auto [answer, failed] = call("oic_submit_integration", args);
    ASSERT_FALSE(failed) << answer.dump();
    auto log = oic.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    // The default version is filled in here too, and the bar is encoded.
    EXPECT_EQ(log[0].path, kRoot + "/integrations/JQ_INV_SYNC%7C01.00.0000/schedule/jobs");
    EXPECT_EQ(log[0].header("content-type"), "application/json");
    EXPECT_EQ(log[0].header("accept"), "application/json");
    EXPECT_EQ(log[0].body, c.body);
    EXPECT_EQ(answer.dump(), json({{"connection", "OIC UAT"},
                                   {"integration", "JQ_INV_SYNC|01.00.0000"},
                                   {"submitted", true},
                                   {"response", {{"jobId", "job-" + std::to_string(++job)}, {"status", "SUBMITTED"}}}})
                                 .dump());
    expect_pairs(activity(), "oic_submit_integration", "JQ_INV_SYNC|01.00.0000", 1);
  }
}

// The archive is downloaded first, then checked, then written. So each case expects one finished
// request, even when the content or the target is refused afterwards.
TEST_F(OicThroughMcp, ExportWritesTheArchiveOnlyToAPlainFile) {
  bwtest::TempDir dir;
  oic.put("integrations", {{"id", "JQ|01.00.0000"}});
  oic.put("integrations", {{"id", "PROJ|01.00.0000"}});
  // The explicit lengths keep the zero byte, which would otherwise end the text early. The first
  // four bytes are the signature of a zip archive. The total is 4 + 9 + 70000 = 70013 bytes, and
  // that is the sizeBytes the answer reports.
  std::string archive = std::string("PK\x03\x04", 4) + std::string("\0\xff binary", 9) + std::string(70000, 'z');
  oic.set_archive("JQ|01.00.0000", archive);
  // A successful answer whose content is not an archive; it has to be recognised from what came
  // back, not from the status.
  oic.set_archive("PROJ|01.00.0000", R"({"title":"not an archive"})", "application/json");

  // An existing regular file may be replaced. It is shorter than the archive, and its old bytes
  // must be gone.
  bwtest::write_file(dir / "old.iar", "old bytes");

  struct Case {
    std::string integration;
    std::string save_to;
    std::string code;  // empty: written
    std::string message;
  };
  const std::string root = dir.path().string();
  // The third name is 251 + 4 = 255 bytes, the usual limit for one file name, so a temporary name
  // made by lengthening it could not be created. A missing parent folder is reported as a write
  // error and is not created.
  const Case cases[] = {
      {"JQ", root + "/new.iar", "", ""},
      {"JQ", root + "/old.iar", "", ""},
      {"JQ", root + "/" + std::string(251, 'n') + ".iar", "", ""},
      {"PROJ", root + "/proj.iar", "bad_response",
       "the export did not come back as a zip archive — the instance answered with something else"},
      {"JQ", root + "/missing/a.iar", "write_failed",
       "could not write " + root + "/missing/a.iar: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.save_to);
    oic.clear_requests();
    auto [answer, failed] =
        call("oic_export_integration", {{"connection", "OIC UAT"}, {"integration", c.integration}, {"save_to", c.save_to}});
    auto log = oic.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, kRoot + "/integrations/" + c.integration + "%7C01.00.0000/archive");
    EXPECT_EQ(log[0].header("accept"), "application/octet-stream");
    // A refusal of what came back, or of the target, follows the request's finished record.
    expect_pairs(activity(), "oic_export_integration", c.integration + "|01.00.0000", 1);
    if (c.code.empty()) {
      ASSERT_FALSE(failed) << answer.dump();
      EXPECT_EQ(answer.dump(), json({{"connection", "OIC UAT"},
                                     {"integration", "JQ|01.00.0000"},
                                     {"file", c.save_to},
                                     {"sizeBytes", archive.size()}})
                                   .dump());
      // Compares every byte, so text conversion, a cut at the zero byte or leftovers of the old
      // file would be noticed.
      EXPECT_EQ(bwtest::read_file(c.save_to), archive);
      continue;
    }
    ASSERT_TRUE(failed) << answer.dump();
    EXPECT_EQ(answer["error"], c.code);
    EXPECT_EQ(answer["message"], c.message);
    // Only the wrong content gets a hint, as it points to the integration; a failed write has
    // nothing to do with that.
    if (c.code == "bad_response")
      EXPECT_EQ(answer["hint"],
                "check that the integration code and version exist, and that this is not a project integration");
    else
      EXPECT_FALSE(answer.contains("hint"));
  }
  EXPECT_FALSE(fs::exists(dir / "proj.iar"));
  // No temporary file is left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  // The three written archives and nothing else: neither the refused export nor the "missing"
  // folder left an entry.
  EXPECT_EQ(names, (std::set<std::string>{"new.iar", "old.iar", std::string(251, 'n') + ".iar"}));
}

// Separates two kinds of failure. When the service refuses, the error is oic_failed and the record
// is "failed". When it answers with success but unusable content, the error is bad_response and
// the record stays "finished", since the request itself went through.
TEST_F(OicThroughMcp, FailuresAndAnswersThatAreNotJson) {
  // 150 integrations need two pages of up to 100, so a second request takes place that can fail.
  for (int i = 0; i < 150; ++i) oic.put("integrations", {{"id", "I" + std::to_string(i)}, {"name", "N"}});
  oic.put("lookups", {{"name", "MAP"}});

  // A failing second page drops the first page's items; both pages keep their records.
  oic.reply_to(2, bwfake::Response::json(500, R"({"title":"boom"})"));
  auto [paged, paged_failed] = call("oic_list_integrations", {{"connection", "OIC UAT"}, {"filter", "n"}});
  ASSERT_TRUE(paged_failed);
  // The dump has no list and no count, so a client cannot take the first page for the whole
  // result. The service's body is quoted in the message.
  EXPECT_EQ(paged.dump(), R"({"error":"oic_failed","message":"OIC call failed (500): {\"title\":\"boom\"}"})");
  auto records = activity();
  expect_pairs(records, "oic_list_integrations", "n", 2, "failed");
  // The record and the tool's answer carry the same error text.
  EXPECT_EQ(records.back()["error"], paged["message"]);
  // The failed page is not tried again.
  EXPECT_EQ(oic.requests().size(), 2u);

  struct Case {
    std::optional<bwfake::Response> reply;
    std::string message_start;
  };
  // A sign-in page, an empty body and two values in a row are each unusable even with status 200.
  // The last case opens 100000 arrays inside each other, and the depth limit of 512 must turn it
  // into an ordinary error instead of letting the parser exhaust the stack.
  const Case cases[] = {
      {bwfake::Response::text(200, "<html>signed out</html>", "text/html"),
       "OIC answered with something that isn't JSON: "},
      {bwfake::Response::text(200, ""), "OIC answered with something that isn't JSON: "},
      {bwfake::Response::json(200, R"({"a":1} {"b":2})"), "OIC answered with something that isn't JSON: "},
      {bwfake::Response::json(200, std::string(100000, '[') + std::string(100000, ']')),
       "OIC answered with something that isn't JSON: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // Cut to 30 characters, because the nested body is 200000 characters long and would swamp the
    // test output.
    SCOPED_TRACE(c.reply->body.substr(0, 30));
    oic.reply_with(c.reply);
    auto [answer, failed] = call("oic_get_lookup", {{"connection", "OIC UAT"}, {"lookup", "MAP"}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(answer["error"], "bad_response");
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with(c.message_start)) << answer.dump();
    // Strictly longer than the expected start, so some detail has to follow the fixed wording.
    EXPECT_GT(answer["message"].get<std::string>().size(), c.message_start.size());
    expect_pairs(activity(), "oic_get_lookup", "MAP", 1);
  }
  oic.reply_with(std::nullopt);

  // A wrong password is the service's refusal, passed on.
  OicServer strict({.password = "other"});
  strict.put("lookups", {{"name", "MAP"}});
  point_at(strict);
  auto [refused, refused_failed] = call("oic_get_lookup", {{"connection", "OIC UAT"}, {"lookup", "MAP"}});
  ASSERT_TRUE(refused_failed);
  EXPECT_EQ(refused["error"], "oic_failed");
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("OIC call failed (401): ")) << refused.dump();
  expect_pairs(activity(), "oic_get_lookup", "MAP", 1, "failed");
}

// With single sign-on the requests go to a shared design host. The instance, the first label of
// the saved address, then travels as a query parameter and the token as a cookie. Each page has to
// repeat both.
TEST_F(OicThroughMcp, SingleSignOnPagesCarryTheInstanceParameter) {
  OicServer sso({.instance = "myinst", .token = "tok=1"});
  // 120 items make two pages, so the second request is checked as well as the first.
  for (int i = 0; i < 120; ++i) sso.put("integrations", {{"id", "I" + std::to_string(i)}, {"name", "N"}});
  bwfake::ProxyEnv proxy({{"HTTP_PROXY", sso.url()}});  // the design host is reached through the fake as a proxy
  auto c = oic_connection("o1", "OIC UAT", "http://myinst.integration.example.test/ic/home", true);
  c.authType = "sso";
  // With no user name and password left, the token is the only login the connection can offer.
  c.username.clear();
  c.password.clear();
  c.ssoToken = "tok=1";
  // Saved directly and not through point_at(), as this connection's address is not the fake's own.
  // It keeps the id o1 and so its status from SetUp.
  bwtest::save_connections(host, {c}, std::nullopt);

  auto [answer, failed] = call("oic_list_integrations", {{"connection", "OIC UAT"}});
  ASSERT_FALSE(failed) << answer.dump();
  EXPECT_EQ(answer["count"], 120);
  EXPECT_EQ(answer["complete"], true);
  auto log = sso.requests();
  ASSERT_EQ(log.size(), 2u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    // A proxy receives the complete URL as the request target, which makes the host visible here.
    // "myinst.integration.example.test" has become "design.integration.example.test", the saved
    // path /ic/home is replaced by the API's root, and the offsets are 100 * 0 = 0 and 100 * 1 =
    // 100.
    EXPECT_EQ(log[i].target, "http://design.integration.example.test" + kRoot + "/integrations?limit=100&offset=" +
                                 std::to_string(100 * i) + "&totalResults=true&integrationInstance=myinst");
    // The token itself contains "=", and it must arrive unencoded after the cookie's name.
    EXPECT_EQ(log[i].header("cookie"), "OCI_SPLAT_DOMAIN_OIDC_SESSION=tok=1");
  }
}

}  // namespace

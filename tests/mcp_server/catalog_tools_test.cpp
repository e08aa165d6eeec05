// search_tables and describe_table through the dispatcher, against a scripted catalog.
#include <functional>
#include <utility>

#include "mcp_fixture.hpp"

namespace {

using nlohmann::json;

// The scripted backend with a catalog: every catalog operation is logged, so a refusal shows how far the call got.
class CatalogBackend : public mcptest::FakeBackend {
 public:
  // A set error makes the matching operation fail with that text; left unset, the operation
  // answers from the fields below.
  std::optional<std::string> status_error, tables_error, columns_error;
  // The count of 3 deliberately differs from the two rows in found, so an answer's table_count
  // must come from this status and not from counting the tables. The name "VXR at load" likewise
  // differs from the connection's present name, VXR.
  metadata::MetadataStatus status{metadata::MetadataSource{"id-1", "VXR at load", "fa-vxr.example.com:443", "kim",
                                                           1'700'000'000},
                                  3, "fusion:fa-vxr.example.com:443"};
  // The second row has an empty description, which the search answer must show as "" and not as
  // null.
  std::vector<metadata::TableMeta> found = {{"AP_INVOICES_ALL", "AP", "Invoice headers"},
                                            {"AP_INVOICE_LINES_ALL", "AP", ""}};
  std::vector<metadata::ColumnInfo> cols = {{"INVOICE_ID", "NUMBER", "Key", 1}, {"INVOICE_NUM", "VARCHAR2", "", 2}};

  std::expected<metadata::MetadataStatus, std::string> metadata_status(const mcp_server::Connection& c) override {
    // Recorded before the error is looked at, so an operation that fails still shows in the log.
    record("metadata_status " + c.id);
    if (status_error) return std::unexpected(*status_error);
    return status;
  }
  // The search text and limit do not filter found; they appear just in the log, where the tests
  // check what was asked for.
  std::expected<std::vector<metadata::TableMeta>, std::string> find_tables(const mcp_server::Connection& c,
                                                                           const std::string& search,
                                                                           std::uint64_t limit) override {
    record("tables " + c.id + " [" + search + "] " + std::to_string(limit));
    if (tables_error) return std::unexpected(*tables_error);
    return found;
  }
  std::expected<std::vector<metadata::ColumnInfo>, std::string> table_columns(const mcp_server::Connection& c,
                                                                              const std::string& table) override {
    record("columns " + c.id + " [" + table + "]");
    if (columns_error) return std::unexpected(*columns_error);
    return cols;
  }

  // Hands over the log and leaves it empty, so a second read shows just the operations made since
  // the first.
  std::vector<std::string> take_log() {
    std::lock_guard lock(log_mutex_);
    return std::exchange(log_, {});
  }

 private:
  // Held for each access to log_, in record and take_log alike.
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  void record(std::string line) {
    std::lock_guard lock(log_mutex_);
    log_.push_back(std::move(line));
  }
};

// VXR is exposed for data and confirmed; Waiting is exposed for data but never confirmed; Reports is exposed for
// BI Publisher only.
struct Catalogued {
  // Kept under its own type so that a test can still change the script after ctx is built; ctx
  // shares this same object.
  std::shared_ptr<CatalogBackend> backend = std::make_shared<CatalogBackend>();
  std::shared_ptr<mcp_server::Shared> shared = std::make_shared<mcp_server::Shared>();
  // Built from backend and shared, so it must stay declared after both: members are initialised in
  // declaration order.
  mcp_server::Ctx ctx{backend, std::make_shared<const std::string>(mcptest::kToken), shared};

  Catalogued() {
    backend->conns = {mcptest::connection("id-1", "VXR"), mcptest::connection("id-2", "Waiting"),
                      mcptest::connection("id-3", "Reports", false, true)};
    // id-2 gets no entry below, and a connection without one is reported with the status
    // "unknown".
    std::lock_guard lock(shared->statuses_mutex);
    shared->statuses["id-1"] = "connected";
    shared->statuses["id-3"] = "connected";
  }
};

const char* const kNoMetadataHint =
    "the user loads it from Connections, Edit, Load metadata on that connection; until then write SQL from known "
    "table names";

// Many cases hold two faults at once, and the expected code tells which check comes first. Reports
// with limit 0 gives role_not_enabled, so the gate precedes the limit; VXR with limit 0 and no
// query gives "`query` is required", so the query precedes the limit.
TEST(CatalogTools, RefuseAtTheFirstFailingStepInOrder) {
  struct Case {
    const char* tool;
    json args;
    std::function<void(CatalogBackend&)> script;  // nullptr: the catalog answers
    const char* code;
    std::string message;
    // Compared as an optional: nullopt demands that the error has no hint at all.
    std::optional<std::string> hint;
    std::vector<std::string> reached;  // the catalog operations the call made
  };
  // Builds valid arguments and lays extra over them, replacing keys of the same name. Passing
  // nullptr gives a JSON null, which is not an object, so the valid arguments stay as they are.
  // The lower-case "vxr" also shows that names match regardless of case.
  const auto search = [](json extra) {
    json args = {{"connection", "vxr"}, {"query", "ap_inv"}};
    if (extra.is_object()) args.update(extra);
    return args;
  };
  const auto describe = [](json extra) {
    json args = {{"connection", "VXR"}, {"table", "ap_invoices_all"}};
    if (extra.is_object()) args.update(extra);
    return args;
  };
  // A default-made status stands for a connection with no catalog loaded. Paired with a bad
  // argument, it shows that the argument is refused before the catalog is asked about.
  const auto no_catalog = [](CatalogBackend& b) { b.status = metadata::MetadataStatus{}; };
  const auto status_fails = [](CatalogBackend& b) { b.status_error = "metadata cache poisoned"; };
  const std::string not_confirmed = "connection \"Waiting\" has status \"unknown\"; only `connected` connections accept calls";
  const std::string confirm_hint =
      "the user must confirm it in the Brindlewick window (click it, or log in for SSO); it cannot be confirmed from here";
  // The message names the connection as it is stored, "VXR", even when the call wrote "vxr".
  const std::string no_metadata = "no data dictionary is loaded for connection \"VXR\"";
  // An empty last field means the call was refused before any catalog operation. Blank text counts
  // as empty, including a lone U+3000 as the table name. In the last case " ap_x " is trimmed and
  // upper-cased, the lookup succeeds with no columns, and that empty list becomes unknown_table
  // naming AP_X.
  const Case cases[] = {
      // search_tables: connection, gate, query, limit, catalog status, search.
      {"search_tables", json::object(), nullptr, "invalid_arguments", "`connection` is required", std::nullopt, {}},
      {"search_tables", {{"connection", "  "}}, nullptr, "invalid_arguments", "`connection` must not be empty",
       std::nullopt, {}},
      {"search_tables", {{"connection", "Nobody"}}, nullptr, "unknown_connection",
       "no connection named \"Nobody\" is exposed", "call list_connections; exposed: VXR, Waiting, Reports", {}},
      {"search_tables", {{"connection", "Reports"}, {"limit", 0}}, nullptr, "role_not_enabled",
       "connection \"Reports\" is not exposed for data", "the user can switch the role on in Brindlewick, Connections, Edit",
       {}},
      // The gate answers before the missing query is noticed.
      {"search_tables", {{"connection", "Waiting"}}, nullptr, "not_confirmed", not_confirmed, confirm_hint, {}},
      {"search_tables", {{"connection", "VXR"}, {"limit", 0}}, no_catalog, "invalid_arguments", "`query` is required",
       std::nullopt, {}},
      {"search_tables", search({{"query", " \t"}}), nullptr, "invalid_arguments", "`query` must not be empty",
       std::nullopt, {}},
      {"search_tables", search({{"query", json::array()}}), nullptr, "invalid_arguments", "`query` must be a string",
       std::nullopt, {}},
      {"search_tables", search({{"limit", 0}}), no_catalog, "invalid_arguments", "`limit` must be a positive integer",
       std::nullopt, {}},
      {"search_tables", search({{"limit", 2.5}}), no_catalog, "invalid_arguments",
       "`limit` must be a positive integer", std::nullopt, {}},
      {"search_tables", search({{"limit", "10"}}), no_catalog, "invalid_arguments", "`limit` must be an integer",
       std::nullopt, {}},
      {"search_tables", search(nullptr), status_fails, "store_error", "metadata cache poisoned", std::nullopt,
       {"metadata_status id-1"}},
      {"search_tables", search(nullptr), no_catalog, "no_metadata", no_metadata, kNoMetadataHint, {"metadata_status id-1"}},
      {"search_tables", search(nullptr), [](CatalogBackend& b) { b.tables_error = "Failed to read the catalog file"; },
       "store_error", "Failed to read the catalog file", std::nullopt,
       {"metadata_status id-1", "tables id-1 [ap_inv] 25"}},
      // describe_table: connection, gate, table, catalog status, column lookup, empty list.
      {"describe_table", json::object(), nullptr, "invalid_arguments", "`connection` is required", std::nullopt, {}},
      {"describe_table", {{"connection", 7}}, nullptr, "invalid_arguments", "`connection` must be a string",
       std::nullopt, {}},
      {"describe_table", {{"connection", "Waiting"}, {"table", "x"}}, nullptr, "not_confirmed", not_confirmed,
       confirm_hint, {}},
      {"describe_table", {{"connection", "Reports"}}, nullptr, "role_not_enabled",
       "connection \"Reports\" is not exposed for data", "the user can switch the role on in Brindlewick, Connections, Edit",
       {}},
      {"describe_table", {{"connection", "VXR"}}, no_catalog, "invalid_arguments", "`table` is required",
       std::nullopt, {}},
      {"describe_table", describe({{"table", nullptr}}), no_catalog, "invalid_arguments", "`table` must be a string",
       std::nullopt, {}},
      {"describe_table", describe({{"table", "\u3000"}}), no_catalog, "invalid_arguments", "`table` must not be empty",
       std::nullopt, {}},
      {"describe_table", describe(nullptr), status_fails, "store_error", "metadata cache poisoned", std::nullopt,
       {"metadata_status id-1"}},
      {"describe_table", describe(nullptr), no_catalog, "no_metadata", no_metadata, kNoMetadataHint,
       {"metadata_status id-1"}},
      {"describe_table", describe(nullptr),
       [](CatalogBackend& b) { b.columns_error = "Request failed: connection refused"; }, "query_failed",
       "Request failed: connection refused", std::nullopt, {"metadata_status id-1", "columns id-1 [AP_INVOICES_ALL]"}},
      {"describe_table", describe({{"table", " ap_x "}}), [](CatalogBackend& b) { b.cols.clear(); }, "unknown_table",
       "AP_X is not in the catalog loaded for \"VXR\"", "use search_tables on the same connection to find the exact name",
       {"metadata_status id-1", "columns id-1 [AP_X]"}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so one script's changes and log entries cannot reach the
    // next.
    Catalogued d;
    if (c.script) c.script(*d.backend);
    auto r = tools::call(d.ctx, c.tool, c.args);
    auto label = std::string(c.tool) + " " + c.args.dump();
    // Every case must be refused. The dump of the answer is evaluated just when the assertion
    // fails, as there is no value to read otherwise.
    ASSERT_FALSE(r) << label << " -> " << r->dump();
    EXPECT_EQ(r.error().code, c.code) << label;
    EXPECT_EQ(r.error().message, c.message) << label;
    EXPECT_EQ(r.error().hint, c.hint) << label;
    // The whole log is compared, so an extra, missing or reordered operation fails the case too.
    EXPECT_EQ(d.backend->take_log(), c.reached) << label;
    EXPECT_TRUE(d.backend->events().empty()) << label;
  }
}

// Pins the HTTP status and the exact JSON for four kinds of failure. The code depends on the step
// that failed: an error from metadata_status is store_error with 400, while one from table_columns
// is query_failed with 502.
TEST(CatalogTools, FailuresCarryTheirStatusesAndHintsInTheirJsonForm) {
  struct Case {
    const char* tool;
    std::function<void(CatalogBackend&)> script;
    unsigned status;
    std::string json_form;
  };
  // The keys stand in alphabetical order, as nlohmann::json sorts them, and an error without a
  // hint leaves the key out instead of sending null.
  const Case cases[] = {
      {"describe_table", [](CatalogBackend& b) { b.cols.clear(); }, 404,
       R"({"error":"unknown_table","hint":"use search_tables on the same connection to find the exact name",)"
       R"("message":"AP_X is not in the catalog loaded for \"VXR\""})"},
      {"search_tables", [](CatalogBackend& b) { b.status = metadata::MetadataStatus{}; }, 409,
       std::string(R"({"error":"no_metadata","hint":")") + kNoMetadataHint +
           R"(","message":"no data dictionary is loaded for connection \"VXR\""})"},
      {"search_tables", [](CatalogBackend& b) { b.status_error = "metadata cache poisoned"; }, 400,
       R"({"error":"store_error","message":"metadata cache poisoned"})"},
      {"describe_table", [](CatalogBackend& b) { b.columns_error = "Request failed: timed out"; }, 502,
       R"({"error":"query_failed","message":"Request failed: timed out"})"},
  };
  for (const auto& c : cases) {
    Catalogued d;
    c.script(*d.backend);
    // One set of arguments serves both tools: each gets the other's `query` or `table` as well and
    // is not refused for it.
    auto r = tools::call(d.ctx, c.tool, json{{"connection", "VXR"}, {"query", "x"}, {"table", "ap_x"}});
    ASSERT_FALSE(r) << c.json_form;
    EXPECT_EQ(r.error().http_status(), c.status) << c.json_form;
    EXPECT_EQ(r.error().to_json().dump(), c.json_form);
  }
}

TEST(CatalogTools, SearchAnswersTheCatalogAndTheTablesAndCapsTheLimit) {
  struct Case {
    json limit;  // null: not sent
    // Tells a missing limit from one sent as JSON null; the first two cases expect the default of
    // 25 for both.
    bool sent;
    std::uint64_t asked;
  };
  // 200 is the highest limit passed on: 200 goes through unchanged, and 500 is lowered to 200
  // instead of being refused.
  const Case cases[] = {{nullptr, false, 25}, {nullptr, true, 25}, {7, true, 7}, {200, true, 200}, {500, true, 200}};
  for (const auto& c : cases) {
    Catalogued d;
    json args = {{"connection", "vxr"}, {"query", "  ap_Inv "}};
    if (c.sent) args["limit"] = c.limit;
    auto r = tools::call(d.ctx, "search_tables", args);
    ASSERT_TRUE(r) << args.dump() << " -> " << r.error().message;
    // The query goes to the catalog exactly as sent; the catalog names the nickname it was loaded under.
    EXPECT_EQ(d.backend->take_log(),
              (std::vector<std::string>{"metadata_status id-1", "tables id-1 [  ap_Inv ] " + std::to_string(c.asked)}))
        << args.dump();
    // The status key comes out as "instance", and table_count is the status's 3 although two
    // tables are listed.
    EXPECT_EQ(r->dump(),
              R"({"catalog":{"connection":"VXR at load","host":"fa-vxr.example.com:443",)"
              R"("instance":"fusion:fa-vxr.example.com:443","loaded_at":1700000000,"table_count":3},)"
              R"("tables":[{"application":"AP","description":"Invoice headers","name":"AP_INVOICES_ALL"},)"
              R"({"application":"AP","description":"","name":"AP_INVOICE_LINES_ALL"}]})");
    EXPECT_TRUE(d.backend->events().empty());
  }

  // A catalog without a key, and a search that finds nothing.
  Catalogued d;
  // A missing key must come out as a null instance with the field still present. A table count of
  // 0 still counts as a loaded catalog, so the call succeeds with an empty list and not with
  // no_metadata.
  d.backend->status.key.reset();
  d.backend->status.tableCount = 0;
  d.backend->found.clear();
  // The connection is given by its id here, which works as well as its name.
  auto r = tools::call(d.ctx, "search_tables", json{{"connection", "id-1"}, {"query", "zz"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(),
            R"({"catalog":{"connection":"VXR at load","host":"fa-vxr.example.com:443","instance":null,)"
            R"("loaded_at":1700000000,"table_count":0},"tables":[]})");
}

TEST(CatalogTools, DescribeLooksUpTheTrimmedUpperCasedNameAndSendsNoActivity) {
  struct Case {
    const char* table;
    const char* looked_up;
  };
  // Trimming covers U+3000 and the no-break space as well as ASCII blanks, and upper-casing is
  // Unicode-aware: the sharp s becomes SS, so the name grows by a letter, and a-umlaut becomes its
  // capital. The dot and dollar sign stay.
  const Case cases[] = {{" ap_invoices_all\t", "AP_INVOICES_ALL"},
                        {"\u3000stra\u00dfe_t\u00e4bel\u00a0", "STRASSE_T\u00c4BEL"},
                        {"Hr.Emp$", "HR.EMP$"}};
  for (const auto& c : cases) {
    Catalogued d;
    // Added at the end with position -3, and expected at the end with that number: columns keep
    // the backend's order and are not sorted by position, and a negative position passes through
    // unchanged.
    d.backend->cols.push_back({"LONG_GONE", "DATE", "Before the first", -3});
    auto r = tools::call(d.ctx, "describe_table", json{{"connection", "VXR"}, {"table", c.table}});
    ASSERT_TRUE(r) << c.table << " -> " << r.error().message;
    EXPECT_EQ(d.backend->take_log(),
              (std::vector<std::string>{"metadata_status id-1", std::string("columns id-1 [") + c.looked_up + "]"}));
    // "table" holds the name that was looked up, not the text the caller sent.
    EXPECT_EQ(r->dump(),
              R"({"catalog":{"connection":"VXR at load","host":"fa-vxr.example.com:443",)"
              R"("instance":"fusion:fa-vxr.example.com:443","loaded_at":1700000000,"table_count":3},)"
              R"("columns":[{"description":"Key","name":"INVOICE_ID","position":1,"type":"NUMBER"},)"
              R"({"description":"","name":"INVOICE_NUM","position":2,"type":"VARCHAR2"},)"
              R"({"description":"Before the first","name":"LONG_GONE","position":-3,"type":"DATE"}],"table":")" +
                  std::string(c.looked_up) + R"("})");
    EXPECT_TRUE(d.backend->events().empty());
  }
}

}  // namespace

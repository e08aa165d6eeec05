/*
 * Runs the metadata commands against a fake report service whose database holds fnd_tables and
 * fnd_columns. The fixture installs the objects the reports need and clears the request log, so a
 * test counts only its own runs. A load stores the table list; columns are fetched at the first
 * lookup of a table and then kept in memory and in the catalog file. The tests follow that path
 * through replies, log lines, run counts and the file itself, including reloads, failed loads and
 * an older file.
 */
#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "catalog_fixture.hpp"
#include "fakes/fake_report_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace catalog_test;
using bwfake::FakeReportService;
using bwjson::json;
using metadata::Catalog;

// Compared with the sent statement as a whole, so a change in wording or spacing of the query must
// be made here too.
constexpr const char* tables_sql =
    "select table_name, application_short_name, description from fnd_tables order by table_name";

class FusionCatalog : public testing::Test {
 protected:
  // The user has to exist before the install, which signs in to the service. The rows carry the
  // edge cases that the tests rely on: null and padded descriptions, a null column_sequence and
  // three column type codes. Clearing the requests last makes runs() start at 0.
  void SetUp() override {
    fusion.add_user("user-c1", "pw");
    fusion.exec(
        "create table fnd_tables(table_id number, table_name varchar2(30), application_short_name varchar2(10),"
        " description varchar2(240));"
        "create table fnd_columns(table_id number, column_name varchar2(30), column_type varchar2(1),"
        " description varchar2(240), column_sequence number);"
        "insert into fnd_tables values (1, 'PO_HEADERS_ALL', 'PO', 'Purchase orders'),"
        " (2, 'AP_INVOICES_ALL', 'AP', null), (3, 'PO_LINES_ALL', 'PO', ' Lines ');"
        "insert into fnd_columns values (1, 'VENDOR_ID', 'N', 'Supplier', 3), (1, 'PO_HEADER_ID', 'N', 'Key', 1),"
        " (1, 'COMMENTS', 'V', null, 2), (1, 'NOTE', 'K', '', null), (2, 'INVOICE_ID', 'N', '', 1);");
    save_connections(host, {conn, oic("i1")});
    auto installed = host.call("ensure_pelloria_objects");
    ASSERT_TRUE(installed) << installed.error();
    fusion.clear_requests();
  }

  std::size_t runs() const { return fusion.runs().size(); }
  // The key is built from host and port alone; the /fscmUI path of the connection is not part of
  // it.
  fs::path catalog_file() const { return file_of(host, "fusion:127.0.0.1:" + port()); }
  std::string port() const { return fusion.url().substr(fusion.url().rfind(':') + 1); }

  FakeReportService fusion;
  // Initialised from fusion.url(), so it must stay declared after fusion; members are built in
  // declaration order.
  connections::Connection conn = fusion_conn();
  bwtest::TestHost host;

 private:
  // The namespace is spelled out because the member named fusion hides the function of that name
  // inside the class.
  connections::Connection fusion_conn() { return catalog_test::fusion("c1", fusion.url() + "/fscmUI"); }
};

TEST_F(FusionCatalog, LoadsTheTableListFromTheDictionary) {
  // The capture closes before the first assertion, so an early return can't leave stderr
  // redirected for later tests.
  testing::internal::CaptureStderr();
  auto status = host.call("load_metadata");
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error();
  auto key = "fusion:127.0.0.1:" + port();
  EXPECT_EQ(status->at("tableCount"), 3);
  EXPECT_EQ(status->at("key"), key);
  EXPECT_EQ(status->at("source").at("connectionId"), "c1");
  EXPECT_EQ(status->at("source").at("nickname"), "N-c1");
  EXPECT_EQ(status->at("source").at("host"), "127.0.0.1:" + port());
  EXPECT_EQ(status->at("source").at("username"), "user-c1");
  EXPECT_GT(status->at("source").at("loadedAt").get<std::uint64_t>(), 0u);
  EXPECT_NE(err.find("[metadata] loading FND_TABLES from connection=N-c1 key=" + key + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[metadata] 3 tables in "), std::string::npos) << err;

  auto sent = fusion.runs().back();
  EXPECT_EQ(sent.sql, tables_sql);
  EXPECT_EQ(sent.params["P_OFFSET"], "0");
  EXPECT_EQ(sent.params["P_PAGE_SIZE"], "-1");
  EXPECT_EQ(sent.params["P_MAX_ROWS"], "100000");

  auto listed = host.call("metadata_tables", {{"prefix", ""}});
  ASSERT_TRUE(listed);
  // The rows come back by name, not in insert order. The null description of AP_INVOICES_ALL
  // becomes an empty string and " Lines " loses its padding.
  EXPECT_EQ(listed->dump(), R"([{"name":"AP_INVOICES_ALL","application":"AP","description":""},)"
                            R"({"name":"PO_HEADERS_ALL","application":"PO","description":"Purchase orders"},)"
                            R"({"name":"PO_LINES_ALL","application":"PO","description":"Lines"}])");
  auto file = read_back(catalog_file());
  EXPECT_EQ(file.tables.size(), 3u);
  // A load brings in table names only; no column list exists until a table is looked up.
  EXPECT_TRUE(file.columns.empty());
}

TEST_F(FusionCatalog, ColumnsAreFetchedOnceThenServedFromTheFile) {
  ASSERT_TRUE(host.call("load_metadata"));
  auto before = runs();
  testing::internal::CaptureStderr();
  // The padded lower-case name must be trimmed and upper-cased before it is matched against the
  // list.
  auto cols = host.call("metadata_columns", {{"table", " po_headers_all "}});
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cols) << cols.error();
  // The codes N, V and K come out as NUMBER, VARCHAR2 and CLOB. NOTE has a null sequence, which is
  // reported as the largest signed 64-bit value and so sorts after 1, 2 and 3.
  EXPECT_EQ(cols->dump(), R"([{"name":"PO_HEADER_ID","dataType":"NUMBER","description":"Key","sequence":1},)"
                          R"({"name":"COMMENTS","dataType":"VARCHAR2","description":"","sequence":2},)"
                          R"({"name":"VENDOR_ID","dataType":"NUMBER","description":"Supplier","sequence":3},)"
                          R"({"name":"NOTE","dataType":"CLOB","description":"","sequence":9223372036854775807}])");
  ASSERT_EQ(runs(), before + 1);
  auto sent = fusion.runs().back();
  // The table name travels as a bind value and not inside the statement, so the test looks for the
  // placeholder here and for the name in the binds.
  EXPECT_NE(sent.sql->find("where ft.table_name = :p_table"), std::string::npos);
  auto binds = json::parse(sent.params_json.value_or("[]"));
  ASSERT_EQ(binds.size(), 1u) << binds;
  EXPECT_EQ(binds.dump().find("PO_HEADERS_ALL") != std::string::npos, true) << binds;
  EXPECT_EQ(sent.params["P_MAX_ROWS"], "5000");
  EXPECT_NE(err.find("[metadata] fetching columns of PO_HEADERS_ALL from N-c1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[metadata] 4 columns for PO_HEADERS_ALL in "), std::string::npos) << err;
  // The fetched list is also written to the catalog file, which the restart below depends on.
  EXPECT_EQ(read_back(catalog_file()).columns.at("PO_HEADERS_ALL").size(), 4u);

  // The second lookup is answered from memory: no query, no line.
  testing::internal::CaptureStderr();
  auto again = host.call("metadata_columns", {{"table", "PO_HEADERS_ALL"}, {"connectionId", "c1"}});
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cols);
  EXPECT_EQ(runs(), before + 1);
  EXPECT_EQ(err.find("[metadata]"), std::string::npos) << err;

  // A fresh process over the same data directory reads them from the catalog file.
  auto restarted = app::setup(std::make_shared<shell::HeadlessShell>(host.data_dir() / "appdata"));
  // The new state shares only the data directory with the first host. An unchanged run count
  // therefore means that the columns were read from disk, and the name is again given in lower
  // case.
  auto from_file = metadata::columns_of(*restarted.shell, restarted.state->metadata, conn, "po_headers_all");
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(bwjson::write(*from_file), *cols);
  EXPECT_EQ(runs(), before + 1);
}

TEST_F(FusionCatalog, UnlistedOrBlankTablesAnswerEmptyWithoutQuery) {
  // Before a load there is no list to match, so even a table that exists on the server gives an
  // empty result and not an error.
  for (const auto& table : {"PO_HEADERS_ALL", "   "}) {
    auto cols = host.call("metadata_columns", {{"table", table}});  // nothing loaded yet
    ASSERT_TRUE(cols) << cols.error();
    EXPECT_EQ(cols->dump(), "[]");
  }
  ASSERT_TRUE(host.call("load_metadata"));
  auto before = runs();
  // PO_HEADERS is the beginning of a listed name; the lookup needs the whole name and must not
  // treat it as a prefix.
  for (const auto& table : {"NOT_A_TABLE", "", "PO_HEADERS"}) {
    auto cols = host.call("metadata_columns", {{"table", table}});
    ASSERT_TRUE(cols) << cols.error();
    EXPECT_EQ(cols->dump(), "[]");
  }
  // The table is listed for c1, but i1 must not borrow the catalog of another connection.
  auto none = host.call("metadata_columns", {{"table", "PO_HEADERS_ALL"}, {"connectionId", "i1"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");
  EXPECT_EQ(runs(), before);
  // Empty answers leave no entry behind; a stored empty list would look like a table whose columns
  // had been fetched.
  EXPECT_TRUE(read_back(catalog_file()).columns.empty());
}

// The first lookup stores one column, then AMOUNT is added on the server. Only because the reload
// drops the stored list does the next lookup run a query and see both columns.
TEST_F(FusionCatalog, ReloadEmptiesTheColumnLists) {
  ASSERT_TRUE(host.call("load_metadata"));
  ASSERT_TRUE(host.call("metadata_columns", {{"table", "AP_INVOICES_ALL"}}));
  fusion.exec("insert into fnd_columns values (2, 'AMOUNT', 'N', '', 2);");
  ASSERT_TRUE(host.call("load_metadata"));
  EXPECT_TRUE(read_back(catalog_file()).columns.empty());
  auto before = runs();
  auto cols = host.call("metadata_columns", {{"table", "AP_INVOICES_ALL"}});
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->size(), 2u);
  EXPECT_EQ(runs(), before + 1);
}

TEST_F(FusionCatalog, FailedLoadsKeepTheCatalog) {
  ASSERT_TRUE(host.call("load_metadata"));
  ASSERT_TRUE(host.call("metadata_columns", {{"table", "AP_INVOICES_ALL"}}));
  auto kept = read_back(catalog_file());

  // Each scripted 503 serves one request, so it is queued again for the load. The direct query
  // supplies the expected text, which ties the load's error to that of execute_sql without
  // spelling it out here.
  fusion.answer_next(FakeReportService::html(503, "busy"));
  auto direct = host.call("execute_sql", {{"sql", "select 1 from dual"}, {"params", json::array()}});
  ASSERT_FALSE(direct);
  fusion.answer_next(FakeReportService::html(503, "busy"));
  auto failed = host.call("load_metadata");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), direct.error());

  // An empty table list is an error too, even though the query itself succeeds; otherwise it would
  // replace a good catalog with nothing.
  fusion.exec("delete from fnd_tables;");
  auto empty = host.call("load_metadata");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "FND_TABLES returned no rows — this account can't read the Fusion data dictionary.");

  EXPECT_EQ(read_back(catalog_file()), kept);
  auto status = host.call("metadata_status");
  ASSERT_TRUE(status);
  // The server's fnd_tables is empty by now, so a count of 3 can only come from the kept catalog.
  EXPECT_EQ(status->at("tableCount"), 3);
  auto cols = host.call("metadata_columns", {{"table", "AP_INVOICES_ALL"}});
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->size(), 1u);
}

TEST_F(FusionCatalog, ConnectionsWithoutADictionaryAreRefused) {
  // The refusal names the connection by its nickname, N-i1, not by its id.
  auto r = host.call("load_metadata", {{"connectionId", "i1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "N-i1 connections have no data dictionary to load.");
  auto missing = host.call("load_metadata", {{"connectionId", "zz"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Connection not found");
  auto no_table = host.call("metadata_columns", json::object());
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error(), "invalid args `table` for command `metadata_columns`: missing required key table");
  // Zero is an absolute count and holds because the fixture cleared the log after the install;
  // none of the three refusals may reach the service.
  EXPECT_EQ(runs(), 0u);
}

// An older "metadata.json" for the same key is moved before the load, never over the new catalog.
TEST_F(FusionCatalog, LoadMovesTheOlderFileFirst) {
  Catalog legacy;
  // The source names connection c1, the one the load below uses, while its table list shares no
  // name with the server's.
  legacy.source = metadata::MetadataSource{"c1", "old", "h", "u", 1};
  legacy.tables = tables({"OLD_TABLE"});
  auto legacy_path = store::app_data_file(host.shell(), "metadata.json");
  ASSERT_TRUE(legacy_path);
  ASSERT_TRUE(store::save_json_atomic(*legacy_path, legacy));

  ASSERT_TRUE(host.call("load_metadata"));
  EXPECT_FALSE(fs::exists(*legacy_path));
  // Listing twice would also reveal a move that happens late, on the first read, and puts
  // OLD_TABLE in place of the loaded names.
  for (int i = 0; i < 2; ++i) {
    auto listed = host.call("metadata_tables", {{"prefix", ""}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"AP_INVOICES_ALL", "PO_HEADERS_ALL", "PO_LINES_ALL"}));
  }
  EXPECT_EQ(read_back(catalog_file()).tables.size(), 3u);
}

}  // namespace

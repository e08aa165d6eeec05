/*
 * Exercises the table search and the commands built on it. The first tests call search_tables
 * directly, as a scan of the list and through a prebuilt index, and require the same answer from
 * both. The later ones save connections and a catalog file in a test host and then ask the
 * metadata commands for tables, status and an overview, so data flows from disk through the host's
 * state to JSON. Connections are saved before a command runs, because the connection decides which
 * catalog is used.
 */
#include <gtest/gtest.h>

#include <random>

#include "catalog_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace catalog_test;
using metadata::Catalog;
using metadata::MetadataSource;
using metadata::TableMeta;
using Names = std::vector<std::string>;

Names names(const std::vector<TableMeta>& list) {
  Names out;
  for (const auto& t : list) out.push_back(t.name);
  return out;
}

// Matches at the start of a name come first, then those right after an underscore, then those
// elsewhere. For "po" that gives POZ, B_PO, AAPO. Within a rank the original spelling is compared
// byte by byte, and the limit cuts only the sorted result: with limit 1, POLAST wins over X_PO
// although it is last in the catalog. A query that is blank after trimming skips ranking and
// returns the head of the catalog in its own order.
TEST(TableSearch, RanksPrefixThenUnderscoreThenAnywhere) {
  struct Case {
    std::string label;
    Names catalog;
    std::string query;
    std::uint64_t limit;
    Names expected;
  };
  // In the upper-casing case "straß" becomes STRASS and straße_tab becomes STRASSE_TAB, so both
  // names match at the start; STRASSE_X then leads because "S" is a smaller byte than "s".
  const std::vector<Case> cases = {
      {"the worked example", {"po_lines_all", "PO_HEADERS_ALL", "AP_PO_X"}, "  po ", 50,
       {"PO_HEADERS_ALL", "po_lines_all", "AP_PO_X"}},
      {"rank 2 after every rank 1", {"XPOY", "ZZ_PO", "A_PO"}, "po", 50, {"A_PO", "ZZ_PO", "XPOY"}},
      {"prefix beats a smaller name", {"AAPO", "B_PO", "POZ"}, "po", 50, {"POZ", "B_PO", "AAPO"}},
      {"limit after sorting", {"X_PO", "Y_PO", "POLAST"}, "po", 1, {"POLAST"}},
      {"limit keeps the sorted head", {"PO_C", "PO_A", "X_PO", "PO_B"}, "PO", 2, {"PO_A", "PO_B"}},
      {"a name that is a prefix comes first", {"PO_AB", "PO_A"}, "po", 50, {"PO_A", "PO_AB"}},
      {"non-matching left out", {"GL_CODE", "AP_X"}, "po", 50, {}},
      {"limit zero", {"PO_A"}, "po", 0, {}},
      {"empty query keeps catalog order", {"Z", "A", "M"}, "", 2, {"Z", "A"}},
      {"blank query keeps catalog order", {"Z", "A", "M"}, " \t ", 50, {"Z", "A", "M"}},
      {"blank query limit zero", {"Z"}, "  ", 0, {}},
      {"limit above the matches", {"PO_A", "PO_B"}, "po", 500, {"PO_A", "PO_B"}},
      {"full upper-casing of query and names", {"straße_tab", "STRASSE_X", "X"}, "straß", 50,
       {"STRASSE_X", "straße_tab"}},
      {"byte order, not letter order", {"po_a", "PO_Z", "Po_m"}, "po", 50, {"PO_Z", "Po_m", "po_a"}},
      {"underscore inside the query", {"X_AP_INV", "AP_INV", "XAP_INVY"}, "ap_inv", 50,
       {"AP_INV", "X_AP_INV", "XAP_INVY"}},
  };
  for (const auto& tc : cases) {
    auto list = tables(tc.catalog);
    EXPECT_EQ(names(metadata::search_tables(list, tc.query, tc.limit)), tc.expected) << tc.label;
    // The index is passed together with the list it was built from, and must give the same names
    // as the scan above.
    EXPECT_EQ(names(metadata::search_tables(metadata::search_index(list), list, tc.query, tc.limit)), tc.expected)
        << tc.label << " (index)";
  }
}

// The index answers exactly as the scan of every name does, on names built to collide: repeated names, mixed
// case, underscores, non-ASCII letters whose upper case is longer, and a NUL inside a name.
TEST(TableSearch, IndexAgreesWithTheScan) {
  // The NUL piece needs its explicit length, since a plain C string would end at the NUL and add
  // nothing. The two escaped bytes are "ß" in UTF-8, which collides with the piece "SS" once
  // upper-cased.
  const std::string pieces[] = {"A", "B", "_", "a", "b", "\xC3\x9F", "SS", std::string("\0", 1), "PO", "po"};
  // A fixed seed and plain remainders, rather than a library distribution, repeat the same names
  // and queries on each run, so a mismatch can be reproduced.
  std::mt19937 rng(11);
  std::vector<TableMeta> list;
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    for (std::size_t n = 1 + rng() % 6; n > 0; --n) name += pieces[rng() % std::size(pieces)];
    // The running number makes repeated names distinct records, so the comparison below also
    // notices ties returned in the wrong order.
    list.push_back({name, std::to_string(i), ""});
  }
  auto index = metadata::search_index(list);
  for (int i = 0; i < 400; ++i) {
    std::string query;
    for (std::size_t n = 1 + rng() % 3; n > 0; --n) query += pieces[rng() % std::size(pieces)];
    // The small limits test where the result is cut; 5000 exceeds the 3000 tables, so the complete
    // match lists are compared too.
    for (std::uint64_t limit : {1u, 7u, 50u, 5000u}) {
      auto scan = metadata::search_tables(list, query, limit);
      auto indexed = metadata::search_tables(index, list, query, limit);
      ASSERT_EQ(indexed, scan) << testing::PrintToString(query) << " limit " << limit;
    }
  }
}

// GL carries PO in its application and description but is not found. The two PO_X records tie on
// rank and name and stay in catalog order.
TEST(TableSearch, OnlyNamesMatchAndTiesKeepCatalogOrder) {
  std::vector<TableMeta> catalog = {
      {"PO_X", "first", "one"}, {"GL", "PO", "PO table"}, {"PO_X", "second", "two"}, {"AA_PO", "AP", ""}};
  auto found = metadata::search_tables(catalog, "po", 10);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], catalog[0]);
  EXPECT_EQ(found[1], catalog[2]);
  EXPECT_EQ(found[2], catalog[3]);
}

// Starts each test with three saved connections and a catalog file for f1 only: 60 tables PO_T100
// to PO_T159 plus GL_PO, 61 in total. The file is stored under the host in lower case, while the
// source inside keeps the host as written.
struct SearchHost : testing::Test {
  bwtest::TestHost host;
  void SetUp() override {
    save_connections(host, {fusion("f1", "https://H.example.com"), oic("i1"), atp("a1", "hr")});
    Catalog c;
    c.source = MetadataSource{"f1", "Prod", "H.example.com", "ana", 1700000000};
    for (int i = 0; i < 60; ++i) c.tables.push_back({"PO_T" + std::to_string(100 + i), "PO", "d"});
    c.tables.push_back({"GL_PO", "GL", ""});
    write_catalog(host, "fusion:h.example.com", c);
  }
};

// A missing limit and a null one both mean 50. With 1000 the 61 matches for "po" come back, GL_PO
// last because it matches only after an underscore. Connections without a loaded catalog answer
// with an empty list, not an error.
TEST_F(SearchHost, TablesCommandLimitsAndAnswersCompactRecords) {
  struct Case {
    bwjson::json args;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {{{"prefix", "po"}}, 50},
      {{{"prefix", "po"}, {"limit", nullptr}}, 50},
      {{{"prefix", "po"}, {"limit", 1000}}, 61},
      {{{"prefix", "gl"}, {"limit", 1000}}, 1},
      {{{"prefix", ""}, {"limit", 0}}, 0},
      {{{"prefix", "po"}, {"connectionId", "a1"}}, 0},
      {{{"prefix", "po"}, {"connectionId", "i1"}}, 0},
  };
  for (const auto& tc : cases) {
    auto answer = host.call("metadata_tables", tc.args);
    ASSERT_TRUE(answer) << tc.args << " " << answer.error();
    EXPECT_EQ(answer->size(), tc.count) << tc.args;
  }
  auto one = host.call("metadata_tables", {{"prefix", "gl"}});
  ASSERT_TRUE(one);
  // Comparing the dumped text pins the order of the fields as well as their values.
  EXPECT_EQ(one->dump(), R"([{"name":"GL_PO","application":"GL","description":""}])");
  auto last = host.call("metadata_tables", {{"prefix", "po"}, {"limit", 1000}});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->back().at("name"), "GL_PO");
}

TEST_F(SearchHost, StatusPerConnection) {
  auto fusion_status = host.call("metadata_status", {{"connectionId", "f1"}});
  ASSERT_TRUE(fusion_status) << fusion_status.error();
  EXPECT_EQ(fusion_status->dump(),
            R"({"source":{"connectionId":"f1","nickname":"Prod","host":"H.example.com","username":"ana",)"
            R"("loadedAt":1700000000},"tableCount":61,"key":"fusion:h.example.com"})");

  // A database connection has a key even before its first load; only the source is null and the
  // count zero.
  auto never_loaded = host.call("metadata_status", {{"connectionId", "a1"}});
  ASSERT_TRUE(never_loaded);
  EXPECT_EQ(never_loaded->dump(), R"({"source":null,"tableCount":0,"key":"atp:db7.adb.example.com/HR"})");

  // A null id is treated like an absent one and selects the active connection, here f1.
  auto active = host.call("metadata_status", {{"connectionId", nullptr}});
  ASSERT_TRUE(active);
  EXPECT_EQ(active->at("tableCount"), 61);
}

// Integration Cloud connections have no catalog key. The commands must answer from that alone,
// leaving no metadata folder on disk and no entry in the cache.
TEST(CatalogStatus, IntegrationCloudTouchesNoFile) {
  bwtest::TestHost host;
  save_connections(host, {oic("i1")});
  auto status = host.call("metadata_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(), R"({"source":null,"tableCount":0,"key":null})");
  auto list = host.call("metadata_tables", {{"prefix", "po"}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(), "[]");
  auto overview = host.call("metadata_overview");
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->dump(), R"([{"connectionId":"i1","key":null,"loaded":false}])");
  EXPECT_FALSE(fs::exists(host.data_dir() / "appdata" / "metadata"));
  EXPECT_TRUE(host.app().state->metadata.catalogs.empty());
}

// No connection is saved here, yet a missing prefix or a negative limit is reported as an argument
// error: arguments are checked before the connection is looked up.
TEST(CatalogStatus, ConnectionAndArgumentFailures) {
  struct Case {
    std::string command;
    bwjson::json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"metadata_status", bwjson::json::object(), "No active connection — set one up in Connections."},
      {"metadata_status", {{"connectionId", "nope"}}, "Connection not found"},
      {"metadata_tables", {{"prefix", "a"}}, "No active connection — set one up in Connections."},
      {"metadata_tables", bwjson::json::object(),
       "invalid args `prefix` for command `metadata_tables`: missing required key prefix"},
      {"metadata_tables", {{"prefix", "a"}, {"limit", -1}},
       "invalid args `limit` for command `metadata_tables`: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& tc : cases) {
    bwtest::TestHost host;
    save_connections(host, {});
    auto answer = host.call(tc.command, tc.args);
    ASSERT_FALSE(answer) << tc.command << " " << tc.args;
    EXPECT_EQ(answer.error(), tc.error);
  }
}

TEST(CatalogOverview, ReportsFilesOnDiskInStoredOrder) {
  bwtest::TestHost host;
  auto overview = host.call("metadata_overview");
  ASSERT_TRUE(overview) << overview.error();
  EXPECT_EQ(overview->dump(), "[]");

  // f1 and f2 differ in the case of the host and in the path, but both lead to the key fusion:h,
  // so the single file written below marks both as loaded.
  save_connections(host, {fusion("f1", "https://h"), atp("a1", "hr"), oic("i1"), fusion("f2", "https://H/other")});
  ASSERT_TRUE(metadata::catalog_path(host.shell(), "fusion:h"));
  bwtest::write_file(file_of(host, "fusion:h"), "");  // empty, still counts
  overview = host.call("metadata_overview");
  ASSERT_TRUE(overview) << overview.error();
  EXPECT_EQ(overview->dump(),
            R"([{"connectionId":"f1","key":"fusion:h","loaded":true},)"
            R"({"connectionId":"a1","key":"atp:db7.adb.example.com/HR","loaded":false},)"
            R"({"connectionId":"i1","key":null,"loaded":false},)"
            R"({"connectionId":"f2","key":"fusion:h","loaded":true}])");
  // The overview reports that files exist without loading them, so the cache stays empty.
  EXPECT_TRUE(host.app().state->metadata.catalogs.empty());

  bwtest::write_file(host.data_dir() / "appdata" / "connections.json", "{broken");
  overview = host.call("metadata_overview");
  ASSERT_FALSE(overview);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the rest of the message is left open.
  EXPECT_EQ(overview.error().get<std::string>().rfind("Failed to parse ", 0), 0u) << overview.error();
}

}  // namespace

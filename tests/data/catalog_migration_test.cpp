/*
 * Checks what happens to an older single metadata.json once catalogs are kept in one file per key.
 * Each test saves connections, plants the older file and then runs a host command: metadata_status
 * and metadata_tables trigger the move, while metadata_overview does not. The source stored in the
 * older file names a connection, and that connection's present key decides where the tables go.
 */
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace catalog_test;
using metadata::Catalog;
using metadata::MetadataCache;
using metadata::MetadataSource;

fs::path legacy_path(const bwtest::TestHost& host) { return host.data_dir() / "appdata" / "metadata.json"; }

void write_legacy(const bwtest::TestHost& host, const Catalog& c) {
  auto path = store::app_data_file(host.shell(), "metadata.json");
  ASSERT_TRUE(path);
  ASSERT_TRUE(store::save_json_atomic(*path, c));
}

// The column list for "A" is there even when names is empty, so the "no tables" case shows that
// columns alone are not worth moving.
Catalog legacy_of(const std::string& connection_id, std::vector<std::string> names) {
  Catalog c;
  c.source = MetadataSource{connection_id, "old", "h", "u", 1600000000};
  c.tables = tables(names);
  c.columns["A"] = {{"X", "NUMBER", "", 1}};
  return c;
}

TEST(CatalogMigration, MovesOrDiscardsTheOlderFile) {
  struct Case {
    std::string name;
    std::function<void(const bwtest::TestHost&)> legacy;
    bool migrates;
  };
  const std::vector<Case> cases = {
      {"saved connection with tables", [](auto& h) { write_legacy(h, legacy_of("c1", {"A", "B"})); }, true},
      {"connection deleted", [](auto& h) { write_legacy(h, legacy_of("gone", {"A"})); }, false},
      {"no tables", [](auto& h) { write_legacy(h, legacy_of("c1", {})); }, false},
      {"no source",
       [](auto& h) {
         auto c = legacy_of("c1", {"A"});
         c.source.reset();
         write_legacy(h, c);
       },
       false},
      {"connection has no key now", [](auto& h) { write_legacy(h, legacy_of("i1", {"A"})); }, false},
      {"unparsable", [](auto& h) { bwtest::write_file(legacy_path(h), "{\"tables\": ["); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bwtest::TestHost host;
    // The capital H checks that the target uses the normalized key, "fusion:h.example.com".
    save_connections(host, {fusion("c1", "https://H.example.com/x"), oic("i1")});
    tc.legacy(host);
    testing::internal::CaptureStderr();
    auto status = host.call("metadata_status");
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error();
    // The older file goes in either outcome, so the decision is made once and not repeated at the
    // next start.
    EXPECT_FALSE(fs::exists(legacy_path(host)));
    auto keyed = file_of(host, "fusion:h.example.com");
    if (tc.migrates) {
      EXPECT_NE(err.find("[metadata] migrating metadata.json (2 tables) to fusion:h.example.com\n"), std::string::npos)
          << err;
      EXPECT_EQ(status->at("tableCount"), 2);
      EXPECT_EQ(status->at("source").at("connectionId"), "c1");
      // The whole catalog moves, with its original source and column lists, not just the tables.
      EXPECT_EQ(read_back(keyed), legacy_of("c1", {"A", "B"}));
    } else {
      EXPECT_NE(err.find("[metadata] discarding metadata.json — its connection is gone\n"), std::string::npos) << err;
      EXPECT_EQ(status->at("tableCount"), 0);
      // Discarding must not leave an empty catalog file behind.
      EXPECT_FALSE(fs::exists(keyed));
    }
  }
}

TEST(CatalogMigration, FailedMoveKeepsTheOlderFileForNextTime) {
  bwtest::TestHost host;
  save_connections(host, {fusion("c1", "https://h")});
  write_legacy(host, legacy_of("c1", {"A"}));
  // A plain file in place of the metadata folder makes the move fail before anything is written.
  bwtest::write_file(host.data_dir() / "appdata" / "metadata", "blocks the folder");

  // Two different commands in a row show that each tries the move again and that neither failure
  // costs the older file.
  for (const auto& [name, args] : std::vector<std::pair<std::string, bwjson::json>>{
           {"metadata_status", bwjson::json::object()}, {"metadata_tables", {{"prefix", ""}}}}) {
    auto answer = host.call(name, args);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().get<std::string>().rfind("Failed to create ", 0), 0u) << answer.error();
    EXPECT_TRUE(fs::exists(legacy_path(host)));
  }

  // The same host is used again, so success here also proves that the earlier failures left no
  // empty catalog in the cache.
  fs::remove(host.data_dir() / "appdata" / "metadata");
  auto answer = host.call("metadata_tables", {{"prefix", ""}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(names_of(*answer), std::vector<std::string>{"A"});
  EXPECT_FALSE(fs::exists(legacy_path(host)));
}

// The overview reports the connection as not loaded, although a move would give it a table:
// listing connections neither reads nor migrates a catalog.
TEST(CatalogMigration, OverviewLeavesTheOlderFileAlone) {
  bwtest::TestHost host;
  save_connections(host, {fusion("c1", "https://h")});
  write_legacy(host, legacy_of("c1", {"A"}));
  auto overview = host.call("metadata_overview");
  ASSERT_TRUE(overview) << overview.error();
  EXPECT_EQ(overview->dump(), R"([{"connectionId":"c1","key":"fusion:h","loaded":false}])");
  EXPECT_TRUE(fs::exists(legacy_path(host)));
}

}  // namespace

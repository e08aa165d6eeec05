/*
 * Checks how a connection becomes a catalog key, how the key becomes a file name, and how the file
 * and the in-memory cache stay in step. The first groups call the pure functions with tables of
 * cases; the later ones start a test host with its own data folder and go through host commands,
 * with_catalog or replace_catalog. The cache reads a catalog's file on first access and then
 * answers from memory, so a test that plants a file must do so before its first command.
 */
#include <gtest/gtest.h>

#include <thread>

#include "catalog_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace catalog_test;
using metadata::Catalog;
using metadata::ColumnInfo;
using metadata::MetadataCache;
using metadata::MetadataSource;

// A fusion key uses the lower-cased host and ignores the schema, and an unknown kind is treated as
// fusion. An atp key also needs a schema, which is trimmed and upper-cased: " \thr " becomes "HR"
// and "straße" becomes "STRASSE". A blank schema, or the kind "oic", gives no key at all.
TEST(CatalogKey, FollowsKindUrlAndSchema) {
  struct Case {
    std::string kind, url, schema;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"fusion", "https://FA-Abc.OracleCloud.com/fscmUI/faces", "", "fusion:fa-abc.oraclecloud.com"},
      {"fusion", "https://fa-abc.oraclecloud.com", "HR", "fusion:fa-abc.oraclecloud.com"},
      {"fusion", "", "", "fusion:"},
      {"fusion", "fa-abc.example.com/path", "", "fusion:fa-abc.example.com"},
      {"fusion", "https://Ünï.Example.com/", "", "fusion:ünï.example.com"},
      {"FUSION", "https://h.example.com:8443/x", "", "fusion:h.example.com:8443"},
      {"anything", "https://user@h.example.com/x", "", "fusion:user@h.example.com"},
      {"atp", "https://DB7:8443/ords/", " \thr ", "atp:db7:8443/HR"},
      {"atp", "https://db7/ords/", "straße", "atp:db7/STRASSE"},
      {"atp", "https://db7/ords/", "   ", std::nullopt},
      {"atp", "https://db7/ords/", "", std::nullopt},
      {"oic", "https://oic.example.com/ic", "HR", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto c = fusion("c1", tc.url);
    c.kind = tc.kind;
    c.atpSchema = tc.schema;
    EXPECT_EQ(metadata::catalog_key(c), tc.key) << tc.kind << " " << tc.url << " [" << tc.schema << "]";
  }
}

TEST(CatalogKey, HostOfKeepsCasePortAndUserInfo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://FA.Example.com/a/b", "FA.Example.com"},
      {"https://u:p@h:8443/ords", "u:p@h:8443"},
      {"https://h.example.com", "h.example.com"},
      {"h.example.com/x", "h.example.com"},
      {"https://a://b/c", "a"},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(metadata::host_of(url), host) << url;
}

// Replacement works by character, not by byte: "ü" takes two bytes in UTF-8 and the emoji four,
// yet each turns into a single underscore. Letters, digits, dots and hyphens in ASCII stay, so
// "fusion:ünï" becomes "fusion__n_".
TEST(CatalogFile, NameReplacesEveryOtherCharacterOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"atp:db7:8443/HR", "atp_db7_8443_HR"},
      {"fusion:fa-abc.oraclecloud.com", "fusion_fa-abc.oraclecloud.com"},
      {"fusion:ünï.example.com", "fusion__n_.example.com"},
      {"atp:h/A😀B", "atp_h_A_B"},
      {"fusion:", "fusion_"},
  };
  for (const auto& [key, stem] : cases) EXPECT_EQ(metadata::file_name_for(key), stem) << key;
  // Keys that differ only in replaced characters share one file.
  EXPECT_EQ(metadata::file_name_for("atp:h/A$B"), metadata::file_name_for("atp:h/A#B"));
}

TEST(CatalogFile, WrittenPrettyAndReadBackWhole) {
  bwtest::TestHost host;
  auto& cache = host.app().state->metadata;
  Catalog empty;
  // Even an empty catalog is written with its three members, the missing source as null.
  ASSERT_TRUE(metadata::replace_catalog(host.shell(), cache, "fusion:h", empty));
  EXPECT_EQ(bwtest::read_file(file_of(host, "fusion:h")),
            "{\n  \"source\": null,\n  \"tables\": [],\n  \"columns\": {}\n}");

  Catalog full;
  full.source = MetadataSource{"c1", "Prod — EU", "H.example.com", "ana", 1700000000};
  full.tables = {{"PO_HEADERS_ALL", "PO", "Purchase orders"}, {"AP_INVOICES_ALL", "AP", ""}};
  // The largest 64-bit value shows that a sequence number survives the round trip without passing
  // through a floating-point type.
  full.columns["PO_HEADERS_ALL"] = {{"PO_HEADER_ID", "NUMBER", "Key", 1},
                                    {"COMMENTS", "VARCHAR2(240)", "", INT64_MAX}};
  ASSERT_TRUE(metadata::replace_catalog(host.shell(), cache, "fusion:h", full));
  auto text = bwtest::read_file(file_of(host, "fusion:h"));
  // Finding the dash as it stands means that non-ASCII text is written as UTF-8, not as an escape
  // sequence.
  EXPECT_NE(text.find("\"nickname\": \"Prod — EU\""), std::string::npos) << text;
  // Position 1 is right after the opening brace, so source has to be the first member.
  EXPECT_EQ(text.find("\n  \"source\": {"), 1u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(read_back(file_of(host, "fusion:h")), full);
}

// Missing fields, unknown members and a leading byte-order mark are accepted. A null or wrongly
// typed value, a repeated member or text after the end refuses the whole file, even when its
// tables would parse. A refusal is logged and leaves an empty catalog; the command itself still
// succeeds.
TEST(CatalogFile, StrictReaderRejectsWholeFile) {
  struct Case {
    std::string text;
    std::size_t tables;  // after reading; 0 and a "[store] " line when the file is refused
    bool refused;
  };
  const std::vector<Case> cases = {
      {"{}", 0, false},
      {R"({"source": null, "tables": [{"name": "A"}], "extra": 1})", 1, false},
      {"\xEF\xBB\xBF" R"({"tables": [{"name": "A"}]})", 1, false},  // a byte-order mark an editor added
      {R"({"tables": [{"name": "A", "description": null}]})", 0, true},
      {R"({"tables": [{"name": "A"}], "tables": []})", 0, true},
      {R"({"tables": {"name": "A"}})", 0, true},
      {R"({"tables": [{"name": "A"}], "columns": {"A": [{"sequence": 1.5}]}})", 0, true},
      {R"({"tables": [{"name": "A"}], "columns": []})", 0, true},
      {R"({"tables": [{"name": "A"}], "source": {"loadedAt": -1}})", 0, true},
      {R"({"tables": [{"name": 7}]})", 0, true},
      {R"({"tables": [{"name": "A"}]} trailing)", 0, true},
  };
  for (const auto& tc : cases) {
    // Each case needs a fresh host, because the catalog read in one case would stay cached for the
    // next.
    bwtest::TestHost host;
    save_connections(host, {fusion("c1", "https://h")});
    ASSERT_TRUE(metadata::catalog_path(host.shell(), "fusion:h"));
    bwtest::write_file(file_of(host, "fusion:h"), tc.text);
    // The file is read lazily inside metadata_status, so the capture has to surround that call.
    testing::internal::CaptureStderr();
    auto status = host.call("metadata_status");
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->at("tableCount"), tc.tables) << tc.text;
    EXPECT_EQ(err.find("[store] Failed to parse") != std::string::npos, tc.refused) << tc.text << "\n" << err;
  }
}

// The messages name the record type expected at the place of the error, also for an element inside
// a list, so these struct names are part of the text that must stay stable.
TEST(CatalogFile, ReaderNamesTheExpectedRecord) {
  auto wrong = bwjson::read<Catalog>(bwjson::json::parse(R"({"source": 5})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: integer `5`, expected struct MetadataSource");
  auto list = bwjson::read<Catalog>(bwjson::json::parse(R"({"tables": ["x"]})"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "invalid type: string \"x\", expected struct TableMeta");
}

TEST(CatalogCache, FirstAccessReadsTheFileOnce) {
  bwtest::TestHost host;
  save_connections(host, {fusion("c1", "https://h")});
  auto first = host.call("metadata_status");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->at("key"), "fusion:h");
  EXPECT_EQ(first->at("tableCount"), 0);

  // A file written by someone else afterwards is not seen: the empty catalog stays cached.
  Catalog other;
  other.tables = tables({"A", "B"});
  // Goes straight to disk and past the cache, as another process would.
  write_catalog(host, "fusion:h", other);
  auto second = host.call("metadata_status");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("tableCount"), 0);
}

// Table A is in both catalogs, yet its column list must go: a replacement does not merge anything
// from the previous catalog.
TEST(CatalogCache, ReplaceDropsEveryColumnList) {
  bwtest::TestHost host;
  auto& cache = host.app().state->metadata;
  Catalog before;
  before.tables = tables({"A"});
  before.columns["A"] = {{"X", "NUMBER", "", 1}};
  ASSERT_TRUE(metadata::replace_catalog(host.shell(), cache, "fusion:h", before));
  Catalog after;
  after.tables = tables({"A", "B"});
  ASSERT_TRUE(metadata::replace_catalog(host.shell(), cache, "fusion:h", after));

  // The lambda returns by value, so the comparison works on a copy and not on a reference kept
  // after the action ends.
  auto cached = metadata::with_catalog(host.shell(), cache, "fusion:h", [](Catalog& c) { return c; });
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, after);
  EXPECT_EQ(read_back(file_of(host, "fusion:h")), after);
}

TEST(CatalogCache, FailedPathLeavesNoEntry) {
  bwtest::TestHost host;
  save_connections(host, {fusion("c1", "https://h")});
  // A plain file now has the folder's name, so the folder cannot be created.
  bwtest::write_file(host.data_dir() / "appdata" / "metadata", "not a folder");
  auto status = host.call("metadata_status");
  ASSERT_FALSE(status);
  // rfind with start position 0 tests for a prefix; the text after it comes from the system and
  // may differ.
  EXPECT_EQ(status.error().get<std::string>().rfind("Failed to create " + (host.data_dir() / "appdata" / "metadata").string() + ": ", 0), 0u)
      << status.error();
  // An entry left behind here would answer later calls with an empty catalog instead of trying the
  // path again.
  EXPECT_TRUE(host.app().state->metadata.catalogs.empty());
}

// An exception in the action does not reach the caller but becomes an error, and the cache stays
// unusable from then on, for reads and for replacements, since the action may have left a catalog
// half changed.
TEST(CatalogCache, ActionThatFailsPoisonsTheCache) {
  bwtest::TestHost host;
  save_connections(host, {fusion("c1", "https://h")});
  auto& cache = host.app().state->metadata;
  auto r = metadata::with_catalog(host.shell(), cache, "fusion:h", [](Catalog& c) -> int {
    c.tables.at(3);  // throws: out of range
    return 0;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "metadata cache poisoned");
  for (const auto& [name, args] : std::vector<std::pair<std::string, bwjson::json>>{
           {"metadata_status", bwjson::json::object()}, {"metadata_tables", {{"prefix", "A"}}}}) {
    auto answer = host.call(name, args);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "metadata cache poisoned");
  }
  EXPECT_EQ(metadata::replace_catalog(host.shell(), cache, "fusion:h", Catalog{}).error(), "metadata cache poisoned");
}

// Column stores and whole replacements of one catalog racing: the file always ends up holding what is cached,
// and no save trips over another's temporary file.
TEST(CatalogCache, ConcurrentSavesKeepFileAndMemoryTogether) {
  bwtest::TestHost host;
  auto& cache = host.app().state->metadata;
  const std::string key = "fusion:h";
  auto path = metadata::catalog_path(host.shell(), key);
  ASSERT_TRUE(path);
  // The threads only count failures; the check is made on the main thread after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Threads 0 and 2 replace the whole catalog while 1 and 3 add a column list, 100 saves
        // altogether.
        if (t % 2 == 0) {
          Catalog c;
          c.tables = tables({"T" + std::to_string(t) + "_" + std::to_string(i), "OTHER"});
          if (!metadata::replace_catalog(host.shell(), cache, key, c)) ++failures;
        } else {
          auto r = metadata::with_catalog(host.shell(), cache, key, [&](Catalog& c) {
            c.columns["OTHER"] = {{"C" + std::to_string(i), "NUMBER", "", i}};
            // Saving inside the action keeps the change and its write one step. If the save came
            // after with_catalog returned, a replacement could slip in between and the file would
            // end up older than the cache.
            return store::save_json_atomic(*path, c);
          });
          if (!r || !*r) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto cached = metadata::with_catalog(host.shell(), cache, key, [](Catalog& c) { return c; });
  ASSERT_TRUE(cached);
  // Which thread writes last is not fixed, so the check compares file and cache with each other
  // and not with a set content.
  EXPECT_EQ(read_back(*path), *cached);
  EXPECT_FALSE(fs::exists(store::temp_path_for(*path)));
}

}  // namespace

// A catalog of 100,000 tables end to end: the figures are printed for the reader, the results are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "catalog_fixture.hpp"
#include "fakes/fake_report_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace catalog_test;
using Clock = std::chrono::steady_clock;
using metadata::Catalog;
using metadata::MetadataCache;

// In the test below, a local variable named fusion hides the fixture's function of that name, so
// this wrapper keeps it reachable. The fixed id "f1" makes the username "user-f1", which must
// match the user added to the fake service.
connections::Connection fusion_of(const std::string& url) {
  auto c = catalog_test::fusion("f1", url);
  return c;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Names shaped like a Fusion dictionary: application prefix, words, a number; sorted as the query sorts them.
std::vector<metadata::TableMeta> many_tables(std::size_t n) {
  // The index at the end makes each name unique, whatever the word lists repeat. For i = 100 the
  // picks are apps[4], words[14] and words[3], giving "INV_STAGE_DISTRIBUTIONS_100".
  const std::vector<std::string> apps = {"AP", "AR", "GL", "PO", "INV", "HZ", "FND", "PER", "PAY", "XLA", "ZX", "CE"};
  const std::vector<std::string> words = {"HEADERS", "LINES", "ALL", "DISTRIBUTIONS", "INTERFACE", "TL", "B", "F",
                                          "HISTORY", "ARCHIVE", "SETUP", "RULES", "BATCHES", "EVENTS", "STAGE"};
  std::vector<metadata::TableMeta> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto name = apps[i % apps.size()] + "_" + words[(i / 7) % words.size()] + "_" + words[(i / 3) % words.size()] +
                "_" + std::to_string(i);
    out.push_back({name, apps[i % apps.size()], "Table number " + std::to_string(i)});
  }
  // Plain byte order. The test compares the first and last loaded tables with positions in this
  // list, so it must agree with the order the service's query returns.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

struct Percentiles {
  double p50, p99;
};

// Takes its own copy because it sorts. The list must hold at least one sample, since there is no
// index to return for an empty one.
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With 300 samples, 0.50 picks index 150 and 0.99 picks index 297 of the sorted times. The cap
  // at size - 1 matters for a share of 1.0, which would otherwise point one past the end.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.50), at(0.99)};
}

TEST(CatalogBenchmark, HundredThousandTables) {
  // A dictionary a little larger than the load takes: the first 100,000 by name are kept.
  bwfake::FakeReportService fusion;
  fusion.add_user("user-f1", "pw");
  auto all = many_tables(100005);
  std::string sql = "create table fnd_tables(table_name varchar2(64), application_short_name varchar2(10),"
                    " description varchar2(240)); insert into fnd_tables values ";
  // One insert statement carries all the rows. The generated texts hold no quotes, so they go in
  // unescaped.
  for (std::size_t i = 0; i < all.size(); ++i)
    sql += (i ? ",('" : "('") + all[i].name + "','" + all[i].application + "','" + all[i].description + "')";
  fusion.exec(sql);
  const auto conn = fusion_of(fusion.url());
  bwtest::TestHost host;
  save_connections(host, {conn});
  ASSERT_TRUE(host.call("ensure_pelloria_objects"));
  const std::string key = *metadata::catalog_key(conn);

  auto start = Clock::now();
  auto loaded = host.call("load_metadata");
  std::printf("[bench] load of 100000 tables from the fake report service: %.1f ms\n", ms_since(start));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->at("tableCount"), 100000);
  ASSERT_EQ(fusion.runs().size(), 1u);  // one page, one request
  Catalog big = read_back(file_of(host, key));
  ASSERT_EQ(big.tables.size(), 100000u);
  EXPECT_EQ(big.tables.front(), all.front());
  // The list is sorted, so index 99999 is the last name kept and the five after it are cut off.
  EXPECT_EQ(big.tables.back(), all[99999]);

  // First read of the file into a fresh cache.
  bwtest::TestHost fresh;
  save_connections(fresh, {conn});
  // Called for its side effect: it creates the metadata folder, and copy_file would fail without
  // that.
  ASSERT_TRUE(metadata::catalog_path(fresh.app(), key));
  fs::copy_file(file_of(host, key), file_of(fresh, key));
  start = Clock::now();
  auto status = fresh.call("metadata_status");
  std::printf("[bench] first read of the catalog file: %.1f ms\n", ms_since(start));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->at("tableCount"), 100000);

  for (std::size_t len : {1u, 2u, 5u}) {
    std::vector<double> times;
    for (std::size_t i = 0; i < 300; ++i) {
      // 7919 shares no factor with 100,000, so the 300 samples are distinct and spread over the
      // whole list; i = 13 gives 102947, which wraps to 2947.
      const auto& sample = big.tables[(i * 7919) % big.tables.size()].name;
      auto prefix = sample.substr(0, len);
      start = Clock::now();
      auto found = metadata::tables_for(fresh.app(), conn, prefix, 50);
      times.push_back(ms_since(start));
      ASSERT_TRUE(found) << found.error();
      // The prefix was cut from a loaded name, so at least that table has to match.
      ASSERT_FALSE(found->empty()) << prefix;
      EXPECT_TRUE(found->front().name.starts_with(prefix)) << prefix;
    }
    auto p = percentiles(times);
    std::printf("[bench] search, %zu-character prefix: p50 %.2f ms, p99 %.2f ms\n", len, p.p50, p.p99);
  }

  // The column store: one table's list added and the whole catalog written again under the lock.
  auto path = metadata::catalog_path(fresh.app(), key);
  ASSERT_TRUE(path);
  std::vector<metadata::ColumnInfo> cols;
  for (int i = 1; i <= 40; ++i) cols.push_back({"COL_" + std::to_string(i), "VARCHAR2(240)", "", i});
  start = Clock::now();
  // The action's own result comes back wrapped in with_catalog's, so both layers are checked
  // below: the outer for reaching the catalog, the inner for the save.
  auto saved = metadata::with_catalog(fresh.app(), fresh.app().state<MetadataCache>(), key, [&](Catalog& c) {
    c.columns.insert_or_assign(big.tables[42].name, cols);
    return store::save_json_atomic(*path, c);
  });
  std::printf("[bench] column-store rewrite: %.1f ms\n", ms_since(start));
  ASSERT_TRUE(saved && *saved);
  // Reads from disk, which shows that the new columns reached the file and not only the cache.
  EXPECT_EQ(read_back(*path).columns.at(big.tables[42].name), cols);
}

}  // namespace

// A catalog of 100,000 tables: its load from the fake report service, the first read of its file, table search
// as the person types (p50/p99 by prefix length) and the rewrite of the file when a column list is stored.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "records/connection.hpp"
#include "data/metadata.hpp"
#include "fakes/fake_report_service.hpp"
#include "store/store.hpp"
#include "support/many_tables.hpp"
#include "support/test_host.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Times a large catalog through two hosts with separate data directories. The first host loads it
// from the fake service and leaves a file; the second gets a copy of that file, and its first
// status call is timed. The searches and the rewrite then run on the second host's state, so they
// must follow that call, or the first search could include the file read. Any failed step ends the
// run with exit code 1.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Percentiles {
  double p50, p99;
};

// Sorts its own copy, so the caller's order stays. The rank is truncated and capped at the last
// element: 1000 timings give indexes 500 and 990. The input must not be empty, because size() - 1
// would wrap.
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.50), at(0.99)};
}

// Stores the connection as the only one and the active one; false when there is no path or the
// write fails.
bool save_connection(const bwtest::TestHost& host, const connections::Connection& c) {
  connections::Store s;
  s.connections = {c};
  s.activeId = c.id;
  auto path = store::app_data_file(host.shell(), "connections.json");
  return path && store::save_json_atomic(*path, s);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "catalog bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  constexpr std::size_t kTables = 100000;
  bwfake::FakeReportService fusion;
  fusion.add_user("user-f1", "pw");
  fusion.exec(bwtest::fnd_tables_sql(bwtest::many_tables(kTables)));
  connections::Connection conn;
  conn.id = "f1";
  conn.nickname = "Fusion";
  conn.baseUrl = fusion.url();
  conn.username = "user-f1";
  conn.password = "pw";
  // Taken from the connection alone, so the same key finds the catalog file in both data
  // directories.
  const auto key = metadata::catalog_key(conn);
  if (!key) return fail("no catalog key");

  bwtest::TestHost host;
  if (!save_connection(host, conn)) return fail("cannot save the connection");
  // Runs before the clock starts, which keeps its cost out of the load time.
  if (auto r = host.call("ensure_pelloria_objects"); !r) return fail(r.error().dump());
  auto t0 = Clock::now();
  auto loaded = host.call("load_metadata");
  double load_ms = ms_since(t0);
  if (!loaded) return fail(loaded.error().dump());
  std::printf("load of %zu tables from the fake report service: %.1f ms\n", kTables, load_ms);
  auto file = metadata::catalog_path(host.shell(), *key);
  if (!file) return fail(file.error());

  // A second data directory holding only the file: the first status reads it into the cache.
  bwtest::TestHost fresh;
  if (!save_connection(fresh, conn)) return fail("cannot save the connection");
  auto fresh_file = metadata::catalog_path(fresh.shell(), *key);
  if (!fresh_file) return fail(fresh_file.error());
  // copy_file throws if the target already exists, so the copy comes before the fresh host runs
  // any command.
  std::filesystem::copy_file(*file, *fresh_file);
  t0 = Clock::now();
  auto status = fresh.call("metadata_status");
  double read_ms = ms_since(t0);
  if (!status) return fail(status.error().dump());
  std::printf("first read of the catalog file (%ju bytes): %.1f ms\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(*fresh_file)), read_ms);

  // Prefixes taken from spread-out table names, searched as metadata_tables searches them.
  auto catalog = store::load_json<metadata::Catalog>(*fresh_file);
  if (!catalog) return fail(catalog.error());
  constexpr std::size_t kSearches = 1000;
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    std::vector<double> times;
    times.reserve(kSearches);
    for (std::size_t i = 0; i < kSearches; ++i) {
      // 7919 shares no factor with 100,000, so the 1000 picks are distinct tables: i = 13 gives
      // index 2947. The prefix is cut before the clock starts, and each length uses the same
      // tables.
      auto prefix = catalog->tables[(i * 7919) % catalog->tables.size()].name.substr(0, len);
      t0 = Clock::now();
      auto found = metadata::tables_for(fresh.shell(), fresh.app().state->metadata, conn, prefix, 50);
      times.push_back(ms_since(t0));
      // The prefix comes from a name in the catalog, so an empty result counts as a failure too.
      if (!found || found->empty()) return fail("no tables found for " + prefix);
    }
    auto p = percentiles(times);
    std::printf("search, %zu-character prefix (%zu searches, limit 50): p50 %.3f ms, p99 %.3f ms (a frame: 16 ms)\n",
                len, kSearches, p.p50, p.p99);
  }

  // One table's column list stored: the whole catalog written again under the cache lock.
  std::vector<metadata::ColumnInfo> cols;
  for (int i = 1; i <= 40; ++i) cols.push_back({"COL_" + std::to_string(i), "VARCHAR2(240)", "", i});
  const auto& table = catalog->tables[42].name;
  t0 = Clock::now();
  auto saved = metadata::with_catalog(fresh.shell(), fresh.app().state->metadata, *key,
                                      [&](metadata::Catalog& c) {
                                        // Replaces a list already stored under this name instead
                                        // of keeping the old one.
                                        c.columns.insert_or_assign(table, cols);
                                        return store::save_json_atomic(*fresh_file, c);
                                      });
  double rewrite_ms = ms_since(t0);
  if (!saved) return fail(saved.error());
  // There are two results to check: the outer one from with_catalog, the inner one from the save
  // inside the callback.
  if (!*saved) return fail(saved->error());
  std::printf("column-store rewrite (40 columns of one table added): %.1f ms\n", rewrite_ms);
  return 0;
}

// A catalog of 100,000 tables end to end: loaded in one page, saved, read back into a fresh cache and searched.
// The timings of the same steps are printed by bench_catalog.
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "support/many_tables.hpp"

namespace {

namespace fs = std::filesystem;
using namespace catalog_test;
using metadata::Catalog;

TEST(CatalogScale, HundredThousandTablesLoadInOnePageAndAreAllSearchable) {
  // A dictionary a little larger than the load takes: the first 100,000 by name are kept.
  bwfake::FakeReportService fusion;
  fusion.add_user("user-f1", "pw");
  auto all = bwtest::many_tables(100005);
  fusion.exec(bwtest::fnd_tables_sql(all));
  const auto conn = catalog_test::fusion("f1", fusion.url());
  bwtest::TestHost host;
  save_connections(host, {conn});
  ASSERT_TRUE(host.call("ensure_pelloria_objects"));
  const std::string key = *metadata::catalog_key(conn);

  auto loaded = host.call("load_metadata");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->at("tableCount"), 100000);
  ASSERT_EQ(fusion.runs().size(), 1u);  // one page, one request
  Catalog big = read_back(file_of(host, key));
  ASSERT_EQ(big.tables.size(), 100000u);
  EXPECT_EQ(big.tables.front(), all.front());
  EXPECT_EQ(big.tables.back(), all[99999]);

  // A fresh cache reads the file at its first use and serves every table from it.
  bwtest::TestHost fresh;
  save_connections(fresh, {conn});
  ASSERT_TRUE(metadata::catalog_path(fresh.shell(), key));
  fs::copy_file(file_of(host, key), file_of(fresh, key));
  auto status = fresh.call("metadata_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->at("tableCount"), 100000);

  for (std::size_t i = 0; i < big.tables.size(); i += 997) {
    const auto& table = big.tables[i];
    SCOPED_TRACE(table.name);
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      auto prefix = table.name.substr(0, len);
      auto found = metadata::tables_for(fresh.shell(), fresh.app().state->metadata, conn, prefix, 50);
      ASSERT_TRUE(found) << found.error();
      ASSERT_EQ(found->size(), 50u) << prefix;
      for (const auto& t : *found) EXPECT_TRUE(t.name.starts_with(prefix)) << prefix;
    }
    auto exact = fresh.call("metadata_tables", {{"prefix", table.name}, {"limit", 1}});
    ASSERT_TRUE(exact) << exact.error();
    ASSERT_EQ(exact->size(), 1u);
    EXPECT_EQ(exact->at(0).at("name"), table.name);
  }
}

}  // namespace

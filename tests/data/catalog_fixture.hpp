// Shared set-up of the catalog tests: saved connections, catalog files and a captured standard error.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/connection.hpp"
#include "data/metadata.hpp"
#include "store/store.hpp"
#include "support/test_host.hpp"

namespace catalog_test {

// The nickname and username are derived from the id, which keeps several connections in one test
// apart. The kind is left at the record's default.
inline connections::Connection fusion(std::string id, std::string url = "https://fa-abc.oraclecloud.com/") {
  connections::Connection c;
  c.id = id;
  c.nickname = "N-" + id;
  c.baseUrl = std::move(url);
  c.username = "user-" + id;
  c.password = "pw";
  return c;
}

// The schema is stored as given; trimming and upper-casing happen when the key is built.
inline connections::Connection atp(std::string id, std::string schema, std::string url = "https://db7.adb.example.com/ords/") {
  auto c = fusion(std::move(id), std::move(url));
  c.kind = "atp";
  c.atpSchema = std::move(schema);
  return c;
}

// Stands for a saved connection that has no catalog key.
inline connections::Connection oic(std::string id) {
  auto c = fusion(std::move(id), "https://oic.example.com/ic/home");
  c.kind = "oic";
  return c;
}

// Writes "connections.json" with these connections, the first one active.
inline void save_connections(const bwtest::TestHost& host, const std::vector<connections::Connection>& list) {
  connections::Store s;
  s.connections = list;
  // With an empty list, activeId keeps its default value.
  if (!list.empty()) s.activeId = list.front().id;
  auto path = store::app_data_file(host.shell(), "connections.json");
  // A failed ASSERT leaves only this helper, so the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(store::save_json_atomic(*path, s));
}

// Only builds the path and creates nothing; the folder exists once catalog_path has succeeded for
// the host.
inline std::filesystem::path file_of(const bwtest::TestHost& host, const std::string& key) {
  return host.data_dir() / "appdata" / "metadata" / (metadata::file_name_for(key) + ".json");
}

// Bypasses the cache, so a host that has already read this key will not notice the new content.
inline void write_catalog(const bwtest::TestHost& host, const std::string& key, const metadata::Catalog& c) {
  auto path = metadata::catalog_path(host.shell(), key);
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(store::save_json_atomic(*path, c));
}

inline std::vector<metadata::TableMeta> tables(const std::vector<std::string>& names) {
  std::vector<metadata::TableMeta> out;
  for (const auto& n : names) out.push_back({n, "APP", "about " + n});
  return out;
}

// The catalog file as the program would read it afresh.
inline metadata::Catalog read_back(const std::filesystem::path& path) {
  auto c = store::load_json<metadata::Catalog>(path);
  // On failure the test is marked as failed and gets an empty catalog, so that callers need no
  // check of their own.
  EXPECT_TRUE(c) << c.error();
  return c ? *c : metadata::Catalog{};
}

// Keeps the order of the answer, so tests can check sorting too.
inline std::vector<std::string> names_of(const bwjson::ojson& answer) {
  std::vector<std::string> out;
  for (const auto& t : answer) out.push_back(t.at("name").get<std::string>());
  return out;
}

}  // namespace catalog_test


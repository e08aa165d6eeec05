// The data-dictionary catalog records and the in-memory cache of catalogs by key.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace metadata {

struct MetadataSource {
  std::string connectionId;
  std::string nickname;
  std::string host;
  std::string username;
  std::uint64_t loadedAt = 0;
  bool operator==(const MetadataSource&) const = default;
};

struct TableMeta {
  std::string name;
  std::string application;
  std::string description;
  bool operator==(const TableMeta&) const = default;
};

struct ColumnInfo {
  std::string name;
  std::string dataType;
  std::string description;
  std::int64_t sequence = 0;
  bool operator==(const ColumnInfo&) const = default;
};

struct Catalog {
  std::optional<MetadataSource> source;
  std::vector<TableMeta> tables;
  std::map<std::string, std::vector<ColumnInfo>> columns;
  bool operator==(const Catalog&) const = default;
};

// A connection's catalog status as the page and the MCP tools read it.
struct MetadataStatus {
  std::optional<MetadataSource> source;
  std::uint64_t tableCount = 0;
  std::optional<std::string> key;
};

// Per saved connection: its catalog key and whether a catalog file exists for it.
struct CatalogPresence {
  std::string connectionId;
  std::optional<std::string> key;
  bool loaded = false;
};

// What a catalog's table search reads, made at its first search and dropped when the catalog is replaced: every
// name upper-cased, one after another, and the tables in the order of those names.
struct TableSearchIndex {
  const TableMeta* tables = nullptr;  // the table list it was made from, and its length
  std::size_t count = 0;
  std::string upper;                 // each upper-cased name followed by a NUL
  std::vector<std::size_t> start;    // where each name starts in `upper`, and one past the last
  std::vector<std::size_t> by_upper;  // table indexes ordered by upper-cased name
};

// The catalogs in memory by key. `poisoned` is set, under the mutex, when a holder failed while holding it; every
// later access then fails.
struct MetadataCache {
  std::mutex mutex;
  std::map<std::string, Catalog> catalogs;
  std::map<std::string, TableSearchIndex> search_indexes;
  bool poisoned = false;
};

}  // namespace metadata


template <>
struct bwjson::Codec<metadata::MetadataSource> {
  using R = metadata::MetadataSource;
  static constexpr std::string_view name = "MetadataSource";
  static constexpr auto fields = std::tuple{field("connectionId", &R::connectionId), field("nickname", &R::nickname),
                                            field("host", &R::host), field("username", &R::username),
                                            field("loadedAt", &R::loadedAt)};
};

template <>
struct bwjson::Codec<metadata::TableMeta> {
  using R = metadata::TableMeta;
  static constexpr std::string_view name = "TableMeta";
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("application", &R::application), field("description", &R::description)};
};

template <>
struct bwjson::Codec<metadata::ColumnInfo> {
  using R = metadata::ColumnInfo;
  static constexpr std::string_view name = "ColumnInfo";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("dataType", &R::dataType),
                                            field("description", &R::description), field("sequence", &R::sequence)};
};

template <>
struct bwjson::Codec<metadata::Catalog> {
  using R = metadata::Catalog;
  static constexpr std::string_view name = "Catalog";
  static constexpr auto fields =
      std::tuple{field("source", &R::source), field("tables", &R::tables), field("columns", &R::columns)};
};

template <>
struct bwjson::Codec<metadata::CatalogPresence> {
  using R = metadata::CatalogPresence;
  static constexpr std::string_view name = "CatalogPresence";
  static constexpr auto fields =
      std::tuple{field("connectionId", &R::connectionId), field("key", &R::key), field("loaded", &R::loaded)};
};

template <>
struct bwjson::Codec<metadata::MetadataStatus> {
  using R = metadata::MetadataStatus;
  static constexpr std::string_view name = "MetadataStatus";
  static constexpr auto fields =
      std::tuple{field("source", &R::source), field("tableCount", &R::tableCount), field("key", &R::key)};
};

// The data-dictionary catalog: keys, files, loading, search. The MCP layer reaches it through the *_for calls.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/shell.hpp"
#include "records/connection.hpp"
#include "data/catalog.hpp"
#include "records/query_types.hpp"

namespace metadata {

// ---- keys, files and the cache ----

// "fusion:{host}" or "atp:{host}/{SCHEMA}"; nothing for Integration Cloud or a blank schema.
std::optional<std::string> catalog_key(const connections::Connection& c);
// The host part of a URL, as written (port and user information kept).
std::string host_of(std::string_view url);
// The schema owner of an Autonomous Database connection, checked as a plain Oracle name.
std::expected<std::string, std::string> atp_owner(const connections::Connection& c);
// The key with every character but ASCII letters, digits, "." and "-" replaced by "_".
std::string file_name_for(std::string_view key);
// "<data dir>/metadata/<stem>.json"; creates the folder when missing.
std::expected<std::filesystem::path, std::string> catalog_path(shell::Shell& shell, const std::string& key);

// Moves the older single "metadata.json" into its keyed file (or discards it).
std::expected<void, std::string> migrate_legacy(shell::Shell& shell, MetadataCache& cache);

// Saves the catalog as the key's file and makes it the cached catalog, both under the cache lock.
std::expected<void, std::string> replace_catalog(shell::Shell& shell, MetadataCache& cache,
                                                 const std::string& key, Catalog catalog);

inline constexpr const char* poisoned_message = "metadata cache poisoned";

namespace detail {
// Locks the cache and makes sure the key has an entry (read from its file at the first access).
struct Entry {
  std::unique_lock<std::mutex> lock;
  Catalog* catalog;
};
std::expected<Entry, std::string> open_entry(shell::Shell& shell, MetadataCache& cache, const std::string& key);
}  // namespace detail

// Runs the action on the key's cached catalog, under the cache lock, after the legacy migration. An action that
// throws poisons the cache.
template <class F>
auto with_catalog(shell::Shell& shell, MetadataCache& cache, const std::string& key, F&& action)
    -> std::expected<std::invoke_result_t<F&, Catalog&>, std::string> {
  using R = std::invoke_result_t<F&, Catalog&>;
  if (auto m = migrate_legacy(shell, cache); !m) return std::unexpected(m.error());
  auto entry = detail::open_entry(shell, cache, key);
  if (!entry) return std::unexpected(entry.error());
  try {
    if constexpr (std::is_void_v<R>) {
      action(*entry->catalog);
      return {};
    } else {
      return action(*entry->catalog);
    }
  } catch (...) {
    cache.poisoned = true;
    return std::unexpected(std::string(poisoned_message));
  }
}

// ---- status, search, overview ----

MetadataStatus status_of(const Catalog& catalog, const std::optional<std::string>& key);
std::expected<MetadataStatus, std::string> status_for(shell::Shell& shell, MetadataCache& cache, const connections::Connection& c);
std::expected<std::vector<TableMeta>, std::string> tables_for(shell::Shell& shell, MetadataCache& cache,
                                                              const connections::Connection& c,
                                                              const std::string& search, std::uint64_t limit);
// The ranking: names starting with the query, then containing "_" and the query, then containing it; by name
// within a rank; the limit applied after sorting.
std::vector<TableMeta> search_tables(const std::vector<TableMeta>& tables, std::string_view query,
                                     std::uint64_t limit);
TableSearchIndex search_index(const std::vector<TableMeta>& tables);
// The same answer from the catalog's search index, without looking at names that cannot match.
std::vector<TableMeta> search_tables(const TableSearchIndex& index, const std::vector<TableMeta>& tables,
                                     std::string_view query, std::uint64_t limit);

// Command bodies.
std::expected<MetadataStatus, std::string> metadata_status(shell::Shell& shell, MetadataCache& cache,
                                                           const std::optional<std::string>& connection_id);
std::expected<std::vector<TableMeta>, std::string> metadata_tables(shell::Shell& shell, MetadataCache& cache,
                                                                   const std::optional<std::string>& connection_id,
                                                                   const std::string& prefix,
                                                                   std::optional<std::uint64_t> limit);
std::expected<std::vector<CatalogPresence>, std::string> metadata_overview(shell::Shell& shell);

// ---- loading from the dictionary ----

// Blocks on the network when the columns are not cached yet.
std::expected<std::vector<ColumnInfo>, std::string> columns_of(shell::Shell& shell, MetadataCache& cache,
                                                               const connections::Connection& c,
                                                               const std::string& table);

// Command bodies.
std::expected<MetadataStatus, std::string> load_metadata(shell::Shell& shell, MetadataCache& cache,
                                                         const std::optional<std::string>& connection_id);
std::expected<std::vector<ColumnInfo>, std::string> metadata_columns(shell::Shell& shell, MetadataCache& cache,
                                                                     const std::optional<std::string>& connection_id,
                                                                     const std::string& table);

MetadataSource source_for(const connections::Connection& c);
std::vector<TableMeta> tables_from_rows(const query::Rows& rows);
std::vector<ColumnInfo> columns_from_rows(const query::Rows& rows);
// The trimmed text of a row's cell, the name matched exactly first and then without regard to ASCII case.
std::string cell(const query::Rows& rows, std::size_t row, std::string_view name);
std::string atp_columns_sql(std::string_view owner, std::string_view table);

}  // namespace metadata

// Catalog status, table search and the overview of catalog files: answered from memory and disk only.
#include <algorithm>
#include <system_error>

#include "connections/connections.hpp"
#include "data/metadata.hpp"
#include "data/text_case.hpp"

namespace metadata {

namespace {

struct Ranked {
  std::uint8_t rank;
  std::size_t index;
  const TableMeta* table;
};

// Rank, then the stored name byte by byte, then catalog order: a total order, so a partial sort keeps exactly the
// first `limit` of a stable sort by rank and name.
bool ranked_before(const Ranked& a, const Ranked& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (int c = a.table->name.compare(b.table->name); c != 0) return c < 0;
  return a.index < b.index;
}

}  // namespace

MetadataStatus status_of(const Catalog& catalog, const std::optional<std::string>& key) {
  return MetadataStatus{catalog.source, catalog.tables.size(), key};
}

std::vector<TableMeta> search_tables(const std::vector<TableMeta>& tables, std::string_view query,
                                     std::uint64_t limit) {
  auto q = text_case::upper(text_case::trim(query));
  if (q.empty()) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, tables.size()));
    return {tables.begin(), tables.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  auto underscored = "_" + q;
  std::vector<Ranked> ranked;
  std::string upper;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    text_case::upper_into(tables[i].name, upper);
    // One scan rules out most names: every rank needs Q somewhere.
    auto at = upper.find(q);
    if (at == std::string::npos) continue;
    std::uint8_t rank = 2;
    if (at == 0) rank = 0;
    else if (upper[at - 1] == '_' || upper.find(underscored, at) != std::string::npos) rank = 1;
    ranked.push_back({rank, i, &tables[i]});
  }
  auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), ranked_before);
  std::vector<TableMeta> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(*ranked[i].table);
  return out;
}

std::expected<MetadataStatus, std::string> status_for(const app::AppHandle& app, const connections::Connection& c) {
  auto key = catalog_key(c);
  if (!key) return MetadataStatus{};
  auto& cache = app.state<MetadataCache>();
  return with_catalog(app, cache, *key, [&](Catalog& catalog) { return status_of(catalog, key); });
}

std::expected<std::vector<TableMeta>, std::string> tables_for(const app::AppHandle& app,
                                                              const connections::Connection& c,
                                                              const std::string& search, std::uint64_t limit) {
  auto key = catalog_key(c);
  if (!key) return std::vector<TableMeta>{};
  auto& cache = app.state<MetadataCache>();
  return with_catalog(app, cache, *key,
                      [&](Catalog& catalog) { return search_tables(catalog.tables, search, limit); });
}

std::expected<MetadataStatus, std::string> metadata_status(const app::AppHandle& app,
                                                           const std::optional<std::string>& connection_id) {
  auto conn = connections::resolve_connection(app, connection_id);
  if (!conn) return std::unexpected(conn.error());
  return status_for(app, *conn);
}

std::expected<std::vector<TableMeta>, std::string> metadata_tables(const app::AppHandle& app,
                                                                   const std::optional<std::string>& connection_id,
                                                                   const std::string& prefix,
                                                                   std::optional<std::uint64_t> limit) {
  auto conn = connections::resolve_connection(app, connection_id);
  if (!conn) return std::unexpected(conn.error());
  return tables_for(app, *conn, prefix, limit.value_or(50));
}

std::expected<std::vector<CatalogPresence>, std::string> metadata_overview(const app::AppHandle& app) {
  auto all = connections::all_connections(app);
  if (!all) return std::unexpected(all.error());
  std::vector<CatalogPresence> out;
  out.reserve(all->size());
  for (const auto& c : *all) {
    CatalogPresence entry{c.id, catalog_key(c), false};
    if (entry.key) {
      auto path = catalog_path(app, *entry.key);
      if (!path) return std::unexpected(path.error());
      std::error_code ec;
      auto st = std::filesystem::symlink_status(*path, ec);
      entry.loaded = !ec && st.type() != std::filesystem::file_type::not_found;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace metadata

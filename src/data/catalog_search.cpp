// Catalog status, table search and the overview of catalog files: answered from memory and disk only.
#include <algorithm>
#include <system_error>

#include "common/text.hpp"
#include "connections/connections.hpp"
#include "data/metadata.hpp"

namespace metadata {

namespace {

struct Ranked {
  std::uint8_t rank;
  std::size_t index;
  const TableMeta* table;
};

// Rank, then the stored name byte by byte, then catalog order: a total order, so keeping the `limit` smallest gives
// exactly the first `limit` of a stable sort by rank and name.
bool ranked_before(const Ranked& a, const Ranked& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (int c = a.table->name.compare(b.table->name); c != 0) return c < 0;
  return a.index < b.index;
}

// Where `needle` (already upper-cased) first occurs in the upper-cased ASCII text, from `from` on.
std::size_t find_upper(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t p = from; p + needle.size() <= text.size(); ++p) {
    std::size_t k = 0;
    while (k < needle.size() && text::ascii_upper(text[p + k]) == needle[k]) ++k;
    if (k == needle.size()) return p;
  }
  return std::string_view::npos;
}

// The rank of a name for the upper-cased query (3: no match). ASCII names, nearly all of them, are compared in
// place; others are upper-cased with the full mapping first.
std::uint8_t rank_of(const std::string& name, std::string_view q, std::string_view underscored, std::string& scratch) {
  std::string_view n = name;
  auto find = [&](std::string_view needle, std::size_t from) { return n.find(needle, from); };
  std::size_t at;
  bool ascii = text::is_ascii(name);
  if (!ascii) {
    text::upper_into(name, scratch);
    n = scratch;
    at = find(q, 0);
  } else {
    at = find_upper(n, q, 0);
  }
  // Every rank needs Q somewhere, so this one scan rules out most names.
  if (at == std::string_view::npos) return 3;
  if (at == 0) return 0;
  if (n[at - 1] == '_') return 1;
  auto again = ascii ? find_upper(n, underscored, at) : find(underscored, at);
  return again != std::string_view::npos ? 1 : 2;
}

// The `limit` first of the candidates in (rank, name, index) order, appended to out.
void take_best(std::vector<Ranked>& candidates, std::size_t limit, std::vector<Ranked>& out) {
  std::size_t n = std::min(limit, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
                    ranked_before);
  out.insert(out.end(), candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

TableSearchIndex search_index(const std::vector<TableMeta>& tables) {
  TableSearchIndex index;
  index.tables = tables.data();
  index.count = tables.size();
  index.start.reserve(tables.size() + 1);
  std::string scratch;
  for (const auto& t : tables) {
    index.start.push_back(index.upper.size());
    if (text::is_ascii(t.name)) {
      for (char c : t.name) index.upper += text::ascii_upper(c);
    } else {
      text::upper_into(t.name, scratch);
      index.upper += scratch;
    }
    index.upper += '\0';
  }
  index.start.push_back(index.upper.size());
  index.by_upper.resize(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) index.by_upper[i] = i;
  std::string_view all = index.upper;
  auto name = [&](std::size_t i) { return all.substr(index.start[i], index.start[i + 1] - index.start[i] - 1); };
  std::sort(index.by_upper.begin(), index.by_upper.end(), [&](std::size_t a, std::size_t b) { return name(a) < name(b); });
  return index;
}

std::vector<TableMeta> search_tables(const TableSearchIndex& index, const std::vector<TableMeta>& tables,
                                     std::string_view query, std::uint64_t limit) {
  auto q = text::upper(text::trim(query));
  if (q.empty() || limit == 0) return search_tables(tables, query, limit);
  std::string_view all = index.upper;
  auto name = [&](std::size_t i) { return all.substr(index.start[i], index.start[i + 1] - index.start[i] - 1); };
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, tables.size()));

  // Names that start with the query sit together in upper-cased order.
  auto first = std::partition_point(index.by_upper.begin(), index.by_upper.end(),
                                    [&](std::size_t i) { return name(i).substr(0, q.size()) < q; });
  std::vector<Ranked> candidates;
  for (auto it = first; it != index.by_upper.end() && name(*it).starts_with(q); ++it)
    candidates.push_back({0, *it, &tables[*it]});
  std::vector<Ranked> best;
  take_best(candidates, want, best);

  if (best.size() < want) {
    // The rest: every name holding the query elsewhere, found in one pass over all names.
    std::vector<Ranked> after_underscore, inside;
    auto underscored = "_" + q;
    std::size_t i = 0;
    for (std::size_t at = all.find(q); at != std::string_view::npos;) {
      while (index.start[i + 1] <= at) ++i;
      std::size_t begin = index.start[i], end = index.start[i + 1] - 1;
      if (at + q.size() > end) {  // runs past the name (a name holding a NUL)
        at = all.find(q, at + 1);
        continue;
      }
      std::string_view n = all.substr(begin, end - begin);
      std::size_t pos = at - begin;
      if (pos > 0) {
        bool word = n[pos - 1] == '_' || n.find(underscored, pos) != std::string_view::npos;
        (word ? after_underscore : inside).push_back({static_cast<std::uint8_t>(word ? 1 : 2), i, &tables[i]});
      }
      at = all.find(q, index.start[i + 1]);
    }
    take_best(after_underscore, want - best.size(), best);
    take_best(inside, want - best.size(), best);
  }
  std::vector<TableMeta> out;
  out.reserve(best.size());
  for (const auto& r : best) out.push_back(*r.table);
  return out;
}

MetadataStatus status_of(const Catalog& catalog, const std::optional<std::string>& key) {
  return MetadataStatus{catalog.source, catalog.tables.size(), key};
}

std::vector<TableMeta> search_tables(const std::vector<TableMeta>& tables, std::string_view query,
                                     std::uint64_t limit) {
  auto q = text::upper(text::trim(query));
  if (q.empty()) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, tables.size()));
    return {tables.begin(), tables.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  if (limit == 0) return {};
  auto underscored = "_" + q;
  // The best `limit` matches so far, kept as a max-heap on (rank, name, index): its top is the first to go.
  std::vector<Ranked> best;
  std::string scratch;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    auto rank = rank_of(tables[i].name, q, underscored, scratch);
    if (rank > 2) continue;
    Ranked r{rank, i, &tables[i]};
    if (best.size() < limit) {
      best.push_back(r);
      std::push_heap(best.begin(), best.end(), ranked_before);
    } else if (ranked_before(r, best.front())) {
      std::pop_heap(best.begin(), best.end(), ranked_before);
      best.back() = r;
      std::push_heap(best.begin(), best.end(), ranked_before);
    }
  }
  std::sort_heap(best.begin(), best.end(), ranked_before);
  std::vector<TableMeta> out;
  out.reserve(best.size());
  for (const auto& r : best) out.push_back(*r.table);
  return out;
}

std::expected<MetadataStatus, std::string> status_for(shell::Shell& shell, MetadataCache& cache, const connections::Connection& c) {
  auto key = catalog_key(c);
  if (!key) return MetadataStatus{};
  return with_catalog(shell, cache, *key, [&](Catalog& catalog) { return status_of(catalog, key); });
}

std::expected<std::vector<TableMeta>, std::string> tables_for(shell::Shell& shell, MetadataCache& cache,
                                                              const connections::Connection& c,
                                                              const std::string& search, std::uint64_t limit) {
  auto key = catalog_key(c);
  if (!key) return std::vector<TableMeta>{};
  // The action runs under the cache lock, which also guards the search indexes; an index made from another table
  // list than the catalog's own is made again.
  return with_catalog(shell, cache, *key, [&](Catalog& catalog) {
    auto& index = cache.search_indexes[*key];
    if (index.tables != catalog.tables.data() || index.count != catalog.tables.size()) index = search_index(catalog.tables);
    return search_tables(index, catalog.tables, search, limit);
  });
}

std::expected<MetadataStatus, std::string> metadata_status(shell::Shell& shell, MetadataCache& cache,
                                                           const std::optional<std::string>& connection_id) {
  auto conn = connections::resolve_connection(shell, connection_id);
  if (!conn) return std::unexpected(conn.error());
  return status_for(shell, cache, *conn);
}

std::expected<std::vector<TableMeta>, std::string> metadata_tables(shell::Shell& shell, MetadataCache& cache,
                                                                   const std::optional<std::string>& connection_id,
                                                                   const std::string& prefix,
                                                                   std::optional<std::uint64_t> limit) {
  auto conn = connections::resolve_connection(shell, connection_id);
  if (!conn) return std::unexpected(conn.error());
  return tables_for(shell, cache, *conn, prefix, limit.value_or(50));
}

std::expected<std::vector<CatalogPresence>, std::string> metadata_overview(shell::Shell& shell) {
  auto all = connections::all_connections(shell);
  if (!all) return std::unexpected(all.error());
  std::vector<CatalogPresence> out;
  out.reserve(all->size());
  for (const auto& c : *all) {
    CatalogPresence entry{c.id, catalog_key(c), false};
    if (entry.key) {
      auto path = catalog_path(shell, *entry.key);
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

// Loading table lists and column lists from the data dictionary through the query entry point.
#include <cstdio>

#include "common/text.hpp"
#include "connections/connections.hpp"
#include "clients/atp_client.hpp"
#include "data/metadata.hpp"
#include "data/query.hpp"
#include "store/store.hpp"

namespace metadata {

namespace {

// Fills catalogs from the data dictionary in two stages. load_metadata reads a connection's whole
// table list and replaces its catalog; columns_of later adds one table's columns, the first time
// they are asked for. Both choose their SQL by connection kind, run it through query::run_page and
// turn the rows into records before storing them under the catalog key. The table list has to be
// loaded first, because columns_of sends no query for a table that is not listed.
constexpr std::uint32_t table_row_cap = 100000;
constexpr std::uint32_t column_row_cap = 5000;

// The selected names matter: tables_from_rows looks cells up by them, ignoring ASCII case.
constexpr const char* fusion_tables_sql =
    "select table_name, application_short_name, description from fnd_tables order by table_name";
// The table name is bound as :p_table, so it needs no identifier check, unlike in the atp query.
constexpr const char* fusion_columns_sql =
    "select fc.column_name, fc.column_type, fc.description, fc.column_sequence from fnd_columns fc join fnd_tables "
    "ft on fc.table_id = ft.table_id where ft.table_name = :p_table order by fc.column_sequence";

// The owner goes between the quotes unescaped, so pass only what atp_owner returned. The aliases
// give the same column names as the Fusion query, and the left join keeps tables that have no
// comment.
std::string atp_tables_sql(std::string_view owner) {
  return "select t.table_name, t.owner as application_short_name, c.comments as description from all_tables t left "
         "join all_tab_comments c on c.owner = t.owner and c.table_name = t.table_name where t.owner = '" +
         std::string(owner) + "' order by t.table_name";
}

// What columns_of copies out of the catalog while it is locked. No `columns` means they were never
// stored; an empty list means they were stored and there were none.
struct Lookup {
  std::optional<std::vector<ColumnInfo>> columns;
  bool listed = false;
};

}  // namespace

// Replaces the error of the identifier check with one that points the user at the Schema field.
std::expected<std::string, std::string> atp_owner(const connections::Connection& c) {
  auto owner = atp_client::identifier(c.atpSchema);
  if (!owner)
    return std::unexpected(text::quoted(c.atpSchema) +
                           " is not a usable schema name — check the Schema field on this connection.");
  return *owner;
}

// Each failure before replace_catalog returns early, so a failed query or an empty answer leaves
// the catalog of this key as it was after the migration step.
std::expected<MetadataStatus, std::string> load_metadata(shell::Shell& shell, MetadataCache& cache,
                                                         const std::optional<std::string>& connection_id) {
  auto conn = connections::resolve_connection(shell, connection_id);
  if (!conn) return std::unexpected(conn.error());
  auto key = catalog_key(*conn);
  if (!key) return std::unexpected(conn->nickname + " connections have no data dictionary to load.");
  // An older single catalog file is moved first, so it can never overwrite the catalog loaded now.
  if (auto m = migrate_legacy(shell, cache); !m) return std::unexpected(m.error());

  bool atp = conn->kind == connections::Kind::atp;
  std::string sql = fusion_tables_sql;
  const char* source_name = "FND_TABLES";
  if (atp) {
    auto owner = atp_owner(*conn);
    if (!owner) return std::unexpected(owner.error());
    sql = atp_tables_sql(*owner);
    source_name = "ALL_TABLES";
  }
  std::fprintf(stderr, "[metadata] loading %s from connection=%s key=%s\n", source_name, conn->nickname.c_str(),
               key->c_str());
  auto result = query::run_page(*conn, sql, {}, 0, -1, table_row_cap);
  if (!result) return std::unexpected(result.error());
  auto tables = tables_from_rows(result->rows);
  // No rows counts as a failure; storing the empty list would wipe a catalog that was loaded
  // earlier.
  if (tables.empty()) {
    if (atp)
      return std::unexpected(std::string(source_name) + " returned no rows for schema " + conn->atpSchema +
                             " — check the schema name on this connection.");
    return std::unexpected(std::string(source_name) +
                           " returned no rows — this account can't read the Fusion data dictionary.");
  }
  std::fprintf(stderr, "[metadata] %zu tables in %llums\n", tables.size(),
               static_cast<unsigned long long>(result->durationMs));

  // The new catalog starts without columns, so column lists stored before a reload are fetched
  // again on demand.
  Catalog catalog{source_for(*conn), std::move(tables), {}};
  // Taken before the catalog is moved away on the next line.
  auto status = status_of(catalog, key);
  if (auto stored = replace_catalog(shell, cache, *key, std::move(catalog)); !stored)
    return std::unexpected(stored.error());
  return status;
}

// Answers from the catalog when it can, else queries, stores and returns the columns. The catalog
// is opened twice, once to look and once to store, with the query between.
std::expected<std::vector<ColumnInfo>, std::string> columns_of(shell::Shell& shell, MetadataCache& cache,
                                                               const connections::Connection& c,
                                                               const std::string& table) {
  auto name = text::upper(text::trim(table));
  // A blank name, or a connection without a catalog key, gives an empty list and not an error.
  if (name.empty()) return std::vector<ColumnInfo>{};
  auto key = catalog_key(c);
  if (!key) return std::vector<ColumnInfo>{};

  auto found = with_catalog(shell, cache, *key, [&](Catalog& catalog) {
    Lookup l;
    // Stored lists are keyed by the trimmed, upper-cased name, so " emp " and "EMP" share one
    // entry.
    if (auto it = catalog.columns.find(name); it != catalog.columns.end()) l.columns = it->second;
    for (const auto& t : catalog.tables)
      if (text::iequals_ascii(t.name, name)) {
        l.listed = true;
        break;
      }
    return l;
  });
  if (!found) return std::unexpected(found.error());
  // A stored empty list is an answer too and is not queried again.
  if (found->columns) return std::move(*found->columns);
  if (!found->listed) return std::vector<ColumnInfo>{};

  std::string sql;
  std::vector<query::QueryParam> params;
  if (c.kind == connections::Kind::atp) {
    // This name is spliced into the SQL text, so it must pass the identifier check even though it
    // is in the table list.
    auto checked = atp_client::identifier(name);
    if (!checked) return std::unexpected(checked.error());
    auto owner = atp_owner(c);
    if (!owner) return std::unexpected(owner.error());
    sql = atp_columns_sql(*owner, *checked);
  } else {
    sql = fusion_columns_sql;
    params.push_back({"p_table", name, "STRING", std::nullopt});
  }
  std::fprintf(stderr, "[metadata] fetching columns of %s from %s\n", name.c_str(), c.nickname.c_str());
  // No lock is held here: the query may take long.
  auto result = query::run_page(c, sql, params, 0, -1, column_row_cap);
  if (!result) return std::unexpected(result.error());
  auto columns = columns_from_rows(result->rows);
  std::fprintf(stderr, "[metadata] %zu columns for %s in %llums\n", columns.size(), name.c_str(),
               static_cast<unsigned long long>(result->durationMs));

  auto path = catalog_path(shell, *key);
  if (!path) return std::unexpected(path.error());
  // The catalog may have been replaced during the query, so it is looked up again by key and the
  // columns go into whichever one is there now. If another call stored the same table meanwhile,
  // this result overwrites it. The whole catalog is saved inside the action, so the file is
  // written from the state just changed.
  auto saved = with_catalog(shell, cache, *key, [&](Catalog& catalog) {
    catalog.columns.insert_or_assign(name, columns);
    return store::save_json_atomic(*path, catalog);
  });
  // Two results are nested here: the outer one fails when the catalog can't be opened, the inner
  // one when the file can't be saved.
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return std::unexpected(saved->error());
  return columns;
}

std::expected<std::vector<ColumnInfo>, std::string> metadata_columns(shell::Shell& shell, MetadataCache& cache,
                                                                     const std::optional<std::string>& connection_id,
                                                                     const std::string& table) {
  auto conn = connections::resolve_connection(shell, connection_id);
  if (!conn) return std::unexpected(conn.error());
  return columns_of(shell, cache, *conn, table);
}

}  // namespace metadata

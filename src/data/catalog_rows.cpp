// Reading dictionary rows into catalog records, and the pieces of the dictionary queries.
#include <algorithm>
#include <chrono>
#include <limits>

#include "common/text.hpp"
#include "data/metadata.hpp"

namespace metadata {

namespace {

// Turns dictionary rows into table and column records and supplies the source record and column
// query that go with them. Cells are found by column name and reduced to trimmed text, from which
// types and sequence numbers are then read. Rows without a name are dropped. A sequence that can't
// be read becomes the largest 64-bit value, so its column sorts after those with smaller numbers.
constexpr std::int64_t no_sequence = std::numeric_limits<std::int64_t>::max();

// An optional sign and at least one ASCII digit, nothing else, within the signed 64-bit range.
std::int64_t sequence_of(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return no_sequence;
  // Accumulate as a negative number so that the smallest value fits.
  std::int64_t v = 0;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  for (char ch : s) {
    if (ch < '0' || ch > '9') return no_sequence;
    int d = ch - '0';
    // Tests for overflow before it happens; the division rounds towards zero. With v =
    // -922337203685477580, d = 8 gives the bound -922337203685477580 and passes, landing exactly
    // on lo, while d = 9 gives -922337203685477579 and is refused.
    if (v < (lo + d) / 10) return no_sequence;
    v = v * 10 - d;
  }
  if (negative) return v;
  // 9223372036854775808 without a minus sign has no positive 64-bit form, and negating lo would
  // overflow.
  if (v == lo) return no_sequence;
  return -v;
}

// Spells out one-letter type codes, so "v" becomes "VARCHAR2". Longer text such as "VARCHAR2(30)"
// and unknown letters come back only trimmed and upper-cased.
std::string spelled_type(std::string_view raw) {
  auto t = text::upper(text::trim(raw));
  if (t.size() != 1) return t;
  switch (t[0]) {
    case 'B': return "BLOB";
    case 'C': return "CHAR";
    case 'D': return "DATE";
    case 'K': return "CLOB";
    case 'L': return "LONG";
    case 'N': return "NUMBER";
    case 'R': return "RAW";
    case 'T': return "TIMESTAMP";
    case 'V': return "VARCHAR2";
    default: return t;
  }
}

// Absent and null cells both read as empty text; cells that are neither these nor strings are read
// from their dumped form.
std::string text_of(const query::Rows& rows, std::size_t row, std::size_t column) {
  switch (query::cell_kind(rows, row, column)) {
    case query::CellKind::absent:
    case query::CellKind::null: return {};
    case query::CellKind::string: return std::string(text::trim(query::cell_text(rows, row, column).value_or("")));
    default: return std::string(text::trim(query::cell_dump(rows, row, column)));
  }
}

}  // namespace

// The name as given is tried first, then any column matching it without regard to ASCII case. Only
// absent cells are passed over: a null under the first match ends the search with empty text.
std::string cell(const query::Rows& rows, std::size_t row, std::string_view name) {
  if (auto c = query::column_of(rows, name); c && query::cell_kind(rows, row, *c) != query::CellKind::absent)
    return text_of(rows, row, *c);
  for (std::size_t c = 0; c < rows.names.size(); ++c)
    if (query::cell_kind(rows, row, c) != query::CellKind::absent && text::iequals_ascii(rows.names[c], name))
      return text_of(rows, row, c);
  return {};
}

std::vector<TableMeta> tables_from_rows(const query::Rows& rows) {
  std::vector<TableMeta> out;
  out.reserve(query::row_count(rows));
  for (std::size_t row = 0; row < query::row_count(rows); ++row) {
    auto name = cell(rows, row, "TABLE_NAME");
    if (name.empty()) continue;
    out.push_back({std::move(name), cell(rows, row, "APPLICATION_SHORT_NAME"), cell(rows, row, "DESCRIPTION")});
  }
  return out;
}

std::vector<ColumnInfo> columns_from_rows(const query::Rows& rows) {
  std::vector<ColumnInfo> out;
  for (std::size_t row = 0; row < query::row_count(rows); ++row) {
    auto name = cell(rows, row, "COLUMN_NAME");
    if (name.empty()) continue;
    out.push_back({std::move(name), spelled_type(cell(rows, row, "COLUMN_TYPE")), cell(rows, row, "DESCRIPTION"),
                   sequence_of(cell(rows, row, "COLUMN_SEQUENCE"))});
  }
  // Stable, so columns with equal sequences, including the unreadable ones, keep their row order:
  // 2, unreadable, 1 becomes 1, 2, unreadable.
  std::stable_sort(out.begin(), out.end(),
                   [](const ColumnInfo& a, const ColumnInfo& b) { return a.sequence < b.sequence; });
  return out;
}

// Records who loaded the catalog and when, in whole seconds since the epoch; a clock set before
// the epoch gives 0.
MetadataSource source_for(const connections::Connection& c) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return {c.id, c.nickname, host_of(c.baseUrl), c.username, secs < 0 ? 0 : static_cast<std::uint64_t>(secs)};
}

// RAW columns are sized in bytes: their char_length is 0, so they are labelled with data_length.
std::string atp_columns_sql(std::string_view owner, std::string_view table) {
  // Both names are spliced in as they are, so the caller must have checked them as identifiers.
  // Character types carry their length, as in "VARCHAR2(30)", and the aliases are the names
  // columns_from_rows looks for.
  return "select c.column_name, case when c.data_type in ('VARCHAR2','CHAR','NVARCHAR2','NCHAR') then c.data_type "
         "|| '(' || c.char_length || ')' when c.data_type = 'RAW' then c.data_type || '(' || c.data_length || ')' "
         "else c.data_type end as column_type, m.comments as description, c.column_id as column_sequence from "
         "all_tab_columns c left join all_col_comments m on m.owner = c.owner and m.table_name = c.table_name and "
         "m.column_name = c.column_name where c.owner = '" +
         std::string(owner) + "' and c.table_name = '" + std::string(table) + "' order by c.column_id";
}

}  // namespace metadata

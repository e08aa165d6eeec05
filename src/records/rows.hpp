// A compact table of result rows: the column names once, every cell's text end to end in one string, and one
// 64-bit word per cell (where its text ends, and what kind of value it is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "json/text.hpp"

// Asio's traits look up a free function named query: they must be read before the namespace below exists.
#include <boost/asio/traits/query_free.hpp>

namespace query {

enum class CellKind : std::uint8_t {
  absent = 0,  // the row has no such key
  null,
  string,
  number,  // its text as the answer wrote it (-0 reads back as 0)
  boolean_true,
  boolean_false,
  json,  // an object or array, held as its compact JSON text
};

struct Rows {
  std::vector<std::string> names;  // one per column
  std::string text;                // the cells' texts end to end, row after row
  // Row after row, one word per cell: the end of its text in `text` (low 56 bits) and its kind (top 8 bits). A
  // row holds cells up to its last present column; the columns after that are absent in it.
  std::vector<std::uint64_t> cells;
  std::vector<std::size_t> ends;  // per row: one past its last cell in `cells`
  // Rows with most of their columns absent hold only their present cells, in column order: per such row (in row
  // order), the row and where its cells' columns start in `sparse_columns`.
  std::vector<std::pair<std::size_t, std::size_t>> sparse;
  std::vector<std::uint32_t> sparse_columns;
  // Rows that are not objects (an answer may hold any JSON value as a row), with their JSON text; such a row has
  // no cells. In row order.
  std::vector<std::pair<std::size_t, std::string>> loose;
};

inline std::size_t row_count(const Rows& rows) { return rows.ends.size(); }

std::optional<std::size_t> column_of(const Rows& rows, std::string_view name);
CellKind cell_kind(const Rows& rows, std::size_t row, std::size_t column);
// The cell's text; nothing for null and absent cells. Numbers, booleans and objects give their JSON text.
std::optional<std::string_view> cell_text(const Rows& rows, std::size_t row, std::size_t column);
// The row's JSON text when it is not an object.
const std::string* loose_row(const Rows& rows, std::size_t row);

// For a reader that knows how far it has come (`done` of `total`, in any unit, before the next row): when the
// buffers are nearly full, makes room for the rest at the rate so far. A long read then grows its buffers a few
// times by what it needs instead of doubling them.
void grow_for(Rows& rows, double done, double total);
// Keeps the first n rows.
void keep_rows(Rows& rows, std::size_t n);

// The JSON forms: one cell's value, one row as an object of its present cells (or the row's own value when it is not
// an object), every row as an array. Number text becomes a whole number when it fits 64 bits, a double when that
// double's shortest text is the same text, else (bwjson::raw_number) the number as written in the sorted form, which
// the MCP tools answer with, and a string of the text in the ordered one.
bwjson::json cell_json(const Rows& rows, std::size_t row, std::size_t column);
bwjson::json row_json(const Rows& rows, std::size_t row);
bwjson::json rows_json(const Rows& rows);
bwjson::ojson rows_ojson(const Rows& rows);
// Every row's JSON text appended to out, cell by cell, as an array: what rows_ojson's compact dump gives, except that
// a number keeps the text it was written with.
void write_rows_text(std::string& out, const Rows& rows);
// Rows from an array of objects; any other element is kept as a row that is not an object.
std::expected<Rows, std::string> rows_from_json(const bwjson::json& array);
// The compact JSON text of a cell's value ("" for absent).
std::string cell_dump(const Rows& rows, std::size_t row, std::size_t column);

// Builds the rows one at a time. A row's cells may come in any column order; a cell given twice in a row keeps the
// later value. Not a copyable value: it refers to the table it fills.
class RowBuilder {
 public:
  // `max_cells` bounds the table: a row that would pass it is refused (rows with ever new keys grow it fastest).
  explicit RowBuilder(Rows& rows, std::size_t max_cells = std::numeric_limits<std::size_t>::max());

  // The column of that name, added at the end when new. The column after the last one set is tried first: rows
  // mostly repeat the order of the first.
  std::size_t column(std::string_view name);

  void begin();
  // Whether the current row has a value in that column already.
  bool has(std::size_t column) const;
  // The cell whose text the caller appended to rows.text from `begin_at` up to its end, since the row began.
  void put(std::size_t column, CellKind kind, std::size_t begin_at);
  void put(std::size_t column, CellKind kind, std::string_view text);
  // Ends the row; false (and the row dropped) when the table would pass max_cells.
  bool end();
  // Marks the row just ended as not an object, with its JSON text.
  void loose(std::string text);
  // Lets the row just ended go (a reader that keeps only the first rows of an answer); the table's bound still
  // counts its cells, so that an answer is refused or taken alike however many of its rows are kept.
  void drop();
  // The rows ended, with those let go.
  std::size_t rows_ended() const { return row_count(rows_) + dropped_rows_; }
  std::size_t max_cells() const { return max_cells_; }

 private:
  struct Slot {
    std::size_t begin = 0, end = 0;
    std::size_t row = 0;  // 1 + the row that set it
    CellKind kind = CellKind::absent;
  };
  Rows& rows_;
  std::size_t max_cells_;
  std::size_t dropped_rows_ = 0;
  std::size_t dropped_cells_ = 0;
  std::vector<Slot> slots_;
  std::size_t row_ = 0;     // 1 + the current row
  std::size_t base_ = 0;    // where the current row's text starts
  std::size_t last_ = 0;    // 1 + the last column set in the current row
  std::size_t present_ = 0;  // columns set in the current row
  std::size_t cursor_ = 0;  // where the next cell's text starts when the row's texts lie in column order
  bool ordered_ = true;     // the row's texts lie in column order, end to end
  std::string scratch_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;  // name -> column
};

}  // namespace query

template <>
struct bwjson::Writer<query::Rows> {
  static ojson write(const query::Rows& rows) { return query::rows_ojson(rows); }
};

template <>
struct bwjson::TextWriter<query::Rows> {
  static void write(std::string& out, const query::Rows& rows) { query::write_rows_text(out, rows); }
};

template <>
struct bwjson::Reader<query::Rows> {
  static std::optional<Error> read(const json& j, query::Rows& out) {
    if (!j.is_array()) return invalid_type(j, "a sequence");
    auto rows = query::rows_from_json(j);
    if (!rows) return rows.error();
    out = std::move(*rows);
    return std::nullopt;
  }
};

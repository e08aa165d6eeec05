/*
 * Holds query rows in flat buffers instead of a tree of values: one string with the cell texts end
 * to end, one packed word per cell, and per row the running cell count at which it ends.
 * RowBuilder fills them through begin, put and end; end leaves the texts in column order, because
 * a cell's start is read from the end of the cell before it. Readers go from the row's end count
 * to a cell by position or, in a sparse row, by binary search. Rows that are not objects keep
 * their JSON text in a side list.
 */
#include "records/rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/large_buffer.hpp"

namespace query {

using bwjson::json;
using bwjson::ojson;

namespace {

// The top byte of a cell word is its kind, the low 56 bits the offset in the text where the cell
// ends. An end offset must fit in those 56 bits, or it would spill into the kind.
constexpr unsigned kKindShift = 56;
constexpr std::uint64_t kEndMask = (std::uint64_t{1} << kKindShift) - 1;

std::uint64_t word(std::size_t end, CellKind kind) {
  return static_cast<std::uint64_t>(end) | (static_cast<std::uint64_t>(kind) << kKindShift);
}
std::size_t end_of(std::uint64_t w) { return static_cast<std::size_t>(w & kEndMask); }
CellKind kind_of(std::uint64_t w) { return static_cast<CellKind>(w >> kKindShift); }

// ends[row] is one past the row's last cell: with ends 3 and 5, row 1 owns cells 3 and 4.
std::size_t first_cell(const Rows& rows, std::size_t row) { return row == 0 ? 0 : rows.ends[row - 1]; }

// A sparse row's columns (one per cell), or null for a row that holds every column up to its last present one.
const std::uint32_t* sparse_columns(const Rows& rows, std::size_t row) {
  // Entries are appended as rows end, so they are sorted by row and can be searched; the second
  // member is where the row's columns start in sparse_columns.
  if (rows.sparse.empty()) return nullptr;
  auto it = std::lower_bound(rows.sparse.begin(), rows.sparse.end(), row,
                             [](const auto& entry, std::size_t r) { return entry.first < r; });
  return it != rows.sparse.end() && it->first == row ? rows.sparse_columns.data() + it->second : nullptr;
}

// The index in `cells` of a row's cell, or nothing when the row does not hold it.
std::optional<std::size_t> cell_index(const Rows& rows, std::size_t row, std::size_t column) {
  if (row >= rows.ends.size()) return std::nullopt;
  const std::size_t first = first_cell(rows, row);
  if (const std::uint32_t* columns = sparse_columns(rows, row)) {
    // A sparse row has one column number per cell, in ascending order, so a column's position in
    // that list is also its cell's position in the row.
    const std::uint32_t* end = columns + (rows.ends[row] - first);
    const std::uint32_t* it = std::lower_bound(columns, end, column);
    if (it == end || *it != column) return std::nullopt;
    return first + static_cast<std::size_t>(it - columns);
  }
  // In a dense row the column number is the offset itself. Columns after the row's last present
  // one were not stored and give nothing.
  const std::size_t at = first + column;
  if (at >= rows.ends[row]) return std::nullopt;
  return at;
}

// Relies on absent cells carrying the running end offset too; otherwise the next cell's text would
// start in the wrong place.
std::string_view text_at(const Rows& rows, std::size_t i) {
  const std::size_t begin = i == 0 ? 0 : end_of(rows.cells[i - 1]);
  return std::string_view(rows.text).substr(begin, end_of(rows.cells[i]) - begin);
}

// Invalid UTF-8 becomes replacement characters here; the library's default handler would throw.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A number's value from its text, as the ORDS answer reader classifies it.
template <class J>
J number_value(std::string_view t) {
  const char* p = t.data();
  const char* e = p + t.size();
  const bool negative = !t.empty() && *p == '-';
  std::size_t digits = 0;
  bool integral = true;
  for (const char* c = negative ? p + 1 : p; c < e; ++c) {
    if (*c == 'e' || *c == 'E') {
      integral = false;
      break;
    }
    if (*c == '.') {
      integral = false;
      continue;
    }
    // Leading zeros are not significant, also after the point: 0.005 counts one digit.
    if (digits == 0 && *c == '0') continue;
    ++digits;
  }
  // A number no JSON value holds keeps its text: as a number in the MCP tools' form, as a string in the other.
  auto as_written = [&] {
    if constexpr (std::is_same_v<J, json>) return bwjson::raw_number(t);
    else return J(std::string(t));
  };
  // A double is written with at most 17 significant digits: a longer text is never a double's own text.
  if (digits > (integral ? 20u : 17u)) return as_written();
  // An integer outside the 64-bit range fails here and falls through to the double test. The
  // largest unsigned value has 20 digits, hence the limit of 20 above. "-0" becomes the integer 0.
  if (integral) {
    if (negative) {
      std::int64_t v = 0;
      if (auto r = std::from_chars(p, e, v); r.ec == std::errc() && r.ptr == e) return J(v);
    } else {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(p, e, v); r.ec == std::errc() && r.ptr == e) return J(v);
    }
  }
  double d = 0;
  auto r = std::from_chars(p, e, d);
  if (r.ec == std::errc() && r.ptr == e && std::isfinite(d)) {
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
    // The double is taken only when it prints back to the same text. 1.50 would print as 1.5, so
    // it stays as written and no digit is lost.
    if (std::string_view(buf, static_cast<std::size_t>(end - buf)) == t) return J(d);
  }
  return as_written();
}

template <class J>
J value_of(CellKind kind, std::string_view text) {
  switch (kind) {
    case CellKind::string: return J(std::string(text));
    case CellKind::number: return number_value<J>(text);
    case CellKind::boolean_true: return J(true);
    case CellKind::boolean_false: return J(false);
    case CellKind::json: {
      // Parsing without exceptions gives a discarded value on bad input; the raw text is then
      // returned as a string.
      J v = J::parse(text, nullptr, false);
      return v.is_discarded() ? J(std::string(text)) : v;
    }
    default: return J(nullptr);
  }
}

template <class J>
J row_value(const Rows& rows, std::size_t row) {
  // A loose row has no cells of its own, so its kept text stands for the whole row and must be
  // looked for first.
  if (const std::string* text = loose_row(rows, row)) {
    J v = J::parse(*text, nullptr, false);
    return v.is_discarded() ? J(*text) : v;
  }
  J out = J::object();
  const std::size_t first = first_cell(rows, row);
  const std::uint32_t* columns = sparse_columns(rows, row);
  for (std::size_t i = first; i < rows.ends[row]; ++i) {
    const CellKind kind = kind_of(rows.cells[i]);
    // An absent cell leaves its key out of the object, whereas a null cell writes the key with a
    // null value.
    if (kind == CellKind::absent) continue;
    out[rows.names[columns ? columns[i - first] : i - first]] = value_of<J>(kind, text_at(rows, i));
  }
  return out;
}

template <class J>
J all_rows(const Rows& rows) {
  J out = J::array();
  auto& items = out.template get_ref<typename J::array_t&>();
  items.reserve(row_count(rows));
  for (std::size_t r = 0; r < row_count(rows); ++r) items.push_back(row_value<J>(rows, r));
  return out;
}

}  // namespace

std::optional<std::size_t> column_of(const Rows& rows, std::string_view name) {
  for (std::size_t i = 0; i < rows.names.size(); ++i)
    if (rows.names[i] == name) return i;
  return std::nullopt;
}

CellKind cell_kind(const Rows& rows, std::size_t row, std::size_t column) {
  auto at = cell_index(rows, row, column);
  return at ? kind_of(rows.cells[*at]) : CellKind::absent;
}

// Absent and null cells both give nothing; use cell_kind to tell them apart. The view normally
// points into rows.text, so it must not outlive a change to the rows.
std::optional<std::string_view> cell_text(const Rows& rows, std::size_t row, std::size_t column) {
  auto at = cell_index(rows, row, column);
  if (!at) return std::nullopt;
  const CellKind kind = kind_of(rows.cells[*at]);
  if (kind == CellKind::absent || kind == CellKind::null) return std::nullopt;
  std::string_view text = text_at(rows, *at);
  if (kind == CellKind::number && text == "-0") return std::string_view("0");  // a whole number, written so
  return text;
}

const std::string* loose_row(const Rows& rows, std::size_t row) {
  // The list is sorted by row number because loose rows are recorded as they end.
  auto it = std::lower_bound(rows.loose.begin(), rows.loose.end(), row,
                             [](const auto& entry, std::size_t r) { return entry.first < r; });
  return it != rows.loose.end() && it->first == row ? &it->second : nullptr;
}

// Estimates the final buffer sizes from the share of the input read so far, done out of total, and
// reserves them ahead. It does nothing when the progress gives no usable ratio.
void grow_for(Rows& rows, double done, double total) {
  // The first rows grow the buffers as usual: the rate is known once a few dozen rows are in.
  constexpr std::size_t kSample = 64;
  const std::size_t n = row_count(rows);
  if (n < kSample || done <= 0 || total <= done) return;
  // Nearly full: less room than two rows of the average size.
  const std::size_t text_room = rows.text.capacity() - rows.text.size();
  const std::size_t cell_room = rows.cells.capacity() - rows.cells.size();
  // Waits until the text or the cells run short, then grows all three buffers together. With 100
  // rows and 10000 bytes of text, short means 202 bytes of room or less.
  if (text_room > 2 * (rows.text.size() / n + 1) && cell_room > 2 * (rows.cells.size() / n + 1)) return;
  const double scale = total / done * 1.05;
  // At least an eighth more each time, so that a rate that keeps rising costs few copies.
  auto wanted = [&](std::size_t held, std::size_t capacity) {
    // The projection adds five percent and 64 elements: 10000 bytes held at a tenth of the input
    // ask for about 105064.
    auto w = static_cast<std::size_t>(static_cast<double>(held) * scale) + 64;
    return std::max(w, capacity + capacity / 8);
  };
  large_buffer::reserve_exact(rows.text, wanted(rows.text.size(), rows.text.capacity()));
  large_buffer::reserve_exact(rows.cells, wanted(rows.cells.size(), rows.cells.capacity()));
  large_buffer::reserve_exact(rows.ends, wanted(rows.ends.size(), rows.ends.capacity()));
}

// Cuts the rows back to the first n; a larger n changes nothing. Column names stay, even those
// that only removed rows used.
void keep_rows(Rows& rows, std::size_t n) {
  if (n >= rows.ends.size()) return;
  const std::size_t cells = n == 0 ? 0 : rows.ends[n - 1];
  rows.cells.resize(cells);
  // The cells are cut first, so that back() is the last kept cell and its end is the length of the
  // kept text.
  rows.text.resize(cells == 0 ? 0 : end_of(rows.cells.back()));
  rows.ends.resize(n);
  std::erase_if(rows.loose, [&](const auto& entry) { return entry.first >= n; });
  auto kept = std::lower_bound(rows.sparse.begin(), rows.sparse.end(), n,
                               [](const auto& entry, std::size_t r) { return entry.first < r; });
  // Must run before the erase below, since the first removed entry tells where the kept column
  // numbers end.
  if (kept != rows.sparse.end()) rows.sparse_columns.resize(kept->second);
  rows.sparse.erase(kept, rows.sparse.end());
}

json cell_json(const Rows& rows, std::size_t row, std::size_t column) {
  auto at = cell_index(rows, row, column);
  // A cell the row does not hold reads as null here; cell_dump returns an empty string for it
  // instead, and "null" only for a stored null.
  if (!at) return nullptr;
  return value_of<json>(kind_of(rows.cells[*at]), text_at(rows, *at));
}

std::string cell_dump(const Rows& rows, std::size_t row, std::size_t column) {
  if (cell_kind(rows, row, column) == CellKind::absent) return {};
  return dump(cell_json(rows, row, column));
}

json row_json(const Rows& rows, std::size_t row) { return row_value<json>(rows, row); }

json rows_json(const Rows& rows) { return all_rows<json>(rows); }

ojson rows_ojson(const Rows& rows) { return all_rows<ojson>(rows); }

// Writes the JSON array straight from the buffers, without building a value per cell. Absent cells
// are skipped, as in row_value.
void write_rows_text(std::string& out, const Rows& rows) {
  const std::size_t n = row_count(rows);
  // The answer grows once: its size is the cells' texts, the keys and the punctuation, with a little room for escapes.
  std::vector<std::size_t> key_length(rows.names.size());
  for (std::size_t c = 0; c < rows.names.size(); ++c) key_length[c] = bwjson::string_length(rows.names[c]) + 1;
  // Two brackets for the array, and for each row two braces and a comma.
  std::size_t size = rows.text.size() + 2 + 3 * n;
  for (const auto& [row, text] : rows.loose) size += text.size();
  for (std::size_t r = 0, i = 0; r < n; ++r) {
    const std::uint32_t* columns = sparse_columns(rows, r);
    const std::size_t first = i;
    for (; i < rows.ends[r]; ++i) {
      const CellKind kind = kind_of(rows.cells[i]);
      if (kind == CellKind::absent) continue;
      // Adds the key, a separator, and either the four letters of null or two quotes. Kinds
      // without quotes are slightly overestimated, which only leaves spare room.
      size += key_length[columns ? columns[i - first] : i - first] + 1 + (kind == CellKind::null ? 4 : 2);
    }
  }
  bwjson::reserve_more(out, size + size / 64);

  out += '[';
  for (std::size_t r = 0; r < n; ++r) {
    if (r) out += ',';
    if (const std::string* text = loose_row(rows, r)) {
      out += *text;  // compact JSON text already
      continue;
    }
    out += '{';
    bool any = false;
    const std::size_t first = first_cell(rows, r);
    const std::uint32_t* columns = sparse_columns(rows, r);
    for (std::size_t i = first; i < rows.ends[r]; ++i) {
      const CellKind kind = kind_of(rows.cells[i]);
      if (kind == CellKind::absent) continue;
      if (any) out += ',';
      any = true;
      bwjson::append_string(out, rows.names[columns ? columns[i - first] : i - first]);
      out += ':';
      const std::string_view text = text_at(rows, i);
      switch (kind) {
        case CellKind::string: bwjson::append_string(out, text); break;
        // Number text is copied as it stands, so digits that no double can hold survive.
        case CellKind::number: out += text == "-0" ? std::string_view("0") : text; break;
        case CellKind::boolean_true: out += "true"; break;
        case CellKind::boolean_false: out += "false"; break;
        case CellKind::json: out += text; break;  // compact JSON text already
        default: out += "null";
      }
    }
    out += '}';
  }
  out += ']';
}

// Input that is not an array gives empty rows, not an error; the only failure is a value nested
// too deeply.
std::expected<Rows, std::string> rows_from_json(const json& array) {
  Rows rows;
  if (!array.is_array()) return rows;
  RowBuilder b(rows);
  for (const auto& row : array) {
    b.begin();
    if (!row.is_object()) {
      // Depth is checked before dumping, because dump recurses into nested values.
      if (bwjson::deeper_than(row, bwjson::kMaxDepth)) return std::unexpected(bwjson::too_deep_message());
      b.end();
      // The row is ended first, with no cells, because loose attaches its text to the row that was
      // last ended.
      b.loose(dump(row));
      continue;
    }
    for (const auto& [key, v] : row.items()) {
      const std::size_t c = b.column(key);
      switch (v.type()) {
        case json::value_t::null: b.put(c, CellKind::null, std::string_view()); break;
        case json::value_t::boolean:
          b.put(c, v.get<bool>() ? CellKind::boolean_true : CellKind::boolean_false,
                std::string_view(v.get<bool>() ? "true" : "false"));
          break;
        case json::value_t::string: b.put(c, CellKind::string, std::string_view(v.get_ref<const std::string&>())); break;
        case json::value_t::number_integer: b.put(c, CellKind::number, std::to_string(v.get<std::int64_t>())); break;
        case json::value_t::number_unsigned: b.put(c, CellKind::number, std::to_string(v.get<std::uint64_t>())); break;
        case json::value_t::number_float: {
          const double d = v.get<double>();
          // JSON has no infinity or NaN, so such a value is stored as null.
          if (!std::isfinite(d)) {
            b.put(c, CellKind::null, std::string_view());
            break;
          }
          char buf[64];
          char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
          b.put(c, CellKind::number, std::string_view(buf, static_cast<std::size_t>(end - buf)));
          break;
        }
        default:
          // Arrays and objects inside a cell are kept as compact JSON text, after the same depth
          // check.
          if (bwjson::deeper_than(v, bwjson::kMaxDepth)) return std::unexpected(bwjson::too_deep_message());
          b.put(c, CellKind::json, dump(v));
      }
    }
    b.end();
  }
  return rows;
}

// ---- building ----

RowBuilder::RowBuilder(Rows& rows, std::size_t max_cells) : rows_(rows), max_cells_(max_cells) {
  // Takes over the names already present, so building can continue on rows that have content.
  // There is one slot per name, at the same index.
  for (std::size_t i = 0; i < rows.names.size(); ++i) index_.emplace(rows.names[i], i);
  slots_.resize(rows.names.size());
}

std::size_t RowBuilder::column(std::string_view name) {
  // last_ is one past the highest column set in this row, so rows whose keys follow the known
  // order match here without a lookup.
  if (last_ < rows_.names.size() && rows_.names[last_] == name) return last_;
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  const std::size_t c = rows_.names.size();
  rows_.names.emplace_back(name);
  index_.emplace(std::string(name), c);
  slots_.resize(rows_.names.size());
  return c;
}

void RowBuilder::begin() {
  // The new row number makes all slots of earlier rows stale at once: a slot counts only while its
  // row equals row_, so nothing needs clearing.
  ++row_;
  // base_ marks where this row's text starts; end and drop cut back to it.
  base_ = cursor_ = rows_.text.size();
  last_ = 0;
  present_ = 0;
  ordered_ = true;
}

bool RowBuilder::has(std::size_t column) const { return column < slots_.size() && slots_[column].row == row_; }

// Expects the cell's text to be already appended, from begin_at to the present end of the text,
// and the column to come from column().
void RowBuilder::put(std::size_t column, CellKind kind, std::size_t begin_at) {
  Slot& slot = slots_[column];
  if (column < last_ || begin_at != cursor_) ordered_ = false;  // a column set before is set again, or earlier
  // A column set twice counts once, and its later value replaces the earlier one.
  if (slot.row != row_) ++present_;
  slot = {begin_at, rows_.text.size(), row_, kind};
  cursor_ = rows_.text.size();
  last_ = std::max(last_, column + 1);
}

void RowBuilder::put(std::size_t column, CellKind kind, std::string_view text) {
  const std::size_t at = rows_.text.size();
  rows_.text.append(text);
  put(column, kind, at);
}

// Turns the slots into cell words and closes the row. Returns false, with the row's text removed
// and no cells added, when the cell limit would be passed.
bool RowBuilder::end() {
  const std::size_t width = last_;
  // With 5 present columns, a width of 30 exceeds 18 and stores 5 cells instead of 30; a width of
  // 18 stays dense.
  if (rows_.text.size() != cursor_) ordered_ = false;  // text that no cell took
  // A row with more absent columns than present ones holds only the present ones, so that wide rows with few
  // values (a report leaves null columns out) cost what they hold.
  const bool sparse = width > 2 * present_ + 8;
  // Cells of dropped rows still count, so dropping rows does not win back room under the limit.
  if (rows_.cells.size() + dropped_cells_ + (sparse ? present_ : width) > max_cells_) {
    rows_.text.resize(base_);
    return false;
  }
  // Recorded before the row's cells and end are pushed, while both sizes still give this row's
  // index and the start of its columns.
  if (sparse) rows_.sparse.emplace_back(rows_.ends.size(), rows_.sparse_columns.size());
  // Texts out of column order, or with unclaimed text between them, are rebuilt from a copy.
  // Setting column 1 to "b" and then column 0 to "a" leaves "ba", which becomes "ab".
  if (!ordered_) {
    scratch_.assign(rows_.text, base_);
    rows_.text.resize(base_);
  }
  std::size_t running = base_;
  for (std::size_t c = 0; c < width; ++c) {
    const Slot& s = slots_[c];
    if (s.row != row_) {
      // An absent cell repeats the running end, so it has empty text and the next cell starts
      // correctly.
      if (!sparse) rows_.cells.push_back(word(running, CellKind::absent));
      continue;
    }
    if (ordered_) {
      running = s.end;
    } else {
      // Slot offsets refer to the whole text, but the copy starts at base_.
      rows_.text.append(scratch_, s.begin - base_, s.end - s.begin);
      running = rows_.text.size();
    }
    rows_.cells.push_back(word(running, s.kind));
    if (sparse) rows_.sparse_columns.push_back(static_cast<std::uint32_t>(c));
  }
  rows_.ends.push_back(rows_.cells.size());
  return true;
}

void RowBuilder::loose(std::string text) {
  // Call after end(): the text belongs to the last ended row, and appending in that order keeps
  // the list sorted for loose_row.
  rows_.loose.emplace_back(rows_.ends.empty() ? 0 : rows_.ends.size() - 1, std::move(text));
}

// Undoes the last ended row, with its loose text and sparse columns. Call it at most once per row,
// after an end() that returned true and before the next begin(), because base_ must still be that
// row's text start.
void RowBuilder::drop() {
  if (rows_.ends.empty()) return;
  const std::size_t row = rows_.ends.size() - 1;
  const std::size_t first = first_cell(rows_, row);
  dropped_cells_ += rows_.ends[row] - first;
  ++dropped_rows_;
  if (!rows_.loose.empty() && rows_.loose.back().first == row) rows_.loose.pop_back();
  if (!rows_.sparse.empty() && rows_.sparse.back().first == row) {
    // The entry's start offset is needed for this cut, so the entry is popped afterwards.
    rows_.sparse_columns.resize(rows_.sparse.back().second);
    rows_.sparse.pop_back();
  }
  rows_.cells.resize(first);
  rows_.ends.pop_back();
  rows_.text.resize(base_);
}

}  // namespace query

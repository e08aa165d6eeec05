// The ORDS answer reader: the exact JSON walker reads the text once, in document order, and the rows of a result set
// go into the SqlResult straight from its tokens, without an intermediate value.
#include <simdjson.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "clients/atp_client.hpp"
#include "json/exact_walker.hpp"
#include "records/column_names.hpp"

namespace atp_client {

using bwjson::json;

namespace {

using namespace bwjson::exact;

// The walker with the rows of a result set read into a table; repeated keys are named as result columns are.
class RowWalker : public Walker {
 public:
  explicit RowWalker(std::string_view text) : Walker(text, query::unique_column_names) {}

  // One row of a result set into the table: an object's members become its cells, any other value a row that is
  // not an object.
  bool row(od::value v, query::RowBuilder& b, query::Rows& rows, int depth) {
    const char* at = v.raw_json_token().data();
    od::json_type type;
    if (auto err = v.type().get(type)) return fail(err, at);
    b.begin();
    if (type != od::json_type::object) {
      json value;
      if (!this->value<true>(v, &value, depth)) return false;
      if (!end_row(b, rows)) return fail("too many different keys in the rows", at);
      b.loose(value.dump(-1, ' ', false, json::error_handler_t::replace));
      return true;
    }
    od::object object;
    if (auto err = v.get_object().get(object)) return fail(err, at);
    if (!within_depth(depth + 1, at)) return false;
    repeats_.clear();
    for (auto field_result : object) {
      od::field field;
      if (auto err = std::move(field_result).get(field)) return fail(err, at);
      key_.clear();
      if (!key_text(field, key_)) return false;
      const std::size_t c = b.column(key_);
      query::CellKind kind{};
      if (b.has(c)) {
        // A repeated key: its value is named once the row's keys are all known.
        repeats_.push_back({key_, {}, {}});
        if (!cell(field.value(), repeats_.back().text, kind, depth + 1)) return false;
        repeats_.back().kind = kind;
      } else {
        const std::size_t begin = rows.text.size();
        if (!cell(field.value(), rows.text, kind, depth + 1)) return false;
        b.put(c, kind, begin);
      }
    }
    if (!closed(v.current_location(), '}', at)) return false;
    if (!repeats_.empty()) {
      // Later values of a repeated key get the names result columns get: id, id_1, id_2 ...
      std::vector<std::string> keys;
      for (std::size_t c = 0; c < rows.names.size(); ++c)
        if (b.has(c)) keys.push_back(rows.names[c]);
      query::ColumnNamer namer(keys);
      for (const auto& k : keys) namer.add(k);
      for (auto& r : repeats_) {
        const std::string name = namer.add(r.key);
        b.put(b.column(name), r.kind, r.text);
      }
    }
    if (!end_row(b, rows)) return fail("too many different keys in the rows", at);
    return true;
  }

  // Ends a row, within the table's bound counted as if every row held every column: a result becomes one cell per
  // column in every row, and rows that keep bringing new keys would make that grow with the square of the answer.
  static bool end_row(query::RowBuilder& b, const query::Rows& rows) {
    if (!b.end()) return false;
    return b.rows_ended() <= b.max_cells() / std::max<std::size_t>(rows.names.size(), 1);
  }

  // A member's value as a cell: its text appended to `out`.
  bool cell(od::value v, std::string& out, query::CellKind& kind, int depth) {
    const char* at = v.raw_json_token().data();
    od::json_type type;
    if (auto err = v.type().get(type)) return fail(err, at);
    if (type == od::json_type::object || type == od::json_type::array) {
      json value;
      if (!this->value<true>(v, &value, depth)) return false;
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
      kind = query::CellKind::json;
      return true;
    }
    std::string_view token = v.raw_json_token();
    if (type == od::json_type::string) {
      od::raw_json_string raw;
      if (auto err = v.get_raw_json_string().get(raw)) return fail(err, at);
      kind = query::CellKind::string;
      return string_text(token, out);
    }
    std::string_view t = trim_space_end(token);
    if (t.empty()) return fail("missing value", token.data());
    switch (t.front()) {
      case 't':
        if (t != "true") return fail("invalid literal", t.data());
        kind = query::CellKind::boolean_true;
        out += t;
        return true;
      case 'f':
        if (t != "false") return fail("invalid literal", t.data());
        kind = query::CellKind::boolean_false;
        out += t;
        return true;
      case 'n':
        if (t != "null") return fail("invalid literal", t.data());
        kind = query::CellKind::null;
        return true;
      default:
        if (!number<false>(t, nullptr)) return false;
        kind = query::CellKind::number;
        out += t;
        return true;
    }
  }

 private:
  struct Repeat {
    std::string key;
    std::string text;
    query::CellKind kind{};
  };

  std::string key_;
  std::vector<Repeat> repeats_;
};

std::expected<SqlResult, std::string> read_result_padded(std::string_view text, std::size_t capacity,
                                                         std::size_t keep_rows) {
  SqlResult r;
  RowWalker w(text);
  // Rows with ever new keys are bounded by the answer's size (a real answer has far fewer cells than bytes).
  query::RowBuilder rows(r.rows, text.size() + 65536);
  const char* first_row = nullptr;
  std::optional<std::string> error_message, error_code;
  bool result_set = false;  // the first item has a resultSet object

  auto read_result_set = [&](od::value v, int depth) {
    return first_fields(w, v, depth, [&](const std::string& key, od::value field, int d) {
      if (key == "metadata" && is_type(field, od::json_type::array))
        return elements(w, field, d, [&](od::value entry, std::size_t, int ed) {
          json meta;
          if (!w.value<true>(entry, &meta, ed)) return false;
          r.column_meta.push_back(column_meta(meta));
          return true;
        });
      if (key == "items" && is_type(field, od::json_type::array))
        return elements(w, field, d, [&](od::value row, std::size_t index, int rd) {
          const char* here = row.raw_json_token().data();
          if (index == 0) first_row = here;
          if (index < keep_rows)
            query::grow_for(r.rows, static_cast<double>(here - first_row),
                            static_cast<double>(text.data() + text.size() - first_row));
          if (!w.row(row, rows, r.rows, rd)) return false;
          if (index >= keep_rows) rows.drop();
          return true;
        });
      if (key == "hasMore" && is_type(field, od::json_type::boolean)) {
        bool more = false;
        if (auto err = field.get_bool().get(more)) return w.fail(err, field.raw_json_token().data());
        r.has_more = more;
        return true;
      }
      return w.value<false>(field, nullptr, d);
    });
  };
  auto read_first_item = [&](od::value v, int depth) {
    return first_fields(w, v, depth, [&](const std::string& key, od::value field, int d) {
      if (key == "errorMessage" || key == "errorCode") {
        // Read as the general reader reads it: a number it keeps as text counts as a string too.
        json value;
        if (!w.value<true>(field, &value, d)) return false;
        if (value.is_string()) (key == "errorMessage" ? error_message : error_code) = value.get<std::string>();
        return true;
      }
      if (key == "resultSet" && is_type(field, od::json_type::object)) {
        result_set = true;
        return read_result_set(field, d);
      }
      return w.value<false>(field, nullptr, d);
    });
  };

  auto done = walk_document(w, text, capacity, nullptr, [&](od::value root) {
    if (!is_type(root, od::json_type::object)) return w.value<false>(root, nullptr, 0);
    return first_fields(w, root, 0, [&](const std::string& key, od::value field, int d) {
      if (key == "items" && is_type(field, od::json_type::array))
        return elements(w, field, d, [&](od::value item, std::size_t index, int id) {
          if (index == 0 && is_type(item, od::json_type::object)) return read_first_item(item, id);
          return w.value<false>(item, nullptr, id);
        });
      return w.value<false>(field, nullptr, d);
    });
  });
  if (!done) return std::unexpected(done.error());
  if (error_message) {
    SqlResult refused;
    refused.error = error_code.value_or("?") + ": " + *error_message;
    return refused;
  }
  if (!result_set) return SqlResult{};
  // The same bound for the described columns: the result holds every one of them in every row.
  if (rows.rows_ended() > rows.max_cells() / std::max<std::size_t>(r.column_meta.size(), 1))
    return std::unexpected(std::string("too many columns in the result set for its rows"));
  r.dropped_rows = rows.rows_ended() - query::row_count(r.rows);
  for (const auto& m : r.column_meta) r.columns.push_back(m.name);
  return r;
}

}  // namespace

std::expected<json, std::string> read_answer(std::string_view text) {
  return bwjson::read_exact(text, query::unique_column_names);
}

std::expected<SqlResult, std::string> read_result(std::string_view text) {
  text = without_bom(text);
  simdjson::padded_string padded(text);
  return read_result_padded(padded, padded.size() + simdjson::SIMDJSON_PADDING,
                            std::numeric_limits<std::size_t>::max());
}

std::expected<SqlResult, std::string> read_result(std::string& text, std::size_t keep_rows) {
  // The reader may look up to its padding past the end: room is made once, and the text is read where it lies.
  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  std::string_view view = without_bom(text);
  return read_result_padded(view, view.size() + (text.capacity() - text.size()), keep_rows);
}

}  // namespace atp_client

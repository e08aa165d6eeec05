// The ORDS answer reader: simdjson's on-demand parser walks the text once, in document order, and the values are
// built straight from its tokens. Numbers are classified from their own text, strings are copied (or unescaped)
// straight into their final place, and the rows of a result set go into the SqlResult without an intermediate value.
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clients/atp_client.hpp"
#include "common/text.hpp"
#include "records/column_names.hpp"

namespace atp_client {

using bwjson::json;

namespace {

namespace od = simdjson::ondemand;

// Deeper nesting is refused: the walk is recursive and an answer's own depth is a handful of levels.
constexpr int kMaxDepth = 1000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_end(std::string_view t) {
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

class Walker {
 public:
  explicit Walker(const char* base) : base_(base) {}

  const std::string& error() const { return error_; }

  bool fail(std::string_view why, const char* at) {
    if (error_.empty()) error_ = fmt::format("{} at byte {}", why, at ? at - base_ : 0);
    return false;
  }
  bool fail(simdjson::error_code code, const char* at) { return fail(simdjson::error_message(code), at); }

  // The text of a string token (its quotes included, blanks after it allowed), unescaped onto the end of `out`.
  bool string_text(std::string_view token, std::string& out) {
    token = trim_end(token);
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return fail("malformed string", token.data());
    return unescape(token.substr(1, token.size() - 2), out);
  }

  // A key's text as it stands between its quotes, unescaped onto the end of `out`.
  bool key_text(od::field& field, std::string& out) {
    const char* p = field.key().raw();
    const char* q = p;
    for (;;) {
      q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
      if (!q) return fail("unterminated key", p);
      // A quote preceded by an odd run of backslashes is escaped.
      std::size_t slashes = 0;
      for (const char* s = q; s > p && s[-1] == '\\'; --s) ++slashes;
      if (slashes % 2 == 0) break;
      ++q;
    }
    return unescape(std::string_view(p, static_cast<std::size_t>(q - p)), out);
  }

  void set_end(const char* end) { end_ = end; }

  // After a container's last member: the reader stands just past its closing bracket, which must be `closer`. The
  // on-demand reader itself does not match brackets (an array closed by "}" may pass it).
  bool closed(simdjson::simdjson_result<const char*> &&location, char closer, const char* at) {
    const char* p = nullptr;
    if (std::move(location).get(p)) p = end_;
    while (p > base_ && is_space(p[-1])) --p;
    if (p == base_ || p[-1] != closer) return fail("mismatched brackets", at);
    return true;
  }

  // A value built from the walk (Build) or only checked (!Build).
  template <bool Build>
  bool value(od::value v, json* out, int depth) {
    const char* at = v.raw_json_token().data();
    od::json_type type;
    if (auto err = v.type().get(type)) return fail(err, at);
    switch (type) {
      case od::json_type::object: {
        od::object object;
        if (auto err = v.get_object().get(object)) return fail(err, at);
        return this->object<Build>(object, out, depth + 1, at) && closed(v.current_location(), '}', at);
      }
      case od::json_type::array: {
        od::array array;
        if (auto err = v.get_array().get(array)) return fail(err, at);
        return this->array<Build>(array, out, depth + 1, at) && closed(v.current_location(), ']', at);
      }
      case od::json_type::string: {
        // Taken as a value here: left untaken, a string followed by ':' passes the on-demand reader as a key.
        std::string_view token = v.raw_json_token();
        od::raw_json_string raw;
        if (auto err = v.get_raw_json_string().get(raw)) return fail(err, at);
        return scalar<Build>(token, out);
      }
      default: return scalar<Build>(v.raw_json_token(), out);
    }
  }

  template <bool Build>
  bool object(od::object& object, json* out, int depth, const char* at) {
    if (depth > kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth), at);
    json::object_t* fields = nullptr;
    if constexpr (Build) {
      *out = json::object();
      fields = &out->get_ref<json::object_t&>();
    }
    std::vector<std::pair<std::string, json>> repeats;  // later values of keys seen before, in order
    std::string key;
    json::object_t::iterator hint{};
    if constexpr (Build) hint = fields->end();
    for (auto field_result : object) {
      od::field field;
      if (auto err = std::move(field_result).get(field)) return fail(err, at);
      key.clear();
      if (!key_text(field, key)) return false;
      if constexpr (Build) {
        // The value is built in its place: in the object, or among the repeats when its key was seen before.
        // Keys mostly come in an order that sorts after the key before: the place after it is tried first.
        const std::size_t before = fields->size();
        auto it = fields->try_emplace(hint, key);
        json* slot = &it->second;
        hint = std::next(it);
        if (fields->size() == before) {
          repeats.emplace_back(key, json());
          slot = &repeats.back().second;
        }
        if (!value<true>(field.value(), slot, depth)) return false;
      } else {
        if (!value<false>(field.value(), nullptr, depth)) return false;
      }
    }
    if constexpr (Build) {
      if (!repeats.empty()) {
        // Later values of a repeated key get the names result columns get: id, id_1, id_2 ...
        std::vector<std::string> keys;
        keys.reserve(fields->size());
        for (const auto& [k, v] : *fields) keys.push_back(k);
        query::ColumnNamer namer(keys);
        for (const auto& k : keys) namer.add(k);
        for (auto& [k, v] : repeats) (*fields)[namer.add(k)] = std::move(v);
      }
    }
    return true;
  }

  template <bool Build>
  bool array(od::array& array, json* out, int depth, const char* at) {
    if (depth > kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth), at);
    json::array_t* elements = nullptr;
    if constexpr (Build) {
      *out = json::array();
      elements = &out->get_ref<json::array_t&>();
    }
    for (auto element_result : array) {
      od::value element;
      if (auto err = std::move(element_result).get(element)) return fail(err, at);
      if constexpr (Build) {
        elements->emplace_back();
        if (!value<true>(element, &elements->back(), depth)) return false;
      } else {
        if (!value<false>(element, nullptr, depth)) return false;
      }
    }
    return true;
  }

  // A string, number or literal from its raw token (blanks after it allowed).
  template <bool Build>
  bool scalar(std::string_view token, json* out) {
    std::string_view t = trim_end(token);
    if (t.empty()) return fail("missing value", token.data());
    switch (t.front()) {
      case '"': {
        std::string s;
        if (!string_text(t, s)) return false;
        if constexpr (Build) *out = std::move(s);
        return true;
      }
      case 't':
        if (t != "true") return fail("invalid literal", t.data());
        if constexpr (Build) *out = true;
        return true;
      case 'f':
        if (t != "false") return fail("invalid literal", t.data());
        if constexpr (Build) *out = false;
        return true;
      case 'n':
        if (t != "null") return fail("invalid literal", t.data());
        if constexpr (Build) *out = nullptr;
        return true;
      default: return number<Build>(t, out);
    }
  }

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
    if (depth + 1 > kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth), at);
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
    std::string_view t = trim_end(token);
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
  // Strict JSON number syntax; integers that fit 64 bits are kept as integers (unsigned when not negative), any
  // other number as a double when the double's shortest text is the answer's text, else as that text.
  template <bool Build>
  bool number(std::string_view t, json* out) {
    const char* p = t.data();
    const char* e = p + t.size();
    const char* i = p;
    const bool negative = *i == '-';
    if (negative) ++i;
    auto digit = [&](const char* c) { return c < e && *c >= '0' && *c <= '9'; };
    if (i < e && *i == '0') ++i;
    else if (digit(i)) while (digit(i)) ++i;
    else return fail("invalid number", p);
    bool integral = true;
    if (i < e && *i == '.') {
      ++i;
      if (!digit(i)) return fail("invalid number", p);
      while (digit(i)) ++i;
      integral = false;
    }
    if (i < e && (*i == 'e' || *i == 'E')) {
      ++i;
      if (i < e && (*i == '+' || *i == '-')) ++i;
      if (!digit(i)) return fail("invalid number", p);
      while (digit(i)) ++i;
      integral = false;
    }
    if (i != e) return fail("invalid number", p);
    // The digits: how many are significant, and the power of ten of the first of them.
    std::size_t digits = 0;
    long long order = 0;
    bool point = false;
    long long leading_fraction_zeros = 0, integer_digits = 0;
    const char* c = negative ? p + 1 : p;
    for (; c < e && *c != 'e' && *c != 'E'; ++c) {
      if (*c == '.') {
        point = true;
        continue;
      }
      if (digits == 0 && *c == '0') {
        if (point) ++leading_fraction_zeros;
        continue;
      }
      ++digits;
      if (!point) ++integer_digits;
    }
    if (digits > 0) {
      long long exponent = 0;
      if (c < e) {
        ++c;
        const bool minus = *c == '-';
        if (*c == '+' || *c == '-') ++c;
        for (; c < e; ++c) exponent = std::min(exponent * 10 + (*c - '0'), 1000000000LL);
        if (minus) exponent = -exponent;
      }
      order = (integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1)) + exponent;
      // Beyond a double's range the general reader refuses the number; near it, the double decides.
      if (order >= 308) {
        double d = 0;
        auto r = std::from_chars(p, e, d);
        if (order > 308 || r.ec == std::errc::result_out_of_range || !std::isfinite(d))
          return fail("number overflow", p);
      }
    }
    if constexpr (Build) {
      // The writer prints a double with at most 17 significant digits: a longer text is never a double's own text,
      // and stays text without being parsed.
      if (digits > (integral ? 20u : 17u)) {
        *out = std::string(t);
        return true;
      }
      if (integral) {
        if (negative) {
          std::int64_t v = 0;
          if (auto r = std::from_chars(p, e, v); r.ec == std::errc() && r.ptr == e) {
            *out = v;
            return true;
          }
        } else {
          std::uint64_t v = 0;
          if (auto r = std::from_chars(p, e, v); r.ec == std::errc() && r.ptr == e) {
            *out = v;
            return true;
          }
        }
      }
      double d = 0;
      auto r = std::from_chars(p, e, d);
      if (r.ec == std::errc() && r.ptr == e && std::isfinite(d)) {
        char buf[64];
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
        if (std::string_view(buf, static_cast<std::size_t>(end - buf)) == t) {
          *out = d;
          return true;
        }
      }
      *out = std::string(t);
    }
    return true;
  }

  bool unescape(std::string_view raw, std::string& out) {
    const char* p = raw.data();
    const char* e = p + raw.size();
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', raw.size()));
    if (!slash) {
      out.append(p, raw.size());
      return true;
    }
    out.reserve(out.size() + raw.size());
    out.append(p, static_cast<std::size_t>(slash - p));
    p = slash;
    while (p < e) {
      if (*p != '\\') {
        const char* next = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(e - p)));
        if (!next) next = e;
        out.append(p, static_cast<std::size_t>(next - p));
        p = next;
        continue;
      }
      if (p + 1 >= e) return fail("invalid escape", p);
      char c = p[1];
      p += 2;
      switch (c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(p, e, cp)) return false;
          p += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (e - p < 6 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, e, low) || low < 0xDC00 || low > 0xDFFF)
              return fail("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF", p);
            p += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF", p);
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return fail("invalid escape", p - 2);
      }
    }
    return true;
  }

  bool hex4(const char* p, const char* e, std::uint32_t& cp) {
    if (e - p < 4) return fail("invalid \\u escape", p);
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int h = text::hex_digit(p[k]);
      if (h < 0) return fail("invalid \\u escape", p);
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  struct Repeat {
    std::string key;
    std::string text;
    query::CellKind kind{};
  };

  const char* base_;
  const char* end_ = nullptr;
  std::string error_;
  std::string key_;
  std::vector<Repeat> repeats_;
};

// The text with its UTF-8 byte order mark left out, as the general reader skips it.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// Walks the whole document; `root` is handed the root object or array, scalars are only read (or checked).
template <class Root>
std::expected<void, std::string> walk_document(std::string_view text, std::size_t capacity, json* scalar_out,
                                               Root&& root) {
  od::parser parser;
  od::document doc;
  Walker w(text.data());
  w.set_end(text.data() + text.size());
  if (auto err = parser.iterate(text, capacity).get(doc)) {
    w.fail(err, text.data());
    return std::unexpected(w.error());
  }
  od::json_type type;
  if (auto err = doc.type().get(type)) {
    w.fail(err, text.data());
    return std::unexpected(w.error());
  }
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value v;
    if (auto err = doc.get_value().get(v)) {
      w.fail(err, text.data());
      return std::unexpected(w.error());
    }
    if (!root(w, v)) return std::unexpected(w.error());
    // Past the end of the document there is no location: anything else is text after the value.
    const char* at = nullptr;
    if (!doc.current_location().get(at)) {
      w.fail("unexpected text after the value", at);
      return std::unexpected(w.error());
    }
    return {};
  }
  std::string_view token;
  if (auto err = doc.raw_json_token().get(token)) {
    w.fail(err, text.data());
    return std::unexpected(w.error());
  }
  // A scalar document: the token (and the blanks after it) must run to the end of the text.
  if (token.data() + token.size() != text.data() + text.size()) {
    w.fail("unexpected text after the value", token.data() + token.size());
    return std::unexpected(w.error());
  }
  bool ok = scalar_out ? w.scalar<true>(token, scalar_out) : w.scalar<false>(token, nullptr);
  if (!ok) return std::unexpected(w.error());
  return {};
}

// Calls `each(key, value)` for the first value of every key; the values of repeated keys are only checked.
template <class Each>
bool first_fields(Walker& w, od::value v, int depth, Each&& each) {
  const char* at = v.raw_json_token().data();
  od::object object;
  if (auto err = v.get_object().get(object)) return w.fail(err, at);
  if (depth + 1 > kMaxDepth) return w.fail(fmt::format("nesting deeper than {} levels", kMaxDepth), at);
  std::vector<std::string> seen;
  std::string key;
  for (auto field_result : object) {
    od::field field;
    if (auto err = std::move(field_result).get(field)) return w.fail(err, at);
    key.clear();
    if (!w.key_text(field, key)) return false;
    bool first = std::find(seen.begin(), seen.end(), key) == seen.end();
    if (first) seen.push_back(key);
    if (!(first ? each(key, field.value(), depth + 1) : w.value<false>(field.value(), nullptr, depth + 1)))
      return false;
  }
  return w.closed(v.current_location(), '}', at);
}

bool is_type(od::value& v, od::json_type want) {
  od::json_type type;
  return !v.type().get(type) && type == want;
}

// Calls `each(element, index)` for every element of an array value.
template <class Each>
bool elements(Walker& w, od::value v, int depth, Each&& each) {
  const char* at = v.raw_json_token().data();
  od::array array;
  if (auto err = v.get_array().get(array)) return w.fail(err, at);
  if (depth + 1 > kMaxDepth) return w.fail(fmt::format("nesting deeper than {} levels", kMaxDepth), at);
  std::size_t index = 0;
  for (auto element_result : array) {
    od::value element;
    if (auto err = std::move(element_result).get(element)) return w.fail(err, at);
    if (!each(element, index++, depth + 1)) return false;
  }
  return w.closed(v.current_location(), ']', at);
}

std::expected<SqlResult, std::string> read_result_padded(std::string_view text, std::size_t capacity,
                                                         std::size_t keep_rows) {
  SqlResult r;
  // Rows with ever new keys are bounded by the answer's size (a real answer has far fewer cells than bytes).
  query::RowBuilder rows(r.rows, text.size() + 65536);
  const char* first_row = nullptr;
  std::optional<std::string> error_message, error_code;
  bool result_set = false;  // the first item has a resultSet object

  auto read_result_set = [&](Walker& w, od::value v, int depth) {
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
  auto read_first_item = [&](Walker& w, od::value v, int depth) {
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
        return read_result_set(w, field, d);
      }
      return w.value<false>(field, nullptr, d);
    });
  };

  auto done = walk_document(text, capacity, nullptr, [&](Walker& w, od::value root) {
    if (!is_type(root, od::json_type::object)) return w.value<false>(root, nullptr, 0);
    return first_fields(w, root, 0, [&](const std::string& key, od::value field, int d) {
      if (key == "items" && is_type(field, od::json_type::array))
        return elements(w, field, d, [&](od::value item, std::size_t index, int id) {
          if (index == 0 && is_type(item, od::json_type::object)) return read_first_item(w, item, id);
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
  text = without_bom(text);
  simdjson::padded_string padded(text);
  json root;
  auto done = walk_document(padded, padded.size() + simdjson::SIMDJSON_PADDING, &root,
                            [&](Walker& w, od::value v) { return w.value<true>(v, &root, 0); });
  if (!done) return std::unexpected(done.error());
  return root;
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

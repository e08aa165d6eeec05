// A JSON reader that never rounds a number, walking the text once with simdjson's on-demand parser in document
// order. Numbers are classified from their own text, strings are copied (or unescaped) straight into their place,
// and readers of one kind of document build on the walker, taking from the walk only what they keep.
//
//   exact::Walker w(text, unique_names);
//   auto done = exact::walk_document(w, text, capacity, nullptr, [&](exact::od::value root) { ... });
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "json/codec.hpp"

namespace bwjson {

namespace exact {

// The names a list of names gets with no two alike, in order, the first use of a name keeping it: the later values
// of a key an object repeats go under the names it gives them.
using UniqueNames = std::vector<std::string> (*)(const std::vector<std::string>& names);

}  // namespace exact

// One JSON document read into a value. Unlike the general reader it never rounds a number: a number that a double
// cannot hold exactly (20-digit integers, long fractions) is kept as a string of its digits. A key repeated within
// an object keeps every value: the later ones go under the names `unique_names` gives them. A UTF-8 byte order
// mark is skipped. Errors name the byte they were found at.
std::expected<json, std::string> read_exact(std::string_view text, exact::UniqueNames unique_names);

namespace exact {

namespace od = simdjson::ondemand;

// Deeper nesting is refused: the walk is recursive.
inline constexpr int kMaxWalkDepth = 1000;

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string_view trim_space_end(std::string_view t) {
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

class Walker {
 public:
  // `text` is the whole document the walk reads.
  Walker(std::string_view text, UniqueNames unique_names)
      : base_(text.data()), end_(text.data() + text.size()), unique_names_(unique_names) {}

  const std::string& error() const { return error_; }

  bool fail(std::string_view why, const char* at) {
    if (error_.empty()) error_ = fmt::format("{} at byte {}", why, at ? at - base_ : 0);
    return false;
  }
  bool fail(simdjson::error_code code, const char* at) { return fail(simdjson::error_message(code), at); }

  // A container entered at `depth` within the bound.
  bool within_depth(int depth, const char* at) {
    if (depth > kMaxWalkDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxWalkDepth), at);
    return true;
  }

  // The text of a string token (its quotes included, blanks after it allowed), unescaped onto the end of `out`.
  bool string_text(std::string_view token, std::string& out) {
    token = trim_space_end(token);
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

  // After a container's last member: the reader stands just past its closing bracket, which must be `closer`. The
  // on-demand reader itself does not match brackets (an array closed by "}" may pass it).
  bool closed(simdjson::simdjson_result<const char*>&& location, char closer, const char* at) {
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
    if (!within_depth(depth, at)) return false;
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
        // The object's keys, then the repeated ones: the names given to the latter are where their values go.
        std::vector<std::string> names;
        names.reserve(fields->size() + repeats.size());
        for (const auto& [k, v] : *fields) names.push_back(k);
        const std::size_t first_repeat = names.size();
        for (const auto& [k, v] : repeats) names.push_back(k);
        if (unique_names_) names = unique_names_(names);
        // Without a name for every repeated key, the values stay unnamed rather than misplaced.
        if (names.size() != first_repeat + repeats.size()) return fail("repeated keys left unnamed", at);
        for (std::size_t i = 0; i < repeats.size(); ++i)
          (*fields)[names[first_repeat + i]] = std::move(repeats[i].second);
      }
    }
    return true;
  }

  template <bool Build>
  bool array(od::array& array, json* out, int depth, const char* at) {
    if (!within_depth(depth, at)) return false;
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
    std::string_view t = trim_space_end(token);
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

  // Strict JSON number syntax; integers that fit 64 bits are kept as integers (unsigned when not negative), any
  // other number as a double when the double's shortest text is the number's text, else as that text.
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

 private:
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

  const char* base_;
  const char* end_;
  UniqueNames unique_names_;
  std::string error_;
};

// The text with its UTF-8 byte order mark left out, as the general reader skips it.
inline std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

inline bool is_type(od::value& v, od::json_type want) {
  od::json_type type;
  return !v.type().get(type) && type == want;
}

// Walks the whole of `text` (the walker's text; the reader may look up to `capacity` bytes from its start).
// `root(value)` is handed the root object or array; a scalar root is only read into `scalar_out` (or checked).
template <class Root>
std::expected<void, std::string> walk_document(Walker& w, std::string_view text, std::size_t capacity,
                                               json* scalar_out, Root&& root) {
  od::parser parser;
  od::document doc;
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
    if (!root(v)) return std::unexpected(w.error());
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

// Calls `each(key, value, depth)` for the first value of every key of an object value; the values of repeated keys
// are only checked.
template <class Each>
bool first_fields(Walker& w, od::value v, int depth, Each&& each) {
  const char* at = v.raw_json_token().data();
  od::object object;
  if (auto err = v.get_object().get(object)) return w.fail(err, at);
  if (!w.within_depth(depth + 1, at)) return false;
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

// Calls `each(element, index, depth)` for every element of an array value.
template <class Each>
bool elements(Walker& w, od::value v, int depth, Each&& each) {
  const char* at = v.raw_json_token().data();
  od::array array;
  if (auto err = v.get_array().get(array)) return w.fail(err, at);
  if (!w.within_depth(depth + 1, at)) return false;
  std::size_t index = 0;
  for (auto element_result : array) {
    od::value element;
    if (auto err = std::move(element_result).get(element)) return w.fail(err, at);
    if (!each(element, index++, depth + 1)) return false;
  }
  return w.closed(v.current_location(), ']', at);
}

}  // namespace exact

}  // namespace bwjson

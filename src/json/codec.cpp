#include "json/codec.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "json/parse.hpp"
#include "json/text.hpp"

namespace bwjson {

Trail& trail() {
  thread_local Trail t;
  return t;
}

std::string describe(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + j.dump() + "`";
    case json::value_t::string: return "string " + j.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& j, std::string_view expected) {
  return "invalid type: " + describe(j) + ", expected " + std::string(expected);
}

namespace {
// The same value in the other key order (sorted or as declared), member by member: no text round trip.
template <class To, class From>
To convert(const From& v) {
  using type = typename From::value_t;
  switch (v.type()) {
    case type::object: {
      To out = To::object();
      for (const auto& [k, e] : v.items()) out[k] = convert<To>(e);
      return out;
    }
    case type::array: {
      To out = To::array();
      for (const auto& e : v) out.push_back(convert<To>(e));
      return out;
    }
    case type::null: return nullptr;
    case type::boolean: return v.template get<bool>();
    case type::number_integer: return v.template get<std::int64_t>();
    case type::number_unsigned: return v.template get<std::uint64_t>();
    case type::number_float: return v.template get<double>();
    case type::string: return v.template get<std::string>();
    case type::binary: return To::binary(v.get_binary());
    default: return nullptr;
  }
}
}  // namespace

json sorted(const ojson& v) { return convert<json>(v); }

ojson ordered(const json& v) { return convert<ojson>(v); }

namespace {
// A step down to the member or element that `it` stands at.
struct Frame {
  const ojson* value;
  ojson::const_iterator it;
  std::size_t index;
};

// "tabs[0].title": the place that the innermost frames stand at, keys as they show.
std::string place_of(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    if (f.value->is_array()) {
      out += "[" + std::to_string(f.index) + "]";
      continue;
    }
    if (!out.empty()) out += '.';
    out += replace_invalid_utf8(f.it.key());
  }
  return out;
}

// The place of the first key or string, in the order the text is written, that is not UTF-8: empty for the value
// itself, nothing when there is none. Without recursion, so any depth is walked.
std::optional<std::string> first_ill_formed(const ojson& v) {
  auto bad = [](const ojson& e) { return e.is_string() && !valid_utf8(e.get_ref<const std::string&>()); };
  if (!v.is_structured()) return bad(v) ? std::optional<std::string>(std::string()) : std::nullopt;
  std::vector<Frame> frames{{&v, v.cbegin(), 0}};
  while (!frames.empty()) {
    auto& f = frames.back();
    if (f.it == f.value->cend()) {
      frames.pop_back();
      if (!frames.empty()) ++frames.back().it, ++frames.back().index;
      continue;
    }
    const ojson& e = *f.it;
    if ((f.value->is_object() && !valid_utf8(f.it.key())) || bad(e)) return place_of(frames);
    if (e.is_structured()) {
      frames.push_back({&e, e.cbegin(), 0});
      continue;
    }
    ++f.it, ++f.index;
  }
  return std::nullopt;
}

std::expected<std::string, Error> dump_with(const ojson& v, int indent) {
  try {
    return v.dump(indent, ' ', false, ojson::error_handler_t::strict);
  } catch (const ojson::exception&) {
    // The writer fails only on text that is not UTF-8; its message counts bytes of a text the caller never sees.
    auto at = first_ill_formed(v);
    if (!at || at->empty()) return std::unexpected(std::string("The text is not valid UTF-8."));
    return std::unexpected("The text of `" + *at + "` is not valid UTF-8.");
  }
}

std::string strip_prefix(std::string msg) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> "parse error at line 1, column 2: ..."
  if (!msg.empty() && msg.front() == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}
}  // namespace

std::expected<std::string, Error> dump_pretty(const ojson& v) { return dump_with(v, 2); }
std::expected<std::string, Error> dump_compact(const ojson& v) { return dump_with(v, -1); }

std::optional<std::string> with_lone_surrogates_replaced(std::string_view text) {
  auto code_at = [&](std::size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      int d = text::hex_digit(text[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::optional<std::string> out;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    int code = code_at(i);
    if (code < 0xD800 || code > 0xDFFF) {
      i += code < 0 ? 2 : 6;  // any other escape, "\\" included, is passed over whole
      continue;
    }
    if (code <= 0xDBFF) {
      int low = code_at(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "FFFD");  // the same length, so offsets in messages still fit the text as sent
    i += 6;
  }
  return out;
}

std::expected<json, Error> parse_document(std::string_view text) {
  // The reader below would skip a byte-order mark; a stored document must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value" + line_column(text, 1));
  if (auto at = too_deep_at(text)) return std::unexpected(too_deep_message() + line_column(text, *at + 1));
  // Half of a surrogate pair (JSON.stringify writes one for half an emoji) reads as U+FFFD, as the page's own text
  // encoder writes it; the reader below would refuse the whole document.
  auto repaired = with_lone_surrogates_replaced(text);
  if (repaired) text = *repaired;
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const json::exception& e) {
    return std::unexpected(strip_prefix(e.what()));
  }
  if (auto dup = first_duplicate_key(text))
    return std::unexpected("duplicate field `" + dup->key + "`" + line_column(text, dup->end));
  return doc;
}

std::string too_deep_message() { return "nesting deeper than " + std::to_string(kMaxDepth) + " levels"; }

std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

bool deeper_than(const json& j, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> todo{{&j, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& e : *v) todo.emplace_back(&e, depth + 1);
  }
  return false;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    // ASCII eight bytes at a time.
    for (std::uint64_t word; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080u) break;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace bwjson

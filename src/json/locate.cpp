// Finding places in the text of a well-formed JSON document: the end of a value by its path, and the first
// repeated key. One iterative walk serves both, so deep nesting cannot exhaust the stack.
#include <algorithm>
#include <unordered_set>

#include "common/text.hpp"
#include "json/parse.hpp"
#include "json/text.hpp"

namespace bwjson {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::uint32_t hex4(std::string_view t, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4 && at + k < t.size(); ++k) {
    char c = t[at + k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
  }
  return v;
}

// The string starting at the quote at `pos`, decoded; `pos` ends just past the closing quote.
std::string read_string(std::string_view t, std::size_t& pos) {
  std::string out;
  ++pos;
  while (pos < t.size() && t[pos] != '"') {
    char c = t[pos];
    if (c != '\\') {
      out += c;
      ++pos;
      continue;
    }
    if (pos + 1 >= t.size()) break;
    char e = t[pos + 1];
    pos += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = hex4(t, pos);
        pos += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 6 <= t.size() && t[pos] == '\\' && t[pos + 1] == 'u') {
          std::uint32_t lo = hex4(t, pos + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            pos += 6;
          }
        }
        text::append_utf8(out, cp);
        break;
      }
      default: out += e; break;
    }
  }
  if (pos < t.size()) ++pos;
  return out;
}

void skip_ws(std::string_view t, std::size_t& pos) {
  while (pos < t.size() && is_ws(t[pos])) ++pos;
}

struct Frame {
  bool object;
  std::string key;
  std::size_t index = 0;
  std::unordered_set<std::string> keys;  // seen so far, when looking for a repeated key
};

struct Walk {
  const std::vector<Step>* target = nullptr;  // find the end of this value
  bool find_duplicate = false;

  std::vector<std::size_t> ends;  // per prefix length of the target: end of its first value, or npos
  std::optional<DuplicateKey> duplicate;
  std::string_view scalar_key;  // collect the top-level scalar members of this name
  std::vector<ScalarMember> scalars;

  void scalar_ended(const std::vector<Frame>& frames, std::size_t begin, std::size_t end) {
    if (frames.empty() || !frames.back().object || frames.back().key != scalar_key) return;
    if (frames.size() == 1) scalars.push_back({0, begin, end});
    else if (frames.size() == 2 && !frames[0].object) scalars.push_back({frames[0].index, begin, end});
  }

  void value_ended(const std::vector<Frame>& frames, std::size_t end) {
    if (!target || frames.size() > target->size() || ends[frames.size()] != std::string::npos) return;
    for (std::size_t d = 0; d < frames.size(); ++d) {
      const Step& s = (*target)[d];
      const Frame& f = frames[d];
      if (s.is_index == f.object) return;
      if (s.is_index ? s.index != f.index : s.key != f.key) return;
    }
    ends[frames.size()] = end;
  }

  void run(std::string_view t) {
    if (target) ends.assign(target->size() + 1, std::string::npos);
    std::vector<Frame> frames;
    std::size_t pos = 0;
    enum class Next { value, member_key } next = Next::value;
    while (pos <= t.size()) {
      skip_ws(t, pos);
      if (pos >= t.size()) return;
      if (next == Next::member_key) {
        if (t[pos] != '"') return;
        auto& f = frames.back();
        f.key = read_string(t, pos);
        if (find_duplicate && !f.keys.insert(f.key).second) {
          duplicate = DuplicateKey{f.key, pos};
          return;
        }
        skip_ws(t, pos);
        if (pos < t.size() && t[pos] == ':') ++pos;
        next = Next::value;
        continue;
      }
      // A value starts here.
      char c = t[pos];
      if (c == '{' || c == '[') {
        ++pos;
        frames.push_back(Frame{c == '{', {}, 0, {}});
        skip_ws(t, pos);
        if (pos < t.size() && (t[pos] == '}' || t[pos] == ']')) {
          frames.pop_back();
          ++pos;
        } else {
          next = c == '{' ? Next::member_key : Next::value;
          continue;
        }
      } else if (c == '"') {
        read_string(t, pos);
      } else {
        auto begin = pos;
        while (pos < t.size() && !is_ws(t[pos]) && t[pos] != ',' && t[pos] != ']' && t[pos] != '}') ++pos;
        if (!scalar_key.empty()) scalar_ended(frames, begin, pos);
      }
      value_ended(frames, pos);
      // After a value: a separator, or the end of one or more containers.
      for (;;) {
        if (frames.empty()) return;
        skip_ws(t, pos);
        if (pos >= t.size()) return;
        if (t[pos] == ',') {
          ++pos;
          auto& f = frames.back();
          if (f.object) {
            next = Next::member_key;
          } else {
            ++f.index;
            next = Next::value;
          }
          break;
        }
        ++pos;  // '}' or ']'
        frames.pop_back();
        value_ended(frames, pos);
      }
    }
  }
};

}  // namespace

std::string line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  auto head = text.substr(0, offset);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  auto nl = head.rfind('\n');
  std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::size_t end_of_value(std::string_view text, const std::vector<Step>& path) {
  Walk w;
  w.target = &path;
  w.run(text);
  for (std::size_t d = w.ends.size(); d-- > 0;)
    if (w.ends[d] != std::string::npos) return w.ends[d];
  return text.size();
}

std::vector<ScalarMember> top_scalar_members(std::string_view text, std::string_view key) {
  Walk w;
  w.scalar_key = key;
  w.run(text);
  return std::move(w.scalars);
}

std::optional<DuplicateKey> first_duplicate_key(std::string_view text) {
  Walk w;
  w.find_duplicate = true;
  w.run(text);
  return w.duplicate;
}

namespace {

// Events of the reader that stop at the member sought of the outermost object.
struct MemberFinder {
  std::string_view sought;
  int depth = 0;
  bool at_key = false;
  std::optional<json> found;

  bool value(json v) {
    if (depth != 1) return depth > 0;  // a document that is not an object ends the search
    if (at_key) {
      found = std::move(v);
      return false;
    }
    return true;
  }
  bool open() {
    if (depth == 1 && at_key) return false;  // an object or an array is no value sought here
    ++depth;
    return true;
  }
  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return depth > 0 && open(); }
  bool key(std::string& k) {
    at_key = depth == 1 && k == sought;
    return true;
  }
  bool end_object() { return --depth > 0; }
  bool end_array() { return --depth > 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

std::optional<json> leading_member(std::string_view text, std::string_view key) {
  std::string readable = valid_utf8(text) ? std::string(text) : replace_invalid_utf8(text);
  if (auto repaired = with_lone_surrogates_replaced(readable)) readable = std::move(*repaired);
  MemberFinder finder;
  finder.sought = key;
  // The reader is iterative, so deep nesting before the member costs no stack.
  json::sax_parse(readable, &finder, json::input_format_t::json, false);
  return finder.found;
}

}  // namespace bwjson

/*
 * Reads a one-level JSON object in a single forward pass, giving nullopt for whatever falls
 * outside a narrow subset, such as nesting, escapes, fractions or an empty object. The lambdas
 * share the cursor `i`, each leaving it just past what it accepted.
 */
#include "json/flat.hpp"

namespace bwjson {

const FlatMember* FlatObject::find(std::string_view name) const {
  for (std::size_t k = 0; k < count; ++k)
    if (members[k].name == name) return &members[k];
  return nullptr;
}

std::optional<FlatObject> read_flat_object(std::string_view s) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto at = [&](char c) { return i < s.size() && s[i] == c; };
  auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  auto string = [&]() -> std::optional<std::string_view> {
    if (!at('"')) return std::nullopt;
    auto start = ++i;
    for (; i < s.size() && s[i] != '"'; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
    }
    if (i == s.size()) return std::nullopt;
    // The length is taken before `i` steps over the closing quote, so the quotes stay out of the
    // view.
    return s.substr(start, i++ - start);
  };
  auto scalar = [&] {
    for (std::string_view word : {"true", "false", "null"})
      if (s.substr(i, word.size()) == word) {
        i += word.size();
        return true;
      }
    auto start = i;
    if (at('-')) ++i;
    if (at('0')) {
      ++i;
      if (i - start == 2) return false;  // -0 reads back as 0
    } else {
      auto first = i;
      while (digit()) ++i;
      // Eighteen digits always fit a signed 64-bit integer.
      if (i == first || i - first > 18) return false;
    }
    // Refuses leading zeros too: in `01` the cursor stops after `0` and finds a digit.
    return !digit() && !at('.') && !at('e') && !at('E');
  };

  FlatObject out;
  space();
  if (!at('{')) return std::nullopt;
  ++i;
  space();
  while (true) {
    auto name = string();
    // The capacity test guards the write to `members` below; a repeated name refuses the whole
    // object.
    if (!name || out.count == out.members.size() || out.find(*name)) return std::nullopt;
    space();
    if (!at(':')) return std::nullopt;
    ++i;
    space();
    auto start = i;
    bool is_string = at('"');
    if (is_string ? !string() : !scalar()) return std::nullopt;
    // A string value keeps its quotes here: `"ab"` is stored as four characters.
    out.members[out.count++] = FlatMember{*name, s.substr(start, i - start), is_string};
    space();
    if (at(',')) {
      ++i;
      space();
      continue;
    }
    if (!at('}')) return std::nullopt;
    ++i;
    break;
  }
  space();
  if (i != s.size()) return std::nullopt;
  return out;
}

}  // namespace bwjson

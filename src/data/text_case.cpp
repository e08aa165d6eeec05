/*
 * Trims, changes the case of and compares UTF-8 text. Case mapping takes a short path for pure
 * ASCII and goes through ICU for the rest, while trimming decodes one code point at a time from
 * either end. Malformed input raises no error: mapping returns it unchanged and trimming stops at
 * it.
 */
#include "data/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "json/parse.hpp"

namespace text_case {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The range at the end stops at U+200A, so the zero-width space U+200B is not trimmed.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point that starts at i (nothing for an invalid sequence); len is its byte length.
bool decode_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    len = 1;
    return true;
  }
  // The lead byte gives the length and the top bits of the code point. For C2 A0, len is 2 and cp
  // starts as 2; the loop then makes (2 << 6) | 0x20 = 0xA0, a no-break space.
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
  else return false;
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  return true;
}

// The start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  // `end` must be at least 1. The walk back covers at most four bytes, the longest UTF-8 sequence.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

template <class Ascii, class Map>
void map_into(std::string_view s, std::string& out, Ascii ascii, Map map) {
  // `s` must not view `out`, which is emptied before `s` is read.
  out.clear();
  if (is_ascii(s)) {
    out.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = ascii(s[i]);
    return;
  }
  if (!bwjson::valid_utf8(s)) {
    out.assign(s);
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  map(u);
  u.toUTF8String(out);
}

inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    char32_t cp;
    std::size_t len;
    if (!decode_at(s, b, cp, len) || !is_space(cp)) break;
    b += len;
  }
  while (e > b) {
    std::size_t st = start_before(s, e);
    char32_t cp;
    std::size_t len;
    // The length check rejects a sequence that ends before e, which would leave stray continuation
    // bytes behind it.
    if (!decode_at(s, st, cp, len) || st + len != e || !is_space(cp)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

void upper_into(std::string_view s, std::string& out) {
  // The root locale keeps the result independent of the user's language; Turkish rules, for
  // example, would map "i" differently.
  map_into(s, out, [](char c) { return ascii_upper(c); }, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string upper(std::string_view s) {
  std::string out;
  upper_into(s, out);
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  map_into(s, out, [](char c) { return ascii_lower(c); }, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
  return out;
}

// Only A to Z are folded; other bytes must be identical, so "É" and "é" differ.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace text_case

/*
 * Trims, lower-cases and counts UTF-8 text, each function working alone and returning a fresh
 * result or a view into its argument.
 */
#include "connections/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace connections {

namespace {

// U8_NEXT and U8_PREV give a negative value for ill-formed bytes, so such bytes are not white and
// stop the trimming.
bool white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (!white(c)) break;
    begin = i;
  }
  int32_t end = n;
  // All-white text has begin equal to n by now, so the result is empty.
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (!white(c)) break;
    end = i;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes (10xxxxxx) are skipped: "é", bytes C3 A9, counts once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace connections

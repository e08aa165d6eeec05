// UTF-8 text helpers: decoding and encoding, white space by Unicode's White_Space property, full case mappings,
// lossy conversion of bytes, and the quoted form of a text in messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The words separated by ", ".
template <class Range>
std::string joined(const Range& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// Decodes the code point that starts at i and moves i past it. An ill-formed sequence reads as U+FFFD and i moves
// past its longest well-formed prefix (at least one byte). i must be below s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);
// The value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);
std::string utf8_of(char32_t c);

// Unicode's White_Space property.
bool is_white_space(char32_t c);
// Whether a character shows nothing of its own: a control, a format character (a zero-width space, a byte-order
// mark) or another default-ignorable code point (variation selectors, Hangul fillers, tags).
bool is_invisible(char32_t c);

// The text without White_Space characters at either end, or at its end only (ill-formed UTF-8 is not white space).
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode upper- and lower-case mappings, independent of locale, so "ß" upper-cases to "SS". Text that is not
// valid UTF-8 comes back unchanged.
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// upper() into a caller-owned buffer, so a scan over many names allocates nothing for ASCII text.
void upper_into(std::string_view s, std::string& out);

// Whether every byte is ASCII (below 0x80).
bool is_ascii(std::string_view s);
// An ASCII letter mapped to upper or lower case; every other byte kept.
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters mapped to lower or upper case; every other byte kept.
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);
// The text without ASCII white space (space, \t \n \v \f \r) at either end.
std::string_view trim_ascii(std::string_view s);

// ASCII letters compared without regard to case; every other byte must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

// The number of Unicode scalar values in UTF-8 text (bytes that are not continuation bytes).
std::size_t scalar_count(std::string_view s);

// The text without the UTF-8 byte-order marks at its head, which some editors write before a file's text.
std::string_view without_bom(std::string_view s);

// Bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A text as messages show it: between double quotes, with \" \\ \t \r \n \0 escapes, and \u{hex} for characters that
// are not printable (controls, format characters, separators other than the space, unassigned and private-use code
// points) or that extend the grapheme before them (combining marks).
std::string quoted(std::string_view s);

}  // namespace text

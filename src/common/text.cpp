/*
 * Decodes, encodes, trims, case-maps and escapes UTF-8 text. Reading code points, trimming by
 * White_Space, checking validity, lossy conversion and quoting all rest on one decoding step,
 * which returns a length of at least one byte even for bad input, so every loop over it ends. Case
 * mapping takes a byte-by-byte path for ASCII and goes through ICU's UTF-16 strings otherwise. The
 * functions share no state, and the trimming ones return views into the caller's text, which must
 * outlive them.
 */
#include "common/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Step {
  char32_t cp;
  std::size_t len;  // bytes taken: the sequence, or the longest well-formed prefix of an ill-formed one
  bool ok;
};

// One decoding step by the table of well-formed UTF-8 byte sequences (no overlong forms, surrogates or values past
// U+10FFFF).
Step decode_at(std::string_view s, std::size_t i) {
  // Reads s[i] unchecked, so i must be below s.size().
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n;
  char32_t cp;
  // The range allowed for the second byte, narrowed below for four lead bytes: E0 80 would be
  // overlong, ED A0 a surrogate, F0 80 overlong and F4 90 past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) break;
    // Only the second byte has a narrowed range; the later ones take any continuation byte.
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  // A byte that does not fit is not consumed: E2 82 41 gives length 2 here, and the next step
  // reads 41 as "A". ED A0 80 stops at its second byte, so it is read as three ill-formed
  // sequences of one byte each.
  if (k < n) return {kReplacement, k, false};
  return {cp, n, true};
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto st = decode_at(s, i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

// s must not view out's own buffer, since out is cleared before s is read.
template <class Ascii, class Map>
void map_into(std::string_view s, std::string& out, Ascii ascii, Map map) {
  out.clear();
  if (is_ascii(s)) {
    out.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = ascii(s[i]);
    return;
  }
  // ICU would turn ill-formed sequences into U+FFFD, so such text is copied as it is before the
  // conversion can alter it.
  if (!valid(s)) {
    out.assign(s);
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  map(u);
  // toUTF8String appends, so it relies on the clear at the top.
  u.toUTF8String(out);
}

// len is set whatever the answer; trim_end compares it with the end it expects.
bool white_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto st = decode_at(s, i);
  len = st.len;
  return st.ok && is_white_space(st.cp);
}

bool printable(char32_t c) {
  // Tested first because the plain space is itself a U_SPACE_SEPARATOR, which the switch refuses,
  // as it does the no-break space U+00A0.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto st = decode_at(s, i);
  i += st.len;
  return st.cp;
}

// U+20AC takes the three-byte branch: 0x20AC >> 12 is 2, giving E2, then the two groups of six
// bits give 82 and AC. Surrogates and values past U+10FFFF are not checked for, so the caller must
// not pass them.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_invisible(char32_t c) {
  auto u = static_cast<UChar32>(c);
  auto type = u_charType(u);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // The start of the sequence that ends at `end`: back over at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    // The sequence must end exactly at `end`. For a space followed by a stray 80, the walk back
    // lands on the space with length 1, one byte short, so the loop stops and both bytes stay.
    if (!white_at(s, start, len) || start + len != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && white_at(s, begin, len)) begin += len;
  // For text that is all white space begin equals s.size(), which substr accepts, giving an empty
  // view.
  return trim_end(s.substr(begin));
}

void upper_into(std::string_view s, std::string& out) {
  // The root locale keeps the result the same everywhere; under a Turkish locale "i" would become
  // a dotted capital I.
  map_into(s, out, ascii_upper, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string upper(std::string_view s) {
  std::string out;
  upper_into(s, out);
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  map_into(s, out, ascii_lower, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  // Without this return, substr would throw for text that is empty or all white space.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // ASCII case mapping never changes a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view without_bom(std::string_view s) {
  while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess only: a replaced byte grows to the three bytes of U+FFFD, so out may still
  // reallocate.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto st = decode_at(bytes, i);
    if (st.ok) out.append(bytes.substr(i, st.len));
    else out += "\xEF\xBF\xBD";
    i += st.len;
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t from = i;
    char32_t c = next_code_point(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(s.substr(from, i - from));
  }
  out += "\"";
  return out;
}

}  // namespace text

/*
 * Turns file bytes into UTF-8 text and text back into bytes, using the WHATWG labels and
 * encodings. Reading tries strict UTF-8, then a UTF-16 byte order mark, then the detector's guess,
 * which is accepted only if encoding the text again would give the same bytes, and last
 * windows-1252. Writing resolves a label and fails with the first character the encoding cannot
 * hold. The lookup tables are built once on first use and only read afterwards. Because of the
 * round-trip test, a decoder and its encoder have to be changed together.
 */
#include "workspace/text_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <uchardet.h>

#include "common/large_buffer.hpp"
#include "common/text.hpp"
#include "json/parse.hpp"
#include "workspace/multi_byte.hpp"

namespace text_encoding {

namespace {

// ---- the encodings and their labels ----

struct SingleByteIndex {
  const char* name;
  // Position p stands for byte 0x80 + p, so byte 0xE9 is found at 0x69. Bytes below 0x80 are ASCII
  // in these encodings and are not stored.
  std::array<char32_t, 128> code_points;  // bytes 0x80..0xFF; 0 = no mapping
};

// The address of an element serves as the key in forms_of and reverse_index, so callers must pass
// a reference into this array and not a copy.
const SingleByteIndex kSingleByte[] = {
#include "workspace/single_byte_indexes.inc"
};

// Selects the branch in decode_strict and encode_with. A new kind needs a case in both, otherwise
// it falls through to their final nullopt.
enum class Kind { utf8, utf16le, utf16be, single_byte, multi_byte, replacement, user_defined };

// The name is also what callers get back as the canonical name. The codec has meaning only for
// multi_byte and is otherwise just value-initialised.
struct Encoding {
  const char* name;
  Kind kind;
  const char* index = nullptr;  // the index of a single-byte encoding, when it is not the name
  multi_byte::Codec codec{};    // the codec of a multi-byte encoding
};

// Lookups return pointers into this array, which lives as long as the program. A single-byte row
// needs an index of the same name in kSingleByte, or must name one itself, as ISO-8859-8-I does.
const Encoding kEncodings[] = {
    {"UTF-8", Kind::utf8},
    {"IBM866", Kind::single_byte},
    {"ISO-8859-2", Kind::single_byte},
    {"ISO-8859-3", Kind::single_byte},
    {"ISO-8859-4", Kind::single_byte},
    {"ISO-8859-5", Kind::single_byte},
    {"ISO-8859-6", Kind::single_byte},
    {"ISO-8859-7", Kind::single_byte},
    {"ISO-8859-8", Kind::single_byte},
    {"ISO-8859-8-I", Kind::single_byte, "ISO-8859-8"},
    {"ISO-8859-10", Kind::single_byte},
    {"ISO-8859-13", Kind::single_byte},
    {"ISO-8859-14", Kind::single_byte},
    {"ISO-8859-15", Kind::single_byte},
    {"ISO-8859-16", Kind::single_byte},
    {"KOI8-R", Kind::single_byte},
    {"KOI8-U", Kind::single_byte},
    {"macintosh", Kind::single_byte},
    {"windows-874", Kind::single_byte},
    {"windows-1250", Kind::single_byte},
    {"windows-1251", Kind::single_byte},
    {"windows-1252", Kind::single_byte},
    {"windows-1253", Kind::single_byte},
    {"windows-1254", Kind::single_byte},
    {"windows-1255", Kind::single_byte},
    {"windows-1256", Kind::single_byte},
    {"windows-1257", Kind::single_byte},
    {"windows-1258", Kind::single_byte},
    {"x-mac-cyrillic", Kind::single_byte},
    {"GBK", Kind::multi_byte, nullptr, multi_byte::Codec::gbk},
    {"gb18030", Kind::multi_byte, nullptr, multi_byte::Codec::gb18030},
    {"Big5", Kind::multi_byte, nullptr, multi_byte::Codec::big5},
    {"EUC-JP", Kind::multi_byte, nullptr, multi_byte::Codec::euc_jp},
    {"ISO-2022-JP", Kind::multi_byte, nullptr, multi_byte::Codec::iso_2022_jp},
    {"Shift_JIS", Kind::multi_byte, nullptr, multi_byte::Codec::shift_jis},
    {"EUC-KR", Kind::multi_byte, nullptr, multi_byte::Codec::euc_kr},
    {"replacement", Kind::replacement},
    {"UTF-16BE", Kind::utf16be},
    {"UTF-16LE", Kind::utf16le},
    {"x-user-defined", Kind::user_defined},
};

// Labels are written in lower case, because lookups lower the input first and then compare
// exactly. The detector's extra names use the same shape.
struct Label {
  const char* label;
  const char* encoding;
};

// The WHATWG label table.
const Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// These five are the WHATWG's ASCII whitespace; vertical tab is not among them, so std::isspace
// would trim too much.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// An exact, case-sensitive scan for canonical names. It is linear, which matters little as it runs
// only while the label table is built.
const Encoding* by_name(std::string_view name) {
  for (const auto& e : kEncodings)
    if (name == e.name) return &e;
  return nullptr;
}

const Encoding* by_label(std::string_view label) {
  while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
  // Built on the first call; initialisation of a local static is thread-safe, and the map is not
  // changed afterwards. A row naming an encoding absent from kEncodings would store null and look
  // like an unknown label.
  static const auto table = [] {
    std::unordered_map<std::string, const Encoding*> m;
    for (const auto& l : kLabels) m.emplace(l.label, by_name(l.encoding));
    return m;
  }();
  // For example " Latin1\n" is trimmed and lowered to "latin1", which leads to windows-1252.
  auto it = table.find(text::lower_ascii(label));
  return it == table.end() ? nullptr : it->second;
}

// ---- UTF-8 text as code points ----

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte in UTF-8, so the byte count is an upper bound and the
  // vector never has to grow.
  out.reserve(s.size());
  // next_code_point moves i forward itself, which is why the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) out.push_back(text::next_code_point(s, i));
  return out;
}

// ---- UTF-16 ----

std::optional<std::string> decode_utf16(std::string_view b, bool big_endian) {
  // Half a unit at the end is malformed. The even length also lets unit(i) read two bytes for each
  // even i below the size.
  if (b.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(b.size());
  // Assembles the unit from single bytes, so neither alignment nor the machine's byte order
  // matters. Bytes 3D D8 read as little-endian give 0xD83D.
  auto unit = [&](std::size_t i) -> char16_t {
    auto hi = static_cast<unsigned char>(b[i + (big_endian ? 0 : 1)]);
    auto lo = static_cast<unsigned char>(b[i + (big_endian ? 1 : 0)]);
    return static_cast<char16_t>((hi << 8) | lo);
  };
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate at the very end has no partner. A high one without a low one after it, or
      // a low one on its own, is refused too, since UTF-8 cannot carry them.
      if (i + 2 >= b.size()) return std::nullopt;
      char16_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
      // Steps over the low surrogate; the loop's own step covers the high one.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

std::string encode_utf16(std::string_view text, bool big_endian) {
  std::string out;
  // Two bytes for the mark, and at most two bytes of UTF-16 for each byte of UTF-8: ASCII turns 1
  // into 2, while a surrogate pair turns 4 into 4.
  out.reserve(2 + text.size() * 2);
  auto put = [&](char16_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (big_endian) {
      out += hi;
      out += lo;
    } else {
      out += lo;
      out += hi;
    }
  };
  // The mark is always written. decode strips it and recognises UTF-16 by it alone, so a file
  // saved without one would not be read back as UTF-16.
  put(0xFEFF);
  for (char32_t c : code_points(text)) {
    if (c >= 0x10000) {
      // The reverse of the decoder's sum: 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D
      // and whose low ten bits 0x200 give DE00.
      c -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (c >> 10)));
      put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  return out;
}

// ---- single-byte indexes ----

const SingleByteIndex* index_of(const Encoding& e) {
  // Null when no index has this name; the callers then report failure and do not guess.
  std::string_view want = e.index ? e.index : e.name;
  for (const auto& i : kSingleByte)
    if (want == i.name) return &i;
  return nullptr;
}

// Each high byte's UTF-8 form, made once per index.
struct SingleByteForms {
  // Four bytes are enough for the longest UTF-8 sequence. Shorter forms are padded with zeros,
  // which lets the decoder copy a fixed four.
  std::array<std::array<char, 4>, 128> bytes{};
  std::array<unsigned char, 128> size{};  // 0: the byte has no mapping
};

const SingleByteForms& forms_of(const SingleByteIndex& index) {
  static const auto all = [] {
    std::unordered_map<const SingleByteIndex*, SingleByteForms> m;
    for (const auto& i : kSingleByte) {
      auto& f = m[&i];
      for (std::size_t p = 0; p < 128; ++p) {
        // An unmapped byte keeps size 0, which decode_single_byte takes as the sign of malformed
        // input.
        if (i.code_points[p] == 0) continue;
        std::string u = text::utf8_of(i.code_points[p]);
        std::copy(u.begin(), u.end(), f.bytes[p].begin());
        f.size[p] = static_cast<unsigned char>(u.size());
      }
    }
    return m;
  }();
  // at() throws for an index that is not an element of kSingleByte, since the key is its address.
  return all.at(&index);
}

// Works in three steps: builds a table for all 256 byte values, adds up the output length while
// looking for unmapped bytes, then writes the text in one pass.
std::optional<std::string> decode_single_byte(std::string_view b, const SingleByteIndex& index) {
  const auto& forms = forms_of(index);
  // Every byte's UTF-8 form padded to 4 bytes, and its length: each byte is then one 4-byte store, with no branch.
  std::array<std::array<char, 4>, 256> form{};
  std::array<unsigned char, 256> length{};
  for (unsigned c = 0; c < 0x80; ++c) {
    form[c][0] = static_cast<char>(c);
    length[c] = 1;
  }
  for (unsigned c = 0x80; c < 0x100; ++c) {
    form[c] = forms.bytes[c - 0x80];
    length[c] = forms.size[c - 0x80];
  }
  // The text's exact size first, so that it is written once into memory of that size.
  std::size_t size = 0;
  // Collected with an OR and tested after the loop, so the loop itself needs no early exit. The
  // write pass then runs only on input whose bytes all have a form.
  bool unmapped = false;
  for (char ch : b) {
    const unsigned char n = length[static_cast<unsigned char>(ch)];
    size += n;
    unmapped |= n == 0;
  }
  if (unmapped) return std::nullopt;
  std::string out;
  // Each store writes four bytes even when the character needs one, so the last can reach up to
  // three bytes past the text. For 41 E9 in windows-1252 the size is 1 + 2 = 3, and the second
  // store covers offsets 1 to 4.
  large_buffer::reserve_exact(out, size + 4);
  out.resize_and_overwrite(size + 4, [&](char* o, std::size_t) {
    for (char ch : b) {
      const auto byte = static_cast<unsigned char>(ch);
      std::memcpy(o, form[byte].data(), 4);
      o += length[byte];
    }
    // The returned value becomes the string's length, which cuts off the padding left by the last
    // store.
    return size;
  });
  return out;
}

// Gives the byte for a code point, the inverse of an index. ASCII bytes are not entered, so
// callers deal with code points below 0x80 themselves. Where two bytes share a code point, the
// lower byte is kept.
const std::unordered_map<char32_t, unsigned char>& reverse_index(const SingleByteIndex& index) {
  static const auto all = [] {
    std::unordered_map<const SingleByteIndex*, std::unordered_map<char32_t, unsigned char>> m;
    for (const auto& i : kSingleByte) {
      auto& r = m[&i];
      for (std::size_t p = 0; p < 128; ++p)
        if (i.code_points[p] != 0) r.emplace(i.code_points[p], static_cast<unsigned char>(0x80 + p));  // first wins
    }
    return m;
  }();
  return all.at(&index);
}

// ---- one encoding's decoder and encoder ----

// The WHATWG decoder without byte-order-mark handling and without replacement: nothing on malformed input.
std::optional<std::string> decode_strict(std::string_view b, const Encoding& e) {
  switch (e.kind) {
    case Kind::utf8:
      // The text is already in the wanted form, so after the check the bytes are copied as they
      // are. A byte order mark stays in as U+FEFF.
      if (!bwjson::valid_utf8(b)) return std::nullopt;
      return std::string(b);
    case Kind::utf16le: return decode_utf16(b, false);
    case Kind::utf16be: return decode_utf16(b, true);
    case Kind::single_byte: {
      auto index = index_of(e);
      if (!index) return std::nullopt;
      return decode_single_byte(b, *index);
    }
    case Kind::multi_byte: return multi_byte::decode(b, e.codec);
    case Kind::replacement:
      if (!b.empty()) return std::nullopt;  // the replacement decoder reports an error for any input
      return std::string();
    case Kind::user_defined: {
      std::string out;
      for (char ch : b) {
        auto byte = static_cast<unsigned char>(ch);
        // High bytes are shifted into the private use area: 0x80 becomes U+F780 and 0xFF becomes
        // U+F7FF. No byte is refused.
        if (byte < 0x80) out += ch;
        else text::append_utf8(out, 0xF780 + byte - 0x80);
      }
      return out;
    }
  }
  return std::nullopt;
}

// The encoder of the encoding's output encoding (UTF-8 for UTF-16 and replacement): nothing when something is
// unmappable.
std::optional<std::string> encode_with(std::string_view text, const Encoding& e) {
  switch (e.kind) {
    case Kind::utf8:
    case Kind::utf16le:
    case Kind::utf16be:
    // The text is passed through unchanged, without a check that it is valid UTF-8. Real UTF-16
    // output comes from encode_utf16, which encode calls before it gets here.
    case Kind::replacement: return std::string(text);
    case Kind::single_byte: {
      auto index = index_of(e);
      if (!index) return std::nullopt;
      const auto& rev = reverse_index(*index);
      std::string out;
      out.reserve(text.size());
      for (char32_t c : code_points(text)) {
        // ASCII has to be handled before the lookup, because the reverse index holds only what the
        // high bytes map to.
        if (c < 0x80) {
          out += static_cast<char>(c);
          continue;
        }
        auto it = rev.find(c);
        // One unmappable character fails the whole text; no substitute is written. encode later
        // finds out which character it was.
        if (it == rev.end()) return std::nullopt;
        out += static_cast<char>(it->second);
      }
      return out;
    }
    case Kind::multi_byte: return multi_byte::encode(text, e.codec);
    case Kind::user_defined: {
      std::string out;
      for (char32_t c : code_points(text)) {
        if (c < 0x80) out += static_cast<char>(c);
        else if (c >= 0xF780 && c <= 0xF7FF) out += static_cast<char>(c - 0xF780 + 0x80);
        else return std::nullopt;
      }
      return out;
    }
  }
  return std::nullopt;
}

// uchardet's names that are no WHATWG label, and the encodings they mean.
const Label kDetectorNames[] = {
    {"mac-cyrillic", "x-mac-cyrillic"}, {"maccyrillic", "x-mac-cyrillic"}, {"uhc", "EUC-KR"},
    {"cp949", "EUC-KR"},                {"cp866", "IBM866"},               {"mac-roman", "macintosh"},
};

}  // namespace

// Resolves the many spellings to one name, for example "latin1" to "windows-1252". Unknown labels
// give nothing.
std::optional<std::string> canonical_name(std::string_view label) {
  auto e = by_label(label);
  if (!e) return std::nullopt;
  return e->name;
}

std::optional<std::string> detect(std::string_view bytes) {
  uchardet_t ud = uchardet_new();
  if (!ud) return std::nullopt;
  std::optional<std::string> out;
  // The detector wants its calls in this order: data, end of data, then the question. A non-zero
  // result means it failed, and the guess is skipped.
  if (uchardet_handle_data(ud, bytes.data(), bytes.size()) == 0) {
    uchardet_data_end(ud);
    const char* guess = uchardet_get_charset(ud);
    // An empty string is uchardet's way of saying it reached no verdict. The pointer belongs to
    // the detector, so the text is copied before the delete below.
    if (guess && *guess) {
      std::string lower = text::lower_ascii(guess);
      // The WHATWG labels come first and the extra names are tried only when they fail. A guess
      // found in neither leaves the result empty.
      if (auto e = by_label(lower)) out = e->name;
      else
        for (const auto& d : kDetectorNames)
          if (lower == d.label) out = d.encoding;
    }
  }
  uchardet_delete(ud);
  return out;
}

// Returns the text only if encoding it again would reproduce the input byte for byte, so opening
// and saving an untouched file leaves it as it was.
std::optional<std::string> lossless(std::string_view bytes, std::string_view encoding) {
  auto e = by_label(encoding);
  if (!e) return std::nullopt;
  if (e->kind == Kind::single_byte) {
    // Decoding then encoding gives the bytes back exactly when every high byte is mapped, to a code point that no
    // earlier byte of the index has (the encoder takes the first) and that is not ASCII.
    auto index = index_of(*e);
    if (!index) return std::nullopt;
    const auto& rev = reverse_index(*index);
    // One flag per high byte, saying whether it survives the round trip. With the flags the bytes
    // can be checked directly, without encoding the whole text again.
    std::array<bool, 128> round{};
    for (std::size_t p = 0; p < 128; ++p) {
      char32_t c = index->code_points[p];
      // The test for 0x80 excludes both the 0 of an unmapped byte and any ASCII code point, which
      // the encoder would write as a byte below 0x80.
      auto it = c >= 0x80 ? rev.find(c) : rev.end();
      // If bytes 0xA0 and 0xB0 shared a code point, the reverse index would hold 0xA0, and only
      // 0xA0 would pass.
      round[p] = it != rev.end() && it->second == 0x80 + p;
    }
    for (char ch : bytes)
      if (auto byte = static_cast<unsigned char>(ch); byte >= 0x80 && !round[byte - 0x80]) return std::nullopt;
    return decode_single_byte(bytes, *index);
  }
  auto text = decode_strict(bytes, *e);
  if (!text) return std::nullopt;
  // The other kinds have no such shortcut, so the text really is encoded and compared. This
  // catches input where two byte sequences decode to the same character.
  auto again = encode_with(*text, *e);
  if (!again || *again != bytes) return std::nullopt;
  return text;
}

namespace {

// What the detector reads of a large input: the blocks that hold non-ASCII bytes, cut to whole lines where they can
// be, up to a bound. The guess only picks the encoding to try; the round trip decides.
std::string detection_sample(std::string_view bytes) {
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kMax = 64 * 1024;
  if (bytes.size() <= kMax) return std::string(bytes);
  std::string sample;
  // The bound is tested before a block is added, so the sample can exceed kMax by less than one
  // block.
  for (std::size_t off = 0; off < bytes.size() && sample.size() < kMax; off += kBlock) {
    std::string_view block = bytes.substr(off, kBlock);
    // Pure ASCII blocks tell little about which encoding is in use and would only use up the
    // bound.
    if (std::none_of(block.begin(), block.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) continue;
    std::string_view lines = block;
    // A block edge can fall inside a multi-byte character. Starting after a line break avoids a
    // stray half, but only if the break lies within the first 512 bytes; otherwise the block keeps
    // its start. The first block needs no cut.
    if (off > 0)
      if (auto nl = lines.find('\n'); nl != std::string_view::npos && nl < 512) lines.remove_prefix(nl + 1);
    // The same at the other end: at most 511 bytes after the last line break are dropped. The
    // final block ends where the input ends, so it stays whole.
    if (off + kBlock < bytes.size())
      if (auto nl = lines.rfind('\n'); nl != std::string_view::npos && lines.size() - nl <= 512) lines = lines.substr(0, nl + 1);
    sample += lines;
  }
  return sample;
}

}  // namespace

// Valid UTF-8 is moved into the result without a copy, which saves memory on large files. Anything
// else goes through decode and ends up in a new string.
Decoded decode_owned(std::string&& bytes) {
  if (bwjson::valid_utf8(bytes)) return {std::move(bytes), "UTF-8"};
  return decode(std::string_view(bytes));
}

Decoded decode(std::string_view bytes) {
  // Tried first because text in other encodings is seldom valid UTF-8 by chance. Pure ASCII ends
  // here too and is reported as UTF-8.
  if (bwjson::valid_utf8(bytes)) return {std::string(bytes), "UTF-8"};
  auto starts = [&](unsigned char a, unsigned char b) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == a && static_cast<unsigned char>(bytes[1]) == b;
  };
  // FF and FE never occur in valid UTF-8, so the check above cannot have claimed such a file. If
  // the rest is not well-formed UTF-16, control goes on to the detector.
  if (starts(0xFF, 0xFE)) {
    if (auto t = decode_utf16(bytes.substr(2), false)) return {std::move(*t), "UTF-16LE"};
  } else if (starts(0xFE, 0xFF)) {
    if (auto t = decode_utf16(bytes.substr(2), true)) return {std::move(*t), "UTF-16BE"};
  }
  // Only the guess rests on the sample; the round trip runs over all the bytes, so a wrong guess
  // is dropped when it would lose data.
  if (auto guess = detect(detection_sample(bytes)))
    if (auto t = lossless(bytes, *guess)) return {std::move(*t), *guess};
  auto t = lossless(bytes, "windows-1252");
  // Should this last attempt fail as well, the caller gets empty text under the name windows-1252,
  // with no separate error.
  return {t ? std::move(*t) : std::string(), "windows-1252"};
}

std::expected<std::string, EncodeError> encode(std::string_view text, std::string_view name) {
  // The UTF-16 names must be caught here, since encode_with gives UTF-8 for those kinds. The
  // comparison is exact and case-sensitive.
  if (name == "UTF-16LE") return encode_utf16(text, false);
  if (name == "UTF-16BE") return encode_utf16(text, true);
  if (name == "UTF-8") return std::string(text);
  auto e = by_label(name);
  // Carries the name as the caller gave it, whereas Unmappable below carries the canonical one.
  if (!e) return std::unexpected(UnknownLabel{std::string(name)});
  if (auto bytes = encode_with(text, *e)) return std::move(*bytes);
  // Stays U+FFFD if every character can be encoded on its own although the whole text could not.
  char32_t culprit = 0xFFFD;
  std::string one;
  // Runs only after a failure, so the cost of encoding one character at a time does not touch
  // normal saves. For "a€" in ISO-8859-2, "a" passes and U+20AC is reported.
  for (char32_t c : code_points(text)) {
    one.clear();
    text::append_utf8(one, c);
    if (!encode_with(one, *e)) {
      culprit = c;
      break;
    }
  }
  return std::unexpected(Unmappable{e->name, culprit});
}

}  // namespace text_encoding

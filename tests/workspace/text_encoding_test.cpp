/*
 * Checks that bytes become UTF-8 text, and text becomes bytes again, as the WHATWG encodings
 * define it. Most tests walk a table of cases, passing each row to decode, encode, canonical_name
 * or lossless and comparing the result with literal bytes or code points. A property runs through
 * several of them: text that decode returns, encoded under the name decode returned with it, must
 * give back the input bytes. The multi-byte decoders are called directly by codec, while their
 * encoders are reached through te::encode by name. The tests share no state, only the small
 * helpers that print bytes as hex and convert between UTF-8 and code points.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/text.hpp"
#include "workspace/multi_byte.hpp"
#include "workspace/text_encoding.hpp"

namespace {

using namespace std::string_literals;
namespace te = text_encoding;

// Makes raw bytes readable in failure messages: "\xC6\xFC" becomes "C6 FC ". Four chars of buffer
// hold two digits, the space and the terminator. The loop variable is unsigned because a negative
// char would be widened with its sign and print as FFFFFFC6, which the buffer would cut short.
std::string hex(std::string_view b) {
  std::string out;
  char buf[4];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Pins both the name and the text that decode picks. A UTF-16 mark selects UTF-16 only if the rest
// is well formed; otherwise the mark's own bytes are read as windows-1252 letters. The UTF-16 mark
// is dropped from the text, whereas the UTF-8 one is kept.
TEST(TextDecode, ChoosesTheEncoding) {
  struct Case {
    std::string bytes;
    const char* encoding;
    std::string text;
  };
  // Literals are split after some escapes because \x takes as many hex digits as follow, so "\xBF"
  // "caf" written in one piece would swallow the letters. The s suffix keeps embedded zero bytes,
  // where a plain literal would end at the first. In the UTF-16BE row, D83D DE00 is a surrogate
  // pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  const Case cases[] = {
      {"", "UTF-8", ""},
      {"select 1", "UTF-8", "select 1"},
      {"\xEF\xBB\xBF" "caf\xC3\xA9", "UTF-8", "\xEF\xBB\xBF" "caf\xC3\xA9"},  // the mark stays in the text
      {"\xFF\xFE" "a\0\xAC\x20"s, "UTF-16LE", "a\xE2\x82\xAC"},
      {"\xFF\xFE"s, "UTF-16LE", ""},
      {"\xFE\xFF\0a\xD8\x3D\xDE\x00"s, "UTF-16BE", "a\xF0\x9F\x98\x80"},
      {"\xFF\xFE" "a"s, "windows-1252", "\xC3\xBF\xC3\xBE" "a"},        // odd tail: not UTF-16LE
      {"\xFF\xFE\x00\xD8" "a\0"s, "windows-1252", "\xC3\xBF\xC3\xBE\0\xC3\x98" "a\0"s},  // lone surrogate
      {"\x81\x8D\x8F\x90\x9D"s, "windows-1252", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
  };
  for (const auto& c : cases) {
    auto d = te::decode(c.bytes);
    EXPECT_EQ(d.encoding, c.encoding) << hex(c.bytes);
    EXPECT_EQ(d.text, c.text) << hex(c.bytes);
  }
}

// The detector may name any encoding that reads these bytes properly, so the test does not fix the
// name. It asks that the name is not UTF-8, is a known one, gives the right accented letters and
// writes the same bytes back.
TEST(TextDecode, LatinTextGoesThroughTheDetectorsGuess) {
  const std::string cases[] = {"caf\xE9", "r\xE9sum\xE9 na\xEFve \xE0 la carte, \xA3" "5"};
  for (const auto& bytes : cases) {
    auto d = te::decode(bytes);
    EXPECT_NE(d.encoding, "UTF-8");
    EXPECT_TRUE(te::canonical_name(d.encoding)) << d.encoding;  // a WHATWG name
    // Five bytes of UTF-8 cover the first accent in both inputs: "caf" plus the two bytes of é, or
    // "r", é and "su". The first input byte tells which of the two is being checked.
    EXPECT_EQ(d.text.substr(0, 5), bytes[0] == 'c' ? "caf\xC3\xA9" : "r\xC3\xA9su");
    auto back = te::encode(d.text, d.encoding);
    ASSERT_TRUE(back) << d.encoding;
    EXPECT_EQ(*back, bytes);
  }
}

// Whatever the input, the text written back in the encoding it was read in gives the same bytes.
TEST(TextDecode, EveryInputRoundTrips) {
  // Mixes malformed input (a UTF-16 mark with an odd tail, a broken UTF-8 pair) with short text in
  // several legacy encodings. The chosen encoding is not checked here, as only the bytes coming
  // back matter.
  std::vector<std::string> inputs = {
      "\xFF\xFE" "a"s, "\x80\x81\x82\xFF"s, "\xC3\x28"s, "\xE4\xF6\xFC\xDF", "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0",
      "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67",  // Shift_JIS
      "\xC7\xD1\xB1\xB9\xBE\xEE \xC5\xD8\xBD\xBA\xC6\xAE",                  // EUC-KR
      "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4\xCE\xC4\xB1\xBE",                  // GBK
  };
  // The fixed seed gives the same random inputs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::size_t len : {1u, 2u, 3u, 17u, 1000u, 65536u}) {
    std::string s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  for (const auto& bytes : inputs) {
    auto d = te::decode(bytes);
    auto back = te::encode(d.text, d.encoding);
    // ASSERT leaves the test at once, so the next line never reads a missing result. Messages show
    // at most the first 16 bytes, since inputs run up to 65,536.
    ASSERT_TRUE(back) << d.encoding << " " << hex(bytes.substr(0, 16));
    EXPECT_EQ(*back, bytes) << d.encoding << " " << hex(bytes.substr(0, 16));
  }
}

// All rows here must succeed; refusals are in the Failures test below.
TEST(TextEncode, WritesBytesOrRefuses) {
  struct Case {
    std::string text;
    const char* name;
    std::string bytes;
  };
  // The spelling of the name matters for UTF-16: exact "UTF-16LE" writes a mark and 16-bit units,
  // even for empty text, while the label "utf-16le" yields plain UTF-8 bytes. Other labels are
  // resolved first, ignoring case and surrounding white space, so "iso-8859-1" means windows-1252
  // and the euro sign becomes 0x80.
  const Case cases[] = {
      {"", "UTF-16LE", "\xFF\xFE"},
      {"a\xF0\x9F\x98\x80", "UTF-16LE", "\xFF\xFE" "a\0\x3D\xD8\x00\xDE"s},
      {"a", "UTF-16BE", "\xFE\xFF\0a"s},
      {"a\xE2\x82\xAC", "utf-16le", "a\xE2\x82\xAC"},  // another label: UTF-8 bytes
      {"a\xE2\x82\xAC", "unicode", "a\xE2\x82\xAC"},
      {"\xEF\xBB\xBF" "x", "UTF-8", "\xEF\xBB\xBF" "x"},
      {"x", "replacement", "x"},
      {"x", "iso-2022-kr", "x"},
      {"a\xE2\x82\xAC", "iso-8859-1", "a\x80"},
      {"caf\xC3\xA9", " Latin1\t", "caf\xE9"},
      {"\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D", "ascii", "\x81\x8D\x8F\x90\x9D"},
      {"\xC4\x9F", "iso-8859-9", "\xF0"},  // windows-1254
      {"\xC4\x85\xC5\x9B", "ISO-8859-2", "\xB1\xB6"},
      {"\xD1\x9E\xD0\x8E", "koi8-u", "\xAE\xBE"},
      {"\xD6\xBA", "windows-1255", "\xCA"},
      {"\xD0\x81", "x-mac-ukrainian", "\xDD"},
      {"\xEF\x9E\x80" "a", "x-user-defined", "\x80" "a"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "Shift_JIS", "\x93\xFA\x96\x7B"},
      {"\xE6\x97\xA5", "euc-jp", "\xC6\xFC"},
      {"\xE6\x97\xA5", "iso-2022-jp", "\x1B\x24\x42\x46\x7C\x1B\x28\x42"},
      {"\xE4\xB8\xAD", "gb2312", "\xD6\xD0"},
      {"\xE4\xB8\xAD", "big5", "\xA4\xA4"},
      {"\xED\x95\x9C", "korean", "\xC7\xD1"},
  };
  for (const auto& c : cases) {
    auto r = te::encode(c.text, c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(hex(*r), hex(c.bytes)) << c.name;
  }
}

TEST(TextEncode, Failures) {
  // The last two fields choose the expected outcome: no encoding means an unknown label, an
  // encoding with character 0 means success, and both set means that character is reported as
  // unmappable.
  struct Case {
    std::string text;
    const char* name;
    const char* encoding;  // nullptr: unknown label
    char32_t character;
  };
  // An unmappable error carries the canonical name, not the label passed in: "us-ascii" reports
  // windows-1252. In that row the arrow is reported, because the euro sign after it does have a
  // windows-1252 byte.
  const Case cases[] = {
      {"a\xE2\x82\xAC", "ISO-8859-2", "ISO-8859-2", U'\u20AC'},
      {"ok \xE2\x86\x92 \xE2\x82\xAC", "us-ascii", "windows-1252", U'\u2192'},
      {"\xCE\xB1", "windows-1253 ", "windows-1253", 0},  // α is mappable: no failure expected
      {"x", "latin-99", nullptr, 0},
      {"x", "utf-32", nullptr, 0},
      {"x", "", nullptr, 0},
      {"a\xF0\x9F\x98\x80", "shift_jis", "Shift_JIS", U'\U0001F600'},
  };
  for (const auto& c : cases) {
    auto r = te::encode(c.text, c.name);
    if (c.encoding && c.character == 0) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // An unknown label is returned exactly as the caller gave it, including the empty one.
    if (!c.encoding) {
      ASSERT_TRUE(std::holds_alternative<te::UnknownLabel>(r.error())) << c.name;
      EXPECT_EQ(std::get<te::UnknownLabel>(r.error()).label, c.name);
    } else {
      ASSERT_TRUE(std::holds_alternative<te::Unmappable>(r.error())) << c.name;
      const auto& u = std::get<te::Unmappable>(r.error());
      EXPECT_EQ(u.encoding, c.encoding);
      EXPECT_EQ(static_cast<std::uint32_t>(u.character), static_cast<std::uint32_t>(c.character)) << c.name;
    }
  }
}

// The loop has no step of its own: it ends only because next_code_point moves i past the sequence
// it read.
std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) out += text::next_code_point(utf8, i);
  return out;
}

// The inverse of code_points, so that tables can be written as code points while te::encode takes
// UTF-8.
std::string utf8(std::u32string_view code_points) {
  std::string out;
  for (char32_t c : code_points) text::append_utf8(out, c);
  return out;
}

// The multi-byte decoders, chiefly where the system codec library (ICU's converters) decodes otherwise.
TEST(MultiByte, DecodesAsWhatwg) {
  using enum text_encoding::multi_byte::Codec;
  struct Case {
    text_encoding::multi_byte::Codec codec;
    std::string bytes;
    std::optional<std::u32string> code_points;  // nothing: malformed
  };
  // The gb18030 rows sit on range edges. A four-byte sequence counts as a number: E3 32 9A 35 is
  // 98*12600 + 2*1260 + 25*10 + 5 = 1237575; less 189000 that is 0xFFFFF, and adding 0x10000 gives
  // U+10FFFF. 84 31 A5 30 counts to 39420, one past the last BMP position, so it is malformed.
  const Case cases[] = {
      {gbk, "\x81\x30\x81\x30", U"\u0080"},  // GBK decodes gb18030's four-byte sequences too
      {gbk, "\xA2\xE3", U"\u20AC"},
      {gbk, "\xFF", std::nullopt},
      {gbk, "\x80\xFF", std::nullopt},
      {gb18030, "\x80", U"\u20AC"},
      {gb18030, "\xA3\xA0", U"\u3000"},  // not U+E5E5
      {gb18030, "\xA6\xD9", U"\uFE10"},  // GB18030-2022: out of the Private Use Area
      {gb18030, "\xFE\x59", U"\u9FB4"},
      {gb18030, "\x84\x31\x82\x36", U"\uFE10"},  // its old four-byte form still decodes
      {gb18030, "\x81\x35\xF4\x37", U"\uE7C7"},
      {gb18030, "\xE3\x32\x9A\x35", U"\U0010FFFF"},
      {gb18030, "\x84\x31\xA5\x30", std::nullopt},  // between the BMP and the supplementary ranges
      {big5, "\x88\x62", U"\u00CA\u0304"},  // two code points, not a Private Use one
      {big5, "\x88\xA5", U"\u00EA\u030C"},
      {big5, "\x88\x40", U"\u31C0"},
      {big5, "\x87\xA4", U"\u9F97"},
      {big5, "\x81\x40", std::nullopt},
      {euc_jp, "\x80", std::nullopt},
      {euc_jp, "\x8F\xF3\xA1", std::nullopt},  // no JIS X 0212 row 83
      {euc_jp, "\x8F\xA2\xB7", U"\uFF5E"},
      {iso_2022_jp, "\x1B$B\x30\x21\n\x1B(B", std::nullopt},  // a line break inside JIS X 0208
      {iso_2022_jp, "\x1B(I\n\x1B(B", std::nullopt},
      {iso_2022_jp, "\x1B(B\x1B(J", std::nullopt},             // two escapes with nothing between
      {iso_2022_jp, "\x1B(J\\~\x1B(B", U"\u00A5\u203E"},
      {shift_jis, "\x1A\x1C\x7F", U"\u001A\u001C\u007F"},  // the control codes keep their places
      {shift_jis, "\x80", U"\u0080"},
      {shift_jis, "\xA1\x80", U"\uFF61\u0080"},
      {shift_jis, "\xF0\x40", U"\uE000"},  // end-user-defined characters
      {shift_jis, "\xFA\x40", U"\u2170"},
      {euc_kr, "\x80", std::nullopt},
      {euc_kr, "\xFF", std::nullopt},
      {euc_kr, "\x81\x41", U"\uAC02"},  // the windows-949 extension
  };
  for (const auto& c : cases) {
    auto text = text_encoding::multi_byte::decode(c.bytes, c.codec);
    // Success or failure must agree before the contents are compared; after this, a decoded text
    // guarantees that the expected code points exist too.
    ASSERT_EQ(text.has_value(), c.code_points.has_value()) << hex(c.bytes);
    if (text) {
      EXPECT_TRUE(code_points(*text) == *c.code_points) << hex(c.bytes) << "-> " << hex(*text);
    }
  }
}

// The multi-byte encoders, chiefly where the system codec library encodes otherwise, refuses, or drops the
// character.
TEST(MultiByte, EncodesAsWhatwg) {
  // A row either gives the bytes or names the refused character. In refused rows bytes stays empty
  // and is not compared. Zero stands for no refusal, so U+0000 cannot be listed as a refused
  // character.
  struct Case {
    const char* name;
    std::u32string text;
    std::string bytes;
    char32_t refused = 0;  // the character reported unmappable, if any
  };
  // ISO-2022-JP rows also check the escapes: the encoder switches sets only when the next
  // character needs it and ends in ASCII. For yen, a, backslash it writes ESC ( J, 5C for the yen
  // and 61 for a, which both sets share, then ESC ( B because backslash is not in the Roman set.
  // Encoding is not the mirror of decoding: gbk reads A2 E3 as the euro sign but writes it as 80.
  const Case cases[] = {
      {"gbk", U"\u20AC", "\x80"},
      {"gb18030", U"\u20AC", "\xA2\xE3"},
      {"gbk", U"\u1E3F", "\xA8\xBC"},
      {"gbk", U"\u0080", "", U'\u0080'},  // no four-byte forms in GBK
      {"gb18030", U"\u0080", "\x81\x30\x81\x30"},
      {"gb18030", U"\uE5E5", "", U'\uE5E5'},
      {"gbk", U"\uE5E5", "", U'\uE5E5'},
      {"gb18030", U"\u9FB4", "\xFE\x59"},
      {"gb18030", U"\uFE10", "\xA6\xD9"},
      {"gbk", U"\uE78D", "\xA6\xD9"},  // the Private Use character keeps its bytes
      {"gb18030", U"\uE7C7", "\x81\x35\xF4\x37"},
      {"big5", U"\u00CA", "", U'\u00CA'},  // HKSCS below lead byte 0xA1: decoded, never encoded
      {"big5", U"\u2550\u5341", "\xF9\xF9\xA4\x51"},  // the last of their pointers
      {"big5", U"\u2400", "\xA3\xC0"},
      {"euc-jp", U"\u00A5\u203E", "\x5C\x7E"},
      {"euc-jp", U"\u2212", "\xA1\xDD"},
      {"euc-jp", U"\uFF61", "\x8E\xA1"},
      {"euc-jp", U"\u0080", "", U'\u0080'},
      {"shift_jis", U"\u0080\u00A5\u203E", "\x80\x5C\x7E"},
      {"shift_jis", U"\u2212", "\x81\x7C"},
      {"shift_jis", U"\u001A\u001C\u007F", "\x1A\x1C\x7F"},
      {"shift_jis", U"\uE000", "", U'\uE000'},  // end-user-defined characters only decode
      {"shift_jis", U"\u2170", "\xFA\x40"},    // not the NEC selection's 0xEE 0xEF
      {"iso-2022-jp", U"\u2170", "\x1B$B\x7C\x71\x1B(B"},
      {"iso-2022-jp", U"\u2212", "\x1B$B\x21\x5D\x1B(B"},
      {"iso-2022-jp", U"\uFF76a", "\x1B$B\x25\x2B\x1B(Ba"},  // half-width katakana as full-width
      {"iso-2022-jp", U"\uFF9E", "\x1B$B\x21\x2B\x1B(B"},
      {"iso-2022-jp", U"\u00A5a\\", "\x1B(J\x5C" "a\x1B(B\\"},
      {"iso-2022-jp", U"a\u000E", "", U'\u000E'},
      {"euc-kr", U"\u0080", "", U'\u0080'},
      {"euc-kr", U"\u00AD", "\xA1\xA9"},
      // Characters that must be refused rather than dropped.
      {"shift_jis", U"a\u00ADb", "", U'\u00AD'},
      {"gbk", U"a\u00ADb", "", U'\u00AD'},
      {"big5", U"a\uFE0Fb", "", U'\uFE0F'},
      {"euc-jp", U"a\u200Bb", "", U'\u200B'},
      {"iso-2022-jp", U"a\U000E0001b", "", U'\U000E0001'},
  };
  for (const auto& c : cases) {
    auto r = te::encode(utf8(c.text), c.name);
    if (c.refused == 0) {
      ASSERT_TRUE(r) << c.name << " " << hex(utf8(c.text));
      EXPECT_EQ(hex(*r), hex(c.bytes)) << c.name;
      continue;
    }
    // The message may read *r because it is built only when the assertion fails, which is when r
    // holds bytes.
    ASSERT_FALSE(r) << c.name << " " << hex(utf8(c.text)) << "-> " << hex(*r);
    ASSERT_TRUE(std::holds_alternative<te::Unmappable>(r.error()));
    EXPECT_EQ(static_cast<std::uint32_t>(std::get<te::Unmappable>(r.error()).character),
              static_cast<std::uint32_t>(c.refused))
        << c.name;
  }
}

// Large inputs: the detector reads a sample, the round trip still decides.
TEST(TextDecode, LargeInputsDecodeExactly) {
  // The first bytes above 0x7F come after 300 KiB of pure ASCII, so the start of the input gives
  // no hint that it is not UTF-8.
  std::string ascii_then_latin;
  while (ascii_then_latin.size() < 300 * 1024) ascii_then_latin += "select id, name from emp where id = 1;\n";
  ascii_then_latin += "caf\xE9 na\xEFve\n";
  std::string sjis_then_stray;
  while (sjis_then_stray.size() < 300 * 1024) sjis_then_stray += "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67\n";
  // One bad line at the end makes Shift_JIS wrong for the whole input, however well the rest fits.
  // The name chosen instead is left open; the bytes must still round-trip.
  sjis_then_stray += "\xA0\xFD\n";  // no Shift_JIS sequence
  for (const auto& bytes : {ascii_then_latin, sjis_then_stray}) {
    auto d = te::decode(bytes);
    auto back = te::encode(d.text, d.encoding);
    ASSERT_TRUE(back) << d.encoding;
    EXPECT_EQ(*back, bytes) << d.encoding;
  }
  // A round trip alone would also pass with the wrong letters, so the tail is compared as text.
  EXPECT_TRUE(te::decode(ascii_then_latin).text.ends_with("caf\xC3\xA9 na\xC3\xAFve\n"));
}

TEST(TextEncoding, LabelsAndLossless) {
  // Many labels fold into one encoding, and the canonical name need not resemble the label:
  // "hz-gb-2312" gives "replacement" and "logical" gives "ISO-8859-8-I".
  const std::pair<const char*, const char*> labels[] = {
      {"latin1", "windows-1252"},  {"ISO-8859-1", "windows-1252"}, {"ascii", "windows-1252"},
      {"iso-8859-9", "windows-1254"}, {"  UTF8\n", "UTF-8"},       {"utf-16", "UTF-16LE"},
      {"tis-620", "windows-874"},  {"logical", "ISO-8859-8-I"},    {"x-sjis", "Shift_JIS"},
      {"hz-gb-2312", "replacement"}, {"koi8-ru", "KOI8-U"},        {"windows-949", "EUC-KR"},
  };
  for (const auto& [label, name] : labels) EXPECT_EQ(te::canonical_name(label), name) << label;
  EXPECT_FALSE(te::canonical_name("latin-99"));
  EXPECT_FALSE(te::canonical_name("utf-8\v"));  // only ASCII white space is trimmed

  EXPECT_EQ(te::lossless("\xE9", "windows-1252"), "\xC3\xA9");
  EXPECT_FALSE(te::lossless("\xAA", "windows-1253"));        // no mapping
  EXPECT_FALSE(te::lossless("\xA1", "ISO-8859-8"));          // no mapping
  EXPECT_FALSE(te::lossless("a\0"s, "UTF-16LE"));            // re-encoded as UTF-8: different bytes
  // Empty input counts as lossless here although te::encode writes a two-byte mark for empty
  // UTF-16LE text, so lossless is not simply decode followed by te::encode.
  EXPECT_EQ(te::lossless("", "UTF-16LE"), "");
  EXPECT_FALSE(te::lossless("x", "replacement"));
  EXPECT_FALSE(te::lossless("\xC3", "UTF-8"));
  EXPECT_FALSE(te::lossless("x", "no-such"));
  EXPECT_EQ(te::lossless("\xF8", "ISO-8859-8-I"), "\xD7\xA8");

  // Every byte of every single-byte encoding: what reads losslessly writes back to the same byte, alone and among
  // others.
  const char* single_byte[] = {"IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
                               "ISO-8859-7", "ISO-8859-8", "ISO-8859-8-I", "ISO-8859-10", "ISO-8859-13",
                               "ISO-8859-14", "ISO-8859-15", "ISO-8859-16", "KOI8-R", "KOI8-U", "macintosh",
                               "windows-874", "windows-1250", "windows-1251", "windows-1252", "windows-1253",
                               "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258",
                               "x-mac-cyrillic"};
  for (const char* name : single_byte) {
    // Counts bytes without a lossless reading. They are skipped below, so without a limit on this
    // count an encoding that refused everything would pass.
    int refused = 0;
    // An int is needed to reach 256 and stop; an unsigned char would wrap to 0 and loop for ever.
    for (int b = 0; b < 256; ++b) {
      std::string byte(1, static_cast<char>(b));
      auto text = te::lossless(byte, name);
      if (!text) {
        ++refused;
        continue;
      }
      EXPECT_EQ(te::encode(*text, name).value_or("?"), byte) << name << " " << b;
      // Doubling the byte after "ab" shows that neighbours do not change its meaning: E9 in
      // windows-1252 must give "ab" and two é.
      EXPECT_EQ(te::lossless("ab" + byte + byte, name), "ab" + *text + *text) << name << " " << b;
    }
    // At least 129 of the 256 bytes must read, which is more than the ASCII half alone.
    EXPECT_LT(refused, 128) << name;
  }
}

}  // namespace

#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Text, QuotedEscapesWhatIsNotPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"VXR", "\"VXR\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
      {"\x01", "\"\\u{1}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},  // combining acute accent
      {"é ü", "\"é ü\""},
      {"a\xC2\x85z", "\"a\\u{85}z\""},            // C1 control
      {"a\xE2\x80\x8Bz", "\"a\\u{200b}z\""},      // zero-width space (format)
      {"a\xC2\xA0z", "\"a\\u{a0}z\""},            // no-break space
      {"\xE2\x80\xA8", "\"\\u{2028}\""},          // line separator
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji stays
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\xFFz", "\"a\xFFz\""},  // a stray byte is kept as it is
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::quoted(in), out) << in;
}

TEST(Text, DecodesAndEncodesUtf8) {
  struct Case {
    std::string bytes;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0xFFFD, 1},                // stray continuation byte
      {"\xC0\x80", 0xFFFD, 1},            // overlong lead
      {"\xE0\x80\x80", 0xFFFD, 1},        // overlong three-byte form
      {"\xED\xA0\x80", 0xFFFD, 1},        // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},    // past U+10FFFF
      {"\xF5\x80", 0xFFFD, 1},
      {"\xE2\x82", 0xFFFD, 2},            // cut short: the well-formed prefix is taken whole
      {"\xE2\x82x", 0xFFFD, 2},
      {"\xF0\x9F\x98", 0xFFFD, 3},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(text::next_code_point(c.bytes, i), c.cp) << c.bytes;
    EXPECT_EQ(i, c.len) << c.bytes;
    if (c.cp != 0xFFFD) {
      EXPECT_EQ(text::utf8_of(c.cp), c.bytes);
    }
  }
  std::string out = "x";
  text::append_utf8(out, 0x3000);
  EXPECT_EQ(out, "x\xE3\x80\x80");
}

TEST(Text, LossyConversionReplacesEachIllFormedSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},  // one replacement for a cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end\xF0\x9F\x98", "end\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::utf8_lossy(in), out) << in;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, both, end;
  };
  const Case cases[] = {
      {"  a b  ", "a b", "  a b"},
      {"\t\n\r\v\f x \x0B", "x", "\t\n\r\v\f x"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x"},                  // no-break space, ideographic space
      {"\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF", "x", "\xE2\x80\x80x"},  // en quad, hair space, narrow no-break space
      {"\xC2\x85x\xE1\x9A\x80", "x", "\xC2\x85x"},                  // next line, Ogham space mark
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width: not white
      {"x \x80", "x \x80", "x \x80"},  // a stray byte is not white space, nor is what stands before it trimmed
      {"x\xC2", "x\xC2", "x\xC2"},
      {" \xFF ", "\xFF", " \xFF"},
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
  }
  EXPECT_TRUE(text::is_white_space(0x2029));
  EXPECT_FALSE(text::is_white_space(0x180E));  // Mongolian vowel separator left White_Space long ago
}

TEST(Text, TellsCharactersThatShowNothing) {
  const std::pair<char32_t, bool> cases[] = {
      // Controls, C0 and C1.
      {0x00, true}, {0x1F, true}, {0x7F, true}, {0x85, true}, {0x9F, true},
      // Format characters: soft hyphen, zero-width space, left-to-right mark, word joiner, byte-order mark, Mongolian
      // vowel separator, language tag.
      {0xAD, true}, {0x200B, true}, {0x200E, true}, {0x2060, true}, {0xFEFF, true}, {0x180E, true}, {0xE0001, true},
      // Other default-ignorable code points: combining grapheme joiner, variation selectors, Hangul fillers, and the
      // unassigned end of the tags' block.
      {0x034F, true}, {0x180B, true}, {0x180F, true}, {0xFE00, true}, {0xFE0F, true}, {0xE0100, true},
      {0x115F, true}, {0x1160, true}, {0x3164, true}, {0xFFA0, true}, {0xE0FFF, true},
      // What shows: blanks, the fullwidth commercial at, the replacement character, a combining mark.
      {' ', false}, {'@', false}, {'a', false}, {0xA0, false}, {0x3000, false}, {0xFF20, false}, {0xFFFD, false},
      {0x0301, false}, {0xE1000, false},
  };
  for (const auto& [c, invisible] : cases)
    EXPECT_EQ(text::is_invisible(c), invisible) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Text, FullCaseMappings) {
  struct Case {
    std::string in, upper, lower;
  };
  const Case cases[] = {
      {"Select 1", "SELECT 1", "select 1"},
      {"stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},  // ß upper-cases to SS
      {"\xC4\xB0stanbul", "\xC4\xB0STANBUL", "i\xCC\x87stanbul"},  // İ lower-cases to i + combining dot
      {"\xCE\xA3\xCE\x91", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"bad\xFFText", "bad\xFFText", "bad\xFFText"},  // not UTF-8: unchanged
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::upper(c.in), c.upper) << c.in;
    EXPECT_EQ(text::lower(c.in), c.lower) << c.in;
  }
  std::string scratch = "left over";
  text::upper_into("abc", scratch);
  EXPECT_EQ(scratch, "ABC");
  text::upper_into("\xC3\xA9t\xC3\xA9", scratch);
  EXPECT_EQ(scratch, "\xC3\x89T\xC3\x89");
}

TEST(Text, AsciiMappingsAndTrim) {
  EXPECT_EQ(text::lower_ascii("MiXeD \xC3\x89t\xC3\xA9 09_"), "mixed \xC3\x89t\xC3\xA9 09_");  // bytes past ASCII kept
  EXPECT_EQ(text::upper_ascii("number(10,2) \xC3\xA9"), "NUMBER(10,2) \xC3\xA9");
  EXPECT_EQ(text::lower_ascii("@[`{"), "@[`{");
  EXPECT_EQ(text::upper_ascii("@[`{"), "@[`{");
  const std::pair<std::string, std::string> trims[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII white space
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : trims) EXPECT_EQ(text::trim_ascii(in), out) << in;
}

TEST(Text, TellsAsciiText) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {std::string("a\0\x7F", 3), true},  // NUL and DEL are ASCII
      {"\x80", false},
      {"caf\xC3\xA9", false},
      {"ok\xFF", false},  // not UTF-8 either
  };
  for (const auto& [in, ascii] : cases) EXPECT_EQ(text::is_ascii(in), ascii) << text::quoted(in);
}

TEST(Text, AsciiCaseInsensitiveEquality) {
  EXPECT_TRUE(text::iequals_ascii("Content-Type", "content-type"));
  EXPECT_TRUE(text::iequals_ascii("", ""));
  EXPECT_FALSE(text::iequals_ascii("abc", "abcd"));
  EXPECT_FALSE(text::iequals_ascii("a-b", "a_b"));
  EXPECT_FALSE(text::iequals_ascii("\xC3\xA9", "\xC3\x89"));  // only ASCII letters fold
  EXPECT_FALSE(text::iequals_ascii("[", "{"));                // nor the bytes next to them
}

TEST(Text, CountsScalarValues) {
  EXPECT_EQ(text::scalar_count(""), 0u);
  EXPECT_EQ(text::scalar_count("abc"), 3u);
  EXPECT_EQ(text::scalar_count("caf\xC3\xA9 \xF0\x9F\x98\x80"), 6u);
}

}  // namespace

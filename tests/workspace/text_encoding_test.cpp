#include <gtest/gtest.h>

#include <random>

#include "workspace/text_encoding.hpp"

namespace {

using namespace std::string_literals;
namespace te = text_encoding;

std::string hex(std::string_view b) {
  std::string out;
  char buf[4];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

TEST(TextDecode, ChoosesTheEncoding) {
  struct Case {
    std::string bytes;
    const char* encoding;
    std::string text;
  };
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

TEST(TextDecode, LatinTextGoesThroughTheDetectorsGuess) {
  const std::string cases[] = {"caf\xE9", "r\xE9sum\xE9 na\xEFve \xE0 la carte, \xA3" "5"};
  for (const auto& bytes : cases) {
    auto d = te::decode(bytes);
    EXPECT_NE(d.encoding, "UTF-8");
    EXPECT_TRUE(te::canonical_name(d.encoding)) << d.encoding;  // a WHATWG name
    EXPECT_EQ(d.text.substr(0, 5), bytes[0] == 'c' ? "caf\xC3\xA9" : "r\xC3\xA9su");
    auto back = te::encode(d.text, d.encoding);
    ASSERT_TRUE(back) << d.encoding;
    EXPECT_EQ(*back, bytes);
  }
}

// Whatever the input, the text written back in the encoding it was read in gives the same bytes.
TEST(TextDecode, EveryInputRoundTrips) {
  std::vector<std::string> inputs = {
      "\xFF\xFE" "a"s, "\x80\x81\x82\xFF"s, "\xC3\x28"s, "\xE4\xF6\xFC\xDF", "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0",
      "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67",  // Shift_JIS
      "\xC7\xD1\xB1\xB9\xBE\xEE \xC5\xD8\xBD\xBA\xC6\xAE",                  // EUC-KR
      "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4\xCE\xC4\xB1\xBE",                  // GBK
  };
  std::mt19937 rng(7);
  for (std::size_t len : {1u, 2u, 3u, 17u, 1000u, 65536u}) {
    std::string s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  for (const auto& bytes : inputs) {
    auto d = te::decode(bytes);
    auto back = te::encode(d.text, d.encoding);
    ASSERT_TRUE(back) << d.encoding << " " << hex(bytes.substr(0, 16));
    EXPECT_EQ(*back, bytes) << d.encoding << " " << hex(bytes.substr(0, 16));
  }
}

TEST(TextEncode, WritesBytesOrRefuses) {
  struct Case {
    std::string text;
    const char* name;
    std::string bytes;
  };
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
  struct Case {
    std::string text;
    const char* name;
    const char* encoding;  // nullptr: unknown label
    char32_t character;
  };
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

TEST(TextEncoding, LabelsAndLossless) {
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
  EXPECT_EQ(te::lossless("", "UTF-16LE"), "");
  EXPECT_FALSE(te::lossless("x", "replacement"));
  EXPECT_FALSE(te::lossless("\xC3", "UTF-8"));
  EXPECT_FALSE(te::lossless("x", "no-such"));
  EXPECT_EQ(te::lossless("\xF8", "ISO-8859-8-I"), "\xD7\xA8");
}

}  // namespace

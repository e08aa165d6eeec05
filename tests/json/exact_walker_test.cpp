#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/exact_walker.hpp"

namespace {

using bwjson::json;

// Names of its own, so that the names of repeated keys are seen to come from the function handed in: a name already
// taken gets one more '~'.
std::vector<std::string> tilde_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (std::string n : names) {
    while (std::find(out.begin(), out.end(), n) != out.end()) n += '~';
    out.push_back(n);
  }
  return out;
}

TEST(ExactReader, NumbersKeepTheirValue) {
  struct Case {
    const char* text;
    json want;
  };
  const Case cases[] = {
      {"0", 0u},
      {"-7", -7},
      {"18446744073709551615", 18446744073709551615u},
      {"-9223372036854775808", std::int64_t{-9223372036854775807LL - 1}},
      // Integers past 64 bits and fractions a double would round stay as their digits.
      {"18446744073709551616", "18446744073709551616"},
      {"-98765432109876543210.123456789", "-98765432109876543210.123456789"},
      {"2.50", "2.50"},
      {"1E5", "1E5"},
      {"0.1", 0.1},
      {"-0.5", -0.5},
      {"1e308", "1e308"},  // the double's own text is 1e+308
      {"[1,\"1\",1.5]", json::array({1u, "1", 1.5})},
  };
  for (const auto& c : cases) {
    auto v = bwjson::read_exact(c.text, tilde_names);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(v->type(), c.want.type()) << c.text;
  }
}

TEST(ExactReader, RepeatedKeysGoUnderTheNamesGiven) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":1,"id":2})", R"({"id":1,"id~":2})"},
      {R"({"id":1,"id":2,"id~":3,"id":4})", R"({"id":1,"id~":3,"id~~":2,"id~~~":4})"},
      {R"([{"a":{"x":1,"x":[{"y":0,"y":1}]},"a":null}])", R"([{"a":{"x":1,"x~":[{"y":0,"y~":1}]},"a~":null}])"},
  };
  for (auto [text, want] : cases) {
    auto v = bwjson::read_exact(text, tilde_names);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->dump(), want) << text;
  }
  // A naming function that loses a name fails the read instead of putting a value under a wrong key.
  auto loses = [](const std::vector<std::string>&) { return std::vector<std::string>{"id"}; };
  auto v = bwjson::read_exact(R"({"id":1,"id":2})", loses);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("repeated keys left unnamed"), std::string::npos) << v.error();
}

TEST(ExactReader, StringsAreUnescaped) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
  };
  for (auto [text, want] : cases) {
    auto v = bwjson::read_exact(text, tilde_names);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(*v, want) << text;
    // The same text as a key.
    auto o = bwjson::read_exact(std::string("{") + text + ":0}", tilde_names);
    ASSERT_TRUE(o) << text << ": " << o.error();
    EXPECT_TRUE(o->contains(want)) << text << " as a key: " << o->dump();
  }
}

// A byte order mark before the document is skipped; blanks around it are allowed.
TEST(ExactReader, ByteOrderMarkAndBlanksAroundTheDocument) {
  for (const char* text : {"\xEF\xBB\xBF{\"a\":[1]}", " \n{\"a\":[1]}\t\r\n", "\xEF\xBB\xBF {\"a\" : [ 1 ] } "}) {
    auto v = bwjson::read_exact(text, tilde_names);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->dump(), R"({"a":[1]})") << text;
  }
}

TEST(ExactReader, BadTextFailsNamingWhereAndWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"[1] x", "unexpected text after the value at byte 4"},
      {"[1,{}]]", "unexpected text after the value at byte 6"},
      {"1 2", "unexpected text after the value at byte 2"},
      {"01", "invalid number at byte 0"},
      {"[1.]", "invalid number at byte 1"},
      {"[-]", "invalid number at byte 1"},
      {"[1e400]", "number overflow at byte 1"},
      {"[tru]", "invalid literal at byte 1"},
      {R"(["\x"])", "invalid escape at byte 2"},
      {R"(["\u12G4"])", "invalid \\u escape at byte 4"},
      {R"(["\ud800"])", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at byte 8"},
      {R"(["\udc00"])", "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF at byte 8"},
      {std::string(1001, '[') + std::string(1001, ']'), "nesting deeper than 1000 levels at byte 1000"},
  };
  for (const auto& [text, want] : cases) {
    auto v = bwjson::read_exact(text, tilde_names);
    ASSERT_FALSE(v) << text.substr(0, 40);
    EXPECT_EQ(v.error(), want) << text.substr(0, 40);
  }
  // Brackets that do not match fail at the container they leave open.
  const std::pair<const char*, std::size_t> unmatched[] = {{"[1}", 0}, {"[[1,2}]", 1}, {R"({"a":{"b":1]})", 5}};
  for (auto [text, at] : unmatched) {
    auto v = bwjson::read_exact(text, tilde_names);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().ends_with(" at byte " + std::to_string(at))) << text << ": " << v.error();
  }
  // At the bound the document reads.
  EXPECT_TRUE(bwjson::read_exact(std::string(1000, '[') + std::string(1000, ']'), tilde_names));
  // Text that is not JSON, or is cut short, fails with the parser's reason.
  for (const char* text : {"", "<html>", "{\"a\":", "[1,", "\"open"})
    EXPECT_FALSE(bwjson::read_exact(text, tilde_names)) << text;
}

}  // namespace

/*
 * Holds the reader of small flat objects to the full reader. Each case gives a text and either the
 * members expected from it or nothing, which means the flat reader must decline. For an accepted
 * text the members are compared one by one, looked up by name, and then matched against what
 * `parse_document` makes of the same text.
 */
#include <gtest/gtest.h>

#include "json/flat.hpp"
#include "json/parse.hpp"

namespace {

// Every object read is one the full reader reads alike; every other text is left to it.
TEST(FlatObject, ReadsOnlyScalarsThatReadBackAsWritten) {
  struct Member {
    std::string name, text;
    bool is_string;
  };
  struct Case {
    std::string text;
    // Declined texts include valid JSON, such as `{}`, `1.5` or a repeated key, as well as broken
    // JSON, so an empty result does not mean the text is bad.
    std::optional<std::vector<Member>> members;  // nothing: left to the full reader
  };
  // Nine members are one too many; cutting the text before `,"i"` and closing it again gives the
  // eight that are still read. Likewise 18 digits are read and 19 are left.
  const std::string nine = R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})";
  const Case cases[] = {
      {R"({"method":"ping","id":-12})", std::vector<Member>{{"method", R"("ping")", true}, {"id", "-12", false}}},
      {" \t{ \"a\" : true ,\r\n \"b\" : null , \"c\":\"\" }\n ",
       std::vector<Member>{{"a", "true", false}, {"b", "null", false}, {"c", R"("")", true}}},
      {R"({"n":123456789012345678,"z":0,"f":false})",
       std::vector<Member>{{"n", "123456789012345678", false}, {"z", "0", false}, {"f", "false", false}}},
      {nine.substr(0, nine.find(",\"i\"")) + "}", std::vector<Member>{{"a", "1", false}, {"b", "2", false},
                                                                     {"c", "3", false}, {"d", "4", false},
                                                                     {"e", "5", false}, {"f", "6", false},
                                                                     {"g", "7", false}, {"h", "8", false}}},
      {nine, std::nullopt},
      {"{}", std::nullopt},
      {R"({"a":"x\"y"})", std::nullopt},
      {R"({"a\u0041":1})", std::nullopt},
      {"{\"a\":\"\xC3\xA9\"}", std::nullopt},
      {"{\"a\":\"tab\there\"}", std::nullopt},
      {R"({"a":1234567890123456789})", std::nullopt},
      {R"({"a":-0})", std::nullopt},
      {R"({"a":01})", std::nullopt},
      {R"({"a":1.5})", std::nullopt},
      {R"({"a":1e3})", std::nullopt},
      {R"({"a":[1]})", std::nullopt},
      {R"({"a":{}})", std::nullopt},
      {R"({"a":1,"a":2})", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {R"({"a":tru})", std::nullopt},
      {R"({"a":1} x)", std::nullopt},
      {R"({"a":1)", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = bwjson::read_flat_object(c.text);
    ASSERT_EQ(read.has_value(), c.members.has_value());
    if (!read) continue;
    ASSERT_EQ(read->count, c.members->size());
    auto full = bwjson::parse_document(c.text);
    ASSERT_TRUE(full) << full.error();
    for (std::size_t k = 0; k < read->count; ++k) {
      // Kept as a reference because `find` is checked below by address, which a copy would not
      // share.
      const auto& got = read->members[k];
      const auto& want = (*c.members)[k];
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.text, want.text);
      EXPECT_EQ(got.is_string, want.is_string);
      EXPECT_EQ(read->find(want.name), &got);
      // The member's text is the raw JSON, quotes included, so it must equal the full reader's
      // dump of that value.
      EXPECT_EQ(full->at(want.name).dump(), want.text);
    }
    EXPECT_EQ(read->find("absent"), nullptr);
  }
}

}  // namespace

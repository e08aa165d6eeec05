/*
 * Checks the record codec, the parse and dump calls and the UTF-8 check against literal texts and
 * exact results. Two small structs are described to the library by `Codec` specializations that
 * list their fields; `parse_record` fills a struct through that list, and `write` turns a struct
 * into a JSON value, which `dump_compact` or `dump_pretty` makes into text. Failures come back as
 * values carrying a message, so the error tests compare strings, place included. The tests share
 * no mutable state and need no order among themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/parse.hpp"

namespace {

struct Inner {
  std::string label;
  std::int64_t n = 7;
};
struct Rec {
  std::string name;                                 // required
  std::uint16_t port = 47100;                       // default, null refused
  std::optional<std::string> section = "explorer";  // default, null allowed and kept
  std::optional<std::string> note;                  // optional
  std::vector<Inner> items;
};

}  // namespace

// The unnamed namespace is closed around the two specializations because a template of `bwjson`
// can be specialized only from a namespace that encloses it. Both must also stand before the first
// use of `Rec` with the library below.
template <>
struct bwjson::Codec<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{required("label", &Inner::label), field("n", &Inner::n)};
};
template <>
struct bwjson::Codec<Rec> {
  static constexpr std::string_view name = "Rec";
  // The order here is both the order of writing and the place of each value in the positional
  // form, so swapping two entries changes both. The number of entries is the 5 in "expected struct
  // Rec with 5 elements".
  static constexpr auto fields = std::tuple{required("name", &Rec::name), field("port", &Rec::port),
                                            field("section", &Rec::section), field("note", &Rec::note),
                                            field("items", &Rec::items)};
};

namespace {

struct ReadCase {
  const char* text;
  const char* error;  // nullptr: reads
};

TEST(RecordReader, ReportsTheFirstBadMember) {
  const ReadCase cases[] = {
      {R"({"name":"a"})", nullptr},
      {R"({"port":1})", "missing field `name` at line 1 column 10"},
      {R"({"name":"a","port":null})", "invalid type: null, expected u16 at line 1 column 23"},
      {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":80.5})", "invalid type: floating point `80.5`, expected u16 at line 1 column 23"},
      {R"({"name":"a","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","items":[{"label":"x"},{"n":1}]})", "missing field `label` at line 1 column 42"},
      {R"({"name":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"([])", "invalid length 0, expected struct Rec with 5 elements at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","items":[{"label":"x","label":"y"}]})", "duplicate field `label` at line 1 column 41"},
      // Places on later lines, keys written with escapes, and a byte-order mark, which is not skipped.
      {"{\n  \"name\": \"a\",\n  \"items\": [\n    {\"label\": \"x\", \"n\": true}\n  ]\n}",
       "invalid type: boolean `true`, expected i64 at line 4 column 28"},
      {"{\"name\":\"a\",\n\"items\":[{\"n\":1}\n]}", "missing field `label` at line 2 column 16"},
      {R"({"name":"a","n\u0061me":"b"})", "duplicate field `name` at line 1 column 23"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = bwjson::parse_record<Rec>(c.text);
    if (c.error) {
      // Fatal, so that `error()` is not read from a result that holds a record.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    }
  }
}

TEST(RecordReader, AbsentAndNullDifferWhereTheDefaultIsNotNull) {
  // The unknown member is passed over together with its array and is no error.
  auto absent = bwjson::parse_record<Rec>(R"({"name":"a","unknown":[1,2]})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->section, "explorer");
  EXPECT_EQ(absent->port, 47100);
  EXPECT_FALSE(absent->note);
  auto null = bwjson::parse_record<Rec>(R"({"name":"a","section":null,"note":null})");
  ASSERT_TRUE(null);
  // An explicit null replaces the default with an empty optional, while the absent member above
  // left "explorer" in place.
  EXPECT_FALSE(null->section);
}

TEST(RecordReader, ReadsThePositionalForm) {
  // Values go to the fields by position, and the nested `["x", 3]` is read as an `Inner` in the
  // same way.
  auto r = bwjson::parse_record<Rec>(R"(["a", 5, null, "n", [["x", 3]]])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->port, 5);
  EXPECT_FALSE(r->section);
  EXPECT_EQ(r->note, "n");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].n, 3);
  // The surplus is reported at the closing bracket, column 22, with the array's full length.
  EXPECT_EQ(bwjson::parse_record<Rec>(R"(["a",1,null,null,[],9])").error(),
            "invalid length 6, expected fewer elements in array at line 1 column 22");
  EXPECT_EQ(bwjson::parse_record<Rec>(R"({"name":"a","items":[[]]})").error(),
            "invalid length 0, expected struct Inner with 2 elements at line 1 column 23");
}

TEST(RecordWriter, WritesDeclaredOrderWithNullsPretty) {
  Rec r{"z", 1, std::nullopt, std::nullopt, {{"é", 2}}};
  EXPECT_EQ(*bwjson::dump_compact(bwjson::write(r)),
            R"({"name":"z","port":1,"section":null,"note":null,"items":[{"label":"é","n":2}]})");
  // Members left out of the braces keep their initializers, so `port` is written as 47100.
  Rec empty{"a"};
  empty.section = "x";
  EXPECT_EQ(*bwjson::dump_pretty(bwjson::write(empty)),
            "{\n  \"name\": \"a\",\n  \"port\": 47100,\n  \"section\": \"x\",\n  \"note\": null,\n  \"items\": []\n}");
}

TEST(RecordWriter, RefusesTextThatIsNotUtf8) {
  // The byte 0xFF occurs in no UTF-8 sequence; the refusal arrives as an error value from the
  // dump.
  Rec r{"\xff"};
  EXPECT_FALSE(bwjson::dump_pretty(bwjson::write(r)).has_value());
}

TEST(RecordWriter, WritesAnyJsonValueAndLeavesBadTextToTheDump) {
  struct Case {
    bwjson::json value;
    const char* compact;  // nullptr: the dump refuses it, as text that is not UTF-8
  };
  // The first object is read as b, a, c and written as a, b, c because `json` keeps its keys
  // sorted. The refused cases put bad bytes in a bare string, in an array inside an object, and in
  // a key.
  const Case cases[] = {
      {bwjson::json::parse(R"({"b":[1,-2,1.5,true,null],"a":"é","c":{}})"),
       R"({"a":"é","b":[1,-2,1.5,true,null],"c":{}})"},
      {bwjson::json(18446744073709551615ull), "18446744073709551615"},
      {bwjson::json("caf\xe9"), nullptr},
      {bwjson::json{{"line", {"ok", "\xed\xa0\x80"}}}, nullptr},
      {bwjson::json{{"\xc3", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    bwjson::ojson written;
    // The replacing handler lets the failure message print a value whose text is not UTF-8, where
    // the default handler would throw.
    ASSERT_NO_THROW(written = bwjson::write(c.value)) << c.value.dump(-1, ' ', false, bwjson::json::error_handler_t::replace);
    auto text = bwjson::dump_compact(written);
    if (c.compact) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, c.compact);
    } else {
      ASSERT_FALSE(text) << *text;
      EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
    }
    EXPECT_EQ(bwjson::sorted(written), c.value);  // every member and byte carried over
  }
}

TEST(Parse, OnlyWhiteSpaceMayFollowTheDocument) {
  EXPECT_TRUE(bwjson::parse_document(" {} \n\t"));
  auto r = bwjson::parse_document("{} x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
  EXPECT_FALSE(bwjson::parse_document(""));
}

TEST(Utf8, ValidatesSequences) {
  EXPECT_TRUE(bwjson::valid_utf8("plain é ✓ 😀"));
  EXPECT_FALSE(bwjson::valid_utf8("\xc3"));          // truncated
  EXPECT_FALSE(bwjson::valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(bwjson::valid_utf8("\xed\xa0\x80"));  // surrogate
  // These bytes would decode to U+110000, one past the last code point.
  EXPECT_FALSE(bwjson::valid_utf8("\xf4\x90\x80\x80"));
}

// ASCII is passed over eight bytes at a time: a fault must be seen at every place within and across those steps.
TEST(Utf8, SequencesAreCheckedAtEveryPlaceOfALongAsciiRun) {
  const std::vector<std::pair<std::string, bool>> pieces = {
      {"\xC3\xA9", true},      {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true}, {"\x7F", true},
      {"\x80", false},         {"\xC3", false},        {"\xC0\xAF", false},        {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},    {"\xFF", false}};
  // Up to 17 leading bytes reach past two steps of eight; with 7, the two bytes of `\xC3\xA9` fall
  // on either side of the first boundary. With nothing after it a cut-short sequence meets the end
  // of the text, otherwise a `z` where a continuation byte belongs.
  for (const auto& [piece, valid] : pieces)
    for (std::size_t before = 0; before <= 17; ++before)
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'z');
        EXPECT_EQ(bwjson::valid_utf8(text), valid) << before << " " << after;
      }
}

}  // namespace

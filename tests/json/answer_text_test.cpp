// The answer writer against the JSON tree it replaced: a record written straight to text must give the bytes that its
// tree gave through the compact dump with replacement, on generated results.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/text.hpp"
#include "records/query_types.hpp"
#include "workspace/text_encoding.hpp"

namespace {

using bwjson::json;
using bwjson::ojson;

std::string tree_text(const ojson& tree) { return tree.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Texts with what escaping and replacement must handle: quotes, backslashes, every control, DEL, multi-byte
// characters, and bytes that are not UTF-8 (lone continuation bytes, overlong forms, surrogates, cut sequences).
std::string random_text(std::mt19937& rng, std::size_t max_len) {
  static const std::vector<std::string> pieces = {
      "a", "Z", " ", "\"", "\\", "/", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
      "\xEF\xBF\xBD", "\x80", "\xBF", "\xC0\xAF", "\xC1", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5",
      "\xFF", "\xE2\x82", "\xF0\x9F", "\xF0\x9F\x98", "\xE0\xA0", "\xC3"};
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::string s;
  const std::size_t n = len(rng);
  for (std::size_t i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0: s += static_cast<char>(rng() % 0x20); break;  // a control
      case 1: s += static_cast<char>(rng() % 256); break;   // any byte
      default: s += pieces[rng() % pieces.size()];
    }
  }
  return s;
}

// Numbers as a source writes them that the tree keeps as written: whole numbers of 64 bits, shortest doubles.
std::string random_number(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0: return std::to_string(static_cast<std::int64_t>(rng()));
    case 1: return std::to_string(rng());
    case 2: return std::to_string(static_cast<int>(rng() % 2000) - 1000);
    case 3: {
      char buf[64];
      double d = static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) / 1024.0;
      char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, end);
    }
    default: return "0";
  }
}

// A page of rows with every kind of cell, rows with columns left out, wide sparse rows and rows that are no objects.
query::Rows random_rows(std::mt19937& rng, std::mt19937_64& rng64) {
  query::Rows rows;
  query::RowBuilder b(rows);
  const std::size_t width = 1 + rng() % 60;
  std::vector<std::string> names;
  for (std::size_t c = 0; c < width; ++c) names.push_back(c % 7 == 3 ? random_text(rng, 6) + std::to_string(c) : "COL_" + std::to_string(c));
  const std::size_t count = rng() % 40;
  for (std::size_t r = 0; r < count; ++r) {
    b.begin();
    const bool sparse = rng() % 4 == 0;
    if (rng() % 17 == 0) {
      b.end();
      b.loose(tree_text(ojson::array({1, "x", nullptr})));
      continue;
    }
    for (std::size_t c = 0; c < width; ++c) {
      if (sparse ? rng() % 10 != 0 : rng() % 8 == 0) continue;  // the row leaves this column out
      const std::size_t col = b.column(names[(c * 7 + r) % width]);
      switch (rng() % 7) {
        case 0: b.put(col, query::CellKind::null, std::string_view()); break;
        case 1: b.put(col, query::CellKind::number, random_number(rng64)); break;
        case 2: b.put(col, query::CellKind::boolean_true, std::string_view("true")); break;
        case 3: b.put(col, query::CellKind::boolean_false, std::string_view("false")); break;
        case 4:
          b.put(col, query::CellKind::json, tree_text(ojson::parse(R"({"b":[1,2.5,null],"a":"\u00e9"})")));
          break;
        default: b.put(col, query::CellKind::string, random_text(rng, 30));
      }
    }
    b.end();
  }
  return rows;
}

query::QueryResult random_result(std::mt19937& rng, std::mt19937_64& rng64) {
  query::QueryResult q;
  q.rows = random_rows(rng, rng64);
  for (const auto& name : q.rows.names) {
    query::ColumnMeta m = query::ColumnMeta::undescribed(name);
    if (rng() % 2) {
      m.typeCode = static_cast<std::int64_t>(rng64());
      m.typeName = random_text(rng, 8);
      m.maxLen = -static_cast<std::int64_t>(rng() % 100);
    }
    q.columns.push_back(name);
    q.columnMeta.push_back(std::move(m));
  }
  q.rowCount = query::row_count(q.rows);
  q.maxRows = static_cast<std::uint32_t>(rng());
  q.durationMs = rng64();
  return q;
}

TEST(AnswerText, QueryResultsGiveTheTreeBytes) {
  std::mt19937 rng(20251213);
  std::mt19937_64 rng64(42);
  for (int i = 0; i < 400; ++i) {
    auto q = random_result(rng, rng64);
    ASSERT_EQ(bwjson::to_text(q), tree_text(bwjson::write(q))) << "case " << i;
  }
}

TEST(AnswerText, RecordsAndFreeValuesGiveTheTreeBytes) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    text_encoding::Decoded d{random_text(rng, 200), random_text(rng, 10)};
    ASSERT_EQ(bwjson::to_text(d), tree_text(bwjson::write(d)));
    std::vector<std::optional<std::string>> list{random_text(rng, 20), std::nullopt, random_text(rng, 5)};
    ASSERT_EQ(bwjson::to_text(list), tree_text(bwjson::write(list)));
    // A free value, as events and MCP answers carry: sorted and ordered objects, doubles, big and negative numbers.
    json v = {{random_text(rng, 5), random_text(rng, 12)},
              {"n", {-1, 18446744073709551615ull, 1.5, 1e300, -0.0, 0.1}},
              {"o", {{"z", nullptr}, {"a", true}}}};
    std::string sorted = v.dump(-1, ' ', false, json::error_handler_t::replace);
    ASSERT_EQ(bwjson::to_text(v), sorted);
    ASSERT_EQ(bwjson::to_text(bwjson::ordered(v)), sorted);
  }
}

TEST(AnswerText, LongTextsAreWrittenWhole) {
  // Past the size from which a text is measured before it is written.
  std::mt19937 rng(99);
  std::string mixed;  // every kind of byte and sequence, long enough to be written in one pass
  while (mixed.size() < (300u << 10)) mixed += random_text(rng, 40);
  for (const std::string& s : {std::string(3u << 20, '\0'), std::string(3u << 20, '\xE9'), std::string(3u << 20, 'x'),
                               mixed, std::string(100000, 'x') + mixed}) {
    std::string out = "[";
    bwjson::write_text(out, s);
    out += "]";
    EXPECT_EQ(out, tree_text(ojson::array({s})));
    EXPECT_EQ(bwjson::to_text(bwjson::replace_invalid_utf8(s)), tree_text(ojson(s)));
  }
}

// The writer keeps a number's digits where the tree could not: the number stays a number, written as the source
// wrote it.
TEST(AnswerText, NumbersKeepTheirText) {
  struct Case {
    std::string text;
    std::string tree;  // what the tree made of it
  };
  const std::vector<Case> cases = {{"12345678901234567890123", "\"12345678901234567890123\""},
                                   {"1.50", "\"1.50\""},
                                   {"1E5", "\"1E5\""},
                                   {"-98765432109876543210.000001", "\"-98765432109876543210.000001\""},
                                   {"42", "42"},
                                   {"-0", "0"}};
  for (const auto& c : cases) {
    query::Rows rows;
    query::RowBuilder b(rows);
    b.begin();
    b.put(b.column("N"), query::CellKind::number, c.text);
    b.end();
    const std::string written = c.text == "-0" ? "0" : c.text;
    EXPECT_EQ(bwjson::to_text(rows), "[{\"N\":" + written + "}]");
    EXPECT_EQ(tree_text(bwjson::write(rows)), "[{\"N\":" + c.tree + "}]");
    // The MCP tools' form of the rows carries the number to the text it is written in.
    EXPECT_EQ(bwjson::to_text(query::rows_json(rows)), "[{\"N\":" + written + "}]");
  }
}

// Plain text is copied eight bytes at a time: whatever needs an escape or a replacement must be found at every place
// within and across those eight-byte steps, and a text that ends inside one must end where it does.
TEST(AnswerText, SpecialBytesAreFoundAtEveryPlaceOfALongPlainRun) {
  const std::vector<std::string> specials = {"\"", "\\", std::string(1, '\0'), "\x01", "\n", "\x1F", "\x7F", " ", "!",
                                             "#", "[", "]", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80",
                                             "\xBF", "\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
  for (const auto& special : specials)
    for (std::size_t before = 0; before <= 17; ++before)
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + special + std::string(after, 'z');
        ASSERT_EQ(bwjson::to_text(text), tree_text(ojson(text))) << before << " " << after;
        ASSERT_EQ(bwjson::string_length(text), tree_text(ojson(text)).size()) << before << " " << after;
        ASSERT_EQ(bwjson::to_text(bwjson::replace_invalid_utf8(text)), tree_text(ojson(text))) << before << " " << after;
      }
}

TEST(AnswerText, InvalidUtf8IsReplacedAsTheDumpReplacesIt) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                               // cut at the end
      {"\xE2\x82z", "\xEF\xBF\xBDz"},                             // cut before a character
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: every byte on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bwjson::replace_invalid_utf8(c.in), c.out);
    EXPECT_EQ(bwjson::to_text(c.in), tree_text(ojson(c.in)));
  }
}

}  // namespace

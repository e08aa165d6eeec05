/*
 * Checks how a SQL statement and its parameters become a SOAP report request: the gzip and base64
 * encoding, the JSON parameter document, the finished envelope and the splitting of long
 * statements. The tests work backwards from the output. They parse the envelope, collect its items
 * in a map, then decode and unzip the values and compare them with the input. The split tests need
 * a statement whose encoded length hits a limit exactly, so their fixture searches for one in
 * reproducible noise.
 */
#include <random>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "clients/fusion_client.hpp"
#include "data/data_fixture.hpp"

namespace {

using fusion_client::build_pelloria_envelope;

// The seven report parameters of an envelope, by name.
std::map<std::string, std::string> parameter_items(const std::string& envelope) {
  // Without parse_ws_pcdata pugixml drops text made only of white space, and the unused query
  // items, which hold a single blank, would read as empty.
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(envelope.c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
  std::map<std::string, std::string> out;
  // The outer elements match under any prefix, but the names and values below are looked up with
  // the literal pub: prefix. Items that share a name collapse into one map entry.
  for (auto n : doc.select_nodes("//*[local-name()='parameterNameValues']/*[local-name()='item']"))
    out[n.node().child("pub:name").text().as_string()] =
        n.node().child("pub:values").child("pub:item").text().as_string();
  return out;
}

TEST(FusionRequest, GzipBase64IsOneGzipMemberOfTheUtf8Text) {
  // Empty text, text with a two-byte character and long repetitive text must each survive the
  // round trip.
  for (std::string text : {std::string(), std::string("select 'é' from dual"), std::string(100000, 'x')}) {
    auto encoded = fusion_client::gzip_base64(text);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->find_first_of("\r\n"), std::string::npos);
    auto raw = base64::decode(*encoded);
    ASSERT_TRUE(raw);
    // A gzip header takes ten bytes, so the fixed offsets read below exist once this holds.
    ASSERT_GE(raw->size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>((*raw)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*raw)[1]), 0x8b);
    EXPECT_EQ(raw->substr(4, 4), std::string(4, '\0'));  // modification time 0
    EXPECT_EQ((*raw)[3], 0);                             // no name, no comment
    EXPECT_EQ(bwtest::gunzip(*raw), text);
  }
}

// A name gets a leading colon only if it has none: P1 becomes :P1, :d stays and an empty name
// becomes a lone colon. VAL is text even for a NUMBER, and a missing format is written as null.
TEST(FusionRequest, ParameterDocument) {
  struct Case {
    std::vector<query::QueryParam> params;
    const char* json;
  };
  const Case cases[] = {
      {{}, R"({"params":[]})"},
      {{{"P1", "5", "NUMBER", std::nullopt}}, R"({"params":[{"FORMAT":null,"NAME":":P1","TYPE":"NUMBER","VAL":"5"}]})"},
      {{{":d", "2024-01-31", "DATE", "YYYY-MM-DD"}, {"", "a\"b\\c\n", "STRING", std::nullopt}},
       R"({"params":[{"FORMAT":"YYYY-MM-DD","NAME":":d","TYPE":"DATE","VAL":"2024-01-31"},)"
       R"({"FORMAT":null,"NAME":":","TYPE":"STRING","VAL":"a\"b\\c\n"}]})"},
      {{{"name", "Zoë", "whatever", std::nullopt}},
       R"({"params":[{"FORMAT":null,"NAME":":name","TYPE":"whatever","VAL":"Zoë"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(fusion_client::build_params_json(c.params), c.json);
}

TEST(FusionRequest, EnvelopeCarriesRequestAndParameters) {
  std::vector<query::QueryParam> params = {{"P1", "5", "NUMBER", std::nullopt}};
  // The numbers are offset, page size and row limit, in that order. The path holds & and < to show
  // that it is escaped.
  auto env = build_pelloria_envelope("select 1 from dual", params, 40, 20, 20, "/~a&b<c/Pelloria/PelloriaReport.xdo");
  ASSERT_TRUE(env) << env.error();
  EXPECT_TRUE(env->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soap:Envelope "
                               "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"\n"
                               "               xmlns:pub=\"http://xmlns.oracle.com/oxp/service/PublicReportService\">\n"
                               "  <soap:Header/>\n  <soap:Body>\n    <pub:runReport>\n      <pub:reportRequest>\n"
                               "        <pub:attributeFormat>xml</pub:attributeFormat>\n"
                               "        <pub:flattenXML>false</pub:flattenXML>\n"
                               "        <pub:parameterNameValues><pub:item><pub:name>P_QRY</pub:name>"))
      << *env;
  EXPECT_NE(env->find("<pub:reportAbsolutePath>/~a&amp;b&lt;c/Pelloria/PelloriaReport.xdo</pub:reportAbsolutePath>\n"
                      "        <pub:sizeOfDataChunkDownload>-1</pub:sizeOfDataChunkDownload>\n"
                      "      </pub:reportRequest>\n    </pub:runReport>\n  </soap:Body>\n</soap:Envelope>"),
            std::string::npos)
      << *env;
  EXPECT_EQ(env->find("<pub:userID>"), std::string::npos);

  auto items = parameter_items(*env);
  // The size is checked before the lookups because operator[] would quietly add an empty entry for
  // a missing name.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(bwtest::gunzip(*base64::decode(items["P_QRY"])), "select 1 from dual");
  EXPECT_EQ(items["P_QRY1"], " ");
  EXPECT_EQ(items["P_QRY2"], " ");
  EXPECT_EQ(bwtest::gunzip(*base64::decode(items["P_PARAMS"])),
            R"({"params":[{"FORMAT":null,"NAME":":P1","TYPE":"NUMBER","VAL":"5"}]})");
  EXPECT_EQ(items["P_MAX_ROWS"], "20");
  EXPECT_EQ(items["P_OFFSET"], "40");
  EXPECT_EQ(items["P_PAGE_SIZE"], "20");

  // Three different numbers show which argument feeds which item, as page size and row limit were
  // both 20 above. Negative and zero values pass through unchanged.
  auto negative = build_pelloria_envelope("x", {}, -3, -1, 0, "/~u/Pelloria/PelloriaReport.xdo");
  ASSERT_TRUE(negative);
  EXPECT_EQ(parameter_items(*negative)["P_OFFSET"], "-3");
  EXPECT_EQ(parameter_items(*negative)["P_PAGE_SIZE"], "-1");
  EXPECT_EQ(parameter_items(*negative)["P_MAX_ROWS"], "0");
}

// Statements whose encoded form lands on the split boundaries: the first n characters of fixed noise.
class SplitBoundaries : public ::testing::Test {
 protected:
  static std::string noise(std::size_t n) {
    // The fixed seed makes noise(n) a prefix of any longer noise, which the search below depends
    // on.
    std::mt19937 rng(7);
    std::string s;
    // Gives codes 32 to 126, the printable ASCII range.
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(' ' + rng() % 95));
    return s;
  }
  static std::size_t encoded_size(const std::string& sql) { return fusion_client::gzip_base64(sql)->size(); }
  // The longest prefix of the noise whose encoded form has at most `limit` characters.
  static std::string longest_within(std::size_t limit) {
    std::string all = noise(160000);
    std::size_t lo = 0, hi = all.size();
    while (lo < hi) {
      // Rounding up keeps the loop moving: with lo 4 and hi 5, rounding down would pick 4 again
      // and never end.
      std::size_t mid = (lo + hi + 1) / 2;
      if (encoded_size(all.substr(0, mid)) <= limit) lo = mid;
      else hi = mid - 1;
    }
    return all.substr(0, lo);
  }
};

TEST_F(SplitBoundaries, OneThreeAndTooMany) {
  struct Case {
    std::size_t limit;
    std::size_t pieces;  // non-blank P_QRY items
  };
  for (auto c : {Case{32000, 1}, Case{96000, 3}}) {
    std::string sql = longest_within(c.limit);
    // The checks below need pieces that are exactly full, so a prefix that merely stays under the
    // limit will not do.
    ASSERT_EQ(encoded_size(sql), c.limit) << "noise does not land on the boundary";
    auto env = build_pelloria_envelope(sql, {}, 0, -1, 20, "/~u/Pelloria/PelloriaReport.xdo");
    ASSERT_TRUE(env) << env.error();
    auto items = parameter_items(*env);
    std::string joined;
    std::size_t pieces = 0;
    for (const char* name : {"P_QRY", "P_QRY1", "P_QRY2"}) {
      if (items[name] == " ") continue;
      ++pieces;
      EXPECT_EQ(items[name].size(), 32000u) << name;
      // The pieces are slices of one base64 text, so they are joined in name order before
      // decoding.
      joined += items[name];
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(bwtest::gunzip(*base64::decode(joined)), sql);  // byte for byte

    // One character more makes the encoded form longer than the boundary.
    std::string longer = noise(sql.size() + 8);
    while (encoded_size(longer) <= c.limit) longer = noise(longer.size() + 8);
    auto more = build_pelloria_envelope(longer, {}, 0, -1, 20, "/~u/Pelloria/PelloriaReport.xdo");
    // At 96000 all three pieces are full and the longer statement is refused; at 32000 the excess
    // moves into P_QRY1.
    if (c.limit == 96000) {
      ASSERT_FALSE(more);
      EXPECT_EQ(more.error(), "Query too large (max ~70KB)");
    } else {
      ASSERT_TRUE(more);
      EXPECT_NE(parameter_items(*more)["P_QRY1"], " ");
    }
  }
}

}  // namespace

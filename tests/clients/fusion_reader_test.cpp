// The report-service answer reader against the one it replaced (fusion_reader_reference.cpp), the reportBytes scan
// against the regular expression it stands for, and base64 decoding against OpenSSL's decoder and the rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "clients/fusion_client.hpp"
#include "clients/fusion_reader_reference.hpp"
#include "common/base64.hpp"
#include "json/parse.hpp"

namespace {

// Prepares a body for a failure message: at most 400 bytes, with control and non-ASCII bytes shown
// as question marks, so damaged input cannot garble the output.
std::string shown(const std::string& text) {
  std::string out = text.size() > 400 ? text.substr(0, 400) + "..." : text;
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return out;
}

void agree_with(const std::string& body, bool in_place);

// Both ways in: a view of the answer, and the answer handed over (its report decoded in place).
void agree(const std::string& body) {
  // A fatal assertion in a helper leaves just that helper, so the state is asked for before the
  // second form is tried.
  agree_with(body, false);
  if (!testing::Test::HasFatalFailure()) agree_with(body, true);
}

void agree_with(const std::string& body, bool in_place) {
  SCOPED_TRACE(in_place ? "answer handed over" : "answer viewed");
  auto old_page = fusion_reference::parse_pelloria_response(body);
  // The temporary copy is what gets handed over; body itself stays intact for the messages below.
  auto new_page = in_place ? fusion_client::parse_pelloria_response(std::string(body))
                           : fusion_client::parse_pelloria_response(std::string_view(body));
  // Both must succeed or both must fail before either side is opened. If both failed, their
  // messages must be the same, and there is no page to compare.
  ASSERT_EQ(old_page.has_value(), new_page.has_value())
      << shown(body) << "\nold: " << (old_page ? "read" : old_page.error())
      << "\nnew: " << (new_page ? "read" : new_page.error());
  if (!old_page) {
    EXPECT_EQ(old_page.error(), new_page.error()) << shown(body);
    return;
  }
  ASSERT_EQ(old_page->columns.size(), new_page->columns.size()) << shown(body);
  for (std::size_t i = 0; i < old_page->columns.size(); ++i)
    EXPECT_EQ(bwjson::write(old_page->columns[i]).dump(), bwjson::write(new_page->columns[i]).dump()) << shown(body);
  // Rows compared as JSON objects (key order aside: the table holds each row in the columns' order).
  ASSERT_EQ(old_page->rows.size(), query::row_count(new_page->rows)) << shown(body);
  for (std::size_t i = 0; i < old_page->rows.size(); ++i)
    ASSERT_EQ(bwjson::sorted(old_page->rows[i]).dump(), query::row_json(new_page->rows, i).dump()) << shown(body);
}

// ID is listed twice so that repeated column names are common, and ID_1 collides with the name a
// second ID would be given. Some names hold an escape that decodes, others one that must stay as
// written.
const std::vector<std::string> kNames = {"ID", "ID", "ID_1", "NAME", "EMP_x0020_NAME", "X_x00e9_", "_xD800_", "A_x0041",
                                         "p:ID", "VALUE", "N"};
// Mixes plain and blank text, entities, CDATA, comments before and within text, child elements,
// multi-byte characters and line ends: the places where two readers could differ on where a value
// begins or ends.
const std::vector<std::string> kTexts = {
    "1", " Ann ", "", "  ", "a&amp;b &lt;c&gt;", "&#233;t&#xE9;", "<![CDATA[<y>]]> z", "x<!-- c -->y", "<!-- c -->x",
    "<?pi x?>y", "<b/>", "<b>t</b>after", "caf\xc3\xa9 \xe2\x82\xac", "line\nbreak\r\n", "12345678901234567890123",
    "x<![CDATA[y]]>z"};

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) { return from[rng() % from.size()]; }

// Builds well-formed XML whose parts are left out at random. One report in ten on average has no
// column set, so error paths are compared too, and one in eight has no row set. Cell names are
// drawn without regard to the declared columns, which yields undeclared, repeated and out-of-order
// cells.
std::string report(std::mt19937& rng) {
  std::string xml = rng() % 2 ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" : "";
  xml += "<DATA_DS><G>";
  if (rng() % 10) {
    xml += "<__OSAASCOLSET__ CNT=\"3\">";
    const int cols = static_cast<int>(rng() % 5);
    for (int c = 0; c < cols; ++c) {
      xml += rng() % 8 ? "<COL>" : "<COL> ";
      // Five columns in six get a name, some with a leading space. The rest are split between a
      // blank name and none.
      if (rng() % 6) xml += "<NAME>" + std::string(rng() % 7 ? "" : " ") + pick(rng, kNames) + "</NAME>";
      else if (rng() % 2) xml += "<NAME>  </NAME>";
      static const char* types[] = {"1", "2", "12", "+12", "109", "999", "abc", "", "99999999999999999999"};
      if (rng() % 5) xml += std::string("<TYPE>") + types[rng() % 9] + "</TYPE>";
      if (rng() % 3) xml += rng() % 2 ? "<TYPENAME/>" : "<TYPENAME>MY_TYPE</TYPENAME>";
      if (rng() % 2) xml += "<MAXLEN>" + std::to_string(rng() % 50) + "</MAXLEN>";
      // Where a NAME came before, this second one must be ignored; where none did, it names the
      // column.
      if (rng() % 6 == 0) xml += "<NAME>LATER</NAME><EXTRA>x</EXTRA>";
      xml += "</COL>";
    }
    if (rng() % 5 == 0) xml += "<OTHER/>";
    xml += "</__OSAASCOLSET__>";
  }
  if (rng() % 8) {
    xml += "<__OSAASROWSET__>";
    const int rows = static_cast<int>(rng() % 5);
    for (int r = 0; r < rows; ++r) {
      if (rng() % 9 == 0) xml += "<NOTAROW><ID>9</ID></NOTAROW>";
      xml += rng() % 7 ? "<ROW>" : "<ROW>lead";
      const int cells = static_cast<int>(rng() % 5);
      for (int c = 0; c < cells; ++c) {
        // The name is drawn once and used in both tags, since two draws would break the XML.
        std::string name = pick(rng, kNames);
        if (rng() % 6 == 0) xml += "<" + name + "/>";
        else xml += "<" + name + ">" + pick(rng, kTexts) + "</" + name + ">";
        if (rng() % 9 == 0) xml += "between";
      }
      xml += "</ROW>";
    }
    xml += "</__OSAASROWSET__>";
  }
  xml += "</G></DATA_DS>";
  return xml;
}

// Opening and closing tags are drawn separately, so their prefixes often differ, which the readers
// must accept. The padding stands on both sides of the payload and has to be trimmed before
// decoding.
std::string envelope(std::mt19937& rng, const std::string& payload) {
  static const char* opens[] = {"<ns2:reportBytes>", "<reportBytes>", "<x:reportBytes a=\"1\">", "<reportBytes\n>"};
  static const char* closes[] = {"</ns2:reportBytes>", "</reportBytes>", "</x:reportBytes>"};
  std::string pad = rng() % 4 ? "" : "\n  ";
  return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"e\"><env:Body><ns2:runReportResponse>" +
         std::string(opens[rng() % 4]) + pad + payload + pad + closes[rng() % 3] +
         "<ns2:reportContentType>text/xml</ns2:reportContentType></ns2:runReportResponse></env:Body></env:Envelope>";
}

TEST(FusionReader, GeneratedAnswersReadAlike) {
  // The fixed seed repeats the same sequence in each run, and the traced loop index tells which
  // answer failed.
  std::mt19937 rng(4103);
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    agree(envelope(rng, base64::encode(report(rng))));
    if (HasFatalFailure()) return;
  }
}

// One byte of the report, of its base64 text or of the envelope changed: both readers fail alike or read alike.
TEST(FusionReader, DamagedAnswersFailOrReadAlike) {
  static const char bytes[] = {'<', '>', '/', '&', ';', '!', '?', '-', ':', '"', ' ', '\n', 'A', '=', '+', '_',
                               '\xff', '\xc3', '\x80', '\xed', '\x00'};
  std::mt19937 rng(24103);
  // Replaces, inserts or erases at a random place. Empty text is returned first because the modulo
  // would divide by zero. A replacement can hit upon the byte already there, so some texts come
  // back unchanged; erasing near the end removes just what is left.
  auto damage = [&](std::string text) {
    if (text.empty()) return text;
    std::size_t at = rng() % text.size();
    switch (rng() % 3) {
      case 0: text[at] = bytes[rng() % sizeof bytes]; break;
      case 1: text.insert(at, 1, bytes[rng() % sizeof bytes]); break;
      default: text.erase(at, 1 + rng() % 3);
    }
    return text;
  };
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    std::string xml = report(rng);
    std::string body;
    // The layer that is damaged decides which stage is tried: the report reaches the UTF-8 check
    // and the XML parser, the base64 text the decoder, and the envelope the search for the tags.
    switch (rng() % 3) {
      case 0: body = envelope(rng, base64::encode(damage(xml))); break;
      case 1: body = envelope(rng, damage(base64::encode(xml))); break;
      default: body = damage(envelope(rng, base64::encode(xml)));
    }
    agree(body);
    if (HasFatalFailure()) return;
  }
}

// The one-pass reader against the tree reader on generated reports, whole and damaged: wherever it reads a report,
// it reads the tree's page.
TEST(FusionReader, PlainReaderReadsTheTreesPage) {
  static const char bytes[] = {'<', '>', '/', '&', ';', '!', '?', '-', ':', '"', '\'', ' ', '\r', '#', 'x', '[', ']'};
  std::mt19937 rng(35);
  for (int i = 0; i < 6000; ++i) {
    SCOPED_TRACE(i);
    std::string xml = report(rng);
    // Even rounds keep the report whole, odd rounds change or add one byte.
    if (i % 2) {
      std::size_t at = rng() % xml.size();
      if (rng() % 2) xml[at] = bytes[rng() % sizeof bytes];
      else xml.insert(at, 1, bytes[rng() % sizeof bytes]);
    }
    // The damage bytes are ASCII, but one may land inside a multi-byte character and break it.
    if (!bwjson::valid_utf8(xml)) continue;  // the readers are given checked UTF-8
    auto plain = fusion_client::read_report_plain(xml);
    // The plain reader may decline a report, which is no failure here. What is tested is one
    // direction: if it returns a page, the tree reader must succeed with the same one.
    if (!plain) continue;
    std::string copy = xml;
    auto tree = fusion_client::read_report_tree(copy);
    ASSERT_TRUE(tree) << shown(xml) << "\ntree: " << tree.error();
    ASSERT_EQ(tree->columns.size(), plain->columns.size()) << shown(xml);
    for (std::size_t c = 0; c < tree->columns.size(); ++c)
      ASSERT_EQ(bwjson::write(tree->columns[c]).dump(), bwjson::write(plain->columns[c]).dump()) << shown(xml);
    ASSERT_EQ(query::row_count(tree->rows), query::row_count(plain->rows)) << shown(xml);
    for (std::size_t r = 0; r < query::row_count(tree->rows); ++r)
      ASSERT_EQ(query::row_json(tree->rows, r).dump(), query::row_json(plain->rows, r).dump()) << shown(xml);
  }
}

TEST(FusionReader, ReportBytesSpanIsTheRegularExpressionsMatch) {
  // The (?s) lets the captured part run across line breaks, and the lazy .*? ends it at the first
  // closing tag.
  const RE2 pattern("(?s)<(?:[^:>]+:)?reportBytes[^>]*>(.*?)</(?:[^:>]+:)?reportBytes>");
  // Whole tags and fragments of them, so that random joins often come close to a match. Some
  // pieces are not valid UTF-8: whether the pattern's character classes accept such bytes is up to
  // RE2, and the scan has to decide alike.
  static const char* pieces[] = {"<", ">", "/", ":", "a", " ", "\n", "reportBytes", "reportByte", "<ns:", "</",
                                 "</x:", "<<", "QUJD", "=", "\xff", "\xc3\xa9", "\xed\xa0\x80", "\xc3"};
  std::mt19937 rng(77);
  for (int i = 0; i < 20000; ++i) {
    std::string body;
    const int n = static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) body += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    re2::StringPiece captured;
    const bool matched = RE2::PartialMatch(body, pattern, &captured);
    auto span = fusion_client::report_bytes_span(body);
    ASSERT_EQ(matched, span.has_value()) << shown(body);
    if (matched) {
      // Both are offsets into body, start and end of the content. The capture points into body as
      // well, so subtracting the data pointers gives its start.
      EXPECT_EQ(span->first, static_cast<std::size_t>(captured.data() - body.data())) << shown(body);
      EXPECT_EQ(span->second - span->first, captured.size()) << shown(body);
    }
  }
}

// The rules of strict standard base64, written out plainly, and OpenSSL's decoder for the bytes.
std::optional<std::string> reference_decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // At most two trailing signs count as padding. Any other equals sign falls to the alphabet check
  // below and is refused.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < text.size() - pad; ++i)
    if (alphabet.find(text[i]) == std::string::npos) return std::nullopt;
  if (pad) {
    auto v = alphabet.find(text[text.size() - pad - 1]);
    if ((pad == 1 && (v & 0x3)) || (pad == 2 && (v & 0xF))) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  if (!text.empty())
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
  // The decoder writes three bytes for each four characters and turns padding into zero bytes, so
  // these are cut off: "QUI=" gives three bytes, of which "AB" remains.
  out.resize(out.size() - pad);
  return out;
}

TEST(FusionReader, Base64DecodingKeepsTheRules) {
  std::mt19937 rng(64);
  static const char extra[] = {'=', '=', '-', '_', ' ', '\n', '*', '\xff'};
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(rng() % 12, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string text = base64::encode(bytes);
    if (i % 2) {
      std::size_t at = text.empty() ? 0 : rng() % text.size();
      // An insertion spoils the length, while a replacement keeps it and so gets as far as the
      // alphabet, padding and unused-bit rules. Empty text has nothing to replace. A, Q, g and w
      // have four zero low bits and may stand before two signs; + and / may not.
      if (text.empty() || rng() % 3 == 0) text.insert(at, 1, extra[rng() % sizeof extra]);
      else text[at] = rng() % 2 ? extra[rng() % sizeof extra] : "AQgw+/"[rng() % 6];
    }
    auto want = reference_decode(text);
    auto got = base64::decode(text);
    ASSERT_EQ(want.has_value(), got.has_value()) << shown(text);
    if (want) ASSERT_EQ(*want, *got) << shown(text);
    else ASSERT_FALSE(got.error().empty());
  }
}

}  // namespace

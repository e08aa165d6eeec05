/*
 * Feeds hand-built answers to parse_pelloria_response and checks the columns, rows and error text
 * that come back. A successful test follows one path: column and row XML is put together as a
 * string, report_answer or a reportBytes element carries it, and the parsed page is read through
 * the query helpers or dumped as JSON. The tests share no state, so they can run in any order. The
 * helpers for element names, fault text and snippets are also called directly, without a whole
 * answer around them.
 */
#include <gtest/gtest.h>

#include "clients/fusion_client.hpp"
#include "clients/report_service.hpp"
#include "data/data_fixture.hpp"

namespace {

using fusion_client::parse_pelloria_response;
using bwtest::report_answer;

// The text goes in unescaped, so callers pass markup and must escape it themselves.
std::string col(const std::string& inner) { return "<COL>" + inner + "</COL>"; }

// Each case becomes a report of one column and no row set, which is still a readable page. The
// typing of a column can thus be checked without any cell.
TEST(FusionAnswer, TypingTable) {
  struct Case {
    const char* type;     // TYPE text, nullptr for no element
    const char* maxlen;   // MAXLEN text
    const char* typname;  // TYPENAME text
    const char* label;
    const char* family;
  };
  // Where the code is known to the table, the label comes from the code: 1 with length 30 gives
  // VARCHAR2(30), while length 0 or none gives plain VARCHAR2. TYPENAME becomes the label for 109,
  // 999 and a missing code. "+12" reads as 12, but "abc" and the twenty-digit number, which
  // overflows 64 bits, count as no code at all and give UNKNOWN.
  const Case cases[] = {
      {"1", "30", "", "VARCHAR2(30)", "text"},
      {"1", "0", "", "VARCHAR2", "text"},
      {"1", nullptr, "", "VARCHAR2", "text"},
      {"2", "22", "", "NUMBER", "number"},
      {"8", "0", "", "LONG", "text"},
      {"12", "7", "", "DATE", "date"},
      {"+12", "7", "", "DATE", "date"},
      {"23", "16", "", "RAW(16)", "binary"},
      {"24", "0", "", "LONG RAW", "binary"},
      {"69", "10", "", "ROWID", "binary"},
      {"96", "1", "", "CHAR(1)", "text"},
      {"100", "4", "", "BINARY_FLOAT", "number"},
      {"101", "8", "", "BINARY_DOUBLE", "number"},
      {"109", "2000", "SDO_GEOMETRY", "SDO_GEOMETRY", "other"},
      {"109", "2000", "", "OBJECT", "other"},
      {"112", "4000", "", "CLOB", "lob"},
      {"113", "4000", "", "BLOB", "lob"},
      {"114", "530", "", "BFILE", "lob"},
      {"180", "11", "", "TIMESTAMP", "timestamp"},
      {"181", "13", "", "TIMESTAMP WITH TIME ZONE", "timestamp"},
      {"182", "5", "", "INTERVAL YEAR TO MONTH", "interval"},
      {"183", "11", "", "INTERVAL DAY TO SECOND", "interval"},
      {"208", "4000", "", "UROWID", "binary"},
      {"231", "11", "", "TIMESTAMP WITH LOCAL TIME ZONE", "timestamp"},
      {"999", "1", "", "TYPE 999", "other"},
      {"999", "1", "MY_TYPE", "MY_TYPE", "other"},
      {nullptr, "1", "", "UNKNOWN", "other"},
      {nullptr, "1", "XMLTYPE", "XMLTYPE", "other"},
      {"abc", "1", "", "UNKNOWN", "other"},
      {"99999999999999999999", "1", "", "UNKNOWN", "other"},
  };
  for (const auto& c : cases) {
    std::string inner = "<NAME>C</NAME>";
    // A null pointer leaves the element out altogether, which is a different input from an empty
    // element. TYPENAME below is written even when empty, to cover that other form.
    if (c.type) inner += std::string("<TYPE>") + c.type + "</TYPE>";
    inner += std::string("<TYPENAME>") + c.typname + "</TYPENAME>";
    if (c.maxlen) inner += std::string("<MAXLEN>") + c.maxlen + "</MAXLEN>";
    auto page = parse_pelloria_response(report_answer("<D><__OSAASCOLSET__>" + col(inner) + "</__OSAASCOLSET__></D>"));
    // This has to be a fatal check, because the lines below dereference the page.
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->columns.size(), 1u);
    const auto& m = page->columns[0];
    EXPECT_EQ(m.typeLabel, c.label) << (c.type ? c.type : "none");
    EXPECT_EQ(m.family, c.family) << (c.type ? c.type : "none");
    // An empty TYPENAME element must read as no name, not as a name of length zero.
    EXPECT_EQ(m.typeName.has_value(), c.typname[0] != '\0');
    // The guard is needed because std::stoll would build a string from a null pointer.
    if (c.maxlen) {
      EXPECT_EQ(m.maxLen, std::stoll(c.maxlen));
    }
  }
}

// One report with the irregularities a reader must bear: blank names, unknown elements, stray
// text, undeclared cells and repeated cells. The first COL's " ID " is trimmed to ID, whereas the
// cell " Ann " keeps its spaces, so trimming belongs to the column description and not to row
// data.
TEST(FusionAnswer, ColumnsAndRows) {
  std::string xml =
      "<?xml version=\"1.0\"?><DATA_DS><G><R><__OSAASCOLSET__ CNT=\"3\">" +
      col("<NAME> ID </NAME><TYPE>2</TYPE><TYPENAME/><MAXLEN>22</MAXLEN>") + col("<NAME>  </NAME><TYPE>1</TYPE>") +
      col("<NAME>EMP NAME</NAME><TYPE>1</TYPE><MAXLEN>30</MAXLEN><EXTRA>x</EXTRA>") + "<OTHER/>" +
      "</__OSAASCOLSET__><__OSAASROWSET__>"
      "<ROW><ID>1</ID><EMP_x0020_NAME> Ann </EMP_x0020_NAME></ROW>"
      "<ROW><ID>2</ID><EMP_x0020_NAME/><X_x00e9_>é</X_x00e9_></ROW>"
      "<NOTAROW><ID>9</ID></NOTAROW>"
      "<ROW><ID>3</ID>text<X_x00e9_>again</X_x00e9_><ID>4</ID></ROW>"
      "</__OSAASROWSET__></R></G></DATA_DS>";
  auto page = parse_pelloria_response(report_answer(xml));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->columns.size(), 3u);  // the blank-named COL yields none; one column found only in rows
  EXPECT_EQ(page->columns[0].name, "ID");
  EXPECT_EQ(page->columns[0].typeCode, 2);
  EXPECT_EQ(page->columns[0].typeName, std::nullopt);
  EXPECT_EQ(page->columns[1].name, "EMP NAME");
  EXPECT_EQ(page->columns[1].typeLabel, "VARCHAR2(30)");
  // The column was never declared, so it has a decoded name and nulls for everything a COL would
  // have told.
  EXPECT_EQ(bwjson::write(page->columns[2]).dump(),
            R"({"name":"Xé","family":"other","typeLabel":"UNKNOWN","typeCode":null,"typeName":null,"maxLen":null})");
  // Four elements stand in the row set, but NOTAROW is skipped, which leaves three rows.
  ASSERT_EQ(query::row_count(page->rows), 3u);
  // The undeclared column turns up one row later, and this row must then lack its key instead of
  // showing null.
  EXPECT_EQ(query::rows_ojson(page->rows)[0].dump(), R"({"ID":"1","EMP NAME":" Ann "})");
  // An empty element is a null value with its key present; compare the first row, where the
  // missing element leaves no key.
  EXPECT_EQ(query::rows_ojson(page->rows)[1].dump(), R"({"ID":"2","EMP NAME":null,"Xé":"é"})");
  EXPECT_EQ(query::rows_ojson(page->rows)[2].dump(), R"({"ID":"4","Xé":"again"})");  // the later of two same-named elements
}

// A wide report leaves its null columns out: rows that hold one value of hundreds read whole.
TEST(FusionAnswer, WideRowsWithOneValueEachReadWhole) {
  // That makes 1,200,000 possible cells of which 3,000 are filled, each in the last column, C399.
  // A reader has to pass over 399 declared columns to place every value.
  constexpr int kColumns = 400, kRows = 3000;
  std::string xml = "<R><__OSAASCOLSET__>";
  for (int c = 0; c < kColumns; ++c) xml += col("<NAME>C" + std::to_string(c) + "</NAME><TYPE>1</TYPE>");
  xml += "</__OSAASCOLSET__><__OSAASROWSET__>";
  for (int r = 0; r < kRows; ++r) xml += "<ROW><C" + std::to_string(kColumns - 1) + ">" + std::to_string(r) + "</C" +
                                         std::to_string(kColumns - 1) + "></ROW>";
  xml += "</__OSAASROWSET__></R>";
  auto page = parse_pelloria_response(report_answer(xml));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(query::row_count(page->rows), static_cast<std::size_t>(kRows));
  EXPECT_EQ(query::cell_text(page->rows, kRows - 1, kColumns - 1), std::to_string(kRows - 1));
  // A cell whose element was left out has a kind of its own, so it can be told from an empty
  // element's null.
  EXPECT_EQ(query::cell_kind(page->rows, 0, 0), query::CellKind::absent);
  EXPECT_EQ(query::rows_ojson(page->rows)[7].dump(), R"({"C399":"7"})");
}

// The second ID cannot become ID_1, since a real column has that name, so the suffix moves on to
// ID_2 and then ID_3. Cells find their column by order: the nth ID element of a row belongs to the
// nth ID column.
TEST(FusionAnswer, DuplicateColumnNamesKeepEveryValue) {
  std::string xml = "<R><__OSAASCOLSET__>" + col("<NAME>ID</NAME><TYPE>2</TYPE>") +
                    col("<NAME>ID_1</NAME><TYPE>1</TYPE>") + col("<NAME>ID</NAME><TYPE>2</TYPE>") +
                    col("<NAME>ID</NAME><TYPE>2</TYPE>") +
                    "</__OSAASCOLSET__><__OSAASROWSET__>"
                    "<ROW><ID>1</ID><ID_1>a</ID_1><ID>2</ID><ID>3</ID></ROW>"
                    "<ROW><ID>4</ID><ID>5</ID></ROW>"
                    "</__OSAASROWSET__></R>";
  auto page = parse_pelloria_response(report_answer(xml));
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> names;
  for (const auto& c : page->columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "ID_1", "ID_2", "ID_3"}));
  EXPECT_EQ(query::rows_ojson(page->rows)[0].dump(), R"({"ID":"1","ID_1":"a","ID_2":"2","ID_3":"3"})");
  // With two ID elements, 4 goes to the first ID column and 5 to the second, now ID_2. The third
  // gets no key.
  EXPECT_EQ(query::rows_ojson(page->rows)[1].dump(), R"({"ID":"4","ID_2":"5"})");
}

// A value is the unbroken run of text and CDATA at the very start of an element. A comment or
// processing instruction in front makes it null, and one in the middle ends it: x, comment, y
// reads as "x". CDATA followed by text is one run, hence "<y> z". The first COL loses its name by
// this rule and drops out, leaving two columns.
TEST(FusionAnswer, ValueIsTextOnlyWhenTextComesFirst) {
  std::string xml = "<R><__OSAASCOLSET__>" + col("<NAME><!-- c -->SKIPPED</NAME>") + col("<NAME>A</NAME>") +
                    col("<NAME>B</NAME>") +
                    "</__OSAASCOLSET__><__OSAASROWSET__>"
                    "<ROW><A><!-- c -->x</A><B><?pi x?>y</B></ROW>"
                    "<ROW><A>x<!-- c -->y</A><B><![CDATA[<y>]]> z</B></ROW>"
                    "</__OSAASROWSET__></R>";
  auto page = parse_pelloria_response(report_answer(xml));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->columns.size(), 2u);
  EXPECT_EQ(page->columns[0].name, "A");
  EXPECT_EQ(query::rows_ojson(page->rows)[0].dump(), R"({"A":null,"B":null})");
  EXPECT_EQ(query::rows_ojson(page->rows)[1].dump(), R"({"A":"x","B":"<y> z"})");
  // Fault text follows the same rule, so a leading comment hides it.
  EXPECT_EQ(report_service::extract_fault_text("<f><faultstring><!-- c -->text</faultstring></f>"), std::nullopt);
}

// An escape is _x, four or eight hex digits and a closing underscore; whatever fails that is
// copied as it stands. D800 is a surrogate and 00110000 lies beyond the last code point, 10FFFF,
// so both stay. In _x_x0041_ the first _x starts no escape, yet the scan must go on and still find
// the A behind it.
TEST(FusionAnswer, NameDecoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"EMP_x0020_NAME", "EMP NAME"}, {"X_x00e9_", "Xé"},          {"X_x00E9_", "Xé"},
      {"_xD800_", "_xD800_"},         {"_x0000004A_", "J"},         {"A_x0041", "A_x0041"},
      {"_x_x0041_", "_xA"},           {"_x0001F600_", "\xF0\x9F\x98\x80"}, {"_x00110000_", "_x00110000_"},
      {"_x0041__x0042_", "AB"},       {"PLAIN", "PLAIN"},            {"_xZZZZ_", "_xZZZZ_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fusion_client::decode_xml_name(in), out) << in;
}

TEST(FusionAnswer, Failures) {
  const std::string pelloria_missing =
      "Report answered, but not in the Pelloria format (no __OSAASCOLSET__ in the output) — the data model at this "
      "path is not Brindlewick's PelloriaDM.";
  struct Case {
    std::string body;
    std::string error_prefix;
  };
  // The cases follow the order in which reading can fail: no reportBytes, bad base64, bad UTF-8,
  // bad XML, no column set. A fault found in the body replaces the plain "No reportBytes" message.
  // White space inside the base64 text is an error, as is a length that is no multiple of four,
  // and a document type declaration is refused even in well-formed XML.
  const Case cases[] = {
      {"<env:Envelope xmlns:env=\"x\"><env:Body/></env:Envelope>", "No reportBytes in response"},
      {"not xml at all", "No reportBytes in response"},
      {"<S><Fault><faultstring> Bad path </faultstring></Fault></S>", "Bad path"},
      {"<reportBytes>QUJD\nREVG</reportBytes>", "Failed to decode reportBytes: "},
      {"<reportBytes>QUJ</reportBytes>", "Failed to decode reportBytes: "},
      {"<reportBytes>QUJ=</reportBytes>", "Failed to decode reportBytes: "},  // unused bits set
      {"<reportBytes>" + base64::encode("\xff\xfe") + "</reportBytes>", "reportBytes was not UTF-8: "},
      {"<reportBytes>" + base64::encode("<a><b></a>") + "</reportBytes>", "Failed to parse report XML: "},
      {"<reportBytes>" + base64::encode("<!DOCTYPE a [<!ENTITY x \"y\">]><a><__OSAASCOLSET__/></a>") + "</reportBytes>",
       "Failed to parse report XML: "},
      {report_answer("<DATA_DS><R/></DATA_DS>"), pelloria_missing},
  };
  for (const auto& c : cases) {
    auto page = parse_pelloria_response(c.body);
    // Reading error() is allowed only when there is no value, so the test must stop here
    // otherwise.
    ASSERT_FALSE(page) << c.body;
    EXPECT_TRUE(page.error().starts_with(c.error_prefix)) << page.error();
    // These three messages are complete in the table and are compared whole. The others end in a
    // detail from the decoder or parser, so their beginning has to do.
    if (c.error_prefix == pelloria_missing || c.error_prefix == "Bad path" ||
        c.error_prefix == "No reportBytes in response") {
      EXPECT_EQ(page.error(), c.error_prefix);
    }
  }
}

// The opening tag may have a prefix and attributes, and white space around the payload is dropped.
// The closing tag's prefix need not match the opening one. Content ends at the first closing tag,
// so the second element's junk is never decoded.
TEST(FusionAnswer, ReportBytesTagForms) {
  std::string payload = base64::encode("<a><__OSAASCOLSET__><COL><NAME>N</NAME></COL></__OSAASCOLSET__></a>");
  for (std::string body : {"<reportBytes>" + payload + "</reportBytes>",
                           "<x:reportBytes a=\"1\">\n  " + payload + "\n</x:reportBytes>",
                           "<ns2:reportBytes>" + payload + "</reportBytes><reportBytes>junk</reportBytes>"}) {
    auto page = parse_pelloria_response(body);
    ASSERT_TRUE(page) << body << ": " << page.error();
    ASSERT_EQ(page->columns.size(), 1u);
    // A report without a row set is an answer with no rows, not a failure.
    EXPECT_TRUE((query::row_count(page->rows) == 0));
  }
}

TEST(FusionAnswer, FaultAndSnippet) {
  EXPECT_EQ(report_service::extract_fault_text(
                "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body><env:Fault><env:Reason>"
                "<env:Text> ORA-20001: boom </env:Text></env:Reason></env:Fault></env:Body></env:Envelope>"),
            "ORA-20001: boom");
  // No rewrite on the query path.
  EXPECT_EQ(report_service::extract_fault_text("<f><faultstring>Security violation</faultstring></f>"), "Security violation");
  // Markup that cannot be parsed yields no fault text instead of an error.
  EXPECT_EQ(report_service::extract_fault_text("<html>oops"), std::nullopt);
  // Each é takes two bytes, so 5,000 of them make 10,000 bytes. The 8,000 expected below are bytes
  // too, which is 4,000 whole characters.
  std::string two_byte;
  for (int i = 0; i < 5000; ++i) two_byte += "é";
  EXPECT_EQ(report_service::snippet(two_byte).size(), 8000u);
  EXPECT_EQ(report_service::snippet("short"), "short");
}

}  // namespace

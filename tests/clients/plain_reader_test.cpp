// The one-pass reader of plain XML, and the report page it reads without a tree held to the page the tree reader
// reads from the same report: where the two can differ (references, line ends, CDATA, comments, empty and nested
// elements, names, huge cells) and where the one-pass reader must leave the report to the tree.
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "clients/fusion_client.hpp"
#include "clients/report_service.hpp"
#include "clients/xml_reader.hpp"
#include "data/data_fixture.hpp"

namespace {

using Event = xml_reader::PlainReader::Event;

// The events of a document, one word each: +name@offset for a start, -name for an end, [text], ! for a comment,
// "." for the end of the document, "?" where the reader gave up.
std::string events(std::string_view doc) {
  xml_reader::PlainReader reader(doc);
  std::string out;
  for (int guard = 0; guard < 10000; ++guard) {
    switch (reader.next()) {
      case Event::start:
        out += "+" + std::string(reader.name()) + "@" + std::to_string(reader.name_at()) + " ";
        break;
      case Event::end: out += "-" + std::string(reader.name()) + " "; break;
      case Event::text: out += "[" + std::string(reader.text()) + "] "; break;
      case Event::other: out += "! "; break;
      case Event::done: return out + ".";
      case Event::unread: return out + "?";
    }
  }
  return out + "(no end)";
}

TEST(PlainReader, ReadsThePlainForms) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"<a/>", "+a@1 -a ."},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>x</a>\n", "+a@40 [x] -a ."},
      {"<!-- before --><a></a ><!-- after -->\n", "+a@16 -a ."},
      {"<a x=\"1\" y = 'q\"r' z='>'><b/></a>", "+a@1 +b@26 -b -a ."},
      {"<a>&lt;&gt;&amp;&apos;&quot;</a>", "+a@1 [<>&'\"] -a ."},
      {"<a>&#233;&#xE9;&#xe9;&#x20AC;&#128512;</a>", "+a@1 [\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80] -a ."},
      {"<a>l1\r\nl2\rl3\n\r\r\n</a>", "+a@1 [l1\nl2\nl3\n\n\n] -a ."},
      {"<a><![CDATA[<b>&lt;\r\n]]]></a>", "+a@1 [<b>&lt;\n]] -a ."},
      {"<a><![CDATA[]]></a>", "+a@1 [] -a ."},
      {"<a>x<!-- c -->y<b>z</b>w</a>", "+a@1 [x] ! [y] +b@16 [z] -b [w] -a ."},
      {"<a> \t</a>", "+a@1 [ \t] -a ."},
      {"<p:a-b.c><\xC3\xA9 _:x='1'/></p:a-b.c>", "+p:a-b.c@1 +\xC3\xA9@10 -\xC3\xA9 -p:a-b.c ."},
      {"<a>]]>&gt;</a>", "+a@1 []]>>] -a ."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, events(c.doc)) << c.doc;
}

TEST(PlainReader, LeavesOtherFormsAndErrors) {
  const std::string forms[] = {
      "",
      "  \n",
      "<!DOCTYPE a><a/>",
      "<a><!DOCTYPE a></a>",
      "<?pi x?><a/>",
      "<a><?pi x?></a>",
      "<?xml-stylesheet href='s'?><a/>",
      " <?xml version=\"1.0\"?><a/>",
      "\xEF\xBB\xBF<a/>",
      std::string("<a>x\0y</a>", 10),
      "<a>&nbsp;</a>",
      "<a>&amp</a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a>&#X41;</a>",
      "<a>&#x;</a>",
      "<a>&#;</a>",
      "<a>&#65</a>",
      "<a>&#x110000;</a>",
      "<a>&#99999999999999999999;</a>",
      "<a/><b/>",
      "<a/>text",
      "text<a/>",
      "<![CDATA[x]]><a/>",
      "<a>",
      "<a><b></a></b>",
      "<a></b>",
      "</a>",
      "<a x=\"1\"y=\"2\"/>",
      "<a x/>",
      "<a x=1/>",
      "<a x=\"1/>",
      "<a/ >",
      "<1a/>",
      "<a><!-- open</a>",
      "<a><![CDATA[open</a>",
      "<a><!ELEMENT x></a>",
      "<a><!-x--></a>",
      "<a>x<",
      "<?xml version=\"1.0\"",
  };
  for (const auto& doc : forms) EXPECT_TRUE(events(doc).ends_with("?")) << doc << " -> " << events(doc);
}

// ---- the report page ----

void same_page(const fusion_client::PelloriaPage& want, const fusion_client::PelloriaPage& got, const std::string& xml) {
  ASSERT_EQ(want.columns.size(), got.columns.size()) << xml;
  for (std::size_t i = 0; i < want.columns.size(); ++i)
    EXPECT_EQ(bwjson::write(want.columns[i]).dump(), bwjson::write(got.columns[i]).dump()) << xml;
  EXPECT_EQ(want.rows.names, got.rows.names) << xml;
  EXPECT_EQ(want.rows.text, got.rows.text) << xml;
  EXPECT_EQ(want.rows.cells, got.rows.cells) << xml;
  EXPECT_EQ(want.rows.ends, got.rows.ends) << xml;
  EXPECT_EQ(want.rows.sparse, got.rows.sparse) << xml;
  EXPECT_EQ(want.rows.sparse_columns, got.rows.sparse_columns) << xml;
}

std::expected<fusion_client::PelloriaPage, std::string> tree_page(const std::string& xml) {
  std::string copy = xml;
  return fusion_client::read_report_tree(copy);
}

const std::string kColumns =
    "<__OSAASCOLSET__ CNT=\"3\"><COL><NAME>ID</NAME><TYPE>2</TYPE><MAXLEN>22</MAXLEN></COL>"
    "<COL><NAME> NAME </NAME><TYPE>1</TYPE><TYPENAME></TYPENAME><MAXLEN>40</MAXLEN></COL>"
    "<COL><NAME>ID</NAME><TYPE>12</TYPE></COL></__OSAASCOLSET__>";

std::string report(const std::string& columns, const std::string& rows) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DATA_DS><G>" + columns + "<__OSAASROWSET__>" + rows +
         "</__OSAASROWSET__></G></DATA_DS>";
}

TEST(FusionPlainReader, ReadsTheSamePageAsTheTree) {
  const std::string huge(1 << 20, 'h');
  const std::string reports[] = {
      report(kColumns, "<ROW><ID>1</ID><NAME>Ann</NAME><ID>2024-01-15</ID></ROW><ROW><ID>2</ID></ROW>"),
      // Text as the parser gives it: references, line ends, CDATA joined to the text beside it.
      report(kColumns, "<ROW><ID>a&amp;b &lt;c&gt; &#233;&#x20AC;</ID><NAME>l1\r\nl2\r</NAME>"
                       "<ID>x<![CDATA[<y>]]>z</ID></ROW>"),
      // A value is only the text that comes first: a comment or element first makes it null, one later ends it.
      report(kColumns, "<ROW><ID><!-- c -->x</ID><NAME>x<!-- c -->y</NAME><ID><b>t</b>after</ID></ROW>"
                       "<ROW><ID>x<b/>y</ID><NAME><![CDATA[]]></NAME><ID/></ROW><ROW><ID></ID><NAME>  </NAME></ROW>"),
      // Repeated, new, escaped and prefixed names; text and other elements between rows and cells.
      report(kColumns, "<ROW>lead<ID>1</ID>between<ID>2</ID><ID>3</ID><ID>4</ID><EXTRA>e</EXTRA></ROW>"
                       "<NOTAROW><ID>9</ID></NOTAROW><ROW><p:ID>5</p:ID><EMP_x0020_NAME>n</EMP_x0020_NAME>"
                       "<X_x00e9_>x</X_x00e9_><_xD800_>s</_xD800_><NAME>a</NAME><NAME>b</NAME></ROW>"),
      // Fields: the first of each name counts, its text trimmed; a comment first leaves the column unnamed.
      report("<__OSAASCOLSET__><COL><NAME><!-- c -->A</NAME></COL><COL> <NAME>B</NAME><NAME>LATER</NAME>"
             "<TYPE> 96 </TYPE><MAXLEN>3<x/></MAXLEN></COL><COL><NAME>  </NAME></COL><OTHER><NAME>O</NAME></OTHER>"
             "<COL><NAME>C<![CDATA[D]]></NAME><TYPE><t/>1</TYPE></COL></__OSAASCOLSET__>",
             "<ROW><A>1</A><B>2</B><CD>3</CD></ROW>"),
      report(kColumns, "<ROW><ID>" + huge + "</ID><NAME>" + huge + "&lt;</NAME></ROW>"),
      // No rows, and rows after a second column set.
      "<D><__OSAASCOLSET__><COL><NAME>A</NAME></COL></__OSAASCOLSET__></D>",
      "<!-- r --><D><__OSAASCOLSET__><COL><NAME>A</NAME></COL></__OSAASCOLSET__><__OSAASCOLSET__/>"
      "<x:__OSAASROWSET__><x:ROW><A>1</A></x:ROW></x:__OSAASROWSET__><__OSAASROWSET__><ROW><A>2</A></ROW>"
      "</__OSAASROWSET__></D>\n",
  };
  for (const auto& xml : reports) {
    auto plain = fusion_client::read_report_plain(xml);
    auto tree = tree_page(xml);
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_TRUE(plain) << xml.substr(0, 300);
    same_page(*tree, *plain, xml.substr(0, 300));
  }
}

TEST(FusionPlainReader, LeavesToTheTreeWhatItDoesNotRead) {
  struct Case {
    std::string xml;
    std::string error;  // the answer's failure, "" when it reads
  };
  const Case cases[] = {
      // Forms the tree reads.
      {report(kColumns, "<ROW><ID>x<?pi y?>z</ID></ROW>"), ""},
      {report(kColumns, "<ROW><ID>&nbsp;</ID></ROW>"), ""},
      {"<D><__OSAASROWSET__><ROW><A>1</A></ROW></__OSAASROWSET__><__OSAASCOLSET__><COL><NAME>A</NAME></COL>"
       "</__OSAASCOLSET__></D>",
       ""},
      {"<D><__OSAASCOLSET__><COL><NAME>A</NAME></COL><__OSAASROWSET__><ROW><A>1</A></ROW></__OSAASROWSET__>"
       "</__OSAASCOLSET__></D>",
       ""},
      // Failures, with the tree's message.
      {"<D><X/></D>", "not in the Pelloria format"},
      {report(kColumns, "<ROW><ID>1</ID></ROW>") + "<after/>", ""},
      {report(kColumns, "<ROW><ID>1</ROW>"), "Failed to parse report XML: "},
      {"<!DOCTYPE D><D/>", "Failed to parse report XML: document type declarations are not allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(fusion_client::read_report_plain(c.xml)) << c.xml;
    auto tree = tree_page(c.xml);
    auto page = fusion_client::parse_pelloria_response(bwtest::report_answer(c.xml));
    ASSERT_EQ(tree.has_value(), page.has_value()) << c.xml;
    if (!tree) {
      EXPECT_EQ(tree.error(), page.error());
      EXPECT_NE(page.error().find(c.error), std::string::npos) << page.error();
      continue;
    }
    EXPECT_EQ(c.error, "") << c.xml;
    same_page(*tree, *page, c.xml);
  }
}

}  // namespace

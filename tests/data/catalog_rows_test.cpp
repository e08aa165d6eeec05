/*
 * Checks how dictionary rows become catalog records. A cell is looked up by its exact key and then
 * without regard to case, whole rows turn into tables or sorted columns, and a saved connection
 * yields the stamp of where and when a catalog was loaded. The rows are small JSON objects passed
 * through rows_of, so no report server or file is involved.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "catalog_fixture.hpp"
#include "support/rows_of.hpp"

namespace {

using metadata::ColumnInfo;
using metadata::TableMeta;
using bwjson::ojson;

// Sequence of a column whose number cannot be read; as the largest int64 it sorts such columns
// behind the numbered ones.
constexpr std::int64_t last = INT64_MAX;

// An exact key wins even when its value is null: the fourth row gives an empty text, not "other"
// from the lower-case key. Trimming also removes U+00A0 and U+3000.
TEST(CatalogRows, CellMatchesExactlyThenIgnoringCase) {
  struct Case {
    std::string row;
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"TABLE_NAME": "  PO_X\t"})", "TABLE_NAME", "PO_X"},
      {R"({"table_name": "po_x"})", "TABLE_NAME", "po_x"},
      {R"({"Table_Name": "mixed"})", "TABLE_NAME", "mixed"},
      {R"({"TABLE_NAME": null, "table_name": "other"})", "TABLE_NAME", ""},
      {R"({"table_name": null})", "TABLE_NAME", ""},
      {R"({"OTHER": "x"})", "TABLE_NAME", ""},
      {R"({"TABLE_NAMEX": "x"})", "TABLE_NAME", ""},
      {R"({"DESCRIPTION": " \u00a0Orders\u3000"})", "DESCRIPTION", "Orders"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(metadata::cell(bwtest::rows_of({ojson::parse(tc.row)}), 0, tc.name), tc.expected) << tc.row;
}

// A null name and one that is blank after trimming both drop the row. B_T stays ahead of a_t as in
// the input, where a sort ignoring case would swap them.
TEST(CatalogRows, TablesSkipNamelessRowsAndKeepOrder) {
  std::vector<ojson> rows = {
      ojson::parse(R"({"TABLE_NAME": "B_T", "APPLICATION_SHORT_NAME": "PO", "DESCRIPTION": "b"})"),
      ojson::parse(R"({"TABLE_NAME": "  ", "APPLICATION_SHORT_NAME": "XX"})"),
      ojson::parse(R"({"TABLE_NAME": null})"),
      ojson::parse(R"({"table_name": "a_t", "application_short_name": "GL"})"),
  };
  std::vector<TableMeta> expected = {{"B_T", "PO", "b"}, {"a_t", "GL", ""}};
  EXPECT_EQ(metadata::tables_from_rows(bwtest::rows_of(rows)), expected);
}

// Type codes are trimmed and upper-cased before the lookup, and an unknown one is kept in upper
// case. A sequence must be one whole signed decimal that fits int64: -9223372036854775808 still
// fits, one less gives `last`.
TEST(CatalogRows, ColumnTypesAndSequences) {
  struct Case {
    std::string type, sequence;
    std::string dataType;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"v", "1", "VARCHAR2", 1},
      {" N ", "+2", "NUMBER", 2},
      {"K", "-3", "CLOB", -3},
      {"b", "0", "BLOB", 0},
      {"c", "4", "CHAR", 4},
      {"d", "5", "DATE", 5},
      {"l", "6", "LONG", 6},
      {"r", "7", "RAW", 7},
      {"t", "8", "TIMESTAMP", 8},
      {"X", "9", "X", 9},
      {"varchar2(30)", "10", "VARCHAR2(30)", 10},
      {"", "11", "", 11},
      {"ß", "12", "SS", 12},
      {"N", "", "NUMBER", last},
      {"N", "1.0", "NUMBER", last},
      {"N", "1e3", "NUMBER", last},
      {"N", "1 2", "NUMBER", last},
      {"N", "+", "NUMBER", last},
      {"N", "9223372036854775807", "NUMBER", last},
      {"N", "9223372036854775808", "NUMBER", last},
      {"N", "-9223372036854775808", "NUMBER", INT64_MIN},
      {"N", "-9223372036854775809", "NUMBER", last},
  };
  for (const auto& tc : cases) {
    std::vector<ojson> rows = {ojson{{"COLUMN_NAME", "C"}, {"COLUMN_TYPE", tc.type},
                                     {"DESCRIPTION", nullptr}, {"COLUMN_SEQUENCE", tc.sequence}}};
    auto cols = metadata::columns_from_rows(bwtest::rows_of(rows));
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0].dataType, tc.dataType) << tc.type;
    EXPECT_EQ(cols[0].sequence, tc.expected) << tc.sequence;
  }
}

// The row without a name is dropped although its sequence 0 would sort first. "2.5" is no whole
// number, so FRACTION ties with NO_NUMBER at `last` and follows it by input order.
TEST(CatalogRows, ColumnsSortStablyByNumberWithUnnumberedLast) {
  auto row = [](const char* name, const char* seq) {
    return ojson{{"column_name", name}, {"column_type", "N"}, {"description", "d"}, {"column_sequence", seq}};
  };
  std::vector<ojson> rows = {row("NO_NUMBER", ""), row("THIRD", "3"), row("", "0"),        row("FIRST", "1"),
                             row("FRACTION", "2.5"), row("SECOND_A", "2"), row("SECOND_B", "2")};
  std::vector<std::string> names;
  for (const auto& c : metadata::columns_from_rows(bwtest::rows_of(rows))) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"FIRST", "SECOND_A", "SECOND_B", "THIRD", "NO_NUMBER", "FRACTION"}));
}

TEST(CatalogRows, SourceComesFromTheConnectionAsWritten) {
  auto c = catalog_test::fusion("c9", "https://FA-X.Example.com:443/fscmUI");
  // The clock is read in whole seconds before and after the call, so the stamp may equal either
  // bound and both comparisons are inclusive.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto s = metadata::source_for(c);
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(s.connectionId, "c9");
  EXPECT_EQ(s.nickname, "N-c9");
  EXPECT_EQ(s.host, "FA-X.Example.com:443");
  EXPECT_EQ(s.username, "user-c9");
  EXPECT_GE(s.loadedAt, static_cast<std::uint64_t>(before));
  EXPECT_LE(s.loadedAt, static_cast<std::uint64_t>(after));
}

}  // namespace

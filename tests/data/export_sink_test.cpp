// The CSV and XLSX sinks on real files; XLSX files are read back by LibreOffice.
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "data/export_sink.hpp"
#include "support/rows_of.hpp"
#include "support/test_host.hpp"
#include "support/xlsx_reader.hpp"

namespace {

using export_::ExportRequest;
using query::ColumnMeta;
using Row = bwjson::ojson;
using bwtest::rows_of;
namespace fs = std::filesystem;

// The family decides how the XLSX sink treats a value: "number" lets numeric text become a number
// cell, while "text" keeps even 1.5 as a string.
ColumnMeta col(std::string name, std::string family = "text") { return {std::move(name), std::move(family), "X", {}, {}, {}}; }

// An empty optional is stored as JSON null. A column left out of the list stays a missing key, so
// tests can cover both kinds of absent value.
Row row(std::initializer_list<std::pair<std::string, std::optional<std::string>>> cells) {
  Row r = Row::object();
  for (const auto& [k, v] : cells) r[k] = v ? Row(*v) : Row(nullptr);
  return r;
}

// An unset delimiter and an empty one are different requests, which is why the parameter is
// optional.
ExportRequest request(const fs::path& path, std::string format, std::optional<std::string> delimiter = {}) {
  ExportRequest r;
  r.path = path.string();
  r.format = std::move(format);
  r.delimiter = std::move(delimiter);
  return r;
}

// Records a failure and returns null when the sink is refused. A gtest ASSERT cannot be used in a
// function that returns a value, so callers that must stop check the pointer themselves. Tests
// that expect a refusal call open_sink directly.
std::unique_ptr<export_::RowSink> open(const ExportRequest& r) {
  auto sink = export_::open_sink(r, {});
  EXPECT_TRUE(sink) << sink.error();
  return sink ? std::move(*sink) : nullptr;
}

// Sends the header and then the rows in order, but leaves finish to the caller, since several
// tests look at the target before it or drop the sink without it. A failed ASSERT leaves only this
// helper, not the calling test.
void write_all(export_::RowSink& sink, const std::vector<ColumnMeta>& cols, const std::vector<Row>& rows) {
  ASSERT_TRUE(sink.header(cols));
  const query::Rows table = rows_of(rows);
  for (std::size_t r = 0; r < query::row_count(table); ++r) {
    auto ok = sink.row(cols, table, r);
    ASSERT_TRUE(ok) << ok.error();
  }
}

const std::vector<ColumnMeta> kCols = {col("ID", "number"), col("NAME"), col("NOTE")};
// Together the rows cover a missing key, a null, a semicolon that is special only when it is the
// delimiter, double quotes, a line feed and a carriage return.
const std::vector<Row> kRows = {
    row({{"ID", "1"}, {"NAME", "plain"}}),  // NOTE missing
    row({{"ID", "2"}, {"NAME", "a;b"}, {"NOTE", "say \"hi\""}}),
    row({{"ID", "3"}, {"NAME", "line\nbreak"}, {"NOTE", "cr\rhere"}}),
    row({{"ID", "4"}, {"NAME", std::nullopt}, {"NOTE", "\"quoted\""}}),
};

// An unset delimiter and an empty one both fall back to the comma. The golden files are compared
// as raw bytes, so line ends and the leading byte order mark count too.
TEST(CsvSink, WritesTheGoldenFilesByteForByte) {
  struct Case {
    std::optional<std::string> delimiter;
    std::string golden;
  };
  const std::vector<Case> cases = {
      {";", "semicolon.csv"}, {std::nullopt, "comma.csv"}, {"", "comma.csv"}, {"\t", "tab.csv"},
      {";,", "semicolon.csv"},  // only the first byte counts
  };
  for (const auto& c : cases) {
    bwtest::TempDir dir;
    auto path = dir / "out.csv";
    auto sink = open(request(path, "csv", c.delimiter));
    ASSERT_TRUE(sink);
    write_all(*sink, kCols, kRows);
    ASSERT_TRUE(sink->finish(path));
    sink.reset();
    EXPECT_EQ(bwtest::read_file(path),
              bwtest::read_file(fs::path(BW_SOURCE_DIR) / "tests/data/export_golden" / c.golden))
        << c.golden << " with delimiter " << c.delimiter.value_or("(none)");
  }
}

// With a single column, a null row has no delimiter to show that it exists, so that layout has its
// own golden file. With two columns the same row is just the delimiter, here ";" on its own line.
TEST(CsvSink, NullRowsOfOneAndTwoColumns) {
  bwtest::TempDir dir;
  auto one = dir / "one.csv";
  auto sink = open(request(one, "csv"));
  write_all(*sink, {col("V")}, {row({{"V", std::nullopt}}), row({{"V", "x"}}), row({{"V", ""}})});
  ASSERT_TRUE(sink->finish(one));
  EXPECT_EQ(bwtest::read_file(one),
            bwtest::read_file(fs::path(BW_SOURCE_DIR) / "tests/data/export_golden/one_column_nulls.csv"));

  auto two = dir / "two.csv";
  sink = open(request(two, "csv", ";"));
  write_all(*sink, {col("A"), col("B")}, {row({{"A", std::nullopt}, {"B", std::nullopt}})});
  ASSERT_TRUE(sink->finish(two));
  // The literal is split after \xBF because a hex escape takes in the hex digits that follow, and
  // "A" is one of them.
  EXPECT_EQ(bwtest::read_file(two), "\xEF\xBB\xBF" "A;B\n;\n");
}

TEST(CsvSink, LongValuesPassTheBufferUnchangedAndADroppedSinkLeavesTheTarget) {
  bwtest::TempDir dir;
  auto path = dir / "long.csv";
  const std::string big(40000, 'x');
  // A quote in the middle of a long value forces the whole field into quotes and is itself
  // doubled, so the field grows by three bytes, from 40,001 to 40,004.
  const std::string quoted_big = std::string(20000, 'y') + "\"" + std::string(20000, 'z');
  const std::vector<Row> rows = {row({{"A", big}, {"B", "1"}}), row({{"A", quoted_big}, {"B", "2"}})};
  auto sink = open(request(path, "csv"));
  write_all(*sink, {col("A"), col("B")}, rows);
  ASSERT_TRUE(sink->finish(path));
  sink.reset();
  const std::string want = "\xEF\xBB\xBF" "A,B\n" + big + ",1\n\"" + std::string(20000, 'y') + "\"\"" +
                           std::string(20000, 'z') + "\",2\n";
  EXPECT_EQ(bwtest::read_file(path), want);
  {
    // A second sink on the same path receives the rows and is destroyed without finish. The file
    // from the first run must survive unchanged, and the folder must still hold just that one
    // entry.
    auto again = open(request(path, "csv"));
    write_all(*again, {col("A"), col("B")}, rows);
    // dropped without finish, as after a failure in the loop
  }
  EXPECT_EQ(bwtest::read_file(path), want);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file";
}

// The old content is read after the rows were accepted but before finish, so it shows that nothing
// reaches the target early. Afterwards the folder holds one entry, the target itself.
TEST(RowSink, TheTargetChangesOnlyAtFinish) {
  for (std::string format : {"csv", "xlsx"}) {
    bwtest::TempDir dir;
    auto path = dir / ("out." + format);
    bwtest::write_file(path, "old");
    auto sink = open(request(path, format));
    write_all(*sink, kCols, kRows);
    EXPECT_EQ(bwtest::read_file(path), "old") << format;
    ASSERT_TRUE(sink->finish(path)) << format;
    sink.reset();
    EXPECT_NE(bwtest::read_file(path), "old") << format;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << format;
  }
}

// The obstacle is put in place after the rows were accepted, so open_sink has no reason to refuse
// and the error must come from finish. Both formats have to give the same message.
TEST(RowSink, ATargetThatCannotBeReplacedByFinishIsKept) {
  // What stands at the target when the last page is written, after the sink was opened on a free name.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); bwtest::write_file(p / "inside", "kept"); },
       "Is a directory (os error 21)"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Not a regular file"},
      {"a read-only file",
       [](const fs::path& p) {
         // On POSIX, renaming over a file needs write permission on the folder and not on the
         // file, so this case pins that mode 0444 is respected even though the folder is writable.
         bwtest::write_file(p, "old");
         fs::permissions(p, fs::perms(0444), fs::perm_options::replace);
       },
       "Permission denied (os error 13)"},
  };
  for (const auto& c : cases)
    for (std::string format : {"csv", "xlsx"}) {
      bwtest::TempDir dir;
      auto path = dir / ("out." + format);
      auto sink = open(request(path, format));
      write_all(*sink, kCols, kRows);
      c.make(path);
      auto done = sink->finish(path);
      ASSERT_FALSE(done) << c.what << ", " << format;
      EXPECT_EQ(done.error(), "Can't write " + path.string() + ": " + c.why) << c.what << ", " << format;
      // The sink is destroyed before the folder is inspected, so what it removes in its destructor
      // no longer counts as an entry.
      sink.reset();
      // symlink_status looks at the entry itself without opening or following it, which also works
      // for the FIFO.
      EXPECT_EQ(fs::symlink_status(path).type(),
                c.what == "a folder" ? fs::file_type::directory
                                     : (c.what == "a FIFO" ? fs::file_type::fifo : fs::file_type::regular));
      // Contents are compared for the folder and the file only. Opening a FIFO for reading would
      // block until a writer appears, so its type checked above has to be enough.
      if (c.what == "a folder") {
        EXPECT_EQ(bwtest::read_file(path / "inside"), "kept");
      } else if (c.what == "a read-only file") {
        EXPECT_EQ(bwtest::read_file(path), "old");
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
          << c.what << ", " << format << ": no temporary file";
    }
}

// Format names are matched with their case, so "XLSX" is unknown while "xlsx" is accepted. A CSV
// sink already fails at opening when the parent folder is missing; an XLSX sink reports that only
// at finish.
TEST(OpenSink, RefusalsTouchNoFile) {
  bwtest::TempDir dir;
  struct Case {
    std::string format;
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"XLSX", dir / "a.xlsx", "Unknown export format: XLSX"},
      {"tsv", dir / "a.tsv", "Unknown export format: tsv"},
      {"csv", dir / "missing" / "a.csv",
       "Can't create " + (dir / "missing" / "a.csv").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto sink = export_::open_sink(request(c.path, c.format), {});
    ASSERT_FALSE(sink) << c.format;
    EXPECT_EQ(sink.error(), c.message);
    EXPECT_FALSE(fs::exists(c.path));
  }
  // An XLSX sink touches nothing before finish, and nothing after being dropped.
  { auto sink = open(request(dir / "b.xlsx", "xlsx")); write_all(*sink, kCols, kRows); }
  // An empty folder proves two things at once: the refusals above left nothing behind, and neither
  // did the dropped XLSX sink.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The whole text has to be a number: a sign and an exponent are optional and digits on one side of
// the point are enough, but spaces, hex, inf and nan are refused. Overflow and underflow differ:
// 1e999 gives no number, while 1e-999 is accepted as 0.
TEST(XlsxNumber, FollowsTheGrammar) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"42", 42},          {"-0.5", -0.5},       {"1E+3", 1000},         {"+7", 7},         {".5", 0.5},
      {"5.", 5},           {"1e-999", 0},        {"12abc", std::nullopt}, {"1e999", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x10", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt},  {"", std::nullopt},    {".", std::nullopt},   {"1e", std::nullopt}, {"-", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(export_::xlsx_number(text), want) << text;
}

// Writes the sample workbook: numbers, text that looks like numbers, nulls, an empty header name.
void write_sample(const fs::path& path) {
  auto sink = open(request(path, "xlsx"));
  ASSERT_TRUE(sink);
  // The third column has an empty name, so its cells sit under the key "". Only the first row
  // fills it; the others leave the key out.
  const std::vector<ColumnMeta> cols = {col("AMOUNT", "number"), col("CODE"), col("", "text")};
  write_all(*sink, cols,
            {row({{"AMOUNT", "42"}, {"CODE", "007"}, {"", "x"}}), row({{"AMOUNT", "-0.5"}, {"CODE", std::nullopt}}),
             row({{"AMOUNT", "1E+3"}, {"CODE", ""}}), row({{"AMOUNT", "12abc"}, {"CODE", "1.5"}}),
             row({{"AMOUNT", "1e999"}}), row({{"AMOUNT", "1234567.25"}})});
  auto done = sink->finish(path);
  ASSERT_TRUE(done) << done.error();
}

// Positions count from zero, with the header in row 0. The values are compared as the text the
// reader returns, so 1E+3 is expected as 1000, while 12abc and 1e999 stay strings in the number
// column and 007 keeps its zeros in the text column.
void expect_sample(const bwtest::Sheet& sheet) {
  using C = bwtest::SheetCell;
  const std::vector<std::pair<std::pair<std::size_t, std::size_t>, C>> want = {
      {{0, 0}, {"string", "AMOUNT"}}, {{0, 1}, {"string", "CODE"}},
      {{1, 0}, {"float", "42"}},      {{1, 1}, {"string", "007"}}, {{1, 2}, {"string", "x"}},
      {{2, 0}, {"float", "-0.5"}},    {{3, 0}, {"float", "1000"}}, {{4, 0}, {"string", "12abc"}},
      {{4, 1}, {"string", "1.5"}},    {{5, 0}, {"string", "1e999"}}, {{6, 0}, {"float", "1234567.25"}},
  };
  for (const auto& [at, cell] : want) {
    auto it = sheet.find(at);
    ASSERT_NE(it, sheet.end()) << "no cell at " << at.first << "," << at.second;
    EXPECT_EQ(it->second.type, cell.type) << at.first << "," << at.second;
    EXPECT_EQ(it->second.value, cell.value) << at.first << "," << at.second;
  }
  // The count closes the gap left by the loop: it fails if a null, an empty text or the empty
  // header name produced a cell that is not in the list.
  EXPECT_EQ(sheet.size(), want.size()) << "nulls and empty texts leave empty cells";
}

// A German locale built for this test, since the machine may have none installed.
std::optional<std::string> german_locale(const fs::path& dir) {
  std::string cmd = "localedef -i de_DE -f UTF-8 " + bwtest::shell_quoted((dir / "de_DE.UTF-8").string()) + " >/dev/null 2>&1";
  // localedef can exit with a non-zero status for mere warnings after writing its output, so the
  // locale counts as missing only if its folder is absent as well.
  if (std::system(cmd.c_str()) != 0 && !fs::exists(dir / "de_DE.UTF-8")) return std::nullopt;
  return dir.string();
}

TEST(XlsxSink, CellsReadBackAsNumbersTextAndEmpty) {
  bwtest::TempDir dir;
  auto plain = dir / "plain.xlsx";
  write_sample(plain);

  // The same workbook written while the process's numbers use a decimal comma, and read under that locale.
  bwtest::TempDir locales;
  auto locpath = german_locale(locales.path());
  ASSERT_TRUE(locpath) << "localedef could not build de_DE.UTF-8";
  // glibc consults LOCPATH when a locale is loaded, so it has to be set before setlocale.
  setenv("LOCPATH", locpath->c_str(), 1);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  // Without a decimal comma in effect the second workbook would repeat the first and prove nothing
  // about the locale.
  ASSERT_EQ(std::string(localeconv()->decimal_point), ",");
  auto german = dir / "german.xlsx";
  write_sample(german);
  // The numeric locale belongs to the whole process, so it is put back before the reader and later
  // tests run.
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");

  auto sheets = bwtest::read_xlsx_with_libreoffice({plain});
  ASSERT_TRUE(sheets) << sheets.error();
  expect_sample(sheets->at(0));
  // LibreOffice runs as its own process and gets the German locale through its environment. Had
  // -0.5 been written with a comma, the cell would not read back as the expected number.
  sheets = bwtest::read_xlsx_with_libreoffice(
      {german}, {"LOCPATH=" + *locpath, "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"});
  ASSERT_TRUE(sheets) << sheets.error();
  expect_sample(sheets->at(0));
}

// A cell holds at most 32,767 characters and a sheet 16,384 columns. A refused row must not
// advance the row index: the text of 32,768 characters fails, and the next one, exactly at the
// limit, still lands in row 1. The sink remains usable after the refusals and can be finished.
TEST(XlsxSink, CellsBeyondTheSheetFailAndLeaveTheRowIndex) {
  bwtest::TempDir dir;
  auto path = dir / "limits.xlsx";
  auto sink = open(request(path, "xlsx"));
  const std::vector<ColumnMeta> cols = {col("A")};
  ASSERT_TRUE(sink->header(cols));
  auto long_text = sink->row(cols, rows_of({row({{"A", std::string(32768, 'x')}})}), 0);
  ASSERT_FALSE(long_text);
  EXPECT_NE(long_text.error().find("32,767"), std::string::npos) << long_text.error();
  ASSERT_TRUE(sink->row(cols, rows_of({row({{"A", std::string(32767, 'y')}})}), 0));

  std::vector<ColumnMeta> wide;
  // The names run from C0 to C16384, which makes 16,385 columns, one more than the sheet has.
  for (int i = 0; i < 16385; ++i) wide.push_back(col("C" + std::to_string(i)));
  EXPECT_FALSE(sink->header(wide));
  Row wide_row = Row::object();
  // Only the last column gets a value, so the refusal comes from the one cell at index 16384, the
  // first beyond the sheet.
  wide_row["C16384"] = "beyond";
  EXPECT_FALSE(sink->row(wide, rows_of({wide_row}), 0));
  ASSERT_TRUE(sink->finish(path));

  auto sheets = bwtest::read_xlsx_with_libreoffice({path});
  ASSERT_TRUE(sheets) << sheets.error();
  // The two cells are one header and the accepted text; the refused wide header and wide row added
  // none.
  ASSERT_EQ(sheets->at(0).size(), 2u);
  EXPECT_EQ(sheets->at(0).at({1, 0}).value, std::string(32767, 'y')) << "the refused row took no row";
}

TEST(XlsxSink, AFailedFinishLeavesTheTargetAsItWas) {
  bwtest::TempDir dir;
  auto missing = dir / "no" / "such.xlsx";
  // Opening succeeds although the folder does not exist, because the XLSX sink touches the disk
  // only at finish. The error is therefore expected there, and only its beginning is compared.
  auto sink = open(request(missing, "xlsx"));
  write_all(*sink, kCols, kRows);
  auto done = sink->finish(missing);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Can't write " + missing.string() + ": ")) << done.error();

  // A target that cannot be replaced (a folder) is refused before any row, keeps its contents and gains no
  // neighbours.
  auto target = dir / "taken.xlsx";
  fs::create_directory(target);
  bwtest::write_file(target / "inside", "kept");
  // Here the folder is already in place when the sink is opened, so the refusal comes before a
  // header or row is sent, with the same message finish gives when a folder appears later.
  auto refused = export_::open_sink(request(target, "xlsx"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Can't write " + target.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(bwtest::read_file(target / "inside"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace

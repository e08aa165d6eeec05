/*
 * Fills tables of query rows through a builder, then reads them back cell by cell and as JSON,
 * cuts them short and takes single rows out again. A row is begun, gets its values by column index
 * and is ended, and the answer to the ending says whether it was taken; a row can be made loose or
 * dropped only after that. Most checks compare the JSON form with expected text, while single
 * cells are read by row and column index. Absent, null and empty text are three different results
 * throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/query_types.hpp"
#include "records/rows.hpp"

namespace {

using bwjson::json;
using query::CellKind;
using query::RowBuilder;
using query::Rows;

// One value for one column of a row. The same name may come twice in a row, and then the last one
// counts. A null carries an empty text, which is not read back.
struct Put {
  std::string name;
  CellKind kind;
  std::string text;
};
using RowPuts = std::vector<Put>;

// The builder writes straight into out. Names passed in become the first columns; without them the
// columns stand in the order the rows first mention them, so a first row that puts B and then A
// gives the names B, A. No cap is set here, so every row must be accepted.
Rows build(const std::vector<RowPuts>& rows, std::vector<std::string> names = {}) {
  Rows out;
  out.names = std::move(names);
  RowBuilder b(out);
  for (const auto& row : rows) {
    b.begin();
    for (const auto& p : row) b.put(b.column(p.name), p.kind, p.text);
    EXPECT_TRUE(b.end());
  }
  return out;
}

// One row of the named columns, each holding its name and "!"; answers whether the builder took it.
bool named_row(RowBuilder& b, std::initializer_list<const char*> names) {
  b.begin();
  for (const char* n : names) b.put(b.column(n), CellKind::string, std::string(n) + "!");
  // The answer is handed back unchecked because callers with a capped builder also expect
  // refusals.
  return b.end();
}

// Every cell read back one by one, as "kind:text" (absent cells left out), row by row.
std::vector<std::string> cells_of(const Rows& rows) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < query::row_count(rows); ++r) {
    std::string line;
    for (std::size_t c = 0; c < rows.names.size(); ++c) {
      const CellKind kind = query::cell_kind(rows, r, c);
      if (kind == CellKind::absent) continue;
      auto text = query::cell_text(rows, r, c);
      // A null cell has no text and shows as "~", which keeps it apart from an empty string. The
      // kind's number keeps the string 12 apart from the number 12.
      line += rows.names[c] + "=" + std::to_string(static_cast<int>(kind)) + ":" + std::string(text.value_or("~")) + ";";
    }
    // A row without cells still adds an empty line, so tables with different row counts never
    // compare equal.
    out.push_back(line);
  }
  return out;
}

// Builds each case once and checks it as a whole (names, row count, JSON) and then cell by cell,
// since a right JSON form alone would not show that a lookup by index finds the same cells.
TEST(Rows, BuiltInAnyOrder) {
  const auto S = CellKind::string;
  const auto N = CellKind::null;
  struct Case {
    const char* what;
    std::vector<RowPuts> rows;
    std::vector<std::string> names;
    const char* json;  // the rows' JSON form, columns in order
  };
  const std::vector<Case> cases = {
      {"in column order", {{{"A", S, "1"}, {"B", S, "x"}}, {{"A", S, "2"}, {"B", N, ""}}}, {"A", "B"},
       R"([{"A":"1","B":"x"},{"A":"2","B":null}])"},
      {"out of order", {{{"B", S, "b1"}, {"A", S, "a1"}}, {{"A", S, "a2"}, {"B", S, "b2"}}}, {"B", "A"},
       R"([{"B":"b1","A":"a1"},{"B":"b2","A":"a2"}])"},
      {"a later value wins", {{{"A", S, "first"}, {"B", S, "b"}, {"A", S, "second"}}}, {"A", "B"},
       R"([{"A":"second","B":"b"}])"},
      {"a later null wins", {{{"A", S, "text"}, {"A", N, ""}}}, {"A"}, R"([{"A":null}])"},
      {"a new column leaves earlier rows without it",
       {{{"A", S, "1"}}, {{"A", S, "2"}, {"C", S, "c"}}, {{"C", S, "c3"}}}, {"A", "C"},
       R"([{"A":"1"},{"A":"2","C":"c"},{"C":"c3"}])"},
      {"gaps and empty rows", {{}, {{"B", S, ""}}, {}, {{"A", S, "a"}, {"C", S, "c"}}}, {"B", "A", "C"},
       R"([{},{"B":""},{},{"A":"a","C":"c"}])"},
      {"empty texts and multibyte text", {{{"A", S, ""}, {"B", S, "Zürich ☃"}, {"C", S, ""}}}, {"A", "B", "C"},
       R"([{"A":"","B":"Zürich ☃","C":""}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rows rows = build(c.rows);
    EXPECT_EQ(rows.names, c.names);
    EXPECT_EQ(query::row_count(rows), c.rows.size());
    // The ordered JSON form keeps the keys in column order, not in put order: in the "out of
    // order" case the second row puts A before B but prints B first, because the first row made B
    // column 0.
    EXPECT_EQ(query::rows_ojson(rows).dump(), c.json);
    // Each cell reads back alone as it was put (the last put of a column in a row).
    for (std::size_t r = 0; r < c.rows.size(); ++r)
      for (const auto& p : c.rows[r]) {
        const auto column = query::column_of(rows, p.name);
        ASSERT_TRUE(column);
        // The expected cell is the last put of that name in the row. For A=first, B=b, A=second,
        // both puts of A are checked against "second".
        Put last = p;
        for (const auto& q : c.rows[r])
          if (q.name == p.name) last = q;
        EXPECT_EQ(query::cell_kind(rows, r, *column), last.kind) << r << " " << p.name;
        auto text = query::cell_text(rows, r, *column);
        // A null has a kind but no text, so the optional must be empty; an empty string must come
        // back as a present, empty text.
        if (last.kind == CellKind::null) EXPECT_FALSE(text);
        else EXPECT_EQ(text, std::optional<std::string_view>(last.text)) << r << " " << p.name;
      }
  }
}

// Cells of every kind: their text as cell_text gives it and their value in the JSON form.
TEST(Rows, CellKindsAndNumberValues) {
  // What is put (kind and text), what cell_text must give back (nothing for null), and the value
  // and type the cell must have in JSON.
  struct Case {
    CellKind kind;
    std::string text;
    std::optional<std::string> cell;
    const char* value;  // the JSON form's value
    json::value_t type;
  };
  // The number cases sit on the edges of the JSON types. 18446744073709551615 is the largest
  // unsigned 64-bit value and -9223372036854775808 the smallest signed one; one step beyond
  // either, the digits are held as binary. A fraction becomes a float only if the float prints
  // back the same text: 2.0 does, while 2.50 would print as 2.5 and is therefore held as binary
  // too. The one text that changes is -0, which reads back as 0.
  const std::vector<Case> cases = {
      {CellKind::null, "", std::nullopt, "null", json::value_t::null},
      {CellKind::string, "12", "12", R"("12")", json::value_t::string},
      {CellKind::boolean_true, "true", "true", "true", json::value_t::boolean},
      {CellKind::boolean_false, "false", "false", "false", json::value_t::boolean},
      {CellKind::number, "0", "0", "0", json::value_t::number_unsigned},
      {CellKind::number, "-0", "0", "0", json::value_t::number_integer},
      {CellKind::number, "-7", "-7", "-7", json::value_t::number_integer},
      {CellKind::number, "18446744073709551615", "18446744073709551615", "18446744073709551615",
       json::value_t::number_unsigned},
      {CellKind::number, "-9223372036854775808", "-9223372036854775808", "-9223372036854775808",
       json::value_t::number_integer},
      {CellKind::number, "18446744073709551616", "18446744073709551616", "18446744073709551616",
       json::value_t::binary},
      {CellKind::number, "-9223372036854775809", "-9223372036854775809", "-9223372036854775809",
       json::value_t::binary},
      {CellKind::number, "12345678901234567890123", "12345678901234567890123", "12345678901234567890123",
       json::value_t::binary},
      {CellKind::number, "0.1", "0.1", "0.1", json::value_t::number_float},
      {CellKind::number, "-0.0", "-0.0", "-0.0", json::value_t::number_float},
      {CellKind::number, "2.50", "2.50", "2.50", json::value_t::binary},
      {CellKind::number, "2.0", "2.0", "2.0", json::value_t::number_float},
      {CellKind::number, "1e5", "1e5", "1e5", json::value_t::binary},
      {CellKind::number, "1e+16", "1e+16", "1e+16", json::value_t::number_float},
      {CellKind::number, "5e-324", "5e-324", "5e-324", json::value_t::number_float},
      {CellKind::number, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004",
       json::value_t::number_float},
      {CellKind::number, "3.1415926535897932", "3.1415926535897932", "3.1415926535897932",
       json::value_t::binary},
      {CellKind::json, R"({"a":[1,2.5,"x"]})", R"({"a":[1,2.5,"x"]})", R"({"a":[1,2.5,"x"]})",
       json::value_t::object},
      {CellKind::json, "[]", "[]", "[]", json::value_t::array},
  };
  for (const auto& c : cases) {
    Rows rows = build({{{"V", c.kind, c.text}}});
    SCOPED_TRACE(c.text);
    auto text = query::cell_text(rows, 0, 0);
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.cell);
    const json value = query::cell_json(rows, 0, 0);
    EXPECT_EQ(value.type(), c.type) << value.dump();
    // The text has to come from to_text, because the JSON library's own dump writes a binary value
    // as an object of bytes and not as the number's digits.
    EXPECT_EQ(bwjson::to_text(value), c.value);
    EXPECT_EQ(bwjson::to_text(query::row_json(rows, 0)), std::string(R"({"V":)") + c.value + "}");
  }
}

TEST(Rows, KeepTheFirstRows) {
  const auto S = CellKind::string;
  Rows full = build({{{"A", S, "1"}}, {{"A", S, "2"}, {"B", S, "b"}}, {}, {{"B", S, "4"}}});
  {
    RowBuilder b(full);
    // A loose row takes the place of the row just ended, so an empty one is begun and ended first.
    // The count is then 5, not 6.
    b.begin();
    b.end();
    b.loose("[1]");  // a fifth row that is not an object
  }
  ASSERT_EQ(query::row_count(full), 5u);
  EXPECT_EQ(query::rows_json(full).dump(), R"([{"A":"1"},{"A":"2","B":"b"},{},{"B":"4"},[1]])");
  // Each count of rows to keep with the JSON that must remain. 9 is more than the table holds and
  // changes nothing; 4 is the first that cuts the loose row away.
  const std::vector<std::pair<std::size_t, const char*>> cases = {
      {9, R"([{"A":"1"},{"A":"2","B":"b"},{},{"B":"4"},[1]])"},
      {5, R"([{"A":"1"},{"A":"2","B":"b"},{},{"B":"4"},[1]])"},
      {4, R"([{"A":"1"},{"A":"2","B":"b"},{},{"B":"4"}])"},
      {3, R"([{"A":"1"},{"A":"2","B":"b"},{}])"},
      {2, R"([{"A":"1"},{"A":"2","B":"b"}])"},
      {1, R"([{"A":"1"}])"},
      {0, R"([])"},
  };
  for (const auto& [n, want] : cases) {
    // Each case cuts its own copy, so that full still has its five rows for the next one.
    Rows rows = full;
    query::keep_rows(rows, n);
    EXPECT_EQ(query::rows_json(rows).dump(), want) << n;
    EXPECT_EQ(query::row_count(rows), std::min<std::size_t>(n, 5)) << n;
    // Nothing past the kept rows stays behind: a row added now reads back alone.
    RowBuilder b(rows);
    // For n = 4 the new row takes index 4, where the loose [1] stood. If the cut left that entry
    // or old cells behind, the row would read as [1] or show values that are not its own.
    b.begin();
    b.put(b.column("A"), S, "new");
    ASSERT_TRUE(b.end());
    EXPECT_EQ(query::row_json(rows, query::row_count(rows) - 1).dump(), R"({"A":"new"})") << n;
    EXPECT_EQ(query::loose_row(rows, query::row_count(rows) - 1), nullptr) << n;
  }
}

// The JSON form read back into a table and written again, every kind of value and rows that are not objects.
TEST(Rows, JsonFormsRoundTrip) {
  const std::vector<const char*> cases = {
      R"([])",
      R"([{}])",
      R"([{"a":"x","b":null,"c":true,"d":false}])",
      R"([{"n":0,"i":-5,"u":18446744073709551615,"f":1.5,"e":1e+300,"z":-0.0}])",
      R"([{"o":{"k":[1,{"q":null}]},"a":[]},{"a":"later"}])",
      R"([{"a":1},5,"text",null,[1,2],{"b":2}])",
      R"([{"a":"\u0000 nul","b":"\"quoted\"","c":"é☃😀"}])",
  };
  for (const char* text : cases) {
    const json doc = json::parse(text);
    auto rows = query::rows_from_json(doc);
    ASSERT_TRUE(rows) << text;
    // Equality alone is not enough: the JSON library compares numbers by value, so -0.0 equals 0.
    // The dump on the next line catches such a change of form.
    EXPECT_EQ(query::rows_json(*rows), doc) << text;
    EXPECT_EQ(query::rows_json(*rows).dump(), doc.dump()) << text;
    // Rows that are not objects, such as 5 or null, count as rows too.
    EXPECT_EQ(query::row_count(*rows), doc.size()) << text;
  }
  // Too deep to hold.
  json deep = json::array();
  // at follows the innermost array. Each round puts one array into it and steps inside, so an
  // array is not appended to again after at points into it, and the pointer stays valid.
  json* at = &deep;
  for (int i = 0; i < 600; ++i) {
    at->push_back(json::array());
    at = &at->back();
  }
  // The depth must be refused in both places it can occur, first inside a cell of an object row
  // and then as a row that is itself an array.
  EXPECT_FALSE(query::rows_from_json(json::array({json{{"a", deep}}})));
  EXPECT_FALSE(query::rows_from_json(json::array({deep})));
}

// A query result travels as before: rows as objects in column order, read back the same.
TEST(Rows, QueryResultRecordKeepsItsForm) {
  // The third row has no NAME at all while the first has a null one. Writing the record again must
  // keep that difference.
  const std::string text =
      R"({"columns":["ID","NAME"],"columnMeta":[],"rows":[{"ID":"1","NAME":null},{"ID":"2","NAME":"x"},{"ID":"3"}],)"
      R"("rowCount":3,"maxRows":20,"durationMs":4})";
  auto read = bwjson::read<query::QueryResult>(json::parse(text));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(query::row_count(read->rows), 3u);
  EXPECT_EQ(query::cell_kind(read->rows, 2, 1), CellKind::absent);
  EXPECT_EQ(bwjson::write(*read).dump(), text);
  // Rows given as an object must end in an error value with this exact text, not in an empty
  // table.
  auto bad = bwjson::read<query::QueryResult>(json::parse(R"({"rows":{"ID":"1"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: map, expected a sequence");
}

TEST(Rows, ACapOnCellsRefusesTheRowThatPassesIt) {
  Rows rows;
  // The cap of 5 counts cells over all rows together, not per row.
  RowBuilder b(rows, 5);
  auto row = [&](std::initializer_list<const char*> names) { return named_row(b, names); };
  EXPECT_TRUE(row({"a", "b"}));
  // Both columns exist already, so the reversed order still costs two cells, which makes 4.
  EXPECT_TRUE(row({"b", "a"}));
  // c becomes the third column, and the places of the absent a and b before it count as well. 4 +
  // 3 = 7 passes the cap.
  EXPECT_FALSE(row({"c"}));  // 2 + 2 + 3 cells
  EXPECT_EQ(query::row_count(rows), 2u);
  EXPECT_EQ(query::rows_ojson(rows).dump(), R"([{"a":"a!","b":"b!"},{"a":"a!","b":"b!"}])");
  // The refused row's cells are not charged: 4 + 1 = 5 just reaches the cap and is accepted.
  EXPECT_TRUE(row({"a"}));
  EXPECT_EQ(query::rows_ojson(rows).dump(), R"([{"a":"a!","b":"b!"},{"a":"a!","b":"b!"},{"a":"a!"}])");
}

// Growing by progress keeps every cell: the same rows built with and without it, widths and texts varying.
TEST(Rows, GrowingByProgressKeepsTheRows) {
  std::vector<RowPuts> puts;
  for (int r = 0; r < 3000; ++r) {
    RowPuts row;
    // Rows have 1 to 7 puts, and from the fourth put on the columns repeat. Row 6 puts into c6,
    // c0, c3, c6, c0, c3, c6, so this also covers values set again and out of order.
    for (int c = 0; c < 1 + r % 7; ++c)
      row.push_back({"c" + std::to_string((c * 3 + r) % 9), CellKind::string, std::string(r % 37, 'x') + std::to_string(r)});
    puts.push_back(row);
  }
  const Rows plain = build(puts);
  // The announced total is a guess that may be wrong: far too low, passed midway, exact, or too
  // high. It may only affect how room is made, not what the table holds.
  for (double total : {1.0, 2000.0, 3000.0, 4500.0}) {
    Rows grown;
    RowBuilder b(grown);
    for (std::size_t r = 0; r < puts.size(); ++r) {
      query::grow_for(grown, static_cast<double>(r), total);
      b.begin();
      for (const auto& p : puts[r]) b.put(b.column(p.name), p.kind, p.text);
      ASSERT_TRUE(b.end());
    }
    EXPECT_EQ(grown.names, plain.names) << total;
    EXPECT_EQ(cells_of(grown), cells_of(plain)) << total;
  }
}

}  // namespace

namespace {

// Forty columns are known from the start, so a row with one late value shows whether the places
// before it are stored. The cell count is checked first, then reading by row and by index, then
// cutting and adding.
TEST(Rows, WideRowsWithFewValuesHoldOnlyThem) {
  const auto S = CellKind::string;
  const auto N = CellKind::null;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("C" + std::to_string(i));
  Rows rows;
  rows.names = names;
  RowBuilder b(rows);
  auto row = [&](const RowPuts& puts) {
    b.begin();
    for (const auto& p : puts) b.put(b.column(p.name), p.kind, p.text);
    ASSERT_TRUE(b.end());
  };
  RowPuts full;
  for (const auto& n : names) full.push_back({n, S, "v" + n.substr(1)});
  row(full);                                                   // every column
  row({{"C3", S, "three"}, {"C39", N, ""}});                   // two of forty, in order
  row({{"C39", S, "last"}, {"C5", S, "x"}, {"C5", S, "five"}});  // out of order, one set twice
  row({{"C0", S, "first"}});                                   // short, nothing absent before its end
  row({{"C39", S, "only"}});
  row({{"NEW", S, "n"}});                                      // a column of its own, after the forty

  // The full row takes 40 cells. The next takes 2, its null included; the third also takes 2, as
  // the second put of C5 replaces the first; the last three take 1 each. That makes 47.
  EXPECT_EQ(rows.cells.size(), 40u + 2 + 2 + 1 + 1 + 1) << "a wide row with few values holds only those";
  const std::vector<std::string> want = {
      R"({"C0":"v0","C1":"v1","C10":"v10","C11":"v11","C12":"v12","C13":"v13","C14":"v14","C15":"v15","C16":"v16",)"
      R"("C17":"v17","C18":"v18","C19":"v19","C2":"v2","C20":"v20","C21":"v21","C22":"v22","C23":"v23","C24":"v24",)"
      R"("C25":"v25","C26":"v26","C27":"v27","C28":"v28","C29":"v29","C3":"v3","C30":"v30","C31":"v31","C32":"v32",)"
      R"("C33":"v33","C34":"v34","C35":"v35","C36":"v36","C37":"v37","C38":"v38","C39":"v39","C4":"v4","C5":"v5",)"
      R"("C6":"v6","C7":"v7","C8":"v8","C9":"v9"})",
      R"({"C3":"three","C39":null})",
      R"({"C39":"last","C5":"five"})",
      R"({"C0":"first"})",
      R"({"C39":"only"})",
      R"({"NEW":"n"})",
  };
  ASSERT_EQ(query::row_count(rows), want.size());
  // This JSON form sorts its keys as text, which is why C10 stands before C2 in the first row,
  // unlike the column order.
  for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ(query::row_json(rows, r).dump(), want[r]) << r;
  EXPECT_EQ(query::cell_kind(rows, 1, 3), CellKind::string);
  // C4 lies between the two stored cells C3 and C39, so the lookup must report a gap and not the
  // nearest stored cell.
  EXPECT_EQ(query::cell_kind(rows, 1, 4), CellKind::absent);
  EXPECT_EQ(query::cell_kind(rows, 1, 39), CellKind::null);
  EXPECT_EQ(query::cell_text(rows, 2, 5), "five");
  EXPECT_EQ(query::cell_text(rows, 2, 38), std::nullopt);
  EXPECT_EQ(query::cell_text(rows, 4, 39), "only");
  // Column 40 is NEW, which only the last row brought; earlier rows must answer absent for it.
  EXPECT_EQ(query::cell_kind(rows, 4, 40), CellKind::absent);
  EXPECT_EQ(query::cell_text(rows, 5, 40), "n");

  // Cut inside the wide rows, then go on: the rows after the cut read as their own.
  query::keep_rows(rows, 3);
  RowBuilder more(rows);
  more.begin();
  more.put(more.column("C30"), S, std::string_view("again"));
  ASSERT_TRUE(more.end());
  ASSERT_EQ(query::row_count(rows), 4u);
  EXPECT_EQ(query::row_json(rows, 2).dump(), want[2]);
  EXPECT_EQ(query::row_json(rows, 3).dump(), R"({"C30":"again"})");
  EXPECT_EQ(query::rows_json(*query::rows_from_json(query::rows_json(rows))), query::rows_json(rows));
}

}  // namespace

namespace {

// A row let go leaves the table as if it had never come, whatever its form (columns in order, out of order and set
// twice, wide and sparse, not an object), and still counts toward the cap on cells.
TEST(Rows, ARowLetGoLeavesTheTableAsBefore) {
  // Thirty nulls: cells that are present but have no text, so dropping this row must undo cells
  // even where no text was added.
  RowPuts wide;
  for (int c = 0; c < 30; ++c) wide.push_back({"w" + std::to_string(c), CellKind::null, ""});
  std::vector<RowPuts> kinds = {
      {{"a", CellKind::string, "1"}, {"b", CellKind::number, "2"}},
      {{"b", CellKind::string, "late"}, {"a", CellKind::string, "x"}, {"b", CellKind::string, "again"}},
      {{"w29", CellKind::string, "only the last of thirty"}},
      {},
  };
  kinds.push_back(wide);
  const std::vector<RowPuts> before = {{{"a", CellKind::string, "kept"}}, {{"w29", CellKind::boolean_true, "true"}},
                                       wide};
  // Every kind of row is dropped twice, once as it was built and once after being made loose.
  for (std::size_t k = 0; k < kinds.size(); ++k)
    for (bool loose : {false, true}) {
      Rows rows;
      // The table starts with the names that before produces, so adding those rows brings no new
      // column.
      rows.names = build(before).names;
      RowBuilder b(rows);
      for (const auto& row : before) {
        b.begin();
        for (const auto& p : row) b.put(b.column(p.name), p.kind, p.text);
        ASSERT_TRUE(b.end());
      }
      // A full copy taken before the extra row, to compare with after the drop.
      const Rows kept = rows;
      b.begin();
      for (const auto& p : kinds[k]) b.put(b.column(p.name), p.kind, p.text);
      ASSERT_TRUE(b.end());
      if (loose) b.loose("[1,2]");
      // The drop comes after the end and takes back the row just ended, including its loose form
      // if it got one.
      b.drop();
      SCOPED_TRACE(std::to_string(k) + (loose ? " loose" : ""));
      // The ended count goes on past a drop: three rows stay in the table, but four were ended.
      EXPECT_EQ(b.rows_ended(), before.size() + 1);
      // Names are not compared, since a column that only the dropped row used may stay. It does
      // not show here, because absent cells are skipped.
      EXPECT_EQ(cells_of(rows), cells_of(kept));
      EXPECT_EQ(bwjson::to_text(rows), bwjson::to_text(kept));
      // The stored parts are compared directly, because leftovers in them could stay unseen in the
      // reads above and only spoil a later row.
      EXPECT_EQ(rows.text, kept.text);
      EXPECT_EQ(rows.sparse, kept.sparse);
      EXPECT_EQ(rows.sparse_columns, kept.sparse_columns);
      EXPECT_EQ(rows.loose, kept.loose);
      // The next row lands where the one let go stood.
      b.begin();
      b.put(b.column("a"), CellKind::string, "next");
      ASSERT_TRUE(b.end());
      // The index equals the number of rows kept. After a loose row was dropped, this also shows
      // that its mark does not cling to the new one.
      EXPECT_EQ(query::cell_text(rows, before.size(), *query::column_of(rows, "a")), "next");
    }
}

TEST(Rows, RowsLetGoCountTowardTheCap) {
  Rows rows;
  RowBuilder b(rows, 5);
  auto row = [&](std::initializer_list<const char*> names) { return named_row(b, names); };
  EXPECT_TRUE(row({"a", "b"}));
  b.drop();
  EXPECT_TRUE(row({"b", "a"}));
  b.drop();
  // The columns a and b outlast their dropped rows. Without them c would be the first column and
  // cost one cell, 2 + 2 + 1 = 5, which would fit.
  EXPECT_FALSE(row({"c"}));  // 2 + 2 + 3 cells, as if the rows were kept
  EXPECT_EQ(query::row_count(rows), 0u);
  // Only the two accepted rows count as ended; the refused one does not.
  EXPECT_EQ(b.rows_ended(), 2u);
}

}  // namespace

// The on-demand ORDS answer reader against the reader it replaced (ords_reader_reference.cpp): the same generated
// answers go through both and every value, type and field must agree, failures included.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "clients/atp_client.hpp"
#include "clients/ords_reader_reference.hpp"

namespace {

using bwjson::json;

// Equal values of equal types all the way down (json's == takes 1 and 1u and 1.0 as one number).
// `held_as_text`: inside an object or array cell (or a row that is not an object), which the table holds as JSON
// text. There a whole-number zero read from -0 comes back as the unsigned zero (both are written 0): only that
// difference of types passes.
::testing::AssertionResult same(const json& a, const json& b, const std::string& at = "$", bool held_as_text = false) {
  // Tested before the type check, because a signed and an unsigned zero differ in type() and would
  // fail there. is_number_integer() holds for both integer types but not for floats, so 0 against
  // 0.0 still fails even inside a text cell.
  if (held_as_text && a.is_number_integer() && b.is_number_integer() && a == 0 && b == 0)
    return ::testing::AssertionSuccess();
  // Past this point both values have one type, so the branches below ask only about a and may read
  // b the same way.
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << at << ": " << a.type_name() << " " << a.dump() << " vs " << b.type_name()
                                         << " " << b.dump();
  if (a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
    // Both objects are walked in step, so a key that iterates in another position counts as a
    // difference. The equal sizes checked above keep ib from running past its end.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key())
        return ::testing::AssertionFailure() << at << ": key " << ia.key() << " vs " << ib.key();
      if (auto r = same(*ia, *ib, at + "." + ia.key(), held_as_text); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto r = same(a[i], b[i], at + "[" + std::to_string(i) + "]", held_as_text); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    // Compared exactly, without tolerance, so a last-bit rounding difference between the readers
    // fails. == takes -0.0 and 0.0 as equal, hence the separate sign test: "-0.0" read as 0.0 is
    // caught only by signbit.
    if (x != y || std::signbit(x) != std::signbit(y))
      return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
    return ::testing::AssertionSuccess();
  }
  // Null, booleans, strings and integers end up here. Their types already match, so == can no
  // longer take 1 for 1u.
  if (a != b) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

// A row of the old reader against the table's JSON form of it: scalars exactly, object and array cells as text.
// A number the rows keep as written (no JSON value holds its digits) against the reference's text of it.
json as_reference(const json& v) {
  // Only a binary value with the raw-number subtype is turned into a string: one whose bytes spell
  // 2.50 becomes the JSON string "2.50". Everything else goes back unchanged, so other binary
  // values are not mistaken for numbers.
  if (v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == bwjson::kRawNumberSubtype)
    return std::string(v.get_binary().begin(), v.get_binary().end());
  return v;
}

::testing::AssertionResult same_row(const json& a, const json& b, const std::string& at) {
  // If either side is no object, the two are compared whole with the text rule on. An object
  // against a non-object then fails on its type.
  if (!a.is_object() || !b.is_object()) return same(a, b, at, true);
  if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia.key() != ib.key()) return ::testing::AssertionFailure() << at << ": key " << ia.key() << " vs " << ib.key();
    // The leniency for zero is decided per cell from the reference side: {"a":[-0]} may come back
    // with an unsigned zero, while {"a":-0} must keep its integer type. Raw numbers are converted
    // only at this level, directly in the row.
    if (auto r = same(*ia, as_reference(*ib), at + "." + ia.key(), ia->is_structured()); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

// The old reader's fields against the new one's, rows through their JSON form.
::testing::AssertionResult same(const ords_reference::SqlResult& a, const atp_client::SqlResult& b) {
  // The optionals themselves are compared, so a missing error differs from an empty one; "-"
  // stands for a missing one in the message only.
  if (a.error != b.error)
    return ::testing::AssertionFailure() << "error " << a.error.value_or("-") << " vs " << b.error.value_or("-");
  if (a.has_more != b.has_more) return ::testing::AssertionFailure() << "has_more";
  if (a.columns != b.columns) return ::testing::AssertionFailure() << "columns";
  if (a.column_meta.size() != b.column_meta.size()) return ::testing::AssertionFailure() << "column_meta size";
  for (std::size_t i = 0; i < a.column_meta.size(); ++i) {
    const auto &x = a.column_meta[i], &y = b.column_meta[i];
    if (x.name != y.name || x.typeName != y.typeName || x.typeLabel != y.typeLabel || x.family != y.family ||
        x.maxLen != y.maxLen || x.typeCode != y.typeCode)
      return ::testing::AssertionFailure() << "column_meta[" << i << "] " << x.name << " vs " << y.name;
  }
  // The counts must agree before the loop, since it asks row_json for each index of the
  // reference's rows.
  if (a.rows.size() != query::row_count(b.rows))
    return ::testing::AssertionFailure() << "rows " << a.rows.size() << " vs " << query::row_count(b.rows);
  for (std::size_t i = 0; i < a.rows.size(); ++i)
    if (auto r = same_row(a.rows[i], query::row_json(b.rows, i), "rows[" + std::to_string(i) + "]"); !r) return r;
  return ::testing::AssertionSuccess();
}

// Makes any input printable in a failure message: at most 300 bytes plus "...", with control and
// non-ASCII bytes as '?'. A cut in the middle of a UTF-8 character does no harm, because its bytes
// are replaced anyway.
std::string shown(const std::string& text) {
  std::string out = text.size() > 300 ? text.substr(0, 300) + "..." : text;
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return out;
}

// Both readers, whole value and answer fields, on one text.
void agree(const std::string& text) {
  // The ASSERT macros below return from this function only, not from the test that called it.
  // Callers that loop check HasFatalFailure() if they want to stop at the first bad text.
  auto old_value = ords_reference::read_answer(text);
  auto new_value = atp_client::read_answer(text);
  ASSERT_EQ(old_value.has_value(), new_value.has_value())
      << shown(text) << "\nold: " << (old_value ? "read" : old_value.error())
      << "\nnew: " << (new_value ? "read" : new_value.error());
  if (old_value) {
    ASSERT_TRUE(same(*old_value, *new_value)) << shown(text);
  } else {
    // The wording of a failure may differ between the two readers; the new one only has to give
    // some message.
    EXPECT_FALSE(new_value.error().empty());
  }

  auto old_result = ords_reference::read_result(text);
  auto from_view = atp_client::read_result(std::string_view(text));
  // The overload taking a mutable string gets its own copy, so text stays as generated for the
  // later copies and the failure messages.
  std::string owned = text;
  auto in_place = atp_client::read_result(owned);
  ASSERT_EQ(old_result.has_value(), from_view.has_value()) << shown(text);
  ASSERT_EQ(old_result.has_value(), in_place.has_value()) << shown(text);
  if (old_result) {
    ASSERT_TRUE(same(*old_result, *from_view)) << shown(text);
    ASSERT_TRUE(same(*old_result, *in_place)) << shown(text);
  }
  // Keeping the first rows only: the same answer or failure, the first rows alike, the others counted.
  for (std::size_t keep : {0, 1, 3}) {
    // Each limit starts from a fresh copy of the text. From here on the yardstick is in_place,
    // which was just held to the old reader, so agreement carries over to the shortened reads.
    std::string copy = text;
    auto first = atp_client::read_result(copy, keep);
    ASSERT_EQ(first.has_value(), in_place.has_value()) << shown(text) << " keep " << keep;
    if (!first) {
      EXPECT_EQ(first.error(), in_place.error()) << shown(text);
      continue;
    }
    // The expected rows are the full result cut by keep_rows, and the dropped count is taken from
    // what that leaves rather than from keep. With 5 rows and keep 3 it is 2; with 2 rows and keep
    // 3 it is 0.
    const std::size_t all = query::row_count(in_place->rows);
    query::Rows expected = in_place->rows;
    query::keep_rows(expected, keep);
    EXPECT_EQ(first->dropped_rows, all - query::row_count(expected)) << shown(text);
    // Comparing the serialised tables covers names, cells and row order in one go.
    ASSERT_EQ(bwjson::to_text(first->rows), bwjson::to_text(expected)) << shown(text) << " keep " << keep;
    EXPECT_EQ(first->error, in_place->error);
    EXPECT_EQ(first->has_more, in_place->has_more);
    EXPECT_EQ(first->columns, in_place->columns);
  }
}

// Pieces the generator draws from: the awkward ones on purpose.
const std::vector<std::string> kNumbers = {
    "0", "-0", "7", "-7", "42", "9007199254740993", "9223372036854775807", "-9223372036854775808",
    "9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
    "12345678901234567890123", "-98765432109876543210.123456789", "0.1", "2.50", "2.0", "-0.0", "0.0", "1e5", "1E-7",
    "1.5e300", "1e-400", "-1e-400", "5e-324", "4.9e-324", "1.7976931348623157e+308", "0.30000000000000004",
    "123.456", "1.0e+2", "100.0", "1e+16", "1e16", "12345678901234567890.123", "3.141592653589793", "-1.5E+10"};
// These are complete JSON tokens with their own quotes and escapes, pasted into the text as they
// stand. The raw literals keep the backslashes for the JSON reader to decode.
const std::vector<std::string> kStrings = {
    R"("")", R"("plain")", R"("quote \" and backslash \\")", R"("\/\b\f\n\r\t")", R"("\u00e9t\u00C9")",
    R"("\ud83d\ude00")", R"("nul \u0000 inside")", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
    R"("2024-01-15T10:20:30Z")", R"("\\u0041 is not an escape")", R"("ends with \\")"};
const std::vector<std::string> kKeys = {"id", "id", "id_1", "a", "b", "name", "x\\u0041", "\\\"q", "", "k"};

// Of five equal draws, one gives null, one a boolean, two a number and one a string, so numbers,
// the hardest part to match, come up most.
std::string scalar(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return "null";
    case 1: return rng() % 2 ? "true" : "false";
    case 2:
    case 3: return kNumbers[rng() % kNumbers.size()];
    default: return kStrings[rng() % kStrings.size()];
  }
}

std::string blank(std::mt19937& rng) {
  static const char* blanks[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
  // The 7 must stay equal to the number of entries above. Three of them are empty, so 4 draws in 7
  // put white space in.
  return blanks[rng() % 7];
}

std::string value(std::mt19937& rng, int depth) {
  // Two draws in ten give an object, two an array, six a scalar. Past depth 4 the pick is fixed at
  // 9, a scalar, which ends the recursion: from depth 0 at most five containers nest, from depth 3
  // at most two.
  unsigned pick = depth > 4 ? 9 : rng() % 10;
  if (pick < 2) {
    std::string out = "{" + blank(rng);
    int n = static_cast<int>(rng() % 5);
    // Keys are drawn independently, so an object of up to four members may hold the same key more
    // than once.
    for (int i = 0; i < n; ++i)
      out += (i ? "," : "") + blank(rng) + "\"" + kKeys[rng() % kKeys.size()] + "\"" + blank(rng) + ":" +
             blank(rng) + value(rng, depth + 1) + blank(rng);
    return out + "}";
  }
  if (pick < 4) {
    std::string out = "[" + blank(rng);
    int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + blank(rng) + value(rng, depth + 1) + blank(rng);
    return out + "]";
  }
  return scalar(rng);
}

// An answer of ORDS's shape with random rows, metadata and extras around them.
std::string answer(std::mt19937& rng) {
  std::string meta = "[";
  const int cols = static_cast<int>(rng() % 5);
  static const char* types[] = {"NUMBER", "VARCHAR2", "DATE", "RAW", "varchar2", " timestamp(6) ", "LONG RAW"};
  for (int c = 0; c < cols; ++c) {
    meta += c ? "," : "";
    // c % 3 makes names repeat: with four columns the last one is C0 again, so the readers must
    // agree on duplicate column names too.
    meta += "{\"columnName\":\"C" + std::to_string(c % 3) + "\"";
    if (rng() % 3) meta += ",\"jsonColumnName\":\"c" + std::to_string(c % 3) + "\"";
    if (rng() % 4) meta += std::string(",\"columnTypeName\":\"") + types[rng() % 7] + "\"";
    // Precision is drawn from kNumbers, so it may be negative, fractional or too large for a
    // 64-bit integer, and both readers must treat such metadata alike.
    if (rng() % 2) meta += ",\"precision\":" + kNumbers[rng() % kNumbers.size()];
    if (rng() % 3 == 0) meta += ",\"columnSize\":" + std::to_string(rng() % 100);
    // A second columnName in the same object shows which of two equal keys wins in the metadata.
    if (rng() % 5 == 0) meta += ",\"columnName\":\"again\"";
    meta += "}";
  }
  meta += "]";
  std::string rows = "[";
  const int n = static_cast<int>(rng() % 6);
  for (int r = 0; r < n; ++r) {
    rows += r ? "," : "";
    // About one row in eight is an arbitrary value, often a scalar or an array, so rows that are
    // not objects go through the table form as well.
    if (rng() % 8 == 0) {
      rows += value(rng, 3);
      continue;
    }
    rows += "{";
    const int fields = static_cast<int>(rng() % 5);
    for (int f = 0; f < fields; ++f)
      rows += (f ? "," : "") + std::string("\"") + kKeys[rng() % kKeys.size()] + "\":" + value(rng, 3);
    rows += "}";
  }
  rows += "]";
  std::string result_set = "{\"metadata\":" + (rng() % 6 ? meta : value(rng, 2)) +
                           ",\"items\":" + (rng() % 6 ? rows : value(rng, 2));
  if (rng() % 3) result_set += std::string(",\"hasMore\":") + (rng() % 2 ? "true" : "false");
  // This may follow a hasMore already written and may hold something other than a boolean. The
  // second "items" below likewise arrives after rows have been read.
  if (rng() % 6 == 0) result_set += ",\"hasMore\":" + scalar(rng);
  if (rng() % 6 == 0) result_set += ",\"items\":[{\"late\":1}]";
  result_set += "}";
  std::string item = "{\"statementId\":1";
  // errorCode is written before the result set and errorMessage after it, so an error must be
  // found on either side of the rows. Half of the time the value is a random scalar instead of a
  // text.
  if (rng() % 5 == 0) item += ",\"errorCode\":" + (rng() % 2 ? std::string("\"ORA-00942\"") : scalar(rng));
  item += ",\"resultSet\":" + (rng() % 8 ? result_set : value(rng, 1));
  if (rng() % 5 == 0) item += ",\"errorMessage\":" + (rng() % 2 ? std::string("\"table missing\"") : scalar(rng));
  item += "}";
  std::string items = "[" + (rng() % 10 ? item : value(rng, 1));
  // A second statement repeats the first, so both readers must pick the same one of several.
  if (rng() % 3 == 0) items += "," + item;
  items += "]";
  std::string doc = "{\"env\":{\"defaultTimeZone\":\"UTC\"},\"items\":" + (rng() % 10 ? items : value(rng, 1));
  if (rng() % 6 == 0) doc += ",\"items\":[]";
  doc += "}";
  return doc;
}

TEST(OrdsReader, GeneratedAnswersReadAlike) {
  // The fixed seed repeats the same texts on each run of a build, so the index given by
  // SCOPED_TRACE leads back to the failing one.
  std::mt19937 rng(24);
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    agree(answer(rng));
    // Without this the loop would go on after a mismatch and bury the first failing text under
    // later ones.
    if (HasFatalFailure()) return;
  }
}

TEST(OrdsReader, GeneratedValuesReadAlike) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    // Few of these have the shape of an answer, so read_result is also tried on bare scalars,
    // arrays and unrelated objects.
    agree(blank(rng) + value(rng, 0) + blank(rng));
    if (HasFatalFailure()) return;
  }
}

// One byte of a good answer changed to a byte that matters to a JSON reader: both readers refuse, or both read the
// same value.
TEST(OrdsReader, DamagedAnswersFailOrReadAlike) {
  // A plain char array without a terminating zero, so sizeof is exactly the number of choices.
  static const char bytes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', ' ', '0', '9', 'e', '-', '+', '.', 'u',
                               'n', 't',  '\x01', '\x7f', '\xff', '\xc3', '\xe2', '\xed', '\x80', '/'};
  std::mt19937 rng(103);
  for (int i = 0; i < 4000; ++i) {
    SCOPED_TRACE(i);
    std::string text = answer(rng);
    const std::size_t edits = 1 + rng() % 2;
    for (std::size_t k = 0; k < edits; ++k) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = bytes[rng() % sizeof bytes]; break;
        case 1: text.insert(at, 1, bytes[rng() % sizeof bytes]); break;
        // erase cuts the count at the end of the text, so removing up to 3 bytes near the end is
        // fine.
        default: text.erase(at, 1 + rng() % 3);
      }
      // The text must not be empty for the next edit, whose position is taken modulo its size.
      if (text.empty()) text = " ";
    }
    agree(text);
    if (HasFatalFailure()) return;
  }
}

TEST(OrdsReader, OddTextsReadAlike) {
  // Several entries sit right at a limit. 308 nines still fit a double and 309 do not; 0.00001e313
  // is 1e308 and finite, while 0.1e310 is 1e309 and overflows. Others put a colon where only an
  // array element may stand, or cut UTF-8 sequences and surrogate pairs short.
  const std::vector<std::string> texts = {
      "", " ", "\n", "null", " 42 ", "\"text\"", "-0", "1e400", "[]", "{}", "[[[]]]", "{\"a\":{}}",
      "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB\xBF", "\xEF\xBB", "{\"a\":1} ", "{\"a\":1} x", "{\"a\":1}{}", "[1] [2]",
      "42 43", "\"a\" \"b\"", "nul", "nulll", "tru", "true false", "[1,]", "[,1]", "[1 2]", "{\"a\":1,}", "{,}",
      "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{1:2}", "{'a':1}", "[01]", "[1.]", "[.5]", "[+1]", "[-]", "[1e]", "[1e+]",
      "[0x10]", "[Infinity]", "[NaN]", "[1.5e3.2]", "[\"a\tb\"]", "[\"a\x01\"]", "[\"\\q\"]", "[\"\\u12\"]",
      "[\"\\u12G4\"]", "[\"\\ud800\"]", "[\"\\ud800\\u0041\"]", "[\"\\udc00\"]", "[\"\\ud800\\udc00\"]",
      "[\"\\uDBFF\\uDFFF\"]", "[\"\xff\"]", "[\"\xc0\xaf\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]",
      "[\"\xe2\x82\"]", "\xff", "[1]\xff", "{\"\xff\":1}", "[\"unterminated]", "{\"a\":1", "[1,2", "[\f1]",
      "[1\v]", "{\"id\":1,\"id\":2,\"id\":3}", "{\"id_1\":0,\"id\":1,\"id\":2}", "{\"a\":1,\"a\":{\"b\":1,\"b\":2}}",
      "{\"items\":1,\"items\":[{\"errorMessage\":\"x\"}]}",
      "{\"items\":[{\"errorMessage\":5,\"errorMessage\":\"late\"}]}",
      "{\"items\":[{\"resultSet\":{\"items\":[{\"a\":1}]},\"errorMessage\":\"after\",\"errorCode\":\"E1\"}]}",
      "{\"items\":[{\"resultSet\":{\"items\":[1,\"two\",null,[3]],\"metadata\":[5,{\"columnName\":\"X\"}]}}]}",
      "{\"items\":[{\"resultSet\":{\"hasMore\":true,\"hasMore\":false}}]}",
      "{\"items\":[{\"resultSet\":[]}]}", "{\"items\":[[],{\"resultSet\":{}}]}", "[{\"items\":[]}]",
      "{\"items\":[{\"resultSet\":{\"items\":[{\"n\":1e400,\"m\":-0,\"k\":2.50}]}}]}",
      "[\"a\":1]", "[1:2]", "[true:1]", "[null:1]", "{\"a\":1:2}", "{\"a\":\"b\":1}", "[[1]:2]", "[{}:2]",
      "{\"items\":[{\"statementId\":1},\"statementId\":1]}", "{\"a\":[1,2]:3}", "[\"a\",:]", "{\"a\"::1}",
      "[1e308]", "[1e309]", "[-1e309]", "[1.7976931348623157e308]", "[1.7976931348623159e308]", "[0.1e310]",
      "[0.00001e313]", "[1e-99999999999999999999]", "[1e99999999999999999999]", "[" + std::string(308, '9') + "]",
      "[" + std::string(309, '9') + "]", "[" + std::string(400, '1') + ".5]", "[0." + std::string(400, '0') + "1]"};
  // No stop on failure here: the texts are independent, and a mismatch in one ends only its own
  // agree call.
  for (const auto& text : texts) {
    SCOPED_TRACE(shown(text));
    agree(text);
  }
}

// Nesting is bounded: the old reader took any depth, the new one refuses past a thousand levels.
TEST(OrdsReader, DeepNesting) {
  // Wraps the number 1 in depth pairs: nested(2, "[", "]") gives [[1]].
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += "1";
    for (int i = 0; i < depth; ++i) out += close;
    return out;
  };
  // Arrays and objects are both tried, since the depth limit has to count either kind of nesting.
  for (int depth : {1, 100, 999}) {
    agree(nested(depth, "[", "]"));
    agree(nested(depth, "{\"a\":", "}"));
  }
  for (const auto& text : {nested(1001, "[", "]"), nested(5000, "{\"k\":", "}"), nested(100000, "[", "]")}) {
    // agree would demand the same outcome from both readers, so past the limit each is checked by
    // itself: the old one reads, the new one refuses with its message, and read_result refuses
    // too.
    EXPECT_TRUE(ords_reference::read_answer(text));
    auto r = atp_client::read_answer(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("nesting deeper than 1000 levels"), std::string::npos) << r.error();
    EXPECT_FALSE(atp_client::read_result(text));
  }
}

}  // namespace

/*
 * Checks percent-encoding and decoding of strings byte by byte, through tables that pair an input
 * with the exact text expected. Three encoders differ in which bytes they keep and how they write
 * a blank, a fourth leaves escapes already present alone, and the decoder undoes escapes. The
 * tests share no mutable state, so they can run in any order.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/url/rfc/unreserved_chars.hpp>

namespace {

using namespace std::string_literals;

// A segment escapes every one of these; a form keeps "*" alone.
const std::string kReserved = ":/?#[]@!$&'()*+,;=";

// The two encodings part on three characters: a blank is %20 or "+", "~" stays or becomes %7E, "*"
// becomes %2A or stays. A row with a NUL needs the s suffix, since a plain literal would end
// there.
TEST(Url, EncodesSegmentsAndForms) {
  struct Case {
    std::string in;
    std::string segment;
    std::string form;
  } cases[] = {
      {"", "", ""},
      {"AZaz09-._", "AZaz09-._", "AZaz09-._"},
      {"~", "~", "%7E"},
      {"*", "%2A", "*"},
      {"a b", "a%20b", "a+b"},
      {"a+b", "a%2Bb", "a%2Bb"},
      {"%41", "%2541", "%2541"},
      {kReserved, "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D",
       "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29*%2B%2C%3B%3D"},
      {"\xc3\xa9\xff", "%C3%A9%FF", "%C3%A9%FF"},
      {"\0\t\n\x7f"s, "%00%09%0A%7F", "%00%09%0A%7F"},
      {"ORDERS_SYNC|01.00.0000", "ORDERS_SYNC%7C01.00.0000", "ORDERS_SYNC%7C01.00.0000"},
      {"a b/c~\xc3\xa9", "a%20b%2Fc~%C3%A9", "a+b%2Fc%7E%C3%A9"},
      {"{code:'A B',x*}", "%7Bcode%3A%27A%20B%27%2Cx%2A%7D", "%7Bcode%3A%27A+B%27%2Cx*%7D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::encode_segment(c.in), c.segment) << c.in;
    EXPECT_EQ(url::form_encode(c.in), c.form) << c.in;
  }
}

TEST(Url, EncodesWithTheCallersCharacters) {
  // Taking "~" out of the set shows that the caller's set decides: "~" comes out as %7E while "-",
  // "." and "_" stay.
  constexpr auto keep = boost::urls::unreserved_chars - '~';
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/~Kim.Lowe-1_x/", "%2F%7EKim.Lowe-1_x%2F"},
      {"a b+c", "a%20b%2Bc"},
      {"kim@example.com", "kim%40example.com"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url::encode(in, keep), out) << in;
}

// A "%" stays only before two hex digits, whose case is kept. In "%%41" the first is followed by
// "%4", so it becomes %25, and %41 passes through.
TEST(Url, EncodingKeepsEscapesAlreadyThere) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a%41b", "a%41b"},
      {"%e9%C3%A9", "%e9%C3%A9"},
      {"%", "%25"},
      {"%4", "%254"},
      {"%zz", "%25zz"},
      {"%4g%41", "%254g%41"},
      {"%%41", "%25%41"},
      {"100%", "100%25"},
      {"a b\xc3\xa9", "a%20b%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url::encode_keeping_escapes(in, boost::urls::unreserved_chars), out) << in;
}

// Decoding is a single pass: in "%+41" the "%" lacks two hex digits and stays, then "+" turns into
// a blank, giving "% 41".
TEST(Url, DecodesKeepingBrokenEscapes) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  } cases[] = {
      {"", false, ""},
      {"a%41b", false, "aAb"},
      {"%e9%C3%A9", false, "\xe9\xc3\xa9"},
      {"%00", false, "\0"s},
      {"%20", false, " "},
      // "+" is a blank only in a form; an escaped "+" is always a "+".
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B+", true, "+ "},
      // A broken escape stays as it stands.
      {"%", true, "%"},
      {"%4", true, "%4"},
      {"a%2", false, "a%2"},
      {"%zz", false, "%zz"},
      {"%4g", false, "%4g"},
      {"100%", false, "100%"},
      {"%%41", false, "%A"},
      {"%41%", false, "A%"},
      {"%+41", true, "% 41"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::percent_decode(c.in, c.plus), c.out) << c.in << " plus=" << c.plus;
}

}  // namespace

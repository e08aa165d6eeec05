/*
 * Holds the base64 codec to fixed tables and to round trips, covering strict decoding, decoding in
 * place inside a longer string, and the unpadded URL-safe form. Table rows pair an input with
 * either its bytes or its exact error message, and check() compares a decoder's answer with such a
 * row. decode() is also the yardstick for decode_in_place(), which must agree with it and leave
 * the string unchanged on failure.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace {

using namespace std::string_literals;

// An empty error marks a row that must decode, so {"", "", ""} expects success with no bytes. In a
// failing row out is not looked at.
struct DecodeCase {
  std::string in;
  std::string out;    // the bytes, when it decodes
  std::string error;  // else the message
};

void check(const DecodeCase& c, const std::expected<std::string, std::string>& got) {
  if (c.error.empty()) {
    ASSERT_TRUE(got) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.in;
  } else {
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error(), c.error) << c.in;
  }
}

TEST(Base64, Encodes) {
  // The s suffix keeps the NUL in "\xff\xfe\0", which a plain literal would lose on conversion to
  // std::string. Its 24 bits split into 63, 63, 56 and 0, giving "//4A".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},          {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\0"s, "//4A"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64::encode(in), out) << out;
}

TEST(Base64, DecodesStrictly) {
  // 'g' stands for 100000 and 'h' for 100001; a single byte needs only the top two bits of the
  // second symbol, so "Zg==" passes and "Zh==" fails. Messages give the character's code (104),
  // not its six-bit value. At most two closing '=' count as padding, so "Z===" is refused at
  // offset 1.
  const DecodeCase cases[] = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"//4A", "\xff\xfe\0"s, ""},
      {"+/8=", "\xfb\xff", ""},
      // Unused bits of the last symbol must be zero.
      {"Zh==", "", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "", "Invalid last symbol 57, offset 2."},
      {"Zm9vZh==", "", "Invalid last symbol 104, offset 5."},
      // Length and padding.
      {"Zg", "", "Invalid input length."},
      {"Zg=", "", "Invalid input length."},
      {"Zm9vY", "", "Invalid input length."},
      {"Zg=a", "", "Invalid byte 61, offset 2."},
      {"Z===", "", "Invalid byte 61, offset 1."},
      {"====", "", "Invalid byte 61, offset 0."},
      {"Zg==Zg==", "", "Invalid byte 61, offset 2."},
      // Characters outside the alphabet, named before the length is looked at.
      {"Zm-v", "", "Invalid byte 45, offset 2."},
      {"Zm_v", "", "Invalid byte 95, offset 2."},
      {" Zg==", "", "Invalid byte 32, offset 0."},
      {"Zm9v\n", "", "Invalid byte 10, offset 4."},
      {"Zm9\xff", "", "Invalid byte 255, offset 3."},
  };
  for (const auto& c : cases) {
    check(c, base64::decode(c.in));
    // In place, between other text: the same bytes or the same error, and on failure the text as it was.
    for (const std::string& before : {""s, "<reportBytes>"s}) {
      std::string text = before + c.in + "</reportBytes>";
      const std::string original = text;
      // The same expected message serves both prefixes, so an error's offset must count from the
      // start of the range, not of the string.
      auto size = base64::decode_in_place(text, before.size(), c.in.size());
      if (size) {
        check(c, text.substr(before.size(), *size));
      } else {
        check(c, std::unexpected(size.error()));
        EXPECT_EQ(text, original);
      }
    }
  }
}

// Long texts decode in place chunk by chunk: a fault in any chunk, or in the padding after them all, gives decode()'s
// error with every character written back.
TEST(Base64, DecodesInPlaceOrLeavesTheTextAsItWas) {
  std::string bytes(100'000, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern (byte 0 is 0, byte 256 is 1),
  // so a block written to the wrong place shows up.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  // Dropping 0, 1 or 2 bytes leaves 100000, 99999 or 99998, which encode with two, no and one '='.
  for (std::size_t tail : {0, 1, 2}) {
    const std::string good = base64::encode(std::string_view(bytes).substr(tail));
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{16383}, std::size_t{16384}, std::size_t{70001},
                           good.size() - 3, good.size() - 1}) {
      for (char c : {'*', '=', '-'}) {
        std::string text = "head" + good + "tail";
        text[4 + at] = c;
        const std::string original = text;
        // Not every changed text fails: '=' put where a '=' already stood alters nothing. decode()
        // therefore decides what to expect.
        auto want = base64::decode(std::string_view(text).substr(4, good.size()));
        auto got = base64::decode_in_place(text, 4, good.size());
        ASSERT_EQ(want.has_value(), got.has_value()) << tail << " " << at << " " << c;
        if (want) {
          EXPECT_TRUE(text.substr(4, *got) == *want) << tail << " " << at << " " << c;
          continue;
        }
        EXPECT_EQ(got.error(), want.error());
        EXPECT_TRUE(text == original) << "text changed: " << tail << " " << at << " " << c;
      }
    }
    std::string text = "head" + good;
    auto got = base64::decode_in_place(text, 4, good.size());
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(text.substr(4, *got) == std::string_view(bytes).substr(tail));
  }
}

TEST(Base64, DecodesUrlSafeWithoutPadding) {
  // Padding is refused here, not optional. "Zm9vY" leaves one symbol over, six bits, too few for a
  // byte.
  const DecodeCase cases[] = {
      {"", "", ""},
      {"Zg", "f", ""},
      {"Zm8", "fo", ""},
      {"Zm9v", "foo", ""},
      {"__4A", "\xff\xfe\0"s, ""},
      {"-_8", "\xfb\xff", ""},
      {"Zh", "", "Invalid last symbol 104, offset 1."},
      {"Zm9", "", "Invalid last symbol 57, offset 2."},
      {"Zm9vY", "", "Invalid input length."},
      {"Zg==", "", "Invalid byte 61, offset 2."},
      {"//4A", "", "Invalid byte 47, offset 0."},
      {"+w", "", "Invalid byte 43, offset 0."},
      {"Zm 9", "", "Invalid byte 32, offset 2."},
  };
  for (const auto& c : cases) check(c, base64::decode_url(c.in));
}

TEST(Base64, EveryByteAndLengthComesBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(255 - i));
  for (std::size_t n = 0; n <= 24; ++n) {
    for (std::size_t from = 0; from + n <= all.size(); from += 7) {
      std::string bytes = all.substr(from, n);
      std::string standard = base64::encode(bytes);
      EXPECT_EQ(base64::decode(standard).value_or("<error>"), bytes) << standard;
      std::string url = standard;
      while (url.ends_with('=')) url.pop_back();
      for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
      EXPECT_EQ(base64::decode_url(url).value_or("<error>"), bytes) << url;
    }
  }
  EXPECT_EQ(base64::decode(base64::encode(all)).value_or("<error>"), all);
}

}  // namespace

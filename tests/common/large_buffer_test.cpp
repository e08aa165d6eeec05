#include "common/large_buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Sizes on both sides of the point where huge pages are asked for.
constexpr std::size_t kSizes[] = {0, 1, 4096, std::size_t{9} << 20, std::size_t{20} << 20};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 4099);
  return s;
}

TEST(LargeBuffer, StringKeepsItsTextAndTakesTheRoomAtOnce) {
  for (std::size_t held : {std::size_t{0}, std::size_t{100}, std::size_t{3} << 20})
    for (std::size_t wanted : kSizes) {
      std::string s = pattern(held);
      const std::string before = s;
      large_buffer::reserve_exact(s, wanted);
      EXPECT_EQ(s, before) << held << " " << wanted;
      EXPECT_GE(s.capacity(), wanted);
      // The room is there: filling it does not move the text again.
      const char* at = s.data();
      if (wanted > s.size()) s.append(wanted - s.size(), 'x');
      EXPECT_EQ(s.data(), at) << held << " " << wanted;
    }
}

TEST(LargeBuffer, VectorMovesItsElements) {
  for (std::size_t wanted : kSizes) {
    std::vector<std::unique_ptr<int>> v;
    for (int i = 0; i < 1000; ++i) v.push_back(std::make_unique<int>(i));
    large_buffer::reserve_exact(v, wanted / sizeof(void*));
    ASSERT_EQ(v.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(v[i] && *v[i] == i) << wanted;
    EXPECT_GE(v.capacity(), wanted / sizeof(void*));
  }
}

}  // namespace

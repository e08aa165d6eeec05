#include "common/large_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

// The pages of [first, last) that are in memory.
std::size_t resident_pages(const char* first, const char* last) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(first) / page * page;
  auto end = (reinterpret_cast<std::uintptr_t>(last) + page - 1) / page * page;
  std::vector<unsigned char> in((end - begin) / page);
  if (in.empty() || mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return 0;
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST(LargeBuffer, ReleasedTailLeavesTheTextAndTakesWritesAgain) {
  for (std::size_t kept : {std::size_t{0}, std::size_t{5000}, std::size_t{3} << 20}) {
    std::string s = pattern(std::size_t{24} << 20);
    const std::size_t capacity = s.capacity();
    const std::string text = s.substr(0, kept);
    s.resize(kept);
    large_buffer::release_tail(s);
    EXPECT_EQ(s, text) << kept;
    EXPECT_EQ(s.capacity(), capacity);
    // The whole pages past the text are out of memory.
    const char* tail = s.data() + kept + 8192;
    EXPECT_EQ(resident_pages(tail, s.data() + capacity - 8192), 0u) << kept;
    // The room is still the string's: written again, it holds what was written.
    const std::string more = pattern(capacity - kept);
    const char* at = s.data();
    s.append(more);
    EXPECT_EQ(s.data(), at) << kept;
    EXPECT_EQ(s.substr(0, kept), text);
    EXPECT_TRUE(s.substr(kept) == more) << kept;
  }
  std::string small = "short";
  large_buffer::release_tail(small);  // a string within its object: nothing to give back
  EXPECT_EQ(small, "short");
}

}  // namespace

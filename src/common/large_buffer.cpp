#include "common/large_buffer.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace large_buffer {

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;
}

void advise_huge(const void* p, std::size_t n) {
  if (n < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
  const auto last = (begin + n) & ~(kHuge - 1);
  // Advice only: where the system has no huge pages the buffer is the same, in small pages.
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reserve_exact(std::string& s, std::size_t capacity) {
  if (capacity <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(capacity);
  advise_huge(bigger.data(), capacity);
  bigger.append(s);
  s.swap(bigger);
}

void release_tail(std::string& s) {
  const auto begin = reinterpret_cast<std::uintptr_t>(s.data());
  const auto first = (begin + s.size() + 1 + kPage - 1) & ~(kPage - 1);  // past the text and its NUL
  const auto last = (begin + s.capacity()) & ~(kPage - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace large_buffer

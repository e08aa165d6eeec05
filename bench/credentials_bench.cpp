// The check for a user name or password in an address (connections::names_credentials) on hostile texts of 256 KiB,
// 1 MiB and 4 MiB: milliseconds per call (best of 5). A linear check takes about four times as long per step; the
// anchor is one plain pass over the same text (counting its colons), which any check must at least make.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "connections/web_url.hpp"

namespace {

constexpr int kRounds = 5;

template <class Body>
double best_ms(Body body) {
  return 1e3 * bench::best_seconds(kRounds, [&] {
           body();
           return true;
         });
}

// `head`, then `unit` repeated to `size` bytes, then `tail`.
std::string repeated(const std::string& head, const std::string& unit, std::size_t size, const std::string& tail) {
  std::string s = head;
  s.reserve(size + tail.size());
  while (s.size() + unit.size() <= size) s += unit;
  return s + tail;
}

}  // namespace

int main() {
  struct Shape {
    const char* what;
    std::string unit;
    std::string tail;
    std::string head;
  };
  const std::vector<Shape> shapes = {
      {"schemes without slashes, \"@\" at the end", "ssh:", "@h"},
      {"schemes with slashes, \"@\" at the end", "x/ ssh://", "@h"},
      {"one long scheme, no \"@\"", "a", ":b"},
      {"colons alone", ":", ""},
      {"\"@\" signs alone", "@", ""},
      {"web schemes behind text", "x https:", "//@h"},
      {"invisible characters", "\xE2\x80\x8B", "https://h"},
      {"a colon, an \"@\" after each path", "/a:b/c@d", ""},
      // In the query only addresses with "//" are read.
      {"query: colons, \"@\" at the end", "ssh:", "x@h", "https://h/f?p="},
      {"query: \"//\" addresses, \"@\" at the end", "x=ssh://", "x@h", "https://h/f?"},
      {"query: web schemes, backslashes", "x=https:\\\\", "x@h", "https://h/f?"},
  };
  std::printf("names_credentials, best of %d, ms (anchor: count the colons)\n", kRounds);
  std::size_t found = 0;
  for (const auto& shape : shapes) {
    std::printf("  %-40s", shape.what);
    for (std::size_t size : {std::size_t{256} << 10, std::size_t{1} << 20, std::size_t{4} << 20}) {
      const std::string text = repeated(shape.head, shape.unit, size, shape.tail);
      bool named = false;
      const double check = best_ms([&] { named = connections::names_credentials(text); });
      const double anchor = best_ms([&] { found += static_cast<std::size_t>(std::count(text.begin(), text.end(), ':')); });
      std::printf("  %5zu KiB %8.2f (%5.2f)%s", size >> 10, check, anchor, named ? " named" : "");
    }
    std::printf("\n");
  }
  std::printf("(%zu)\n", found);  // keeps the anchor's scans
}

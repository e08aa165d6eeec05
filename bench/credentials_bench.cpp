// The check for a user name or password in an address (connections::names_credentials) on hostile texts of 256 KiB,
// 1 MiB and 4 MiB, or of the sizes given ("bench_credentials 10k 100k 1M"): milliseconds per call (best of 5). A
// linear check grows as the size does; the anchor is one plain pass over the same text (counting its colons), which
// any check must at least make.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// "10k", "1M" or a plain number of bytes.
std::size_t size_of(const char* text) {
  char* end = nullptr;
  std::size_t n = std::strtoull(text, &end, 10);
  if (*end == 'k' || *end == 'K') n <<= 10;
  if (*end == 'm' || *end == 'M') n <<= 20;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(size_of(argv[i]));
  if (sizes.empty()) sizes = {std::size_t{256} << 10, std::size_t{1} << 20, std::size_t{4} << 20};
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
      // A "?" behind every scheme's colon, as in a password: each authority runs on to the first "/".
      {"colons, a \"?\", \"@\" after a \"/\"", "a:", "b?/@h", "https://"},
      // In the query only values that read as web addresses are.
      {"query: colons, \"@\" at the end", "ssh:", "x@h", "https://h/f?p="},
      {"query: \"//\" addresses, \"@\" at the end", "x=ssh://", "x@h", "https://h/f?"},
      {"query: web schemes, backslashes", "x=https:\\\\", "x@h", "https://h/f?"},
      {"query: \"=\", a web scheme after each", "=https:a/", "@h", "https://h/f?x"},
      {"query: items of web schemes", "&x=https:a/", "@h", "https://h/f?"},
      {"query: escapes", "%2F", "@h", "https://h/f?x=https:"},
      {"query: escapes, no \"@\"", "%3D", "", "https://h/f?x="},
  };
  std::printf("names_credentials, best of %d, ms (anchor: count the colons)\n", kRounds);
  std::size_t found = 0;
  for (const auto& shape : shapes) {
    std::printf("  %-40s", shape.what);
    for (std::size_t size : sizes) {
      const std::string text = repeated(shape.head, shape.unit, size, shape.tail);
      bool named = false;
      const double check = best_ms([&] { named = connections::names_credentials(text); });
      const double anchor = best_ms([&] { found += static_cast<std::size_t>(std::count(text.begin(), text.end(), ':')); });
      std::printf("  %6zu KiB %8.2f (%5.2f)%s", size >> 10, check, anchor, named ? " named" : "");
    }
    std::printf("\n");
  }
  std::printf("(%zu)\n", found);  // keeps the anchor's scans
}

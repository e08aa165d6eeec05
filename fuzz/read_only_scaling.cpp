// Times tools::read_only_check on inputs of 256 KiB to 2 MiB, doubling, for shapes that stress each pass, and prints
// the figures. A linear check shows a ratio near 2 from one size to the next, a quadratic one near 4. One step may
// jump where an input outgrows a cache (more so while other programs share it), so the run is judged on the growth
// over all four sizes: an exponent (the slope of log time over log size) above kLimit, still there when the shape is
// measured again, fails the run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "mcp_server/tools/tools.hpp"

namespace {

constexpr int kSizes = 4;
constexpr int kRuns = 7;         // best of this many runs per size
constexpr int kAttempts = 5;     // measurements of a shape before a slow step counts
constexpr double kLimit = 1.75;  // growth exponent that counts as super-linear (linear 1, quadratic 2)
constexpr double kFloorMs = 0.5; // below this a 2 MiB time is noise, whatever the ratios say

std::string repeat_to(std::string head, const std::string& unit, std::string tail, std::size_t size) {
  std::string s = std::move(head);
  while (s.size() + unit.size() + tail.size() <= size) s += unit;
  return s + tail;
}

// Opening parentheses, the statement, then as many closing ones.
std::string nested(std::size_t size) {
  std::string inner = "select 1 from dual";
  std::size_t depth = size > inner.size() ? (size - inner.size()) / 2 : 0;
  return std::string(depth, '(') + inner + std::string(depth, ')');
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const Shape shapes[] = {
    {"long select list", [](std::size_t n) { return repeat_to("select ", "abc, ", "1 from dual", n); }},
    {"unclosed quote", [](std::size_t n) { return repeat_to("select '", "x;--/*\n", "", n); }},
    {"semicolons in literals", [](std::size_t n) { return repeat_to("select ", "';' || ", "1", n); }},
    {"trailing semicolons", [](std::size_t n) { return repeat_to("select 1 from dual", " ;", "", n); }},
    {"semicolons alone", [](std::size_t n) { return repeat_to("", ";", "", n); }},
    {"q-quoted literals", [](std::size_t n) { return repeat_to("select ", "q'[a;]' || nq'{b}' || ", "1", n); }},
    {"unclosed q-quotes", [](std::size_t n) { return repeat_to("select ", "q'x", "", n); }},
    {"q-quotes, no quote", [](std::size_t n) { return repeat_to("select ", "q'[a] ", "1", n); }},
    {"line comments", [](std::size_t n) { return repeat_to("select 1\n", "-- c ; /\n", "from dual", n); }},
    {"block comments", [](std::size_t n) { return repeat_to("select 1 ", "/* ; */", "from dual", n); }},
    {"unclosed block comment", [](std::size_t n) { return repeat_to("select 1 /*", "x;\n/\n", "", n); }},
    {"slash lines in literal", [](std::size_t n) { return repeat_to("select '", "\n/\n", "' from dual", n); }},
    {"near-slash lines", [](std::size_t n) { return repeat_to("select 1\n", "//\n/ x\n", "from dual", n); }},
    {"slash, many semicolons", [](std::size_t n) { return repeat_to("select 1\n/", " ;", "", n); }},
    {"many lines", [](std::size_t n) { return repeat_to("select 1\n", " a\n", "from dual", n); }},
    {"parentheses", [](std::size_t n) { return repeat_to("", "() ", "select 1", n); }},
    {"deep parentheses", nested},
    {"closing parentheses", [](std::size_t n) { return repeat_to("", ")", " select 1", n); }},
    {"for without update", [](std::size_t n) { return repeat_to("select 1 from t where ", "for x ", "1", n); }},
    {"no-break spaces", [](std::size_t n) { return repeat_to("select", "\u00a0", "1", n); }},
    {"n and q letters", [](std::size_t n) { return repeat_to("select ", "nqNQq'", "", n); }},
    {"doubled quotes", [](std::size_t n) { return repeat_to("select ", "'';'' ", "1", n); }},
};

// The least-squares slope of log2(ms) over the size steps 0, 1, 2, ...
double growth(const double (&ms)[kSizes]) {
  double mean_x = (kSizes - 1) / 2.0, mean_y = 0;
  for (double t : ms) mean_y += std::log2(std::max(t, 1e-6)) / kSizes;
  double num = 0, den = 0;
  for (int k = 0; k < kSizes; ++k) {
    num += (k - mean_x) * (std::log2(std::max(ms[k], 1e-6)) - mean_y);
    den += (k - mean_x) * (k - mean_x);
  }
  return num / den;
}

double best_ms(const std::string& sql) {
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = tools::read_only_check(sql);
    auto t1 = std::chrono::steady_clock::now();
    volatile bool sink = r.has_value();
    (void)sink;
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  std::printf("%-24s %10s %10s %10s %10s   ratios         exponent\n", "shape", "256 KiB", "512 KiB", "1 MiB", "2 MiB");
  int failed = 0;
  for (const auto& shape : shapes) {
    std::string inputs[kSizes];
    for (int k = 0; k < kSizes; ++k) inputs[k] = shape.make((256u * 1024u) << k);
    double ms[kSizes];
    std::fill(ms, ms + kSizes, 1e300);
    // A step over the limit may be a disturbance of the machine: measure again, keeping each size's best.
    bool slow = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      for (int k = 0; k < kSizes; ++k) ms[k] = std::min(ms[k], best_ms(inputs[k]));
      slow = growth(ms) > kLimit && ms[kSizes - 1] >= kFloorMs;
      if (!slow) break;
    }
    std::printf("%-24s %8.2fms %8.2fms %8.2fms %8.2fms   %.2f %.2f %.2f  %.2f%s\n", shape.name, ms[0], ms[1], ms[2],
                ms[3], ms[1] / ms[0], ms[2] / ms[1], ms[3] / ms[2], growth(ms), slow ? "   super-linear" : "");
    if (slow) ++failed;
  }
  if (failed) {
    std::printf("%d shape(s) grew faster than linearly (a growth exponent above %.1f)\n", failed, kLimit);
    return 1;
  }
  return 0;
}

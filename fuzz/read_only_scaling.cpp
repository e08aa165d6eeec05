// Times tools::read_only_check on inputs of 256 KiB to 2 MiB, doubling, for shapes that stress each pass. A linear
// check shows a ratio near 2 from one size to the next; the figures are printed, never judged here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "mcp_server/tools/tools.hpp"

namespace {

std::string repeat_to(std::string head, const std::string& unit, std::string tail, std::size_t size) {
  std::string s = std::move(head);
  while (s.size() + unit.size() + tail.size() <= size) s += unit;
  return s + tail;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const Shape shapes[] = {
    {"long select list", [](std::size_t n) { return repeat_to("select ", "abc, ", "1 from dual", n); }},
    {"unclosed quote", [](std::size_t n) { return repeat_to("select '", "x;--/*\n", "", n); }},
    {"q-quoted literals", [](std::size_t n) { return repeat_to("select ", "q'[a;]' || nq'{b}' || ", "1", n); }},
    {"line comments", [](std::size_t n) { return repeat_to("select 1\n", "-- c ; /\n", "from dual", n); }},
    {"unclosed block comment", [](std::size_t n) { return repeat_to("select 1 /*", "x;\n/\n", "", n); }},
    {"many lines", [](std::size_t n) { return repeat_to("select 1\n", " a\n", "from dual", n); }},
    {"parentheses", [](std::size_t n) { return repeat_to("", "() ", "select 1", n); }},
    {"for without update", [](std::size_t n) { return repeat_to("select 1 from t where ", "for x ", "1", n); }},
    {"no-break spaces", [](std::size_t n) { return repeat_to("select", "\u00a0", "1", n); }},
    {"n and q letters", [](std::size_t n) { return repeat_to("select ", "nqNQq'", "", n); }},
    {"doubled quotes", [](std::size_t n) { return repeat_to("select ", "'';'' ", "1", n); }},
};

double best_ms(const std::string& sql) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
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
  std::printf("%-24s %10s %10s %10s %10s   ratios\n", "shape", "256 KiB", "512 KiB", "1 MiB", "2 MiB");
  for (const auto& shape : shapes) {
    double ms[4];
    for (int k = 0; k < 4; ++k) ms[k] = best_ms(shape.make((256u * 1024u) << k));
    std::printf("%-24s %8.2fms %8.2fms %8.2fms %8.2fms   %.2f %.2f %.2f\n", shape.name, ms[0], ms[1], ms[2], ms[3],
                ms[1] / ms[0], ms[2] / ms[1], ms[3] / ms[2]);
  }
  return 0;
}

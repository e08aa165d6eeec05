// Parses runReport answers of 20 columns at 20 rows, about 1 MiB, 10 MiB (9,125 rows) and 100 MiB, and prints the
// time per 10 MiB, the cost per row and the peak memory beside a short Python script doing the same work on the same
// bytes (find reportBytes, base64, UTF-8, XML, one map per row). Each size runs in a child process so that its
// memory figures are its own.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "answers.hpp"
#include "bench_support.hpp"
#include "clients/fusion_client.hpp"

namespace {

using bench::kCols;


constexpr const char* kPython = R"(import base64, re, sys, time
import xml.etree.ElementTree as ET
body = open(sys.argv[1], 'rb').read().decode('utf-8')
def local(tag):
    return tag.rsplit('}', 1)[-1].split(':')[-1]
best = 1e30
for _ in range(3):
    t = time.perf_counter()
    m = re.search(r'(?s)<(?:[^:>]+:)?reportBytes[^>]*>(.*?)</(?:[^:>]+:)?reportBytes>', body)
    data = base64.b64decode(m.group(1).strip(), validate=True).decode('utf-8')
    root = ET.fromstring(data)
    columns, rows = [], []
    for el in root.iter():
        name = local(el.tag)
        if name == '__OSAASCOLSET__':
            columns = [(c.findtext('NAME'), c.findtext('TYPE'), c.findtext('MAXLEN')) for c in el if local(c.tag) == 'COL']
        elif name == '__OSAASROWSET__':
            rows = [{local(c.tag): c.text for c in row} for row in el if local(row.tag) == 'ROW']
    best = min(best, time.perf_counter() - t)
print(best)
)";

int run(int rows) {
  const std::string body = bench::fusion_answer(rows);
  const double size = static_cast<double>(body.size());
  const double per10 = 10.0 * 1048576.0 / size;  // scale to 10 MiB
  const int iterations = rows <= 20 ? 2000 : rows <= 10000 ? 10 : 3;
  const double python = rows <= 20 ? -1 : bench::python_seconds(kPython, body);

  // The first call's peak also holds the code and tables it touches for the first time; a later call's is the
  // answer's own.
  double best = 1e30, growth = 0, growth_again = 0, held = 0, alone = 0;
  std::size_t parsed = 0;
  for (int i = 0; i < iterations; ++i) {
    bench::Peak peak;
    const double heap0 = bench::heap_bytes();
    auto t0 = std::chrono::steady_clock::now();
    auto page = fusion_client::parse_pelloria_response(body);
    const double s = bench::seconds_since(t0);
    if (!page) {
      std::fprintf(stderr, "parse failed: %s\n", page.error().c_str());
      return 1;
    }
    if (i == 0) {
      growth = peak.growth();
      held = bench::heap_bytes() - heap0;
      alone = bench::rows_alone_seconds(page->rows, std::min(iterations, 3));
    }
    if (i == 1) growth_again = peak.growth();
    parsed = query::row_count(page->rows);
    best = std::min(best, s);
  }
  std::printf("answer %8.2f MiB  %6zu rows x %d columns\n", bench::mib(size), parsed, kCols);
  std::printf("  reader   best %9.3f ms = %7.2f ms per 10 MiB  %6.2f us/row  peak +%6.1f MiB = %4.1fx the answer  "
              "rows held %6.1f MiB = %4.1fx\n",
              best * 1e3, best * 1e3 * per10, best * 1e6 / static_cast<double>(parsed), bench::mib(growth),
              growth / size, bench::mib(held), held / size);
  if (iterations > 1)
    std::printf("           again: peak +%6.1f MiB = %4.1fx the answer\n", bench::mib(growth_again), growth_again / size);
  std::printf("  rows alone    %9.3f ms = %7.2f ms per 10 MiB  reader/rows   %5.2fx  (the same row values built from "
              "ready parts)\n",
              alone * 1e3, alone * 1e3 * per10, best / alone);
  if (python > 0)
    std::printf("  python   best %9.3f ms = %7.2f ms per 10 MiB  reader/python %5.2fx\n", python * 1e3,
                python * 1e3 * per10, best / python);
  return parsed == static_cast<std::size_t>(rows) ? 0 : 1;
}

}  // namespace

int main() {
  for (int rows : {20, 913, 9125, 91250})
    if (!bench::in_child([rows] { return run(rows); })) return 1;
  return 0;
}

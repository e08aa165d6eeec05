// Reads ORDS answers of 20 columns at about 1 MiB, 10.9 MB (25,000 rows) and 100 MiB the way a query page does
// (exact JSON reading into the answer's fields, then one text per cell), and prints the time, MB/s, the cost per row
// and the peak memory beside two anchors on the same bytes: Python's json.loads and simdjson's on-demand reader
// walking every value. Each size runs in a child process so that its memory figures are its own.
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "answers.hpp"
#include "bench_support.hpp"
#include "clients/atp_client.hpp"

namespace {

using bench::kCols;


// The program's reading of one answer, as atp_client::run reads the body it received.
std::expected<atp_client::SqlResult, std::string> read(std::string& answer) { return atp_client::read_result(answer); }

// simdjson on-demand touching every value: keys and strings unescaped, numbers and literals read.
std::size_t walk(simdjson::ondemand::value v) {
  using simdjson::ondemand::json_type;
  std::size_t n = 1;
  switch (v.type().value()) {
    case json_type::object:
      for (auto field : v.get_object()) {
        n += field.unescaped_key().value().size() > 0;
        n += walk(field.value());
      }
      break;
    case json_type::array:
      for (auto element : v.get_array()) n += walk(element.value());
      break;
    case json_type::string: n += v.get_string().value().size() > 0; break;
    case json_type::number: n += v.get_double().value() > 0; break;
    case json_type::boolean: n += v.get_bool().value(); break;
    case json_type::null: n += v.is_null().value(); break;
  }
  return n;
}

double simdjson_walk_seconds(const std::string& answer, int iterations) {
  simdjson::padded_string padded(answer);
  double best = 1e30;
  for (int i = 0; i < iterations; ++i) {
    simdjson::ondemand::parser parser;
    auto t0 = std::chrono::steady_clock::now();
    auto doc = parser.iterate(padded);
    std::size_t n = walk(doc.get_value().value());
    best = std::min(best, bench::seconds_since(t0));
    if (n == 0) return -1;
  }
  return best;
}

constexpr const char* kPython = R"(import json, sys, time
data = open(sys.argv[1], 'rb').read()
best = 1e30
for _ in range(3):
    t = time.perf_counter()
    json.loads(data)
    best = min(best, time.perf_counter() - t)
print(best)
)";

int run(int rows) {
  std::string answer = bench::ords_answer(rows);
  const double mb = static_cast<double>(answer.size()) / 1e6;
  const int iterations = rows <= 5000 ? 10 : rows <= 30000 ? 3 : 1;

  const double python = bench::python_seconds(kPython, answer);
  const double simd = simdjson_walk_seconds(answer, iterations);

  double best = 1e30, growth = 0, held = 0, cells_s = 0, alone = 0;
  std::size_t got_rows = 0, cells = 0;
  for (int i = 0; i < iterations; ++i) {
    bench::Peak peak;
    const double heap0 = bench::heap_bytes();
    auto t0 = std::chrono::steady_clock::now();
    auto result = read(answer);
    const double s = bench::seconds_since(t0);
    if (!result) {
      std::fprintf(stderr, "answer did not read: %s\n", result.error().c_str());
      return 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    std::size_t n = 0;
    std::vector<std::optional<std::size_t>> source;
    for (const auto& name : result->columns) source.push_back(query::column_of(result->rows, name));
    for (std::size_t row = 0; row < query::row_count(result->rows); ++row)
      for (const auto& c : source)
        if (c)
          if (auto text = query::cell_text(result->rows, row, *c)) n += !text->empty();
    const double c = bench::seconds_since(t1);
    if (i == 0) {
      growth = peak.growth();
      held = bench::heap_bytes() - heap0;
      cells_s = c;
      alone = bench::rows_alone_seconds(result->rows, iterations);
    }
    cells_s = std::min(cells_s, c);
    best = std::min(best, s);
    got_rows = query::row_count(result->rows);
    cells = n;
  }
  std::printf("answer %8.2f MB  %6d rows x %d columns  (%zu non-empty cells)\n", mb, rows, kCols, cells);
  std::printf("  reader             %8.3f s  %7.1f MB/s  %6.2f us/row  peak +%6.1f MiB = %4.1fx the answer  "
              "rows held %6.1f MiB = %4.1fx\n",
              best, mb / best, best * 1e6 / rows, bench::mib(growth), growth / answer.size(), bench::mib(held),
              held / answer.size());
  std::printf("  rows alone         %8.3f s  %7.1f MB/s  reader/rows     %5.2fx  (the same row values built from "
              "ready parts)\n",
              alone, mb / alone, best / alone);
  std::printf("  cells pass         %8.3f s  %6.2f us/row\n", cells_s, cells_s * 1e6 / rows);
  if (python > 0)
    std::printf("  python json.loads  %8.3f s  %7.1f MB/s  reader/python   %5.2fx\n", python, mb / python, best / python);
  else
    std::printf("  python json.loads  unavailable\n");
  if (simd > 0)
    std::printf("  simdjson walk      %8.3f s  %7.1f MB/s  reader/simdjson %5.2fx\n", simd, mb / simd, best / simd);
  return got_rows == static_cast<std::size_t>(rows) ? 0 : 1;
}

}  // namespace

int main() {
  for (int rows : {2400, 25000, 240000})
    if (!bench::in_child([rows] { return run(rows); })) return 1;
  return 0;
}

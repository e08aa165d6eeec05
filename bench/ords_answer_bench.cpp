// Reads an ORDS answer of 25,000 rows × 20 columns the way a query page does (exact JSON reading, the answer's
// fields, one text per cell) and prints rows per second and the peak memory of the process.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "clients/atp_client.hpp"

namespace {

constexpr int kRows = 25000;
constexpr int kCols = 20;

std::string make_answer() {
  std::string metadata = "[";
  for (int c = 0; c < kCols; ++c) {
    const char* type = c % 4 == 0 ? "NUMBER" : c % 4 == 1 ? "VARCHAR2" : c % 4 == 2 ? "DATE" : "NUMBER";
    metadata += (c ? "," : "") + std::string(R"({"columnName":"C)") + std::to_string(c) + R"(","jsonColumnName":"c)" +
                std::to_string(c) + R"(","columnTypeName":")" + type + R"(","precision":30,"scale":0,"isNullable":1})";
  }
  metadata += "]";
  std::string items = "[";
  items.reserve(static_cast<std::size_t>(kRows) * kCols * 24);
  for (int r = 0; r < kRows; ++r) {
    items += r ? ",{" : "{";
    for (int c = 0; c < kCols; ++c) {
      items += (c ? ",\"c" : "\"c") + std::to_string(c) + "\":";
      switch (c % 4) {
        case 0: items += std::to_string(r * 7 + c); break;
        case 1: items += "\"name " + std::to_string(r) + "\""; break;
        case 2: items += r % 10 == 0 ? "null" : "\"2024-01-15T10:20:30Z\""; break;
        default: items += "12345678901234567890." + std::to_string(r % 1000); break;
      }
    }
    items += "}";
  }
  items += "]";
  return R"({"env":{"defaultTimeZone":"UTC"},"items":[{"statementId":1,"statementType":"query","resultSet":{)"
         R"("metadata":)" + metadata + R"(,"items":)" + items + R"(,"hasMore":false,"count":25000}}]})";
}

}  // namespace

int main() {
  const std::string answer = make_answer();
  const auto start = std::chrono::steady_clock::now();
  auto doc = atp_client::read_answer(answer);
  if (!doc) {
    std::fprintf(stderr, "answer did not read: %s\n", doc.error().c_str());
    return 1;
  }
  auto result = atp_client::parse(*doc);
  std::size_t cells = 0, bytes = 0;
  for (const auto& row : result.rows)
    for (const auto& name : result.columns)
      if (auto it = row.find(name); it != row.end())
        if (auto text = atp_client::cell(*it)) {
          ++cells;
          bytes += text->size();
        }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("answer: %zu bytes, %zu rows x %zu columns, %zu cells (%zu bytes of text)\n", answer.size(),
              result.rows.size(), result.columns.size(), cells, bytes);
  std::printf("%.0f rows/second (%.3f s)\n", static_cast<double>(result.rows.size()) / seconds, seconds);
  std::printf("peak memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return result.rows.size() == static_cast<std::size_t>(kRows) ? 0 : 1;
}

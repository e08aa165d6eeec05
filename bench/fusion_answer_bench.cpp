// Parses runReport answers of 20, 5,000, 9,125 (a 10 MiB answer) and 25,000 rows x 20 columns and prints rows per
// second and peak memory.
// Each size runs in a child process so that its peak resident size is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "clients/fusion_client.hpp"
#include "common/base64.hpp"

namespace {

std::string answer(int rows, int cols) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DATA_DS><Darezara><R><__OSAASCOLSET__ CNT=\"" +
                    std::to_string(cols) + "\">";
  for (int c = 0; c < cols; ++c)
    xml += "<COL><NAME>COLUMN_" + std::to_string(c) + "</NAME><TYPE>" + (c % 3 ? "1" : "2") +
           "</TYPE><TYPENAME></TYPENAME><MAXLEN>240</MAXLEN></COL>";
  xml += "</__OSAASCOLSET__><__OSAASROWSET__>";
  for (int r = 0; r < rows; ++r) {
    xml += "<ROW>";
    for (int c = 0; c < cols; ++c) {
      std::string name = "COLUMN_" + std::to_string(c);
      std::string value = c % 3 ? "Value of row " + std::to_string(r) + " column " + std::to_string(c)
                                : std::to_string(r * 1000003LL + c);
      xml += "<" + name + ">" + value + "</" + name + ">";
    }
    xml += "</ROW>";
  }
  xml += "</__OSAASROWSET__></R></Darezara></DATA_DS>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
         "<env:Body><ns2:runReportResponse xmlns:ns2=\"http://xmlns.oracle.com/oxp/service/PublicReportService\">"
         "<ns2:runReportReturn><ns2:reportBytes>" +
         base64::encode(xml) +
         "</ns2:reportBytes><ns2:reportContentType>text/xml</ns2:reportContentType></ns2:runReportReturn>"
         "</ns2:runReportResponse></env:Body></env:Envelope>";
}

void run(int rows) {
  const int cols = 20;
  std::string body = answer(rows, cols);
  int iterations = rows <= 20 ? 2000 : rows <= 10000 ? 20 : 5;
  double best = 1e30;
  std::size_t parsed = 0;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto page = fusion_client::parse_pelloria_response(body);
    auto t1 = std::chrono::steady_clock::now();
    if (!page) {
      std::fprintf(stderr, "parse failed: %s\n", page.error().c_str());
      std::exit(1);
    }
    parsed = page->rows.size();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%6d rows x %d cols  answer %7.2f MiB  best %8.2f ms  %12.0f rows/s  peak RSS %7.1f MiB\n",
              static_cast<int>(parsed), cols, body.size() / 1048576.0, best * 1000, parsed / best,
              ru.ru_maxrss / 1024.0);
}

}  // namespace

int main() {
  for (int rows : {20, 5000, 9125, 25000}) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      run(rows);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

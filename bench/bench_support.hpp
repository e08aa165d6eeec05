// Small helpers shared by the answer benchmarks: resident memory, the peak of one stretch of work, a child process
// per size, a Python anchor run on the same bytes, and the row table's own cost.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "records/rows.hpp"

namespace bench {

inline double mib(double bytes) { return bytes / 1048576.0; }

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
inline double status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
  return 0;
}

// Resident memory now, and a fresh start for the high-water mark (the kernel resets it to the current size).
struct Peak {
  double before = 0;
  Peak() {
    malloc_trim(0);
    before = status_bytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  // Growth of the resident size over `before` at its highest since construction.
  double growth() const { return status_bytes("VmHWM") - before; }
};

// Heap bytes in use (main arena and large blocks).
inline double heap_bytes() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The shortest of `rounds` timings of `body`, in seconds; negative where `body` answered false.
template <class Body>
double best_seconds(int rounds, Body body) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (!body()) return -1;
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// Runs `body` in a child process so that its memory figures are its own; false when the child failed.
inline bool in_child(const std::function<int()>& body) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = body();
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a Python script with the path of a file holding `bytes` as its argument; the script prints the best time in
// seconds. Negative when Python is missing or the script failed.
inline double python_seconds(const std::string& script, const std::string& bytes) {
  char path[] = "/tmp/bw_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  { std::ofstream(path, std::ios::binary) << bytes; }
  char spath[] = "/tmp/bw_bench_py_XXXXXX";
  int sfd = mkstemp(spath);
  if (sfd < 0) {
    std::remove(path);
    return -1;
  }
  close(sfd);
  { std::ofstream(spath) << script; }
  std::string cmd = std::string("python3 ") + spath + " " + path;
  double s = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &s) != 1) s = -1;
    if (pclose(p) != 0) s = -1;
  }
  std::remove(path);
  std::remove(spath);
  return s;
}

// The row table's own cost: the same rows built into a table from values that are ready (texts and kinds made
// beforehand), with no reading at all. Fresh memory each round, as a read gets. The best of `iterations` rounds.
inline double rows_alone_seconds(const query::Rows& like, int iterations) {
  struct Ready {
    std::size_t column;
    query::CellKind kind;
    std::string text;
  };
  std::vector<std::vector<Ready>> ready;
  ready.reserve(query::row_count(like));
  for (std::size_t row = 0; row < query::row_count(like); ++row) {
    auto& fields = ready.emplace_back();
    for (std::size_t c = 0; c < like.names.size(); ++c)
      if (auto kind = query::cell_kind(like, row, c); kind != query::CellKind::absent)
        fields.push_back({c, kind, std::string(query::cell_text(like, row, c).value_or(""))});
  }
  std::vector<query::Rows> kept;
  double best = 1e30;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    query::Rows rows;
    rows.names = like.names;
    query::RowBuilder builder(rows);
    for (const auto& fields : ready) {
      builder.begin();
      for (const auto& f : fields) builder.put(f.column, f.kind, f.text);
      builder.end();
    }
    best = std::min(best, seconds_since(t0));
    if (i + 1 < iterations) kept.push_back(std::move(rows));
  }
  return best;
}

}  // namespace bench

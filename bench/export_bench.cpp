// The export sinks at scale. CSV: the sink's throughput writing 1,000,000 rows × 10 columns, beside `sqlite3 -csv`
// writing the same rows from a database file. XLSX: time and peak RSS of a workbook of 100k, 500k and 1,048,575
// rows × 10 columns, each in a child process of its own so that its peak RSS is its own, and the most room its
// temporary files took on the target's file system and on that of $TMPDIR or /tmp (memory, where that is a tmpfs).
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data/export_sink.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using query::ColumnMeta;
using query::Rows;

constexpr std::size_t kPage = 25'000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<ColumnMeta> columns() {
  std::vector<ColumnMeta> out;
  const char* names[] = {"ID", "AMOUNT", "QTY", "RATE", "NAME", "CITY", "STATUS", "CODE", "NOTE", "CREATED"};
  for (int i = 0; i < 10; ++i) out.push_back({names[i], i < 4 ? "number" : "text", "X", {}, {}, {}});
  return out;
}

// Column values of row i, as the services answer them: text or null.
std::vector<std::optional<std::string>> values(std::size_t i) {
  return {std::to_string(i + 1),
          std::to_string((i * 37) % 100000) + "." + std::to_string(i % 100),
          std::to_string(i % 250),
          "0." + std::to_string(1000 + i % 9000),
          "Customer " + std::to_string(i % 50000),
          i % 3 == 0 ? "Zürich" : "Lyon; \"Part-Dieu\"",
          i % 7 == 0 ? std::optional<std::string>() : std::optional<std::string>("OPEN"),
          "C-" + std::to_string(i % 977),
          i % 11 == 0 ? std::string("line one\nline two") : std::string("plain note"),
          "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:00:00Z"};
}

// One page of rows; the benchmarks feed it again and again, as the loop feeds page after page.
Rows page(const std::vector<ColumnMeta>& cols, std::size_t first) {
  Rows rows;
  for (const auto& c : cols) rows.names.push_back(c.name);
  query::RowBuilder builder(rows);
  for (std::size_t i = first; i < first + kPage; ++i) {
    auto v = values(i);
    builder.begin();
    for (std::size_t c = 0; c < cols.size(); ++c)
      builder.put(c, v[c] ? query::CellKind::string : query::CellKind::null, v[c].value_or(""));
    builder.end();
  }
  return rows;
}

bool feed(export_::RowSink& sink, const std::vector<ColumnMeta>& cols, const Rows& rows, std::size_t n) {
  if (!sink.header(cols)) return false;
  for (std::size_t done = 0; done < n;)
    for (std::size_t r = 0; r < query::row_count(rows); ++r) {
      if (done++ == n) break;
      if (auto ok = sink.row(cols, rows, r); !ok) {
        std::fprintf(stderr, "row failed: %s\n", ok.error().c_str());
        return false;
      }
    }
  return true;
}

// Seconds the CSV sink takes to write n rows to the path, or a negative number on failure.
double time_csv_sink(const std::string& path, const std::vector<ColumnMeta>& cols, const Rows& rows, std::size_t n) {
  export_::ExportRequest req;
  req.path = path;
  req.format = "csv";
  auto t0 = Clock::now();
  auto sink = export_::open_sink(req, {});
  if (!sink) return std::fprintf(stderr, "open failed: %s\n", sink.error().c_str()), -1;
  if (!feed(**sink, cols, rows, n) || !(*sink)->finish(req.path)) return -1;
  sink->reset();
  return seconds_since(t0);
}

void bench_csv(const fs::path& dir, std::size_t n) {
  auto cols = columns();
  auto rows = page(cols, 0);

  const std::string path = (dir / "sink.csv").string();
  double sink_s = time_csv_sink(path, cols, rows, n);
  if (sink_s < 0) return;
  double mb = static_cast<double>(fs::file_size(path)) / 1e6;
  // Over a file with a second name, which only writing into the file itself keeps: from its private copy.
  fs::create_hard_link(path, dir / "second-name.csv");
  double linked_s = time_csv_sink(path, cols, rows, n);
  if (linked_s < 0) return;
  const bool kept = fs::equivalent(path, dir / "second-name.csv");
  fs::remove(dir / "second-name.csv");

  // The same rows in a SQLite file, written out by the sqlite3 shell.
  auto db_path = dir / "rows.db";
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db,
               "pragma journal_mode=off; pragma synchronous=off; create table t(ID, AMOUNT, QTY, RATE, NAME, CITY, "
               "STATUS, CODE, NOTE, CREATED); begin",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "insert into t values (?,?,?,?,?,?,?,?,?,?)", -1, &ins, nullptr);
  for (std::size_t done = 0; done < n;)
    for (std::size_t r = 0; r < query::row_count(rows); ++r) {
      if (done++ == n) break;
      for (int c = 0; c < 10; ++c) {
        auto v = query::cell_text(rows, r, static_cast<std::size_t>(c));
        if (!v) sqlite3_bind_null(ins, c + 1);
        else sqlite3_bind_text(ins, c + 1, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
      }
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto out = dir / "sqlite.csv";
  std::string cmd = "sqlite3 -csv '" + db_path.string() + "' 'select * from t' > '" + out.string() + "'";
  auto t1 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return void(std::fprintf(stderr, "sqlite3 failed\n"));
  double sqlite_s = seconds_since(t1);
  double sqlite_mb = static_cast<double>(fs::file_size(out)) / 1e6;

  std::printf("CSV, %zu rows x 10 columns\n", n);
  std::printf("  CsvSink        %7.1f MB in %6.3f s = %7.1f MB/s\n", mb, sink_s, mb / sink_s);
  std::printf("  CsvSink over a hard-linked file %6.3f s = %7.1f MB/s (%s)\n", linked_s, mb / linked_s,
              kept ? "written in place, both names kept" : "renamed over, the second name left behind");
  std::printf("  sqlite3 -csv   %7.1f MB in %6.3f s = %7.1f MB/s   (anchor)\n", sqlite_mb, sqlite_s, sqlite_mb / sqlite_s);
  std::printf("  ratio CsvSink / sqlite3 = %.2f\n\n", (mb / sink_s) / (sqlite_mb / sqlite_s));
}

// A file system's bytes in use, as the parent samples it while a child writes.
struct Room {
  fs::path at;
  dev_t dev = 0;
  std::uint64_t base = 0, peak = 0;
  std::string kind;

  explicit Room(fs::path folder) : at(std::move(folder)) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) dev = st.st_dev;
    struct statfs fs {};
    if (::statfs(at.c_str(), &fs) == 0) kind = fs.f_type == 0x01021994 ? "tmpfs" : "disk";
    base = peak = used();
  }
  std::uint64_t used() const {
    struct statvfs v {};
    if (::statvfs(at.c_str(), &v) != 0) return 0;
    return static_cast<std::uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
  }
  void sample() { peak = std::max(peak, used()); }
  double peak_mb() const { return static_cast<double>(peak - base) / 1e6; }
};

fs::path temp_folder() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? fs::path(env) : fs::path("/tmp");
}

// In a child process: one workbook of n rows. The parent reads the child's time and peak RSS, and samples the room
// in use on the target's file system and on the temporary folder's while the child runs.
void bench_xlsx(const fs::path& dir, const std::vector<std::size_t>& sizes, bool keep) {
  std::printf("XLSX, rows x 10 columns, each in a process of its own\n");
  const bool shared = Room(dir).dev == Room(temp_folder()).dev;
  std::printf("  target %s, temporary folder %s%s\n", dir.c_str(), temp_folder().c_str(),
              shared ? " (one file system: the peak below is theirs together)" : "");
  for (std::size_t n : sizes) {
    Room target(dir), temp(temp_folder());
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      auto cols = columns();
      auto rows = page(cols, 0);
      export_::ExportRequest req;
      req.path = (dir / ("rows-" + std::to_string(n) + ".xlsx")).string();
      req.format = "xlsx";
      auto sink = export_::open_sink(req, {});
      if (!sink || !feed(**sink, cols, rows, n)) _exit(1);
      auto done = (*sink)->finish(req.path);
      if (!done) std::fprintf(stderr, "finish failed: %s\n", done.error().c_str());
      _exit(done ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
      target.sample();
      temp.sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double s = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("  %9zu rows: failed\n", n);
      continue;
    }
    auto file = dir / ("rows-" + std::to_string(n) + ".xlsx");
    std::printf("  %9zu rows: %6.2f s, peak RSS %6.1f MB, file %6.1f MB\n", n, s, usage.ru_maxrss / 1024.0,
                static_cast<double>(fs::file_size(file)) / 1e6);
    // The workbook itself is part of the target's figure.
    if (shared)
      std::printf("             room taken at most %6.1f MB on the target's %s\n", target.peak_mb(), target.kind.c_str());
    else
      std::printf("             room taken at most %6.1f MB on the target's %s, %6.1f MB on %s's %s\n",
                  target.peak_mb(), target.kind.c_str(), temp.peak_mb(), temp_folder().c_str(), temp.kind.c_str());
    if (keep) std::printf("             kept at %s\n", file.c_str());
    else fs::remove(file);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // bench_export [CSV rows] [folder that keeps the workbooks, for a look with a spreadsheet program]
  char tmpl[] = "/tmp/bw-export-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) return 1;
  fs::path dir = made;
  std::size_t csv_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  bench_csv(dir, csv_rows);
  bench_xlsx(argc > 2 ? fs::path(argv[2]) : dir, {100'000, 500'000, 1'048'575}, argc > 2);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

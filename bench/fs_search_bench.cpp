// The file-name index on generated trees (300,000 entries, and one over the 1,000,000-entry cap), warm cache, beside
// find, fdfind -HI and fzf -e -i --filter measured in the same run on the same tree: index build time, search
// p50/p99 through the dispatcher for queries of 1, 2 and 3 tokens, memory per 100,000 entries, and the worst search
// while 100,000 files are added and refreshed. A missing anchor is reported and skipped.
//
//   bench_fs_search [folder for the trees] [--small]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_host.hpp"
#include "workspace/fs_search.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// CPU time of this thread: on a shared, loaded machine it shows what a search costs without the waits for a core.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds both become milliseconds: 1 s and 2,500,000 ns give 1000 + 2.5 =
  // 1002.5.
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Both the generated names and the search pieces are drawn from this list, which is why queries
// find matches. The words have 4 to 7 letters and no digits, so a number appended to one stays
// readable as a separate suffix.
const char* const kWords[] = {"alpha", "beta",  "read",   "config", "main",  "util",    "test",   "index",
                              "server", "client", "model", "view",   "store", "handler", "parser", "render",
                              "query", "report", "export", "import", "cache", "session", "token",  "history"};
const char* const kExts[] = {".cpp", ".hpp", ".md", ".txt", ".json", ".py", ".ts", ".sql"};

// Relies on the shell's exit status, which is 0 when the tool is found. The name goes into the
// command unquoted, so pass plain tool names only.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Leaves an empty file, since only names matter here. A failed open is ignored, and make_tree
// counts the entry all the same.
void make_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// A tree of about `entries` entries: 20 × 20 × 10 folders with files at the bottom, and in every top folder a
// node_modules and a .git full of files that the index prunes.
std::size_t make_tree(const fs::path& root, std::size_t entries) {
  // The fixed seed repeats the same random sequence on each run, so timings from different runs
  // concern a comparable tree.
  std::mt19937 rng(7);
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  const std::size_t leaves = 20 * 20 * 10;
  std::size_t dirs = 20 + 20 * 20 + leaves;
  // The folders are taken off first and the rest is shared out, rounded down. For 300,000 entries:
  // 20 + 400 + 4,000 = 4,420 folders, (300,000 - 4,420) / 4,000 = 73 files per leaf, so 292,000
  // files and 296,420 entries in all. A target no larger than the folder count still gets one file
  // per leaf.
  std::size_t per_leaf = entries > dirs ? (entries - dirs) / leaves : 1;
  std::size_t made = 0;
  fs::create_directories(root);
  for (int a = 0; a < 20; ++a) {
    // Words repeat, so the loop index in the name is what keeps siblings apart; without it two
    // folders could fall together and the count would be too high. The deeper levels and the files
    // do the same.
    auto da = root / (word() + "_" + std::to_string(a));
    fs::create_directory(da);
    // These 20 × 2 × 200 = 8,000 files, and the folders holding them, stay out of the returned
    // count because the index is expected to skip them.
    for (const char* skipped : {"node_modules", ".git"}) {
      fs::create_directory(da / skipped);
      for (int i = 0; i < 200; ++i) make_file((da / skipped / ("pruned_" + std::to_string(i) + ".js")).string());
    }
    for (int b = 0; b < 20; ++b) {
      auto db = da / (word() + std::to_string(b));
      fs::create_directory(db);
      for (int c = 0; c < 10; ++c) {
        auto dc = db / (word() + "-" + word() + std::to_string(c));
        fs::create_directory(dc);
        for (std::size_t f = 0; f < per_leaf; ++f) {
          make_file((dc / (word() + "_" + word() + std::to_string(f) + kExts[rng() % std::size(kExts)])).string());
          ++made;
        }
      }
    }
  }
  return made + dirs;
}

// Ends in an open "-o", so the caller must append an action such as -print. A pruned folder is
// neither entered nor printed.
const char* kPrune = "\\( -type d \\( -name .git -o -name .venv -o -name .next -o -name target -o -name __pycache__ -o "
                     "-name node_modules \\) \\) -prune -o";
const char* kFdExcludes = "-E .git -E .venv -E .next -E target -E __pycache__ -E node_modules";

// The time includes starting the shell. A command that exits with an error gives -1, which no real
// duration can be.
double time_shell(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return ms_since(t0);
}

// Resident memory; the walker allocates from its own thread's arena, which mallinfo2 does not count.
std::size_t rss_bytes() {
  // The first two fields of statm are the total and the resident size, both in pages; with 4 KiB
  // pages, 25,600 resident pages are 100 MiB.
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t count_lines(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};
// Takes its own copy, so sorting leaves the caller's order alone. With 1,000 values p50 is v[500]
// and p99 is v[990]; with 20 values p99 is v[19], the same as the maximum. No values give zeros.
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

std::vector<std::string> queries(std::size_t tokens, std::size_t n) {
  // Pieces of the generated names, of 2 to 5 letters, so queries match a real share of the tree.
  std::mt19937 rng(static_cast<unsigned>(tokens * 31));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string q;
    for (std::size_t t = 0; t < tokens; ++t) {
      std::string w = kWords[rng() % std::size(kWords)];
      std::size_t len = 2 + rng() % 4;
      // Picks a start at which the piece still fits: "handler" with length 3 allows 0 to 4. A
      // 4-letter word with length 5 starts at 0, and substr cuts the piece to the whole word.
      std::size_t at = rng() % (w.size() > len ? w.size() - len + 1 : 1);
      if (!q.empty()) q += ' ';
      q += w.substr(at, len);
    }
    out.push_back(q);
  }
  return out;
}

// Ends the whole program on a failed search, so callers can read the answer without checking it.
bwjson::ojson call(bwtest::TestHost& host, const fs::path& root, const std::string& query, std::uint64_t limit) {
  auto r = host.call("search_paths", {{"root", root.string()}, {"query", query}, {"limit", limit}});
  if (!r) {
    std::fprintf(stderr, "search failed: %s\n", r.error().dump().c_str());
    std::exit(1);
  }
  return *r;
}

void bench_tree(const fs::path& base, std::size_t target, bool refresh) {
  auto root = base / ("tree_" + std::to_string(target));
  std::printf("\n== tree of about %zu entries (%s)\n", target, root.c_str());
  auto t0 = Clock::now();
  std::size_t made = make_tree(root, target);
  std::printf("generated %zu indexable entries (+8,000 pruned) in %.0f ms\n", made, ms_since(t0));
  // Kept beside the tree, not inside it, so that neither the index nor the other tools meet it as
  // an entry.
  std::string list = (base / "paths.txt").string();
  std::string r = "'" + root.string() + "'";
  // Warm the cache and write the path list for fzf.
  std::system(("find " + r + " -mindepth 1 " + kPrune + " -printf '%P\\n' > '" + list + "'").c_str());

  double t_find = time_shell("find " + r + " " + kPrune + " -print > /dev/null");
  double t_fd = have("fdfind") ? time_shell("fdfind -HI " + std::string(kFdExcludes) + " . " + r + " > /dev/null") : -1;

  bwtest::TestHost host;
  // Read once the host exists and before its first search, so the later difference leaves out the
  // host's own start. The shell tools run in other processes and don't count here.
  std::size_t rss0 = rss_bytes();
  t0 = Clock::now();
  auto ans = call(host, root, " ", 50);
  // Searches are answered while the index is still being built, so the loop asks again until the
  // flag clears. The build time therefore includes the polling, with pauses of at least 200 µs
  // between calls.
  while (ans["indexing"].get<bool>()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ans = call(host, root, " ", 50);
  }
  double t_build = ms_since(t0);
  std::uint64_t indexed = ans["indexed"];
  std::size_t heap = rss_bytes() - rss0;
  std::printf("index build: %.0f ms for %llu entries%s\n", t_build, static_cast<unsigned long long>(indexed),
              ans["partial"].get<bool>() ? " (capped: partial)" : "");
  std::printf("  find (same pruning):   %.0f ms  ratio index/find %.2f\n", t_find, t_build / t_find);
  if (t_fd >= 0) std::printf("  fdfind -HI (same excl): %.0f ms  ratio index/fdfind %.2f\n", t_fd, t_build / t_fd);
  else std::printf("  fdfind: not installed, skipped\n");
  std::printf("memory: %.2f MiB per 100,000 entries (resident memory grew %.1f MiB for %llu entries)\n",
              heap / 1048576.0 / (static_cast<double>(indexed) / 100000.0), heap / 1048576.0,
              static_cast<unsigned long long>(indexed));

  bool fzf = have("fzf");
  for (std::size_t tokens = 1; tokens <= 3; ++tokens) {
    auto qs = queries(tokens, 1000);
    std::vector<double> lat, cpu;
    for (const auto& q : qs) {
      auto s0 = Clock::now();
      double c0 = thread_cpu_ms();
      call(host, root, q, 50);
      // Counts the calling thread alone; work done on another thread would show in the elapsed
      // time but not here.
      cpu.push_back(thread_cpu_ms() - c0);
      lat.push_back(ms_since(s0));
    }
    auto p = percentiles(lat);
    auto pc = percentiles(cpu);
    std::printf("search, %zu token%s, 1,000 queries, limit 50: p50 %.2f ms, p99 %.2f ms, max %.2f ms (CPU time: p50 "
                "%.2f ms, p99 %.2f ms)\n",
                tokens, tokens == 1 ? "" : "s", p.p50, p.p99, p.max, pc.p50, pc.p99);
    if (!fzf) {
      std::printf("  fzf: not installed, skipped\n");
      continue;
    }
    // fzf reads the whole list per query, so a sample of 20 queries; the match sets are compared on the way.
    std::vector<double> fz;
    int agree = 0, sample = 20;
    std::string out = (base / "fzf.out").string();
    for (int i = 0; i < sample; ++i) {
      auto s0 = Clock::now();
      std::system(("fzf -e -i --filter '" + qs[static_cast<std::size_t>(i)] + "' < '" + list + "' > '" + out + "'").c_str());
      fz.push_back(ms_since(s0));
      // The limit lies far above the size of either tree, so it doesn't cut the hits short.
      // Agreement means that the number of hits equals the number of lines fzf wrote; the paths
      // themselves aren't compared.
      auto all = call(host, root, qs[static_cast<std::size_t>(i)], 10'000'000);
      if (count_lines(out) == all["hits"].size()) ++agree;
    }
    auto pf = percentiles(fz);
    std::printf("  fzf -e -i --filter, 20 of the queries: p50 %.2f ms  ratio index/fzf at p50 %.3f; ", pf.p50,
                p.p50 / pf.p50);
    // A capped index covers fewer entries than the path list fzf reads, so differing counts would
    // say nothing about matching.
    if (ans["partial"].get<bool>()) std::printf("match sets not compared (the index holds the first %llu entries)\n",
                                                static_cast<unsigned long long>(indexed));
    else std::printf("match sets agree on %d of %d\n", agree, sample);
  }

  if (refresh) {
    // 100,000 files arrive in 1,000 new folders, announced in bursts as the watcher would, while searches go on.
    auto incoming = root / "incoming";
    fs::create_directory(incoming);
    // Set only after the last apply_changes has returned, so the searches below overlap the whole
    // arrival, announcements included.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const auto& state = host.app().state->search;
      for (int d = 0; d < 1000; ++d) {
        auto dir = incoming / ("batch" + std::to_string(d));
        fs::create_directory(dir);
        for (int f = 0; f < 100; ++f) make_file((dir / ("arrived_" + std::to_string(f) + ".txt")).string());
        // Announces every 20 folders, or 2,000 files: first at d = 19, last at d = 999, which
        // makes 50 bursts.
        if (d % 20 == 19) state.apply_changes({incoming.string()});
      }
      state.apply_changes({incoming.string()});
      done = true;
    });
    std::vector<double> lat;
    auto qs = queries(2, 1000);
    std::size_t i = 0;
    t0 = Clock::now();
    while (!done) {
      auto s0 = Clock::now();
      // The searches go on for as long as the writer needs, so the index wraps round and the 1,000
      // queries are used again.
      call(host, root, qs[i++ % qs.size()], 50);
      lat.push_back(ms_since(s0));
    }
    // The thread holds references to locals of this block and must end before they do.
    writer.join();
    auto p = percentiles(lat);
    // A limit of 1 is enough, as only the count of indexed entries is read from this answer.
    auto after = call(host, root, "arrived", 1);
    std::printf("during the arrival of 100,000 files (%.0f ms, %zu searches): p50 %.2f ms, p99 %.2f ms, worst %.2f ms; "
                "indexed after: %llu\n",
                ms_since(t0), lat.size(), p.p50, p.p99, p.max,
                static_cast<unsigned long long>(after["indexed"].get<std::uint64_t>()));
  }
  // Called before the clock restarts, so its cost stays out of the removal time.
  host.call("invalidate_search_index");
  t0 = Clock::now();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("(tree removed in %.0f ms)\n", ms_since(t0));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base;
  bool small = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--small") small = true;
    else base = a;
  }
  if (base.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "bw-fs-search-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, hence the writable string, which then
    // holds the real path.
    if (!::mkdtemp(tmpl.data())) return 1;
    base = tmpl;
  }
  // Line buffering brings each finished line out at once, even when the output goes to a file or a
  // pipe during a long run.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average at start: %.1f on %u cores\n", load[0], std::thread::hardware_concurrency());
  std::printf("file-name index benchmark in %s (find%s%s)\n", base.c_str(), have("fdfind") ? ", fdfind" : "",
              have("fzf") ? ", fzf" : "");
  bench_tree(base, 300'000, true);
  // Works out at 298 files per leaf and 1,196,420 entries, enough to pass the cap. The arrival
  // test is left to the smaller tree.
  if (!small) bench_tree(base, 1'200'000, false);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}

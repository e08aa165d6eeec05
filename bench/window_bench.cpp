// The window's start-up and memory beside a bare WebKitGTK window, in one run on one X display (run it under Xvfb:
// xvfb-run -a -s "-screen 0 1600x1000x24" build/bench/bench_window [program…]).
//
// Each run starts a program with a fresh profile and samples the screen every 40 ms: the time to a visually complete
// window is when the screen last came to differ from its final state (a caret blinking counts as no change); the
// memory is the PSS summed over the program and every process below it, 5 s after that. Runs alternate between the
// programs. Prints the minimum and median of each figure per program, its ratio to the bare window, and the sizes of
// the page bundle's files.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;
constexpr auto kSample = std::chrono::milliseconds(40);
constexpr auto kWatch = std::chrono::seconds(12);
constexpr auto kSettle = std::chrono::seconds(5);
constexpr int kStep = 4;                 // sample every 4th pixel each way
constexpr double kSameFraction = 0.0005;  // frames closer than this share of pixels count as the same

struct Frame {
  double at_s;
  std::vector<uint32_t> pixels;
};

std::vector<uint32_t> grab(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  std::vector<uint32_t> out;
  XImage* img = XGetImage(dpy, root, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap);
  if (!img) return out;
  for (int y = 0; y < attrs.height; y += kStep)
    for (int x = 0; x < attrs.width; x += kStep) out.push_back(uint32_t(XGetPixel(img, x, y)));
  XDestroyImage(img);
  return out;
}

double differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1.0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return double(n) / double(a.size());
}

std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …; comm may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

std::set<int> tree(int root) {
  auto ppids = parents();
  std::set<int> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : ppids)
      if (out.contains(ppid) && out.insert(pid).second) grew = true;
  }
  return out;
}

long pss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

struct Run {
  double complete_s = -1;
  double pss_mb = 0;
};

Run measure(Display* dpy, const std::string& program) {
  auto profile = fs::temp_directory_path() / ("bw-bench-" + std::to_string(getpid()) + "-" +
                                              std::to_string(Clock::now().time_since_epoch().count()));
  for (auto sub : {"data", "config", "cache", "runtime", "home"}) fs::create_directories(profile / sub);
  fs::permissions(profile / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  // The screen as it was before the program started, so that its first change is seen.
  auto blank = grab(dpy);
  XSync(dpy, False);
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_DATA_HOME", (profile / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (profile / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (profile / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (profile / "runtime").c_str(), 1);
    setenv("HOME", (profile / "home").c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<Frame> frames;
  while (Clock::now() - start < kWatch) {
    auto pixels = grab(dpy);
    frames.push_back({std::chrono::duration<double>(Clock::now() - start).count(), std::move(pixels)});
    std::this_thread::sleep_until(start + kSample * long(frames.size()));
  }
  Run run;
  const auto& last = frames.back().pixels;
  if (differing(last, blank) > kSameFraction) {
    // The first frame from which on every frame looks as the last one does.
    size_t i = frames.size();
    while (i > 0 && differing(frames[i - 1].pixels, last) <= kSameFraction) --i;
    run.complete_s = frames[std::min(i, frames.size() - 1)].at_s;
  }
  const auto settled = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                   std::max(run.complete_s, 0.0))) + kSettle;
  std::this_thread::sleep_until(std::max(settled, Clock::now()));
  long kb = 0;
  const auto procs = tree(pid);
  for (int p : procs) kb += pss_kb(p);
  run.pss_mb = double(kb) / 1024.0;

  for (int p : procs)
    if (p != pid) kill(p, SIGTERM);
  kill(pid, SIGTERM);
  for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    for (int p : tree(pid)) kill(p, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(profile, ec);
  // Let the auxiliary processes go before the next run.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void bundle_sizes(const fs::path& dist) {
  std::printf("\npage bundle (%s):\n", dist.c_str());
  std::error_code ec;
  if (!fs::is_directory(dist / "assets", ec)) {
    std::printf("  (not built)\n");
    return;
  }
  std::vector<std::pair<std::string, uintmax_t>> files;
  uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(dist / "assets")) {
    auto ext = e.path().extension().string();
    if (ext != ".js" && ext != ".css") continue;
    files.emplace_back(e.path().filename().string(), e.file_size());
    total += e.file_size();
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [name, size] : files) std::printf("  %-40s %10.1f kB\n", name.c_str(), double(size) / 1000.0);
  std::printf("  %-40s %10.1f kB\n", "scripts and style sheets together", double(total) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> programs{BW_BENCH_BARE};
  for (int i = 1; i < argc; ++i) programs.emplace_back(argv[i]);
  if (programs.size() == 1) programs.emplace_back(fs::path(argv[0]).parent_path().parent_path() / "brindlewick");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no X display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"\n");
    return 1;
  }
  std::printf("%d runs each, alternating; time from exec to a visually complete window, PSS over the process tree\n",
              kRuns);
  std::vector<std::vector<Run>> runs(programs.size());
  for (int r = 0; r < kRuns; ++r)
    for (size_t p = 0; p < programs.size(); ++p) {
      runs[p].push_back(measure(dpy, programs[p]));
      std::printf("  run %d %-50s %6.2f s %8.1f MB\n", r + 1, programs[p].c_str(), runs[p].back().complete_s,
                  runs[p].back().pss_mb);
      std::fflush(stdout);
    }
  std::vector<double> base_t, base_m;
  for (const auto& run : runs[0]) base_t.push_back(run.complete_s), base_m.push_back(run.pss_mb);
  const double bt = median(base_t), bm = median(base_m);
  std::printf("\n%-50s %8s %8s %9s %9s %7s %7s\n", "program", "min s", "median s", "min MB", "median MB", "time ×",
              "mem ×");
  for (size_t p = 0; p < programs.size(); ++p) {
    std::vector<double> t, m;
    for (const auto& run : runs[p]) t.push_back(run.complete_s), m.push_back(run.pss_mb);
    std::printf("%-50s %8.2f %8.2f %9.1f %9.1f %7.2f %7.2f\n", programs[p].c_str(), *std::min_element(t.begin(), t.end()),
                median(t), *std::min_element(m.begin(), m.end()), median(m), bt > 0 ? median(t) / bt : 0,
                bm > 0 ? median(m) / bm : 0);
  }
  bundle_sizes(BW_BENCH_UI_DIST);
  XCloseDisplay(dpy);
  return 0;
}

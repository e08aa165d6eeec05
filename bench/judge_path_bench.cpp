// The judge of a path a save names (common::judge_path), in this process: microseconds per call (loops of 20,000
// calls, best of 5) for a new file in /tmp as a tmpfs, in a plain folder of the home folder, through a bind mount of
// a home folder (the same disk as the program's folder), and on another file system (/dev/shm); then the same with a
// tmpfs mounted inside the program's folder. Anchor: realpath() of the same folder, the C library's walk of the
// same names. Run as root to have the mounts (in a mount namespace of this process alone); otherwise the rows that
// need them are skipped.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "common/path_walk.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kCalls = 20'000;
constexpr int kRounds = 5;

// Microseconds per call, over loops of kCalls; negative where a call failed.
template <class Body>
double best_us(Body body) {
  return 1e6 / kCalls * bench::best_seconds(kRounds, [&] {
           for (int i = 0; i < kCalls; ++i)
             if (!body()) return false;
           return true;
         });
}

void row(const char* what, const fs::path& folder, const common::OwnFolder& own) {
  const std::string path = (folder / "new.sql").string();
  const double judge =
      best_us([&] { return common::judge_path(path, own, {.follow_last = true, .content = true}).has_value(); });
  char real[PATH_MAX];
  const double anchor = best_us([&] { return ::realpath(folder.c_str(), real) != nullptr; });
  if (judge < 0 || anchor < 0) {
    std::printf("  %-44s failed\n", what);
    return;
  }
  std::printf("  %-44s %8.2f us   realpath %6.2f us   ratio %5.2f\n", what, judge, anchor, judge / anchor);
}

}  // namespace

int main() {
  const bool root = ::geteuid() == 0;
  // A tmpfs at /tmp as most desktops have it, seen by this process alone.
  const bool mounts = root && ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
                      ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") == 0;
  const char* home_env = std::getenv("HOME");
  const fs::path home = home_env && *home_env ? home_env : "/root";
  std::string base_name = (home / ".judge-path-bench.XXXXXX").string();
  if (!::mkdtemp(base_name.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = base_name;
  // The program's folder as a person's has it: settings, saved connections, some session tabs.
  const fs::path data = base / "share" / "brindlewick";
  fs::create_directories(data / "session");
  fs::create_directories(data / "metadata");
  std::ofstream(data / "connections.json") << "[]";
  std::ofstream(data / "settings.json") << "{}";
  for (int i = 0; i < 20; ++i) std::ofstream(data / "session" / (std::to_string(i) + ".sql")) << "select 1";
  const fs::path plain = base / "Documents" / "sql";
  const fs::path bound = base / "bound";
  fs::create_directories(plain);
  fs::create_directories(bound);
  const fs::path tmp = mounts ? fs::path("/tmp") : fs::temp_directory_path();
  const bool have_bind = mounts && ::mount(plain.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
  const bool have_shm = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;

  const auto own = common::OwnFolder::at(data);
  std::printf("judge_path of a new file, %d calls, best of %d (%s)\n", kCalls, kRounds,
              mounts ? "/tmp is a tmpfs" : "not root: no mounts");
  auto rows = [&] {
    row("/tmp", tmp, own);
    row("a plain folder in the home folder", plain, own);
    if (have_bind) row("a bind mount of a home folder (same disk)", bound, own);
    if (have_shm) row("another file system (/dev/shm)", "/dev/shm", own);
  };
  rows();
  const fs::path inside = data / "metadata" / "cache";
  fs::create_directories(inside);
  if (mounts && ::mount("tmpfs", inside.c_str(), "tmpfs", 0, "size=1m") == 0) {
    std::printf("the same with a tmpfs mounted inside the program's folder\n");
    rows();
    ::umount2(inside.c_str(), MNT_DETACH);
  }
  if (have_bind) ::umount2(bound.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}

// Pseudo-terminal to page: MB/s of a file's bytes delivered as output events while the shell cats it, beside
// `script -q -c 'cat FILE' /dev/null` (the same bytes through a pseudo-terminal into nothing) on the same file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "workspace/terminal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 64 << 20 is 67,108,864 bytes, which main reports as 67.1 MB because it divides by 1e6.
constexpr std::size_t kFileSize = 64 << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Lines of printable text with some multi-byte characters, as a log or a query result would be.
void write_fixture(const std::filesystem::path& path) {
  // The fixed seed gives the same words on each run, so results from separate runs compare the
  // same bytes.
  std::mt19937 rng(7);
  const std::string words[] = {"select", "from", "where", "order", "ÄÖÜ", "€", "id", "name", "42", "2026-12-12"};
  std::string out;
  // The last line starts below kFileSize and adds at most 111 bytes (99, then a 10-byte word with
  // its space, then the line end), so 256 spare bytes avoid a reallocation.
  out.reserve(kFileSize + 256);
  while (out.size() < kFileSize) {
    std::size_t line = 0;
    while (line < 100) {
      const auto& w = words[rng() % std::size(words)];
      out += w;
      out += ' ';
      line += w.size() + 1;
    }
    out += '\n';
  }
  std::ofstream(path, std::ios::binary) << out;
}

// Bytes the page receives: every output event decoded, until the exit event.
double through_the_terminal(const std::filesystem::path& file, std::size_t& delivered) {
  struct Page {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t bytes = 0;
    bool exited = false;
  };
  // Shared with the emit callback, which holds its own reference, so the counters stay valid for
  // as long as the callback exists.
  auto page = std::make_shared<Page>();
  terminal::Output output{
      .emit = [page](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
        std::lock_guard lock(page->mutex);
        // The decoding runs inside the timed span and under the lock, so its cost is part of the
        // measured rate. Any event with another name counts as the exit.
        if (event == "terminal://output") page->bytes += base64::decode(payload.get_ref<const std::string&>())->size();
        else page->exited = true;
        page->cv.notify_all();
        return {};
      },
      .after_delivery = [](std::function<void()> fn) { fn(); },
  };
  terminal::TerminalState state;
  ::setenv("SHELL", "/bin/sh", 1);
  if (auto r = terminal::terminal_spawn(state, output, 200, 50); !r) {
    std::fprintf(stderr, "spawn: %s\n", r.error().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the shell's prompt
  std::size_t before;
  {
    // What arrived up to here, such as the prompt, is subtracted from the delivered count below.
    std::lock_guard lock(page->mutex);
    before = page->bytes;
  }
  // With exec, cat takes the shell's place, so the exit event comes when cat ends; a shell left
  // running would keep the wait below from returning.
  auto t0 = Clock::now();
  (void)terminal::terminal_write(state, "exec cat '" + file.string() + "'\n");
  std::unique_lock lock(page->mutex);
  page->cv.wait(lock, [&] { return page->exited; });
  double s = seconds_since(t0);
  delivered = page->bytes - before;
  // Released before the shutdown, so that an event still being delivered can take the mutex.
  lock.unlock();
  terminal::kill_terminal(state);
  return s;
}

double through_script(const std::filesystem::path& file) {
  std::string cmd = "script -q -c 'cat \"" + file.string() + "\"' /dev/null > /dev/null";
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "script failed (is util-linux's script installed?)\n");
    std::exit(1);
  }
  return seconds_since(t0);
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("bw-bench-terminal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "output.txt";
  write_fixture(file);
  double mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;

  std::vector<double> ours, anchor;
  std::size_t delivered = 0;
  for (int run = 0; run < 5; ++run) {
    // The two alternate, so a slow drift of the machine's speed touches both.
    anchor.push_back(through_script(file));
    ours.push_back(through_the_terminal(file, delivered));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(anchor.begin(), anchor.end());
  // Times are sorted ascending: of five, index 2 is the median, and the front, the shortest time,
  // gives the best rate.
  double ours_mbs = mb / ours[ours.size() / 2];
  double anchor_mbs = mb / anchor[anchor.size() / 2];
  std::printf("file: %.1f MB; delivered as events: %.1f MB (line ends become CR LF on the terminal)\n", mb,
              static_cast<double>(delivered) / 1e6);
  std::printf("terminal to page:         median %.1f MB/s (best %.1f)\n", ours_mbs, mb / ours.front());
  std::printf("script -q -c cat (anchor): median %.1f MB/s (best %.1f)\n", anchor_mbs, mb / anchor.front());
  // Above 1 means the terminal delivered faster than script.
  std::printf("ratio (terminal / anchor): %.2f\n", ours_mbs / anchor_mbs);
  std::filesystem::remove_all(dir);
}

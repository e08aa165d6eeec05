// The folder watcher: one folder tree watched through inotify; the folders whose entries changed are gathered in
// bursts, handed to the file-name index and then announced to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fs_watch {

// A burst ends once no event came for `quiet`, and at the latest `longest` after its first event.
inline constexpr std::chrono::milliseconds kQuiet{200};
inline constexpr std::chrono::milliseconds kLongest{1000};

// One inotify instance. Tests wrap the real one to add what the kernel cannot be made to do on demand (a queue
// overflow, the watch limit).
struct Kernel {
  virtual ~Kernel() = default;
  virtual int fd() const = 0;  // readable when events wait
  // The watch descriptor, or -errno.
  virtual int add_watch(const std::string& path, std::uint32_t mask) = 0;
  virtual void rm_watch(int wd) = 0;
  // Whole inotify_event records: the byte count, 0 when none wait, or -errno.
  virtual long read(char* buf, std::size_t size) = 0;
};

using OpenKernel = std::function<std::expected<std::unique_ptr<Kernel>, int>()>;
std::expected<std::unique_ptr<Kernel>, int> open_inotify();

// Where a burst goes: the index first, then the page.
struct Sink {
  std::function<void(const std::vector<std::string>&)> refresh;  // the index refresh of the changed folders
  std::function<void()> drop_index;                               // after a queue overflow
  std::function<std::expected<void, std::string>(const std::vector<std::string>&)> announce;
};

struct Watch;  // one running watch: its inotify instance, its watch set and its forwarding thread

// Dropping it stops the watch without waiting; the forwarding thread still delivers the burst it holds.
struct ActiveWatch {
  std::string path;  // as the command received it
  std::shared_ptr<Watch> watch;
  ActiveWatch(std::string p, std::shared_ptr<Watch> w);
  ActiveWatch(const ActiveWatch&) = delete;
  ActiveWatch& operator=(const ActiveWatch&) = delete;
  ~ActiveWatch();
};

struct WatchState {
  std::mutex mutex;
  std::unique_ptr<ActiveWatch> active;
  // Counts the calls; a watch whose set was built while a later call came in is dropped, so the last call wins
  // even when an earlier one on a larger tree finishes after it.
  std::uint64_t generation = 0;
  OpenKernel open = open_inotify;  // read under the mutex
};

// Builds the watch set of the tree on the calling thread, so call it off the main thread.
std::expected<void, std::string> watch_folder(WatchState& state, const std::string& path, Sink sink);
std::expected<void, std::string> unwatch_folder(WatchState& state);

}  // namespace fs_watch

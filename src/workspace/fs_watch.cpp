#include "workspace/fs_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "workspace/fs_browser.hpp"

namespace fs_watch {

namespace {

using Clock = std::chrono::steady_clock;

// Entries created, deleted or moved, and the folder itself going away; data and metadata changes are not needed.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_EXCL_UNLINK;

class Inotify final : public Kernel {
 public:
  explicit Inotify(int fd) : fd_(fd) {}
  ~Inotify() override { ::close(fd_); }
  int fd() const override { return fd_; }
  int add_watch(const std::string& path, std::uint32_t mask) override {
    int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    return wd >= 0 ? wd : -errno;
  }
  void rm_watch(int wd) override { ::inotify_rm_watch(fd_, wd); }
  long read(char* buf, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      return errno == EAGAIN ? 0 : -errno;
    }
  }

 private:
  int fd_;
};

// The same joining as the listing of a folder, so that announced paths compare equal to listed ones.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string watch_failure(const std::string& path, int err) {
  if (err == ENOSPC)
    return "Cannot watch " + path +
           ": the system's limit of folder watches is reached (fs.inotify.max_user_watches)";
  if (err == EMFILE)
    return "Cannot watch " + path +
           ": the system's limit of folder watchers is reached (fs.inotify.max_user_instances)";
  return "Cannot watch " + path + ": " + common::os_error(err);
}

// Folders in first-seen order without duplicates.
struct Changed {
  std::vector<std::string> list;
  std::unordered_set<std::string> seen;
  void add(const std::string& dir) {
    if (seen.insert(dir).second) list.push_back(dir);
  }
  bool empty() const { return list.empty(); }
};

}  // namespace

struct Watch {
  std::unique_ptr<Kernel> kernel;
  int stop_fd = -1;
  std::string root;
  int root_wd = -1;
  std::unordered_map<int, std::string> dirs;  // watch descriptor to folder path; the forwarding thread's alone
  Sink sink;

  ~Watch() {
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void stop() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
  }

  // Watches the folder and every folder below it (links are not followed below the root) and adds each newly
  // watched folder to `added`, so that what appeared in it before its watch existed is picked up. A folder that
  // is already watched gets its new path (a renamed folder keeps its watch descriptor).
  std::expected<void, int> add_tree(const std::string& top, Changed* added) {
    std::deque<std::string> queue{top};
    std::unordered_set<int> seen;  // a folder met twice in one walk (a bind mount of an ancestor) is not entered again
    while (!queue.empty()) {
      std::string dir = std::move(queue.front());
      queue.pop_front();
      bool is_root = dir == root;
      int wd = kernel->add_watch(dir, kMask | (is_root ? 0 : IN_DONT_FOLLOW));
      if (wd < 0) {
        // A folder that went away or is not a folder any more is no fault; the event that follows says so.
        if (!is_root && (wd == -ENOENT || wd == -ENOTDIR || wd == -EACCES)) continue;
        return std::unexpected(-wd);
      }
      if (!seen.insert(wd).second) continue;
      if (is_root) root_wd = wd;
      dirs[wd] = dir;
      if (added) added->add(dir);
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) queue.push_back(join(dir, name));
      }
      ::closedir(d);
    }
    return {};
  }

  void add_tree_running(const std::string& top, Changed& burst) {
    if (auto r = add_tree(top, &burst); !r)
      std::fprintf(stderr, "[fs_watch] watch error: %s\n", watch_failure(top, r.error()).c_str());
  }

  std::vector<int> forget_subtree(const std::string& top) {
    std::vector<int> gone;
    std::string prefix = join(top, "");
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (it->first != root_wd && (it->second == top || it->second.starts_with(prefix))) {
        gone.push_back(it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
    return gone;
  }

  // Folds one read of records into the burst; answers whether the queue overflowed.
  bool take(const char* buf, long len, Changed& burst) {
    bool overflow = false;
    std::vector<int> detached;  // folders moved away; kept watched only if they reappear in this read
    for (long at = 0; at + static_cast<long>(sizeof(inotify_event)) <= len;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      long size = static_cast<long>(sizeof ev) + ev.len;
      if (at + size > len) break;
      std::string_view name;
      if (ev.len > 0) name = std::string_view(buf + at + sizeof ev, ::strnlen(buf + at + sizeof ev, ev.len));
      at += size;

      if (ev.mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      auto it = dirs.find(ev.wd);
      if (it == dirs.end()) continue;
      if (ev.mask & IN_IGNORED) {
        dirs.erase(it);
        continue;
      }
      std::string dir = it->second;
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (ev.wd == root_wd) {
          std::string trimmed = dir;
          while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
          auto slash = trimmed.rfind('/');
          if (slash != std::string::npos) burst.add(slash == 0 ? "/" : trimmed.substr(0, slash));
        }
        continue;
      }
      if (name.empty()) continue;
      burst.add(dir);
      if (!(ev.mask & IN_ISDIR)) continue;
      std::string child = join(dir, name);
      if (ev.mask & IN_MOVED_FROM) {
        auto gone = forget_subtree(child);
        detached.insert(detached.end(), gone.begin(), gone.end());
      } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        add_tree_running(child, burst);
      }
    }
    for (int wd : detached)
      if (!dirs.contains(wd)) kernel->rm_watch(wd);
    return overflow;
  }

  // Delivers a burst: the index first, so that a search started on the event sees the change. False when the page
  // could not be told.
  bool deliver(Changed& burst, bool overflow) {
    std::vector<std::string> out;
    out.reserve(burst.list.size());
    for (const auto& d : burst.list) out.push_back(text::utf8_lossy(d));
    if (overflow) {
      if (sink.drop_index) sink.drop_index();
    } else if (sink.refresh) {
      sink.refresh(out);
    }
    if (!sink.announce) return true;
    if (auto r = sink.announce(out); !r) {
      std::fprintf(stderr, "[fs_watch] emit failed: %s\n", r.error().c_str());
      return false;
    }
    return true;
  }
};

namespace {

void forward_events(std::shared_ptr<Watch> w) {
  std::vector<char> buf(64 * 1024);
  Changed burst;
  bool overflow = false;
  Clock::time_point first{}, last{};
  bool stopping = false;
  for (;;) {
    int timeout = -1;
    if (!burst.empty()) {
      auto deadline = std::min(last + kQuiet, first + kLongest);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    pollfd fds[2] = {{w->kernel->fd(), POLLIN, 0}, {w->stop_fd, POLLIN, 0}};
    int n = stopping ? 1 : ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "[fs_watch] watch error: %s\n", common::os_error(errno).c_str());
      stopping = true;
    }
    if (fds[1].revents & POLLIN) stopping = true;
    // One read per turn, so a stream of events cannot hold the deadline check back; on stop, what the kernel
    // already holds is read (a bounded number of times) and delivered.
    int reads = stopping ? 64 : 1;
    for (int i = 0; i < reads; ++i) {
      long len = w->kernel->read(buf.data(), buf.size());
      if (len < 0) {
        std::fprintf(stderr, "[fs_watch] watch error: %s\n", common::os_error(static_cast<int>(-len)).c_str());
        stopping = true;
        break;
      }
      if (len == 0) break;
      bool was_empty = burst.empty() && !overflow;
      if (w->take(buf.data(), len, burst)) overflow = true;
      if (burst.empty() && !overflow) continue;
      auto now = Clock::now();
      if (was_empty) first = now;
      last = now;
    }
    if (overflow && !stopping) {
      // Events were lost: pick up folders that appeared unseen and announce every watched folder.
      w->add_tree_running(w->root, burst);
      for (const auto& [wd, dir] : w->dirs) burst.add(dir);
    }
    bool due = !burst.empty() && (stopping || Clock::now() >= std::min(last + kQuiet, first + kLongest));
    if (due) {
      if (!w->deliver(burst, overflow)) return;
      burst = Changed{};
      overflow = false;
    }
    if (stopping) return;
  }
}

}  // namespace

std::expected<std::unique_ptr<Kernel>, int> open_inotify() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return std::make_unique<Inotify>(fd);
}

ActiveWatch::ActiveWatch(std::string p, std::shared_ptr<Watch> w) : path(std::move(p)), watch(std::move(w)) {}
ActiveWatch::~ActiveWatch() {
  if (watch) watch->stop();
}

std::expected<void, std::string> watch_folder(WatchState& state, const std::string& path, Sink sink) {
  OpenKernel open;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.mutex);
    if (state.active && state.active->path == path) return {};
    generation = ++state.generation;
    open = state.open;
  }
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    std::unique_ptr<ActiveWatch> old;
    {
      std::lock_guard lock(state.mutex);
      if (state.generation == generation) old = std::move(state.active);
    }
    return std::unexpected(std::move(message));
  };
  if (common::has_nul(path)) return fail(std::string(common::kNulInPath));
  if (auto relative = common::not_absolute(path)) return fail(std::move(*relative));

  auto w = std::make_shared<Watch>();
  auto kernel = open ? open() : std::unexpected(ENOSYS);
  if (!kernel) return fail(watch_failure(path, kernel.error()));
  w->kernel = std::move(*kernel);
  w->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->stop_fd < 0) return fail(watch_failure(path, errno));
  w->root = path;
  w->sink = std::move(sink);
  if (auto r = w->add_tree(path, nullptr); !r) return fail(watch_failure(path, r.error()));

  std::unique_ptr<ActiveWatch> old;
  {
    std::lock_guard lock(state.mutex);
    if (state.generation != generation) return {};  // a later call decides; w is dropped unused
    old = std::move(state.active);
    state.active = std::make_unique<ActiveWatch>(path, w);
  }
  try {
    std::thread(forward_events, std::move(w)).detach();
  } catch (const std::system_error& e) {
    return fail("Cannot watch " + path + ": " + e.what());
  }
  return {};
}

std::expected<void, std::string> unwatch_folder(WatchState& state) {
  std::unique_ptr<ActiveWatch> old;
  {
    std::lock_guard lock(state.mutex);
    ++state.generation;
    old = std::move(state.active);
  }
  return {};
}

}  // namespace fs_watch

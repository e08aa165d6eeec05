/*
 * Decides whether this start of the program becomes the running instance, and lets a later start
 * wake the earlier one. Two flock locks carry the decision: claim_instance takes the one beside
 * the socket, claim_data_dir the one in the data folder. Each leaves its open descriptor in the
 * caller's InstanceLock, and the lock lasts as long as that descriptor does. watch_activations
 * needs the listen_fd that only a primary claim fills in, so it has to come after claim_instance.
 */
#include "shell/gtk/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <glib-unix.h>

#include "shell/shell.hpp"

namespace shell::gtk {

namespace {

// Reads errno, so it has to run before a close or any other call that could overwrite it.
std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well, hence >=: with Linux's 108-byte sun_path the longest
  // path accepted is 107 bytes.
  if (path.native().size() >= sizeof addr.sun_path)
    return std::unexpected("the instance socket path is too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

std::string base_name() { return std::string(shell::kAppId); }

// The data folder made private when missing, and refused when it is another user's.
std::expected<void, std::string> prepare(const std::filesystem::path& data) {
  auto ready = shell::prepare_data_dir(data);
  if (ready) return {};
  if (ready.error().kind == shell::DataDirFault::Kind::foreign)
    return std::unexpected(shell::foreign_data_dir_message(data, ready.error().owner));
  return std::unexpected("cannot create " + data.string() + ": " + std::strerror(ready.error().err));
}

}  // namespace

std::expected<std::filesystem::path, std::string> instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  // Failing any of these tests is not an error; the data folder is used instead.
  if (runtime && *runtime && std::filesystem::path(runtime).is_absolute() && ::stat(runtime, &st) == 0 &&
      S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && ::access(runtime, W_OK) == 0)
    return std::filesystem::path(runtime);
  auto data = shell::default_app_data_dir();
  if (!data) return data;
  if (auto ready = prepare(*data); !ready) return std::unexpected(ready.error());
  return *data;
}

std::expected<InstanceRole, std::string> claim_instance(const std::filesystem::path& dir, InstanceLock& lock) {
  auto lock_path = dir / (base_name() + ".lock");
  auto addr = socket_address(dir / (base_name() + ".sock"));
  if (!addr) return std::unexpected(addr.error());

  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error_text("cannot open " + lock_path.string()));
  // The kernel drops a flock when its holder dies, so a leftover lock file does not block the next
  // start. Only the holder gets to the unlink below, so a running instance keeps its socket.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Primary: a socket left by an instance that died is replaced.
    ::unlink(addr->sun_path);
    // Non-blocking for the accept loop in watch_activations, which runs until no connection is
    // left and would otherwise stall the main loop.
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(s, 8) != 0) {
      auto message = error_text("cannot listen on " + std::string(addr->sun_path));
      if (s >= 0) ::close(s);
      ::close(fd);
      return std::unexpected(message);
    }
    ::chmod(addr->sun_path, 0600);
    // Filled in only once everything has succeeded; on the failure paths the caller's lock stays
    // as it was.
    lock.lock_fd = fd;
    lock.listen_fd = s;
    return InstanceRole::primary;
  }
  if (errno != EWOULDBLOCK) {
    auto message = error_text("cannot lock " + lock_path.string());
    ::close(fd);
    return std::unexpected(message);
  }
  ::close(fd);
  // The first instance may still be setting up its socket; give it a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return InstanceRole::held;
    if (::connect(s, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      // The connection itself is the request: watch_activations closes it without reading, so the
      // result of send is ignored.
      const char msg[] = "activate\n";
      // The first instance may close its end at once: no SIGPIPE for that.
      [[maybe_unused]] auto n = ::send(s, msg, sizeof msg - 1, MSG_NOSIGNAL);
      ::close(s);
      return InstanceRole::secondary;
    }
    ::close(s);
    // 50 attempts with 100 ms between them make up the 5 s wait before the role is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return InstanceRole::held;
}

std::expected<bool, std::string> claim_data_dir(InstanceLock& lock) {
  auto data = shell::default_app_data_dir();
  if (!data) return std::unexpected(data.error());
  if (auto ready = prepare(*data); !ready) return std::unexpected(ready.error());
  // Not the runtime lock's name: without a usable runtime folder both locks live here.
  auto lock_path = *data / "instance.lock";
  // With O_NOFOLLOW the open fails if instance.lock is a symbolic link.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error_text("cannot open " + lock_path.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lock.data_lock_fd = fd;
    return true;
  }
  // close may change errno, so it is kept here and put back for error_text.
  int err = errno;
  ::close(fd);
  if (err != EWOULDBLOCK) {
    errno = err;
    return std::unexpected(error_text("cannot lock " + lock_path.string()));
  }
  return false;
}

void watch_activations(const InstanceLock& lock, std::function<void()> on_activate) {
  auto* fn = new std::function<void()>(std::move(on_activate));  // kept for the life of the process
  g_unix_fd_add(
      lock.listen_fd, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        // Takes every connection queued since the last wake-up, calling on_activate once for each:
        // three waiting starts give three calls.
        for (;;) {
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          ::close(c);
          (*static_cast<std::function<void()>*>(data))();
        }
        return G_SOURCE_CONTINUE;
      },
      fn);
}

}  // namespace shell::gtk

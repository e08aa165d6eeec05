/*
 * Runs one shell on a pseudo-terminal and moves bytes both ways between it and the page. Spawning
 * forks the shell, waits to learn whether exec worked, then starts a detached thread that does the
 * terminal's reads and writes. Writers only append to a queue in the shared Channel and wake that
 * thread through an eventfd; output goes back as base64 events, held in check by a count of
 * undelivered bytes. The thread never takes the state mutex, so a caller can hold it while ending
 * a shell.
 */
#include "workspace/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/base64.hpp"
#include "common/os_error.hpp"
#include "json/parse.hpp"

extern char** environ;

namespace terminal {

namespace {

// The limit is tested before each read, so the undelivered count can pass kMaxUndelivered by up to
// one read of this size.
constexpr std::size_t kReadSize = 8192;
// The reader holds back while this much output has been sent but has not reached the page.
constexpr std::size_t kMaxUndelivered = 1 << 20;
// Input the shell has not taken yet; beyond this a write is refused rather than held.
constexpr std::size_t kMaxQueuedInput = 16 << 20;
constexpr std::size_t kWriteChunk = 64 << 10;

}  // namespace

// The mutex guards input and stop. The two atomics are used without it: ended is set by the reader
// and tested by spawn and write, while undelivered is raised by the reader and lowered by the
// delivery callback.
struct Channel {
  std::mutex mutex;
  std::string input;
  bool stop = false;
  std::atomic<bool> ended{false};
  std::atomic<std::size_t> undelivered{0};
  int wake = -1;

  // Non-blocking, so draining the counter cannot stall the reader. Several pokes before a wake-up
  // add up in the counter and cost one pass of the loop.
  Channel() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Channel() {
    if (wake >= 0) ::close(wake);
  }
  void poke() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
};

namespace {

void log_line(const char* format, auto... values) {
  std::fprintf(stderr, format, values...);
  std::fflush(stderr);
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The pidfd names this exact process, whereas a bare pid could be reused after reaping. The pid is
// the fallback when pidfd_open gave -1.
bool send_signal(const TerminalSession& s, int sig) {
  if (s.pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, s.pidfd, sig, nullptr, 0) == 0;
  return ::kill(s.pid, sig) == 0;
}

// True once the child has ended and been reaped (or was reaped before).
bool reaped(pid_t pid, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, flags);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    // ECHILD means there is no such child left to wait for, which counts as done. With WNOHANG a
    // child that is still running gives r == 0 and so false.
    return r < 0 && errno == ECHILD;
  }
}

// Hang-up, up to five looks 50 ms apart, then a kill; the child is reaped on every path.
void end_shell(TerminalSession& s) {
  if (s.channel) {
    std::lock_guard lock(s.channel->mutex);
    // Set before the poke, so the reader finds the flag when it wakes and leaves without
    // announcing an exit.
    s.channel->stop = true;
  }
  if (s.channel) s.channel->poke();
  if (s.pid <= 0) return;
  if (!send_signal(s, SIGHUP)) {
    reaped(s.pid, WNOHANG);
    return;
  }
  for (int i = 0; i < 5; ++i) {
    // No sleep before the first look, so five looks cost at most 4 x 50 = 200 ms. The callers that
    // replace or kill a session hold the state mutex during this wait.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (reaped(s.pid, WNOHANG)) return;
  }
  send_signal(s, SIGKILL);
  reaped(s.pid, 0);
}

std::string shell_path() {
  const char* shell = std::getenv("SHELL");
  if (shell && bwjson::valid_utf8(shell)) return shell;
  return "/bin/bash";
}

// The environment as it is, with a terminal type for programs that look for one.
std::vector<std::string> shell_environment() {
  std::vector<std::string> env;
  bool has_term = false;
  for (char** e = environ; e && *e; ++e) {
    env.emplace_back(*e);
    if (std::strncmp(*e, "TERM=", 5) == 0) has_term = true;
  }
  if (!has_term) env.emplace_back("TERM=xterm-256color");
  return env;
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(int slave, int master, int status, const char* path, char* const argv[],
                             char* const envp[], const char* dir) {
  ::close(master);
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
  if (slave > 2) ::close(slave);
  // A blocked mask and ignored signals survive exec. Without this reset the shell and its programs
  // would inherit whatever this process had set.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // Everything above 2 closes at exec, the status pipe included.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit lim{};
    // Used when close_range is unavailable: the descriptors are marked one by one, up to the soft
    // limit but no further than 65536.
    int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
    for (int fd = 3; fd < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (dir && ::chdir(dir) != 0) {
    // stays in the program's own folder
  }
  ::execve(path, argv, envp);
  // Reached only when execve failed. The errno goes through the pipe to the parent, which is
  // blocked reading it in terminal_spawn.
  int err = errno;
  [[maybe_unused]] auto n = ::write(status, &err, sizeof err);
  ::_exit(127);
}

// Owns fd and closes it on each way out. The channel is held by shared_ptr because the thread is
// detached and may outlive the session.
void pump(int fd, std::shared_ptr<Channel> ch, Output output) {
  std::uint64_t total = 0;
  char buf[kReadSize];
  std::string pending;
  auto finish = [&](bool announce) {
    // Set before the exit event goes out, so a spawn made in answer to that event sees an ended
    // session and replaces it.
    ch->ended = true;
    ::close(fd);
    if (announce) (void)output.emit("terminal://exit", nullptr);
  };
  for (;;) {
    bool want_write;
    {
      std::lock_guard lock(ch->mutex);
      if (ch->stop) return finish(false);
      // The next chunk is taken only when the last one is fully written, which keeps input in
      // order after partial writes. Moving it out lets the write happen without the lock.
      if (pending.empty() && !ch->input.empty()) {
        std::size_t n = std::min(ch->input.size(), kWriteChunk);
        pending.assign(ch->input, 0, n);
        ch->input.erase(0, n);
      }
      want_write = !pending.empty();
    }
    bool want_read = ch->undelivered.load() < kMaxUndelivered;
    // A negative descriptor makes poll skip the entry. With fd left in and no events asked for, a
    // hang-up would still be reported and the loop would spin while output is held back.
    pollfd fds[2] = {{want_read || want_write ? fd : -1,
                      static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0},
                     {ch->wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_line("[terminal] pty reader error after %llu bytes: %s\n", static_cast<unsigned long long>(total),
               common::os_error(errno).c_str());
      return finish(true);
    }
    if (fds[1].revents) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(ch->wake, &count, sizeof count);
    }
    if (want_write && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(fd, pending.data(), pending.size());
      if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR) pending.clear();  // no shell to take it
    }
    // A hang-up alone does not end the loop: reading goes on until EOF or EIO, so output still
    // buffered in the terminal is sent first.
    if (!want_read || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The controller side reads EIO once the last holder of the terminal side has closed it: the end of output.
    if (n == 0 || (n < 0 && errno == EIO)) {
      log_line("[terminal] pty reader: EOF after %llu bytes\n", static_cast<unsigned long long>(total));
      return finish(true);
    }
    if (n < 0) {
      log_line("[terminal] pty reader error after %llu bytes: %s\n", static_cast<unsigned long long>(total),
               common::os_error(errno).c_str());
      return finish(true);
    }
    if (total == 0) log_line("[terminal] first output from the shell: %zd bytes\n", n);
    total += static_cast<std::uint64_t>(n);
    auto size = static_cast<std::size_t>(n);
    // Added before the emit, so the matching subtraction cannot come first and wrap the unsigned
    // count.
    ch->undelivered += size;
    if (auto sent = output.emit("terminal://output", base64::encode(std::string_view(buf, size))); !sent) {
      log_line("[terminal] emit failed: %s\n", sent.error().c_str());
      return finish(true);
    }
    output.after_delivery([ch, size] {
      ch->undelivered -= size;
      // Wakes poll so that want_read is worked out again. At 1,048,576 undelivered bytes reading
      // stops, and only a delivery can restart it.
      ch->poke();
    });
  }
}

std::expected<void, std::string> set_size(int master, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{rows, cols, 0, 0};
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return std::unexpected(common::os_error(errno));
  return {};
}

}  // namespace

TerminalSession::~TerminalSession() {
  if (master >= 0) ::close(master);
  if (pidfd >= 0) ::close(pidfd);
}

std::expected<void, std::string> terminal_spawn(TerminalState& state, const Output& output, std::uint16_t cols,
                                                std::uint16_t rows) {
  std::lock_guard lock(state.mutex);
  if (state.session) {
    if (!state.session->channel->ended) {
      log_line("[terminal] spawn requested but a session already exists \xe2\x80\x94 reusing it\n");
      return set_size(state.session->master, cols, rows);
    }
    // The old shell is reaped here, since the reader thread never waits for the child.
    end_shell(*state.session);
    state.session.reset();
  }

  int master = -1;
  int slave = -1;
  winsize ws{rows, cols, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
    return std::unexpected("openpty failed: " + common::os_error(errno));
  set_cloexec(master);
  set_cloexec(slave);
  // Closes whichever ends are still owned. Each variable is set to -1 once its descriptor is
  // closed or handed over, which prevents a double close.
  auto fail = [&](std::string message) {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    return std::unexpected(std::move(message));
  };

  // Everything the child needs is built before the fork.
  std::string path = shell_path();
  const char* home = std::getenv("HOME");
  std::string dir = home ? home : "";
  std::vector<std::string> env = shell_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {path.data(), nullptr};

  log_line("[terminal] spawning [\"%s\"] (%ux%u)\n", path.c_str(), unsigned{cols}, unsigned{rows});
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return fail("spawn failed: " + common::os_error(errno));
  pid_t pid = ::fork();
  if (pid == 0) exec_child(slave, master, status[1], path.c_str(), argv, envp.data(), home ? dir.c_str() : nullptr);
  // Saved at once, because the closes below may overwrite errno.
  int fork_err = errno;
  ::close(status[1]);
  ::close(slave);
  slave = -1;
  if (pid < 0) {
    ::close(status[0]);
    return fail("spawn failed: " + common::os_error(fork_err));
  }
  int exec_err = 0;
  ssize_t got;
  // The write end closes at a successful exec, giving a read of 0 bytes; a failed exec delivers a
  // whole int. The parent's own copy had to be closed first, or the end of the pipe would never be
  // seen.
  do got = ::read(status[0], &exec_err, sizeof exec_err);
  while (got < 0 && errno == EINTR);
  ::close(status[0]);
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    reaped(pid, 0);
    return fail("spawn failed: " + common::os_error(exec_err));
  }
  log_line("[terminal] shell started, pid Some(%d)\n", static_cast<int>(pid));

  auto session = std::make_unique<TerminalSession>();
  session->pid = pid;
  session->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  session->master = master;
  master = -1;
  session->channel = std::make_shared<Channel>();
  // Ends and reaps the running shell; the session's destructor then closes master and pidfd. The
  // errno is passed as an argument, so it is read before the clean-up can change it.
  auto give_up = [&](int err) {
    end_shell(*session);
    return std::unexpected(common::os_error(err));
  };
  if (session->channel->wake < 0) return give_up(errno);
  int flags = ::fcntl(session->master, F_GETFL);
  if (flags < 0 || ::fcntl(session->master, F_SETFL, flags | O_NONBLOCK) != 0) return give_up(errno);
  // The reader gets its own descriptor, so closing the session's master cannot pull it away in
  // mid-poll. O_NONBLOCK belongs to the shared open file and holds for both.
  int reader = ::fcntl(session->master, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) return give_up(errno);

  std::thread(pump, reader, session->channel, output).detach();
  state.session = std::move(session);
  return {};
}

std::expected<void, std::string> terminal_write(TerminalState& state, std::string_view data) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(state.mutex);
    if (!state.session || state.session->channel->ended) return {};
    // The copied pointer keeps the channel alive after the state lock is released, even if the
    // session is dropped meanwhile.
    ch = state.session->channel;
  }
  {
    std::lock_guard lock(ch->mutex);
    // The data is queued whole or refused whole. The chunk the reader has already taken out is not
    // counted.
    if (ch->input.size() + data.size() > kMaxQueuedInput)
      return std::unexpected(std::string("the terminal is not taking input: too much is waiting"));
    ch->input.append(data);
  }
  ch->poke();
  return {};
}

std::expected<void, std::string> terminal_resize(TerminalState& state, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(state.mutex);
  if (!state.session) return {};
  return set_size(state.session->master, cols, rows);
}

void kill_terminal(TerminalState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.session) return;
  end_shell(*state.session);
  state.session.reset();
}

}  // namespace terminal

#include "support/host_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "support/test_host.hpp"

namespace bwtest {

std::optional<std::pair<uid_t, gid_t>> nobody_ids() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return std::pair{pw->pw_uid, pw->pw_gid};
}

void give_to_nobody(const std::filesystem::path& path) {
  auto ids = nobody_ids();
  if (!ids) return;
  [[maybe_unused]] int r = ::lchown(path.c_str(), ids->first, ids->second);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != decltype(it)(); it.increment(ec))
    r = ::lchown(it->path().c_str(), ids->first, ids->second);
}

namespace {

// The child's word on a step that failed before the host ran: its errno, then what the step was. The pipe closes
// on exec, so an end of file with nothing before it means the host runs.
class StartReport {
 public:
  StartReport() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~StartReport() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;

  // In the child: only calls that are safe after a fork.
  [[noreturn]] void fail(const char* step, const char* detail, int status) const {
    const int error = errno;
    [[maybe_unused]] auto n = ::write(fds_[1], &error, sizeof error);
    n = ::write(fds_[1], step, std::strlen(step));
    n = ::write(fds_[1], detail, std::strlen(detail));
    ::_exit(status);
  }

  // In the parent after the fork: waits until the child runs the host or gives up, and says why it gave up.
  std::string wait() {
    ::close(std::exchange(fds_[1], -1));
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.size() < sizeof(int)) return "";
    int error = 0;
    std::memcpy(&error, got.data(), sizeof error);
    return got.substr(sizeof error) + ": " + std::strerror(error);
  }

 private:
  int fds_[2] = {-1, -1};
};

// The host opened before the fork: the child starts it from this descriptor, so it starts where its path no longer
// leads (a checkout under a /tmp that the private one hides) or is closed to the child (a home folder that "nobody"
// may not search).
struct Program {
  std::string path;
  int fd;
  int error;  // of the open, for the child to report
  explicit Program(const std::optional<std::filesystem::path>& other)
      : path(other ? other->string() : BW_HOST_PATH), fd(::open(path.c_str(), O_PATH | O_CLOEXEC)), error(errno) {}
  ~Program() {
    if (fd >= 0) ::close(fd);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
};

// An entry at the top of the real /tmp, read before the fork; a link's target, which is copied rather than bound.
struct TmpEntry {
  std::string name;
  std::optional<std::string> link_target;
};

std::vector<TmpEntry> real_tmp_entries() {
  std::vector<TmpEntry> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/tmp", ec); !ec && it != decltype(it)(); it.increment(ec)) {
    TmpEntry e{it->path().filename().string(), std::nullopt};
    if (it->is_symlink(ec)) {
      auto target = std::filesystem::read_symlink(it->path(), ec);
      if (ec) continue;
      e.link_target = target.string();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// In a child after fork: a tmpfs of `options` at /tmp, seen by this process alone, with every entry of the real /tmp
// bound back over it (recursively, so mounts inside them come along) and its links made again.
void mount_private_tmp(const StartReport& report, const char* options, const std::vector<TmpEntry>& entries) {
  if (::unshare(CLONE_NEWNS) != 0) report.fail("unshare the mount namespace", "", 124);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) report.fail("make / a slave mount", "", 124);
  const int real = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (real < 0) report.fail("open /tmp", "", 124);
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
    report.fail("mount a tmpfs at /tmp with ", options, 124);
  const int fresh = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fresh < 0) report.fail("open the private /tmp", "", 124);
  for (const auto& e : entries) {
    const char* name = e.name.c_str();
    if (e.link_target) {
      if (::symlinkat(e.link_target->c_str(), fresh, name) != 0) report.fail("make the link /tmp/", name, 124);
      continue;
    }
    const int tree = ::open_tree(real, name, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW);
    if (tree < 0 && errno == ENOENT) continue;  // gone since it was listed
    if (tree < 0) report.fail("bind back /tmp/", name, 124);
    struct stat st {};
    if (::fstat(tree, &st) != 0) report.fail("stat /tmp/", name, 124);
    const bool made = S_ISDIR(st.st_mode) ? ::mkdirat(fresh, name, 0700) == 0 : [&] {
      const int f = ::openat(fresh, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      return f >= 0 && ::close(f) == 0;
    }();
    if (!made) report.fail("make a mount point for /tmp/", name, 124);
    if (::move_mount(tree, "", fresh, name, MOVE_MOUNT_F_EMPTY_PATH) != 0) report.fail("bind back /tmp/", name, 124);
    ::close(tree);
  }
  ::close(fresh);
  ::close(real);
}

// The child's last steps: the user it runs as, then the host; where one fails, it says which and ends.
[[noreturn]] void become_and_start(const StartReport& report, const std::optional<std::pair<uid_t, gid_t>>& ids,
                                   const Program& program, char* argv[], char* env[]) {
  if (ids && (::setgroups(0, nullptr) != 0 || ::setgid(ids->second) != 0 || ::setuid(ids->first) != 0))
    report.fail("switch to the user nobody", "", 126);
  if (program.fd < 0) {
    errno = program.error;
    report.fail("open ", argv[0], 127);
  }
  ::execveat(program.fd, "", argv, env, AT_EMPTY_PATH);
  report.fail("execute ", argv[0], 127);
}

// How a run that did not finish ended, for the last line of its standard error.
std::string ending(const HostRun& run, bool timed_out, std::chrono::milliseconds timeout) {
  std::string how;
  if (!run.start_failure.empty()) how = "could not start: " + run.start_failure + "; ";
  if (timed_out) how += "killed at the time-out of " + std::to_string(timeout.count()) + " ms";
  else if (run.signal) how += "ended by signal " + std::to_string(run.signal) + " (" + ::strsignal(run.signal) + ")";
  else how += "exit status " + std::to_string(run.exit_status);
  return "\n[the host " + how + "]\n";
}

}  // namespace

pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

HostRun run_host_process(const std::filesystem::path& xdg_data_home, const std::vector<nlohmann::json>& commands,
                         HostOptions options) {
  HostRun run;
  TempDir io;
  std::string input;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto line = commands[i];
    line["id"] = static_cast<int>(i);
    input += line.dump() + "\n";
  }
  input += options.raw_lines;
  write_file(io / "in", input);
  int in = ::open((io / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto ids = options.as_nobody ? nobody_ids() : std::nullopt;
  // The environment and all the child needs are made before the fork: the child only calls what is safe after it.
  std::string xdg = "XDG_DATA_HOME=" + xdg_data_home.string();
  const std::string tmp_options = "size=" + options.private_tmp.value_or("") + ",mode=1777";
  const auto tmp_entries = options.private_tmp ? real_tmp_entries() : std::vector<TmpEntry>{};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    if (var.rfind("XDG_DATA_HOME=", 0) == 0 || (options.private_tmp && var.rfind("TMPDIR=", 0) == 0)) continue;
    env.push_back(*e);
  }
  env.push_back(xdg.data());
  env.push_back(nullptr);
  Program program(options.program);
  char* argv[] = {program.path.data(), nullptr};
  StartReport report;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.umask) ::umask(*options.umask);
    if (options.file_size_limit) {
      rlimit limit{*options.file_size_limit, *options.file_size_limit}, no_core{0, 0};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0)
        report.fail("set the file size limit", "", 125);
    }
    if (options.private_tmp) mount_private_tmp(report, tmp_options.c_str(), tmp_entries);
    become_and_start(report, ids, program, argv, env.data());
  }
  ::close(in);
  ::close(out);
  ::close(err);
  run.start_failure = report.wait();
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  bool timed_out = false;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::istringstream lines(read_file(io / "out"));
  for (std::string text; std::getline(lines, text);) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_object() && doc.contains("id") && doc["id"].is_number_integer()) run.answers[doc["id"].get<int>()] = doc;
    else if (doc.is_object() && doc.contains("id") && doc["id"].is_null()) run.unnumbered.push_back(doc);
  }
  run.stderr_text = read_file(io / "err");
  if (!run.finished) run.stderr_text += ending(run, timed_out, options.timeout);
  return run;
}

LiveHost::LiveHost(const std::filesystem::path& xdg_data_home, LiveHostOptions options) {
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    start_failure_ = std::string("make the sockets: ") + std::strerror(errno);
    return;
  }
  auto ids = options.as_nobody ? nobody_ids() : std::nullopt;
  std::string xdg_var = "XDG_DATA_HOME=" + xdg_data_home.string();
  std::string tmpdir_var = "TMPDIR=" + options.tmpdir.value_or("").string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    if (var.starts_with("XDG_DATA_HOME=") || (options.tmpdir && var.starts_with("TMPDIR="))) continue;
    env.push_back(*e);
  }
  env.push_back(xdg_var.data());
  if (options.tmpdir) env.push_back(tmpdir_var.data());
  env.push_back(nullptr);
  Program program(options.program);
  char* argv[] = {program.path.data(), nullptr};
  StartReport report;
  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in[1], 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    if (options.umask) ::umask(*options.umask);
    become_and_start(report, ids, program, argv, env.data());
  }
  ::close(in[1]);
  ::close(out[1]);
  to_ = in[0];
  from_ = out[0];
  if (pid_ < 0) {
    start_failure_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  start_failure_ = report.wait();
  if (start_failure_.empty()) return;
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  start_failure_ += "; exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

LiveHost::~LiveHost() {
  close_input();
  close_output();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool LiveHost::send(int id, const std::string& cmd, const nlohmann::json& args) {
  std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  return ::send(to_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

bool LiveHost::read_some(int timeout_ms) {
  pollfd p{from_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char chunk[4096];
  auto n = ::read(from_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

nlohmann::json LiveHost::answer(int id, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
      auto line = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (line.is_object() && line.value("id", nlohmann::json()) == nlohmann::json(id)) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return nullptr;
  }
}

void LiveHost::drain() {
  while (read_some(0)) {
  }
  std::string kept;
  for (auto start = buffer_.find_first_not_of('\n'); start != std::string::npos;) {
    auto nl = buffer_.find('\n', start);
    if (nl == std::string::npos) {
      kept += buffer_.substr(start);  // a line still arriving
      break;
    }
    auto line = nlohmann::json::parse(buffer_.substr(start, nl - start), nullptr, false);
    if (!line.is_object() || line.contains("id")) kept += buffer_.substr(start, nl + 1 - start);
    start = nl + 1;
  }
  buffer_ = std::move(kept);
}

void LiveHost::close_input() { ::close(std::exchange(to_, -1)); }

void LiveHost::close_output() { ::close(std::exchange(from_, -1)); }

std::optional<int> LiveHost::wait_exit() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!status_ && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

}  // namespace bwtest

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

// In a child after fork: a tmpfs of `options` at /tmp, seen by this process alone.
bool mount_private_tmp(const char* options) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
         ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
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
  // The environment is built before the fork: the child only calls what is safe after it.
  std::string xdg = "XDG_DATA_HOME=" + xdg_data_home.string();
  const std::string tmp_options = "size=" + options.private_tmp.value_or("") + ",mode=1777";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    if (var.rfind("XDG_DATA_HOME=", 0) == 0 || (options.private_tmp && var.rfind("TMPDIR=", 0) == 0)) continue;
    env.push_back(*e);
  }
  env.push_back(xdg.data());
  env.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.umask) ::umask(*options.umask);
    if (options.file_size_limit) {
      rlimit limit{*options.file_size_limit, *options.file_size_limit}, no_core{0, 0};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0) ::_exit(125);
    }
    if (options.private_tmp && !mount_private_tmp(tmp_options.c_str())) ::_exit(124);
    if (ids && (::setgroups(0, nullptr) != 0 || ::setgid(ids->second) != 0 || ::setuid(ids->first) != 0)) ::_exit(126);
    char* argv[] = {const_cast<char*>(BW_HOST_PATH), nullptr};
    ::execve(BW_HOST_PATH, argv, env.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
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
  return run;
}

LiveHost::LiveHost(const std::filesystem::path& xdg_data_home, LiveHostOptions options) {
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0)
    return;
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
  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in[1], 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    if (options.umask) ::umask(*options.umask);
    if (ids && (::setgroups(0, nullptr) != 0 || ::setgid(ids->second) != 0 || ::setuid(ids->first) != 0)) ::_exit(126);
    char* argv[] = {const_cast<char*>(BW_HOST_PATH), nullptr};
    ::execve(BW_HOST_PATH, argv, env.data());
    ::_exit(127);
  }
  ::close(in[1]);
  ::close(out[1]);
  to_ = in[0];
  from_ = out[0];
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

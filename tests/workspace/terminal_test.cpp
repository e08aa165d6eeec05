#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "app/lifecycle.hpp"
#include "common/base64.hpp"
#include "support/blocked_call.hpp"
#include "support/test_host.hpp"
#include "workspace/terminal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bwjson::json;
using bwtest::TempDir;

// Sets (or unsets, with nullptr) an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  bwtest::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Everything the shell has printed so far, decoded; every payload must be padded base64 of at most one read.
std::string output_of(const bwtest::TestHost& host) {
  std::string out;
  for (const auto& [name, payload] : host.shell().events()) {
    if (name != "terminal://output") continue;
    EXPECT_TRUE(payload.is_string());
    auto text = payload.get<std::string>();
    EXPECT_EQ(text.size() % 4, 0u);
    auto bytes = base64::decode(text);
    EXPECT_TRUE(bytes) << text;
    if (!bytes) continue;
    EXPECT_LE(bytes->size(), 8192u);
    out += *bytes;
  }
  return out;
}

// The bound only ends a wait that would never end, also on a busy machine.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool printed(const bwtest::TestHost& host, const std::string& text) {
  return wait_until([&] { return output_of(host).find(text) != std::string::npos; });
}

pid_t shell_pid(const bwtest::TestHost& host) {
  auto& state = host.app().state->terminal;
  std::lock_guard lock(state.mutex);
  return state.session ? state.session->pid : -1;
}

std::size_t exit_events(const bwtest::TestHost& host) {
  std::size_t n = 0;
  for (const auto& [name, payload] : host.shell().events())
    if (name == "terminal://exit") {
      EXPECT_TRUE(payload.is_null());
      ++n;
    }
  return n;
}

// Whether the process ignores hang-up, from its mask of ignored signals.
bool ignores_hang_up(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGHUP - 1)) & 1;
  return false;
}

struct Ended {
  bwtest::TestHost& host;
  ~Ended() { app::exit_hook(host.app()); }
};

TEST(Terminal, StreamsTheShellResizesAndStartsAgainAfterExit) {
  TempDir home;
  EnvGuard shell("SHELL", "/bin/sh");
  EnvGuard home_var("HOME", home.path().c_str());
  EnvGuard ps1("PS1", "$ ");
  bwtest::TestHost host;
  Ended ended{host};

  // Before any spawn, input and resizing do nothing and succeed.
  EXPECT_EQ(host.call("terminal_write", {{"data", "echo nobody\n"}}).value(), nullptr);
  EXPECT_EQ(host.call("terminal_resize", {{"cols", 10}, {"rows", 5}}).value(), nullptr);

  ASSERT_EQ(host.call("terminal_spawn", {{"cols", 80}, {"rows", 24}}).value(), nullptr);
  pid_t first = shell_pid(host);
  ASSERT_GT(first, 0);
  host.call("terminal_write", {{"data", "stty size; pwd; head -c 20000 /dev/zero | tr '\\0' x; echo; echo END1\n"}});
  ASSERT_TRUE(printed(host, "\nEND1"));
  std::string out = output_of(host);
  EXPECT_NE(out.find("24 80"), std::string::npos);
  EXPECT_NE(out.find(home.path().string()), std::string::npos);
  EXPECT_NE(out.find(std::string(20000, 'x')), std::string::npos);
  EXPECT_GE(host.shell().events().size(), 3u);  // 20,000 bytes cannot come as one read

  ASSERT_EQ(host.call("terminal_resize", {{"cols", 100}, {"rows", 30}}).value(), nullptr);
  host.call("terminal_write", {{"data", "stty size; echo END2\n"}});
  ASSERT_TRUE(printed(host, "\nEND2"));
  EXPECT_NE(output_of(host).find("30 100"), std::string::npos);

  // A second spawn keeps the running shell and takes the size it asks for.
  ASSERT_EQ(host.call("terminal_spawn", {{"cols", 120}, {"rows", 40}}).value(), nullptr);
  EXPECT_EQ(shell_pid(host), first);
  host.call("terminal_write", {{"data", "stty size; echo END3\n"}});
  ASSERT_TRUE(printed(host, "\nEND3"));
  EXPECT_NE(output_of(host).find("40 120"), std::string::npos);

  host.call("terminal_write", {{"data", "exit\n"}});
  ASSERT_TRUE(wait_until([&] { return exit_events(host) == 1; }));
  // Input to the ended shell is dropped.
  EXPECT_EQ(host.call("terminal_write", {{"data", "echo lost\n"}}).value(), nullptr);

  // The next spawn starts a new shell at its own size, and the old one has been reaped.
  ASSERT_EQ(host.call("terminal_spawn", {{"cols", 90}, {"rows", 20}}).value(), nullptr);
  pid_t second = shell_pid(host);
  EXPECT_NE(second, first);
  EXPECT_EQ(::kill(first, 0), -1);
  host.call("terminal_write", {{"data", "stty size; echo END4\n"}});
  ASSERT_TRUE(printed(host, "\nEND4"));
  EXPECT_NE(output_of(host).find("20 90"), std::string::npos);
}

TEST(Terminal, SpawnFailuresStoreNothing) {
  TempDir dir;
  auto not_executable = dir / "plain";
  bwtest::write_file(not_executable, "#!/bin/sh\n");
  struct Case {
    std::string shell;
    std::string message;
  } cases[] = {
      {"/nope", "spawn failed: No such file or directory (os error 2)"},
      {dir.path().string(), "spawn failed: Permission denied (os error 13)"},
      {not_executable.string(), "spawn failed: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    EnvGuard shell("SHELL", c.shell.c_str());
    bwtest::TestHost host;
    auto r = host.call("terminal_spawn", {{"cols", 80}, {"rows", 24}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(shell_pid(host), -1);
  }
}

TEST(Terminal, ChildStartsCleanAsATerminalProgram) {
  EnvGuard shell("SHELL", "/bin/cat");
  EnvGuard term("TERM", nullptr);
  bwtest::TestHost host;
  Ended ended{host};

  // A blocked signal, an ignored one and an inheritable descriptor in the program must not reach the shell.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_int = std::signal(SIGINT, SIG_IGN);
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);

  auto r = host.call("terminal_spawn", {{"cols", 80}, {"rows", 24}});
  ::close(inheritable);
  std::signal(SIGINT, old_int);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(r) << r.error();
  pid_t pid = shell_pid(host);
  fs::path proc = "/proc/" + std::to_string(pid);
  // The shell is on the terminal: what it reads comes back. Once it has, cat is past its start-up (where it may
  // hold a locale file open for a moment).
  host.call("terminal_write", {{"data", "ping\n"}});
  ASSERT_TRUE(printed(host, "ping\r\nping\r\n"));
  ASSERT_TRUE(bwtest::read_file(proc / "cmdline").starts_with("/bin/cat"));

  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc / "fd")) fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  std::ifstream status(proc / "status");
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(status, line);)
    if (auto colon = line.find(':'); colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  EXPECT_EQ(fields["SigBlk"], "0000000000000000");
  EXPECT_EQ(fields["SigIgn"], "0000000000000000");

  std::string environ = bwtest::read_file(proc / "environ");
  EXPECT_NE(environ.find(std::string("\0TERM=xterm-256color\0", 21)), std::string::npos);

}

TEST(Terminal, ExitEndsAShellThatIgnoresHangUp) {
  TempDir dir;
  auto stubborn = script(dir, "stubborn", "trap '' HUP\nwhile :; do sleep 0.02; done");
  for (const auto& shell_path : {std::string("/bin/cat"), stubborn.string()}) {
    SCOPED_TRACE(shell_path);
    EnvGuard shell("SHELL", shell_path.c_str());
    bwtest::TestHost host;
    ASSERT_TRUE(host.call("terminal_spawn", {{"cols", 80}, {"rows", 24}}));
    pid_t pid = shell_pid(host);
    ASSERT_TRUE(wait_until([&] {
      return bwtest::read_file("/proc/" + std::to_string(pid) + "/cmdline").find(shell_path == "/bin/cat" ? "cat" : "stubborn") !=
             std::string::npos;
    }));
    if (shell_path != "/bin/cat") {
      ASSERT_TRUE(wait_until([&] { return ignores_hang_up(pid); })) << "the trap is never set";
    }
    auto start = std::chrono::steady_clock::now();
    app::exit_hook(host.app());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(shell_pid(host), -1);
    EXPECT_EQ(::kill(pid, 0), -1) << "the shell is still there, or was left unreaped";
    EXPECT_EQ(errno, ESRCH);
    if (shell_path != "/bin/cat") {
      EXPECT_GE(took, 150ms) << "killed before the looks";
    }
  }
}

TEST(Terminal, WritesNeverWaitForTheShell) {
  TempDir dir;
  auto deaf = script(dir, "deaf", "exec sleep 1000");
  EnvGuard shell("SHELL", deaf.c_str());
  bwtest::TestHost host;
  Ended ended{host};
  ASSERT_TRUE(host.call("terminal_spawn", {{"cols", 80}, {"rows", 24}}));
  auto written = std::async(std::launch::async, [&] {
    for (int i = 0; i < 4; ++i)
      if (!host.call("terminal_write", {{"data", std::string(1 << 20, 'a')}})) return false;
    return true;
  });
  // The shell never reads, so a write that waited for it would never answer: the test waits for the answers, and
  // the bound only ends a wait that would last for ever, however busy the machine.
  ASSERT_EQ(written.wait_for(120s), std::future_status::ready) << "terminal_write blocked on a full terminal";
  EXPECT_TRUE(written.get());
  // What nobody reads is bounded too. The shell's terminal may already have taken (and dropped) the writes above,
  // so only a write past the bound on its own is refused whatever the timing.
  auto refused = host.call("terminal_write", {{"data", std::string((16 << 20) + 1, 'a')}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the terminal is not taking input: too much is waiting");
}

TEST(Terminal, OutputWaitsForThePageToCatchUp) {
  EnvGuard shell("SHELL", "/usr/bin/yes");
  terminal::TerminalState state;
  // Shared with the reader thread, which may outlive the test body by a moment.
  struct Page {
    std::atomic<std::size_t> sent{0};
    std::mutex mutex;
    std::vector<std::function<void()>> held;
  };
  auto page = std::make_shared<Page>();
  auto& sent = page->sent;
  terminal::Output output{
      .emit =
          [page](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
        if (event == "terminal://output") page->sent += base64::decode(payload.get<std::string>())->size();
        return {};
      },
      .after_delivery =
          [page](std::function<void()> fn) {
            std::lock_guard lock(page->mutex);
            page->held.push_back(std::move(fn));
          },
  };
  ASSERT_TRUE(terminal::terminal_spawn(state, output, 80, 24));
  ASSERT_TRUE(wait_until([&] { return sent >= (1u << 20); }));
  pid_t writer = -1;
  {
    std::lock_guard lock(state.mutex);
    ASSERT_TRUE(state.session);
    writer = state.session->pid;
  }
  // Nothing reads the terminal any more once the shell waits to write into it.
  auto shell_waits = [&] { return bwtest::blocked_call(writer) == SYS_write; };
  ASSERT_TRUE(wait_until(shell_waits)) << "the reader went on while the page was behind";
  std::size_t stalled = sent;
  EXPECT_LT(stalled, (1u << 20) + 8192u) << "the reader went on while the page was behind";
  ASSERT_TRUE(wait_until(shell_waits));
  EXPECT_EQ(sent.load(), stalled);

  {
    std::lock_guard lock(page->mutex);
    for (auto& fn : page->held) fn();
    page->held.clear();
  }
  EXPECT_TRUE(wait_until([&] { return sent > stalled + (512u << 10); }));
  terminal::kill_terminal(state);
  std::lock_guard lock(page->mutex);
  for (auto& fn : page->held) fn();  // delivery after the end is harmless
}

}  // namespace

#include "support/syscall_trap.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using bwtest::read_file;
using bwtest::write_file;
using End = bwtest::TrapReport::End;

constexpr std::size_t kChunk = 256 << 10;
const std::string kOld(4 * kChunk, 'o'), kNew(4 * kChunk, 'n');
constexpr int kSaverExit = 3;

// A line of /proc/<pid>/task/<tid>/status after its key ("State:\t", "TracerPid:\t").
std::string task_status(pid_t pid, pid_t tid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return line.substr(key.size());
  return {};
}

std::vector<pid_t> tasks_of(pid_t pid) {
  std::vector<pid_t> tids;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    tids.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  return tids;
}

// The process's threads that some process traces.
std::vector<pid_t> traced_threads(pid_t pid, pid_t except = 0) {
  std::vector<pid_t> traced;
  for (pid_t tid : tasks_of(pid))
    if (tid != except && task_status(pid, tid, "TracerPid:\t") != "0") traced.push_back(tid);
  return traced;
}

// Waits until `done` answers true; false when the limit passed first. The limit only ends a wait that would never
// end.
bool wait_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// The content goes into the file itself, a chunk per call.
void save_in_place(const fs::path& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  for (std::size_t at = 0; at < kNew.size(); at += kChunk)
    if (::pwrite(fd, kNew.data() + at, kChunk, static_cast<off_t>(at)) != static_cast<ssize_t>(kChunk)) ::_exit(1);
  ::close(fd);
}

// Two threads write into the file at once, each its own chunks: the first and third, the second and fourth.
void save_in_place_by_two(const fs::path& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  std::latch ready(2);
  auto half = [&](std::size_t first) {
    ready.arrive_and_wait();
    for (std::size_t at = first * kChunk; at < kNew.size(); at += 2 * kChunk)
      if (::pwrite(fd, kNew.data() + at, kChunk, static_cast<off_t>(at)) != static_cast<ssize_t>(kChunk)) ::_exit(1);
  };
  std::thread second(half, 1);
  half(0);
  second.join();
  ::close(fd);
}

// The content goes into a copy beside the file, which is synced and renamed over it.
void save_by_rename(const fs::path& target) {
  const auto copy = target.parent_path() / ".target.csv.tmp";
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (std::size_t at = 0; at < kNew.size(); at += kChunk)
    if (::write(fd, kNew.data() + at, kChunk) != static_cast<ssize_t>(kChunk)) ::_exit(1);
  if (::fsync(fd) != 0 || ::close(fd) != 0) ::_exit(1);
  if (::renameat(AT_FDCWD, copy.c_str(), AT_FDCWD, target.c_str()) != 0) ::_exit(1);
}

// A child process that waits idle with a thread of its own, as the host does between commands. Told to go (a byte
// on a pipe), it saves on a thread it starts then, while two other threads write to another file, and exits.
class Saver {
 public:
  Saver(const std::function<void()>& save, const fs::path& noise) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      run(go[0], save, noise);
    }
    ::close(go[0]);
    go_ = go[1];
  }
  ~Saver() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(go_);
  }
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  pid_t pid() const { return pid_; }
  bool go() { return ::write(go_, "g", 1) == 1; }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }

 private:
  // Of the two other threads, one waits idle from the start and one starts after the saving one.
  [[noreturn]] static void run(int go, const std::function<void()>& save, const fs::path& noise) {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    std::atomic<bool> saved = false;
    // Writes all along the save: calls of other threads that the trap must not take for the change.
    auto noisy = [&] {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return started; });
      }
      int fd = ::open(noise.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      do {
        if (::write(fd, "x", 1) != 1) ::_exit(1);
      } while (!saved);
      ::close(fd);
    };
    std::thread idle(noisy);
    char c;
    if (::read(go, &c, 1) != 1) ::_exit(2);
    {
      std::lock_guard lock(m);
      started = true;
    }
    cv.notify_all();
    std::thread saving([&] {
      save();
      saved = true;
    });
    std::thread(noisy).join();
    saving.join();
    idle.join();
    ::_exit(kSaverExit);
  }

  pid_t pid_ = -1;
  int go_ = -1;
  bool waited_ = false;
};

class SyscallTrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = bwtest::trace_refusal()) GTEST_SKIP() << "this process may not trace others: " << *why;
  }
};

// The old content with the new one in the chunks given.
std::string with_new(std::initializer_list<std::size_t> chunks) {
  std::string bytes = kOld;
  for (auto i : chunks) bytes.replace(i * kChunk, kChunk, kNew, i * kChunk, kChunk);
  return bytes;
}

// Killed at the first call after which the file differs, a save leaves the file as that one call left it: one chunk
// of the new content over the old rest for a file written in place, by one thread or by two at once, the whole new
// file for a rename. The other threads' writes to another file change nothing the trap is after.
TEST_F(SyscallTrapTest, AKillAtTheFirstChangeLeavesTheFileAsThatCallLeftIt) {
  struct Case {
    const char* what;
    void (*save)(const fs::path& target);
    std::vector<std::string> left;  // the file after the kill, one of these
    const char* killed_at;          // the name the call starts with
    std::string (*named)(const bwtest::Syscall& call);  // the path the call names
  };
  const auto fd_path = [](const bwtest::Syscall& call) { return call.fd_arg_path(0); };
  const Case cases[] = {
      {"written in place", save_in_place, {with_new({0})}, "pwrite64", fd_path},
      {"written in place by two threads", save_in_place_by_two, {with_new({0}), with_new({1})}, "pwrite64", fd_path},
      {"renamed over", save_by_rename, {kNew}, "renameat",
       [](const bwtest::Syscall& call) { return call.string_arg(3); }},
  };
  for (const auto& c : cases) {
    bwtest::TempDir dir;
    const auto target = dir / "target.csv";
    write_file(target, kOld);
    Saver saver([&] { c.save(target); }, dir / "noise");
    ASSERT_GT(saver.pid(), 0);
    const auto before = bwtest::file_state(target);
    std::string named;
    auto changed = [&](const bwtest::Syscall& call) {
      if (bwtest::file_state(target) == before) return false;
      named = c.named(call);
      return true;
    };
    bwtest::SyscallTrap trap(saver.pid(), bwtest::KillAfterChange{changed});
    ASSERT_TRUE(saver.go());
    // Ready once the process is gone: killed, or ended on its own when the trap missed the change.
    auto report = trap.report().get();
    ASSERT_EQ(report.end, End::killed) << c.what << ": " << bwtest::describe(report);
    ASSERT_TRUE(report.call);
    EXPECT_TRUE(report.call->name().starts_with(c.killed_at)) << c.what << ": " << bwtest::describe(report);
    EXPECT_TRUE(report.call->result.has_value()) << c.what;
    EXPECT_EQ(named, target.string()) << c.what;
    int status = saver.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.what << ": status " << status;
    const auto left = read_file(target);
    EXPECT_TRUE(std::ranges::find(c.left, left) != c.left.end())
        << c.what << ": " << left.size() << " bytes, " << std::count(left.begin(), left.end(), 'n') << " of them new";
  }
}

// A process that ends before any call matched ends the trap, and its parent still gets its exit status.
TEST_F(SyscallTrapTest, AProcessThatEndsBeforeAMatchKeepsItsExitStatusForItsParent) {
  bwtest::TempDir dir;
  const auto target = dir / "target.csv";
  write_file(target, kOld);
  write_file(dir / "other.csv", "other");
  Saver saver([&] { save_in_place(target); }, dir / "noise");
  ASSERT_GT(saver.pid(), 0);
  const auto other = bwtest::file_state(dir / "other.csv");
  int chunks = 0;
  std::set<pid_t> writers;  // the threads seen writing to the other file
  auto other_changed = [&](const bwtest::Syscall& call) {
    const auto path = call.fd_arg_path(0);
    chunks += call.name() == "pwrite64" && path == target.string();
    if (call.name() == "write" && path == (dir / "noise").string()) writers.insert(call.tid);
    return bwtest::file_state(dir / "other.csv") != other;
  };
  bwtest::SyscallTrap trap(saver.pid(), bwtest::KillAfterChange{other_changed});
  ASSERT_TRUE(saver.go());
  auto report = trap.report().get();
  EXPECT_EQ(report.end, End::process_ended) << bwtest::describe(report);
  EXPECT_FALSE(report.call);
  // Every call of every thread was seen, the idle one's as well as those of the threads started meanwhile.
  EXPECT_EQ(chunks, 4);
  EXPECT_EQ(writers.size(), 2u);
  int status = saver.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kSaverExit) << "status " << status;
  EXPECT_TRUE(read_file(target) == kNew);
}

// A signal sent to a traced process reaches it: one whose default ends the process ends it.
TEST_F(SyscallTrapTest, ASignalToATracedProcessReachesIt) {
  bwtest::TempDir dir;
  Saver saver([] {}, dir / "noise");
  ASSERT_GT(saver.pid(), 0);
  bwtest::SyscallTrap trap(saver.pid(), bwtest::KillAfterChange{[](const bwtest::Syscall&) { return true; }});
  ASSERT_EQ(::kill(saver.pid(), SIGUSR1), 0);
  // The limit only ends a wait that would never end, should the trap keep the signal from the process.
  ASSERT_EQ(trap.report().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(trap.report().get().end, End::process_ended) << bwtest::describe(trap.report().get());
  int status = saver.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << "status " << status;
}

// While one thread is held before its call, the others are untraced and run on: the ones writing all along the save
// keep writing. Let go, the save ends as it would have.
TEST_F(SyscallTrapTest, AHeldThreadWaitsWhileTheOtherThreadsRunOnUntraced) {
  bwtest::TempDir dir;
  const auto target = dir / "target.csv", copy = dir / ".target.csv.tmp", noise = dir / "noise";
  write_file(target, kOld);
  Saver saver([&] { save_by_rename(target); }, noise);
  ASSERT_GT(saver.pid(), 0);
  struct Seen {
    bool copy_whole = false, target_old = false, others_ran = false;
    std::string state;
    std::vector<pid_t> traced_others;
  } seen;
  auto sync_of_copy = [&](const bwtest::Syscall& call) {
    return call.nr == SYS_fsync && call.fd_arg_path(0) == copy.string();
  };
  auto look = [&](const bwtest::Syscall& call) {
    seen.copy_whole = read_file(copy) == kNew;
    seen.target_old = read_file(target) == kOld;
    seen.state = task_status(saver.pid(), call.tid, "State:\t");
    seen.traced_others = traced_threads(saver.pid(), call.tid);
    const auto written = fs::file_size(noise);
    seen.others_ran = wait_until([&] { return fs::file_size(noise) > written; });
  };
  bwtest::SyscallTrap trap(saver.pid(), bwtest::HoldAt{sync_of_copy, look});
  ASSERT_TRUE(saver.go());
  auto report = trap.report().get();
  ASSERT_EQ(report.end, End::held) << bwtest::describe(report);
  EXPECT_EQ(report.call->name(), "fsync");
  EXPECT_TRUE(seen.copy_whole);
  EXPECT_TRUE(seen.target_old);
  EXPECT_TRUE(seen.state.starts_with("t")) << seen.state;
  EXPECT_TRUE(seen.traced_others.empty()) << seen.traced_others.size() << " other threads still traced";
  EXPECT_TRUE(seen.others_ran);
  int status = saver.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kSaverExit) << "status " << status;
  EXPECT_TRUE(read_file(target) == kNew);
}

// A process that is gone already: the trap says so at once.
TEST_F(SyscallTrapTest, NoProcessToTraceIsSaidAtOnce) {
  bwtest::SyscallTrap trap(bwtest::ended_pid(), bwtest::KillAfterChange{[](const bwtest::Syscall&) { return true; }});
  auto report = trap.report().get();
  EXPECT_EQ(report.end, End::not_traced);
  EXPECT_FALSE(report.error.empty());
}

// The host, run as another user where this process may switch to one, saving through write_text_file.
class SyscallTrapOnHost : public SyscallTrapTest {
 protected:
  void SetUp() override {
    SyscallTrapTest::SetUp();
    if (IsSkipped()) return;
    bwtest::give_to_nobody(work.path());
    host.emplace(xdg.path(), bwtest::LiveHostOptions{.as_nobody = bwtest::nobody_ids().has_value()});
    ASSERT_GT(host->pid(), 0) << host->start_failure();
    // Answered: the host is up, and waits idle for the next command.
    ASSERT_TRUE(write(1, "old").contains("ok"));
  }

  nlohmann::json write(int id, const std::string& contents) {
    const nlohmann::json args = {{"path", target.string()}, {"contents", contents}, {"encoding", "UTF-8"}};
    if (!host->send(id, "write_text_file", args)) return nullptr;
    return host->answer(id);
  }

  bwtest::TempDir xdg, work;
  const fs::path target = work / "target.csv";
  std::optional<bwtest::LiveHost> host;
};

// Held at the sync of its copy, the host's save waits there while the action runs: the copy is there, the file as
// it was, the thread in a trace stop. Let go, the save ends as it would have.
TEST_F(SyscallTrapOnHost, AHeldSaveWaitsBeforeItsCallWhileTheActionRuns) {
  struct Seen {
    bool copy = false;
    std::string target;
    std::string state;
  } seen;
  auto sync_of_copy = [](const bwtest::Syscall& call) {
    return call.nr == SYS_fsync && fs::path(call.fd_arg_path(0)).filename().string().starts_with(".target.csv.tmp.");
  };
  auto look = [&](const bwtest::Syscall& call) {
    for (const auto& name : bwtest::names_in(work.path())) seen.copy |= name.starts_with(".target.csv.tmp.");
    seen.target = read_file(target);
    seen.state = task_status(host->pid(), call.tid, "State:\t");
  };
  bwtest::SyscallTrap trap(host->pid(), bwtest::HoldAt{sync_of_copy, look});
  auto answer = write(2, "new");
  auto report = trap.finish();
  ASSERT_EQ(report.end, End::held) << bwtest::describe(report);
  EXPECT_EQ(report.call->name(), "fsync");
  EXPECT_TRUE(seen.copy);
  EXPECT_EQ(seen.target, "old");
  EXPECT_TRUE(seen.state.starts_with("t")) << seen.state;
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(traced_threads(host->pid()).empty());
}

// A trap that ends without a match, its call never come or its predicate thrown, lets the host finish the command
// and leaves it untraced: it answers the next command and ends as it always does.
TEST_F(SyscallTrapOnHost, ATrapThatEndsWithoutAMatchLetsTheProcessGoOn) {
  struct Case {
    const char* what;
    bool throws;
    std::string error;  // the report's
  };
  const Case cases[] = {
      {"a call that never comes", false, ""},
      {"a predicate that throws", true, "no such file"},
  };
  int id = 1;
  for (const auto& c : cases) {
    int syncs = 0;
    auto sync_elsewhere = [&](const bwtest::Syscall& call) {
      if (call.nr != SYS_fsync) return false;
      ++syncs;
      if (c.throws) throw std::runtime_error(c.error);
      return call.fd_arg_path(0).ends_with("/elsewhere.csv");
    };
    bwtest::SyscallTrap trap(host->pid(), bwtest::HoldAt{sync_elsewhere, {}});
    auto answer = write(++id, c.what);
    auto report = trap.finish();
    EXPECT_EQ(report.end, End::dropped) << c.what << ": " << bwtest::describe(report);
    EXPECT_EQ(report.error, c.error) << c.what;
    EXPECT_FALSE(report.call) << c.what;
    EXPECT_GT(syncs, 0) << c.what << ": the save's calls were not seen";
    EXPECT_TRUE(answer.contains("ok")) << c.what << ": " << answer.dump();
    EXPECT_EQ(read_file(target), c.what);
    EXPECT_TRUE(traced_threads(host->pid()).empty()) << c.what;
  }
  EXPECT_TRUE(write(++id, "last").contains("ok"));
  host->close_input();
  auto status = host->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

}  // namespace

// One instance per user, through the program itself: a start that finds the lock free goes on, one that finds an
// instance answering hands over and ends, one that finds the lock held by an instance that does not answer ends
// with a failure, and one that cannot make the check at all goes on. Without a display, going on ends in the
// "cannot open the display" failure, which is how the test sees it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;

struct Ended {
  int status = -1;
  std::string err;
};

// Runs the program with this runtime folder, no display and no other environment.
Ended start_program(const bwtest::TempDir& home) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(), "HOME=" + home.path().string(),
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char program[] = BW_PROGRAM_PATH;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Ended ended;
  char buf[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) ended.err.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  return ended;
}

enum class Other { none, answers, silent, unlockable, same_data_folder };

TEST(OneInstance, ASecondStartNeverRunsBesideTheFirst) {
  struct Case {
    Other other;
    int status;
    const char* err;  // the start of standard error
  };
  const Case cases[] = {
      {Other::none, 101, "error while building the application: cannot open the display\n"},
      {Other::answers, 0, "[shell] Brindlewick is already running; its window was brought forward\n"},
      {Other::silent, 1,
       "[shell] Brindlewick is already running but does not answer; not starting a second instance\n"},
      {Other::unlockable, 101, "[shell] one-instance check unavailable: cannot open "},
      // An instance started with another runtime folder holds the data folder's lock.
      {Other::same_data_folder, 1,
       "[shell] Brindlewick is already running but does not answer; not starting a second instance\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.other));
    bwtest::TempDir home;
    const auto run = home / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    const auto lock_path = run / (std::string(shell::kAppId) + ".lock");
    const auto sock_path = run / (std::string(shell::kAppId) + ".sock");
    int lock_fd = -1;
    int listen_fd = -1;
    if (c.other == Other::answers || c.other == Other::silent) {
      lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock_fd, 0);
      ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    }
    if (c.other == Other::answers) {
      listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(sock_path.native().size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.native().size() + 1);
      ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listen_fd, 8), 0);
    }
    if (c.other == Other::unlockable) fs::create_directories(lock_path);  // the lock file cannot be opened
    if (c.other == Other::same_data_folder) {
      const auto data = home / "data" / shell::kAppId;
      fs::create_directories(data);
      lock_fd = ::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock_fd, 0);
      ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    }

    auto ended = start_program(home);
    EXPECT_EQ(ended.status, c.status) << ended.err;
    EXPECT_TRUE(ended.err.starts_with(c.err)) << ended.err;
    if (c.other == Other::answers) {
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      ASSERT_GE(conn, 0) << "the second start did not ask the first to come forward";
      char buf[16] = {};
      EXPECT_EQ(::read(conn, buf, sizeof buf), 9);
      EXPECT_STREQ(buf, "activate\n");
      ::close(conn);
    }
    if (listen_fd >= 0) ::close(listen_fd);
    if (lock_fd >= 0) ::close(lock_fd);
  }
}

}  // namespace

// Runs build/brindlewick-host as a separate process on a given XDG_DATA_HOME, optionally as the unprivileged user
// "nobody" (so that file permissions bind when the tests run as root): fed a list of commands at once, or kept
// alive and fed a line at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace bwtest {

struct HostRun {
  std::map<int, nlohmann::json> answers;  // by the position of the command in the list
  std::vector<nlohmann::json> unnumbered;  // answers without an id (a request line that was refused)
  // What the host wrote to its standard error; when the run did not finish, a last line in brackets says how it
  // ended (the step that failed before the host could start, its exit status or signal, or the time-out).
  std::string stderr_text;
  bool finished = false;  // false: killed at the time-out, ended by a signal or a status other than 0, or not started
  int signal = 0;         // the signal that ended the host, if one did
  int exit_status = -1;   // its exit status, if it exited
  std::string start_failure;  // the step that failed before the host ran, and why; empty when it started
};

struct HostOptions {
  bool as_nobody = false;
  std::chrono::milliseconds timeout{120'000};  // only ends a run that would never end, also on a busy machine
  std::optional<mode_t> umask;  // the file-creation mask the host starts with
  std::string raw_lines;        // sent after the commands as they stand (for lines no JSON value can be copied into)
  // The largest file the host may write: a write past it ends the host with SIGXFSZ, midway, as a kill would.
  std::optional<rlim_t> file_size_limit;
  // The size of a tmpfs ("1M") that the host alone sees at /tmp, mounted in a mount namespace of its own (needs
  // root); $TMPDIR is unset for it. What the real /tmp holds stays where it was: each of its entries is bound back
  // over the tmpfs (with the mounts inside it), so only new names at the top of /tmp land on the small one.
  std::optional<std::string> private_tmp;
  // Another copy of the host to start; the build's by default.
  std::optional<std::filesystem::path> program;
};

// The uid and gid of "nobody" when this process may switch to them (it runs as root); nothing otherwise.
std::optional<std::pair<uid_t, gid_t>> nobody_ids();

// Gives the tree to "nobody" (after nobody_ids answered), so a host run as that user can use it.
void give_to_nobody(const std::filesystem::path& path);

// A process id that no process has: a child that has ended and been waited for.
pid_t ended_pid();

// Sends each command ({"cmd": ..., "args": ...}) with its position as id, closes the input and collects the answers.
HostRun run_host_process(const std::filesystem::path& xdg_data_home, const std::vector<nlohmann::json>& commands,
                         HostOptions options = {});

struct LiveHostOptions {
  bool as_nobody = false;       // only where nobody_ids() answers
  std::optional<mode_t> umask;  // the file-creation mask the host starts with
  std::optional<std::filesystem::path> tmpdir;  // the host's $TMPDIR
  std::optional<std::filesystem::path> program;  // another copy of the host to start; the build's by default
};

// brindlewick-host as a separate process, fed and read a line at a time over sockets (so that this side never
// takes a SIGPIPE of its own). The constructor returns once the host runs, or has failed to start.
class LiveHost {
 public:
  explicit LiveHost(const std::filesystem::path& xdg_data_home, LiveHostOptions options = {});
  ~LiveHost();
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  // -1 when the host could not start; start_failure() then says why.
  pid_t pid() const { return pid_; }
  const std::string& start_failure() const { return start_failure_; }

  bool send(int id, const std::string& cmd, const nlohmann::json& args);

  // The answer line with this id (events on the way are skipped); null when none comes within `wait`.
  nlohmann::json answer(int id, std::chrono::milliseconds wait = std::chrono::seconds(20));

  // Reads the lines that have arrived and drops the events among them, so that a host that emits many events
  // (the MCP server's activity) never waits on a full socket while no answer is awaited.
  void drain();

  void close_input();
  // From here on every line the host writes goes into a pipe with no reader.
  void close_output();

  // How the process ended, waiting up to 20 s; nothing when it still runs.
  std::optional<int> wait_exit();

 private:
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  std::string start_failure_;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace bwtest

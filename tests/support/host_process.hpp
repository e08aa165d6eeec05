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
  std::string stderr_text;
  bool finished = false;  // false: killed at the time-out, or ended by a signal
  int signal = 0;         // the signal that ended the host, if one did
};

struct HostOptions {
  bool as_nobody = false;
  std::chrono::milliseconds timeout{120'000};  // only ends a run that would never end, also on a busy machine
  std::optional<mode_t> umask;  // the file-creation mask the host starts with
  std::string raw_lines;        // sent after the commands as they stand (for lines no JSON value can be copied into)
  // The largest file the host may write: a write past it ends the host with SIGXFSZ, midway, as a kill would.
  std::optional<rlim_t> file_size_limit;
  // The size of a tmpfs ("1M") that the host alone sees at /tmp, mounted in a mount namespace of its own (needs
  // root); $TMPDIR is unset for it. The host ends with status 124 where the mount fails. A folder the host is to
  // reach must then lie outside /tmp.
  std::optional<std::string> private_tmp;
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
};

// brindlewick-host as a separate process, fed and read a line at a time over sockets (so that this side never
// takes a SIGPIPE of its own).
class LiveHost {
 public:
  explicit LiveHost(const std::filesystem::path& xdg_data_home, LiveHostOptions options = {});
  ~LiveHost();
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  pid_t pid() const { return pid_; }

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
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace bwtest

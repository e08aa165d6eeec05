// Runs build/brindlewick-host as a separate process on a given XDG_DATA_HOME, optionally as the unprivileged user
// "nobody" (so that file permissions bind when the tests run as root).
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

}  // namespace bwtest

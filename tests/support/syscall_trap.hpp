// Catches a running process at a chosen system call, so that a test can kill a save right after its first change or
// act while one of its threads waits before a call, without waiting a fixed time. A thread of this process traces
// every thread of the other one (ptrace), stopping each at every call; once its work is done it lets them all go, and
// the process runs on as if it had never been traced.
//
// Arm the trap while the process waits idle (between two commands of a LiveHost), then send the command. While the
// trap is armed, nothing else in this process may wait for that process (LiveHost::wait_exit, waitpid): a wait from
// any thread of the tracing process takes the process's trace stops. The trap never waits for the process's end
// itself: its exit status stays its parent's. Declare the trap after the LiveHost, so that it goes first.
//
// Predicates and the action run on the trap's thread while a thread of the process is stopped: they must not wait
// for the process. While the trap runs, that thread has a child process of its own (what finish() wakes it with).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <variant>

namespace bwtest {

// Why this process may not trace its children (ptrace refused, or a kernel without PTRACE_GET_SYSCALL_INFO);
// nothing when it may. Found out once. Tests of the trap skip with it.
std::optional<std::string> trace_refusal();

// A system call of a traced thread, as it stood at a stop.
struct Syscall {
  pid_t tid = 0;
  long nr = -1;
  std::array<std::uint64_t, 6> args{};
  std::optional<std::int64_t> result;  // at the exit: the answer, -errno for a failure

  // "pwrite64", or "syscall 123" for a call the table does not name.
  std::string name() const;
  // While the thread is stopped (in a predicate or action): the path that the descriptor in argument `i` names in
  // its table, and the string that argument `i` points to in its memory. Empty when there is none.
  std::string fd_arg_path(std::size_t i) const;
  std::string string_arg(std::size_t i) const;
};

// Whether the call, stopped at its entry, may change a file's content or extended attributes: writes, truncation and
// block clones (ioctl) through a descriptor of a file or folder, opens that make or empty a file, renames, links and
// unlinks, changes of extended attributes, mode or owner.
bool may_change_file(const Syscall& call);

// A file's content and extended attributes, to tell when a call has changed either. The path is followed.
struct FileState {
  std::optional<std::string> content;  // nothing: no file to read there
  std::map<std::string, std::string> xattrs;
  bool operator==(const FileState&) const = default;
};
FileState file_state(const std::filesystem::path& path);

// Kills the process (SIGKILL) at the exit of the first call after which `changed` answers true. It is asked at the
// exit of every call that may_change_file, the thread stopped there; such calls run one at a time (a thread that
// enters one while another is under way waits at its entry), so the call it answers true after is the one that made
// the change. No thread runs on past the call it is in. A call under way as the trap armed is not followed.
struct KillAfterChange {
  std::function<bool(const Syscall&)> changed;
};

// Holds the first thread to enter a call that `match` answers true for, stopped before the call, while `while_held`
// runs; the other threads run on untraced meanwhile. Then the thread goes on with the call, untraced.
struct HoldAt {
  std::function<bool(const Syscall&)> match;  // asked at the entry of every call
  std::function<void(const Syscall&)> while_held;
};

// Makes calls fail without running them: asked at the entry of every call, a nonzero error number from `fail_with`
// skips the call, which then answers that error. Every thread is followed until finish(). x86-64 only: elsewhere the
// trap answers not_traced.
struct FailCalls {
  std::function<int(const Syscall&)> fail_with;
};

struct TrapReport {
  enum class End {
    killed,         // at the exit of `call`; the process has ended (its parent has yet to wait for it)
    held,           // at the entry of `call`, and let go after the action
    process_ended,  // before any call matched
    dropped,        // finish() came before any call matched (for FailCalls, always); the process runs on untraced
    not_traced,     // the trap could not follow the process: `error` says why
  };
  End end = End::dropped;
  std::optional<Syscall> call;
  std::string error;  // not_traced, or what a predicate or action threw (then the trap let the process go)
};

// "killed at the exit of pwrite64 (thread 1234)", for test messages.
std::string describe(const TrapReport& report);

class SyscallTrap {
 public:
  // Returns once every thread of the process (`pid`, its first thread's id) is traced, or the trap has found it
  // cannot be.
  SyscallTrap(pid_t pid, KillAfterChange plan);
  SyscallTrap(pid_t pid, HoldAt plan);
  SyscallTrap(pid_t pid, FailCalls plan);
  // finish()
  ~SyscallTrap();
  SyscallTrap(const SyscallTrap&) = delete;
  SyscallTrap& operator=(const SyscallTrap&) = delete;

  // Ready once the trap is over: killed, held and let go, the process ended, or finished.
  std::shared_future<TrapReport> report() const { return report_; }

  // Stops looking for a match and lets every thread go, then answers what happened. A kill or hold already under
  // way completes first (a kill waits for the end of the process).
  TrapReport finish();

 private:
  using Plan = std::variant<KillAfterChange, HoldAt, FailCalls>;
  SyscallTrap(pid_t pid, Plan plan);

  struct Tracer;
  std::unique_ptr<Tracer> tracer_;
  std::shared_future<TrapReport> report_;
  std::thread thread_;
};

}  // namespace bwtest

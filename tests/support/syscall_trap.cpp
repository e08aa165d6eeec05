#include "support/syscall_trap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace bwtest {

// Calls the C library does not name yet, numbered alike on every architecture.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
#ifndef SYS_removexattrat
#define SYS_removexattrat 466
#endif

namespace {

struct KnownCall {
  long nr;
  const char* name;
  bool changes_files;
  int fd_arg = -1;  // the descriptor it changes a file through; -1: it names the file by path
};

const KnownCall kKnownCalls[] = {
    {SYS_write, "write", true, 0},
    {SYS_pwrite64, "pwrite64", true, 0},
    {SYS_writev, "writev", true, 0},
    {SYS_pwritev, "pwritev", true, 0},
    {SYS_pwritev2, "pwritev2", true, 0},
    {SYS_copy_file_range, "copy_file_range", true, 2},
    {SYS_sendfile, "sendfile", true, 0},
    {SYS_splice, "splice", true, 2},
    {SYS_ftruncate, "ftruncate", true, 0},
    {SYS_truncate, "truncate", true},
    {SYS_fallocate, "fallocate", true, 0},
    {SYS_openat, "openat", true},
    {SYS_openat2, "openat2", true},
    {SYS_renameat, "renameat", true},
    {SYS_renameat2, "renameat2", true},
    {SYS_linkat, "linkat", true},
    {SYS_unlinkat, "unlinkat", true},
    {SYS_symlinkat, "symlinkat", true},
    {SYS_setxattr, "setxattr", true},
    {SYS_lsetxattr, "lsetxattr", true},
    {SYS_fsetxattr, "fsetxattr", true, 0},
    {SYS_setxattrat, "setxattrat", true},
    {SYS_removexattr, "removexattr", true},
    {SYS_lremovexattr, "lremovexattr", true},
    {SYS_fremovexattr, "fremovexattr", true, 0},
    {SYS_removexattrat, "removexattrat", true},
    {SYS_fchmod, "fchmod", true, 0},
    {SYS_fchmodat, "fchmodat", true},
    {SYS_fchmodat2, "fchmodat2", true},
    {SYS_fchown, "fchown", true, 0},
    {SYS_fchownat, "fchownat", true},
    {SYS_ioctl, "ioctl", true, 0},  // FICLONE, FICLONERANGE
#ifdef SYS_open
    {SYS_open, "open", true},
    {SYS_creat, "creat", true},
    {SYS_rename, "rename", true},
    {SYS_link, "link", true},
    {SYS_unlink, "unlink", true},
    {SYS_symlink, "symlink", true},
    {SYS_chmod, "chmod", true},
    {SYS_chown, "chown", true},
    {SYS_lchown, "lchown", true},
#endif
    {SYS_read, "read", false},
    {SYS_pread64, "pread64", false},
    {SYS_close, "close", false},
    {SYS_fsync, "fsync", false},
    {SYS_fdatasync, "fdatasync", false},
    {SYS_sync_file_range, "sync_file_range", false},
    {SYS_fstat, "fstat", false},
    {SYS_newfstatat, "newfstatat", false},
    {SYS_flistxattr, "flistxattr", false},
    {SYS_futex, "futex", false},
    {SYS_clone, "clone", false},
    {SYS_clone3, "clone3", false},
    {SYS_exit, "exit", false},
    {SYS_exit_group, "exit_group", false},
};

const KnownCall* known_call(long nr) {
  for (const auto& c : kKnownCalls)
    if (c.nr == nr) return &c;
  return nullptr;
}

constexpr long kOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT;
constexpr int kSyscallStop = SIGTRAP | 0x80;

std::string os_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

std::string proc_field(pid_t task, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(task) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return line.substr(key.size());
  return {};
}

// The task's state letter from /proc/<task>/stat ('Z' for a zombie); 0 when it is gone.
char task_state(pid_t task) {
  std::ifstream in("/proc/" + std::to_string(task) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    tids.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
  return tids;
}

long trace(__ptrace_request request, pid_t tid, std::uintptr_t addr = 0, std::uintptr_t data = 0) {
  return ::ptrace(request, tid, reinterpret_cast<void*>(addr), reinterpret_cast<void*>(data));
}

// The bytes a call that answers its size first gives; empty when it fails.
template <class Get>
std::string sized(Get get) {
  std::string bytes(static_cast<std::size_t>(std::max<ssize_t>(get(nullptr, 0), 0)), '\0');
  bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(get(bytes.data(), bytes.size()), 0)));
  return bytes;
}

}  // namespace

std::optional<std::string> trace_refusal() {
  static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
    pid_t child = ::fork();
    if (child < 0) return os_text("fork", errno);
    if (child == 0) {
      for (;;) ::pause();
    }
    std::optional<std::string> why;
    siginfo_t si{};
    if (trace(PTRACE_SEIZE, child, 0, PTRACE_O_TRACESYSGOOD) != 0) {
      why = os_text("ptrace(PTRACE_SEIZE) of a child", errno);
    } else if (trace(PTRACE_INTERRUPT, child) != 0 || ::waitid(P_PID, child, &si, WSTOPPED | __WALL) != 0) {
      why = os_text("ptrace(PTRACE_INTERRUPT) of a child", errno);
    } else {
      __ptrace_syscall_info info{};
      if (trace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, reinterpret_cast<std::uintptr_t>(&info)) <= 0)
        why = os_text("ptrace(PTRACE_GET_SYSCALL_INFO)", errno);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, __WALL);
    return why;
  }();
  return refusal;
}

std::string Syscall::name() const {
  const KnownCall* c = known_call(nr);
  return c ? c->name : "syscall " + std::to_string(nr);
}

std::string Syscall::fd_arg_path(std::size_t i) const {
  if (i >= args.size() || args[i] > 0x7fffffff) return {};
  std::error_code ec;
  auto link = std::filesystem::read_symlink(
      "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(static_cast<int>(args[i])), ec);
  return ec ? std::string() : link.string();
}

std::string Syscall::string_arg(std::size_t i) const {
  if (i >= args.size() || args[i] == 0) return {};
  constexpr std::uintptr_t kPage = 4096, kLimit = 4096;
  std::string text;
  auto at = static_cast<std::uintptr_t>(args[i]);
  // A page at a time, so that a string that ends before an unmapped page is read whole.
  while (text.size() < kLimit) {
    char chunk[kPage];
    std::size_t want = kPage - at % kPage;
    iovec local{chunk, want}, remote{reinterpret_cast<void*>(at), want};
    ssize_t got = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (got <= 0) return {};
    auto end = std::find(chunk, chunk + got, '\0');
    text.append(chunk, end);
    if (end != chunk + got) return text;
    at += static_cast<std::uintptr_t>(got);
  }
  return text;
}

bool may_change_file(const Syscall& call) {
  const KnownCall* c = known_call(call.nr);
  if (!c || !c->changes_files) return false;
  // An open that neither makes nor empties the file changes nothing yet.
  if (call.nr == SYS_openat) return (call.args[2] & (O_CREAT | O_TRUNC)) != 0;
#ifdef SYS_open
  if (call.nr == SYS_open) return (call.args[1] & (O_CREAT | O_TRUNC)) != 0;
#endif
  if (c->fd_arg < 0) return true;
  // Through a descriptor: only one of a file or folder, never of a socket, pipe or device.
  struct stat st {};
  const auto fd = call.args[static_cast<std::size_t>(c->fd_arg)];
  return fd <= 0x7fffffff &&
         ::stat(("/proc/" + std::to_string(call.tid) + "/fd/" + std::to_string(fd)).c_str(), &st) == 0 &&
         (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

FileState file_state(const std::filesystem::path& path) {
  FileState state;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream bytes;
    bytes << in.rdbuf();
    state.content = std::move(bytes).str();
  }
  const std::string names = sized([&](char* to, std::size_t n) { return ::listxattr(path.c_str(), to, n); });
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    state.xattrs[name] = sized([&](char* to, std::size_t n) { return ::getxattr(path.c_str(), name, to, n); });
  }
  return state;
}

std::string describe(const TrapReport& report) {
  std::string call = report.call ? report.call->name() + " (thread " + std::to_string(report.call->tid) + ")" : "";
  std::string text;
  switch (report.end) {
    case TrapReport::End::killed: text = "killed at the exit of " + call; break;
    case TrapReport::End::held: text = "held at the entry of " + call; break;
    case TrapReport::End::process_ended: text = "the process ended before a match"; break;
    case TrapReport::End::dropped: text = "finished before a match"; break;
    case TrapReport::End::not_traced: text = "not traced"; break;
  }
  return report.error.empty() ? text : text + ": " + report.error;
}

// Runs on its own thread: the kernel takes ptrace requests only from the thread that attached.
struct SyscallTrap::Tracer {
  struct Tracee {
    bool started = false;  // has stopped once, and runs on under PTRACE_SYSCALL
    bool stopped = false;  // at a stop already reported: an interrupt would bring no word of it
    bool exiting = false;  // past its exit stop: it stops no more
    std::optional<Syscall> in_call;  // from its entry stop
    bool changing = false;  // in_call may change a file: it holds the turn
    bool waiting = false;   // stopped at the entry of such a call until the turn is its
    int failing = 0;        // FailCalls: the error that the call it is in, skipped, answers at its exit
  };

  struct Event {
    enum Kind { stop, gone, over, woken } kind;
    pid_t tid = 0;
    int code = 0;  // of a stop: the signal, with the ptrace event in the bits above
  };

  struct Step {
    enum Kind { nothing, handled, matched, over, woken, failed } kind = nothing;
    Syscall call;
  };

  Tracer(pid_t pid, Plan plan) : pid(pid), plan(std::move(plan)) {}

  const pid_t pid;
  Plan plan;
  std::promise<void> armed;
  std::promise<TrapReport> done;
  std::atomic<int> wake_fd{-1};  // closed by finish(): the waker child ends, and the wait for events returns
  pid_t waker = -1;
  std::map<pid_t, Tracee> tracees;
  std::set<pid_t> left;  // threads gone or let go: a late word of their start must not bring them back
  pid_t turn = 0;  // the thread under way in a call that may change a file
  std::deque<pid_t> waiting;
  TrapReport report;

  void run() {
#if !defined(__x86_64__)
    if (std::holds_alternative<FailCalls>(plan)) {
      fail("calls can be made to fail only on x86-64");
      armed.set_value();
      done.set_value(std::move(report));
      return;
    }
#endif
    bool ready = make_waker() && arm();
    armed.set_value();
    if (ready) watch();
    if (int fd = wake_fd.exchange(-1); fd >= 0) ::close(fd);
    if (waker > 0) ::waitpid(waker, nullptr, __WALL);
    done.set_value(std::move(report));
  }

  bool fail(std::string error) {
    report.end = TrapReport::End::not_traced;
    report.error = std::move(error);
    return false;
  }

  // A child of this thread that ends when finish() closes the pipe, so that the wait for the next event, which
  // nothing else interrupts, returns.
  bool make_waker() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_text("pipe2", errno));
    waker = ::fork();
    if (waker == 0) {
      ::dup2(fds[0], 0);
      ::close_range(1, ~0U, 0);
      char c;
      while (::read(0, &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    if (waker < 0) {
      ::close(fds[1]);
      return fail(os_text("fork", errno));
    }
    wake_fd = fds[1];
    return true;
  }

  // Seizes every thread of the list, stops each once and sets it going under PTRACE_SYSCALL, until a look at the
  // list finds none new: a thread that one was starting as it was seized is in the list once that one has stopped,
  // and a thread started by a traced one later is traced from its start. From here on every call is seen.
  bool arm() {
    for (;;) {
      bool added = false;
      auto tids = threads_of(pid);
      if (tids.empty() && tracees.empty()) return fail("no process " + std::to_string(pid));
      for (pid_t tid : tids) {
        if (tracees.contains(tid)) continue;
        if (trace(PTRACE_SEIZE, tid, 0, kOptions) == 0) {
          tracees[tid];
          trace(PTRACE_INTERRUPT, tid);
          added = true;
          continue;
        }
        int err = errno;
        if (err == ESRCH) continue;  // ended meanwhile
        // Traced already, from its start (TracerPid names the tracing thread); or ended, or ending.
        if (err == EPERM && (proc_field(tid, "status", "TracerPid:\t") == std::to_string(::gettid()) ||
                             task_state(tid) == 'Z' || task_state(tid) == 'X' || task_state(tid) == 0))
          continue;
        fail(os_text(("ptrace(PTRACE_SEIZE) of thread " + std::to_string(tid)).c_str(), err));
        detach_all(-1);
        return false;
      }
      if (!added) return true;
      while (std::ranges::any_of(tracees, [](const auto& t) { return !t.second.started && !t.second.exiting; })) {
        if (next_step(false).kind == Step::over) {
          report.end = TrapReport::End::process_ended;
          return false;
        }
      }
    }
  }

  void watch() {
    for (;;) {
      auto step = next_step(true);
      switch (step.kind) {
        case Step::nothing:
        case Step::handled: continue;
        case Step::over: report.end = TrapReport::End::process_ended; return;
        case Step::woken: report.end = TrapReport::End::dropped; detach_all(-1); return;
        case Step::failed: report.end = TrapReport::End::dropped; detach_all(-1); return;
        case Step::matched: break;
      }
      report.call = step.call;
      if (std::holds_alternative<KillAfterChange>(plan)) return kill();
      return hold(step.call);
    }
  }

  // The thread that made the call is still stopped at its exit, and never runs on; the others end at their next
  // stop, or with the call they are in. Waits for the end of the process.
  void kill() {
    report.end = TrapReport::End::killed;
    ::kill(pid, SIGKILL);
    for (;;) {
      auto event = next_event();
      if (event.kind == Event::over) return;
      if (event.kind == Event::stop) trace(PTRACE_SYSCALL, event.tid);
    }
  }

  void hold(const Syscall& call) {
    report.end = TrapReport::End::held;
    if (!detach_all(call.tid)) {
      report.end = TrapReport::End::process_ended;
      return;
    }
    guarded([&] {
      if (auto& action = std::get<HoldAt>(plan).while_held) action(call);
      return true;
    });
    trace(PTRACE_DETACH, call.tid);
    forget(call.tid);
  }

  // Runs a predicate or action of the test; what it throws ends the trap.
  template <class F>
  auto guarded(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const std::exception& e) {
      report.error = e.what();
    } catch (...) {
      report.error = "an exception that is not a std::exception";
    }
    return {};
  }

  // FailCalls: at the entry, the call is skipped (no call has number -1); at the exit, it answers the error.
  Step fail_call(Tracee& t, const Syscall& call) {
#if defined(__x86_64__)
    if (!call.result) {
      const auto& fail_with = std::get<FailCalls>(plan).fail_with;
      const int err = fail_with ? guarded([&] { return fail_with(call); }) : 0;
      if (!report.error.empty()) return {Step::failed};
      if (err && trace(PTRACE_POKEUSER, call.tid, offsetof(struct user, regs.orig_rax),
                       static_cast<std::uintptr_t>(-1)) == 0)
        t.failing = err;
      return {};
    }
    if (t.failing)
      trace(PTRACE_POKEUSER, call.tid, offsetof(struct user, regs.rax), static_cast<std::uintptr_t>(-t.failing));
#endif
    (void)call;
    t.failing = 0;
    return {};
  }

  // The next change of a tracee (or of the waker). The end of the process is only looked at, never waited for:
  // its exit status is for its parent.
  Event next_event() {
    for (;;) {
      siginfo_t si{};
      if (::waitid(P_ALL, 0, &si, WEXITED | WSTOPPED | __WALL | __WNOTHREAD | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return {Event::over};  // nothing left to wait for
      }
      const pid_t who = si.si_pid;
      const bool ended = si.si_code == CLD_EXITED || si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
      if (ended && who == pid) return {Event::over};  // the leader is reported last, once every thread is gone
      // Taken for real with only the kind of change seen, so that a leader that ends meanwhile is never reaped.
      siginfo_t taken{};
      const int kind = ended ? WEXITED : WSTOPPED;
      if (::waitid(P_PID, static_cast<id_t>(who), &taken, kind | __WALL | __WNOTHREAD | WNOHANG) != 0 ||
          taken.si_pid != who)
        continue;
      if (who == waker) {
        if (!ended) continue;  // stopped by job control
        waker = -1;
        return {Event::woken};
      }
      if (ended) {
        forget(who);
        return {Event::gone, who};
      }
      return {Event::stop, who, taken.si_status};
    }
  }

  // Handles the next event as a tracer that lets the tracees run on: signals go on to them, group stops stay
  // stopped, new threads are followed. With `matching`, a call the plan is after is answered instead, its thread
  // left stopped.
  Step next_step(bool matching) {
    auto event = next_event();
    switch (event.kind) {
      case Event::over: return {Step::over};
      case Event::woken: return {Step::woken};
      case Event::gone:
        if (event.tid == turn) pass_turn();
        return {};
      case Event::stop: break;
    }
    const pid_t tid = event.tid;
    Tracee& t = tracees[tid];  // a thread met here first was started by a traced one
    t.started = t.stopped = true;
    const int sig = event.code & 0xff, ptrace_event = event.code >> 8;
    std::uintptr_t inject = 0;
    if (event.code == kSyscallStop) {
      auto call = syscall_at(tid, t);
      if (matching && call) {
        Step step = on_call(t, *call);
        if (step.kind == Step::handled) return {};
        if (step.kind != Step::nothing) return step;
      }
    } else if (ptrace_event == PTRACE_EVENT_STOP) {
      if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
        t.stopped = false;
        trace(PTRACE_LISTEN, tid);  // a group stop: stopped it stays, until a SIGCONT
        return {};
      }
    } else if (ptrace_event == PTRACE_EVENT_CLONE || ptrace_event == PTRACE_EVENT_EXEC) {
      on_thread_event(tid, ptrace_event);  // within the call, whose exit comes next
    } else if (ptrace_event == PTRACE_EVENT_EXIT) {
      t.exiting = true;
    } else if (ptrace_event == 0) {
      inject = static_cast<std::uintptr_t>(sig);  // a signal on its way to the thread
    }
    resume(tid, inject);
    return {};
  }

  // The call the thread is stopped at the entry or exit of; nothing for a stop that is neither.
  std::optional<Syscall> syscall_at(pid_t tid, Tracee& t) {
    __ptrace_syscall_info info{};
    if (trace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, reinterpret_cast<std::uintptr_t>(&info)) <= 0)
      return std::nullopt;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      Syscall call{tid, static_cast<long>(info.entry.nr), {}, std::nullopt};
      std::copy(std::begin(info.entry.args), std::end(info.entry.args), call.args.begin());
      t.in_call = call;
      return call;
    }
    if (info.op != PTRACE_SYSCALL_INFO_EXIT) return std::nullopt;
    Syscall call = t.in_call.value_or(Syscall{tid});
    call.result = info.exit.rval;
    t.in_call.reset();
    return call;
  }

  // A call met at its entry or exit: matched, failed (a predicate threw), handled (the thread waits for its turn,
  // or has been set going), or nothing (the thread is to run on).
  Step on_call(Tracee& t, const Syscall& call) {
    if (std::holds_alternative<FailCalls>(plan)) return fail_call(t, call);
    if (const auto* hold = std::get_if<HoldAt>(&plan)) {
      const bool wanted = !call.result && hold->match && guarded([&] { return hold->match(call); });
      if (!report.error.empty()) return {Step::failed};
      return wanted ? Step{Step::matched, call} : Step{};
    }
    if (!call.result) {
      // One call that may change a file at a time, so that a change is seen after the call that made it.
      t.changing = guarded([&] { return may_change_file(call); });
      if (!report.error.empty()) return {Step::failed};
      if (!t.changing) return {};
      if (turn && turn != call.tid) {
        t.waiting = true;
        waiting.push_back(call.tid);
        return {Step::handled};
      }
      turn = call.tid;
      return {};
    }
    if (!t.changing) return {};  // a call under way as the trap armed is not followed
    t.changing = false;
    const auto& changed = std::get<KillAfterChange>(plan).changed;
    const bool wanted = changed && guarded([&] { return changed(call); });
    if (!report.error.empty()) return {Step::failed};
    if (wanted) return {Step::matched, call};
    if (turn != call.tid) return {};
    resume(call.tid);
    pass_turn();
    return {Step::handled};
  }

  void resume(pid_t tid, std::uintptr_t signal = 0) {
    if (auto t = tracees.find(tid); t != tracees.end()) t->second.stopped = false;
    trace(PTRACE_SYSCALL, tid, 0, signal);
  }

  // The next thread waiting to enter a call that may change a file goes on.
  void pass_turn() {
    turn = 0;
    while (!waiting.empty()) {
      auto next = tracees.find(waiting.front());
      waiting.pop_front();
      if (next == tracees.end() || !next->second.waiting) continue;
      next->second.waiting = false;
      turn = next->first;
      resume(turn);
      return;
    }
  }

  void forget(pid_t tid) {
    tracees.erase(tid);
    left.insert(tid);
  }

  // A thread started by a tracee, traced from its start: it stops on its own as it runs, unless its stop came first
  // and it has been let go or has ended since. An exec: the thread that made it has taken the leader's id.
  void on_thread_event(pid_t tid, int ptrace_event) {
    unsigned long other = 0;
    if (ptrace_event != PTRACE_EVENT_CLONE && ptrace_event != PTRACE_EVENT_EXEC) return;
    if (trace(PTRACE_GETEVENTMSG, tid, 0, reinterpret_cast<std::uintptr_t>(&other)) != 0) return;
    const auto id = static_cast<pid_t>(other);
    if (ptrace_event == PTRACE_EVENT_CLONE && !left.contains(id)) tracees[id];
    if (ptrace_event == PTRACE_EVENT_EXEC && id != tid) forget(id);
  }

  // Lets every tracee but `keep` go, each at its next stop (the signal it was stopped for goes on with it; a group
  // stop stays). False when the process ended meanwhile.
  bool detach_all(pid_t keep) {
    waiting.clear();
    turn = 0;
    for (auto it = tracees.begin(); it != tracees.end();) {
      auto& [tid, t] = *it;
      if (tid != keep && t.stopped) {
        trace(PTRACE_DETACH, tid);
        left.insert(tid);
        it = tracees.erase(it);
        continue;
      }
      if (tid != keep && !t.exiting) trace(PTRACE_INTERRUPT, tid);
      ++it;
    }
    for (;;) {
      if (std::ranges::none_of(tracees, [&](const auto& t) { return t.first != keep && !t.second.exiting; }))
        return true;
      auto event = next_event();
      if (event.kind == Event::over) return false;
      if (event.kind != Event::stop || event.tid == keep) continue;
      const int ptrace_event = event.code >> 8;
      on_thread_event(event.tid, ptrace_event);
      const bool signal = ptrace_event == 0 && event.code != kSyscallStop;
      trace(PTRACE_DETACH, event.tid, 0, signal ? static_cast<std::uintptr_t>(event.code) : 0);
      forget(event.tid);
    }
  }
};

SyscallTrap::SyscallTrap(pid_t pid, KillAfterChange plan) : SyscallTrap(pid, Plan(std::move(plan))) {}

SyscallTrap::SyscallTrap(pid_t pid, HoldAt plan) : SyscallTrap(pid, Plan(std::move(plan))) {}

SyscallTrap::SyscallTrap(pid_t pid, FailCalls plan) : SyscallTrap(pid, Plan(std::move(plan))) {}

SyscallTrap::SyscallTrap(pid_t pid, Plan plan) : tracer_(std::make_unique<Tracer>(pid, std::move(plan))) {
  report_ = tracer_->done.get_future().share();
  auto armed = tracer_->armed.get_future();
  thread_ = std::thread([tracer = tracer_.get()] { tracer->run(); });
  armed.wait();
}

SyscallTrap::~SyscallTrap() { finish(); }

TrapReport SyscallTrap::finish() {
  if (int fd = tracer_->wake_fd.exchange(-1); fd >= 0) ::close(fd);
  if (thread_.joinable()) thread_.join();
  return report_.get();
}

}  // namespace bwtest

// The system call a thread or process is blocked in, from /proc: how a test learns that the other side has come to
// wait (a start pausing between attempts, a writer stopped by a full terminal) without waiting a fixed time itself.
#pragma once

#include <optional>
#include <sys/types.h>

namespace bwtest {

// The number of the system call the task (a process, or a thread of this one) is blocked in; nothing while it runs
// or when it cannot be read.
std::optional<long> blocked_call(pid_t task);

// Whether the task is asleep in a timed pause (sleep_for, sleep_until).
bool pausing(pid_t task);

}  // namespace bwtest

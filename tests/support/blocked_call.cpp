/*
 * Reads the first field of a task's /proc syscall file to tell whether it sleeps.
 */
#include "support/blocked_call.hpp"

#include <sys/syscall.h>

#include <fstream>
#include <string>

namespace bwtest {

std::optional<long> blocked_call(pid_t task) {
  std::ifstream file("/proc/" + std::to_string(task) + "/syscall");
  long number = -1;
  // The kernel gives -1 for a task blocked outside any system call.
  if (!(file >> number) || number < 0) return std::nullopt;  // "running", or gone
  return number;
}

bool pausing(pid_t task) {
  auto call = blocked_call(task);
  return call == SYS_clock_nanosleep || call == SYS_nanosleep;
}

}  // namespace bwtest

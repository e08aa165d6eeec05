// Holds a write lock over the whole of a file, as another program of the person's would, for the end-to-end tests.
// Prints "held" once it has the lock and keeps it until its standard input ends (exit 0) or the bound passes
// (exit 5); 3 where the file cannot be locked.
//   hold_lock FILE MS
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "support/file_access.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hold_lock FILE MS\n");
    return 2;
  }
  const int status = bwtest::keep_locked(argv[1], F_WRLCK, 1, "held\n", 0, std::atoi(argv[2]));
  if (status == 3) std::fprintf(stderr, "hold_lock: cannot lock %s\n", argv[1]);
  return status;
}

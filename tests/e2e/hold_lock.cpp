// Holds a write lock over the whole of a file, as another program of the person's would (fcntl F_SETLK), for the
// end-to-end tests. Prints "held" once it has the lock and keeps it until its standard input ends (exit 0) or the
// bound passes (exit 3); 1 where the file cannot be locked.
//   hold_lock FILE MS
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hold_lock FILE MS\n");
    return 2;
  }
  int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fd < 0 || ::fcntl(fd, F_SETLK, &whole) != 0) {
    std::fprintf(stderr, "hold_lock: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  pollfd in{.fd = 0, .events = POLLIN, .revents = 0};
  int ready;
  while ((ready = ::poll(&in, 1, std::atoi(argv[2]))) < 0 && errno == EINTR) {
  }
  return ready > 0 ? 0 : 3;
}

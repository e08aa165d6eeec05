#include "data/xlsx_temp_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include <xlsxwriter.h>

#include "common/file_io.hpp"

namespace export_ {

struct XlsxTempFiles::State : std::enable_shared_from_this<XlsxTempFiles::State> {
  common::Fd folder{-1};
  std::atomic<int> error{0};

  void note(int err) {
    int none = 0;
    error.compare_exchange_strong(none, err != 0 ? err : EIO);
  }
};

namespace {

thread_local XlsxTempFiles::State* current = nullptr;

// Large enough that the rows of a big sheet cost few system calls.
constexpr std::size_t kBuffer = 256 * 1024;

struct Stream {
  int fd = -1;
  std::shared_ptr<XlsxTempFiles::State> state;  // null: made outside any scope
  bool failed = false;                          // a write failed: nothing more goes into the file
  std::unique_ptr<char[]> buffer;

  void note(int err) {
    if (state) state->note(err);
  }
};

ssize_t write_stream(void* cookie, const char* bytes, std::size_t size) {
  auto* s = static_cast<Stream*>(cookie);
  if (s->failed) return 0;
  if (int err = common::write_all(s->fd, std::string_view(bytes, size))) {
    s->failed = true;
    s->note(err);
    return 0;  // short: the stream's error flag is set as well
  }
  return static_cast<ssize_t>(size);
}

ssize_t read_stream(void* cookie, char* bytes, std::size_t size) {
  auto* s = static_cast<Stream*>(cookie);
  for (;;) {
    ssize_t n = ::read(s->fd, bytes, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    s->note(errno);
    return -1;
  }
}

int seek_stream(void* cookie, off64_t* offset, int whence) {
  auto* s = static_cast<Stream*>(cookie);
  off_t at = ::lseek(s->fd, *offset, whence);
  if (at < 0) {
    s->note(errno);
    return -1;
  }
  *offset = at;
  return 0;
}

int close_stream(void* cookie) {
  auto* s = static_cast<Stream*>(cookie);
  const int failed = ::close(s->fd) != 0 && errno != EINTR ? errno : 0;  // closed even when interrupted
  if (failed) s->note(failed);
  delete s;
  return failed ? -1 : 0;
}

int unnamed_in(int folder) { return ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }

// An unnamed file in the scope's folder, else in the caller's folder, $TMPDIR or /tmp; -1 with errno set.
int make_file(int folder, const char* tmpdir) {
  if (folder >= 0) {
    int fd = unnamed_in(folder);
    if (fd >= 0) return fd;
  }
  const char* dir = tmpdir && *tmpdir ? tmpdir : std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  common::Fd at(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return -1;
  int fd = unnamed_in(at.fd);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // A file system without unnamed files: a named one, removed at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = ".brindlewick-xlsx" + common::random_suffix();
    fd = ::openat(at.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlinkat(at.fd, name.c_str(), 0);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

FILE* open_stream(XlsxTempFiles::State* state, const char* tmpdir) {
  auto fail = [&](int err) -> FILE* {
    if (state) state->note(err);
    errno = err;
    return nullptr;
  };
  common::Fd fd(make_file(state ? state->folder.fd : -1, tmpdir));
  if (fd.fd < 0) return fail(errno);
  std::unique_ptr<Stream> s(new (std::nothrow) Stream{});
  if (s) s->buffer.reset(new (std::nothrow) char[kBuffer]);
  if (!s || !s->buffer) return fail(ENOMEM);
  s->fd = fd.fd;
  if (state) s->state = state->shared_from_this();
  FILE* f = ::fopencookie(s.get(), "w+", cookie_io_functions_t{read_stream, write_stream, seek_stream, close_stream});
  if (!f) return fail(errno);
  fd.release();
  ::setvbuf(f, s.release()->buffer.get(), _IOFBF, kBuffer);
  return f;
}

}  // namespace

XlsxTempFiles::XlsxTempFiles() : state_(std::make_shared<State>()) {}
XlsxTempFiles::~XlsxTempFiles() = default;

void XlsxTempFiles::set_folder(int folder) { state_->folder = common::Fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0)); }

int XlsxTempFiles::error() const { return state_->error.load(); }

XlsxTempFiles::Scope::Scope(const XlsxTempFiles& files) : previous_(current) { current = files.state_.get(); }
XlsxTempFiles::Scope::~Scope() { current = previous_; }

}  // namespace export_

// Takes the place of the library's own for the whole program: every temporary file of the writer is made here.
extern "C" FILE* lxw_tmpfile(char* tmpdir) {
  try {
    return export_::open_stream(export_::current, tmpdir);
  } catch (...) {  // nothing is thrown into the C library
    errno = ENOMEM;
    return nullptr;
  }
}

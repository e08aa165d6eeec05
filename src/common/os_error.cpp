#include "common/os_error.hpp"

#include <cstring>

namespace common {

std::string os_error(int err) {
  char buf[256];
  // GNU strerror_r: thread-safe, answers a pointer that may or may not be buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace common

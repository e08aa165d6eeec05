#pragma once

#include <string>

namespace common {

// The system's text for an error number, as "{description} (os error {number})".
std::string os_error(int err);

}  // namespace common

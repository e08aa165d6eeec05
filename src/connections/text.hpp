// Unicode helpers for connection texts: white space by Unicode's White_Space property, full lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace connections {

// The text without White_Space characters at either end (invalid UTF-8 is left as it is).
std::string_view trim_white_space(std::string_view text);
// Unicode's full lower-case mapping, independent of locale.
std::string unicode_lower(std::string_view text);
// The number of Unicode scalar values in UTF-8 text.
std::size_t scalar_count(std::string_view text);

}  // namespace connections

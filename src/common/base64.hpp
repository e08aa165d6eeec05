// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base64 {

std::string encode(std::string_view bytes);

// Strict: only alphabet characters, length a multiple of 4, padding only at the end, unused bits zero.
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace base64

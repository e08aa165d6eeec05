// Base64: the standard alphabet (RFC 4648, "=" padding, no line breaks) and the URL-safe one without padding.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace base64 {

std::string encode(std::string_view bytes);

// Strict: only alphabet characters, length a multiple of 4, padding only at the end, unused bits zero.
std::expected<std::string, std::string> decode(std::string_view text);
// decode() of text[at, at + size), its bytes written over that text from `at`; their count comes back. On failure
// the text is as it was and the error is decode()'s. Decodes a large answer without a second buffer of its size.
std::expected<std::size_t, std::string> decode_in_place(std::string& text, std::size_t at, std::size_t size);

// Strict base64url without padding: "-" and "_" for "+" and "/", no "=", a length that is not 1 more than a
// multiple of 4, unused bits zero.
std::expected<std::string, std::string> decode_url(std::string_view text);

}  // namespace base64

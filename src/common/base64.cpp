#include "common/base64.hpp"

#include <algorithm>
#include <optional>

#include <openssl/evp.h>

namespace base64 {

namespace {

// Each EVP call takes an int length, so long inputs go in chunks: whole groups of 3 bytes or 4 characters.
constexpr std::size_t kEncodeChunk = std::size_t{3} << 26;
constexpr std::size_t kDecodeChunk = std::size_t{4} << 26;

std::string invalid_byte(std::size_t at, unsigned char c) {
  return "Invalid byte " + std::to_string(c) + ", offset " + std::to_string(at) + ".";
}

// The first byte outside the alphabet whose last two characters are c62 and c63, named.
std::optional<std::string> stray_byte(std::string_view text, char c62, char c63) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == c62 || c == c63;
    if (!ok) return invalid_byte(i, c);
  }
  return std::nullopt;
}

// `text` is standard base64 already checked: alphabet characters, a multiple of 4 long, then `pad` "=". `shown` is
// the caller's text, at the same offsets, for naming the last symbol.
std::expected<std::string, std::string> decode_checked(std::string_view text, std::size_t pad, std::string_view shown) {
  // The size is returned as computed here: g++ 12's resize_and_overwrite may hand the lambda the grown capacity.
  std::size_t size = text.size() / 4 * 3;
  std::string out;
  // Written straight into the string: answers run to tens of megabytes, not worth zero-filling first.
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    for (std::size_t at = 0; at < text.size(); at += kDecodeChunk) {
      auto n = std::min(kDecodeChunk, text.size() - at);
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(o + at / 4 * 3),
                      reinterpret_cast<const unsigned char*>(text.data() + at), static_cast<int>(n));
    }
    return size;
  });
  if (pad > 0) {
    // "=" decodes as zero bits, so the byte after the data holds the last symbol's unused bits.
    if (out[out.size() - pad] != 0) {
      std::size_t last = text.size() - pad - 1;
      return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(shown[last])) +
                             ", offset " + std::to_string(last) + ".");
    }
    out.resize(out.size() - pad);
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::size_t size = (bytes.size() + 2) / 3 * 4;
  std::string out;
  // One more for the NUL each call writes after its output.
  out.resize_and_overwrite(size + 1, [&](char* o, std::size_t) {
    for (std::size_t at = 0; at < bytes.size(); at += kEncodeChunk) {
      auto n = std::min(kEncodeChunk, bytes.size() - at);
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(o + at / 3 * 4),
                      reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    }
    return size;
  });
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  // Characters first, so a stray byte is named where it stands.
  if (auto bad = stray_byte(text.substr(0, text.size() - pad), '+', '/')) return std::unexpected(*bad);
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length.");
  return decode_checked(text, pad, text);
}

std::expected<std::string, std::string> decode_url(std::string_view text) {
  if (auto bad = stray_byte(text, '-', '_')) return std::unexpected(*bad);
  if (text.size() % 4 == 1) return std::unexpected("Invalid input length.");
  std::size_t pad = (4 - text.size() % 4) % 4;
  std::string standard(text);
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  standard.append(pad, '=');
  return decode_checked(standard, pad, text);
}

}  // namespace base64

#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_byte(std::size_t at, unsigned char c) {
  return "Invalid byte " + std::to_string(c) + ", offset " + std::to_string(at) + ".";
}
}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = b(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::size_t body = text.size() - pad;
  // Characters first, so a stray byte is named where it stands.
  for (std::size_t i = 0; i < body; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kTable[c] < 0) return std::unexpected(invalid_byte(i, c));
  }
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length.");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  auto v = [&](std::size_t k) { return static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[k])]); };
  std::size_t i = 0;
  std::size_t full = pad ? text.size() - 4 : text.size();
  // Written straight into the string: answers run to tens of megabytes, not worth zero-filling first.
  out.resize_and_overwrite(full / 4 * 3, [&](char* o, std::size_t size) {
    for (; i < full; i += 4, o += 3) {
      std::uint32_t n = (v(i) << 18) | (v(i + 1) << 12) | (v(i + 2) << 6) | v(i + 3);
      o[0] = static_cast<char>((n >> 16) & 0xff);
      o[1] = static_cast<char>((n >> 8) & 0xff);
      o[2] = static_cast<char>(n & 0xff);
    }
    return size;
  });
  if (pad == 1) {
    std::uint32_t n = (v(i) << 18) | (v(i + 1) << 12) | (v(i + 2) << 6);
    if (n & 0xff) return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 2])) +
                                         ", offset " + std::to_string(i + 2) + ".");
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
  } else if (pad == 2) {
    std::uint32_t n = (v(i) << 18) | (v(i + 1) << 12);
    if (n & 0xffff) return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 1])) +
                                           ", offset " + std::to_string(i + 1) + ".");
    out.push_back(static_cast<char>((n >> 16) & 0xff));
  }
  return out;
}

}  // namespace base64

#include "common/base64.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include <openssl/evp.h>

#include "common/large_buffer.hpp"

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
  large_buffer::reserve_exact(out, size);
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

// One table per place in a group of four characters: each gives its character's six bits where they go in the
// group's 24, or kBad for a character outside the alphabet.
constexpr std::uint32_t kBad = 1u << 24;
struct Tables {
  std::uint32_t at[4][256];
};
constexpr Tables make_tables() {
  Tables t{};
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) t.at[place][c] = kBad;
    for (std::uint32_t v = 0; v < 64; ++v)
      t.at[place][static_cast<unsigned char>(alphabet[v])] = v << (6 * (3 - place));
  }
  return t;
}
constexpr Tables kTables = make_tables();

std::uint32_t group(const unsigned char* p) {
  return kTables.at[0][p[0]] | kTables.at[1][p[1]] | kTables.at[2][p[2]] | kTables.at[3][p[3]];
}

// Standard base64 `size` characters long (a multiple of 4) with `pad` "=" at the end, from `in` to `out`, which may
// be `in` itself: a group's bytes never pass the characters of the groups after it, and each chunk of groups is
// checked before any of its bytes is written, so that on failure the groups past those written are untouched.
// Answers the groups written: all of them, the padded one included, when every one is good.
constexpr std::size_t kCheckedGroups = 4096;
std::size_t decode_groups(const unsigned char* in, std::size_t size, std::size_t pad, unsigned char* out) {
  const std::size_t groups = size / 4 - (pad ? 1 : 0);
  for (std::size_t g = 0; g < groups; g += kCheckedGroups) {
    const std::size_t n = std::min(kCheckedGroups, groups - g);
    const unsigned char* r = in + 4 * g;
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) bad |= group(r + 4 * i);
    if (bad & kBad) return g;
    unsigned char* w = out + 3 * g;
    for (std::size_t i = 0; i < n; ++i, r += 4, w += 3) {
      std::uint32_t x = group(r);
      w[0] = static_cast<unsigned char>(x >> 16);
      w[1] = static_cast<unsigned char>(x >> 8);
      w[2] = static_cast<unsigned char>(x);
    }
  }
  if (pad) {
    // "xy==" or "xyz=": the unused bits of the last symbol must be zero.
    const unsigned char* r = in + 4 * groups;
    unsigned char last[4] = {r[0], r[1], pad == 2 ? static_cast<unsigned char>('A') : r[2],
                             static_cast<unsigned char>('A')};
    std::uint32_t x = group(last);
    if ((x & kBad) || (pad == 2 && (x & 0xFFFF) != 0) || (pad == 1 && (x & 0xFF) != 0)) return groups;
    unsigned char* w = out + 3 * groups;
    w[0] = static_cast<unsigned char>(x >> 16);
    if (pad == 1) w[1] = static_cast<unsigned char>(x >> 8);
  }
  return size / 4;
}

// Writes back the characters of the first `groups` groups decoded in place from `p`: the last first, so that no
// group's bytes are overwritten before they are read.
void encode_back(unsigned char* p, std::size_t groups) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t g = groups; g-- > 0;) {
    const std::uint32_t x = (std::uint32_t{p[3 * g]} << 16) | (std::uint32_t{p[3 * g + 1]} << 8) | p[3 * g + 2];
    for (int k = 0; k < 4; ++k) p[4 * g + k] = static_cast<unsigned char>(kAlphabet[(x >> (18 - 6 * k)) & 63]);
  }
}

std::size_t pad_of(std::string_view text) {
  if (text.empty() || text.back() != '=') return 0;
  return text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
}

// Standard base64 in one pass. Nothing when anything is wrong: the checked path then names the fault.
std::optional<std::string> decode_fast(std::string_view text, std::size_t pad) {
  std::size_t size = text.size() / 4 * 3 - pad;
  std::string out;
  large_buffer::reserve_exact(out, size);
  bool ok = true;
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    ok = decode_groups(reinterpret_cast<const unsigned char*>(text.data()), text.size(), pad,
                       reinterpret_cast<unsigned char*>(o)) == text.size() / 4;
    return size;
  });
  if (!ok) return std::nullopt;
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
  const std::size_t pad = pad_of(text);
  if (text.size() % 4 == 0)
    if (auto out = decode_fast(text, pad)) return std::move(*out);
  // Characters first, so a stray byte is named where it stands.
  if (auto bad = stray_byte(text.substr(0, text.size() - pad), '+', '/')) return std::unexpected(*bad);
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length.");
  return decode_checked(text, pad, text);
}

std::expected<std::size_t, std::string> decode_in_place(std::string& text, std::size_t at, std::size_t size) {
  const std::string_view in = std::string_view(text).substr(at, size);
  const std::size_t pad = pad_of(in);
  if (in.size() % 4 == 0) {
    auto* p = reinterpret_cast<unsigned char*>(text.data() + at);
    const std::size_t done = decode_groups(p, in.size(), pad, p);
    if (done == in.size() / 4) return in.size() / 4 * 3 - pad;
    encode_back(p, done);
  }
  // The text as it was: decode() names the fault.
  auto checked = decode(in);
  if (!checked) return std::unexpected(checked.error());
  std::memcpy(text.data() + at, checked->data(), checked->size());
  return checked->size();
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

#include "json/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "common/large_buffer.hpp"

namespace bwjson {

namespace {

// Per byte: 0 copied as it is, 1 written as an escape, 2 starts (or breaks) a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// The length of the well-formed UTF-8 sequence at p (bounded by n), or 0 when it is ill-formed; `bad` then holds the
// length of its longest well-formed prefix (at least 1).
std::size_t sequence(const unsigned char* p, std::size_t n, std::size_t& bad) {
  const unsigned char c = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  if (n < 2 || p[1] < lo || p[1] > hi) {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 2; k < len; ++k)
    if (k >= n || (p[k] & 0xC0) != 0x80) {
      bad = k;
      return 0;
    }
  return len;
}

// The escape of each byte that needs one, padded to 8 bytes so that it is copied with one store; its length apart.
struct Escape {
  std::array<std::array<char, 8>, 256> text{};
  std::array<std::uint8_t, 256> size{};
};
constexpr Escape kEscape = [] {
  constexpr char hex[] = "0123456789abcdef";
  Escape e;
  for (int c = 0; c < 0x20; ++c) {
    e.text[c] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], 0, 0};
    e.size[c] = 6;
  }
  auto two = [&](unsigned char c, char letter) {
    e.text[c] = {'\\', letter, 0, 0, 0, 0, 0, 0};
    e.size[c] = 2;
  };
  two('"', '"');
  two('\\', '\\');
  two('\b', 'b');
  two('\t', 't');
  two('\n', 'n');
  two('\f', 'f');
  two('\r', 'r');
  return e;
}();

// Room past the end of a written form for the last escape's padding.
constexpr std::size_t kPad = 8;

// Whether eight bytes are all copied as they are: ASCII, and with Escape no control character, quote or backslash.
// Each test below sets a byte's high bit where its condition holds (and maybe in bytes above one that holds), so the
// word as a whole is answered exactly.
template <bool Escape>
bool plain_word(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  if constexpr (!Escape) return (x & kHigh) == 0;
  auto zero_byte = [](std::uint64_t y) { return (y - kOnes) & ~y; };
  const std::uint64_t control = (x - kOnes * 0x20) & ~x;
  return ((x | control | zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\'))) & kHigh) == 0;
}

// How many bytes at the start of `s` are copied as they are.
template <bool Escape>
std::size_t plain_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  constexpr std::uint8_t kPlainBelow = Escape ? 1 : 2;
  std::size_t i = 0;
  for (std::uint64_t x; i + 8 <= s.size(); i += 8) {
    std::memcpy(&x, p + i, 8);
    if (!plain_word<Escape>(x)) break;
  }
  while (i < s.size() && kClass[p[i]] < kPlainBelow) ++i;
  return i;
}

// One pass over the text: with Measure, only the length of its written form; otherwise the form itself at `o`, which
// has room for kPad bytes past it. Without Escape only the ill-formed sequences change.
template <bool Measure, bool Escape>
std::size_t escape(std::string_view s, char* o) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  constexpr std::uint8_t kPlainBelow = Escape ? 1 : 2;
  std::size_t i = 0, written = 0;
  while (i < n) {
    for (std::uint64_t x; i + 8 <= n; i += 8, written += 8) {
      std::memcpy(&x, p + i, 8);
      if (!plain_word<Escape>(x)) break;
      if constexpr (!Measure) std::memcpy(o + written, &x, 8);
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (kClass[c] < kPlainBelow) {
      if constexpr (!Measure) o[written] = static_cast<char>(c);
      ++written;
      ++i;
      continue;
    }
    if (kClass[c] == 1) {
      if constexpr (!Measure) std::memcpy(o + written, kEscape.text[c].data(), kPad);
      written += kEscape.size[c];
      ++i;
      continue;
    }
    std::size_t bad = 0;
    if (const std::size_t len = sequence(p + i, n - i, bad)) {
      if constexpr (!Measure) {
        // Fixed-size copies: the room past the end takes the bytes a shorter sequence does not use.
        if (len == 2) std::memcpy(o + written, p + i, 2);
        else if (len == 3) std::memcpy(o + written, p + i, 3);
        else std::memcpy(o + written, p + i, 4);
      }
      written += len;
      i += len;
    } else {
      if constexpr (!Measure) std::memcpy(o + written, "\xEF\xBF\xBD", 3);
      written += 3;
      i += bad;
    }
  }
  return written;
}

// Grows out for `more` bytes: a large step to exactly its size, a small one as the string would.
void make_room(std::string& out, std::size_t more) {
  const std::size_t wanted = out.size() + more;
  if (wanted <= out.capacity()) return;
  // A long text is most of its answer: room for the rest of it comes with it.
  if (more >= (std::size_t{1} << 20)) reserve_more(out, more + 4096);
  else out.reserve(std::max(wanted, 2 * out.capacity()));
}

// The most a byte's written form can add to it: an escape's extra length, and two for a byte past ASCII (a byte of an
// ill-formed sequence becomes the three of U+FFFD).
template <bool Escape>
constexpr std::array<std::uint8_t, 256> kGrowth = [] {
  std::array<std::uint8_t, 256> g{};
  if (Escape)
    for (int c = 0; c < 0x80; ++c)
      if (kEscape.size[c]) g[c] = static_cast<std::uint8_t>(kEscape.size[c] - 1);
  for (int c = 0x80; c < 0x100; ++c) g[c] = 2;
  return g;
}();

// From this length on a text is written in one pass, into room for the most it can grow to (only what is written is
// touched); a shorter one is measured first, so that a row's cells fit the room its answer made for them.
constexpr std::size_t kOnePassFrom = 64 * 1024;

// Plain text (the common case) is copied after one scan; anything else is written in place.
template <bool Escape>
void append_text(std::string& out, std::string_view s) {
  const std::size_t plain = plain_prefix<Escape>(s);
  if (plain == s.size()) {
    make_room(out, s.size() + 1);  // and the closing quote
    out.append(s);
    return;
  }
  const std::string_view rest = s.substr(plain);
  std::size_t room = rest.size();
  if (rest.size() >= kOnePassFrom)
    for (const char c : rest) room += kGrowth<Escape>[static_cast<unsigned char>(c)];
  else
    room = escape<true, Escape>(rest, nullptr);
  make_room(out, plain + room + kPad);
  out.append(s.data(), plain);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + room + kPad,
                           [&](char* buf, std::size_t) { return at + escape<false, Escape>(rest, buf + at); });
}

template <class J>
void append_value(std::string& out, const J& v) {
  using type = typename J::value_t;
  switch (v.type()) {
    case type::null: out += "null"; break;
    case type::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case type::number_integer: append_integer(out, v.template get<std::int64_t>()); break;
    case type::number_unsigned: append_integer(out, v.template get<std::uint64_t>()); break;
    case type::number_float: append_double(out, v.template get<double>()); break;
    case type::string: append_string(out, v.template get_ref<const std::string&>()); break;
    case type::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, e);
      }
      out += ']';
      break;
    }
    case type::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_string(out, k);
        out += ':';
        append_value(out, e);
      }
      out += '}';
      break;
    }
    case type::binary: {
      const auto& b = v.get_binary();
      if (b.has_subtype() && b.subtype() == kRawNumberSubtype) out.append(b.begin(), b.end());
      else out += v.dump(-1, ' ', false, J::error_handler_t::replace);
      break;
    }
    default: out += "null";
  }
}

}  // namespace

void reserve_more(std::string& out, std::size_t more) { large_buffer::reserve_exact(out, out.size() + more); }

void append_string(std::string& out, std::string_view s) {
  out += '"';
  append_text<true>(out, s);
  out += '"';
}

std::size_t string_length(std::string_view s) { return escape<true, true>(s, nullptr) + 2; }

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  append_text<false>(out, s);
  return out;
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

json raw_number(std::string_view text) {
  return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
}

void append_json(std::string& out, const json& v) { append_value(out, v); }
void append_json(std::string& out, const ojson& v) { append_value(out, v); }

}  // namespace bwjson

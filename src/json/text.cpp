#include "json/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <sys/mman.h>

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

// One pass over the text: with Measure, only the length of its written form; otherwise the form itself at `o`.
// Without Escape only the ill-formed sequences change.
template <bool Measure, bool Escape>
std::size_t escape(std::string_view s, char* o) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  constexpr std::uint8_t kPlainBelow = Escape ? 1 : 2;
  std::size_t i = 0, written = 0;
  auto put = [&](const char* from, std::size_t len) {
    if constexpr (!Measure) std::memcpy(o + written, from, len);
    written += len;
  };
  while (i < n) {
    std::size_t run = i;
    while (run < n && kClass[p[run]] < kPlainBelow) ++run;
    if (run > i) put(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    if (kClass[p[i]] == 1) {
      // A run of bytes that need escapes (a file of NUL bytes is one run).
      do {
        const unsigned char c = p[i];
        if constexpr (!Measure) std::memcpy(o + written, kEscape.text[c].data(), kPad);
        written += kEscape.size[c];
      } while (++i < n && kClass[p[i]] == 1);
      continue;
    }
    std::size_t bad = 0;
    if (std::size_t len = sequence(p + i, n - i, bad)) {
      put(s.data() + i, len);
      i += len;
    } else {
      put("\xEF\xBF\xBD", 3);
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

// Plain text (the common case) is copied after one scan; anything else is measured, then written in place.
template <bool Escape>
void append_text(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  constexpr std::uint8_t kPlainBelow = Escape ? 1 : 2;
  std::size_t plain = 0;
  while (plain < s.size() && kClass[p[plain]] < kPlainBelow) ++plain;
  if (plain == s.size()) {
    make_room(out, s.size() + 1);  // and the closing quote
    out.append(s);
    return;
  }
  const std::string_view rest = s.substr(plain);
  const std::size_t len = escape<true, Escape>(rest, nullptr);
  make_room(out, plain + len + kPad);
  out.append(s.data(), plain);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + len + kPad, [&](char* buf, std::size_t) {
    escape<false, Escape>(rest, buf + at);
    return at + len;
  });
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

void reserve_more(std::string& out, std::size_t more) {
  const std::size_t wanted = out.size() + more;
  if (wanted <= out.capacity()) return;
  std::string bigger;
  bigger.reserve(wanted);
  // Backed by huge pages where the system offers them: faulting a large answer in 4 KiB pages costs more than
  // writing it.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (wanted >= 4 * kHuge) {
    const auto begin = reinterpret_cast<std::uintptr_t>(bigger.data());
    const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
    const auto last = (begin + wanted) & ~(kHuge - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  bigger.append(out);
  out.swap(bigger);
}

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

/*
 * Converts whole strings between UTF-8 and seven legacy East Asian encodings, all or nothing: one
 * byte sequence or character without a mapping fails the call. The link between both sides is the
 * pointer, a cell number computed from a character's bytes. Compile-time tables turn pointers into
 * code points, and reverse maps built on first use turn code points into pointers. The stateless
 * encodings decode through one shared loop that hands non-ASCII bytes to a step function, and
 * encode one code point at a time. ISO-2022-JP, whose bytes depend on earlier escape sequences,
 * has its own state machine in each direction.
 */
#include "workspace/multi_byte.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"

namespace text_encoding::multi_byte {

namespace {

// ---- the indexes ----

struct Entry {
  std::uint32_t pointer;
  char32_t code_point;
};

// An index as a table from pointer to code point (0: no mapping). Every code point is in the BMP or, in Big5
// only, in Plane 2; a Plane 2 one is kept as its low 16 bits with its bit set in `plane2`.
template <std::size_t N>
struct Index {
  // U+2008A, for example, is kept as 0x008A with its plane2 bit set and reads back as 0x008A |
  // 0x20000.
  std::array<std::uint16_t, N> low{};
  std::array<std::uint64_t, (N + 63) / 64> plane2{};

  static constexpr std::size_t size = N;
  constexpr char32_t operator[](std::size_t pointer) const {
    // A pointer past the end answers 0 like a hole in the table, so an unmapped and an impossible
    // pointer fail the same way.
    if (pointer >= N) return 0;
    char32_t c = low[pointer];
    return (plane2[pointer / 64] >> (pointer % 64)) & 1 ? c | 0x20000 : c;
  }
};

template <std::size_t N>
consteval Index<N> make_index(std::initializer_list<Entry> entries) {
  Index<N> index;
  for (const auto& e : entries) {
    // A throw reached in a consteval function stops the build, so a bad table cannot get to run
    // time. Zero is refused because it marks a hole, and U+10000 to U+1FFFF because the single
    // plane2 bit cannot express them.
    if (e.pointer >= N || e.code_point == 0 || e.code_point > 0x2FFFF || (e.code_point > 0xFFFF && e.code_point < 0x20000))
      throw "index entry out of range";
    index.low[e.pointer] = static_cast<std::uint16_t>(e.code_point & 0xFFFF);
    if (e.code_point > 0xFFFF) index.plane2[e.pointer / 64] |= std::uint64_t{1} << (e.pointer % 64);
  }
  return index;
}

// 11280 cells are the 60 lead bytes times 188 trail bytes of Shift_JIS. EUC-JP and ISO-2022-JP
// address 94 rows of 94, so their decoders reach just the first 8836.
constexpr auto kJis0208 = make_index<11280>({
#include "workspace/index_jis0208.inc"
});
constexpr auto kJis0212 = make_index<8836>({
#include "workspace/index_jis0212.inc"
});
constexpr auto kEucKr = make_index<23940>({
#include "workspace/index_euc_kr.inc"
});
constexpr auto kBig5 = make_index<19782>({
#include "workspace/index_big5.inc"
});
constexpr auto kGb18030 = make_index<23940>({
#include "workspace/index_gb18030.inc"
});
constexpr auto kKatakana = make_index<63>({
#include "workspace/index_iso_2022_jp_katakana.inc"
});
// Searched by binary search both by pointer and by code point, so the entries must ascend in both
// fields.
constexpr Entry kGb18030Ranges[] = {
#include "workspace/index_gb18030_ranges.inc"
};

// Code point to pointer: the first pointer of the code point, among the pointers `use` accepts.
class Reverse {
 public:
  // Cannot collide with a real pointer, as the largest index has 23940 cells.
  static constexpr std::uint16_t kNone = 0xFFFF;

  template <std::size_t N, typename Use>
  Reverse(const Index<N>& index, Use use) {
    for (std::size_t p = N; p-- > 0;) {  // backwards, so the first pointer is written last
      char32_t c = index[p];
      if (c == 0 || !use(p)) continue;
      if (c <= 0xFFFF) bmp_[c] = static_cast<std::uint16_t>(p);
      else astral_[c] = static_cast<std::uint16_t>(p);
    }
  }
  // Overrides the first-pointer rule for one character: the scan runs forward, so the last match
  // stays. It writes straight into bmp_, so c must not exceed 0xFFFF.
  template <std::size_t N>
  void use_last(const Index<N>& index, char32_t c, std::size_t from) {
    for (std::size_t p = from; p < N; ++p)
      if (index[p] == c) bmp_[c] = static_cast<std::uint16_t>(p);
  }

  std::optional<std::size_t> find(char32_t c) const {
    if (c <= 0xFFFF) return bmp_[c] == kNone ? std::nullopt : std::optional<std::size_t>(bmp_[c]);
    auto it = astral_.find(c);
    return it == astral_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }

 private:
  // One slot per BMP code point makes the lookup a plain array read, at 128 KiB per map; the few
  // Plane 2 characters go to the hash map instead.
  std::vector<std::uint16_t> bmp_ = std::vector<std::uint16_t>(0x10000, kNone);
  std::unordered_map<char32_t, std::uint16_t> astral_;
};

// The map is built on the first call and then shared. Initialization of a local static is
// thread-safe and the map is const afterwards, so concurrent encoders need no lock. The other
// accessors work the same way.
const Reverse& jis0208_pointers() {
  static const Reverse r(kJis0208, [](std::size_t) { return true; });
  return r;
}

// Shift_JIS leaves out the NEC selection of IBM extensions (pointers 8272..8835), which repeats characters.
const Reverse& shift_jis_pointers() {
  // The skipped pointers are lead bytes 0xED and 0xEE: 8272 / 188 = 44, and 44 + 0xC1 = 0xED.
  static const Reverse r(kJis0208, [](std::size_t p) { return p < 8272 || p > 8835; });
  return r;
}

const Reverse& euc_kr_pointers() {
  static const Reverse r(kEucKr, [](std::size_t) { return true; });
  return r;
}

const Reverse& gb18030_pointers() {
  static const Reverse r(kGb18030, [](std::size_t) { return true; });
  return r;
}

// Big5 encodes no HKSCS extension below lead byte 0xA1, and six characters by their last pointer.
const Reverse& big5_pointers() {
  // 32 lead bytes of 157 cells each, so pointers below 5024 are decoded but not produced by the
  // encoder.
  constexpr std::size_t kFirstBig5 = (0xA1 - 0x81) * 157;
  static const Reverse r = [] {
    Reverse r(kBig5, [](std::size_t p) { return p >= kFirstBig5; });
    for (char32_t c : {U'\u2550', U'\u255E', U'\u2561', U'\u256A', U'\u5341', U'\u5345'}) r.use_last(kBig5, c, kFirstBig5);
    return r;
  }();
  return r;
}

// The four-byte gb18030 pointer's code point, or 0.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  // Without this check the search below would stretch the preceding range over pointers that stand
  // for no character.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  // upper_bound finds the first range that starts after the pointer; the one before it contains
  // the pointer, and the distance from its start is added to its code point.
  auto it = std::upper_bound(std::begin(kGb18030Ranges), std::end(kGb18030Ranges), pointer,
                             [](std::uint32_t p, const Entry& e) { return p < e.pointer; });
  --it;  // the first range starts at pointer 0
  return it->code_point + (pointer - it->pointer);
}

// Gives a pointer even for a character that has a two-byte form, so encode_gb18030 must try the
// two-byte index first.
std::uint32_t gb18030_ranges_pointer(char32_t c) {
  if (c == 0xE7C7) return 7457;
  auto it = std::upper_bound(std::begin(kGb18030Ranges), std::end(kGb18030Ranges), c,
                             [](char32_t cp, const Entry& e) { return cp < e.code_point; });
  --it;  // only called for code points from U+0080, where the first range starts
  return it->pointer + (c - it->code_point);
}

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// ---- decoders: each stops at the first error ----

// Each step reads the character that starts at s[i], a byte of 0x80 or more, appends it to out and moves i past it;
// false at an error.
using Step = bool (*)(std::string_view s, std::size_t& i, std::string& out);

std::optional<std::string> decode_with(std::string_view s, Step step) {
  std::string out;
  // A two-byte character usually becomes three bytes of UTF-8, hence half as much again.
  out.reserve(s.size() + s.size() / 2);
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // ASCII stands for itself in every one of these encodings
      out += static_cast<char>(b);
      ++i;
    } else if (!step(s, i, out)) {
      return std::nullopt;
    }
  }
  return out;
}

bool append_mapped(std::string& out, char32_t c) {
  // Turns the tables' "no mapping" into a decoding error. A genuine U+0000 does not come this way,
  // since decode_with copies ASCII itself.
  if (c == 0) return false;
  text::append_utf8(out, c);
  return true;
}

bool gb18030_step(std::string_view s, std::size_t& i, std::string& out) {
  const std::size_t n = s.size();
  auto b = static_cast<unsigned char>(s[i]);
  if (b == 0x80) {
    ++i;
    return append_mapped(out, 0x20AC);
  }
  if (b == 0xFF || i + 1 >= n) return false;
  auto b2 = static_cast<unsigned char>(s[i + 1]);
  char32_t c = 0;
  // Two-byte trail bytes start at 0x40, so a digit in second place is enough to tell the four-byte
  // form.
  if (in(b2, 0x30, 0x39)) {
    if (i + 3 >= n) return false;
    auto b3 = static_cast<unsigned char>(s[i + 2]), b4 = static_cast<unsigned char>(s[i + 3]);
    if (!in(b3, 0x81, 0xFE) || !in(b4, 0x30, 0x39)) return false;
    // The bytes are digits of a mixed-radix number with 10, 126 and 10 values in the last three
    // places. 81 35 F4 37 gives 0 + 5 * 1260 + 115 * 10 + 7 = 7457, which is U+E7C7.
    c = gb18030_ranges_code_point((b - 0x81) * 12600u + (b2 - 0x30) * 1260u + (b3 - 0x81) * 10u + (b4 - 0x30));
    i += 4;
  } else {
    // Trail bytes skip 0x7F, so the offset grows by one after it: 0x7E is column 62 and 0x80 is
    // column 63. Any other second byte leaves c at 0 and fails below.
    if (in(b2, 0x40, 0x7E) || in(b2, 0x80, 0xFE)) c = kGb18030[(b - 0x81) * 190 + (b2 - (b2 < 0x7F ? 0x40 : 0x41))];
    i += 2;
  }
  return append_mapped(out, c);
}

// Big5 pointers that decode to a letter and a combining mark, which no single code point of the index can.
struct Big5Pair {
  std::size_t pointer;
  char32_t letter, mark;
};
constexpr Big5Pair kBig5Pairs[] = {{1133, 0xCA, 0x304}, {1135, 0xCA, 0x30C}, {1164, 0xEA, 0x304}, {1166, 0xEA, 0x30C}};

bool big5_step(std::string_view s, std::size_t& i, std::string& out) {
  auto b = static_cast<unsigned char>(s[i]);
  if (!in(b, 0x81, 0xFE) || i + 1 >= s.size()) return false;
  auto b2 = static_cast<unsigned char>(s[i + 1]);
  i += 2;
  if (!in(b2, 0x40, 0x7E) && !in(b2, 0xA1, 0xFE)) return false;
  // 63 low trail bytes are followed by 94 high ones, and 0x62 closes the gap between them: 0xA1
  // becomes column 63. Bytes 88 62 give 7 * 157 + 34 = 1133, the first of the pairs.
  std::size_t pointer = (b - 0x81) * 157 + (b2 - (b2 < 0x7F ? 0x40 : 0x62));
  if (auto pair = std::ranges::find(kBig5Pairs, pointer, &Big5Pair::pointer); pair != std::end(kBig5Pairs)) {
    text::append_utf8(out, pair->letter);
    text::append_utf8(out, pair->mark);
    return true;
  }
  return append_mapped(out, kBig5[pointer]);
}

bool euc_jp_step(std::string_view s, std::size_t& i, std::string& out) {
  const std::size_t n = s.size();
  auto b = static_cast<unsigned char>(s[i]);
  if ((b != 0x8E && b != 0x8F && !in(b, 0xA1, 0xFE)) || i + 1 >= n) return false;
  auto b2 = static_cast<unsigned char>(s[i + 1]);
  char32_t c = 0;
  if (b == 0x8E) {
    if (in(b2, 0xA1, 0xDF)) c = 0xFF61 - 0xA1 + b2;  // half-width katakana
    i += 2;
  } else if (b == 0x8F) {
    // The three-byte form reads the JIS X 0212 table. It is decoded only; encode_euc_jp does not
    // produce it.
    if (!in(b2, 0xA1, 0xFE) || i + 2 >= n) return false;
    auto b3 = static_cast<unsigned char>(s[i + 2]);
    if (in(b3, 0xA1, 0xFE)) c = kJis0212[(b2 - 0xA1) * 94 + (b3 - 0xA1)];
    i += 3;
  } else {
    // B0 A1 gives 15 * 94 + 0 = 1410, which is U+4E9C.
    if (in(b2, 0xA1, 0xFE)) c = kJis0208[(b - 0xA1) * 94 + (b2 - 0xA1)];
    i += 2;
  }
  return append_mapped(out, c);
}

bool shift_jis_step(std::string_view s, std::size_t& i, std::string& out) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b == 0x80) {
    ++i;
    return append_mapped(out, 0x80);
  }
  if (in(b, 0xA1, 0xDF)) {
    ++i;
    return append_mapped(out, 0xFF61 - 0xA1 + b);
  }
  if ((!in(b, 0x81, 0x9F) && !in(b, 0xE0, 0xFC)) || i + 1 >= s.size()) return false;
  auto b2 = static_cast<unsigned char>(s[i + 1]);
  i += 2;
  if (!in(b2, 0x40, 0x7E) && !in(b2, 0x80, 0xFC)) return false;
  // The lead bytes come in two runs, 0x81 to 0x9F and 0xE0 to 0xFC, and 0xC1 makes 0xE0 row 31,
  // right after 0x9F. 88 9F gives 7 * 188 + 94 = 1410, the same cell that EUC-JP writes as B0 A1.
  std::size_t pointer = (b - (b < 0xA0 ? 0x81 : 0xC1)) * 188 + (b2 - (b2 < 0x7F ? 0x40 : 0x41));
  // End-user-defined characters: the Private Use Area.
  return append_mapped(
      out, pointer >= 8836 && pointer <= 10715 ? static_cast<char32_t>(0xE000 - 8836 + pointer) : kJis0208[pointer]);
}

bool euc_kr_step(std::string_view s, std::size_t& i, std::string& out) {
  auto b = static_cast<unsigned char>(s[i]);
  if (!in(b, 0x81, 0xFE) || i + 1 >= s.size()) return false;
  auto b2 = static_cast<unsigned char>(s[i + 1]);
  i += 2;
  // Trail bytes run from 0x41 to 0xFE without a gap in the numbering; those that stand for nothing
  // are holes in the table.
  return append_mapped(out, in(b2, 0x41, 0xFE) ? kEucKr[(b - 0x81) * 190 + (b2 - 0x41)] : 0);
}

std::optional<std::string> decode_iso_2022_jp(std::string_view s) {
  enum class State { ascii, roman, katakana, lead, trail, escape_start, escape };
  State state = State::ascii, output_state = State::ascii;
  bool output = false;  // nothing decoded since the last escape sequence
  unsigned char lead = 0, escape_lead = 0;
  std::string out;
  out.reserve(s.size());
  // Runs one turn past the last byte, so that each state decides whether the text may end there:
  // it may between characters, but not inside a character or an escape sequence.
  for (std::size_t i = 0;; ++i) {
    const bool end = i == s.size();
    const unsigned char b = end ? 0 : static_cast<unsigned char>(s[i]);
    switch (state) {
      case State::ascii:
      case State::roman:
      case State::katakana:
      case State::lead:
        if (end) return out;
        // Escapes are recognized between characters only; in the trail state 0x1B is out of range
        // and fails.
        if (b == 0x1B) {
          state = State::escape_start;
          continue;
        }
        output = false;
        if (state == State::lead) {
          if (!in(b, 0x21, 0x7E)) return std::nullopt;
          lead = b;
          state = State::trail;
        } else if (state == State::katakana) {
          if (!in(b, 0x21, 0x5F)) return std::nullopt;
          text::append_utf8(out, 0xFF61 - 0x21 + b);
        } else {
          if (b > 0x7F || b == 0x0E || b == 0x0F) return std::nullopt;
          if (state == State::roman && b == 0x5C) text::append_utf8(out, 0xA5);
          else if (state == State::roman && b == 0x7E) text::append_utf8(out, 0x203E);
          else out += static_cast<char>(b);
        }
        continue;
      case State::trail: {
        // A line break or other control byte cannot stand in two-byte text; the text has to switch
        // back to ASCII or Roman first.
        if (end || !in(b, 0x21, 0x7E)) return std::nullopt;
        state = State::lead;
        char32_t c = kJis0208[(lead - 0x21) * 94 + (b - 0x21)];
        if (c == 0) return std::nullopt;
        text::append_utf8(out, c);
        continue;
      }
      case State::escape_start:
        if (end || (b != 0x24 && b != 0x28)) return std::nullopt;
        escape_lead = b;
        state = State::escape;
        continue;
      case State::escape: {
        State next;
        if (end) return std::nullopt;
        if (escape_lead == 0x28 && b == 0x42) next = State::ascii;
        else if (escape_lead == 0x28 && b == 0x4A) next = State::roman;
        else if (escape_lead == 0x28 && b == 0x49) next = State::katakana;
        else if (escape_lead == 0x24 && (b == 0x40 || b == 0x42)) next = State::lead;
        else return std::nullopt;
        // The flag is set by an escape and cleared by the next character byte, so ESC ( J directly
        // followed by ESC ( B fails. A single escape at the very end is accepted.
        if (output) return std::nullopt;  // two escape sequences in a row
        state = output_state = next;
        output = true;
        continue;
      }
    }
  }
}

// ---- encoders: each stops at the first unmappable character ----

void put2(std::string& out, std::size_t lead, std::size_t trail) {
  out += static_cast<char>(lead);
  out += static_cast<char>(trail);
}

// GB18030-2022 moved these Private Use Area characters' bytes to other characters; they still encode to them.
struct PuaBytes {
  char32_t code_point;
  unsigned char lead, trail;
};
constexpr PuaBytes kGb18030Pua[] = {
    {0xE78D, 0xA6, 0xD9}, {0xE78E, 0xA6, 0xDA}, {0xE78F, 0xA6, 0xDB}, {0xE790, 0xA6, 0xDC}, {0xE791, 0xA6, 0xDD},
    {0xE792, 0xA6, 0xDE}, {0xE793, 0xA6, 0xDF}, {0xE794, 0xA6, 0xEC}, {0xE795, 0xA6, 0xED}, {0xE796, 0xA6, 0xF3},
    {0xE81E, 0xFE, 0x59}, {0xE826, 0xFE, 0x61}, {0xE82B, 0xFE, 0x66}, {0xE82C, 0xFE, 0x67}, {0xE832, 0xFE, 0x6D},
    {0xE843, 0xFE, 0x7E}, {0xE854, 0xFE, 0x90}, {0xE864, 0xFE, 0xA0},
};

// Tries the forms in a fixed order: ASCII, the special cases, the two-byte index, then four bytes.
// With gbk set there is no four-byte fallback, so a character outside the index fails.
bool encode_gb18030(std::string& out, char32_t c, bool gbk) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return true;
  }
  if (c == 0xE5E5) return false;  // 0xA3 0xA0 decodes to U+3000 instead
  if (gbk && c == 0x20AC) {
    out += '\x80';
    return true;
  }
  // The bounds are the first and last code points of the table and spare other characters the
  // scan; an entry added outside them would not be found.
  if (c >= 0xE78D && c <= 0xE864)
    for (const auto& p : kGb18030Pua)
      if (p.code_point == c) {
        put2(out, p.lead, p.trail);
        return true;
      }
  if (auto pointer = gb18030_pointers().find(c)) {
    std::size_t trail = *pointer % 190;
    put2(out, *pointer / 190 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x41));
    return true;
  }
  if (gbk) return false;
  // The reverse of the sum in gb18030_step: 7457 splits into 0, 5, 115 and 7, giving 81 35 F4 37.
  std::uint32_t pointer = gb18030_ranges_pointer(c);
  out += static_cast<char>(pointer / 12600 + 0x81);
  out += static_cast<char>(pointer % 12600 / 1260 + 0x30);
  out += static_cast<char>(pointer % 1260 / 10 + 0x81);
  out += static_cast<char>(pointer % 10 + 0x30);
  return true;
}

bool encode_big5(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return true;
  }
  auto pointer = big5_pointers().find(c);
  if (!pointer) return false;
  std::size_t trail = *pointer % 157;
  // Column 63 jumps from 0x7E to 0xA1, the reverse of big5_step. Pointer 5495 is row 35, column 0,
  // so A4 40.
  put2(out, *pointer / 157 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x62));
  return true;
}

bool encode_euc_jp(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return true;
  }
  // One-way: these bytes decode as a backslash and a tilde, so the yen sign and the overline do
  // not survive a round trip.
  if (c == 0xA5 || c == 0x203E) {
    out += c == 0xA5 ? '\x5C' : '\x7E';
    return true;
  }
  if (c >= 0xFF61 && c <= 0xFF9F) {
    put2(out, 0x8E, c - 0xFF61 + 0xA1);
    return true;
  }
  // The minus sign is looked up as the full-width hyphen-minus, and comes back as that character
  // when decoded.
  if (c == 0x2212) c = 0xFF0D;
  auto pointer = jis0208_pointers().find(c);
  if (!pointer) return false;
  put2(out, *pointer / 94 + 0xA1, *pointer % 94 + 0xA1);
  return true;
}

bool encode_shift_jis(std::string& out, char32_t c) {
  if (c <= 0x80) {
    out += static_cast<char>(c);
    return true;
  }
  if (c == 0xA5 || c == 0x203E) {
    out += c == 0xA5 ? '\x5C' : '\x7E';
    return true;
  }
  if (c >= 0xFF61 && c <= 0xFF9F) {
    out += static_cast<char>(c - 0xFF61 + 0xA1);
    return true;
  }
  if (c == 0x2212) c = 0xFF0D;
  auto pointer = shift_jis_pointers().find(c);
  if (!pointer) return false;
  std::size_t lead = *pointer / 188, trail = *pointer % 188;
  // Row 31 jumps from 0x9F to 0xE0, past the bytes that stand for half-width katakana on their
  // own.
  put2(out, lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
  return true;
}

bool encode_euc_kr(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return true;
  }
  auto pointer = euc_kr_pointers().find(c);
  if (!pointer) return false;
  put2(out, *pointer / 190 + 0x81, *pointer % 190 + 0x41);
  return true;
}

std::optional<std::string> encode_iso_2022_jp(std::string_view text) {
  enum class State { ascii, roman, jis0208 };
  State state = State::ascii;
  std::string out;
  out.reserve(text.size());
  // Must be followed by a character in the new state, because decode_iso_2022_jp rejects two
  // escape sequences in a row.
  auto switch_to = [&](State s) {
    state = s;
    out += s == State::ascii ? "\x1B(B" : s == State::roman ? "\x1B(J" : "\x1B$B";
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    char32_t c = text::next_code_point(text, next);
    // Shift and escape bytes would let the text change the decoder's state.
    if (state != State::jis0208 && (c == 0x0E || c == 0x0F || c == 0x1B)) return std::nullopt;
    // Roman differs from ASCII in two bytes, 0x5C and 0x7E, so other ASCII characters are written
    // there without switching back.
    if (c < 0x80 && (state == State::ascii || (state == State::roman && c != 0x5C && c != 0x7E))) {
      out += static_cast<char>(c);
    } else if (state == State::roman && (c == 0xA5 || c == 0x203E)) {
      out += c == 0xA5 ? '\x5C' : '\x7E';
    } else if (c < 0x80) {
      switch_to(State::ascii);
      continue;  // the same character again, in the new state
    } else if (c == 0xA5 || c == 0x203E) {
      switch_to(State::roman);
      continue;
    } else {
      if (c == 0x2212) c = 0xFF0D;
      // The encoder has no katakana state: half-width katakana is replaced by its entry in the
      // table and written as two bytes, although the decoder accepts the half-width escape.
      if (c >= 0xFF61 && c <= 0xFF9F) c = kKatakana[c - 0xFF61];
      auto pointer = jis0208_pointers().find(c);
      if (!pointer) return std::nullopt;
      // Switched only once the lookup has succeeded and only when needed, so a run of such
      // characters shares one escape sequence.
      if (state != State::jis0208) switch_to(State::jis0208);
      put2(out, *pointer / 94 + 0x21, *pointer % 94 + 0x21);
    }
    i = next;
  }
  // Ends the text in ASCII, the state a decoder starts in. Empty text gets no escape sequence at
  // all.
  if (state != State::ascii) switch_to(State::ascii);
  return out;
}

}  // namespace

std::optional<std::string> decode(std::string_view bytes, Codec codec) {
  switch (codec) {
    case Codec::gbk:
    case Codec::gb18030: return decode_with(bytes, gb18030_step);
    case Codec::big5: return decode_with(bytes, big5_step);
    case Codec::euc_jp: return decode_with(bytes, euc_jp_step);
    case Codec::iso_2022_jp: return decode_iso_2022_jp(bytes);
    case Codec::shift_jis: return decode_with(bytes, shift_jis_step);
    case Codec::euc_kr: return decode_with(bytes, euc_kr_step);
  }
  return std::nullopt;
}

std::optional<std::string> encode(std::string_view text, Codec codec) {
  // Handled apart because its state has to last over the whole text, while the loop below encodes
  // each character independently.
  if (codec == Codec::iso_2022_jp) return encode_iso_2022_jp(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Also moves i past the character, which is what advances the loop.
    char32_t c = text::next_code_point(text, i);
    bool ok = false;
    switch (codec) {
      case Codec::gbk: ok = encode_gb18030(out, c, true); break;
      case Codec::gb18030: ok = encode_gb18030(out, c, false); break;
      case Codec::big5: ok = encode_big5(out, c); break;
      case Codec::euc_jp: ok = encode_euc_jp(out, c); break;
      case Codec::shift_jis: ok = encode_shift_jis(out, c); break;
      case Codec::euc_kr: ok = encode_euc_kr(out, c); break;
      case Codec::iso_2022_jp: break;
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

}  // namespace text_encoding::multi_byte

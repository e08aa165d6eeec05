// libFuzzer target for tools::read_only_check. Beside "no crash", for every text the check accepts:
//  - the answer is accepted again, and is then a fixed point (the one trailing ";" that the check leaves in place
//    for "select 1;;" goes on the second pass, and nothing changes after that);
//  - the input and the answer each hold exactly one statement under the splitter below, written apart from the check:
//    it knows '…' and "…" runs, q-quoted literals (q'[…]', nq'…'), -- and /* */ comments, ";" and lines holding only
//    "/".
// The splitter reads code points, so these properties are checked on valid UTF-8 only (tool arguments come from
// JSON text, which is always valid UTF-8); other bytes are still fed to the check for crashes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_server/tools/tools.hpp"

namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Strict UTF-8: nullopt-like {0, 0} for an ill-formed sequence.
Decoded decode(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  else return {0, 0};
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (d.len == 0) return false;
    i += d.len;
  }
  return true;
}

// The code points of White_Space in the Unicode character database.
bool white(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool word(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '#' || c >= 0x80;
}

char32_t closer(char32_t open) {
  switch (open) {
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    case '(': return ')';
    default: return open;
  }
}

// Statements of the text: pieces ended by ";" or by a line that holds only "/" (once comments are taken out, as
// a block comment counts as a blank and a line comment as the end of its line), with anything but white space and
// comments in them.
std::size_t count_statements(std::string_view s) {
  std::vector<Decoded> cps;
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    cps.push_back(d);
    i += d.len;
  }
  const std::size_t n = cps.size();
  auto at = [&](std::size_t k) -> char32_t { return k < n ? cps[k].cp : 0; };

  std::size_t statements = 0;
  bool piece_has_text = false;      // the current statement holds something
  bool line_has_slash = false;      // the current line holds "/" ...
  bool line_has_other = false;      // ... and nothing else but white space and comments
  bool line_slash_is_only = true;   // the current statement's text so far is that slash (for the line check)
  auto end_piece = [&] {
    if (piece_has_text) ++statements;
    piece_has_text = false;
  };
  auto end_line = [&] {
    if (line_has_slash && !line_has_other) {
      // The slash line itself is the separator, not text of a statement.
      if (line_slash_is_only) piece_has_text = false;
      end_piece();
    }
    line_has_slash = line_has_other = false;
  };
  auto text = [&](bool is_slash) {
    if (is_slash && !line_has_slash && !line_has_other) {
      line_has_slash = true;
      line_slash_is_only = !piece_has_text;
    } else {
      line_has_other = true;
    }
    piece_has_text = true;
  };

  std::size_t k = 0;
  char32_t prev = 0;  // the code point before k in the text as written (comments included)
  while (k < n) {
    char32_t c = at(k);
    if (c == '-' && at(k + 1) == '-') {
      while (k < n && at(k) != '\n') ++k;
      if (k < n) {
        end_line();
        ++k;
      }
      prev = '\n';
      continue;
    }
    if (c == '/' && at(k + 1) == '*') {
      k += 2;
      while (k < n && !(at(k) == '*' && at(k + 1) == '/')) ++k;
      k = k < n ? k + 2 : n;
      prev = ' ';
      continue;
    }
    // q'<d>...<d>' and nq'...'
    std::size_t q = k;
    if ((c == 'n' || c == 'N') && (at(k + 1) == 'q' || at(k + 1) == 'Q')) q = k + 1;
    if ((at(q) == 'q' || at(q) == 'Q') && !word(prev) && at(q + 1) == '\'' && q + 2 < n && at(q + 2) != ' ' &&
        at(q + 2) != '\t' && at(q + 2) != '\n' && at(q + 2) != '\r') {
      char32_t close = closer(at(q + 2));
      k = q + 3;
      while (k < n && !(at(k) == close && at(k + 1) == '\'')) ++k;
      k = k < n ? k + 2 : n;
      text(false);
      prev = '\'';
      continue;
    }
    if (c == '\'' || c == '"') {
      ++k;
      while (k < n && at(k) != c) {
        if (at(k) == '\n') {
          // A line break inside a literal still ends the line, but the line has text.
          line_has_other = true;
          end_line();
          line_has_other = true;
        }
        ++k;
      }
      k = k < n ? k + 1 : n;
      text(false);
      prev = c;
      continue;
    }
    if (c == ';') {
      line_has_other = true;
      end_piece();
    } else if (c == '\n') {
      end_line();
    } else if (!white(c)) {
      text(c == '/');
    }
    prev = c;
    ++k;
  }
  end_line();
  end_piece();
  return statements;
}

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "read_only_check: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size() < 2000 ? input.size() : 2000), input.data());
  std::abort();
}

}  // namespace

// The splitter is checked on known texts before any fuzzing, so that a fault of its own cannot hide one of the check.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"select 1", 1},
      {"  ;  ; ", 0},
      {"select 1; select 2", 2},
      {"select 1;;", 1},
      {"select 1\n/\nselect 2", 2},
      {"select 1\n  /  \n", 1},
      {"select 4\n/2 from dual", 1},
      {"select 1 /* a\n*/ /\nselect 2", 1},
      {"select 1\n/ -- done\nselect 2", 2},
      {"select q'[;\n/\n]' from dual", 1},
      {"select nq'{;}' from dual; x", 2},
      {"select aq'x;' from dual", 1},
      {"select '--' ; x", 2},
      {"select 1 -- ;\n from dual", 1},
      {"select 1 /* ; */ from dual", 1},
      {"select 'a;\n/\n", 1},
  };
  for (const auto& [text, expected] : cases)
    if (count_statements(text) != expected) fail("the splitter miscounts a known text", text);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = tools::read_only_check(input);
  if (!first || !valid_utf8(input)) return 0;

  auto second = tools::read_only_check(*first);
  if (!second) fail("the cleaned text is refused on a second pass", input);
  if (*second != *first) {
    if (!first->ends_with(';')) fail("the cleaned text changes on a second pass", input);
    auto third = tools::read_only_check(*second);
    if (!third || *third != *second) fail("no fixed point after the trailing semicolon", input);
  }
  if (count_statements(input) != 1) fail("accepted text is not exactly one statement", input);
  if (count_statements(*first) != 1) fail("cleaned text is not exactly one statement", input);
  return 0;
}

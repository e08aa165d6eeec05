#include "common/text.hpp"
#include "mcp_server/tools/tools.hpp"

namespace tools {

namespace {

bool ident_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '#' || u >= 0x80;
}

std::size_t utf8_length(char lead) {
  auto c = static_cast<unsigned char>(lead);
  return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
}

// When a literal or quoted name starts at i: the index just after it (the text's end when it is never closed).
// Besides '...' and "...", Oracle's q-quoted literals q'<d>...<d>' and nq'...' are lexed whole, so that quotes,
// semicolons and comment marks inside them are not taken for anything else.
std::optional<std::size_t> literal_end(std::string_view s, std::size_t i) {
  char c = s[i];
  if (c == '\'' || c == '"') {
    auto close = s.find(c, i + 1);
    return close == std::string_view::npos ? s.size() : close + 1;
  }
  if (i > 0 && ident_byte(s[i - 1])) return std::nullopt;
  std::size_t q = i;
  if ((c == 'n' || c == 'N') && i + 1 < s.size() && (s[i + 1] == 'q' || s[i + 1] == 'Q')) q = i + 1;
  else if (c != 'q' && c != 'Q') return std::nullopt;
  if (q + 2 >= s.size() || s[q + 1] != '\'') return std::nullopt;
  std::size_t d = q + 2;
  char dc = s[d];
  if (dc == ' ' || dc == '\t' || dc == '\n' || dc == '\r') return std::nullopt;
  std::size_t dlen = utf8_length(dc);
  if (d + dlen > s.size()) return std::nullopt;
  std::string closing;
  switch (dc) {
    case '[': closing = "]"; break;
    case '{': closing = "}"; break;
    case '<': closing = ">"; break;
    case '(': closing = ")"; break;
    default: closing = std::string(s.substr(d, dlen));
  }
  closing += '\'';
  auto close = s.find(closing, d + dlen);
  return close == std::string_view::npos ? s.size() : close + closing.size();
}

std::string strip_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto end = literal_end(s, i)) {
      out.append(s.substr(i, *end - i));
      i = *end;
      continue;
    }
    char c = s[i];
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      auto nl = s.find('\n', i + 2);
      if (nl == std::string_view::npos) {
        i = s.size();
      } else {
        out.push_back('\n');
        i = nl + 1;
      }
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      auto close = s.find("*/", i + 2);
      out.push_back(' ');
      i = close == std::string_view::npos ? s.size() : close + 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Unicode white space, by the same table as text::trim.
  std::size_t n = utf8_length(s[i]);
  if (i + n > s.size()) n = 1;
  auto piece = s.substr(i, n);
  len = n;
  return !piece.empty() && text::trim(piece).empty();
}

bool only_space(std::string_view s) { return text::trim(s).empty(); }

// A line holding only "/" (outside literals) ends a statement in Oracle's tools and starts the next. Semicolons
// after the "/" don't hide it: the check strips one final ";", so "/;" would become such a line on a second pass.
bool has_slash_line(std::string_view s) {
  std::size_t i = 0;
  std::size_t line_start = 0;
  auto check_line = [&](std::size_t from, std::size_t to) {
    auto line = text::trim(s.substr(from, to - from));
    while (line.size() > 1 && line.back() == ';') line = text::trim(line.substr(0, line.size() - 1));
    return line == "/";
  };
  while (i < s.size()) {
    if (auto end = literal_end(s, i)) {
      i = *end;
      continue;
    }
    if (s[i] == '\n') {
      if (check_line(line_start, i)) return true;
      line_start = i + 1;
    }
    ++i;
  }
  return check_line(line_start, s.size());
}

bool is_for_update(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::string previous;
  while (i < s.size()) {
    if (auto end = literal_end(s, i)) {
      previous.clear();
      i = *end;
      continue;
    }
    if (ident_byte(s[i])) {
      std::size_t j = i;
      while (j < s.size() && ident_byte(s[j])) ++j;
      auto word = text::upper_ascii(s.substr(i, j - i));
      if (previous == "FOR" && word == "UPDATE") return true;
      previous = std::move(word);
      i = j;
      continue;
    }
    std::size_t len = 1;
    if (!is_space_at(s, i, len)) previous.clear();
    i += len;
  }
  return false;
}

// Whether the text, whose last character is not a quote, ends inside a quoted run that is never closed.
bool ends_in_open_literal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto end = literal_end(s, i)) {
      if (*end == s.size()) return true;
      i = *end;
      continue;
    }
    ++i;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> read_only_check(std::string_view sql) {
  const std::string empty = "the SQL is empty";
  std::string cleaned = strip_comments(sql);
  std::string text(text::trim(cleaned));
  if (text.empty()) return std::unexpected(empty);
  // A semicolon inside a literal that is never closed is part of that literal, not the statement's end.
  if (text.back() == ';' && !ends_in_open_literal(text)) {
    text.pop_back();
    text = std::string(text::trim(text));
    if (text.empty()) return std::unexpected(empty);
  }
  for (std::string_view entity : {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;"})
    if (text.find(entity) != std::string::npos)
      return std::unexpected("the SQL contains the HTML/XML entity `" + std::string(entity) +
                             "`; write the character itself (<, >, &, quotes) — the SQL is sent as-is, not as markup");
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto end = literal_end(text, i)) {
      i = *end;
      continue;
    }
    if (text[i] == ';') {
      if (!only_space(std::string_view(text).substr(i + 1)))
        return std::unexpected("only one statement per call — remove the extra `;`");
      break;
    }
    ++i;
  }
  if (has_slash_line(text)) return std::unexpected("only one statement per call — remove the `/` line");

  // The first piece between white space and '('; pieces of closing parentheses alone hold no word.
  std::string first;
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t len = 1;
    if (text[p] == '(' || is_space_at(text, p, len)) {
      if (!first.empty() && first.find_first_not_of(')') != std::string::npos) break;
      first.clear();
      p += len;
      continue;
    }
    first.push_back(text[p]);
    ++p;
  }
  if (first.find_first_not_of(')') == std::string::npos) first.clear();
  if (first.empty()) return std::unexpected(empty);
  first = text::upper_ascii(first);
  if (first != "SELECT" && first != "WITH")
    return std::unexpected("only SELECT (or WITH … SELECT) statements are allowed; this one starts with " + first);
  if (is_for_update(text)) return std::unexpected("SELECT … FOR UPDATE locks rows; only plain queries are allowed");
  return text;
}

}  // namespace tools

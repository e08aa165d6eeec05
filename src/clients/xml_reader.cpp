/*
 * Reads XML in two ways: into a pugixml tree, or in one pass without a tree. parse and
 * parse_in_place both end in checked, which turns a parse failure, a document type or a missing
 * root into an error string; find_first and the text helpers then work on the tree. PlainReader
 * keeps an offset, at_, and a stack of open names: next looks at the bytes there and hands tags
 * and text to read_start, read_end or read_text, which move at_ past what they accept. A failure
 * is final for that reader.
 */
#include "clients/xml_reader.hpp"

#include <cstring>

#include "common/text.hpp"

namespace xml_reader {

namespace {
bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// Comments and processing instructions are kept as nodes: a value is only text that comes first.
constexpr unsigned kFlags =
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_comments | pugi::parse_pi;

// The document type is found as a top-level node only because kFlags holds parse_doctype; without
// that flag pugixml would skip the declaration and leave nothing to refuse.
std::expected<void, std::string> checked(const pugi::xml_document& doc, const pugi::xml_parse_result& res) {
  if (!res) return std::unexpected(std::string(res.description()) + " at offset " + std::to_string(res.offset));
  for (auto child : doc.children()) {
    if (child.type() == pugi::node_doctype) return std::unexpected("document type declarations are not allowed");
  }
  if (!doc.document_element()) return std::unexpected("no root element");
  return {};
}

}  // namespace

std::expected<void, std::string> parse(pugi::xml_document& doc, std::string_view text) {
  // Naming UTF-8 keeps pugixml from guessing the encoding from the first bytes or the declaration.
  return checked(doc, doc.load_buffer(text.data(), text.size(), kFlags, pugi::encoding_utf8));
}

std::expected<void, std::string> parse_in_place(pugi::xml_document& doc, std::string& buffer) {
  // Pugixml writes into the buffer while parsing, ending names and values with NULs and replacing
  // references, so the string no longer holds the original text and must not be resized while the
  // document is in use.
  return checked(doc, doc.load_buffer_inplace(buffer.data(), buffer.size(), kFlags | pugi::parse_embed_pcdata,
                                              pugi::encoding_utf8));
}

std::string_view local_name(const pugi::xml_node& node) { return local_name(std::string_view(node.name())); }

std::string_view local_name(std::string_view name) {
  // Cuts at the first colon: "a:b" gives "b", "b" stays whole and "a:b:c" gives "b:c".
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node find_first(const pugi::xml_node& root, std::string_view name, std::string_view other) {
  // Iterative pre-order walk: answers can nest deeply and be large.
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element) {
      auto ln = local_name(n);
      if (ln == name || (!other.empty() && ln == other)) return n;
    }
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling() && n != root) n = n.parent();
    // The climb stops at the root, so a search from an inner element never strays into the
    // siblings after it. The root itself is not tested for a match.
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  return {};
}

std::optional<std::string> first_child_text(const pugi::xml_node& node) {
  std::string out;
  if (!append_first_child_text(node, out)) return std::nullopt;
  return out;
}

bool append_first_child_text(const pugi::xml_node& node, std::string& out) {
  auto c = node.first_child();
  if (node.type() == pugi::node_element && *node.value()) {
    out += node.value();  // the leading text, kept in the element itself (parse_in_place)
  } else {
    if (!c || !is_text(c)) return false;
    out += c.value();
    c = c.next_sibling();
  }
  // Stops at the first node that is not text: "a<!-- c -->b" gives "a". After embedded text c is
  // still the first child, so a CDATA section following that text is joined here too.
  for (; c && is_text(c); c = c.next_sibling()) out += c.value();
  return true;
}

// ---- one pass over a plain document ----

namespace {

// The parser's own classes of bytes: white space, the bytes a name may start with, the bytes it may hold.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_start(char c) {
  // char may be signed; without the cast a byte from 0x80 up would be negative and fail the first
  // test.
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':';
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

PlainReader::PlainReader(std::string_view text) : in_(text) {
  // A NUL byte ends the parser's reading early; a byte order mark is skipped by it.
  if (std::memchr(text.data(), 0, text.size()) != nullptr || text.starts_with("\xEF\xBB\xBF")) failed_ = true;
}

// Setting failed_ makes each later next() answer unread as well, so reading never resumes from a
// place left halfway.
PlainReader::Event PlainReader::unread() {
  failed_ = true;
  return Event::unread;
}

PlainReader::Event PlainReader::next() {
  if (failed_) return Event::unread;
  // The second half of "<a/>": read_start has already pushed the name and moved at_ past the tag,
  // so the end is given without reading a byte.
  if (empty_element_) {
    empty_element_ = false;
    name_ = open_.back();
    open_.pop_back();
    root_ended_ = open_.empty();
    return Event::end;
  }
  const std::size_t n = in_.size();
  for (;;) {
    // A good end needs a root that was opened and closed, so an empty text or one holding only
    // comments gives unread.
    if (at_ >= n) return open_.empty() && root_ended_ ? Event::done : unread();
    if (in_[at_] != '<') {
      // White space between elements comes out as text too, in step with parse_ws_pcdata in
      // kFlags.
      if (!open_.empty()) return read_text();
      while (at_ < n && is_space(in_[at_])) ++at_;  // beside the root: white space only
      if (at_ < n && in_[at_] != '<') return unread();
      continue;
    }
    if (at_ + 1 >= n) return unread();
    const char c = in_[at_ + 1];
    if (c == '/') return read_end();
    if (c == '!') {
      if (in_.substr(at_).starts_with("<!--")) {
        // The search starts after the four opening bytes, so the dashes of "<!-->" cannot also
        // serve as its close.
        auto end = in_.find("-->", at_ + 4);
        if (end == std::string_view::npos) return unread();
        at_ = end + 3;
        // Beside the root a comment gives no event; inside an element it does, because it divides
        // the text around it.
        if (open_.empty()) continue;
        return Event::other;
      }
      if (in_.substr(at_).starts_with("<![CDATA[") && !open_.empty()) {
        auto end = in_.find("]]>", at_ + 9);
        if (end == std::string_view::npos) return unread();
        std::string_view raw = in_.substr(at_ + 9, end - at_ - 9);
        at_ = end + 3;
        // References mean nothing in CDATA: "&lt;" stays as written and only line ends change.
        if (!decode(raw, false)) return unread();
        return Event::text;
      }
      return unread();
    }
    if (c == '?') {
      // The declaration, first in the text, is skipped as the parser skips it.
      if (at_ == 0 && in_.starts_with("<?xml") && n > 5 && is_space(in_[5])) {
        // White space after "<?xml" tells the declaration from an instruction such as
        // "<?xml-stylesheet", which gives unread.
        auto end = in_.find("?>", 5);
        if (end == std::string_view::npos) return unread();
        at_ = end + 2;
        continue;
      }
      return unread();
    }
    if (!is_name_start(c) || root_ended_) return unread();
    return read_start();
  }
}

PlainReader::Event PlainReader::read_text() {
  const void* lt = std::memchr(in_.data() + at_, '<', in_.size() - at_);
  if (lt == nullptr) return unread();  // an element left open
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lt) - in_.data());
  std::string_view raw = in_.substr(at_, end - at_);
  at_ = end;
  if (!decode(raw, true)) return unread();
  return Event::text;
}

// The text as the parser stores it: "\r\n" and a lone "\r" become "\n"; with `references`, each of the five named
// references and each numeric one becomes its character. Any other '&' is a form this reader leaves alone.
bool PlainReader::decode(std::string_view raw, bool references) {
  std::size_t i = 0;
  const std::size_t n = raw.size();
  while (i < n && raw[i] != '\r' && !(references && raw[i] == '&')) ++i;
  // With nothing to replace, text_ points straight into the input and no copy is made.
  if (i == n) {
    text_ = raw;
    return true;
  }
  scratch_.assign(raw.substr(0, i));
  while (i < n) {
    const char c = raw[i];
    if (c == '\r') {
      // A "\r" before "\n" is dropped and the next round copies the "\n", so "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 >= n || raw[i + 1] != '\n') scratch_.push_back('\n');
      ++i;
      continue;
    }
    if (c != '&' || !references) {
      scratch_.push_back(c);
      ++i;
      continue;
    }
    std::string_view rest = raw.substr(i);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
    bool named = false;
    for (const auto& [entity, ch] : kNamed) {
      if (rest.starts_with(entity)) {
        scratch_.push_back(ch);
        i += entity.size();
        named = true;
        break;
      }
    }
    if (named) continue;
    if (!rest.starts_with("&#")) return false;
    // Only a small x marks hexadecimal; in "&#X41;" the X fails as a decimal digit.
    const bool hex = rest.size() > 2 && rest[2] == 'x';
    std::size_t k = hex ? 3 : 2;
    const std::size_t digits_at = k;
    char32_t value = 0;
    // For "&#x41;" k runs from 3 to 5, value becomes 4 and then 4 * 16 + 1 = 65, and i moves on by
    // 6, past the semicolon.
    for (; k < rest.size() && rest[k] != ';'; ++k) {
      int d = hex ? text::hex_digit(rest[k]) : (rest[k] >= '0' && rest[k] <= '9' ? rest[k] - '0' : -1);
      if (d < 0) return false;
      value = value * (hex ? 16 : 10) + static_cast<char32_t>(d);
      // Tested after each digit, so value is small enough before the next multiplication that a
      // long run of digits cannot wrap it.
      if (value > 0x10FFFF) return false;
    }
    // Refuses "&#;", which has no digits, and a reference with no semicolon before the piece ends.
    if (k == digits_at || k >= rest.size()) return false;
    // NUL would end the parser's copy of the text; a surrogate it would write as three bytes.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return false;
    text::append_utf8(scratch_, value);
    i += k + 1;
  }
  text_ = scratch_;
  return true;
}

PlainReader::Event PlainReader::read_start() {
  const std::size_t n = in_.size();
  const std::size_t name_at = at_ + 1;
  std::size_t i = name_at;
  while (i < n && is_name_char(in_[i])) ++i;
  const std::string_view name = in_.substr(name_at, i - name_at);
  // Called only once the whole tag is accepted, so a fault among the attributes leaves the name,
  // the stack and at_ unchanged. Attributes are checked for form but not reported.
  auto opened = [&](std::size_t past, bool empty) {
    open_.push_back(name);
    name_ = name;
    name_at_ = name_at;
    empty_element_ = empty;
    at_ = past;
    return Event::start;
  };
  if (i >= n) return unread();
  if (in_[i] == '>') return opened(i + 1, false);
  if (in_[i] == '/') return i + 1 < n && in_[i + 1] == '>' ? opened(i + 2, true) : unread();
  if (!is_space(in_[i])) return unread();
  for (;;) {
    while (i < n && is_space(in_[i])) ++i;
    if (i >= n) return unread();
    if (in_[i] == '>') return opened(i + 1, false);
    if (in_[i] == '/') return i + 1 < n && in_[i + 1] == '>' ? opened(i + 2, true) : unread();
    if (!is_name_start(in_[i])) return unread();
    while (i < n && is_name_char(in_[i])) ++i;
    while (i < n && is_space(in_[i])) ++i;
    if (i >= n || in_[i] != '=') return unread();
    ++i;
    while (i < n && is_space(in_[i])) ++i;
    if (i >= n || (in_[i] != '"' && in_[i] != '\'')) return unread();
    // The close must be the same quote as the opening one, so a value may hold the other quote or
    // a '>'.
    const auto close = in_.find(in_[i], i + 1);
    if (close == std::string_view::npos) return unread();
    i = close + 1;
    // The parser wants something other than a name right after a value.
    if (i < n && is_name_start(in_[i])) return unread();
  }
}

PlainReader::Event PlainReader::read_end() {
  const std::size_t n = in_.size();
  std::size_t i = at_ + 2;
  while (i < n && is_name_char(in_[i])) ++i;
  const std::string_view name = in_.substr(at_ + 2, i - at_ - 2);
  // Only the innermost open element may end, by its full name with prefix, so "<a><b></a>" stops
  // here. The empty test comes first because back() needs an element.
  if (open_.empty() || open_.back() != name) return unread();
  while (i < n && is_space(in_[i])) ++i;
  if (i >= n || in_[i] != '>') return unread();
  at_ = i + 1;
  name_ = name;
  open_.pop_back();
  // Once this is true, next() accepts only white space and comments up to the end of the text.
  root_ended_ = open_.empty();
  return Event::end;
}

}  // namespace xml_reader

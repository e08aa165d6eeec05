// pugixml with the reading rules every report-service answer is read by: document type declarations refused,
// white-space text kept, names compared by their local part.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace xml_reader {

// Parses the text (the document keeps its own copy). The error is the reader's reason.
std::expected<void, std::string> parse(pugi::xml_document& doc, std::string_view text);

// The same, parsing inside the caller's buffer, which must outlive the document (no copy of a large answer). An
// element's leading text is kept in the element itself rather than in a child node (half the nodes of a row set);
// first_child_text reads it either way.
std::expected<void, std::string> parse_in_place(pugi::xml_document& doc, std::string& buffer);

// The part of a qualified name after its prefix.
std::string_view local_name(const pugi::xml_node& node);
std::string_view local_name(std::string_view name);

// The first element in document order whose local name is one of the names; empty node when none.
pugi::xml_node find_first(const pugi::xml_node& root, std::string_view name, std::string_view other = {});

// The text of the node's first child when that child is text (adjacent text and CDATA pieces joined), the text
// kept in the element itself included.
std::optional<std::string> first_child_text(const pugi::xml_node& node);
// The same text appended to `out`; false (and nothing appended) when there is none.
bool append_first_child_text(const pugi::xml_node& node, std::string& out);

// One pass over a document in the plain form answers take, without a tree: an XML declaration first, one root
// element with attributes, text with the five named and the numeric character references, CDATA sections, comments.
// It reads what parse() reads from the same text. Any other form (document type, processing instruction, another
// reference, byte order mark, NUL byte, text or a second element beside the root) and any error end it with
// `unread`: the caller then reads the text with parse(), which also gives the error.
class PlainReader {
 public:
  enum class Event {
    start,  // an element begins (an empty one gives start then end)
    end,    // the element last begun and not ended ends
    text,   // a piece of text or CDATA inside an element
    other,  // a comment inside an element
    done,   // the document ended well
    unread,
  };
  // The text must outlive the reader.
  explicit PlainReader(std::string_view text);
  Event next();
  // start and end: the element's qualified name; start: where that name stands in the text.
  std::string_view name() const { return name_; }
  std::size_t name_at() const { return name_at_; }
  // text: the piece with its references replaced and its line ends made "\n"; valid until the next call.
  std::string_view text() const { return text_; }
  // Elements open: after start, the new one counted; after end, the ended one not.
  std::size_t depth() const { return open_.size(); }

 private:
  Event unread();
  Event read_text();
  Event read_start();
  Event read_end();
  bool decode(std::string_view raw, bool references);

  std::string_view in_;
  std::size_t at_ = 0;
  std::vector<std::string_view> open_;
  bool root_ended_ = false;
  bool empty_element_ = false;  // the start just given was <name/>: its end comes next
  bool failed_ = false;
  std::string_view name_;
  std::size_t name_at_ = 0;
  std::string_view text_;
  std::string scratch_;
};

}  // namespace xml_reader

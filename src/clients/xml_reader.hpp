// pugixml with the reading rules every report-service answer is read by: document type declarations refused,
// white-space text kept, names compared by their local part.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// The first element in document order whose local name is one of the names; empty node when none.
pugi::xml_node find_first(const pugi::xml_node& root, std::string_view name, std::string_view other = {});

// The text of the node's first child when that child is text (adjacent text and CDATA pieces joined), the text
// kept in the element itself included.
std::optional<std::string> first_child_text(const pugi::xml_node& node);
// The same text appended to `out`; false (and nothing appended) when there is none.
bool append_first_child_text(const pugi::xml_node& node, std::string& out);

}  // namespace xml_reader

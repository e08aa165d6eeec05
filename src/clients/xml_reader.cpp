#include "clients/xml_reader.hpp"

#include <cstring>

namespace xml_reader {

namespace {
bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// Comments and processing instructions are kept as nodes: a value is only text that comes first.
constexpr unsigned kFlags =
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_comments | pugi::parse_pi;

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
  return checked(doc, doc.load_buffer(text.data(), text.size(), kFlags, pugi::encoding_utf8));
}

std::expected<void, std::string> parse_in_place(pugi::xml_document& doc, std::string& buffer) {
  return checked(doc, doc.load_buffer_inplace(buffer.data(), buffer.size(), kFlags | pugi::parse_embed_pcdata,
                                              pugi::encoding_utf8));
}

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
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
  for (; c && is_text(c); c = c.next_sibling()) out += c.value();
  return true;
}

}  // namespace xml_reader

/*
 * Reads a report answer in one straight pass: find the reportBytes element, decode its base64
 * text, check the UTF-8, parse the XML, then collect columns and rows. Each stage returns its own
 * error text, and a later stage runs only when the earlier ones have succeeded. The parsed tree
 * lies inside the decoded buffer, so that buffer must stay alive and unmoved until the page is
 * built. Columns can still grow while rows are read, because a cell may name a column that was
 * never declared.
 */
#include "clients/fusion_reader_reference.hpp"

#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "clients/report_service.hpp"
#include "clients/xml_reader.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "records/column_names.hpp"

namespace fusion_reference {

namespace {

// Returns nothing for valid text, otherwise a message with the byte index where the bad sequence
// starts. The lead byte fixes the length and narrows the range of the second byte: after E0 and F0
// this rejects overlong forms, after ED surrogates, after F4 code points beyond 10FFFF. ED A0 80,
// for example, fails at its second byte and is reported as an invalid sequence of 1 bytes.
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only encode ASCII in two bytes. They end in the
    // last branch, together with stray continuation bytes and F5 upwards.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < len; ++k) {
      // Must come before the read of p[i + k], which would otherwise run past the end of a cut-off
      // sequence.
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += len;
  }
  return std::nullopt;
}

// Takes an optional sign and then digits to the very end. Empty text, a lone sign, any other
// character or a number outside 64 bits gives nothing.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN reads.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Division rounds toward zero, which makes this bound exact. With v at -922337203685477580, a
    // digit 8 passes and gives INT64_MIN, while 9 moves the bound to -922337203685477579 and is
    // refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

std::expected<void, std::string> parse_in_place_plain(pugi::xml_document& doc, std::string& buffer) {
  // Comments and processing instructions are kept as nodes because they have to break a run of
  // text. White-space-only text is kept so that a cell of two spaces is not read as empty. The
  // doctype is kept so that it can be found and refused below.
  constexpr unsigned flags =
      pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_comments | pugi::parse_pi;
  // The nodes point into the buffer and parsing rewrites it, so the caller may not change or free
  // it while the document is in use.
  auto res = doc.load_buffer_inplace(buffer.data(), buffer.size(), flags, pugi::encoding_utf8);
  if (!res) return std::unexpected(std::string(res.description()) + " at offset " + std::to_string(res.offset));
  for (auto child : doc.children())
    if (child.type() == pugi::node_doctype) return std::unexpected("document type declarations are not allowed");
  if (!doc.document_element()) return std::unexpected("no root element");
  return {};
}

// Null means that the element is empty or starts with something other than text. Adjacent text and
// CDATA nodes are joined up to the first node of another kind.
std::optional<std::string> first_child_text_plain(const pugi::xml_node& node) {
  auto c = node.first_child();
  if (!c || !is_text(c)) return std::nullopt;
  std::string out = c.value();
  for (c = c.next_sibling(); c && is_text(c); c = c.next_sibling()) out += c.value();
  return out;
}

}  // namespace

std::expected<PelloriaPage, std::string> parse_pelloria_response(std::string_view body) {
  // Two linear-time searches stand for the one pattern <(p:)?reportBytes ...>(.*?)</(p:)?reportBytes>.
  static const RE2 open_re("<(?:[^:>]+:)?reportBytes[^>]*>");
  static const RE2 close_re("</(?:[^:>]+:)?reportBytes>");
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece open_match, close_match;
  bool found = open_re.Match(input, 0, input.size(), RE2::UNANCHORED, &open_match, 1);
  std::size_t content_start = 0;
  if (found) {
    content_start = static_cast<std::size_t>(open_match.data() - body.data()) + open_match.size();
    // The search starts behind the opening tag and takes the first closing tag, which gives the
    // shortest content. An opening tag that is never closed counts as no reportBytes at all.
    found = close_re.Match(input, content_start, input.size(), RE2::UNANCHORED, &close_match, 1);
  }
  if (!found) {
    if (auto fault = report_service::extract_fault_text(body)) return std::unexpected(*fault);
    return std::unexpected("No reportBytes in response");
  }
  std::string_view captured =
      body.substr(content_start, static_cast<std::size_t>(close_match.data() - body.data()) - content_start);
  auto decoded = base64::decode(text::trim_ascii(captured));
  if (!decoded) return std::unexpected("Failed to decode reportBytes: " + decoded.error());
  if (auto bad = utf8_error(*decoded)) return std::unexpected("reportBytes was not UTF-8: " + *bad);

  pugi::xml_document doc;  // lives inside *decoded
  if (auto ok = parse_in_place_plain(doc, *decoded); !ok)
    return std::unexpected("Failed to parse report XML: " + ok.error());

  auto colset = xml_reader::find_first(doc, "__OSAASCOLSET__");
  if (!colset)
    return std::unexpected(fmt::format(
        "{} (no __OSAASCOLSET__ in the output) — the data model at this path is not Brindlewick's PelloriaDM.",
        "Report answered, but not in the Pelloria format"));

  PelloriaPage page;
  std::vector<std::string> originals;  // each column's name as the answer gives it
  for (auto col : colset.children()) {
    if (col.type() != pugi::node_element || xml_reader::local_name(col) != "COL") continue;
    // The first child of the given name decides. If it is blank or starts with a comment the
    // result is null, even when a later child of that name has text.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      for (auto c : col.children()) {
        if (c.type() != pugi::node_element || xml_reader::local_name(c) != name) continue;
        auto text = first_child_text_plain(c);
        if (!text) return std::nullopt;
        auto t = text::trim_ascii(*text);
        if (t.empty()) return std::nullopt;
        return std::string(t);
      }
      return std::nullopt;
    };
    auto name = value("NAME");
    if (!name) continue;
    auto type = value("TYPE");
    auto max_len = value("MAXLEN");
    page.columns.push_back(fusion_client::describe_column(*name, type ? parse_i64(*type) : std::nullopt, value("TYPENAME"),
                                           max_len ? parse_i64(*max_len) : std::nullopt));
    // Grows in step with page.columns, skipped columns included in neither. Cells are matched
    // against this list and the index found is used on the other, so the two must keep the same
    // length and order.
    originals.push_back(std::move(*name));
  }
  // Columns named alike get unique names, so no value hides another.
  query::ColumnNamer namer(originals);
  for (auto& c : page.columns) c.name = namer.add(c.name);

  auto rowset = xml_reader::find_first(doc, "__OSAASROWSET__");
  if (!rowset) return page;
  std::string decoded_name;
  std::vector<std::size_t> set_in_row;  // per column: 1 + the row index in which it last got a value
  std::size_t row_index = 0;
  for (auto row : rowset.children()) {
    if (row.type() != pugi::node_element || xml_reader::local_name(row) != "ROW") continue;
    // Counted before use, so the first row is 1 and the 0 in fresh entries of set_in_row matches
    // no row. This saves clearing the list for each row.
    ++row_index;
    Row out = Row::object();
    auto& fields = out.get_ref<Row::object_t&>();
    fields.reserve(originals.size());
    std::size_t next = 0;  // elements come in column order: a repeated name maps to the next column of that name
    for (auto cell : row.children()) {
      if (cell.type() != pugi::node_element) continue;
      std::string_view raw = xml_reader::local_name(cell);
      std::string_view name = raw;
      if (raw.find("_x") != std::string_view::npos) {
        decoded_name = fusion_client::decode_xml_name(raw);
        name = decoded_name;
      }
      std::size_t index = originals.size();
      // For columns ID, ID_1, ID, ID and two ID cells, the first cell takes index 0 and sets next
      // to 1, and the second then takes index 2.
      for (std::size_t j = next; j < originals.size(); ++j)
        if (originals[j] == name) {
          index = j;
          break;
        }
      if (index == originals.size()) {
        // Nothing of that name lies ahead, so the cell is out of order or one too many. It goes to
        // the last column of the name, where it may replace a value.
        for (std::size_t j = originals.size(); j-- > 0;)
          if (originals[j] == name) {
            index = j;
            break;
          }
      }
      // A name no column has becomes a new column at the end. The old size is already in index and
      // is exactly the new column's position. Rows read earlier simply lack the key.
      if (index == originals.size()) {
        page.columns.push_back(query::ColumnMeta::undescribed(namer.add(name)));
        originals.emplace_back(name);
      }
      next = index + 1;
      auto text = first_child_text_plain(cell);
      Row value = text ? Row(std::move(*text)) : Row(nullptr);
      // Has to follow the possible new column above, which may lie beyond the end of the list.
      if (set_in_row.size() < page.columns.size()) set_in_row.resize(page.columns.size(), 0);
      if (set_in_row[index] == row_index) {
        out[page.columns[index].name] = std::move(value);  // a later element of the same column wins
      } else {
        // Appending does not look for an existing key, so the check above is what keeps a key from
        // appearing twice in one row.
        set_in_row[index] = row_index;
        fields.emplace_back(page.columns[index].name, std::move(value));
      }
    }
    page.rows.push_back(std::move(out));
  }
  return page;
}

}  // namespace fusion_reference

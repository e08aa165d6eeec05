#pragma once

#include <expected>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace bwjson {

// One JSON document with only white space around it (a byte-order mark is not skipped). An object that names a
// key twice fails with "duplicate field `key`", one nested deeper than kMaxDepth with "nesting deeper than {}
// levels". Errors carry the line and column in the text. An escaped UTF-16 surrogate that is not part of a pair
// reads as U+FFFD.
std::expected<json, Error> parse_document(std::string_view text);

// The text with every escape of a lone UTF-16 surrogate ("\ud83d" without its partner) written as "\uFFFD", or
// nothing when it has none. Escapes are found wherever a backslash stands; the text need not be valid JSON.
std::optional<std::string> with_lone_surrogates_replaced(std::string_view text);

// The offset of the first bracket that opens a level deeper than `limit`, in a text that may not be JSON at all
// (strings are skipped); nothing when the nesting stays within it. Linear, no recursion.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit = kMaxDepth);

// " at line L column C" for the byte offset (both 1-based; the column counts bytes up to the offset).
std::string line_column(std::string_view text, std::size_t offset);

// In the text of a well-formed document: the offset just past the value at `path`, or past the deepest value of
// the path that exists.
std::size_t end_of_value(std::string_view text, const std::vector<Step>& path);

// The member `key` of the object that a text opens, read only as far as the text can be read, so a line that fails
// later still gives it: its value when it is a scalar that comes before the first fault (ill-formed UTF-8 read as
// U+FFFD); nothing otherwise.
std::optional<json> leading_member(std::string_view text, std::string_view key);

struct DuplicateKey {
  std::string key;
  std::size_t end;  // just past the repeated key
};
// The first key, in text order, that its object already has.
std::optional<DuplicateKey> first_duplicate_key(std::string_view text);

// A member whose value is neither an object, an array nor a string, where its value's text lies: in the document's
// top-level object (element 0) or in an object that is an element of its top-level array (the element's index).
struct ScalarMember {
  std::size_t element;
  std::size_t begin, end;
};
// Every such member named `key`, in text order. In a text that is not well formed the places are a guess.
std::vector<ScalarMember> top_scalar_members(std::string_view text, std::string_view key);

// Reads a record from a document parsed from `text`; a failure is followed by the line and column of the member
// that failed (for a missing member, the end of its object).
template <class T>
std::expected<T, Error> read_located(const json& doc, std::string_view text) {
  auto& t = trail();
  auto saved = std::move(t);
  t = Trail{true, {}, std::nullopt};
  auto r = read<T>(doc);
  auto failed = std::move(t.failed);
  t = std::move(saved);
  if (r) return r;
  return std::unexpected(r.error() + line_column(text, end_of_value(text, failed.value_or(std::vector<Step>{}))));
}

// Parse and read a record in one step.
template <class T>
std::expected<T, Error> parse_record(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(doc.error());
  return read_located<T>(*doc, text);
}

bool valid_utf8(std::string_view bytes);

}  // namespace bwjson

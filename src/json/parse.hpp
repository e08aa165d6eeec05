#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace bwjson {

// One JSON document; only white space may follow it. An object that names a key twice fails with
// "duplicate field `key`". Errors carry the reader's line and column where it has them.
std::expected<json, Error> parse_document(std::string_view text);

// Parse and read a record in one step.
template <class T>
std::expected<T, Error> parse_record(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(doc.error());
  return read<T>(*doc);
}

bool valid_utf8(std::string_view bytes);

}  // namespace bwjson

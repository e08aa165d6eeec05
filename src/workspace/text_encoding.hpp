// Text files in their own encoding, by the WHATWG Encoding Standard: decode bytes (UTF-8, UTF-16 with a
// byte-order mark, the charset detector's guess when it round-trips, else windows-1252) and encode text back.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/codec.hpp"

namespace text_encoding {

// A text read from bytes, with the name of the encoding to save it in.
struct Decoded {
  std::string text;  // UTF-8
  std::string encoding;
  // What the file was when it was read (fs_browser::stamp_at), for the save that writes it back; none for bytes
  // that came from no file.
  std::optional<std::string> stamp;
};

struct UnknownLabel {
  std::string label;  // the name as given
};
struct Unmappable {
  std::string encoding;  // canonical name
  char32_t character;    // the first character the encoding cannot represent, or U+FFFD
};
using EncodeError = std::variant<UnknownLabel, Unmappable>;

Decoded decode(std::string_view bytes);
// The same, taking the bytes over: UTF-8 text keeps them without a copy.
Decoded decode_owned(std::string&& bytes);
std::expected<std::string, EncodeError> encode(std::string_view text, std::string_view name);

// The text when decoding with `encoding` (a label) and encoding the result again give back exactly the bytes.
std::optional<std::string> lossless(std::string_view bytes, std::string_view encoding);

// The canonical name of the encoding that a label names (ASCII case-insensitive, surrounding white space
// ignored), if any.
std::optional<std::string> canonical_name(std::string_view label);

// The charset detector's guess as a canonical WHATWG name, if it names one.
std::optional<std::string> detect(std::string_view bytes);

}  // namespace text_encoding

template <>
struct bwjson::Codec<text_encoding::Decoded> {
  using R = text_encoding::Decoded;
  static constexpr std::string_view name = "Decoded";
  static constexpr auto fields =
      std::tuple{required("text", &R::text), required("encoding", &R::encoding), field("stamp", &R::stamp)};
};

// The WHATWG multi-byte encodings (Chinese, Japanese, Korean): their decoders and encoders over the WHATWG
// indexes kept in src/workspace/encodings/multi-byte/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text_encoding::multi_byte {

enum class Codec { gbk, gb18030, big5, euc_jp, iso_2022_jp, shift_jis, euc_kr };

// The decoder without replacement: UTF-8 text, or nothing on malformed input.
std::optional<std::string> decode(std::string_view bytes, Codec codec);

// The encoder of UTF-8 text: the bytes, or nothing when some character is unmappable.
std::optional<std::string> encode(std::string_view text, Codec codec);

}  // namespace text_encoding::multi_byte

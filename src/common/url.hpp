// Percent-encoding and -decoding of URL parts.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/grammar/lut_chars.hpp>

namespace url {

// Every byte outside `keep` as "%XX" with upper-case hex digits. `keep` never holds "%".
std::string encode(std::string_view text, const boost::urls::grammar::lut_chars& keep);

// A path segment: letters, digits and "-._~" kept.
std::string encode_segment(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, a blank as "+".
std::string form_encode(std::string_view text);

// As encode(), but a "%" that already starts an escape (two hex digits follow) is kept.
std::string encode_keeping_escapes(std::string_view text, const boost::urls::grammar::lut_chars& keep);

// %XX escapes decoded; with `plus` a "+" stands for a blank. A broken escape is kept as it stands.
std::string percent_decode(std::string_view text, bool plus);

}  // namespace url

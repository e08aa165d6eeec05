/*
 * Wraps Boost.URL's encoder with fixed sets of kept characters for path segments and form fields,
 * and adds two passes of its own for escapes, one that keeps those already in the text and one
 * that decodes them.
 */
#include "common/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace url {

namespace urls = boost::urls;

namespace {

// The blank is not in this set, so space_as_plus decides its form, and a literal "+" comes out as
// "%2B" and cannot be taken for one.
constexpr urls::grammar::lut_chars kFormChars = urls::unreserved_chars - '~' + '*';

}  // namespace

std::string encode(std::string_view text, const urls::grammar::lut_chars& keep) { return urls::encode(text, keep); }

std::string encode_segment(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

std::string form_encode(std::string_view text) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(text, kFormChars, opts);
}

// Boost.URL's encode escapes every "%", so the runs between kept escapes go to it one by one.
std::string encode_keeping_escapes(std::string_view text, const urls::grammar::lut_chars& keep) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In "a b%20c" the escape at index 3 sends "a b" to the encoder, then "%" is appended bare and
    // the next run starts at "20c".
    if (text[i] != '%' || !(i + 2 < text.size() && urls::grammar::hexdig_chars(text[i + 1]) &&
                            urls::grammar::hexdig_chars(text[i + 2])))
      continue;
    urls::encode(text.substr(from, i - from), keep, {}, urls::string_token::append_to(out));
    out += '%';
    from = i + 1;
  }
  urls::encode(text.substr(from), keep, {}, urls::string_token::append_to(out));
  return out;
}

// By hand: Boost.URL's decoders refuse a broken escape, which this one keeps as it stands.
std::string percent_decode(std::string_view text, bool plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = urls::grammar::hexdig_value(text[i + 1]), lo = urls::grammar::hexdig_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2B" gives 2 * 16 + 11 = 43, a "+" that stays one even with `plus`, since this branch
        // skips the blank rule below.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace url

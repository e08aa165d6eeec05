/*
 * Reduces an address to its scheme, host and non-default port, spelled much as a browser would.
 * parse_web_url finds the scheme by hand, because normalise needs to know whether it is in the
 * special table before Boost.URL can parse the text. The host is then written according to its
 * kind, with names under special schemes going through IDNA. A step that refuses its input makes
 * the whole result empty, so callers get no partly filled value.
 */
#include "connections/url.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <unicode/idna.h>

#include "common/text.hpp"

namespace connections {

namespace {

struct Special {
  std::string_view scheme;
  int default_port;  // -1: none
};
// The -1 equals no parsed port, so a port given with "file" is kept.
constexpr std::array<Special, 6> kSpecial{{{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21},
                                           {"file", -1}}};

const Special* special(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The scheme, lower-cased, when the text starts with one.
std::optional<std::string> scheme_of(std::string_view t) {
  auto colon = t.find(':');
  // Text without a colon, or starting with one, has no scheme.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string s;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = t[i];
    // Digits, "+", "-" and "." are accepted only after the first character: "h2:" passes, "2h:"
    // does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                              c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    s += lower_ascii(c);
  }
  return s;
}

// Brings browser-accepted spellings into the strict grammar the parser reads: tabs and line breaks dropped,
// backslashes as slashes and the slashes after the scheme supplied for the web schemes, and characters the
// grammar refuses percent-encoded.
std::string normalise(std::string_view in, bool is_special) {
  std::string t;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') t += c;
  if (is_special) {
    // Relies on scheme_of having found a colon; without one, the positions below would be
    // meaningless.
    auto colon = t.find(':');
    std::size_t rest = colon + 1;
    std::size_t q = t.find_first_of("?#", rest);
    // Stops at the query or fragment; a backslash after that point stays and is encoded as %5C
    // below.
    for (std::size_t i = rest; i < std::min(q, t.size()); ++i)
      if (t[i] == '\\') t[i] = '/';
    if (t.compare(0, colon, "file") != 0) {
      std::size_t slashes = rest;
      while (slashes < t.size() && t[slashes] == '/') ++slashes;
      t = t.substr(0, rest) + "//" + t.substr(slashes);
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    // A "%" is kept only before two hex digits, so existing escapes are not encoded twice: "%41"
    // stays, while "100%" becomes "100%25".
    bool encode = c >= 0x80 || c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
                  c == '}' || c == '|' || c == '^' || c == '\\' ||
                  (c == '%' && !(i + 2 < t.size() && is_hex(t[i + 1]) && is_hex(t[i + 2])));
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A domain as a browser serialises it: IDNA to ASCII (which also lower-cases), refusing forbidden characters.
std::optional<std::string> domain_to_ascii(const std::string& decoded) {
  UErrorCode status = U_ZERO_ERROR;
  // Created on the first call and shared by later ones; if creation fails, it stays null and each
  // later call returns nothing.
  static const icu::IDNA* idna = icu::IDNA::createUTS46Instance(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status);
  if (!idna) return std::nullopt;
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  // Problems with the name itself are reported in info, not in status, so both are checked.
  idna->nameToASCII_UTF8(icu::StringPiece(decoded.data(), static_cast<int32_t>(decoded.size())), sink, info, status);
  if (U_FAILURE(status)) return std::nullopt;
  // Browsers do not check label lengths or hyphen placement.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.getErrors() & ~ignored) != 0) return std::nullopt;
  if (out.empty()) return std::nullopt;
  // Checked after decoding and mapping, since these can bring delimiters into the name: "a%2Fb"
  // arrives here as "a/b".
  for (unsigned char c : out)
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
  for (auto& c : out) c = lower_ascii(c);
  return out;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view text) {
  auto trimmed = text::trim(text);
  auto scheme = scheme_of(trimmed);
  if (!scheme) return std::nullopt;
  const Special* sp = special(*scheme);
  // The parsed view points into this string, which must stay alive and unchanged until the
  // function returns.
  auto prepared = normalise(trimmed, sp != nullptr);
  auto parsed = boost::urls::parse_uri(prepared);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;

  WebUrl out;
  out.scheme = *scheme;
  // An address such as "mailto:x" yields its scheme alone.
  if (!u.has_authority()) {
    if (sp && sp->scheme != "file") return std::nullopt;
    return out;
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: out.host = u.host_ipv4_address().to_string(); break;
    // The address prints without brackets, so they are put back to keep its colons apart from the
    // port's.
    case boost::urls::host_type::ipv6: out.host = "[" + u.host_ipv6_address().to_string() + "]"; break;
    case boost::urls::host_type::ipvfuture: return std::nullopt;
    default: {
      // host() is percent-decoded, as IDNA needs the real characters.
      std::string decoded = u.host();
      if (decoded.empty()) {
        if (sp && sp->scheme != "file") return std::nullopt;
        break;  // "file:///x" has no host
      }
      if (sp) {
        auto ascii = domain_to_ascii(decoded);
        if (!ascii) return std::nullopt;
        out.host = *ascii;
      } else {
        // Other schemes get no IDNA, and their host keeps its escapes.
        std::string h(u.encoded_host());
        for (auto& c : h) c = lower_ascii(c);
        out.host = h;
      }
    }
  }
  if (u.has_port() && !u.port().empty()) {
    std::uint32_t port = 0;
    for (char c : u.port()) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked at each digit, so a long run of digits cannot overflow: port is at most 65535
      // before the next multiplication.
      if (port > 65535) return std::nullopt;
    }
    // "https" with 443 leaves port_part empty, while "http" with 443 gives ":443"; leading zeros
    // vanish, as "0080" is read as 80.
    if (!sp || sp->default_port != static_cast<int>(port)) out.port_part = ":" + std::to_string(port);
  }
  return out;
}

}  // namespace connections

#include "connections/web_url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <unicode/idna.h>
#include <vector>

#include "common/text.hpp"
#include "common/url.hpp"

namespace connections {

namespace {

struct Special {
  std::string_view scheme;
  int default_port;  // -1: none
};
constexpr std::array<Special, 6> kSpecial{{{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21},
                                           {"file", -1}}};

const Special* special(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

// What the parser's grammar takes as it stands: visible ASCII but for these ("%" only where it starts an escape).
constexpr boost::urls::grammar::lut_chars kGrammarChars([](char c) {
  return c > 0x20 && c < 0x7F && std::string_view("\"<>`{}|^\\%").find(c) == std::string_view::npos;
});

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// The scheme, lower-cased, when the text starts with one.
std::optional<std::string> scheme_of(std::string_view t) {
  auto colon = t.find(':');
  if (colon == 0 || colon == std::string_view::npos || !is_alpha(t[0])) return std::nullopt;
  std::string s;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(t[i])) return std::nullopt;
    s += text::ascii_lower(t[i]);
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
    auto colon = t.find(':');
    std::size_t rest = colon + 1;
    std::size_t q = t.find_first_of("?#", rest);
    for (std::size_t i = rest; i < std::min(q, t.size()); ++i)
      if (t[i] == '\\') t[i] = '/';
    if (t.compare(0, colon, "file") != 0) {
      std::size_t slashes = rest;
      while (slashes < t.size() && t[slashes] == '/') ++slashes;
      t = t.substr(0, rest) + "//" + t.substr(slashes);
    }
  }
  return url::encode_keeping_escapes(t, kGrammarChars);
}

// A domain as a browser serialises it: IDNA to ASCII (which also lower-cases), refusing forbidden characters.
std::optional<std::string> domain_to_ascii(const std::string& decoded) {
  UErrorCode status = U_ZERO_ERROR;
  static const icu::IDNA* idna = icu::IDNA::createUTS46Instance(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status);
  if (!idna) return std::nullopt;
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  idna->nameToASCII_UTF8(icu::StringPiece(decoded.data(), static_cast<int32_t>(decoded.size())), sink, info, status);
  if (U_FAILURE(status)) return std::nullopt;
  // Browsers do not check label lengths or hyphen placement.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.getErrors() & ~ignored) != 0) return std::nullopt;
  if (out.empty()) return std::nullopt;
  for (unsigned char c : out)
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
  return text::lower_ascii(out);
}

// A number of an IPv4 host part: decimal, "0x" hexadecimal or "0" octal; nothing when it is not one. Values
// beyond 32 bits are kept as one more than the limit, which every check refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t over = (std::uint64_t{1} << 32) + 1;
  std::uint64_t v = 0;
  for (char c : part) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (radix == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (radix == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = std::min(over, v * radix + d);
  }
  return v;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    auto dot = host.find('.', from);
    parts.push_back(host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) return parts;
    from = dot + 1;
  }
}

// Whether a domain's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// An IPv4 host in any of the forms browsers accept ("127.1", "0x7f.0.0.1"), written in dotted decimal.
std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t address = numbers.back();
  if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Eight hexadecimal pieces, the first longest run of two or more zero pieces written as "::".
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

// The text as a person reads it: without the characters that show nothing, wherever they stand, and without white
// space at either end. An ill-formed sequence stays, as the U+FFFD it shows as; it never takes an ASCII byte with it.
std::string as_read(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t from = i;
    if (!text::is_invisible(text::next_code_point(s, i))) out.append(s.substr(from, i - from));
  }
  return std::string(text::trim(out));
}

// The authorities of one text, asked for in rising order of their start: each ends at the first delimiter from its
// start, and the text is walked once for all of them.
class Authorities {
 public:
  Authorities(std::string_view t, std::string_view delimiters) : t_(t), delimiters_(delimiters) {}

  // Whether the authority from `from` holds a user name or password before its last "@".
  bool names_user(std::size_t from) {
    walk_to(from);
    if (at_ == kNone || at_ < from) return false;
    auto userinfo = t_.substr(from, at_ - from);
    // "@host" and ":@host" name neither a user nor a password.
    return !userinfo.empty() && userinfo != ":";
  }

  // Whether the authority from `from` holds a ":" before its last "@", past a bracketed host: a password.
  bool names_password(std::size_t from) {
    walk_to(from);
    return at_ != kNone && colon_at_ != kNone && colon_at_ >= from && (bracket_at_ == kNone || colon_at_ > bracket_at_);
  }

  // Where the authority last asked for ends.
  std::size_t end() const { return end_; }

  // Whether the authority last asked for, from `from`, has no "@" and ends at a "?" or "#".
  bool cut_at_query(std::size_t from) const {
    return (at_ == kNone || at_ < from) && end_ < t_.size() && (t_[end_] == '?' || t_[end_] == '#');
  }

 private:
  static constexpr std::size_t kNone = std::string_view::npos;

  void walk_to(std::size_t from) {
    while (end_ < t_.size() && (end_ < from || delimiters_.find(t_[end_]) == std::string_view::npos)) {
      if (t_[end_] == '@') at_ = end_, colon_at_ = colon_, bracket_at_ = bracket_;
      else if (t_[end_] == ':') colon_ = end_;
      else if (t_[end_] == ']') bracket_ = end_;
      ++end_;
    }
  }

  std::string_view t_;
  std::string_view delimiters_;
  std::size_t end_ = 0;
  std::size_t at_ = kNone;  // the last "@" before end_
  std::size_t colon_ = kNone, bracket_ = kNone;        // the last ":" and "]" before end_
  std::size_t colon_at_ = kNone, bracket_at_ = kNone;  // and before at_
};

// An address's authorities as a person types them: up to the first "?", "#" or "/" (or a web scheme's "\\"), as
// clients read them; where that "?" or "#" comes before any "@", up to the first "/" alone if a ":" before the last
// "@" there shows a password, which may hold a "?" or "#" ("scott:ti?ger@h"). Where none does, or a host and port
// stand before that "?" or "#" ("h:8443?by=a@b"), it starts the query or fragment.
class TypedAuthorities {
 public:
  TypedAuthorities(std::string_view t, bool web)
      : t_(t), read_(t, web ? "/\\?#" : "/?#"), typed_(t, web ? "/\\" : "/") {}

  // `typed`: an authority a person typed as one, where a password may hold a "?" or "#".
  bool names_user(std::size_t from, bool typed) {
    if (read_.names_user(from)) return true;
    return typed && read_.cut_at_query(from) && typed_.names_password(from) && !ends_in_port(from, read_.end());
  }

 private:
  // Whether the authority as clients read it, [from, cut), is a host and port: then its "?" or "#" starts the query
  // ("h:8443?x=a@b"), as it does for every client. "scott:ti" names no port, and "kim" before "#1:tiger@h" no host.
  bool ends_in_port(std::size_t from, std::size_t cut) {
    std::size_t start = from;
    if (start < cut && t_[start] == '[') {
      close_ = first_of(']', start, close_);
      if (close_ >= cut) return false;
      start = close_ + 1;
    }
    colon_ = first_of(':', start, colon_);
    if (colon_ >= cut) return false;
    std::size_t i = colon_ + 1;
    while (i < cut && i - colon_ <= 5 && t_[i] >= '0' && t_[i] <= '9') ++i;
    return i == cut && i > colon_ + 1;
  }

  // The first `c` at or after `from`; `known` is the answer for an earlier start, as starts only rise.
  std::size_t first_of(char c, std::size_t from, std::size_t known) const {
    if (known != std::string_view::npos && known >= from) return known;
    auto at = t_.find(c, from);
    return at == std::string_view::npos ? t_.size() : at;
  }

  std::string_view t_;
  Authorities read_;
  Authorities typed_;
  std::size_t close_ = std::string_view::npos, colon_ = std::string_view::npos;
};

// Whether the scheme characters ahead of a colon, from their first letter, name a scheme, and if so whether it is
// a web one.
std::optional<bool> web_scheme_before(std::string_view t, std::size_t colon) {
  std::size_t start = colon;
  while (start > 0 && is_scheme_char(t[start - 1])) --start;
  while (start < colon && !is_alpha(t[start])) ++start;
  if (start == colon) return std::nullopt;
  return special(text::lower_ascii(t.substr(start, colon - start))) != nullptr;
}

bool is_slash(char c, bool web) { return c == '/' || (web && c == '\\'); }

std::size_t slashes_from(std::string_view t, std::size_t i, bool web) {
  std::size_t n = 0;
  while (i + n < t.size() && is_slash(t[i + n], web)) ++n;
  return n;
}

// One item of a query or fragment (up to its "&"), percent-decoded once with "+" as a blank, and where its values
// start in it: at its start and after each "=" that stood in it undecoded. Tabs and line breaks are dropped, as a
// browser drops them from an address.
void decode_item(std::string_view item, std::string& out, std::vector<std::size_t>& starts) {
  out.clear();
  starts.assign(1, 0);
  for (std::size_t from = 0;;) {
    auto eq = std::min(item.find('=', from), item.size());
    for (char c : url::percent_decode(item.substr(from, eq - from), true))
      if (c != '\t' && c != '\n' && c != '\r') out += c;
    if (eq == item.size()) return;
    out += '=';
    starts.push_back(out.size());
    from = eq + 1;
  }
}

// Whether a value of the query or fragment, read as a browser reads an address against this one (`web`: whose
// scheme is a web one), is one of a web scheme with a user name or password: "https:scott:tiger@h", with or without
// slashes, or "//scott@h" resolved as this address's scheme. Nothing else there counts: item lists, times, JSON,
// notes with "//" in them, "mailto:" and other schemes' addresses.
bool values_name_credentials(std::string_view t, std::size_t query, bool web) {
  const std::size_t fragment = std::min(t.find('#', query), t.size());
  std::string value;
  std::vector<std::size_t> starts;
  for (std::size_t item = query + 1; item <= t.size();) {
    std::size_t end = std::min(t.find('&', item), t.size());
    if (item <= fragment) end = std::min(end, fragment);
    decode_item(t.substr(item, end - item), value, starts);
    Authorities authorities(value, "/\\?#");
    for (std::size_t i : starts) {
      while (i < value.size() && static_cast<unsigned char>(value[i]) <= 0x20) ++i;  // controls and blanks in front
      std::size_t colon = i;
      if (colon < value.size() && is_alpha(value[colon]))
        while (colon < value.size() && is_scheme_char(value[colon])) ++colon;
      std::size_t from;
      if (colon > i && colon < value.size() && value[colon] == ':') {
        const Special* sp = special(text::lower_ascii(std::string_view(value).substr(i, colon - i)));
        if (!sp) continue;
        std::size_t slashes = slashes_from(value, colon + 1, true);
        if (sp->scheme == "file" && slashes < 2) continue;  // "file:" has a host only after "//"
        from = colon + 1 + slashes;
      } else {
        std::size_t slashes = slashes_from(value, i, true);
        if (!web || slashes < 2) continue;
        from = i + slashes;
      }
      if (authorities.names_user(from)) return true;
    }
    item = end + 1;
  }
  return false;
}

}  // namespace

bool names_credentials(std::string_view text_in) {
  const std::string t = as_read(text_in);
  const std::size_t query = std::min({t.find('?'), t.find('#'), t.size()});  // two memchr passes, far faster than find_first_of
  TypedAuthorities web(t, true), other(t, false);
  // Every authority is asked for in rising order of its start, so each helper walks the text once.
  auto names_user = [&](bool is_web, std::size_t from, bool typed) {
    return (is_web ? web : other).names_user(from, typed);
  };
  std::size_t from = 0;
  bool is_web = true;
  if (auto scheme = scheme_of(t)) {
    from = scheme->size() + 1;
    is_web = special(*scheme) != nullptr;
  }
  from += slashes_from(t, from, is_web);
  if (names_user(is_web, from, true)) return true;
  // Then, up to the query, every scheme behind whatever stands before it, read as the one at the start is:
  // "x/ ssh:scott:tiger@h" names a user as "ssh:scott:tiger@h" does, and so does "a:b@c" in a path.
  for (std::size_t colon = t.find(':'); colon < query; colon = t.find(':', colon + 1)) {
    auto sp = web_scheme_before(t, colon);
    if (!sp) continue;
    // A "?" or "#" in a password counts only in an authority after "//", which no host's port is.
    const auto slashes = slashes_from(t, colon + 1, *sp);
    if (names_user(*sp, colon + 1 + slashes, slashes >= 2)) return true;
  }
  return query < t.size() && values_name_credentials(t, query, is_web);
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  auto trimmed = text::trim(text);
  auto scheme = scheme_of(trimmed);
  if (!scheme) return std::nullopt;
  const Special* sp = special(*scheme);
  auto prepared = normalise(trimmed, sp != nullptr);
  // The parser reads an IPv4 address greedily ("1.2.3.4.example.com:81" as 1.2.3.4 and a path ".example.com:81"),
  // so a host that starts with a digit is handed to it as a name, that digit percent-encoded; the browser's own
  // IPv4 reading follows below.
  std::optional<char> host_digit;
  if (prepared.compare(scheme->size(), 3, "://") == 0) {
    std::size_t from = scheme->size() + 3;
    std::size_t end = std::min(prepared.find_first_of("/?#", from), prepared.size());
    auto at = std::string_view(prepared).substr(from, end - from).rfind('@');
    std::size_t host_at = at == std::string_view::npos ? from : from + at + 1;
    if (host_at < prepared.size() && prepared[host_at] >= '0' && prepared[host_at] <= '9') {
      host_digit = prepared[host_at];
      prepared.replace(host_at, 1, std::string("%3") + *host_digit);
    }
  }
  auto parsed = boost::urls::parse_uri(prepared);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;

  WebUrl out;
  out.scheme = *scheme;
  if (!u.has_authority()) {
    if (sp && sp->scheme != "file") return std::nullopt;
    return out;
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: out.host = u.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: out.host = "[" + ipv6_text(u.host_ipv6_address().to_bytes()) + "]"; break;
    case boost::urls::host_type::ipvfuture: return std::nullopt;
    default: {
      std::string decoded = u.host();
      if (decoded.empty()) {
        if (sp && sp->scheme != "file") return std::nullopt;
        break;  // "file:///x" has no host
      }
      if (sp) {
        auto ascii = domain_to_ascii(decoded);
        if (!ascii) return std::nullopt;
        if (ends_in_number(*ascii)) {
          auto v4 = ipv4_host(*ascii);
          if (!v4) return std::nullopt;
          out.host = *v4;
        } else {
          out.host = *ascii;
        }
      } else {
        std::string h(u.encoded_host());
        if (host_digit) h.replace(0, 3, 1, *host_digit);
        out.host = text::lower_ascii(h);
      }
    }
  }
  if (u.has_port() && !u.port().empty()) {
    std::uint32_t port = 0;
    for (char c : u.port()) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (!sp || sp->default_port != static_cast<int>(port)) out.port_part = ":" + std::to_string(port);
  }
  return out;
}

}  // namespace connections

// Absolute URLs read the way a browser reads them (WHATWG URL Standard), as far as connections need them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace connections {

struct WebUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // as serialised: lower-case domain, IPv4, or IPv6 in brackets; none for "mailto:"
  std::string port_part;            // ":" and the port when it is not the scheme's default, else empty
};

// Nothing when the text (trimmed of white space) is not an absolute URL.
std::optional<WebUrl> parse_web_url(std::string_view text);

// Whether the text holds a user name or password before its host, found where a browser looks for them (after
// the scheme and its slashes, before the last "@" ahead of the path), whether or not the rest of it is a valid
// URL. A text without a scheme is read as if it started after one. It is read as a person reads it: characters that
// show nothing (controls, format characters, other default-ignorable ones) are passed over wherever they stand, and
// white space at either end.
bool names_credentials(std::string_view text);

}  // namespace connections

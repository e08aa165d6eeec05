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

// Whether the text holds a user name or password where a browser looks for them: before the last "@" of an
// authority (which ends at the path, query or fragment), whether or not the rest is a valid URL. Up to the first
// "?" or "#": after the scheme at the start (a text without one as if it started after one) and after every later
// scheme, with or without slashes, whatever stands before it, so "x/ ssh:scott:tiger@h" and "https://h/a:b@c" name
// one. Where an authority's "?" or "#" comes before any "@" of it, it is read up to the first "/" as typed: a ":"
// before its last "@" shows a password, which holds that "?" or "#" ("https://scott:ti?ger@h/"), unless a host and
// port stand before it; without one, the "?" or "#" starts the query or fragment ("https://h?by=a@b",
// "https://h:8443?by=a@b"). After it, each value (an item up to its "&", and the
// text after each "="), percent-decoded once, that a browser reads as an address of a web scheme with a user name or
// password, with or without slashes, also "//scott@h" resolved against this address: "?next=https:scott:tiger@h".
// Item lists, times, JSON, notes with "//", "mailto:kim@x" and other schemes' addresses there name nobody.
// Characters that show nothing (controls, format characters, other default-ignorable ones) are passed over wherever
// they stand, and white space at either end. Linear in the length of the text.
bool names_credentials(std::string_view text);

}  // namespace connections

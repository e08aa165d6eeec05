// The one HTTP client layer (libcurl): a fresh handle per request, no redirects followed, no time-out, the proxy
// variables honoured, answers decompressed, the URL's path sent as given ("." and ".." segments kept). Each Oracle client turns failures and 3xx answers into its own messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  std::optional<std::string> body;
  bool accept_invalid_certs = false;
  // The largest body taken, counted after decompression; a longer answer fails as a body failure. 0: no ceiling.
  std::size_t max_body = 0;
};

struct Response {
  long status = 0;
  Headers headers;   // as received, names in their own case
  std::string body;  // bytes, content encoding undone

  std::optional<std::string> header(std::string_view name) const;  // first match, name case ignored
  // The body as text in the charset the Content-Type names (UTF-8 when none); an error when it cannot be decoded.
  std::expected<std::string, std::string> text() const;
  // The same, moving the body out when it already is the text (no copy of a large answer).
  std::expected<std::string, std::string> take_text() &&;
};

enum class ErrorKind {
  build,    // the client could not be set up: "Failed to build HTTP client: {}"
  request,  // sending or receiving failed: "Request failed: {}"
  body,     // the answer's body could not be read: "Failed to read response body: {}"
};

struct Error {
  ErrorKind kind;
  std::string message;
};

std::expected<Response, Error> send(const Request& request);

// While it lives, a request sent from this thread fails within about 50 ms of the flag turning true, also while
// it waits on a stalled service. Scopes nest; the innermost flag counts.
class AbortScope {
 public:
  explicit AbortScope(const std::atomic<bool>& flag);
  ~AbortScope();
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};
// The failure as callers report it: the kind's wording, then the detail.
std::string error_text(const Error& error);


// The standard reason phrase of a status ("Found" for 302); empty for an unknown status.
std::string_view reason_phrase(long status);

}  // namespace net

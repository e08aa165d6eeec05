/*
 * Performs one blocking HTTP exchange through libcurl and turns the received body into UTF-8 text.
 * send sets up an easy handle and a Captured on its own stack, which on_header and on_body fill
 * while the transfer runs. An AbortScope on the calling thread makes send use a multi handle that
 * can be stopped midway; otherwise it uses the plain easy call. Afterwards, Response::text or
 * take_text reads the charset from the headers and converts the body through ICU where needed.
 */
#include "net/http.hpp"

#include <charconv>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <unicode/ucnv.h>

#include "common/large_buffer.hpp"
#include "common/text.hpp"
#include "json/parse.hpp"

namespace net {

namespace {

// The result is kept for the life of the process, so after a failed initialisation every later
// send reports a build error.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;  // thread-safe static initialisation
  return ok;
}

// The first of the variables that is set and not empty.
std::optional<std::string> env_any(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // An empty variable counts as unset: with https_proxy empty, the search goes on to
    // HTTPS_PROXY.
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

// Set by AbortScope and read by send. Being thread-local, it affects only transfers made on the
// thread that opened the scope; null means that no abort flag is watched.
thread_local const std::atomic<bool>* t_abort = nullptr;

// The transfer through a multi handle that wakes every 50 ms to look at the abort flag.
CURLcode perform_abortable(CURL* h, const std::atomic<bool>& abort) {
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(m, h);
  CURLcode rc = CURLE_OK;
  for (bool done = false; !done;) {
    // The flag is looked at before any work, so one that is already set ends the transfer before
    // it starts. The loop is left by break, not return, so that the clean-up below it always runs.
    if (abort.load()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE) {
        // The transfer's own result arrives in this message; curl_multi_perform only reports on
        // the multi handle.
        rc = msg->data.result;
        done = true;
      }
    if (!done && running == 0) break;
    // Waits at most 50 ms and returns sooner when a socket is ready, so the pause does not slow
    // down a busy transfer.
    if (!done) curl_multi_poll(m, nullptr, 0, 50, nullptr);
  }
  // The easy handle belongs to send, so it is detached before the multi handle goes, and send can
  // still query it for the status.
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  return rc;
}

// Room past the end of a body for a reader that looks a little beyond it (the JSON reader's padding), so that it can
// read the body where it lies.
constexpr std::size_t kReaderPadding = 64;

// What the two callbacks gather for one transfer. send uses headers_done to tell a failed request
// from a failed body, and too_large to explain a transfer that on_body stopped. A max_body of 0
// means no limit.
struct Captured {
  Response response;
  bool headers_done = false;
  std::size_t max_body = 0;
  bool too_large = false;
};

// libcurl calls this once per header line, status lines and the closing blank line included.
// Returning the full size tells it to go on.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* cap = static_cast<Captured*>(user);
  std::string_view line(data, size * count);
  auto bare = text::trim_ascii(line);
  if (bare.starts_with("HTTP/")) {  // a new status line (after 100 Continue): start afresh
    cap->response.headers.clear();
    cap->headers_done = false;
  } else if (bare.empty()) {
    cap->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so a value such as "a:b" stays whole. Repeated headers are
    // all kept, in the order they came.
    cap->response.headers.emplace_back(std::string(text::trim_ascii(line.substr(0, colon))),
                                       std::string(text::trim_ascii(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* cap = static_cast<Captured*>(user);
  std::size_t n = size * count;
  // Compares the chunk with the room left, in a form that cannot wrap below zero: with a limit of
  // 100 and 90 bytes held, a chunk of 10 is taken and one of 11 is refused.
  if (cap->max_body && n > cap->max_body - std::min(cap->max_body, cap->response.body.size())) {
    cap->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  std::string& body = cap->response.body;
  if (body.empty()) {
    // The announced length, so that a large body is received into one buffer instead of a growing one; bounded, since
    // the header is the server's word.
    constexpr std::size_t kLargestReserve = std::size_t{256} << 20;
    // Runs only while the body is empty, in effect for the first chunk. The first Content-Length
    // decides; one that is not a plain number is ignored and the buffer grows as needed.
    for (const auto& [name, value] : cap->response.headers) {
      if (!text::iequals_ascii(name, "content-length")) continue;
      std::size_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc() || end != value.data() + value.size()) break;
      if (cap->max_body) length = std::min(length, cap->max_body);
      large_buffer::reserve_exact(body, std::min(length, kLargestReserve) + kReaderPadding);
      break;
    }
  }
  // The reserve can fall short, because Content-Length counts compressed bytes while this callback
  // gets them decompressed, or because the header is absent. Growing to at least double the
  // capacity keeps the number of copies small.
  if (n > body.capacity() - body.size()) large_buffer::reserve_exact(body, std::max(2 * body.capacity(), body.size() + n));
  body.append(data, n);
  return n;
}

// With these deleters, each early return in send releases the handle and the header list.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The charset parameter of a Content-Type value, without quotes; empty when none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    // Starts after each semicolon in turn, so the media type itself is never taken for a
    // parameter. For text/html; charset="iso-8859-1" the answer is iso-8859-1.
    ++pos;
    auto rest = content_type.substr(pos);
    auto end = rest.find(';');
    auto param = text::trim_ascii(rest.substr(0, end));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && text::iequals_ascii(text::trim_ascii(param.substr(0, eq)), "charset")) {
      auto value = text::trim_ascii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

}  // namespace

// Names match without regard to ASCII case, and the first of several equal headers wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

namespace {
// Converts from the named charset to UTF-8 through ICU. An unknown charset or a failed conversion
// comes back as an error text.
std::expected<std::string, std::string> decode(std::string_view body, const std::string& charset) {

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> from(ucnv_open(charset.c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !from) return std::unexpected("unknown character set " + charset);
  // ICU calls do nothing when the status passed in already holds a failure, so it is reset before
  // each step.
  status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> to(ucnv_open("UTF-8", &status), ucnv_close);
  if (U_FAILURE(status) || !to) return std::unexpected(std::string("cannot open the UTF-8 converter"));
  // Malformed input becomes U+FFFD (ICU's substitution for Unicode converters).
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(from.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // Leaves three output bytes for each input byte and a little over: a 10-byte body gets 46. If
  // that were too small, ICU would report an overflow, which is returned as an error below.
  std::string out(body.size() * 3 + 16, '\0');
  char* target = out.data();
  const char* source = body.data();
  status = U_ZERO_ERROR;
  // Without a pivot buffer of its own the call uses ICU's internal one, which requires the whole
  // input at once, hence the flush argument. The reset argument starts both converters afresh.
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, body.data() + body.size(), nullptr,
                 nullptr, nullptr, nullptr, true, true, &status);
  if (U_FAILURE(status)) return std::unexpected(std::string("cannot decode ") + charset + ": " + u_errorName(status));
  // ICU has moved target past the last byte written, so the difference is the real length.
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}
}  // namespace

// A missing charset is taken as UTF-8. Valid UTF-8 is returned as a copy without conversion; UTF-8
// with bad bytes goes through decode, which replaces them.
std::expected<std::string, std::string> Response::text() const {
  auto charset = charset_of(header("content-type").value_or(""));
  if (charset.empty()) charset = "UTF-8";
  bool utf8 = text::iequals_ascii(charset, "utf-8") || text::iequals_ascii(charset, "utf8");
  if (utf8 && bwjson::valid_utf8(body)) return body;
  return decode(body, charset);
}

// Same rules as text(), but a valid UTF-8 body is moved out instead of copied, so the response's
// body must not be used afterwards.
std::expected<std::string, std::string> Response::take_text() && {
  auto charset = charset_of(header("content-type").value_or(""));
  if (charset.empty()) charset = "UTF-8";
  bool utf8 = text::iequals_ascii(charset, "utf-8") || text::iequals_ascii(charset, "utf8");
  if (utf8 && bwjson::valid_utf8(body)) return std::move(body);
  return decode(body, charset);
}

// Remembers the flag that was set before, so that scopes can be nested and the outer one applies
// again when the inner one ends. Only the address is kept, so the flag must outlive the scope.
AbortScope::AbortScope(const std::atomic<bool>& flag) : previous_(t_abort) { t_abort = &flag; }
AbortScope::~AbortScope() { t_abort = previous_; }

std::string error_text(const Error& error) {
  switch (error.kind) {
    case ErrorKind::build: return "Failed to build HTTP client: " + error.message;
    case ErrorKind::request: return "Request failed: " + error.message;
    case ErrorKind::body: return "Failed to read response body: " + error.message;
  }
  return error.message;
}

// Blocks until the exchange ends. Any HTTP status, 404 and 500 included, is a Response; an Error
// means that setting up, sending or receiving failed, and its kind says which.
std::expected<Response, Error> send(const Request& request) {
  if (!global_init()) return std::unexpected(Error{ErrorKind::build, "libcurl could not be initialised"});
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{ErrorKind::build, "libcurl could not create a handle"});
  CURL* h = easy.get();

  char errbuf[CURL_ERROR_SIZE] = {0};
  Captured cap;
  cap.max_body = request.max_body;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals, which affect the whole process and do not suit transfers on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Paths are built segment by segment; a "." or ".." in one must reach the server as it stands.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Redirects are handed to the caller as ordinary responses, status and headers included.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // There is no limit on the whole transfer; a long one can be ended through an AbortScope.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  // 0 would mean libcurl's own 300 s; this is the largest connect time-out it takes (about 24 days).
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::numeric_limits<int>::max() / 1000));
  // libcurl decompresses these encodings itself, so max_body is measured against the decompressed
  // size.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &cap);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &cap);
  if (request.accept_invalid_certs) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // Proxies from the environment, upper or lower case (libcurl alone skips upper-case HTTP_PROXY).
  bool https = request.url.size() >= 8 && text::iequals_ascii(std::string_view(request.url).substr(0, 8), "https://");
  // The scheme's own variable comes first, in lower case and then upper case; all_proxy is asked
  // only when neither is set.
  auto proxy = https ? env_any({"https_proxy", "HTTPS_PROXY"}) : env_any({"http_proxy", "HTTP_PROXY"});
  if (!proxy) proxy = env_any({"all_proxy", "ALL_PROXY"});
  // An empty string turns proxies off and keeps libcurl from looking in the environment by itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  auto no_proxy = env_any({"no_proxy", "NO_PROXY"});
  if (no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy->c_str());

  if (request.body) {
    // A body makes libcurl post; any other method is named explicitly so that it is kept.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // libcurl keeps the pointer and does not copy the bytes, so the request must stay unchanged
    // until the transfer is over. The size set before it lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    // Without this empty field, libcurl would ask its read callback for the data to post.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }

  curl_slist* raw = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : request.headers) {
    if (text::iequals_ascii(k, "content-type")) has_content_type = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    // curl_slist_append copies the text, so the temporary line may go out of scope.
    raw = curl_slist_append(raw, line.c_str());
  }
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
  // When the caller gave no type, this stops libcurl from adding its default form type to the
  // body.
  if (request.body && !has_content_type) raw = curl_slist_append(raw, "Content-Type:");
  // libcurl uses the list without copying it, so it is held here until after the transfer.
  std::unique_ptr<curl_slist, ListDeleter> list(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = t_abort ? perform_abortable(h, *t_abort) : curl_easy_perform(h);
  // Tested before rc, because a refused chunk shows up there only as a general write error.
  if (cap.too_large)
    return std::unexpected(Error{ErrorKind::body, "the answer is larger than " + std::to_string(cap.max_body) + " bytes"});
  if (rc != CURLE_OK) {
    // The error buffer usually says more than the code's fixed text, which serves when the buffer
    // is empty, as after an abort.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Once the head arrived, a failure belongs to the body; a redirect's body is never read, so it is answered.
    if (cap.headers_done) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &cap.response.status);
      if (cap.response.status >= 300 && cap.response.status <= 399) {
        // What was received of the body is incomplete, so only the status and headers are passed
        // on.
        cap.response.body.clear();
        return std::move(cap.response);
      }
      return std::unexpected(Error{ErrorKind::body, text});
    }
    return std::unexpected(Error{ErrorKind::request, text});
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &cap.response.status);
  return std::move(cap.response);
}

// The views point at string literals and stay valid. A status outside the table, such as 299,
// gives an empty view, so callers must be ready for a missing phrase.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace net

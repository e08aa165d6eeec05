// A small HTTP/1.1 server on Boost.Beast with a router of our own: routes with one path parameter, per-method
// routes, access checks made on the head before any body byte is read, the 2 MiB body limit, a deadline on each
// whole request and a cap on open connections, a bounded pool for work that may block, and graceful shutdown (close
// the listener, finish open requests, close connections).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mcp_server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
// The request head, and each chunk header line and trailer section of a chunked body, must fit in this many bytes;
// a longer head is answered 431. A head that cannot be read as HTTP/1.1 (a bare CR or LF, obsolete line folding, a
// malformed line, a body length that could be read two ways) is answered 400 with a short text reason.
inline constexpr std::size_t kHeadLimit = 64 * 1024;
// A head of more fields than this, or with a field (name and value) longer than this, is answered 431.
inline constexpr std::size_t kFieldCount = 100;
inline constexpr std::size_t kFieldLimit = 8 * 1024;

struct ServerLimits {
  // Open connections at most; 0 takes a quarter of the open-file limit, between 16 and 1024. At the cap the
  // connection that has gone longest without progress (accepted, a request begun, a head read, an answer sent) is
  // closed to make room, whatever it is waiting for; only one whose answer is being made is left alone, and one
  // waiting for its next request after an answer to a request with the token (or reading it, while it carries the
  // token) goes after every other. Its client is told of the close up to a second later, so that it does not take
  // the freed place in the listener's queue.
  std::size_t max_connections = 0;
  // Connections closed to make room whose clients are not told yet, at most; past it the longest parked is told at
  // once. 0 takes as many as the cap when the cap is set, else what the open-file limit leaves beside the cap and a
  // reserve for the program's own files (up to four times the cap).
  std::size_t max_parked = 0;
  std::chrono::milliseconds idle_timeout{30'000};    // waiting for the first byte of a request
  std::chrono::milliseconds header_timeout{10'000};  // from the first byte to the end of the head
  // From the first byte of a request to the last byte of its answer, the handler's own time left out: a slow head, a
  // slow body and an answer the client does not read all count against it.
  std::chrono::milliseconds request_timeout{30'000};
  // Threads for work that may block, and answers waiting for one; past both a request is answered 503.
  std::size_t blocking_threads = 16;
  std::size_t blocking_queue = 64;
};

// The first value of a header, the name compared without regard to ASCII case.
std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name);

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // Work that may block (a network call): when set, the server runs it on a thread of its bounded pool and sends its
  // answer instead of this one (503 with Retry-After when every thread is taken and the queue is full).
  std::function<HttpResponse()> deferred = {};
  // Bytes made once and shared between answers, sent after `body` and before `tail`: an answer built around them
  // copies none of them.
  std::shared_ptr<const std::string> shared = {};
  std::string tail = {};

  // The length of the whole body: body, shared bytes and tail.
  std::size_t body_size() const { return body.size() + (shared ? shared->size() : 0) + tail.size(); }
  // Appends the whole body to `out`.
  void append_body_to(std::string& out) const;

  // Compact JSON, keys sorted, with the JSON content type.
  static HttpResponse json(unsigned status, const nlohmann::json& body);
  static HttpResponse empty(unsigned status) { return HttpResponse{status, {}, {}}; }
};

struct RouteRequest {
  std::optional<std::string> segment;  // the decoded path parameter, on a route that has one
  std::string method;
  HeaderList headers;
  std::optional<std::string> from_query;  // what the route's `read_query` took from the query string
  std::string body;
};

struct Route {
  std::string path;                  // literal segments and at most one "{name}" segment
  std::vector<std::string> methods;  // empty: every method
  // Answers inline; work that may block goes in the answer's `deferred`.
  std::function<HttpResponse(const RouteRequest&)> handler;
  // Reads the value the route takes from the query string, as soon as the head is read and before the access checks:
  // its failure is answered 400 with its text. A route without one never refuses a query.
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view query)> read_query = {};
  // The access checks, run on the request as soon as its head is read (the body still empty): a refusal is sent
  // without reading the body, and the connection is closed.
  std::function<std::optional<HttpResponse>(const RouteRequest&)> check = {};
  // A route without the body never reads it (so its size limit does not apply).
  bool reads_body = true;
};
using Router = std::vector<Route>;

class HttpServer {
 public:
  struct Impl;

  // Binds 127.0.0.1:port (up to 20 attempts, 100 ms apart) and serves the routes on the shared runtime.
  static std::expected<std::shared_ptr<HttpServer>, std::string> start(std::uint16_t port, Router router,
                                                                       ServerLimits limits = {});

  // Closes the listener (done when this returns), then lets open requests finish and closes every connection.
  void shutdown();
  // Waits until the last connection is closed after shutdown; false when the time ran out.
  bool wait_done(std::chrono::milliseconds limit);

  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~HttpServer();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mcp_server

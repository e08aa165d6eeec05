// A small HTTP/1.1 server on 127.0.0.1 for the fake Oracle services of the tests.
//
//   bwfake::HttpServer server([](const bwfake::Request& r) {
//     if (r.path != "/hello") return bwfake::Response{404, {}, "no"};
//     return bwfake::Response::json(200, R"({"ok":true})");
//   });
//   net::send({.url = server.url() + "/hello"});          // "http://127.0.0.1:<port>"
//   EXPECT_EQ(server.requests().at(0).method, "GET");       // every request is logged
//
// The port is chosen by the system. The handler runs on the server's one thread, one request at a time, so it may
// keep state without locking it against other requests (but not against the test's own thread). With
// `Options{.tls = true}` the server speaks HTTPS with a self-signed certificate for 127.0.0.1 made when the
// process first needs one; `url()` then begins with "https://". A server also serves as a plain HTTP proxy: a
// request sent through it arrives with an absolute URL in `target` (and the same `path` and `query`).
// The destructor stops the server and closes its connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bwfake {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", …
  std::string target;  // as on the request line: "/a/b?x=1", or "http://host:port/a/b?x=1" through a proxy
  std::string path;    // the target's path, still percent-encoded: "/a/b"
  std::string query;   // the raw text after "?", "" when none
  Headers headers;     // as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // first match, name case ignored
  // The query's name/value pairs decoded from form encoding ("+" is a blank, %XX a byte), in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // The user and password of a Basic Authorization header.
  std::optional<std::pair<std::string, std::string>> basic_auth() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  static Response json(int status, std::string body);  // Content-Type "application/json"
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

using Handler = std::function<Response(const Request&)>;

struct Options {
  bool tls = false;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, Options options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>" or "https://…", no trailing slash
  std::uint16_t port() const;
  std::vector<Request> requests() const;  // every request so far, in arrival order
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding of form-encoded text ("+" is a blank).
std::string form_decode(std::string_view text);
// gzip-compresses bytes (for answers sent with "Content-Encoding: gzip").
std::string gzip(std::string_view bytes);

}  // namespace bwfake

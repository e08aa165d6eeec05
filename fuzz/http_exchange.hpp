// The client side shared by the HTTP server's fuzz target and its concurrent run: a server with echoing routes on a
// free loopback port, one exchange on a fresh connection, and the check that an answer is a sequence of well-formed
// HTTP/1.1 responses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "mcp_server/http_server.hpp"
#include "mcp_server/query_token.hpp"

namespace http_exchange {


namespace http = boost::beast::http;
using mcp_server::HttpResponse;
using mcp_server::RouteRequest;

inline std::uint16_t g_port = 0;
inline std::shared_ptr<mcp_server::HttpServer> g_server;

[[noreturn]] inline void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "http session: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size() < 2000 ? input.size() : 2000), input.data());
  std::abort();
}

inline HttpResponse echo(const RouteRequest& r) {
  return HttpResponse{200, {{"content-type", "text/plain"}},
                      r.method + " " + r.segment.value_or("-") + " " + std::to_string(r.headers.size()) + " " +
                          std::to_string(r.body.size()) + " " + r.from_query.value_or("-")};
}

// A connected socket, or minus the error number.
inline int connect_once() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -errno;
  timeval tv{10, 0};  // the server's time-outs are shorter: waiting this long is a hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A source address of its own in 127/8 for each connection, so the local ports of one address are never all
  // waiting out TIME_WAIT.
  static std::atomic<std::uint32_t> next_source{0};
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000002u + (next_source.fetch_add(1) % 0xFFFF00u));
  bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);  // without it, the default source serves
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

// Each exchange leaves its local port in TIME_WAIT (the client sends the first FIN); should the local ports still run
// out for a moment, that wait is the machine's, not the server's. libFuzzer's timer signal interrupts a connect
// (EINTR, never restarted on a socket with a time-out): that one is made again.
inline int connect_server() {
  int fd = connect_once();
  for (int waited_ms = 0; (fd == -EADDRNOTAVAIL || fd == -EINTR) && waited_ms < 30'000;) {
    if (fd == -EADDRNOTAVAIL) {
      usleep(50'000);
      waited_ms += 50;
    }
    fd = connect_once();
  }
  return fd;
}

// Sends the bytes, closes the write side, and answers everything read until the server closed.
inline std::string exchange(std::string_view input) {
  int fd = connect_server();
  if (fd < 0) fail(("the server does not accept connections: " + std::string(std::strerror(-fd))).c_str(), input);
  std::size_t sent = 0;
  while (sent < input.size()) {
    auto n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[16384];
  while (true) {
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        close(fd);
        fail("the server neither answered nor closed", input);
      }
      break;  // reset
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Every answer is a complete response. An answer to HEAD announces a length but has no body; the requests of an
// input are not parsed here, so a head followed directly by the next status line (or by the end) is taken as one.
inline void check_responses(std::string_view answers, std::string_view input) {
  if (answers.empty()) return;
  boost::beast::flat_buffer buffer;
  auto dst = buffer.prepare(answers.size());
  std::memcpy(dst.data(), answers.data(), answers.size());
  buffer.commit(answers.size());
  auto rest = [&] {
    return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  };
  while (buffer.size() > 0) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.eager(false);
    boost::beast::error_code ec;
    auto used = parser.put(buffer.data(), ec);
    if (ec) fail(("a malformed or cut answer head: " + ec.message()).c_str(), input);
    buffer.consume(used);
    if (parser.is_done() || rest().empty() || rest().starts_with("HTTP/1.1 ")) continue;
    parser.eager(true);
    while (!parser.is_done()) {
      used = parser.put(buffer.data(), ec);
      if (ec) fail(("a malformed or cut answer body: " + ec.message()).c_str(), input);
      buffer.consume(used);
    }
  }
}


// Starts the server on a free port, with routes that echo what they were asked, one of them answered on a blocking
// thread and one that refuses a head without its key before reading the body.
inline void start_server() {
  // Every route but "/get" reads the query's token, as the MCP routes do.
  mcp_server::Router router = {
      {"/get", {"GET"}, echo},
      {"/mcp", {}, echo, mcp_server::query_token},
      {"/mcp/{token}", {}, echo, mcp_server::query_token},
      {"/api/{tool}", {"POST"}, echo, mcp_server::query_token},
      // Answered on a blocking thread.
      {"/later", {"POST"}, [](const RouteRequest& r) {
         HttpResponse res;
         res.deferred = [r] { return echo(r); };
         return res;
       }, mcp_server::query_token},
      {"/guarded", {"POST"}, echo, mcp_server::query_token, [](const RouteRequest& r) -> std::optional<HttpResponse> {
         if (mcp_server::first_header(r.headers, "x-key") == "k") return std::nullopt;
         return HttpResponse::empty(401);
       }},
  };
  mcp_server::ServerLimits limits;
  limits.idle_timeout = limits.header_timeout = limits.request_timeout = std::chrono::seconds(2);
  // A port that nothing listens on right now.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "no port for the server\n");
    std::abort();
  }
  close(probe);
  g_port = ntohs(addr.sin_port);
  auto started = mcp_server::HttpServer::start(g_port, router, limits);
  if (!started) {
    std::fprintf(stderr, "the server did not start: %s\n", started.error().c_str());
    std::abort();
  }
  g_server = *started;
}

}  // namespace http_exchange

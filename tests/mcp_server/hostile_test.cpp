// Hostile clients over real sockets: each case checks that the server still answers a good request afterwards.
#include "mcp_fixture.hpp"
#include "mcp_server/routes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "data/data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "mcp_server/http_server.hpp"
#include "support/socket_state.hpp"

namespace {

using namespace mcptest;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Sends raw bytes on a fresh connection, half-closes, and reads one answer; nullopt when the server closed instead.
std::optional<Reply> raw_exchange(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  beast::error_code ec;
  asio::write(sock, asio::buffer(bytes), ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(sock, buffer, parser, ec);
  if (ec) return std::nullopt;
  Reply r;
  r.status = parser.get().result_int();
  r.body = parser.get().body();
  return r;
}

void expect_still_answers(std::uint16_t port, const std::string& after) {
  auto r = Client(port).send("POST", "/mcp", kPing, {{"Authorization", "Bearer " + kToken}});
  ASSERT_TRUE(r) << "no answer after " << after;
  EXPECT_EQ(r->status, 200u) << after;
  EXPECT_EQ(r->json_body()["result"], json::object()) << after;
}

std::string chunked_post(const std::string& chunks, bool token = true) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (token ? "Authorization: Bearer " + kToken + "\r\n" : std::string()) +
         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

TEST(Hostile, ChunkedBodiesAreBoundedBeforeTheyGrow) {
  Served s;
  std::string trailers;  // many small trailer fields, 96 KiB in all
  for (int i = 0; i < 3000; ++i) trailers += "T" + std::to_string(i) + ": " + std::string(24, 'v') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::optional<unsigned> status;  // nullopt: closed without an answer is as good as a refusal
  };
  const Case cases[] = {
      // Without the token the body is not read at all.
      {"long trailer field", chunked_post("2\r\n{}\r\n0\r\nX: " + std::string(65600, 't') + "\r\n\r\n", false), 401},
      // The trailer field that made Beast throw "field value too large" out of the I/O thread.
      {"long trailer field with token", chunked_post("2\r\n{}\r\n0\r\nX: " + std::string(65600, 't') + "\r\n\r\n"), 400},
      {"long trailer name", chunked_post("2\r\n{}\r\n0\r\n" + std::string(70000, 'N') + ": v\r\n\r\n"), 400},
      {"many trailer fields", chunked_post("2\r\n{}\r\n0\r\n" + trailers + "\r\n"), 400},
      {"long chunk extension", chunked_post("2;" + std::string(200000, 'e') + "\r\n{}\r\n0\r\n\r\n"), 400},
      {"long extension on the last chunk", chunked_post("2\r\n{}\r\n0;" + std::string(200000, 'e') + "\r\n\r\n"), 400},
      {"chunk larger than the body limit", chunked_post("300000\r\n{}"), 413},
      // Within the bounds a chunked body is read and served.
      {"chunked ping with a trailer", chunked_post("a\r\n{\"jsonrpc\"\r\n1e\r\n:\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n0\r\nX: y\r\n\r\n"),
       200},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(s.port, c.request);
    if (c.status) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->status, *c.status) << c.what << ": " << r->body;
    }
    expect_still_answers(s.port, c.what);
  }
}

// Everything the server sends on a fresh connection given `bytes`, its side closed after them, until the server closes.
std::string answers_to(std::uint16_t port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may close before it has read everything
      sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char buf[16384];
    while (true) {
      auto n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return out;
}

// A head that cannot be read as HTTP/1.1 is answered 400 with a short reason, and one past a bound 431, each as plain
// text before the connection is closed; nothing it carries is served, not even a request after it whose start a
// second reading of the framing would find.
TEST(Hostile, UnreadableHeadsAreAnsweredAndNeverServed) {
  Served s;
  const std::string start = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(kPing.size()) + "\r\n";
  // A request that must not be reached, however the head before it is read.
  const std::string smuggled = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked_ping = std::to_string(kPing.size()) + "\r\n" + kPing + "\r\n0\r\n\r\n";
  const std::string bare_lf = "POST /mcp HTTP/1.1\nHost: 127.0.0.1\nAuthorization: Bearer " + kToken +
                              "\nContent-Length: " + std::to_string(kPing.size()) + "\n\n" + kPing;
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
    const char* reason;  // part of the answer's text
  };
  const Case cases[] = {
      {"a folded field", start + "X-Note: one\r\n two\r\n" + length + "\r\n" + kPing, 400, "folding"},
      {"the token folded onto a second line",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer\r\n\t" + kToken + "\r\n" + length + "\r\n" +
           kPing,
       400, "folding"},
      {"a blank line start after the request line", "POST /mcp HTTP/1.1\r\n Host: 127.0.0.1\r\n" + length + "\r\n" + kPing,
       400, "folding"},
      {"bare LF line ends", bare_lf, 400, "bare LF"},
      {"one bare LF", start + "X-Note: one\n" + length + "\r\n" + kPing, 400, "bare LF"},
      {"a bare LF head left open", "GET / HTTP/1.1\nHost: 127.0.0.1\n", 400, "bare LF"},
      {"a bare CR", start + "X-Note: one\rtwo\r\n" + length + "\r\n" + kPing, 400, "bare CR"},
      {"a NUL in a field value", start + std::string("X-Note: one\0two\r\n", 17) + length + "\r\n" + kPing, 400,
       "character"},
      {"a blank before a field's colon", start + "X-Note : one\r\n" + length + "\r\n" + kPing, 400, "field name"},
      {"a malformed request line", "POST /mcp HTTP/1.1 more\r\nHost: 127.0.0.1\r\n\r\n", 400, "request line"},
      {"a Content-Length that is no number", start + "Content-Length: 4x\r\n\r\n" + kPing, 400, "Content-Length"},
      {"two Content-Lengths that differ",
       start + length + "Content-Length: " + std::to_string(kPing.size() + smuggled.size()) + "\r\n\r\n" + kPing +
           smuggled,
       400, "differ"},
      {"a length, then chunked", start + length + "Transfer-Encoding: chunked\r\n\r\n" + kPing + smuggled, 400,
       "together"},
      {"chunked, then a length", start + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + chunked_ping + smuggled,
       400, "together"},
      {"a length beside another coding", start + "Transfer-Encoding: gzip\r\n" + length + "\r\n" + kPing + smuggled,
       400, "together"},
      {"a coding that does not end in chunked",
       start + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked_ping + smuggled, 400, "chunked"},
      {"chunked in HTTP/1.0",
       "POST /mcp HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_ping + smuggled,
       400, "HTTP/1.0"},
      {"a head longer than the head limit", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(70000, 'h') + "\r\n\r\n",
       431, "65536"},
  };
  for (const auto& c : cases) {
    auto out = answers_to(s.port, c.request);
    beast::flat_buffer buffer;
    auto dst = buffer.prepare(out.size());
    std::memcpy(dst.data(), out.data(), out.size());
    buffer.commit(out.size());
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    beast::error_code ec;
    auto used = parser.put(buffer.data(), ec);
    if (ec || !parser.is_done()) {
      ADD_FAILURE() << c.what << ": no whole answer (" << ec.message() << ") in " << json(out.substr(0, 300)).dump();
      continue;
    }
    const auto& res = parser.get();
    EXPECT_EQ(res.result_int(), c.status) << c.what << ": " << res.body();
    EXPECT_EQ(std::string(res[http::field::content_type]), "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(std::string(res[http::field::connection]), "close") << c.what;
    EXPECT_NE(res.body().find(c.reason), std::string::npos) << c.what << ": " << res.body();
    EXPECT_LT(res.body().size(), 200u) << c.what << ": " << res.body();
    // One answer, and nothing after it.
    EXPECT_EQ(out.size(), used) << c.what << ": " << json(out.substr(0, 300)).dump();
  }
  // Empty lines before a request line are passed over, and the same framing read as HTTP/1.1 allows is served.
  auto served = raw_exchange(s.port, "\r\n\r\n" + start + length + length + "\r\n" + kPing);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200u) << served->body;
  expect_still_answers(s.port, "unreadable heads");
}

TEST(Hostile, RepeatedHostOrOriginIsRefused) {
  Served s;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const Case cases[] = {
      {{{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, 403},
      {{{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}}, 403},
      {{{"Host", "127.0.0.1"}, {"Origin", "null"}, {"Origin", "https://evil.example"}}, 403},
      {{{"Host", "127.0.0.1"}, {"Origin", "null"}, {"Origin", "null"}}, 403},
      {{{"Host", "127.0.0.1"}, {"Origin", "null"}}, 200},
  };
  for (const auto& c : cases) {
    auto h = c.headers;
    h.emplace_back("Authorization", "Bearer " + kToken);
    auto r = Client(s.port).send("POST", "/mcp", kPing, h, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << json(c.headers).dump();
    if (c.status == 403) {
      EXPECT_EQ(r->json_body()["error"]["code"], -32600);
    }
  }
  expect_still_answers(s.port, "repeated headers");
}

// A server of the MCP routes with the given limits, beside the state's own; its connection "VXR" is connected.
struct Limited {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::uint16_t port = free_port();
  std::shared_ptr<mcp_server::HttpServer> server;
  explicit Limited(mcp_server::ServerLimits limits) {
    backend->conns = {connection("id-1", "VXR")};
    auto shared = std::make_shared<mcp_server::Shared>();
    shared->statuses["id-1"] = "connected";
    mcp_server::Ctx ctx{backend, std::make_shared<const std::string>(kToken), shared};
    auto started = mcp_server::HttpServer::start(port, mcp_server::router(ctx), limits);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) server = *started;
  }
  ~Limited() {
    if (!server) return;
    server->shutdown();
    server->wait_done(std::chrono::seconds(5));
  }
};

// Connections that send the start of a head and then nothing more.
std::vector<std::unique_ptr<tcp::socket>> slow_clients(asio::io_context& io, std::uint16_t port, int n) {
  std::vector<std::unique_ptr<tcp::socket>> out;
  for (int i = 0; i < n; ++i) {
    auto sock = std::make_unique<tcp::socket>(io);
    sock->connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(*sock, asio::buffer(std::string_view("POST /mcp HTTP/1.1\r\nHo")));
    out.push_back(std::move(sock));
  }
  return out;
}

TEST(Hostile, SlowClientsDoNotStarveAGoodRequest) {
  // The default cap (a quarter of the open-file limit), and a cap well below the number of slow clients.
  for (std::size_t cap : {std::size_t(0), std::size_t(64)}) {
    Limited server(mcp_server::ServerLimits{.max_connections = cap});
    asio::io_context io;
    auto slow = slow_clients(io, server.port, 500);
    auto good = std::async(std::launch::async, [&] {
      return Client(server.port).send("POST", "/mcp", kPing, {{"Authorization", "Bearer " + kToken}});
    });
    ASSERT_EQ(good.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "cap " << cap;
    auto r = good.get();
    ASSERT_TRUE(r) << "cap " << cap;
    EXPECT_EQ(r->status, 200u);
    // Above the cap the oldest slow clients were closed to make room.
    if (cap) {
      beast::error_code ec;
      char byte;
      slow.front()->read_some(asio::buffer(&byte, 1), ec);
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
  }
}

TEST(Hostile, IdleAndSlowHeadsTimeOut) {
  mcp_server::ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(300);
  limits.header_timeout = std::chrono::milliseconds(300);
  limits.request_timeout = std::chrono::milliseconds(300);
  Limited server(limits);
  const std::pair<const char*, std::string> cases[] = {
      {"idle", ""},
      {"half a head", "POST /mcp HTTP/1.1\r\nHo"},
      {"half a body",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\nContent-Length: 100\r\n\r\n{"},
  };
  for (const auto& [what, bytes] : cases) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address_v4("127.0.0.1"), server.port});
    if (!bytes.empty()) asio::write(sock, asio::buffer(bytes));
    auto began = std::chrono::steady_clock::now();
    beast::error_code ec;
    char byte;
    sock.read_some(asio::buffer(&byte, 1), ec);
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << what << ": " << ec.message();
    EXPECT_LT(waited, std::chrono::seconds(5)) << what;
  }
  expect_still_answers(server.port, "time-outs");
}

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Raw sockets that stay open with what they sent: nothing is read from them.
struct Crowd {
  std::vector<int> fds;
  ~Crowd() { close_all(); }
  void close_all() {
    for (int fd : fds) close(fd);
    fds.clear();
  }
  // Opens `n` connections, each sending `bytes` as far as the socket takes them without waiting.
  void open(std::uint16_t port, int n, const std::string& bytes, int receive_buffer = 0, int send_buffer = 0) {
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      if (send_buffer) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        continue;
      }
      fcntl(fd, F_SETFL, O_NONBLOCK);
      (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  }
  // One more byte on every connection.
  void drip(char byte) {
    for (int fd : fds) (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
  }
};

// A ping on a fresh connection, answered 200 within a few seconds (a starved server never answers it).
// A socket connected to the server, its sends and receives bounded by `seconds`; -1 when it could not connect.
int connect_loopback(std::uint16_t port, long seconds) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool good_ping(std::uint16_t port) {
  int fd = connect_loopback(port, 5);
  std::string answer;
  if (fd >= 0) {
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                                "\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + kPing;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      while (answer.find("\"result\"") == std::string::npos) {
        auto n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    close(fd);
  }
  return answer.starts_with("HTTP/1.1 200") && answer.find("\"result\":{}") != std::string::npos;
}

int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}

// Reads until the server closes; false when it keeps the connection open past `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  timeval tv{0, 100'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

// Without the token (or from a foreign Origin) a request is refused as soon as its head is read: the body it
// announces never has to come, and the connection is closed after the refusal.
TEST(Hostile, AccessIsCheckedOnTheHeadBeforeAnyBodyByte) {
  Limited server(mcp_server::ServerLimits{});
  const json no_token = {{"describe", "GET / needs no token and explains this server"},
                         {"error", "unauthorized"},
                         {"hint", "send `Authorization: Bearer <token>` (or use /mcp/<token>); the token is shown in "
                                  "Brindlewick under MCP and can be regenerated there"},
                         {"message", "no token was sent"}};
  json wrong_token = no_token;
  wrong_token["message"] = "the token is not valid";
  const json foreign = {{"error", {{"code", -32600}, {"message", "origin not allowed: this server only answers local callers"}}},
                        {"id", nullptr},
                        {"jsonrpc", "2.0"}};
  struct Case {
    const char* what;
    std::string head;
    unsigned status;
    json body;
  };
  const std::string big = "Content-Length: 2097152\r\n\r\n";
  const Case cases[] = {
      {"no token", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, 401, no_token},
      {"wrong path token", "POST /mcp/bwk_wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, 401, wrong_token},
      {"wrong query token", "POST /mcp?token=x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, 401, wrong_token},
      {"foreign origin with the token",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nAuthorization: Bearer " + kToken +
           "\r\n" + big,
       403, foreign},
      {"chunked without a token", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 401,
       no_token},
      {"REST call without a token", "POST /api/run_sql HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, 401, no_token},
      {"REST list with a wrong token", "GET /api/tools?token= HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401, wrong_token},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address_v4("127.0.0.1"), server.port});
    asio::write(sock, asio::buffer(c.head));
    // No body byte is sent: the refusal comes anyway.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    beast::error_code ec;
    auto answered = std::async(std::launch::async, [&] { http::read(sock, buffer, parser, ec); });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.what;
    ASSERT_FALSE(ec) << c.what << ": " << ec.message();
    EXPECT_EQ(parser.get().result_int(), c.status) << c.what;
    EXPECT_EQ(parser.get().body(), c.body.dump()) << c.what;
    EXPECT_EQ(parser.get()[http::field::connection], "close") << c.what;
    EXPECT_TRUE(closed_within(sock.native_handle(), std::chrono::seconds(5))) << c.what;
  }
  // A body over the limit is still refused 413 before the access checks.
  auto r = raw_exchange(server.port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097153\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  expect_still_answers(server.port, "refusals on the head");
}

[[maybe_unused]] std::size_t peak_resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return static_cast<std::size_t>(std::atol(line.c_str() + 6)) * 1024;
  return 0;
}

// A connection that has sent all of `bytes`; -1 when it could not.
int send_whole(std::uint16_t port, const std::string& bytes) {
  int fd = connect_loopback(port, 10);
  if (fd < 0) return -1;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// The status of the answer that starts on the connection, 0 when none came.
unsigned answer_status(int fd) {
  std::string in;
  char buf[512];
  while (in.size() < 12) {
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in.starts_with("HTTP/1.1 ") ? static_cast<unsigned>(std::atoi(in.c_str() + 9)) : 0;
}

// A head of more than a hundred fields, or with a field (name and value) longer than 8 KiB, is refused 431 whoever
// sends it, and at those bounds it is served. A refused head holds nothing while its refusal is sent and the rest of
// the request drained: hundreds of heads of 16,000 fields each, refused at once and still open, cost little memory.
TEST(Hostile, HeadsOfManyFieldsAreRefusedWithBoundedMemory) {
  Limited server(mcp_server::ServerLimits{});
  // Host, Content-Length and (with the token) Authorization, `extra` empty fields and a field of `long_field` bytes.
  auto post = [](bool token, std::size_t extra, std::size_t long_field = 0) {
    std::string out = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (token) out += "Authorization: Bearer " + kToken + "\r\n";
    out += "Content-Length: " + std::to_string(kPing.size()) + "\r\n";
    for (std::size_t i = 0; i < extra; ++i) out += "a:\r\n";
    if (long_field) out += "X-Pad: " + std::string(long_field - 5, 'p') + "\r\n";
    return out + "\r\n" + kPing;
  };
  const auto fields = mcp_server::kFieldCount;
  const auto field_bytes = mcp_server::kFieldLimit;
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"as many fields as allowed", post(true, fields - 3), 200},
      {"one field more", post(true, fields - 2), 431},
      {"a field as long as allowed", post(true, 0, field_bytes), 200},
      {"a field one byte longer", post(true, 0, field_bytes + 1), 431},
      {"16,000 fields without the token", post(false, 16000), 431},
      {"a 60 KB field without the token", post(false, 0, 60000), 431},
      {"a few fields without the token", post(false, 10), 401},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(server.port, c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
  }
  expect_still_answers(server.port, "heads refused for their fields");

  // The attack as it came: a large body announced, and the head's 16,000 fields; nothing after them.
  std::string many = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n";
  for (int i = 0; i < 16000; ++i) many += "a:\r\n";
  many += "\r\n";
  auto before = resident_bytes();
  std::vector<int> open;
  for (int i = 0; i < 200; ++i)
    if (int fd = send_whole(server.port, many); fd >= 0) open.push_back(fd);
  ASSERT_EQ(open.size(), 200u);
  // Every head has been refused once its answer is read; the connections stay open while the server drains them.
  for (int fd : open) EXPECT_EQ(answer_status(fd), 431u);
#if !defined(__SANITIZE_ADDRESS__)
  // Heads that stored their fields and kept them through the drain took tens of MiB here; now each keeps a few KiB.
  // ASan keeps its own heap, so this is not checked there.
  EXPECT_LT(peak_resident_bytes(), before + 16 * 1024 * 1024) << "resident before: " << before;
#else
  (void)before;
#endif
  for (int fd : open) close(fd);
  expect_still_answers(server.port, "a crowd of heads refused for their fields");
}

// Resident memory that is not a file's pages (the program's code), in bytes.
std::size_t anonymous_resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("RssAnon:")) return static_cast<std::size_t>(std::atol(line.c_str() + 8)) * 1024;
  return 0;
}

// Clients whose side the server has closed, among `fds`.
std::size_t closed_by_server(const std::vector<int>& fds) {
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLRDHUP, 0});
  poll(polls.data(), polls.size(), 0);
  return static_cast<std::size_t>(std::count_if(polls.begin(), polls.end(), [](const pollfd& p) {
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }));
}

// Sets this process's soft open-file limit, at most the hard one, while it lives.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit wanted{std::min(soft, saved_.rlim_max), saved_.rlim_max};
    set_ = setrlimit(RLIMIT_NOFILE, &wanted) == 0;
  }
  ~FileLimit() {
    if (set_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool applied() const { return set_; }
  rlim_t soft() const {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit saved_{};
  bool set_ = false;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Unfinished heads of about 57 KB, from many more connections than the cap: those closed to make room keep nothing
// while their clients wait to be told, so what the server holds is bounded by what its open connections may hold,
// however many clients come; and it gives the memory back once they have gone.
TEST(Hostile, UnfinishedHeadsFromMoreConnectionsThanTheCapHoldBoundedMemory) {
  FileLimit files(RLIM_INFINITY);
  constexpr std::size_t kCap = 256;
  // The clients here and, at most, as many connections of the server's, open or parked.
  auto room = files.soft() > open_descriptors() + 256 ? (files.soft() - open_descriptors() - 256) / 2 : 0;
  const auto clients = static_cast<int>(std::min<std::size_t>(2000, room));
  ASSERT_GT(clients, static_cast<int>(3 * kCap)) << "the open-file limit leaves too little room";
  mcp_server::ServerLimits limits{.max_connections = kCap, .max_parked = static_cast<std::size_t>(clients)};
  // The open ones wait as long as the test needs.
  limits.header_timeout = limits.request_timeout = std::chrono::minutes(5);
  Limited server(limits);
  std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 7; ++i) head += "X" + std::to_string(i) + ": " + std::string(8150, 'a') + "\r\n";
  head += "X-Slow: ";
  auto before = resident_bytes();
  auto anon_before = anonymous_resident_bytes();
  // The peak from here on.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  Crowd crowd;
  crowd.open(server.port, clients, head, 0, 256 * 1024);
  ASSERT_EQ(crowd.fds.size(), static_cast<std::size_t>(clients));
  // Every connection past the cap is closed to make room, and its client told after a while. The bound only ends a
  // wait that would never end.
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (closed_by_server(crowd.fds) < crowd.fds.size() - kCap && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(closed_by_server(crowd.fds), crowd.fds.size() - kCap);
  EXPECT_TRUE(good_ping(server.port));
#if !defined(__SANITIZE_ADDRESS__)
  // The open connections hold a head each, 16 MiB; parked connections that kept theirs took some 64 KiB each, over
  // 100 MiB more here. ASan keeps its own heap, so this is not checked there.
  const std::size_t bound = kCap * mcp_server::kHeadLimit + 32 * 1024 * 1024;
  EXPECT_LT(peak_resident_bytes(), before + bound) << "resident before: " << before;
#endif
  crowd.close_all();
  expect_still_answers(server.port, "a crowd of unfinished heads");
#if !defined(__SANITIZE_ADDRESS__)
  // Once they have gone the memory their heads took goes back (the code they ran stays); the bound only ends a wait
  // that would never end.
  until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (anonymous_resident_bytes() >= anon_before + 8 * 1024 * 1024 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(anonymous_resident_bytes(), anon_before + 8 * 1024 * 1024) << "before: " << anon_before;
#else
  (void)before;
  (void)anon_before;
#endif
}

// Attacks that held connections (and, for the documents, threads) until good clients were locked out. Each runs with
// a small cap on connections and a short request time, and a good ping must be answered during and after it.
TEST(Hostile, GoodClientsAreServedThroughHostileCrowds) {
  const std::string slow_body_head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n";
  std::string pipelined;
  for (int i = 0; i < 400; ++i) pipelined += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* what;
    std::string opening;
    std::optional<char> drip;  // sent every 100 ms
    int receive_buffer = 0;
  };
  const Case cases[] = {
      {"slow heads", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n", 'X'},
      {"slow bodies without the token", slow_body_head + "\r\n{", ' '},
      {"slow bodies with the token", slow_body_head + "Authorization: Bearer " + kToken + "\r\n\r\n{", ' '},
      {"unread pipelined documents", pipelined, std::nullopt, 4096},
      {"bodies held without the token",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097151\r\n\r\n" + std::string(2097151, ' '),
       std::nullopt},
  };
  for (const auto& c : cases) {
    mcp_server::ServerLimits limits{.max_connections = 16};
    limits.request_timeout = std::chrono::seconds(20);  // longer than the attack: the cap alone must make room
    limits.blocking_threads = 2;
    Limited server(limits);
    ASSERT_TRUE(good_ping(server.port)) << c.what;
    int threads_before = threads_now();
    auto resident_before = resident_bytes();
    (void)resident_before;
    Crowd crowd;
    crowd.open(server.port, 48, c.opening, c.receive_buffer);
    int answered = 0;
    for (int round = 0; round < 10; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (c.drip) crowd.drip(*c.drip);
      // More of them come while the good client asks.
      if (round % 3 == 0) crowd.open(server.port, 16, c.opening, c.receive_buffer);
      if (good_ping(server.port)) ++answered;
    }
    EXPECT_EQ(answered, 10) << c.what;
    // The documents are answered without a thread of their own.
    EXPECT_LE(threads_now(), threads_before + 2) << c.what;
#if !defined(__SANITIZE_ADDRESS__)
    // No body is kept for a caller without the token (ASan keeps its own heap, so this is not checked there).
    EXPECT_LT(resident_bytes(), resident_before + 64 * 1024 * 1024) << c.what;
#endif
    crowd.close_all();
    EXPECT_TRUE(good_ping(server.port)) << c.what << ", afterwards";
  }
}

// Keeps `n` connections open until stopped, each sending `opening` as far as the socket takes it and reopened as soon
// as the server closes it, so that the server has to make room again and again.
class Churn {
 public:
  Churn(std::uint16_t port, int n, std::string opening, int receive_buffer = 0)
      : port_(port), opening_(std::move(opening)), receive_buffer_(receive_buffer) {
    thread_ = std::thread([this, n] { run(n); });
  }
  ~Churn() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long reopened() const { return reopened_.load(); }

 private:
  struct Peer {
    int fd = -1;
    std::size_t sent = 0;
  };
  Peer open_one() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (receive_buffer_) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return {fd, 0};
  }
  void run(int n) {
    std::vector<Peer> peers;
    for (int i = 0; i < n; ++i) peers.push_back(open_one());
    std::vector<pollfd> polls(peers.size());
    while (!stop_) {
      for (std::size_t i = 0; i < peers.size(); ++i) {
        short wanted = POLLRDHUP;
        if (peers[i].sent < opening_.size()) wanted |= POLLOUT;
        polls[i] = {peers[i].fd, wanted, 0};
      }
      if (poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        auto& peer = peers[i];
        bool closed = (polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (!closed && (polls[i].revents & POLLOUT)) {
          auto sent = ::send(peer.fd, opening_.data() + peer.sent, opening_.size() - peer.sent, MSG_NOSIGNAL);
          if (sent > 0) peer.sent += static_cast<std::size_t>(sent);
          closed = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        }
        if (closed) {
          close(peer.fd);
          peer = open_one();
          ++reopened_;
        }
      }
    }
    for (auto& peer : peers) close(peer.fd);
  }

  std::uint16_t port_;
  std::string opening_;
  int receive_buffer_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

// Hostile connections that reconnect as soon as they are closed, four times the cap: the server makes room for new
// ones all the time, and still answers a good ping on a fresh connection, and a client that keeps its connection
// open between requests (a request with the token was answered on it) is not the one closed to make room.
TEST(Hostile, GoodClientsAreServedThroughAChurnOfHostileConnections) {
  std::string pipelined;
  for (int i = 0; i < 400; ++i) pipelined += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* what;
    std::string opening;
    int receive_buffer = 0;
  };
  const Case cases[] = {
      {"slow heads", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"slow bodies with the token",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
           "\r\nContent-Length: 2097152\r\n\r\n{"},
      {"unread pipelined documents", pipelined, 4096},
      {"bodies held without the token",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097151\r\n\r\n" + std::string(2097151, ' ')},
  };
  constexpr int kCap = 16;
  for (const auto& c : cases) {
    mcp_server::ServerLimits limits{.max_connections = kCap};
    limits.blocking_threads = 2;
    Limited server(limits);
    Client kept(server.port);
    auto first = kept.send("POST", "/mcp", kPing, {{"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(first && first->status == 200u) << c.what;
    Churn churn(server.port, 4 * kCap, c.opening, c.receive_buffer);
    int answered = 0;
    for (int round = 0; round < 10; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (good_ping(server.port)) ++answered;
    }
    EXPECT_EQ(answered, 10) << c.what;
    // The server closed hostile connections to make room, and they came back.
    EXPECT_GT(churn.reopened(), kCap) << c.what;
    auto again = kept.send("POST", "/mcp", kPing, {{"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(again) << c.what << ": the kept connection was closed";
    EXPECT_EQ(again->status, 200u) << c.what;
    churn.stop();
    EXPECT_TRUE(good_ping(server.port)) << c.what << ", afterwards";
  }
}

// This program started again as a churn of its own, with its own descriptors (see below): it churns until the test
// closes its end of the control pipe, then exits before any test runs. It writes one byte to the status pipe once
// its connections have come back after being closed. A fork of the threaded test process could not start threads
// safely.
constexpr const char* kChurnChild = "BW_HOSTILE_CHURN";
[[maybe_unused]] const bool churn_child = [] {
  const char* setting = std::getenv(kChurnChild);
  if (!setting) return false;
  unsigned port = 0;
  int n = 0, status = -1, control = -1;
  if (std::sscanf(setting, "%u %d %d %d", &port, &n, &status, &control) != 4) _exit(2);
  rlimit high{};
  getrlimit(RLIMIT_NOFILE, &high);
  high.rlim_cur = high.rlim_max;
  setrlimit(RLIMIT_NOFILE, &high);
  Churn churn(static_cast<std::uint16_t>(port), n, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // The bounds only end a churn whose test is gone.
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (churn.reopened() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (churn.reopened() > 0) (void)!write(status, "r", 1);
  pollfd told{control, POLLIN, 0};
  while (std::chrono::steady_clock::now() < until && poll(&told, 1, 1000) == 0) {
  }
  churn.stop();
  _exit(churn.reopened() > 0 ? 0 : 1);
}();

// This program started again as a churn of n connections to port; it runs until stop() and tells when it churns.
class ChurnChild {
 public:
  ChurnChild(std::uint16_t port, int n) {
    int status[2], control[2];
    if (pipe2(status, O_CLOEXEC) != 0) return;
    if (pipe2(control, O_CLOEXEC) != 0) {
      close(status[0]);
      close(status[1]);
      return;
    }
    status_ = status[0];
    control_ = control[1];
    // Only the child's ends pass to it.
    fcntl(status[1], F_SETFD, 0);
    fcntl(control[0], F_SETFD, 0);
    std::string setting = std::string(kChurnChild) + "=" + std::to_string(port) + " " + std::to_string(n) + " " +
                          std::to_string(status[1]) + " " + std::to_string(control[0]);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with(kChurnChild)) env.push_back(*e);
    env.push_back(setting.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    if (posix_spawn(&pid_, self, nullptr, nullptr, argv, env.data()) != 0) pid_ = -1;
    close(status[1]);
    close(control[0]);
  }
  ~ChurnChild() {
    stop();
    if (status_ >= 0) close(status_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Whether its connections came back after being closed, within the limit.
  bool churning(std::chrono::milliseconds limit) {
    pollfd ready{status_, POLLIN, 0};
    char byte = 0;
    return pid_ > 0 && poll(&ready, 1, static_cast<int>(limit.count())) == 1 && read(status_, &byte, 1) == 1;
  }
  void stop() {
    if (control_ >= 0) close(control_);
    control_ = -1;
  }
  void reaped() { reaped_ = true; }

 private:
  pid_t pid_ = -1;
  int status_ = -1, control_ = -1;
  bool reaped_ = false;
};

// The child's exit status, or nullopt once the limit has passed (the child is then killed).
std::optional<int> wait_child(pid_t child, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

// At a low open-file limit, hostile connections that reconnect as soon as they are closed, three times the limit,
// fill every place the server keeps for connections; the program still has descriptors for its own work: a query
// that reads the saved connections and reaches the report service is answered during the churn and after it.
TEST(Hostile, TheProgramKeepsDescriptorsForItsOwnWorkAtTheFileLimit) {
  bwfake::FakeReportService fusion;
  fusion.add_user("kim.lowe", "secret");
  fusion.exec("create table emp(id number, name varchar2(30)); insert into emp values (1, 'Ann'), (2, 'Bo');");
  bwtest::TestHost host;
  auto saved = bwtest::fusion_connection(fusion.url());
  saved.mcpData = true;
  bwtest::save_connections(host, {saved}, "c1");
  auto installed = host.call("ensure_pelloria_objects", {{"connectionId", "c1"}});
  ASSERT_TRUE(installed) << installed.error();

  FileLimit limit(open_descriptors() + 200);
  ASSERT_TRUE(limit.applied());
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  std::uint16_t port = free_port();
  std::string token;
  ASSERT_NO_FATAL_FAILURE(start_program_server(host, port, token));
  ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", "c1"}, {"status", "connected"}}));

  auto query = [&](const std::string& when) {
    auto [answer, failed] = call_tool(port, token, "run_sql", {{"connection", "Fusion test"},
                                                              {"sql", "select id as ID from emp order by id"}});
    EXPECT_FALSE(failed) << when << ": " << answer.dump();
    EXPECT_EQ(answer["rows"].dump(), R"([{"ID":"1"},{"ID":"2"}])") << when;
  };
  query("before the churn");

  // The churn runs in a process of its own, so that its descriptors are not this process's.
  ChurnChild child(port, static_cast<int>(3 * now.rlim_cur));
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.churning(std::chrono::seconds(60))) << "the churn never got going";
  for (int round = 0; round < 5; ++round) query("during the churn, round " + std::to_string(round));
  child.stop();
  auto status = wait_child(child.pid(), std::chrono::seconds(60));
  child.reaped();
  ASSERT_TRUE(status) << "the churn did not end";
  // The server closed hostile connections to make room, and they came back.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  query("after the churn");
  host.call("mcp_set_enabled", {{"enabled", false}});
}

// A request has one deadline for the whole of it: a head or a body sent a byte at a time, or answers that are never
// read, end the connection when the request's time is up, however often a byte arrives.
TEST(Hostile, ARequestHasOneDeadlineForAllOfIt) {
  mcp_server::ServerLimits limits;
  limits.header_timeout = std::chrono::seconds(20);
  limits.request_timeout = std::chrono::milliseconds(600);
  Limited server(limits);
  std::string pipelined;
  for (int i = 0; i < 400; ++i) pipelined += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* what;
    std::string opening;
    std::optional<char> drip;
    int receive_buffer = 0;
  };
  const Case cases[] = {
      {"a head a byte at a time", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n", 'X'},
      {"a body a byte at a time",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\nContent-Length: 1000\r\n\r\n",
       ' '},
      {"answers never read", pipelined, std::nullopt, 4096},
  };
  for (const auto& c : cases) {
    Crowd one;
    one.open(server.port, 1, c.opening, c.receive_buffer);
    ASSERT_EQ(one.fds.size(), 1u) << c.what;
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
      while (!stop.load() && c.drip) {
        one.drip(*c.drip);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // Unread answers are read only once the server has closed its side.
    if (!c.drip) {
      EXPECT_TRUE(bwtest::wait_peer_closed(one.fds[0], std::chrono::seconds(60))) << c.what;
    }
    EXPECT_TRUE(closed_within(one.fds[0], std::chrono::seconds(5))) << c.what;
    stop = true;
    dripper.join();
  }
  expect_still_answers(server.port, "request deadlines");
}

// Tool calls run on a bounded pool: past its threads and queue a call is answered 503 with Retry-After, and the
// pool serves again once its threads are free.
TEST(Hostile, AFullBlockingPoolAnswers503) {
  mcp_server::ServerLimits limits;
  limits.blocking_threads = 1;
  limits.blocking_queue = 1;
  Limited server(limits);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  server.backend->before_query = [&entered, released] {
    ++entered;
    released.wait();
  };
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_sql","arguments":{"connection":"VXR","sql":"select 1 from dual"}}})";
  auto send_call = [&] {
    return Client(server.port).send("POST", "/mcp", call, {{"Authorization", "Bearer " + kToken}});
  };
  auto first = std::async(std::launch::async, send_call);
  for (int i = 0; i < 6000 && entered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(entered.load(), 1);
  // Two more calls: whichever the server takes first waits in the queue, the other is past it.
  auto second = std::async(std::launch::async, send_call);
  auto third = std::async(std::launch::async, send_call);
  decltype(first)* past = nullptr;
  // Answered while the first call still holds the thread; the bound only ends a wait that would never end.
  for (int i = 0; i < 12000 && !past; ++i) {
    for (auto* f : {&second, &third})
      if (!past && f->wait_for(std::chrono::seconds(0)) == std::future_status::ready) past = f;
    if (!past) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool answered = past != nullptr;
  if (!answered) release.set_value();
  ASSERT_TRUE(answered) << "a call past the queue waited for a thread";
  auto& queued = past == &second ? third : second;
  auto refused = past->get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->header("Retry-After"), "1");
  EXPECT_EQ(refused->body, "Server busy: every worker is taken and the queue is full; retry shortly");
  // Answers that need no thread still come.
  expect_still_answers(server.port, "a full pool");
  auto doc = Client(server.port).send("GET", "/");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200u);
  release.set_value();
  for (auto* f : {&first, &queued}) {
    auto r = f->get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->json_body()["result"]["isError"], false) << r->body;
  }
  auto again = send_call();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
}

}  // namespace

namespace {


std::string repeated_batch(const std::string& element, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

TEST(Hostile, LargeBatchesAreRefusedAndTheirMemoryReturns) {
  Served s;
  s.state.set_status("id-1", "connected");
  s.backend->rows = 5000;
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string big_query =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_sql","arguments":{"connection":"VXR","sql":"select 1 from dual","max_rows":5000}}})";
  auto send = [&](const std::string& body) {
    return Client(s.port).send("POST", "/mcp", body, {{"Authorization", "Bearer " + kToken}});
  };
  auto before = resident_bytes();
  // The 2 MB batch of tools/list calls that once built a 407 MB answer.
  auto r = send(repeated_batch(list, mcp_server::kBodyLimit / (list.size() + 1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->json_body()["error"]["code"], -32600);
  EXPECT_TRUE(r->json_body()["error"]["message"].get<std::string>().starts_with("a batch holds at most 100 requests"))
      << r->body;

  r = send(repeated_batch(list, mcp_server::kBatchItems));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->json_body().size(), mcp_server::kBatchItems);

  // Answers past the byte limit: the batch is refused and the requests after that point do not run.
  r = send(repeated_batch(big_query, 40));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->json_body()["error"]["message"],
            "the answers to this batch exceed 4194304 bytes; the requests after that point were not run; send fewer "
            "requests per POST");
  EXPECT_LT(s.backend->calls().size(), 40u);
  expect_still_answers(s.port, "large batches");
#if !defined(__SANITIZE_ADDRESS__)
  // The allocator gives the memory of large exchanges back (ASan keeps its own heap, so this is not checked there).
  for (int i = 0; i < 3; ++i) send(repeated_batch(big_query, 12));
  EXPECT_LT(resident_bytes(), before + 48 * 1024 * 1024) << "resident before: " << before;
#else
  (void)before;
#endif
}

TEST(Hostile, DeepBodiesAreRefusedBeforeTheyAreParsed) {
  Served s;
  // A million unclosed brackets: a parser would read them all and fail at the end; the scan stops at level 129.
  for (const std::string& body : {std::string(1'000'000, '['), "{\"a\":" + std::string(2'000'000, '[')}) {
    auto began = std::chrono::steady_clock::now();
    auto r = Client(s.port).send("POST", "/mcp", body, {{"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    auto message = r->json_body()["error"]["message"].get<std::string>();
    EXPECT_EQ(message, "parse error: recursion limit exceeded at line 1 column " + std::to_string(body[0] == '[' ? 129 : 133));
    // A scan that grew faster than the body would take far longer; the margin holds on a busy machine under ASan.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  }
  expect_still_answers(s.port, "deep bodies");
}

}  // namespace

// Hostile clients over real sockets: each case checks that the server still answers a good request afterwards.
#include "mcp_fixture.hpp"

#include <sys/socket.h>

#include <future>
#include <thread>

#include "mcp_server/http_server.hpp"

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
      // The trailer field that made Beast throw "field value too large" out of the I/O thread.
      {"long trailer field", chunked_post("2\r\n{}\r\n0\r\nX: " + std::string(65600, 't') + "\r\n\r\n", false), 400},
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

TEST(Hostile, OversizedHeadIsDropped) {
  Served s;
  std::string head = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(70000, 'h') + "\r\n\r\n";
  EXPECT_FALSE(raw_exchange(s.port, head));
  expect_still_answers(s.port, "an oversized head");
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

// A server of the MCP routes with the given limits, beside the state's own.
struct Limited {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::uint16_t port = free_port();
  std::shared_ptr<mcp_server::HttpServer> server;
  explicit Limited(mcp_server::ServerLimits limits) {
    mcp_server::Ctx ctx{backend, std::make_shared<const std::string>(kToken), std::make_shared<mcp_server::Shared>()};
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
  limits.body_timeout = std::chrono::milliseconds(300);
  Limited server(limits);
  const std::pair<const char*, std::string> cases[] = {
      {"idle", ""},
      {"half a head", "POST /mcp HTTP/1.1\r\nHo"},
      {"half a body", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"},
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

}  // namespace

namespace {

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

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
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  }
  expect_still_answers(s.port, "deep bodies");
}

}  // namespace

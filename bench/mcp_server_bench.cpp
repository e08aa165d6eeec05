// Requests per second and p99 latency of the MCP server for ping, tools/list and a run_sql answered by an in-process
// backend, beside a Boost.Beast hello-world server measured in the same run with the same clients.
// Usage: bench_mcp_server [connections] [requests per connection]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mcp_server/backend.hpp"
#include "mcp_server/state.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One exposed Fusion connection whose queries answer 20 rows of three columns at once.
class InProcessBackend : public mcp_server::Backend {
 public:
  std::expected<std::vector<mcp_server::Connection>, std::string> connections() override {
    mcp_server::Connection c;
    c.id = "c1";
    c.nickname = "VXR";
    c.baseUrl = "https://fusion.example";
    c.mcpData = true;
    return std::vector<mcp_server::Connection>{c};
  }
  std::expected<query::QueryResult, std::string> run_query(const mcp_server::Connection&, const std::string&,
                                                    const std::vector<query::QueryParam>&, std::int64_t offset,
                                                    std::int64_t page_size, std::uint32_t) override {
    query::QueryResult r;
    r.columns = {"ID", "NAME", "CREATED"};
    r.columnMeta = {query::ColumnMeta{"ID", "number", "NUMBER", {}, {}, {}}, query::ColumnMeta{"NAME", "text", "VARCHAR2", {}, {}, {}},
                    query::ColumnMeta{"CREATED", "date", "DATE", {}, {}, {}}};
    for (std::int64_t i = offset; i < offset + std::min<std::int64_t>(page_size, 20); ++i)
      r.rows.push_back(bwjson::ojson{{"ID", std::to_string(i)}, {"NAME", "name " + std::to_string(i)},
                                     {"CREATED", "2024-01-01T00:00:00"}});
    r.rowCount = r.rows.size();
    return r;
  }
  std::expected<mcp_server::Connection, std::string> create_connection(mcp_server::ConnectionInput) override {
    return std::unexpected("not offered here");
  }
  std::expected<mcp_server::Connection, std::string> update_connection(const std::string&,
                                                                       mcp_server::ConnectionInput) override {
    return std::unexpected("not offered here");
  }
  std::expected<void, std::string> delete_connection(const std::string&) override {
    return std::unexpected("not offered here");
  }
  std::expected<metadata::MetadataStatus, std::string> metadata_status(const mcp_server::Connection&) override {
    return std::unexpected("not offered here");
  }
  std::expected<std::vector<metadata::TableMeta>, std::string> tables(const mcp_server::Connection&,
                                                                      const std::string&, std::uint64_t) override {
    return std::unexpected("not offered here");
  }
  std::expected<std::vector<metadata::ColumnInfo>, std::string> columns(const mcp_server::Connection&,
                                                                        const std::string&) override {
    return std::unexpected("not offered here");
  }
  std::expected<std::string, std::string> soap(const mcp_server::Connection&, const std::string&,
                                               std::string) override {
    return std::unexpected("not offered here");
  }
  std::expected<std::string, std::string> oic(const mcp_server::Connection&, oic_client::OicRequest) override {
    return std::unexpected("not offered here");
  }
  std::expected<atp_client::SqlResult, std::string> atp(const mcp_server::Connection&, const std::string&) override {
    return std::unexpected("not offered here");
  }
  void emit(nlohmann::json) override {}
};

// The Beast hello world: one coroutine-free session per connection on its own io_context threads.
class HelloServer {
 public:
  HelloServer() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    accept();
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~HelloServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;

    void read() {
      req = {};
      http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->res = http::response<http::string_body>(http::status::ok, self->req.version());
        self->res.set(http::field::content_type, "text/plain");
        self->res.keep_alive(self->req.keep_alive());
        self->res.body() = "Hello, world!";
        self->res.prepare_payload();
        http::async_write(self->stream, self->res, [self](beast::error_code ec2, std::size_t) {
          if (!ec2) self->read();
        });
      });
    }
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s))->read();
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

struct Load {
  const char* name;
  std::uint16_t port;
  http::verb method;
  std::string target;
  std::string body;
};

// `connections` keep-alive clients on their own threads, each sending `requests` requests one after another.
void measure(const Load& load, const std::string& token, int connections, int requests) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<int> failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      asio::io_context io;
      beast::tcp_stream stream(io);
      beast::error_code ec;
      stream.socket().connect({asio::ip::make_address_v4("127.0.0.1"), load.port}, ec);
      if (ec) {
        failures += requests;
        return;
      }
      beast::flat_buffer buffer;
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(requests));
      for (int i = 0; i < requests; ++i) {
        http::request<http::string_body> req(load.method, load.target, 11);
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, "Bearer " + token);
        req.set(http::field::accept, "application/json, text/event-stream");
        if (load.method == http::verb::post) {
          req.set(http::field::content_type, "application/json");
          req.body() = load.body;
        }
        req.prepare_payload();
        auto start = Clock::now();
        http::write(stream, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(stream, buffer, res, ec);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (ec) {
          failures += requests - i;
          return;
        }
        if (res.result_int() != 200 || res.body().find(R"("isError":true)") != std::string::npos) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
  std::printf("%-22s %10.0f req/s   p50 %8.1f us   p99 %8.1f us   (%zu requests, %d failed)\n", load.name,
              static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99), all.size(), failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::atoi(argv[1]) : 8;
  int requests = argc > 2 ? std::atoi(argv[2]) : 2000;

  HelloServer hello;
  mcp_server::McpState state;
  state.set_status("c1", "connected");
  auto token = mcp_server::new_token();
  std::uint16_t port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  if (auto started = state.start_with(std::make_shared<InProcessBackend>(), token, port); !started) {
    std::fprintf(stderr, "the MCP server did not start: %s\n", started.error().c_str());
    return 1;
  }

  const std::string run_sql =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"run_sql","arguments":)"
      R"({"connection":"VXR","sql":"select id, name, created from t","max_rows":20}}})";
  const Load loads[] = {
      {"beast hello world", hello.port(), http::verb::get, "/", ""},
      {"ping", port, http::verb::post, "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
      {"tools/list", port, http::verb::post, "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
      {"tools/call run_sql", port, http::verb::post, "/mcp", run_sql},
  };
  std::printf("%d keep-alive connections, %d requests each\n", connections, requests);
  for (const auto& load : loads) measure(load, token, connections, requests);
  state.stop();
  return 0;
}

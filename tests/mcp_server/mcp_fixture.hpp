// A scripted Backend, a running server around it, and a plain HTTP client that keeps its connection open.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "mcp_server/backend.hpp"
#include "mcp_server/rpc.hpp"
#include "mcp_server/state.hpp"
#include "support/test_host.hpp"

namespace mcptest {

using nlohmann::json;
using mcp_server::Connection;

// FakeBackend looks only at the id of a connection passed to a query, so the address and login set
// here have no effect on its answers. The two flags decide which tool families may use the
// connection: data is on and bip is off unless the caller says otherwise.
inline Connection connection(std::string id, std::string nickname, bool data = true, bool bip = false) {
  Connection c;
  c.id = std::move(id);
  c.nickname = std::move(nickname);
  c.baseUrl = "https://fusion.example";
  c.username = "u";
  c.password = "p";
  c.mcpData = data;
  c.mcpBip = bip;
  return c;
}

// A table of `rows` rows (columns ID and NAME) answered page by page, as the report service pages a query.
class FakeBackend : public mcp_server::Backend {
 public:
  // The arguments of one run_page call, with the connection reduced to its id. The member order
  // matters, because run_page fills the struct by position. row_cap is recorded but not applied to
  // the rows.
  struct QueryCall {
    std::string connection_id, sql;
    std::vector<query::QueryParam> params;
    std::int64_t offset, page_size;
    std::uint32_t row_cap;
  };

  // This and the next settings are read without the lock, so a test sets them while no request is
  // running.
  std::vector<Connection> conns;
  // Once set, even to an empty text, connections() fails with it and conns is ignored.
  std::optional<std::string> store_error;
  // It is looked at after the call has been recorded, so a query that fails this way still shows
  // up in calls().
  std::optional<std::string> query_error;
  std::size_t rows = 5;
  // Runs at the start of every query, on the request's thread.
  std::function<void()> before_query;

  std::expected<std::vector<Connection>, std::string> connections() override {
    if (store_error) return std::unexpected(*store_error);
    return conns;
  }
  std::expected<query::QueryResult, std::string> run_page(const Connection& c, const std::string& sql,
                                                          const std::vector<query::QueryParam>& params,
                                                          std::int64_t offset, std::int64_t page_size,
                                                          std::uint32_t row_cap) override {
    // The hook runs before the lock is taken, so it may block or read calls() and events() without
    // a deadlock, and the query it delays is not yet among the recorded calls.
    if (before_query) before_query();
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({c.id, sql, params, offset, page_size, row_cap});
    }
    if (query_error) return std::unexpected(*query_error);
    query::QueryResult r;
    r.columns = {"ID", "NAME"};
    r.columnMeta = {query::ColumnMeta{"ID", "number", "NUMBER", {}, {}, {}}, query::ColumnMeta{"NAME", "text", "VARCHAR2", {}, {}, {}}};
    r.rows.names = r.columns;
    query::RowBuilder builder(r.rows);
    // The offset is a row index and page_size bounds the rows added. With rows = 5 and page_size =
    // 2, offsets 0, 2 and 4 give 2, 2 and 1 rows, and offset 5 gives an empty page.
    for (std::size_t i = static_cast<std::size_t>(offset);
         i < rows && query::row_count(r.rows) < static_cast<std::size_t>(page_size); ++i) {
      builder.begin();
      builder.put(0, query::CellKind::string, std::to_string(i + 1));
      // Rows at odd indexes get no NAME cell, so answers contain missing values too: index 0 is
      // "1", "n1" and index 1 is "2" with nothing beside it.
      if (i % 2 == 0) builder.put(1, query::CellKind::string, "n" + std::to_string(i + 1));
      builder.end();
    }
    // This counts the rows of this page, not of the whole table.
    r.rowCount = query::row_count(r.rows);
    // A fixed duration lets a test compare it exactly.
    r.durationMs = 42;
    return r;
  }
  void emit_activity(json value) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(value));
  }
  std::optional<std::filesystem::path> data_folder() override { return std::nullopt; }
  // The operations of the other tool families are not scripted here: they fail.
  std::expected<Connection, std::string> create_connection(mcp_server::ConnectionInput) override {
    return unscripted<Connection>("create_connection");
  }
  std::expected<Connection, std::string> update_connection(const std::string&, mcp_server::ConnectionInput) override {
    return unscripted<Connection>("update_connection");
  }
  std::expected<void, std::string> delete_connection(const std::string&) override {
    return unscripted<void>("delete_connection");
  }
  std::expected<metadata::MetadataStatus, std::string> metadata_status(const Connection&) override {
    return unscripted<metadata::MetadataStatus>("metadata_status");
  }
  std::expected<std::vector<metadata::TableMeta>, std::string> find_tables(const Connection&, const std::string&,
                                                                           std::uint64_t) override {
    return unscripted<std::vector<metadata::TableMeta>>("find_tables");
  }
  std::expected<std::vector<metadata::ColumnInfo>, std::string> table_columns(const Connection&,
                                                                              const std::string&) override {
    return unscripted<std::vector<metadata::ColumnInfo>>("table_columns");
  }
  std::expected<std::string, std::string> report_service_request(const Connection&, const std::string&,
                                                                 std::string) override {
    return unscripted<std::string>("report_service_request");
  }
  std::expected<std::string, std::string> oic_request(const Connection&, oic_client::OicRequest) override {
    return unscripted<std::string>("oic_request");
  }
  std::expected<atp_client::SqlResult, std::string> run_ords_sql(const Connection&, const std::string&) override {
    return unscripted<atp_client::SqlResult>("run_ords_sql");
  }

  // The copy is made under the lock, so a test can walk it while further requests are still adding
  // calls.
  std::vector<QueryCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Guards calls_ and events_, which the server's threads write and the test reads.
  std::mutex mutex_;
  std::vector<QueryCall> calls_;
  std::vector<json> events_;

  // T appears only in the return type, so each caller has to name it. The operation's name in the
  // error shows which call a test reached unexpectedly.
  template <class T>
  static std::expected<T, std::string> unscripted(const char* operation) {
    return std::unexpected(std::string(operation) + " is not scripted in this test");
  }
};

// A port that nothing listens on right now.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a port. The acceptor closes on return, so the number is free for
  // the server to bind but is not reserved in between.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct Reply {
  unsigned status = 0;
  // A list rather than a map, so repeated headers and their order survive.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names match without regard to case; of repeated headers the first one wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (boost::beast::iequals(k, name)) return v;
    return std::nullopt;
  }
  // Throws when the body is not JSON, so a test checks the status first where that can happen.
  json json_body() const { return json::parse(body); }
};

// One TCP connection; each request may reuse it (keep-alive).
class Client {
 public:
  // A refused connection throws here; only later failures turn into nullopt from send().
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  }
  // nullopt when the server closed the connection instead of answering.
  std::optional<Reply> send(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                            bool host = true) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    // Passing host = false sends an HTTP/1.1 request without its mandatory Host header.
    if (host) req.set(http::field::host, "127.0.0.1");
    // insert() adds a field where set() would replace it, so a test can send the same header
    // twice.
    for (const auto& [k, v] : headers) req.insert(k, v);
    // A POST with an empty body still goes through prepare_payload(), which gives it
    // "Content-Length: 0". Other methods without a body carry no length.
    if (!body.empty() || method == "POST") {
      req.body() = body;
      req.prepare_payload();
    }
    boost::beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return std::nullopt;
    http::response_parser<http::string_body> parser;
    // 64 MiB, so that large answers do not run into the parser's smaller default limit.
    parser.body_limit(64 * 1024 * 1024);
    // The answer to a HEAD may announce a length but has no body; without this the read would wait
    // for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    Reply r;
    auto& res = parser.get();
    r.status = res.result_int();
    // name_string() keeps the text of header names that the library has no constant for.
    for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = res.body();
    return r;
  }

 private:
  // Declared before the socket, which is built from it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  // Kept between requests because a read may take in bytes beyond the current answer, and these
  // belong to the next one.
  boost::beast::flat_buffer buffer_;
};

inline const std::string kToken = "bwk_" + std::string(64, 'a');

// One handshake-era tools/call over HTTP with the bearer token: the tool's structured content and whether it failed.
// The program's own MCP server, switched on at the port through the window's commands; its token lands in `token`.
inline void start_program_server(bwtest::TestHost& host, std::uint16_t port, std::string& token) {
  // The port is set first so that the server starts on it. ASSERT macros need a function returning
  // void, which is why the token leaves through a parameter.
  ASSERT_TRUE(host.call("mcp_set_port", {{"port", port}}));
  auto on = host.call("mcp_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on) << on.error();
  ASSERT_EQ((*on)["running"], true) << on->dump();
  token = (*on)["token"].get<std::string>();
}

// The activity records the window has been sent, in order.
inline std::vector<json> activity_records(const bwtest::TestHost& host) {
  std::vector<json> out;
  for (const auto& [name, payload] : host.shell().events())
    if (name == "mcp://activity") out.push_back(payload);
  return out;
}

// Opens a fresh connection for each call. Without a 200 answer the test is marked as failed and
// the caller gets null and true, so it can go on without reading a missing result.
inline std::pair<json, bool> call_tool(std::uint16_t port, const std::string& token, const std::string& name,
                                       const json& args) {
  auto r = Client(port).send(
      "POST", "/mcp",
      json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}
          .dump(),
      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  if (!r || r->status != 200) return {json(), true};
  auto res = r->json_body()["result"];
  // The text block must be the same JSON as the structured content, character for character.
  EXPECT_EQ(res["content"][0]["text"].get<std::string>(), res["structuredContent"].dump());
  return {res["structuredContent"], res["isError"].get<bool>()};
}

// A state with a server on a free port around a FakeBackend.
struct Served {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  mcp_server::McpState state;
  std::uint16_t port = free_port();

  Served() {
    // One connection for data only and one for bip only, so a test can meet both an allowed and a
    // refused role.
    backend->conns = {connection("id-1", "VXR"), connection("id-2", "Bip Only", false, true)};
    auto started = state.start_with(backend, kToken, port);
    // A constructor cannot use ASSERT, so a failed start is recorded and the test continues.
    EXPECT_TRUE(started) << (started ? "" : started.error());
  }
  ~Served() { state.stop(); }

  std::optional<Reply> post(const json& body, std::vector<std::pair<std::string, std::string>> headers = {},
                            const std::string& target = "/mcp") {
    // Added after the caller's headers; an Authorization passed in by the caller is sent as well,
    // not replaced.
    headers.emplace_back("Authorization", "Bearer " + kToken);
    return Client(port).send("POST", target, body.dump(), headers);
  }
  // A modern-era request with its headers in order.
  std::optional<Reply> modern(const std::string& method, json params = json::object(), bool with_id = true) {
    // The version stands in the body here and again in a header below, and the two carry the same
    // value.
    params["_meta"]["io.modelcontextprotocol/protocolVersion"] = "2026-07-28";
    json req = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    // Without an id the message is a JSON-RPC notification.
    if (with_id) req["id"] = 1;
    std::vector<std::pair<std::string, std::string>> h = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}};
    // A missing or non-text name gets no header, so such calls can still be sent.
    if (method == "tools/call" && params.contains("name") && params["name"].is_string())
      h.emplace_back("Mcp-Name", params["name"].get<std::string>());
    return post(req, h);
  }
  std::pair<json, bool> call_tool(const std::string& name, const json& args) {
    // The qualification is needed because this member hides the free function of the same name.
    return mcptest::call_tool(port, kToken, name, args);
  }
};

}  // namespace mcptest

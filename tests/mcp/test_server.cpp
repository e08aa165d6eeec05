// The real MCP server on a free port, for the SDK clients: one exposed, connected Fusion connection "VXR" whose
// queries answer rows from a small table. Prints "<port> <token>" and serves until its standard input closes.
#include <boost/asio/ip/tcp.hpp>

#include "runtime/runtime.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include "mcp_server/backend.hpp"
#include "mcp_server/state.hpp"

namespace {

class TableBackend : public mcp_server::Backend {
 public:
  std::expected<std::vector<mcp_server::Connection>, std::string> connections() override {
    mcp_server::Connection c;
    c.id = "conn-1";
    c.nickname = "VXR";
    c.baseUrl = "https://fusion.example";
    c.mcpData = true;
    return std::vector<mcp_server::Connection>{c};
  }
  std::expected<QueryResult, std::string> run_query(const mcp_server::Connection&, const std::string& sql,
                                                    const std::vector<QueryParam>&, std::int64_t offset,
                                                    std::int64_t page_size, std::uint32_t) override {
    QueryResult r;
    r.columns = {"N", "SQL"};
    r.columnMeta = {ColumnMeta{"N", "number", "NUMBER", {}, {}, {}}, ColumnMeta{"SQL", "text", "VARCHAR2", {}, {}, {}}};
    for (std::int64_t i = offset; i < 3 && static_cast<std::int64_t>(r.rows.size()) < page_size; ++i)
      r.rows.push_back(bwjson::ojson{{"N", std::to_string(i + 1)}, {"SQL", sql}});
    r.rowCount = r.rows.size();
    return r;
  }
  void emit(nlohmann::json) override {}
};

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace

int main() {
  McpState state;
  state.set_status("conn-1", "connected");
  auto token = mcp_server::new_token();
  auto port = free_port();
  if (auto started = state.start_with(std::make_shared<TableBackend>(), token, port); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::cout << port << " " << token << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  state.stop();
  return 0;
}

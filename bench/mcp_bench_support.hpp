// What the MCP server benchmarks share: a backend in the same process and a free loopback port.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "mcp_server/backend.hpp"

namespace mcpbench {

// One exposed Fusion connection; the loads below call no tool.
class InProcessBackend : public mcp_server::Backend {
 public:
  // Builds the same single connection afresh on each call. The class has no fields, so calls share
  // no state and an id such as c1 means the same thing every time.
  std::expected<std::vector<mcp_server::Connection>, std::string> connections() override {
    mcp_server::Connection c;
    c.id = "c1";
    c.nickname = "VXR";
    c.baseUrl = "https://fusion.example";
    c.mcpData = true;
    return std::vector<mcp_server::Connection>{c};
  }
  // Ignores its arguments and hands back the failure as a value, without throwing. The other
  // operations that return std::expected, apart from connections(), do the same, so a load that
  // did reach one would get this text as an error and not an empty result.
  std::expected<query::QueryResult, std::string> run_page(const mcp_server::Connection&, const std::string&,
                                                          const std::vector<query::QueryParam>&, std::int64_t,
                                                          std::int64_t, std::uint32_t) override {
    return std::unexpected("not offered here");
  }
  std::expected<mcp_server::Connection, std::string> create_connection(mcp_server::ConnectionInput) override {
    return std::unexpected("not offered here");
  }
  std::expected<mcp_server::Connection, std::string> update_connection(const std::string&,
                                                                       mcp_server::ConnectionInput) override {
    return std::unexpected("not offered here");
  }
  // Success here would carry no value, so a plain return of an empty expected would report a
  // deletion that never happened.
  std::expected<void, std::string> delete_connection(const std::string&) override {
    return std::unexpected("not offered here");
  }
  std::expected<metadata::MetadataStatus, std::string> metadata_status(const mcp_server::Connection&) override {
    return std::unexpected("not offered here");
  }
  std::expected<std::vector<metadata::TableMeta>, std::string> find_tables(const mcp_server::Connection&,
                                                                           const std::string&, std::uint64_t) override {
    return std::unexpected("not offered here");
  }
  std::expected<std::vector<metadata::ColumnInfo>, std::string> table_columns(const mcp_server::Connection&,
                                                                              const std::string&) override {
    return std::unexpected("not offered here");
  }
  std::expected<std::string, std::string> report_service_request(const mcp_server::Connection&, const std::string&,
                                                                 std::string) override {
    return std::unexpected("not offered here");
  }
  std::expected<std::string, std::string> oic_request(const mcp_server::Connection&, oic_client::OicRequest) override {
    return std::unexpected("not offered here");
  }
  std::expected<atp_client::SqlResult, std::string> run_ords_sql(const mcp_server::Connection&,
                                                                 const std::string&) override {
    return std::unexpected("not offered here");
  }
  // Returns nothing, so it cannot refuse as the others do; the event is dropped and costs the
  // measured server no output.
  void emit_activity(nlohmann::json) override {}
  std::optional<std::filesystem::path> data_folder() override { return std::nullopt; }
};

// Binds to port 0, so the kernel picks an unused port, then gives that number back. The acceptor
// closes on return, which lets the server bind the port itself; nothing reserves it in between, so
// start the server right after. A failure to open or bind throws.
inline std::uint16_t free_port() {
  // Declared before the acceptor because the acceptor uses it and must be destroyed first.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  // Only the bound socket knows the real number, since the endpoint asked for held 0.
  return a.local_endpoint().port();
}

}  // namespace mcpbench

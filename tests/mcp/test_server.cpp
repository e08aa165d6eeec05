// The real MCP server for the SDK clients, as the window runs it: a data folder with one saved Fusion connection
// "VXR" exposed for data and bip, one Integration Cloud connection "OIC UAT" exposed for oic and one Autonomous
// Database connection "VXR ATP" exposed for atp, all reported connected, the program's own backend, and behind them a
// fake report service holding the table T (N = 1, 2, 3), a fake Integration Cloud holding the integrations ORDERS and
// INVOICES, and a fake ORDS holding the table ORDERS (ORDER_ID = 1, 2, 3). Prints "<port> <token>" and serves until
// its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "data/data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "fakes/oic_server.hpp"
#include "fakes/ords_server.hpp"
#include "support/test_host.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace {

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

int fail(const char* step, const bwtest::Answer& answer) {
  std::fprintf(stderr, "%s: %s\n", step, (answer ? *answer : answer.error()).dump().c_str());
  return 1;
}

}  // namespace

int main() {
  bwfake::FakeReportService fusion;
  fusion.add_user("kim.lowe", "secret");
  fusion.exec("create table t(n number); insert into t values (1), (2), (3);");

  bwfake::OicServer oic;
  oic.put("integrations", {{"id", "ORDERS|01.00.0000"}, {"name", "Order sync"}, {"version", "01.00.0000"},
                           {"status", "ACTIVATED"}});
  oic.put("integrations", {{"id", "INVOICES|01.00.0000"}, {"name", "Invoice sync"}, {"version", "01.00.0000"},
                           {"status", "CONFIGURED"}});
  bwfake::OrdsServer ords;
  ords.exec("create table orders(order_id NUMBER, status VARCHAR2(10));"
            "insert into orders values (1, 'OPEN'), (2, 'SHIPPED'), (3, 'OPEN');");

  bwtest::TestHost host;
  auto conn = bwtest::fusion_connection(fusion.url());
  conn.id = "conn-1";
  conn.nickname = "VXR";
  conn.mcpData = true;
  conn.mcpBip = true;
  auto integration = bwtest::oic_connection(oic.url(), "conn-2");
  connections::Connection atp;
  atp.id = "conn-3";
  atp.nickname = "VXR ATP";
  atp.baseUrl = ords.base_url();
  atp.username = "admin";
  atp.password = "secret";
  atp.authType = "basic";
  atp.kind = "atp";
  atp.atpSchema = "hr";
  atp.mcpAtp = true;
  connections::Store store;
  store.connections = {conn, integration, atp};
  auto path = store::app_data_file(host.shell(), "connections.json");
  if (!path || !store::save_json_atomic(*path, store)) {
    std::fprintf(stderr, "cannot save the connection\n");
    return 1;
  }
  if (auto r = host.call("ensure_pelloria_objects", {{"connectionId", "conn-1"}}); !r) return fail("install", r);
  if (auto r = host.call("mcp_set_port", {{"port", free_port()}}); !r) return fail("port", r);
  auto on = host.call("mcp_set_enabled", {{"enabled", true}});
  if (!on || (*on)["running"] != true) return fail("enable", on);
  for (const char* id : {"conn-1", "conn-2", "conn-3"})
    if (auto r = host.call("report_connection_status", {{"connectionId", id}, {"status", "connected"}}); !r)
      return fail("status", r);

  std::cout << (*on)["port"].get<int>() << " " << (*on)["token"].get<std::string>() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    // "runs" answers how many queries reached the report service so far, "ords" how many statements reached ORDS.
    if (line == "runs") std::cout << fusion.runs().size() << std::endl;
    // "oic" answers how many requests reached the fake Integration Cloud so far.
    if (line == "oic") std::cout << oic.requests().size() << std::endl;
    if (line == "ords") std::cout << ords.requests().size() << std::endl;
  }
  host.call("mcp_set_enabled", {{"enabled", false}});
  return 0;
}

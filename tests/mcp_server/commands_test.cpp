/*
 * Drives the MCP server's settings commands through a test host and checks three things against
 * each other: the command's answer, the settings file on disk and what the listening port really
 * does. Most tests first pick a free port, then switch the server on and send HTTP requests with a
 * bearer token. A GET on /mcp answers 405 when the token is accepted and 401 when it is not, so
 * the status alone tells whether a token works. The autostart tests write the settings file before
 * running the startup hook.
 */
#include "mcp_fixture.hpp"
#include "support/test_host.hpp"

#include "app/lifecycle.hpp"

namespace {

using namespace mcptest;

// Reads the file afresh on each call, so it shows what was stored and not what the app holds in
// memory. It needs a settings file to exist, as parsing fails otherwise.
json settings_mcp(bwtest::TestHost& host) {
  return json::parse(bwtest::read_file(host.data_dir() / "appdata" / "settings.json"))["mcp"];
}

TEST(McpCommands, SwitchOnStoresATokenAndServes) {
  bwtest::TestHost host;
  auto port = free_port();
  ASSERT_TRUE(host.call("mcp_set_port", {{"port", port}}));
  auto st = host.call("mcp_status");
  ASSERT_TRUE(st);
  // Compared as text, so the order of the keys and the explicit nulls are part of the check.
  EXPECT_EQ(st->dump(), R"({"enabled":false,"running":false,"port":)" + std::to_string(port) +
                            R"(,"token":null,"url":null,"error":null})");

  auto on = host.call("mcp_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on);
  auto token = (*on)["token"].get<std::string>();
  // Four characters of "bwk_" and 64 more make 68.
  EXPECT_EQ(token.size(), 68u);
  EXPECT_TRUE(mcp_server::token_well_formed(token));
  EXPECT_EQ((*on)["running"], true);
  EXPECT_EQ((*on)["url"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(settings_mcp(host)["token"], token);
  EXPECT_EQ(Client(port).send("GET", "/mcp", "", {{"Authorization", "Bearer " + token}})->status, 405u);

  // Switching on again restarts with the same token; off keeps it and closes the listener.
  auto again = host.call("mcp_set_enabled", {{"enabled", true}});
  EXPECT_EQ((*again)["token"], token);
  EXPECT_EQ((*again)["running"], true);
  auto off = host.call("mcp_set_enabled", {{"enabled", false}});
  EXPECT_EQ((*off)["running"], false);
  EXPECT_EQ((*off)["token"], token);
  EXPECT_TRUE((*off)["url"].is_null());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  // A plain connect must fail: this shows the port is closed, where an HTTP error would still mean
  // that something listens.
  sock.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

TEST(McpCommands, SwitchingOnReplacesAnEmptyOrMalformedStoredToken) {
  const std::string good = "bwk_" + std::string(64, 'c');
  struct Case {
    json stored;
    bool kept;
  };
  // The third text has the right length but upper-case letters, which is enough to have it
  // replaced.
  const Case cases[] = {
      {"", false},
      {"bwk_short", false},
      {"BWK_" + std::string(64, 'C'), false},
      {nullptr, false},
      {good, true},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    auto port = free_port();
    std::filesystem::create_directories(host.data_dir() / "appdata");
    // Written before the first command, so that switching on finds this token already stored.
    bwtest::write_file(host.data_dir() / "appdata" / "settings.json",
                       json{{"mcp", {{"enabled", false}, {"port", port}, {"token", c.stored}}}}.dump());
    auto on = host.call("mcp_set_enabled", {{"enabled", true}});
    ASSERT_TRUE(on) << c.stored.dump();
    auto token = (*on)["token"].get<std::string>();
    EXPECT_TRUE(mcp_server::token_well_formed(token)) << c.stored.dump();
    EXPECT_EQ(token == c.stored, c.kept) << c.stored.dump();
    EXPECT_EQ((*on)["running"], true) << c.stored.dump();
    EXPECT_EQ(settings_mcp(host)["token"], token) << c.stored.dump();
    EXPECT_EQ(Client(port).send("GET", "/mcp", "", {{"Authorization", "Bearer " + token}})->status, 405u);
    // A replaced text opens nothing, the empty one included.
    if (c.stored.is_string()) {
      auto old = Client(port).send("GET", "/mcp", "", {{"Authorization", "Bearer " + c.stored.get<std::string>()}});
      EXPECT_EQ(old->status, c.kept ? 405u : 401u) << c.stored.dump();
    }
    host.call("mcp_set_enabled", {{"enabled", false}});
  }
}

TEST(McpCommands, PortRulesAndTakenPorts) {
  bwtest::TestHost host;
  // Two separate refusals: 1023 fits the type but breaks the port rule, while 70000 exceeds the
  // u16 maximum of 65535 and fails as an argument. The refused 1023 must not create a settings
  // file.
  EXPECT_EQ(host.call("mcp_set_port", {{"port", 1023}}).error(), "Pick a port of 1024 or above.");
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "appdata" / "settings.json"));
  EXPECT_EQ(host.call("mcp_set_port", {{"port", 70000}}).error(),
            "invalid args `port` for command `mcp_set_port`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ((*host.call("mcp_set_port", {{"port", 1024}}))["port"], 1024);

  auto port = free_port();
  ASSERT_TRUE(host.call("mcp_set_port", {{"port", port}}));
  ASSERT_TRUE(host.call("mcp_set_enabled", {{"enabled", true}}));
  // Another program holds the next port.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, and holder keeps it occupied until the test ends.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto taken = holder.local_endpoint().port();
  // The command succeeds although listening fails: the new port is stored, and the failure is
  // reported in the answer's error. Switching off then clears that error.
  auto moved = host.call("mcp_set_port", {{"port", taken}});
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["running"], false);
  EXPECT_TRUE((*moved)["error"].get<std::string>().starts_with("Couldn't listen on 127.0.0.1:" + std::to_string(taken)));
  EXPECT_EQ(settings_mcp(host)["port"], taken);
  auto off = host.call("mcp_set_enabled", {{"enabled", false}});
  EXPECT_TRUE((*off)["error"].is_null());
}

TEST(McpCommands, RegeneratedTokenReplacesTheOldOneAtOnce) {
  bwtest::TestHost host;
  auto port = free_port();
  ASSERT_TRUE(host.call("mcp_set_port", {{"port", port}}));
  auto on = host.call("mcp_set_enabled", {{"enabled", true}});
  auto old_token = (*on)["token"].get<std::string>();
  // This client stays open across the renewal, to show what happens to a connection made with the
  // old token.
  Client kept(port);
  EXPECT_EQ(kept.send("GET", "/mcp", "", {{"Authorization", "Bearer " + old_token}})->status, 405u);
  auto renewed = host.call("mcp_regenerate_token");
  ASSERT_TRUE(renewed);
  auto token = (*renewed)["token"].get<std::string>();
  EXPECT_NE(token, old_token);
  // The open connection gets no response at all, while a new connection with the old token is
  // answered with 401.
  EXPECT_FALSE(kept.send("GET", "/mcp", "", {{"Authorization", "Bearer " + old_token}}));
  EXPECT_EQ(Client(port).send("GET", "/mcp", "", {{"Authorization", "Bearer " + old_token}})->status, 401u);
  EXPECT_EQ(Client(port).send("GET", "/mcp", "", {{"Authorization", "Bearer " + token}})->status, 405u);
  host.call("mcp_set_enabled", {{"enabled", false}});
  // Disabled: the token is only stored.
  auto stored = host.call("mcp_regenerate_token");
  EXPECT_EQ((*stored)["running"], false);
  EXPECT_EQ(settings_mcp(host)["token"], (*stored)["token"]);
}

TEST(McpCommands, ConnectionStatusReportsFeedConfirmedIds) {
  bwtest::TestHost host;
  auto r = host.call("report_connection_status", {{"connectionId", "c1"}, {"status", "connected"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  host.call("report_connection_status", {{"connectionId", "c2"}, {"status", "needs-login"}});
  auto& state = host.app().state->mcp;
  // Just "connected" counts as confirmed; c2 with "needs-login" is left out.
  EXPECT_EQ(state.confirmed_ids(), std::vector<std::string>{"c1"});
  // A later report replaces the earlier one, so c1 stops being confirmed as soon as its status
  // changes.
  host.call("report_connection_status", {{"connectionId", "c1"}, {"status", "checking"}});
  EXPECT_TRUE(state.confirmed_ids().empty());
  EXPECT_EQ(host.call("report_connection_status", {{"connectionId", "c1"}}).error(),
            "invalid args `status` for command `report_connection_status`: missing required key status");
}

TEST(McpAutostart, StartsOnlyWithAWellFormedToken) {
  struct Case {
    json mcp;
    bool starts;
  };
  auto port = free_port();
  // A start needs both the switch and a well-formed token: the first case has just the token, the
  // next three just the switch.
  const Case cases[] = {
      {{{"enabled", false}, {"port", port}, {"token", "bwk_" + std::string(64, 'a')}}, false},
      {{{"enabled", true}, {"port", port}, {"token", nullptr}}, false},
      {{{"enabled", true}, {"port", port}, {"token", ""}}, false},
      {{{"enabled", true}, {"port", port}, {"token", "bwk_short"}}, false},
      {{{"enabled", true}, {"port", port}, {"token", "bwk_" + std::string(64, 'a')}}, true},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    std::filesystem::create_directories(host.data_dir() / "appdata");
    bwtest::write_file(host.data_dir() / "appdata" / "settings.json", json{{"mcp", c.mcp}}.dump());
    app::startup_hook(host.app());
    // Waits for the work the hook set off, so the status is not read too early.
    runtime::wait_idle();
    auto st = host.call("mcp_status");
    EXPECT_EQ((*st)["running"], c.starts) << c.mcp.dump();
    // The cases share one port, so a server that started must let go of it.
    host.app().state->mcp.stop();
  }
}

TEST(McpAutostart, AFailedStartIsKeptAsTheError) {
  bwtest::TestHost host;
  boost::asio::io_context io;
  // Occupies the port before startup, so the token is good and listening is the step that fails.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto taken = holder.local_endpoint().port();
  std::filesystem::create_directories(host.data_dir() / "appdata");
  bwtest::write_file(host.data_dir() / "appdata" / "settings.json",
                     json{{"mcp", {{"enabled", true}, {"port", taken}, {"token", "bwk_" + std::string(64, 'b')}}}}.dump());
  app::startup_hook(host.app());
  runtime::wait_idle();
  auto st = host.call("mcp_status");
  EXPECT_EQ((*st)["running"], false);
  // The failure at startup has no caller to answer, so it must still be there when the status is
  // asked for later.
  EXPECT_TRUE((*st)["error"].get<std::string>().ends_with("using that port?"));
}

}  // namespace

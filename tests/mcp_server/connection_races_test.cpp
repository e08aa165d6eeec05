// The connection tools racing with each other, with the window's own connection commands and with tool calls on the
// connection they change: real server, real backend, real "connections.json", fake report services.
#include <atomic>
#include <barrier>
#include <random>
#include <thread>

#include "connections/connections.hpp"
#include "data/data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "mcp_fixture.hpp"
#include "support/test_host.hpp"

namespace {

using namespace mcptest;
using bwfake::FakeReportService;

class ConnectionRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = bwtest::fusion_connection(home.url());
    c.mcpData = true;
    bwtest::save_connections(host, {c}, "c1");
    home.add_user("kim.lowe", "secret");
    away.add_user("kim.lowe", "secret");
    ASSERT_TRUE(host.call("mcp_set_port", {{"port", port}}));
    auto on = host.call("mcp_set_enabled", {{"enabled", true}});
    ASSERT_TRUE(on) << on.error();
    ASSERT_EQ((*on)["running"], true) << on->dump();
    token = (*on)["token"].get<std::string>();
  }
  void TearDown() override { host.call("mcp_set_enabled", {{"enabled", false}}); }

  std::pair<json, bool> call(const std::string& name, const json& args) { return call_tool(port, token, name, args); }
  void confirm() { bwtest::report_connection_status(host.app(), "c1", "connected"); }

  connections::Connection stored(const std::string& id) {
    auto c = connections::get_connection(host.shell(), id);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : connections::Connection{};
  }

  FakeReportService home;  // where the person confirmed the connection
  FakeReportService away;  // where an agent moves it
  bwtest::TestHost host;
  std::uint16_t port = free_port();
  std::string token;
};

TEST_F(ConnectionRaces, AMovedConnectionIsNotUsedBeforeTheWindowConfirmsItAgain) {
  auto installed = host.call("ensure_pelloria_objects", {{"connectionId", "c1"}});
  ASSERT_TRUE(installed) << installed.error();
  confirm();

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i)
    runners.emplace_back([&] {
      while (!stop) {
        auto [result, failed] = call("run_sql", {{"connection", "Fusion test"}, {"sql", "select 1 from dual"}});
        if (!failed) ++answered;
        else EXPECT_EQ(result["error"], "not_confirmed") << result.dump();
      }
    });
  for (int round = 0; round < 150; ++round) {
    // The window confirms the connection at home, and the queries reach it.
    confirm();
    for (int before = answered.load(), i = 0; answered.load() == before && i < 500; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto [moved, move_failed] =
        call("update_connection", {{"name", "Fusion test"}, {"instance", away.url()}, {"password", "secret"}});
    ASSERT_FALSE(move_failed) << moved.dump();
    auto [back, back_failed] =
        call("update_connection", {{"name", "Fusion test"}, {"instance", home.url()}, {"password", "secret"}});
    ASSERT_FALSE(back_failed) << back.dump();
  }
  stop = true;
  for (auto& t : runners) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(away.requests().empty()) << away.requests().size() << " requests reached the new address";

  // Once the window confirms the new address, the calls go there.
  auto [moved, move_failed] =
      call("update_connection", {{"name", "Fusion test"}, {"instance", away.url()}, {"password", "secret"}});
  ASSERT_FALSE(move_failed) << moved.dump();
  confirm();
  call("run_sql", {{"connection", "Fusion test"}, {"sql", "select 1 from dual"}});
  EXPECT_FALSE(away.requests().empty());
}

TEST_F(ConnectionRaces, ConcurrentCreatesOfOneNameStoreOne) {
  constexpr int kCallers = 8;
  for (int round = 0; round < 10; ++round) {
    std::string name = "Twin " + std::to_string(round);
    std::barrier start(kCallers);
    std::atomic<int> made{0}, taken{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        // The same name in other ASCII case is the same name.
        std::string spelled = i % 2 ? name : "TWIN " + std::to_string(round);
        start.arrive_and_wait();
        auto [answer, failed] = call("create_connection", {{"name", spelled}, {"instance", "https://x.example"},
                                                           {"username", "u"}, {"password", "p"}, {"roles", {"data"}}});
        if (!failed) ++made;
        else if (answer["error"] == "name_taken") ++taken;
        else ADD_FAILURE() << answer.dump();
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(made.load(), 1) << name;
    EXPECT_EQ(taken.load(), kCallers - 1) << name;
  }
  auto all = connections::all_connections(host.shell());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 11u);
}

// The window sets a new password and withdraws the connection from MCP while an agent changes its roles: whichever
// comes first, the window's change stays.
TEST_F(ConnectionRaces, AToolUpdateNeverUndoesTheWindowsEdit) {
  std::mt19937 random(7);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    auto c = stored("c1");
    c.password = "old";
    c.mcpData = true;
    c.mcpBip = false;
    bwtest::save_connections(host, {c}, "c1");
    std::string fresh = "new-" + std::to_string(round);
    connections::ConnectionInput edit{.nickname = c.nickname,
                                      .baseUrl = c.baseUrl,
                                      .username = c.username,
                                      .password = fresh,
                                      .authType = c.authType,
                                      .mcpData = false,
                                      .mcpBip = false,
                                      .mcpOic = false,
                                      .mcpAtp = false,
                                      .atpSchema = c.atpSchema,
                                      .allowInvalidCerts = c.allowInvalidCerts,
                                      .kind = c.kind};
    auto delay = std::chrono::microseconds(random() % 1500);
    std::barrier start(2);
    std::thread window([&] {
      start.arrive_and_wait();
      std::this_thread::sleep_for(delay);
      auto r = host.call("update_connection", {{"id", "c1"}, {"input", json::parse(bwjson::write(edit).dump())}});
      EXPECT_TRUE(r) << r.error();
    });
    start.arrive_and_wait();
    auto [answer, failed] = call("update_connection", {{"name", "Fusion test"}, {"roles", {"data", "bip"}}});
    window.join();
    if (failed) {
      EXPECT_EQ(answer["error"], "unknown_connection") << answer.dump();
      ++refused;
    }
    auto after = stored("c1");
    ASSERT_EQ(after.password, fresh) << "round " << round << ": the window's new password was reverted";
    ASSERT_FALSE(after.mcpData || after.mcpBip) << "round " << round << ": the withdrawal from MCP was undone";
  }
  // Both orders happened.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 300);
}

}  // namespace

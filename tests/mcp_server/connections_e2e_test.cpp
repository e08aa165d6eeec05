// The connection tools end to end: the window's commands start the server, whose tools change the real
// "connections.json" of a temporary data folder through the program's own backend.
#include "common/text.hpp"
#include "connections/connections.hpp"
#include "connections/helpers.hpp"
#include "data/data_fixture.hpp"
#include "mcp_fixture.hpp"
#include "support/test_host.hpp"

namespace {

using namespace mcptest;

connections::Connection stored(std::string id, std::string nickname, std::string kind,
                               std::initializer_list<const char*> roles) {
  auto c = bwtest::fusion_connection("https://fa-" + id + ".example.com");
  c.id = std::move(id);
  c.nickname = std::move(nickname);
  c.kind = std::move(kind);
  for (std::string_view r : roles) {
    c.mcpData = c.mcpData || r == "data";
    c.mcpBip = c.mcpBip || r == "bip";
    c.mcpAtp = c.mcpAtp || r == "atp";
  }
  if (c.kind == "atp") c.atpSchema = "hr";
  return c;
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class ConnectionsThroughMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    bwtest::save_connections(host,
                             {stored("c1", "Fusion test", "fusion", {"data"}), stored("c2", "Hidden", "fusion", {}),
                              stored("c3", "Reports", "fusion", {"bip"}), stored("c4", "adb", "atp", {"atp"})},
                             "c1");
    ASSERT_NO_FATAL_FAILURE(mcptest::start_program_server(host, port, token));
    for (const char* id : {"c1", "c3"})
      ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", id}, {"status", "connected"}}));
  }
  void TearDown() override { host.call("mcp_set_enabled", {{"enabled", false}}); }

  std::pair<json, bool> call(const std::string& name, const json& args) { return call_tool(port, token, name, args); }

  std::vector<connections::Connection> on_disk() {
    auto all = connections::all_connections(host.shell());
    EXPECT_TRUE(all) << (all ? "" : all.error());
    return all ? *all : std::vector<connections::Connection>{};
  }
  const connections::Connection* find(const std::vector<connections::Connection>& all, std::string_view id) {
    for (const auto& c : all)
      if (c.id == id) return &c;
    return nullptr;
  }

  std::vector<json> activity() { return mcptest::activity_records(host); }

  bwtest::TestHost host;
  std::uint16_t port = free_port();
  std::string token;
};

TEST_F(ConnectionsThroughMcp, ChangeTheSavedFileAndLoseTheirConfirmation) {
  auto [listed, list_failed] = call("list_connections", json::object());
  ASSERT_FALSE(list_failed) << listed.dump();
  EXPECT_EQ(listed["connections"].dump(),
            R"([{"auth":"basic","instance":"https://fa-c1.example.com","name":"Fusion test","roles":["data"],"status":"connected"},)"
            R"({"auth":"basic","instance":"https://fa-c3.example.com","name":"Reports","roles":["bip"],"status":"connected"},)"
            R"({"auth":"basic","instance":"https://fa-c4.example.com","name":"adb","roles":["atp"],"status":"unknown"}])");

  // A name held by a connection that is not exposed is still taken.
  auto [taken, taken_failed] =
      call("create_connection", {{"name", "HIDDEN"}, {"instance", "https://x.example"}, {"username", "u"},
                                 {"password", "p"}, {"roles", {"data"}}});
  ASSERT_TRUE(taken_failed);
  EXPECT_EQ(taken.dump(), json({{"error", "name_taken"},
                                {"message", "a connection named \"Hidden\" already exists on this install"},
                                {"hint", "pick a different name"}})
                              .dump());
  EXPECT_EQ(on_disk().size(), 4u);

  auto [made, made_failed] =
      call("create_connection", {{"name", " Fusion prod "}, {"instance", "https://prod.example.com"},
                                 {"username", " kim "}, {"password", " secret "}, {"roles", {"data", "BIP"}},
                                 {"allow_invalid_certs", true}});
  ASSERT_FALSE(made_failed) << made.dump();
  EXPECT_EQ(keys_of(made), (std::vector<std::string>{"auth", "instance", "kind", "name", "note", "roles", "status"}));
  EXPECT_EQ(made["status"], "unknown");
  auto after_create = on_disk();
  ASSERT_EQ(after_create.size(), 5u);
  const auto& fresh = after_create.back();
  EXPECT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(fresh.nickname, "Fusion prod");
  EXPECT_EQ(fresh.baseUrl, "https://prod.example.com");
  EXPECT_EQ(fresh.username, "kim");
  EXPECT_EQ(fresh.password, " secret ");
  EXPECT_EQ(fresh.authType, "basic");
  EXPECT_EQ(fresh.kind, "fusion");
  EXPECT_TRUE(fresh.mcpData && fresh.mcpBip && !fresh.mcpOic && !fresh.mcpAtp);
  EXPECT_TRUE(fresh.allowInvalidCerts);
  EXPECT_FALSE(fresh.ssoToken);

  // Only the password changes; the confirmed connection goes back to unknown and the gate refuses it.
  auto [changed, changed_failed] = call("update_connection", {{"name", "fusion TEST"}, {"password", "n3w"}});
  ASSERT_FALSE(changed_failed) << changed.dump();
  EXPECT_EQ(changed["status"], "unknown");
  auto after_update = on_disk();
  const auto* c1 = find(after_update, "c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->password, "n3w");
  EXPECT_EQ(c1->nickname, "Fusion test");
  EXPECT_EQ(c1->username, "kim.lowe");
  EXPECT_EQ(c1->baseUrl, "https://fa-c1.example.com");
  EXPECT_TRUE(c1->mcpData && !c1->mcpBip);
  auto [relisted, relist_failed] = call("list_connections", json::object());
  ASSERT_FALSE(relist_failed);
  EXPECT_EQ(relisted["connections"][0]["name"], "Fusion test");
  EXPECT_EQ(relisted["connections"][0]["status"], "unknown");
  EXPECT_EQ(relisted["connections"][1]["status"], "connected");
  auto [gated, gated_failed] = call("run_sql", {{"connection", "Fusion test"}, {"sql", "select 1 from dual"}});
  EXPECT_TRUE(gated_failed);
  EXPECT_EQ(gated["error"], "not_confirmed");

  // A rename keeps the id.
  auto [renamed, rename_failed] = call("update_connection", {{"name", "c3"}, {"new_name", "Reports 2"}});
  ASSERT_FALSE(rename_failed) << renamed.dump();
  auto after_rename = on_disk();
  const auto* c3 = find(after_rename, "c3");
  ASSERT_TRUE(c3);
  EXPECT_EQ(c3->nickname, "Reports 2");

  auto [deleted, delete_failed] = call("delete_connection", {{"name", "ADB"}});
  ASSERT_FALSE(delete_failed) << deleted.dump();
  EXPECT_EQ(deleted["deleted"], "adb");
  auto after_delete = on_disk();
  EXPECT_EQ(after_delete.size(), 4u);
  EXPECT_FALSE(find(after_delete, "c4"));
  auto [again, again_failed] = call("delete_connection", {{"name", "adb"}});
  EXPECT_TRUE(again_failed);
  EXPECT_EQ(again["error"], "unknown_connection");
  EXPECT_EQ(again["hint"], "call list_connections; exposed: Fusion test, Reports 2, Fusion prod");

  // One record per change, none for refusals or reads.
  auto records = activity();
  ASSERT_EQ(records.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {{"connection_created", "Fusion prod"},
                                                          {"connection_updated", "Fusion test"},
                                                          {"connection_updated", "Reports 2"},
                                                          {"connection_deleted", "adb"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(keys_of(records[i]), (std::vector<std::string>{"at", "connection", "kind"}));
    EXPECT_EQ(records[i]["kind"], expected[i].first);
    EXPECT_EQ(records[i]["connection"], expected[i].second);
  }
}

TEST_F(ConnectionsThroughMcp, AnUnreadableFileIsAStoreError) {
  auto path = connections::store_path(host.shell());
  ASSERT_TRUE(path) << path.error();
  bwtest::write_file(*path, "{not json");
  for (const auto& [tool, args] : {std::pair<std::string, json>{"list_connections", json::object()},
                                   {"update_connection", {{"name", "Fusion test"}}},
                                   {"delete_connection", {{"name", "Fusion test"}}}}) {
    auto [answer, failed] = call(tool, args);
    EXPECT_TRUE(failed) << tool;
    EXPECT_EQ(answer["error"], "store_error") << tool;
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("Failed to parse ")) << answer.dump();
    EXPECT_FALSE(answer.contains("hint"));
  }
  EXPECT_EQ(bwtest::read_file(*path), "{not json");
  EXPECT_TRUE(activity().empty());
}

// The window refuses an address that carries a user name or password; the tools used to store one.
TEST_F(ConnectionsThroughMcp, AnAddressWithAUserNameOrPasswordIsRefused) {
  auto path = connections::store_path(host.shell());
  ASSERT_TRUE(path) << path.error();
  const auto before = bwtest::read_file(*path);
  const json refusal = {{"error", "invalid_arguments"}, {"message", "The URL must not include a user name or password."}};
  using namespace std::string_literals;
  for (const std::string& instance :
       {"https://scott:tiger@fa-new.example.com"s, "https://scott@fa-new.example.com/"s,
        "http://:tiger@fa-new.example.com:8443"s, "https://scott:tiger@@h.example.com"s,
        "https://scott:tiger@h.example.com:99999/"s, "https://scott:tiger@exa mple.com"s, "https://scott:tiger@[::1"s,
        "https://scott:tiger@"s, "https://scott:tiger@xn--.com"s,
        // Controls and blanks at either end, which a browser strips before it reads the address.
        "\x01https://scott:tiger@fa-new.example.com"s, "https://scott:tiger@fa-new.example.com\x01"s,
        "\x1fhttps://scott@fa-new.example.com\x1f"s, "\x7fhttps://scott:tiger@fa-new.example.com"s,
        "\0https://:tiger@fa-new.example.com\0"s, " \x01 \x7f https://scott:tiger@fa-new.example.com\x1f "s,
        // And invisible characters, also inside the scheme's slashes.
        "\u0085https://scott:tiger@fa-new.example.com\uFEFF"s, "https:/\u009b/\u034fscott@fa-new.example.com"s}) {
    const auto shown = json(instance).dump();
    auto [created, create_failed] = call("create_connection", {{"name", "New"}, {"instance", instance}, {"username", "u"},
                                                               {"password", "p"}, {"roles", {"data"}}});
    EXPECT_TRUE(create_failed) << shown;
    EXPECT_EQ(created.dump(), refusal.dump()) << shown;
    auto [updated, update_failed] =
        call("update_connection", {{"name", "Fusion test"}, {"instance", instance}, {"password", "p"}});
    EXPECT_TRUE(update_failed) << shown;
    EXPECT_EQ(updated.dump(), refusal.dump()) << shown;
  }
  EXPECT_EQ(bwtest::read_file(*path), before);
  EXPECT_TRUE(activity().empty());
}

// Addresses that earlier versions stored, with colons, "//" and "@" signs in their query, go through every path that
// checks an address: the window's create and rename, an export imported into a new data folder, and the agent's create
// and rename. One with a password, in its own authority or in a web address in its query, is refused on each, and its
// export imports as invalid.
TEST_F(ConnectionsThroughMcp, AddressesWithColonsAndAtSignsInTheQueryGoThroughEveryPath) {
  struct Case {
    std::string url;
    bool refused;
  };
  const Case cases[] = {
      {"https://h.example.com/ords/hr/audit/?since=2024-01-01T10:30:00Z&by=a@b.c", false},
      {R"(https://h.example.com/ords/hr/emp/?q={"hired":{"$gt":"2024-01-01T00:00:00Z"},"email":"a@b.c"})", false},
      {"https://h.example.com/ords/f?p=100:1:::NO::P1_EMAIL:kim@example.com", false},
      {"https://h.example.com/ords/r/hr/app/home?session=1&x=mailto:kim@example.com", false},
      {"https://h.example.com/ords/r/hr/app/home?next=https://scott:tiger@h.example.com", true},
      // "//" in JSON or a note is no address; a web address without slashes is, and so is a password with a "?".
      {R"(https://h.example.com/ords/hr/emp/?q={"url":{"$like":"//intranet%"},"owner":"kim@example.com"})", false},
      {"https://h.example.com/ords/hr/emp/?note=a //b c@d", false},
      {"https://scott:ti?ger@h.example.com/ords/", true},
      {"https://h.example.com/ords/r/hr/app/home?next=https:scott:tiger@evil.example", true},
      {"https://h.example.com/ords/r/hr/app/home?next=HTTPS:scott:tiger@evil.example", true},
      {"https://h.example.com/ords/r/hr/app/home?next=ftp:scott:tiger@evil.example", true},
      {"https://h.example.com/ords/r/hr/app/home?next=https:%2F%2Fscott:tiger@evil.example", true},
  };
  auto path = connections::store_path(host.shell());
  ASSERT_TRUE(path) << path.error();
  // Written as an earlier version wrote them, each exposed for data.
  auto file = json::parse(bwtest::read_file(*path));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    file["connections"].push_back({{"id", "old-" + std::to_string(i)},
                                   {"nickname", "Old " + std::to_string(i)},
                                   {"baseUrl", cases[i].url},
                                   {"username", "kim"},
                                   {"password", "pw"},
                                   {"authType", "basic"},
                                   {"ssoToken", nullptr},
                                   {"ssoFetchedAt", nullptr},
                                   {"mcpData", true},
                                   {"mcpBip", false},
                                   {"mcpOic", false},
                                   {"mcpAtp", false},
                                   {"atpSchema", ""},
                                   {"allowInvalidCerts", false},
                                   {"kind", "fusion"}});
  bwtest::write_file(*path, file.dump(2));

  const json refusal = {{"error", "invalid_arguments"}, {"message", connections::kUrlCredentials}};
  const json none_added = {{"added", 0}, {"renamed", 0}, {"skipped", 0}, {"invalid", 1}};
  const json one_added = {{"added", 1}, {"renamed", 0}, {"skipped", 0}, {"invalid", 0}};
  bwtest::TempDir exports;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [url, refused] = cases[i];
    const auto n = std::to_string(i);
    const auto id = "old-" + n;
    const auto shown = text::quoted(url);

    // The agent first, while the stored connection is still exposed: a new one, and a rename by id.
    auto [made, made_failed] = call("create_connection", {{"name", "Agent " + n}, {"instance", url},
                                                          {"username", "kim"}, {"password", "pw"}, {"roles", {"data"}}});
    auto [changed, change_failed] = call("update_connection", {{"name", id}, {"new_name", "Agent renamed " + n}});
    // Then the window: the same two.
    auto created = host.call("create_connection", {{"input", conntest::input("New " + n, url)}});
    auto renamed = host.call("update_connection", {{"id", id}, {"input", conntest::input("Renamed " + n, url)}});
    // And the stored one exported, then imported into a new data folder.
    const auto exported = (exports / (id + ".json")).string();
    EXPECT_EQ(conntest::ok(host.call("export_connections", {{"ids", {id}}, {"path", exported}})), 1) << shown;
    bwtest::TestHost elsewhere;
    auto imported = conntest::ok(elsewhere.call("import_connections", {{"path", exported}}));
    auto there = conntest::ok(elsewhere.call("list_connections"))["connections"];

    if (refused) {
      EXPECT_TRUE(made_failed) << shown;
      EXPECT_EQ(made.dump(), refusal.dump()) << shown;
      EXPECT_TRUE(change_failed) << shown;
      EXPECT_EQ(changed.dump(), refusal.dump()) << shown;
      EXPECT_EQ(conntest::failure(created), connections::kUrlCredentials) << shown;
      EXPECT_EQ(conntest::failure(renamed), connections::kUrlCredentials) << shown;
      EXPECT_EQ(imported, none_added) << shown;
      EXPECT_TRUE(there.empty()) << there.dump();
    } else {
      EXPECT_FALSE(made_failed) << shown << ": " << made.dump();
      EXPECT_EQ(made["instance"], url);
      EXPECT_FALSE(change_failed) << shown << ": " << changed.dump();
      EXPECT_EQ(changed["name"], "Agent renamed " + n);
      EXPECT_EQ(conntest::ok(created)["baseUrl"], url);
      EXPECT_EQ(conntest::ok(renamed)["nickname"], "Renamed " + n);
      EXPECT_EQ(imported, one_added) << shown;
      ASSERT_EQ(there.size(), 1u) << shown;
      EXPECT_EQ(there[0]["baseUrl"], url);
    }
    // The stored address stays as it was either way, under its new name where a rename went through.
    auto saved = on_disk();
    const auto* stored = find(saved, id);
    ASSERT_TRUE(stored) << shown;
    EXPECT_EQ(stored->baseUrl, url);
    EXPECT_EQ(stored->nickname, refused ? "Old " + n : "Renamed " + n);
  }
}

}  // namespace

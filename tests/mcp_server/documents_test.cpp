// The discovery document "/" and the OpenAPI document "/openapi.json" over HTTP. Their bytes are kept in golden
// files; when the tool catalogue changes, scripts/update-goldens.sh (BW_UPDATE_GOLDEN=1) writes them afresh.
#include <cstdlib>
#include <filesystem>

#include "connections/connections.hpp"
#include "data/data_fixture.hpp"
#include "mcp_fixture.hpp"
#include "mcp_server/tools/tools.hpp"
#include "support/test_host.hpp"

namespace {

using namespace mcptest;
using Hs = std::vector<std::pair<std::string, std::string>>;

std::filesystem::path golden(const std::string& name) {
  return std::filesystem::path(BW_SOURCE_DIR) / "tests" / "mcp_server" / "golden" / name;
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// With two of the fake backend's connections exposed.
TEST(Documents, MatchTheirGoldenFilesByteForByte) {
  Served s;
  const bool update = std::getenv("BW_UPDATE_GOLDEN") != nullptr;
  for (const std::string name : {"discovery.json", "openapi.json"}) {
    const std::string target = name == "discovery.json" ? "/" : "/openapi.json";
    auto first = Client(s.port).send("GET", target, "", {}, true);
    ASSERT_TRUE(first) << target;
    ASSERT_EQ(first->status, 200u) << target;
    EXPECT_EQ(first->header("content-type"), "application/json");
    if (update) {
      std::filesystem::create_directories(golden(name).parent_path());
      bwtest::write_file(golden(name), first->body);
      std::printf("wrote %s\n", golden(name).c_str());
    }
    ASSERT_TRUE(std::filesystem::exists(golden(name))) << golden(name) << ": run scripts/update-goldens.sh";
    EXPECT_EQ(first->body, bwtest::read_file(golden(name))) << target << " differs from " << golden(name)
                                                            << "; if the catalogue changed, run scripts/update-goldens.sh";
    auto again = Client(s.port).send("GET", target);
    EXPECT_EQ(again->body, first->body) << target;
  }
}

TEST(Documents, AnswerWithoutATokenWhateverTheOrigin) {
  Served s;
  const Hs variants[] = {
      {},
      {{"Authorization", "Bearer wrong"}},
      {{"Origin", "http://evil.example"}},
      {{"Origin", "http://localhost:5173"}, {"Authorization", "Basic eDp5"}},
  };
  for (const char* target : {"/", "/openapi.json"}) {
    auto plain = Client(s.port).send("GET", target);
    ASSERT_EQ(plain->status, 200u);
    for (const auto& headers : variants) {
      auto r = Client(s.port).send("GET", target, "", headers);
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(r->status, 200u) << target;
      EXPECT_EQ(r->body, plain->body) << target;
    }
    auto head = Client(s.port).send("HEAD", target);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-length"), std::to_string(plain->body.size()));
  }
}

// What the golden files cannot say: both documents follow the live catalogue, whatever it holds.
TEST(Documents, FollowTheToolCatalogue) {
  Served s;
  auto defs = tools::definitions();
  auto discovery = Client(s.port).send("GET", "/")->json_body();
  EXPECT_EQ(keys_of(discovery).front(), "auth");
  EXPECT_EQ(keys_of(discovery).back(), "what");
  ASSERT_EQ(discovery["tools"].size(), defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const auto& entry = discovery["tools"][i];
    const std::string name(defs[i].name);
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"description", "example", "inputSchema", "name", "rest"}));
    EXPECT_EQ(entry["name"], name);
    EXPECT_EQ(entry["rest"], "POST /api/" + name);
    EXPECT_EQ(entry["description"], std::string(defs[i].description));
    EXPECT_EQ(entry["example"], defs[i].example) << name;
    EXPECT_EQ(entry["inputSchema"], defs[i].input_schema) << name;
  }
  EXPECT_EQ(discovery["endpoints"]["rest"]["call"], "POST /api/{tool}");

  auto openapi = Client(s.port).send("GET", "/openapi.json")->json_body();
  const auto& paths = openapi["paths"];
  ASSERT_EQ(paths.size(), defs.size() + 1);
  EXPECT_EQ(keys_of(paths["/api/tools"]), std::vector<std::string>{"get"});
  for (const auto& d : defs) {
    const std::string name(d.name);
    ASSERT_TRUE(paths.contains("/api/" + name)) << name;
    const auto& path = paths["/api/" + name];
    EXPECT_EQ(keys_of(path), std::vector<std::string>{"post"}) << name;
    const auto& op = path["post"];
    EXPECT_EQ(op["operationId"], name);
    EXPECT_EQ(op["summary"], std::string(d.description));
    EXPECT_EQ(op["security"].dump(), R"([{"bearer":[]}])");
    const auto& content = op["requestBody"]["content"]["application/json"];
    EXPECT_EQ(keys_of(content), (std::vector<std::string>{"example", "schema"})) << name;
    EXPECT_EQ(content["example"], d.example) << name;
    EXPECT_EQ(content["schema"], d.input_schema) << name;
  }
}

// The count of exposed connections is read afresh on every request, from the real connections file.
TEST(Documents, TheExposedCountFollowsTheWindow) {
  bwtest::TestHost host;
  auto make = [](std::string id, bool data, bool bip, bool atp) {
    auto c = bwtest::fusion_connection("https://fa-" + id + ".example.com");
    c.id = id;
    c.nickname = "n" + id;
    c.mcpData = data;
    c.mcpBip = bip;
    c.mcpAtp = atp;
    return c;
  };
  bwtest::save_connections(host, {make("1", true, true, false), make("2", false, false, true), make("3", false, false, false)},
                           "1");
  auto port = free_port();
  ASSERT_TRUE(host.call("mcp_set_port", {{"port", port}}));
  auto on = host.call("mcp_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on) << on.error();
  auto count = [&] { return Client(port).send("GET", "/")->json_body()["exposed_connections"]; };
  EXPECT_EQ(count(), 2);

  // The person exposes the third connection in the window.
  auto third = connections::get_connection(host.shell(), "3");
  ASSERT_TRUE(third) << third.error();
  connections::ConnectionInput input{.nickname = third->nickname,
                                     .baseUrl = third->baseUrl,
                                     .username = third->username,
                                     .password = third->password,
                                     .authType = third->authType,
                                     .mcpData = true,
                                     .atpSchema = third->atpSchema,
                                     .kind = third->kind};
  auto exposed = host.call("update_connection", {{"id", "3"}, {"input", json::parse(bwjson::write(input).dump())}});
  ASSERT_TRUE(exposed) << exposed.error();
  EXPECT_EQ(count(), 3);

  // Connections that cannot be read count as none; the document is still served.
  auto path = connections::store_path(host.shell());
  ASSERT_TRUE(path);
  bwtest::write_file(*path, "{broken");
  auto r = Client(port).send("GET", "/");
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->json_body()["exposed_connections"], 0);
  host.call("mcp_set_enabled", {{"enabled", false}});
}

}  // namespace

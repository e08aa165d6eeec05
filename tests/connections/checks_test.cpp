#include <gtest/gtest.h>

#include "connections/checks.hpp"
#include "records/connection.hpp"
#include "fakes/oic_server.hpp"
#include "fakes/ords_server.hpp"
#include "fakes/proxy_env.hpp"
#include "store/store.hpp"
#include "support/test_host.hpp"

namespace {

using bwjson::json;
using connections::Connection;

void save_connections(const bwtest::TestHost& host, const std::vector<Connection>& list,
                      std::optional<std::string> active) {
  auto path = store::app_data_file(host.shell(), "connections.json");
  ASSERT_TRUE(path) << path.error();
  connections::Store s{std::move(active), list};
  ASSERT_TRUE(store::save_json_atomic(*path, s));
}

Connection make(std::string id, std::string kind, std::string url) {
  Connection c;
  c.id = id;
  c.nickname = id;
  c.kind = std::move(kind);
  c.baseUrl = std::move(url);
  return c;
}

std::string failure(const bwtest::Answer& a) { return a ? std::string("(succeeded)") : a.error().get<std::string>(); }

class AtpCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto adb = make("adb", "atp", ords.base_url());
    adb.atpSchema = "hr";
    adb.username = "admin";
    adb.password = "secret";
    auto wrong = adb;
    wrong.id = "wrong";
    wrong.password = "nope";
    save_connections(host, {adb, wrong, make("fa", "fusion", "https://fa.example.com"),
                            make("ic", "oic", "https://ic.example.com")},
                     "adb");
  }
  bwfake::ProxyEnv env;
  bwfake::OrdsServer ords;
  bwtest::TestHost host;
};

TEST_F(AtpCheck, AnswersThroughTheDispatcher) {
  auto ok = host.call("check_atp_connection", json::object());
  ASSERT_TRUE(ok) << failure(ok);
  EXPECT_EQ(*ok, nullptr);
  auto log = ords.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, "select 1 from dual;");
  EXPECT_EQ(log[0].header("content-type"), "application/sql");

  struct Case {
    json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"connectionId", "fa"}}, "This is not an Autonomous Database connection."},
      {{{"connectionId", "ic"}}, "This is not an Autonomous Database connection."},
      {{{"connectionId", "gone"}}, "Connection not found"},
      {{{"connectionId", "wrong"}}, "ORDS call failed (401): Unauthorized"},
      {{{"connectionId", 5}},
       "invalid args `connectionId` for command `check_atp_connection`: invalid type: integer `5`, expected a string"},
  };
  ords.clear_requests();
  for (const auto& c : cases) {
    auto a = host.call("check_atp_connection", c.args);
    EXPECT_EQ(failure(a), c.error) << c.args.dump();
  }
  EXPECT_EQ(ords.requests().size(), 1u);  // only the wrong password reached the service
}

TEST_F(AtpCheck, DatabaseRefusalAndBareAnswers) {
  struct Case {
    std::string answer;
    std::optional<std::string> error;  // nullopt: the check succeeds
  };
  const Case cases[] = {
      {R"({"items":[{"errorCode":942,"errorMessage":"ORA-00942: table or view does not exist"}]})",
       "ORDS ran, but the database refused the statement — ?: ORA-00942: table or view does not exist"},
      {R"({"items":[{"errorCode":"ORA-01017","errorMessage":"invalid credential"}]})",
       "ORDS ran, but the database refused the statement — ORA-01017: invalid credential"},
      {R"({"env":{"defaultTimeZone":"UTC"}})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    ords.reply_with(bwfake::Response::json(200, c.answer));
    auto a = host.call("check_atp_connection", {{"connectionId", "adb"}});
    if (c.error) EXPECT_EQ(failure(a), *c.error);
    else EXPECT_TRUE(a) << failure(a);
  }
  ords.reply_with(bwfake::Response::text(200, "<html/>", "text/html"));
  auto html = host.call("check_atp_connection", {{"connectionId", "adb"}});
  EXPECT_TRUE(failure(html).starts_with("ORDS answered with something that isn't JSON: ")) << failure(html);
}

TEST(AtpCheckService, RefusalCodesAsTheServiceSendsThem) {
  struct Case {
    bwfake::OrdsOptions options;
    bool drop_dual;
    std::optional<std::string> error;  // nullopt: the check succeeds
  };
  const Case cases[] = {
      {{}, true, "ORDS ran, but the database refused the statement — ?: ORA-00942: table or view does not exist"},
      {{.text_error_codes = true}, true,
       "ORDS ran, but the database refused the statement — ORA-00942: ORA-00942: table or view does not exist"},
      {{.text_error_codes = true}, false, std::nullopt},
      // The check sends plain SQL, so an endpoint without bind support serves it.
      {{.accept_binds = false}, false, std::nullopt},
  };
  bwfake::ProxyEnv env;
  for (const auto& c : cases) {
    bwfake::OrdsServer ords(c.options);
    if (c.drop_dual) ords.exec("drop table dual");
    bwtest::TestHost host;
    auto adb = make("adb", "atp", ords.base_url());
    adb.atpSchema = "hr";
    adb.username = "admin";
    adb.password = "secret";
    save_connections(host, {adb}, "adb");
    auto a = host.call("check_atp_connection", {{"connectionId", "adb"}});
    if (c.error) EXPECT_EQ(failure(a), *c.error);
    else EXPECT_TRUE(a) << failure(a);
    ASSERT_EQ(ords.requests().size(), 1u);
    EXPECT_EQ(ords.requests()[0].header("content-type"), "application/sql");
  }
}

TEST(AtpCheckNoConnection, NeedsAnActiveConnection) {
  bwtest::TestHost host;
  auto a = host.call("check_atp_connection", json::object());
  EXPECT_EQ(failure(a), "No active connection — set one up in Connections.");
  auto b = host.call("check_oic_connection", {{"connectionId", nullptr}});
  EXPECT_EQ(failure(b), "No active connection — set one up in Connections.");
}

class OicCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto basic = make("basic", "oic", oic.url() + "/");
    basic.username = "oic";
    basic.password = "pw";
    auto sso = make("sso", "oic", "http://myinst.integration.example.test/ic/home/");
    sso.authType = "sso";
    sso.ssoToken = "tok";
    auto sso_no_token = sso;
    sso_no_token.id = "sso-no-token";
    sso_no_token.ssoToken.reset();
    auto design = sso;
    design.id = "design";
    design.baseUrl = "http://design.integration.example.test";
    auto design_no_token = design;
    design_no_token.id = "design-no-token";
    design_no_token.ssoToken.reset();
    save_connections(host, {basic, sso, sso_no_token, design, design_no_token, make("adb", "atp", oic.url())},
                     "basic");
  }
  bwfake::OicServer oic{{.instance = "myinst", .token = "tok"}};
  bwtest::TestHost host;
};

TEST_F(OicCheck, BasicAndSingleSignOnRequests) {
  bwfake::ProxyEnv env;
  auto ok = host.call("check_oic_connection", json::object());
  ASSERT_TRUE(ok) << failure(ok);
  EXPECT_EQ(*ok, nullptr);
  auto log = oic.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/ic/api/integration/v1/integrations?limit=1");
  EXPECT_EQ(log[0].header("accept"), "application/json");
  EXPECT_EQ(log[0].basic_auth(), (std::pair<std::string, std::string>{"oic", "pw"}));
  EXPECT_EQ(log[0].body, "");

  oic.clear_requests();
  {
    bwfake::ProxyEnv through({{"http_proxy", oic.url()}});  // the derived design host is reached through the fake
    auto sso = host.call("check_oic_connection", {{"connectionId", "sso"}});
    ASSERT_TRUE(sso) << failure(sso);
  }
  log = oic.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target,
            "http://design.integration.example.test/ic/api/integration/v1/integrations?limit=1&integrationInstance=myinst");
  EXPECT_EQ(log[0].header("authorization"), "session");
  EXPECT_EQ(log[0].header("cookie"), "OCI_SPLAT_DOMAIN_OIDC_SESSION=tok");
}

TEST_F(OicCheck, RefusalsBeforeAnyRequest) {
  bwfake::ProxyEnv env({{"HTTP_PROXY", oic.url()}});
  const std::string instance_message =
      "This SSO connection needs the instance URL, not the design host —                  "
      "e.g. https://<instance>.integration.<region>.ocp.oraclecloud.com.                  "
      "The design host and the instance parameter are derived from it.";
  EXPECT_EQ(connections::oic_check_instance_url_message(), instance_message);
  const std::pair<const char*, std::string> cases[] = {
      {"sso-no-token", "This connection uses SSO but hasn't logged in yet."},
      {"design", instance_message},
      {"design-no-token", instance_message},
      {"adb", "This is not an Integration Cloud connection."},
      {"missing", "Connection not found"},
  };
  for (const auto& [id, error] : cases) EXPECT_EQ(failure(host.call("check_oic_connection", {{"connectionId", id}})), error) << id;
  EXPECT_TRUE(oic.requests().empty());
}

TEST_F(OicCheck, AnswersOfTheService) {
  bwfake::ProxyEnv env;
  const std::string long_body(2000, 'u');
  struct Case {
    bwfake::Response reply;
    std::optional<std::string> error;  // nullopt: success; a text ending in ": " is an opening
  };
  const Case cases[] = {
      {bwfake::Response{302, {{"Location", "https://login.example.com/"}}, ""},
       "Server redirected (302 Found) instead of answering — location: Some(\"https://login.example.com/\")"},
      {bwfake::Response{302, {}, ""}, "Server redirected (302 Found) instead of answering — location: None"},
      {bwfake::Response{302, {{"Content-Encoding", "gzip"}}, "not gzip"},
       "Server redirected (302 Found) instead of answering — location: None"},
      {bwfake::Response::text(401, long_body), "OIC call failed (401): " + std::string(500, 'u') + "…"},
      {bwfake::Response::json(200, ""), "OIC answered with something that isn't JSON: "},
      {bwfake::Response::text(200, "<html>sign in</html>", "text/html"),
       "OIC answered with something that isn't JSON: "},
      {bwfake::Response::json(200, "null"), std::nullopt},
      {bwfake::Response::json(200, R"({"items":[]})"), std::nullopt},
  };
  for (const auto& c : cases) {
    oic.reply_with(c.reply);
    auto a = host.call("check_oic_connection", {{"connectionId", "basic"}});
    if (!c.error) {
      EXPECT_TRUE(a) << failure(a);
    } else if (c.error->ends_with(": ")) {
      EXPECT_TRUE(failure(a).starts_with(*c.error)) << failure(a);
      EXPECT_GT(failure(a).size(), c.error->size()) << "the reader's description follows";
    } else {
      EXPECT_EQ(failure(a), *c.error);
    }
  }
}

}  // namespace

/*
 * Checks the Integration Cloud client in two layers. The OicClient tests call the pure helpers
 * that pick the target host, build paths, queries and bodies, and summarize answers, with no
 * server involved. The OicSend tests pass requests made with those helpers to send, which talks to
 * a fake server in the same process, and then read that server's request log to see what really
 * travelled. Errors come back as text in the result, so the failure tests compare messages.
 */
#include "clients/oic_client.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "data/data_fixture.hpp"
#include "fakes/oic_server.hpp"
#include "fakes/proxy_env.hpp"

namespace {

using bwjson::json;
using connections::Connection;
using oic_client::OicRequest;
using oic_client::Query;

Connection basic_conn(const std::string& url) {
  auto c = bwtest::oic_connection(url);
  c.nickname = "oic";
  c.mcpOic = false;
  return c;
}

// Clears the user name and password so that only the token can authenticate the request. A nullopt
// token stands for a connection that has not logged in yet.
Connection sso_conn(const std::string& url, std::optional<std::string> token) {
  auto c = basic_conn(url);
  c.authType = "sso";
  c.username.clear();
  c.password.clear();
  c.ssoToken = std::move(token);
  return c;
}

TEST(OicClient, TargetFor) {
  struct Case {
    const char* auth;
    const char* url;
    const char* base;
    std::optional<std::string> instance;
  };
  // The host stays as it is when its first label is empty or already design in any case, or when
  // it has fewer than two dots, as in inst.example. The auth type is matched exactly, so SSO in
  // capitals is not rewritten. A missing scheme becomes https, and surrounding white space is
  // trimmed, including the no-break and ideographic spaces.
  const Case cases[] = {
      {"sso", "https://myinst-abc.integration.us-phoenix-1.ocp.oraclecloud.com/ic/home/",
       "https://design.integration.us-phoenix-1.ocp.oraclecloud.com", "myinst-abc"},
      {"basic", "https://myinst-abc.integration.us-phoenix-1.ocp.oraclecloud.com/ic/home/",
       "https://myinst-abc.integration.us-phoenix-1.ocp.oraclecloud.com/ic/home", std::nullopt},
      {"sso", "https://design.integration.us-phoenix-1.ocp.oraclecloud.com", 
       "https://design.integration.us-phoenix-1.ocp.oraclecloud.com", std::nullopt},
      {"sso", "https://DESIGN.integration.example.com//", "https://DESIGN.integration.example.com", std::nullopt},
      {"sso", "https://Design.integration.example.com", "https://Design.integration.example.com", std::nullopt},
      {"sso", "https://inst.example/", "https://inst.example", std::nullopt},
      {"sso", "https://localhost:8080", "https://localhost:8080", std::nullopt},
      {"sso", "https://.x.y.z", "https://.x.y.z", std::nullopt},
      {"sso", "  inst.integration.example.com/ic/home/  ", "https://design.integration.example.com", "inst"},
      {"sso", "http://Inst.a.b:8443/x", "http://design.a.b:8443", "Inst"},
      {"SSO", "https://inst.a.b", "https://inst.a.b", std::nullopt},
      {"sso", "\u00a0https://inst.a.b/\u3000", "https://design.a.b", "inst"},
  };
  for (const auto& c : cases) {
    Connection conn;
    conn.authType = c.auth;
    conn.baseUrl = c.url;
    auto t = oic_client::target_for(conn);
    EXPECT_EQ(t.base_url, c.base) << c.url;
    EXPECT_EQ(t.instance, c.instance) << c.url;
  }
}

TEST(OicClient, SmallHelpers) {
  // The limit counts bytes but never cuts a character in half. The é fills bytes two and three, so
  // a limit of 2 leaves only the h.
  EXPECT_EQ(oic_client::truncate("h\xc3\xa9llo", 2), "h…");
  EXPECT_EQ(oic_client::truncate("h\xc3\xa9llo", 0), "…");
  EXPECT_EQ(oic_client::num("limit", 1), (oic_client::QueryPair{"limit", "1"}));
  // The largest 32-bit unsigned value must not turn negative on its way to text.
  EXPECT_EQ(oic_client::num("offset", 4294967295u), (oic_client::QueryPair{"offset", "4294967295"}));
  // For a repeated key the last value wins, and the keys come out sorted.
  EXPECT_EQ(oic_client::object({{"b", 1}, {"a", 2}, {"b", 3}}).dump(), R"({"a":2,"b":3})");
}

// An id and its version are joined by a bar and encoded as one path segment. The bar becomes %7C
// and a slash %2F, so a name cannot add a segment of its own. Blanks are kept as %20 rather than
// trimmed, and an empty version still leaves the bar.
TEST(OicClient, Paths) {
  const std::string root = "/ic/api/integration/v1";
  const std::pair<std::string, std::string> cases[] = {
      {oic_client::full_id("ORDERS_SYNC", "01.00.0000"), "ORDERS_SYNC|01.00.0000"},
      {oic_client::integration_path("ORDERS_SYNC", "01.00.0000"), root + "/integrations/ORDERS_SYNC%7C01.00.0000"},
      {oic_client::integration_archive_path("ORDERS_SYNC", "01.00.0000"),
       root + "/integrations/ORDERS_SYNC%7C01.00.0000/archive"},
      {oic_client::integration_schedule_path("ORDERS_SYNC", "01.00.0000"),
       root + "/integrations/ORDERS_SYNC%7C01.00.0000/schedule/jobs"},
      {oic_client::lookup_path("Country Codes"), root + "/lookups/Country%20Codes"},
      {oic_client::instance_path("a/b"), root + "/monitoring/instances/a%2Fb"},
      {oic_client::instance_activity_path("123"), root + "/monitoring/instances/123/activityStream"},
      {oic_client::integration_path(" x ", ""), root + "/integrations/%20x%20%7C"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(OicClient, Queries) {
  using Opt = std::optional<std::string>;
  struct Case {
    Query got;
    Query want;
  };
  const Case cases[] = {
      {oic_client::collection_query(200), {{"limit", "100"}, {"offset", "200"}}},
      {oic_client::integrations_query(0), {{"limit", "100"}, {"offset", "0"}, {"totalResults", "true"}}},
      {oic_client::instances_query({}, {}, {}, "1h", 50), {{"limit", "50"}, {"timewindow", "1h"}}},
      {oic_client::instances_query({}, {}, Opt("PO-1"), "", 10), {{"limit", "10"}, {"q", "{primaryValue:'PO-1'}"}}},
      {oic_client::instances_query(Opt("ORDERS_SYNC"), Opt("FAILED"), {}, "", 5),
       {{"limit", "5"}, {"q", "{code:'ORDERS_SYNC',status:'FAILED'}"}}},
      {oic_client::instances_query(Opt("A"), Opt(""), Opt("B"), "3d", 1),
       {{"limit", "1"}, {"timewindow", "3d"}, {"q", "{code:'A',status:'',primaryValue:'B'}"}}},
      // a value cannot close its quotes and add a condition of its own
      {oic_client::instances_query({}, {}, Opt("x',status:'FAILED"), "", 1),
       {{"limit", "1"}, {"q", "{primaryValue:'x\\',status:\\'FAILED'}"}}},
      {oic_client::instances_query(Opt("a\\"), {}, {}, "", 1), {{"limit", "1"}, {"q", "{code:'a\\\\'}"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(OicClient, SubmitBodyAndNameFilter) {
  // No arguments and an empty argument object give the same empty body, without a parameterValues
  // list.
  EXPECT_EQ(oic_client::submit_body(std::nullopt).dump(), "{}");
  EXPECT_EQ(oic_client::submit_body(json::object()).dump(), "{}");
  // Values are sent as text: a string goes in as it is and anything else as its JSON form, so 2
  // becomes "2" and null becomes "null". The entries follow the sorted key order, not the order of
  // the input.
  EXPECT_EQ(oic_client::submit_body(json::parse(R"({"B": 2, "A": "x"})")).dump(),
            R"({"parameterValues":[{"name":"A","value":"x"},{"name":"B","value":"2"}]})");
  EXPECT_EQ(oic_client::submit_body(json::parse(R"({"t": true, "n": null, "l": [1, "a"]})")).dump(),
            R"({"parameterValues":[{"name":"l","value":"[1,\"a\"]"},{"name":"n","value":"null"},)"
            R"({"name":"t","value":"true"}]})");

  struct Case {
    const char* item;
    const char* needle;
    bool match;
  };
  // An empty needle matches any item that has a text name. An item that is no object, or whose
  // name is missing or not a string, fails even then.
  const Case cases[] = {
      {R"({"name":"Order Sync"})", "SYNC", true},
      {R"({"name":"Order Sync"})", "", true},
      {R"({"name":"ÉCOLE"})", "éco", true},
      {R"({"name":5})", "5", false},
      {R"({"id":"x"})", "", false},
      {R"(["name"])", "", false},
      {R"({"name":"Orders"})", "sync", false},
  };
  for (const auto& c : cases) EXPECT_EQ(oic_client::name_contains(json::parse(c.item), c.needle), c.match) << c.item;

  // Lower-casing follows no locale: in Turkish "I" would lower-case to a dotless i.
  const icu::Locale before = icu::Locale::getDefault();
  // ICU calls do nothing when the status passed in already holds a failure, so it has to start as
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  // The result is kept and checked only after the old locale is back, because the default locale
  // belongs to the whole process and would affect later tests.
  const bool item = oic_client::name_contains(json::parse(R"({"name":"INVOICE ITEMS"})"), "items");
  icu::Locale::setDefault(before, status);
  EXPECT_TRUE(item);
}

TEST(OicClient, Summaries) {
  auto integrations = oic_client::summarize_integrations(json::parse(
      R"({"items":[{"id":"A|1","name":"A","version":"1","status":"ACTIVATED","patternDescription":"Scheduled",)"
      R"("lastUpdatedDate":"2024-01-01","extra":1},{"name":7}]})"));
  // The second item has a number as its name and nothing else, yet it still yields a row, with
  // each field empty. Fields that the summary does not use, such as extra, are dropped.
  ASSERT_EQ(integrations.size(), 2u);
  EXPECT_EQ(integrations[0].dump(),
            R"({"id":"A|1","lastUpdated":"2024-01-01","name":"A","pattern":"Scheduled","status":"ACTIVATED",)"
            R"("version":"1"})");
  EXPECT_EQ(integrations[1].dump(),
            R"({"id":"","lastUpdated":"","name":"","pattern":"","status":"","version":""})");

  auto conns = oic_client::summarize_connections(
      json::parse(R"({"items":[{"id":"C","name":"C","status":"CONFIGURED","adapterType":{"name":"rest"}}]})"));
  ASSERT_EQ(conns.size(), 1u);
  // An adapterType that is an object instead of text becomes empty rather than being searched for
  // a name.
  EXPECT_EQ(conns[0].dump(), R"({"adapterType":"","id":"C","lastUpdated":"","name":"C","status":"CONFIGURED"})");

  auto lookups = oic_client::summarize_lookups(json::parse(R"({"items":[{"name":"L","description":null}]})"));
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].dump(), R"({"description":"","lastUpdated":"","name":"L"})");

  // The first tracking marked primary gives the primary value and the first one not so marked the
  // secondary. In item 1 that makes A and B, and the later primary C is ignored. In item 2 the
  // flag is missing, which counts as not primary.
  auto instances = oic_client::summarize_instances(json::parse(
      R"({"items":[)"
      R"({"id":"1","integrationVersion":"01.00.0000","duration":1500,"hasRecoverableFaults":true,)"
      R"("trackings":[{"primary":false,"value":"B"},{"primary":true,"value":"A"},{"primary":true,"value":"C"}]},)"
      R"({"id":"2","duration":null,"trackings":[{"value":"only"}]},)"
      R"({"id":"3","trackings":"none"}]})"));
  ASSERT_EQ(instances.size(), 3u);
  EXPECT_EQ(instances[0].dump(),
            R"({"creationDate":"","durationMs":1500,"hasRecoverableFaults":true,"id":"1","integrationId":"",)"
            R"("integrationName":"","invokedBy":"","lastTrackedTime":"","primaryValue":"A","secondaryValue":"B",)"
            R"("status":"","version":"01.00.0000"})");
  // A duration that is present but null stays null, while a missing one becomes 0, as in the third
  // instance.
  EXPECT_EQ(instances[1]["durationMs"], nullptr);
  EXPECT_EQ(instances[1]["primaryValue"], "");
  EXPECT_EQ(instances[1]["secondaryValue"], "only");
  EXPECT_EQ(instances[2]["durationMs"], 0);
  EXPECT_EQ(instances[2]["hasRecoverableFaults"], false);
  EXPECT_EQ(instances[2]["primaryValue"], "");

  // Answers without an items array, including a bare array and null, give an empty summary and no
  // exception.
  for (const char* none : {R"({})", R"({"items":{}})", R"([])", "null"}) {
    EXPECT_TRUE(oic_client::summarize_integrations(json::parse(none)).empty()) << none;
    EXPECT_TRUE(oic_client::summarize_instances(json::parse(none)).empty()) << none;
  }
}

TEST(OicSend, BasicRequestsAndPaging) {
  bwfake::ProxyEnv env;
  bwfake::OicServer oic;
  // With 150 entries and a page size of 100, the page at offset 100 holds the last 50 and reports
  // no more.
  for (int i = 0; i < 150; ++i)
    oic.put("integrations", {{"id", "I" + std::to_string(i) + "|01.00.0000"}, {"name", "I" + std::to_string(i)}});
  // The added slash must not show up as a double slash in the logged paths.
  auto conn = basic_conn(oic.url() + "/");

  OicRequest list{"GET", std::string(oic_client::api_root) + "/integrations", oic_client::integrations_query(100),
                  "application/json", std::nullopt};
  auto page = oic_client::send(conn, list);
  ASSERT_TRUE(page) << page.error();
  auto doc = json::parse(*page);
  EXPECT_EQ(doc["items"].size(), 50u);
  EXPECT_EQ(doc["hasMore"], false);

  // The method is given in lower case on purpose; the log below shows it arriving as GET.
  OicRequest one{"get", oic_client::integration_path("I7", "01.00.0000"), {}, "application/json", std::nullopt};
  auto item = oic_client::send(conn, one);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(json::parse(*item)["name"], "I7");

  OicRequest submit{"POST", oic_client::integration_schedule_path("I7", "01.00.0000"), {}, "application/json",
                    oic_client::submit_body(json::parse(R"({"B":2,"A":"x"})"))};
  ASSERT_TRUE(oic_client::send(conn, submit));

  // A method other than GET or POST goes out as GET, which the fourth log entry confirms.
  OicRequest put{"PUT", oic_client::integration_archive_path("I7", "01.00.0000"), {}, "application/octet-stream",
                 std::nullopt};
  auto archive = oic_client::send(conn, put);
  ASSERT_TRUE(archive) << archive.error();
  // PK are the first two bytes of a zip archive.
  EXPECT_TRUE(archive->starts_with("PK"));

  auto log = oic.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/ic/api/integration/v1/integrations");
  EXPECT_EQ(log[0].query, "limit=100&offset=100&totalResults=true");
  // A request without a body carries no content type.
  EXPECT_EQ(log[0].header("content-type"), std::nullopt);
  EXPECT_EQ(log[0].basic_auth(), (std::pair<std::string, std::string>{"oic", "pw"}));
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/ic/api/integration/v1/integrations/I7%7C01.00.0000");
  EXPECT_EQ(log[2].method, "POST");
  EXPECT_EQ(log[2].header("content-type"), "application/json");
  EXPECT_EQ(log[2].body, R"({"parameterValues":[{"name":"A","value":"x"},{"name":"B","value":"2"}]})");
  EXPECT_EQ(log[3].method, "GET");
  EXPECT_EQ(log[3].header("accept"), "application/octet-stream");
  // The instance parameter and the session cookie belong to single sign-on, so no basic request
  // may carry either.
  for (const auto& r : log) {
    for (const auto& [k, v] : r.query_pairs()) EXPECT_NE(k, "integrationInstance");
    EXPECT_EQ(r.header("cookie"), std::nullopt);
  }
}

TEST(OicSend, FilterTravelsFormEncoded) {
  bwfake::ProxyEnv env;
  bwfake::OicServer oic;
  auto conn = basic_conn(oic.url());
  OicRequest r{"GET", std::string(oic_client::api_root) + "/monitoring/instances",
               oic_client::instances_query(std::string("ORDERS SYNC"), std::string("FAILED"), {}, "1h", 50),
               "application/json", std::nullopt};
  ASSERT_TRUE(oic_client::send(conn, r));
  auto log = oic.requests();
  ASSERT_EQ(log.size(), 1u);
  // In a query a blank becomes a plus sign, unlike the %20 used in paths. The next check decodes
  // the text again to show that the filter is unchanged.
  EXPECT_EQ(log[0].query, "limit=50&timewindow=1h&q=%7Bcode%3A%27ORDERS+SYNC%27%2Cstatus%3A%27FAILED%27%7D");
  EXPECT_EQ(log[0].query_pairs().back().second, "{code:'ORDERS SYNC',status:'FAILED'}");
}

TEST(OicSend, SingleSignOnGoesToTheDesignHostWithTheInstance) {
  bwfake::OicServer oic({.instance = "myinst", .token = "tok=1"});
  oic.put("lookups", {{"name", "Codes"}});
  bwfake::ProxyEnv env({{"HTTP_PROXY", oic.url()}});  // the design host is reached through the fake as a proxy

  auto conn = sso_conn("http://myinst.integration.example.test/ic/home/", "tok=1");
  OicRequest r{"GET", oic_client::lookup_path("Codes"), {{"expand", "all"}}, "application/json", std::nullopt};
  auto ok = oic_client::send(conn, r);
  ASSERT_TRUE(ok) << ok.error();
  auto log = oic.requests();
  ASSERT_EQ(log.size(), 1u);
  // The request line holds a full URL because the request goes through a proxy. The instance
  // parameter follows the caller's own parameters.
  EXPECT_EQ(log[0].target,
            "http://design.integration.example.test/ic/api/integration/v1/lookups/Codes?expand=all&"
            "integrationInstance=myinst");
  EXPECT_EQ(log[0].header("authorization"), "session");
  // The token goes into the cookie unencoded, so its own equals sign stays.
  EXPECT_EQ(log[0].header("cookie"), "OCI_SPLAT_DOMAIN_OIDC_SESSION=tok=1");

  // Emptying the log here lets the last check on it cover only the refused connections.
  oic.clear_requests();
  struct Case {
    std::string url;
    std::optional<std::string> token;
    std::string error;
  };
  // The host is checked before the token: a design host without a token gets the message about the
  // URL, not the one about logging in.
  const Case cases[] = {
      {"http://myinst.integration.example.test", std::nullopt, "This connection uses SSO but hasn't logged in yet."},
      {"http://design.integration.example.test", "tok=1", oic_client::instance_url_message()},
      {"http://design.integration.example.test", std::nullopt, oic_client::instance_url_message()},
  };
  for (const auto& c : cases) {
    auto r2 = oic_client::send(sso_conn(c.url, c.token), r);
    ASSERT_FALSE(r2) << c.url;
    EXPECT_EQ(r2.error(), c.error);
  }
  // These errors are found before anything is sent, so the server must have seen no request.
  EXPECT_TRUE(oic.requests().empty());
  EXPECT_TRUE(oic_client::instance_url_message().starts_with(
      "This SSO connection needs the instance URL, not the design host — e.g. https://"));
}

TEST(OicSend, Failures) {
  bwfake::ProxyEnv env;
  const std::string body501(501, 'x');
  struct Case {
    bwfake::Response reply;
    std::string error;
  };
  // Redirects are reported, not followed, and the location is shown as Some with inner quotes
  // escaped, or as None. The 303 claims a gzip body that is not gzip, and the redirect must still
  // be the error reported. Error bodies are cut after 500 bytes, so 500 characters stay whole and
  // 501 gain an ellipsis. An invalid UTF-8 byte becomes the replacement character.
  const Case cases[] = {
      {bwfake::Response{302, {{"Location", "https://idcs.example.com/sso?a=\"b\""}}, ""},
       "Server redirected (302 Found) instead of answering — location: "
       "Some(\"https://idcs.example.com/sso?a=\\\"b\\\"\")"},
      {bwfake::Response{301, {}, ""}, "Server redirected (301 Moved Permanently) instead of answering — location: None"},
      {bwfake::Response{303, {{"Location", "/x"}, {"Content-Encoding", "gzip"}}, "not gzip"},
       "Server redirected (303 See Other) instead of answering — location: Some(\"/x\")"},
      {bwfake::Response::text(404, std::string(500, 'y')), "OIC call failed (404): " + std::string(500, 'y')},
      {bwfake::Response::text(500, body501), "OIC call failed (500): " + std::string(500, 'x') + "…"},
      {bwfake::Response::text(400, "bad \xff byte"), "OIC call failed (400): bad \xef\xbf\xbd byte"},
  };
  bwfake::OicServer oic;
  auto conn = basic_conn(oic.url());
  OicRequest r{"GET", std::string(oic_client::api_root) + "/integrations", {}, "application/json", std::nullopt};
  for (const auto& c : cases) {
    oic.reply_with(c.reply);
    auto got = oic_client::send(conn, r);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  // Removes the canned reply so that the fake answers by its own rules again, here with a 404 for
  // an unknown path.
  oic.reply_with(std::nullopt);
  auto denied = oic_client::send(basic_conn(oic.url()), OicRequest{"GET", "/nope", {}, "application/json", {}});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().starts_with("OIC call failed (404): ")) << denied.error();

  auto wrong = basic_conn(oic.url());
  wrong.password = "bad";
  auto unauthorised = oic_client::send(wrong, r);
  ASSERT_FALSE(unauthorised);
  EXPECT_TRUE(unauthorised.error().starts_with("OIC call failed (401): ")) << unauthorised.error();

  // Nothing is expected to listen on port 1, so the connection itself fails and the message has no
  // HTTP status.
  auto refused = oic_client::send(basic_conn("http://127.0.0.1:1"), r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request failed: ")) << refused.error();
}

TEST(OicSend, CertificatesAreAlwaysVerified) {
  bwfake::ProxyEnv env;
  // The handler would answer 200 to any request, so an error can only come from setting up the
  // connection.
  bwfake::HttpServer tls([](const bwfake::Request&) { return bwfake::Response::json(200, "{}"); }, {.tls = true});
  auto conn = basic_conn(tls.url());
  conn.allowInvalidCerts = true;  // not consulted for Integration Cloud
  auto r = oic_client::send(conn, OicRequest{"GET", "/ic/api/integration/v1/integrations", {}, "application/json", {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();
}

}  // namespace

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/text.hpp"
#include "connections/connections.hpp"
#include "connections/web_url.hpp"
#include "helpers.hpp"
#include "store/store.hpp"

namespace {

using namespace conntest;
using bwtest::read_file;
using bwtest::TestHost;
using bwtest::write_file;

TEST(Connections, ListWithoutFileIsEmptyAndWritesNothing) {
  TestHost host;
  EXPECT_EQ(ok(host.call("list_connections")), json::parse(R"({"activeId":null,"connections":[]})"));
  EXPECT_FALSE(std::filesystem::exists(store_file(host)));
  EXPECT_EQ(connections::get_connection(host.shell(), "x").error(), "Connection not found");
  EXPECT_EQ(connections::resolve_connection(host.shell(), std::nullopt).error(),
            "No active connection — set one up in Connections.");
}

TEST(Connections, CreateAppendsWithFreshIdAndActivatesWhenNoneIsActive) {
  TestHost host;
  auto first = ok(host.call("create_connection", {{"input", input("A", "https://a.example.com")}}));
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first["id"];
  EXPECT_TRUE(first["ssoToken"].is_null());
  EXPECT_TRUE(first["ssoFetchedAt"].is_null());
  EXPECT_EQ(first["username"], "user");
  auto second = create(host, input("B", "https://b.example.com"));
  EXPECT_NE(second, first["id"]);

  auto view = ok(host.call("list_connections"));
  EXPECT_EQ(view["activeId"], first["id"]);
  ASSERT_EQ(view["connections"].size(), 2u);
  EXPECT_EQ(view["connections"][1]["nickname"], "B");
  // The file holds the same content, pretty-printed.
  auto text = read_file(store_file(host));
  EXPECT_EQ(json::parse(text), view);
  EXPECT_NE(text.find("\n  \"activeId\": "), std::string::npos) << text;

  // With the active one deleted, the next created becomes active though others exist.
  ok(host.call("delete_connection", {{"id", first["id"]}}));
  EXPECT_TRUE(ok(host.call("list_connections"))["activeId"].is_null());
  auto third = create(host, input("C", "https://c.example.com"));
  EXPECT_EQ(ok(host.call("list_connections"))["activeId"], third);
}

TEST(Connections, StoresInputUnchanged) {
  TestHost host;
  auto in = input("   ", "not a url", "magic", "mainframe");
  in["atpSchema"] = " Schema ";
  in["mcpOic"] = true;
  auto c = ok(host.call("create_connection", {{"input", in}}));
  for (const char* key : {"nickname", "baseUrl", "authType", "kind", "atpSchema", "mcpOic"}) EXPECT_EQ(c[key], in[key]);
  in["nickname"] = "\tx ";
  auto changed = ok(host.call("update_connection", {{"id", c["id"]}, {"input", in}}));
  EXPECT_EQ(changed["nickname"], "\tx ");
}

struct TokenCase {
  const char* what;
  const char* url_before;
  std::function<void(json&)> change;
  bool kept;
};

TEST(Connections, UpdateClearsTheTokenOnlyWhenTheSignInIdentityChanges) {
  const TokenCase cases[] = {
      {"nickname", "https://Fusion.Example.com/fscm", [](json& i) { i["nickname"] = "Renamed"; }, true},
      {"password", "https://Fusion.Example.com/fscm", [](json& i) { i["password"] = "new"; }, true},
      {"flags", "https://Fusion.Example.com/fscm", [](json& i) { i["mcpData"] = true; }, true},
      {"schema", "https://Fusion.Example.com/fscm", [](json& i) { i["atpSchema"] = "HR"; }, true},
      {"path and query", "https://Fusion.Example.com/fscm",
       [](json& i) { i["baseUrl"] = "https://Fusion.Example.com/other?x=1#f"; }, true},
      {"host case", "https://Fusion.Example.com/fscm", [](json& i) { i["baseUrl"] = "https://fusion.example.COM/fscm"; },
       true},
      {"default port written out", "https://Fusion.Example.com/fscm",
       [](json& i) { i["baseUrl"] = " https://fusion.example.com:443 "; }, true},
      {"both unparsable", "not a url", [](json& i) { i["baseUrl"] = "also not"; }, true},
      {"scheme", "https://Fusion.Example.com/fscm", [](json& i) { i["baseUrl"] = "http://fusion.example.com/fscm"; },
       false},
      {"host", "https://Fusion.Example.com/fscm", [](json& i) { i["baseUrl"] = "https://other.example.com/fscm"; },
       false},
      {"port", "https://Fusion.Example.com/fscm", [](json& i) { i["baseUrl"] = "https://fusion.example.com:8443/"; },
       false},
      {"unparsable to parsable", "fusion", [](json& i) { i["baseUrl"] = "https://fusion"; }, false},
      {"kind", "https://Fusion.Example.com/fscm", [](json& i) { i["kind"] = "oic"; }, false},
      {"sign-in type", "https://Fusion.Example.com/fscm", [](json& i) { i["authType"] = "basic"; }, false},
      {"sign-in type case", "https://Fusion.Example.com/fscm", [](json& i) { i["authType"] = "SSO"; }, false},
  };
  for (const auto& c : cases) {
    TestHost host;
    auto in = input("Prod", c.url_before, "sso");
    auto id = create(host, in);
    ASSERT_TRUE(connections::set_sso_token(host.shell(), id, "tok", "alice@example.com"));
    c.change(in);
    auto changed = ok(host.call("update_connection", {{"id", id}, {"input", in}}));
    EXPECT_EQ(changed["ssoToken"].is_null(), !c.kept) << c.what;
    EXPECT_EQ(changed["ssoFetchedAt"].is_null(), !c.kept) << c.what;
    EXPECT_EQ(changed, ok(host.call("list_connections"))["connections"][0]) << c.what;
  }
}

TEST(Connections, BlankUserNameKeepsTheStoredOneOnlyForSingleSignOn) {
  struct Case {
    const char* auth_before;
    const char* auth;
    const char* username;
    const char* stored;
  } cases[] = {
      {"sso", "sso", "", "kept"},
      {"sso", "sso", " \t\u3000", "kept"},
      {"basic", "sso", "  ", "kept"},
      {"sso", "sso", " bob ", " bob "},
      {"sso", "basic", "  ", "  "},
      {"basic", "basic", "", ""},
  };
  for (const auto& c : cases) {
    TestHost host;
    auto in = input("X", "https://x.example.com", c.auth_before);
    in["username"] = "kept";
    auto id = create(host, in);
    in["authType"] = c.auth;
    in["username"] = c.username;
    auto changed = ok(host.call("update_connection", {{"id", id}, {"input", in}}));
    EXPECT_EQ(changed["username"], c.stored) << c.auth << " '" << c.username << "'";
  }
}

TEST(Connections, UnknownIdsFailWithoutTouchingTheFile) {
  TestHost host;
  auto a = create(host, input("A", "https://a.example.com"));
  auto b = create(host, input("B", "https://b.example.com"));
  auto before = read_file(store_file(host));
  EXPECT_EQ(failure(host.call("update_connection", {{"id", "nope"}, {"input", input("Z", "https://z")}})),
            "Connection not found");
  EXPECT_EQ(failure(host.call("set_active_connection", {{"id", "nope"}})), "Connection not found");
  EXPECT_EQ(connections::set_sso_token(host.shell(), "nope", "t", "u").error(), "Connection not found");
  EXPECT_EQ(read_file(store_file(host)), before);

  // Deleting an unknown or a non-active connection leaves the active one.
  EXPECT_TRUE(ok(host.call("delete_connection", {{"id", "nope"}})).is_null());
  ok(host.call("delete_connection", {{"id", b}}));
  auto view = ok(host.call("list_connections"));
  EXPECT_EQ(view["activeId"], a);
  EXPECT_EQ(view["connections"].size(), 1u);

  ok(host.call("set_active_connection", {{"id", a}}));
  EXPECT_EQ(ok(host.call("list_connections"))["activeId"], a);
}

TEST(Connections, ResolveByIdOrTheActiveOne) {
  TestHost host;
  auto a = create(host, input("A", "https://a.example.com"));
  auto b = create(host, input("B", "https://b.example.com"));
  EXPECT_EQ(connections::resolve_connection(host.shell(), std::nullopt)->id, a);
  EXPECT_EQ(connections::resolve_connection(host.shell(), b)->nickname, "B");
  EXPECT_EQ(connections::resolve_connection(host.shell(), std::string("zz")).error(), "Connection not found");
  // A file changed from outside can name a missing active connection.
  auto s = store::load_json<connections::Store>(store_file(host));
  s->activeId = "gone";
  ASSERT_TRUE(store::save_json_atomic(store_file(host), *s));
  EXPECT_EQ(connections::resolve_connection(host.shell(), std::nullopt).error(),
            "Active connection no longer exists — pick another in Connections.");
  ok(host.call("delete_connection", {{"id", "gone"}}));
  EXPECT_EQ(connections::resolve_connection(host.shell(), std::nullopt).error(),
            "No active connection — set one up in Connections.");
}

TEST(Connections, SignInStoresTokenUserNameAndTime) {
  TestHost host;
  auto id = create(host, input("A", "https://a.example.com", "basic"));
  auto before = connections::now_seconds();
  ASSERT_TRUE(connections::set_sso_token(host.shell(), id, "token-1", "alice"));
  auto c = connections::get_connection(host.shell(), id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ssoToken, "token-1");
  EXPECT_EQ(c->username, "alice");
  ASSERT_TRUE(c->ssoFetchedAt);
  EXPECT_GE(*c->ssoFetchedAt, before);
  EXPECT_LE(*c->ssoFetchedAt, connections::now_seconds());
}

TEST(Connections, SharedIdsUseTheFirstAndDeleteRemovesAll) {
  TestHost host;
  write_file(store_file(host), R"({"activeId":"d","connections":[
    {"id":"d","nickname":"first","baseUrl":"https://a","username":"","password":""},
    {"id":"x","nickname":"other","baseUrl":"https://b","username":"","password":""},
    {"id":"d","nickname":"second","baseUrl":"https://c","username":"","password":""}]})");
  EXPECT_EQ(connections::resolve_connection(host.shell(), std::nullopt)->nickname, "first");
  ASSERT_TRUE(connections::set_sso_token(host.shell(), "d", "t", "u"));
  auto view = ok(host.call("list_connections"));
  EXPECT_EQ(view["connections"][0]["ssoToken"], "t");
  EXPECT_TRUE(view["connections"][2]["ssoToken"].is_null());
  ok(host.call("delete_connection", {{"id", "d"}}));
  view = ok(host.call("list_connections"));
  EXPECT_TRUE(view["activeId"].is_null());
  ASSERT_EQ(view["connections"].size(), 1u);
  EXPECT_EQ(view["connections"][0]["id"], "x");
}

TEST(Connections, DefaultsAreWrittenOutAndUnknownKeysDropped) {
  TestHost host;
  write_file(store_file(host), R"({"connections":[{"id":"a","nickname":"A","baseUrl":"https://a","username":"u",
    "password":"p","legacy":true}],"extra":1})");
  auto view = ok(host.call("list_connections"));
  EXPECT_TRUE(view["activeId"].is_null());
  EXPECT_EQ(view["connections"][0]["authType"], "basic");
  EXPECT_EQ(view["connections"][0]["kind"], "fusion");
  ok(host.call("set_active_connection", {{"id", "a"}}));
  auto text = read_file(store_file(host));
  EXPECT_NE(text.find("\"authType\": \"basic\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"kind\": \"fusion\""), std::string::npos) << text;
  EXPECT_EQ(text.find("legacy"), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos) << text;
}

// Kind and sign-in type go back to the file as they were written, whatever they say; a change to another
// connection rewrites the file without touching them.
TEST(Connections, UnknownKindAndSignInTextsSurviveChangesToOtherConnections) {
  struct Case {
    const char* kind;
    const char* auth;
  } cases[] = {{"weird", "SSO"}, {"ATP", ""}, {"", "magic"}, {"Fusion", "Basic"}, {"oic ", " sso"}};
  for (const auto& c : cases) {
    TestHost host;
    json odd = {{"id", "odd"},     {"nickname", "Odd"}, {"baseUrl", "https://odd.example.com"},
                {"username", "u"}, {"password", "p"},   {"authType", c.auth}, {"kind", c.kind}};
    write_file(store_file(host), json{{"activeId", "odd"}, {"connections", json::array({odd})}}.dump());
    auto other = create(host, input("Other", "https://other.example.com"));
    ok(host.call("update_connection", {{"id", other}, {"input", input("Renamed", "https://other.example.com")}}));
    ASSERT_TRUE(connections::set_sso_token(host.shell(), other, "tok", "me"));

    auto saved = json::parse(read_file(store_file(host)));
    ASSERT_EQ(saved["connections"].size(), 2u) << c.kind;
    EXPECT_EQ(saved["connections"][0]["kind"], c.kind);
    EXPECT_EQ(saved["connections"][0]["authType"], c.auth) << c.kind;
    EXPECT_EQ(saved["connections"][1]["nickname"], "Renamed");
    auto read = connections::get_connection(host.shell(), "odd");
    ASSERT_TRUE(read) << c.kind;
    EXPECT_EQ(read->kind, connections::Kind::other) << c.kind;
    EXPECT_EQ(read->authType, connections::SignIn::other) << c.kind;
  }
}

TEST(Connections, AFileBreakingTheReadingRulesFailsEveryOperationAndStaysAsItWas) {
  const std::string conn = R"("id":"a","nickname":"A","baseUrl":"https://a","username":"u")";
  struct Case {
    std::string text;
    std::string error;  // after "Failed to parse <path>: "; empty: the file reads
  } cases[] = {
      {"{\"connections\":[{" + conn + ",\"password\":\"p\"}]}", ""},
      {"{\"connections\":[{" + conn + "}]}", "missing field `password` at line 1 column 78"},
      {"{\"activeId\":null,\n \"connections\":[{" + conn + ",\"password\":\"p\",\"kind\":\"atp\",\"kind\":\"oic\"}]}",
       "duplicate field `kind` at line 2 column 112"},
      {"{\"connections\":[{" + conn + ",\"password\":\"p\",\"mcpData\":null}]}",
       "invalid type: null, expected a boolean at line 1 column 107"},
      {"{\"connections\":[{" + conn + ",\"password\":\"p\",\"ssoFetchedAt\":-1}]}",
       "invalid value: integer `-1`, expected u64 at line 1 column 110"},
      {"{\"connections\":[{" + conn + ",\"password\":\"p\",\"ssoFetchedAt\":null,\"ssoToken\":null}],\"activeId\":null}",
       ""},
      {"{\"connections\":{}}", "invalid type: map, expected a sequence at line 1 column 17"},
      {"[]", "invalid length 0, expected struct Store with 2 elements at line 1 column 2"},
      {"[null,[]]", ""},
      {"[null,[[\"a\",\"A\",\"u\",\"b\"]]]",
       "invalid length 4, expected struct Connection with 15 elements at line 1 column 24"},
      {"[null,[[\"a\",\"A\",\"u\",\"b\",\"p\",\"sso\"]]]", ""},
      {"[null,[],1]", "invalid length 3, expected fewer elements in array at line 1 column 11"},
      {"5", "invalid type: integer `5`, expected struct Store at line 1 column 1"},
      {"\xEF\xBB\xBF{\"connections\":[]}", ""},  // a byte-order mark that an editor added is passed over
  };
  for (const auto& c : cases) {
    TestHost host;
    auto path = store_file(host);
    write_file(path, c.text);
    auto list = host.call("list_connections");
    if (c.error.empty()) {
      EXPECT_TRUE(list.has_value()) << c.text << ": " << (list ? "" : list.error().dump());
      continue;
    }
    auto expected = "Failed to parse " + path.string() + ": " + c.error;
    EXPECT_EQ(failure(list), expected) << c.text;
    EXPECT_EQ(failure(host.call("create_connection", {{"input", input("N", "https://n")}})), expected);
    EXPECT_EQ(failure(host.call("delete_connection", {{"id", "a"}})), expected);
    EXPECT_EQ(connections::set_sso_token(host.shell(), "a", "t", "u").error(), expected);
    EXPECT_EQ(read_file(path), c.text);
  }
}

TEST(Connections, BadInputIsRefusedBeforeTheBodyRuns) {
  TestHost host;
  auto in = input("A", "https://a");
  in.erase("authType");
  auto err = failure(host.call("create_connection", {{"input", in}}));
  EXPECT_EQ(err, "invalid args `input` for command `create_connection`: missing field `authType`");
  in = input("A", "https://a");
  in["mcpBip"] = "yes";
  EXPECT_EQ(failure(host.call("create_connection", {{"input", in}})),
            "invalid args `input` for command `create_connection`: invalid type: string \"yes\", expected a boolean");
  in["mcpBip"] = "y\xFF";  // shown with U+FFFD in its place
  EXPECT_EQ(failure(host.call("create_connection", {{"input", in}})),
            "invalid args `input` for command `create_connection`: invalid type: string \"y\uFFFD\", expected a boolean");
  EXPECT_EQ(failure(host.call("create_connection", {{"input", 3}})),
            "invalid args `input` for command `create_connection`: invalid type: integer `3`, expected struct "
            "ConnectionInput");
  EXPECT_EQ(failure(host.call("update_connection", {{"input", input("A", "https://a")}})),
            "invalid args `id` for command `update_connection`: missing required key id");
  EXPECT_FALSE(std::filesystem::exists(store_file(host)));
}

// Ill-formed UTF-8 reads as the U+FFFD it shows as: it neither swallows the "@" after it nor hides the user name
// before it, and a sequence cut short at the end is no fault.
TEST(Connections, IllFormedUtf8InAnAddressNeitherHidesNorBreaksTheCredentialsCheck) {
  const std::pair<std::string, bool> cases[] = {
      {"\uFEFFhttps://scott:tiger\xE2\x80@h.example.com", true},
      {"https:/\u200b/scott\xF0\x9F\x98@h.example.com", true},
      {"\u0085https://\xC3@h.example.com\xE2", true},
      {"https://\xFF\u200b@h.example.com", true},
      {"\u200bhttps://h.example.com/\xE2\x80@x", false},
      {"\u2060https://h.example.com\xF0\x9F", false},
  };
  for (const auto& [url, refused] : cases)
    EXPECT_EQ(connections::names_credentials(url), refused) << text::quoted(url);
}

// A scheme further on is read as one at the start, whatever text stands before it, up to the first "?" or "#" (or the
// first "/", where a password holds that "?" or "#"); after it, only a value that a browser reads as a web address
// with a user name or password.
TEST(Connections, AUserOrPasswordBehindLeadingTextIsRefusedOnCreateAndUpdate) {
  const std::pair<std::string, bool> cases[] = {
      // Behind leading text, visible or not: a blank braille pattern, a combining mark, a null notehead.
      {"x https://scott:tiger@h.example.com", true},
      {"\u2800https://scott:tiger@h.example.com", true},
      {"\u0300https://scott:tiger@h.example.com", true},
      {"\U0001D159https://scott:tiger@h.example.com", true},
      {"x HTTPS:\\\\scott@h.example.com", true},
      {"x https:/scott:tiger@h.example.com/", true},
      {"x 1https://scott@h.example.com", true},
      {"x git+ssh://scott:tiger@h.example.com/repo", true},
      {"x https://@h.example.com x https://:@h.example.com", false},
      {"x https://h.example.com x https://scott@h.example.com", true},
      // Any other scheme, with or without slashes, behind any leading text, as "ssh:scott:tiger@h" alone.
      {"ssh:scott:tiger@h.example.com", true},
      {"x/ ssh:scott:tiger@h.example.com", true},
      {"x ssh:scott:tiger@h.example.com", true},
      {"\u2800ssh:scott:tiger@h.example.com", true},
      {"x/ ssh:scott@h.example.com", true},
      {"x/ ssh:/scott@h.example.com", true},
      {"x/ ssh://scott:tiger@h.example.com", true},
      {"x/ git+ssh:scott:tiger@h.example.com/repo", true},
      {"x/ mailto:bob@x.example.com", true},
      {"x/ SSH:scott@h.example.com", true},
      {"x-ssh:scott@h.example.com", true},
      // So after a host, in the path, as a scheme anywhere.
      {"https://h.example.com/a:b@c", true},
      {"https://h.example.com/a:b@c?x=1", true},
      {"https://h.example.com:8443/a:b@c", true},
      {"x https://h.example.com/a:b@c", true},
      // A "?" or "#" before the last "@" is part of a password where a ":" there shows one, whatever follows...
      {"https://scott:ti?ger@h.example.com/ords/", true},
      {"https://kim#1:tiger@h.example.com/ords/", true},
      {"https://scott:ti#ger@h.example.com/ords/", true},
      {"https://scott:?@h.example.com", true},
      {"https://:ti?ger@h.example.com/?a=1", true},
      {"HTTPS:\\scott:ti?ger@h.example.com\\ords", true},
      {"x https://scott:ti#ger@h.example.com/", true},
      {"x/ ssh://scott:ti?ger@h.example.com/", true},
      // ...but where no ":" does, or an "@" comes before it, it starts the query or fragment, as clients read it.
      {"https://h.example.com?by=a@b.c", false},
      {"https://:@h.example.com?at=10:30@x", false},
      {"https://h.example.com#to=kim@example.com", false},
      {"https://[::1]?by=a@b.c", false},
      {"https://h.example.com:8443?by=a@b.c", false},
      {"https://h.example.com:8443?at=10:30@x", false},
      {"https://[::1]:8443#to=kim@example.com", false},
      {"x/ ssh://h.example.com:22?by=a:b@c", false},
      {"x/ ssh:h.example.com:22?by=a:b@c", false},
      {"https://scott:84x?y@h.example.com", true},
      {"https://scott:123456?x@h.example.com", true},
      {"https://h.example.com?next=https:scott@h.example.com", true},
      // After the first "?" or "#", an item list, a time, JSON, a note or a "mailto:" value names nobody...
      {"https://h.example.com/p?u=a:b@c", false},
      {"https://h.example.com/p?to=mailto:bob@x.example.com", false},
      {"https://h.example.com/p#x:y@z", false},
      {"https://h.example.com/ords/hr/audit/?since=2024-01-01T10:30:00Z&by=a@b.c", false},
      {R"(https://h.example.com/ords/hr/emp/?q={"hired":{"$gt":"2024-01-01T00:00:00Z"},"email":"a@b.c"})", false},
      {"https://h.example.com/ords/f?p=100:1:::NO::P1_EMAIL:kim@example.com", false},
      {"https://h.example.com/ords/r/hr/app/home?session=1&x=mailto:kim@example.com", false},
      {"https://h.example.com/p?next=ssh:\\\\scott@h.example.com", false},  // only a web scheme's "\\" is a "/"
      {"https://h.example.com/p?next=https://h.example.com/a@b", false},
      {"https://h.example.com/p?next=//h.example.com?a@b", false},
      {"https://h.example.com/p?path=a//b@c", false},
      {"https://h.example.com/p?next=https://@h.example.com", false},
      {R"(https://h.example.com/ords/hr/emp/?q={"url":{"$like":"//intranet%"},"owner":"kim@example.com"})", false},
      {R"(https://h.example.com/p?q={"next":"https://scott:tiger@h.example.com"})", false},
      {"https://h.example.com/p?note=a //b c@d", false},
      {"https://h.example.com/p?note=a+//b+c@d&x=//", false},
      // ...nor an address of another scheme, or a web scheme's without a user name...
      {"https://h.example.com/p?next=ssh://scott:tiger@h.example.com", false},
      {"https://h.example.com/p?next=mailto:scott:tiger@h.example.com", false},
      {"https://h.example.com/p?next=https:h.example.com/a@b", false},
      {"https://h.example.com/p?next=https%3A%2F%2Fh.example.com%2Fa%40b", false},
      {"https://h.example.com/p?next=file:scott@h.example.com", false},
      {"https://h.example.com/p?next=%68ttps:%2F%2F@h.example.com", false},
      // ...but a web address with one does, with or without slashes, in any letter case, decoded once, as the value of
      // an item or the item itself, in the query or the fragment, behind blanks and controls...
      {"https://h.example.com/p?next=https:scott:tiger@evil.example", true},
      {"https://h.example.com/p?next=HTTPS:scott:tiger@evil.example", true},
      {"https://h.example.com/p?next=ftp:scott:tiger@evil.example", true},
      {"https://h.example.com/p?a=1&next=Wss:scott@evil.example&b=2", true},
      {"https://h.example.com/p?next=https:/scott@evil.example", true},
      {"https://h.example.com/p?next=file://scott:tiger@evil.example/", true},
      {"https://h.example.com/p?next=https:%2F%2Fscott:tiger@evil.example", true},
      {"https://h.example.com/p?next=https%3A%2F%2Fscott%3Ati%26ger%40evil.example", true},
      {"https://h.example.com/p?next=%68ttps:scott@evil.example", true},
      {"https://h.example.com/p?next=+%20https:scott@evil.example", true},
      {"https://h.example.com/p?next=ht%09tps:scott@evil.example", true},
      {"https://h.example.com/p?https:scott@evil.example", true},
      {"https://h.example.com/p?a=b=https:scott@evil.example", true},
      {"https://h.example.com/p#next=https:scott@evil.example", true},
      {"https://h.example.com/p#/sign-in?next=https:scott@evil.example", true},
      {"https://h.example.com/p?a=1#b=2&next=https:scott@evil.example", true},
      // ...and so does an address with "//" there, with a scheme or without one, behind invisible characters too.
      {"https://h.example.com/p?next=https://scott:tiger@h.example.com", true},
      {"https://h.example.com/p?next=https:\\\\scott:tiger@h.example.com", true},
      {"https://h.example.com/p?next=HTTPS:/\\scott@h.example.com", true},
      {"https://h.example.com/p?next=//scott:tiger@h.example.com", true},
      {"https://h.example.com/p?a=1:2#next=/\u200b/scott@h.example.com", true},
      // A colon and an "@" name nobody where an authority ends between them, or the "@" has nothing before it.
      {"x/ ssh:@h.example.com", false},
      {"x/ ssh:/@h.example.com", false},
      {"x/ ssh:h.example.com/a@b", false},
      {"x/ ssh:h.example.com?a@b", false},
      {"https://h.example.com:8443/x@y", false},
      {"https://h.example.com/a:b/c@d", false},
      {"https://h.example.com/a@b:c", false},
      {"x/ ssh:scott:tiger\uFF20h.example.com", false},  // a fullwidth or small "@" is no "@" in an address
      {"x/ ssh:scott:tiger\uFE6Bh.example.com", false},
  };
  for (const auto& [url, refused] : cases) {
    const auto shown = text::quoted(url);
    TestHost host;
    auto id = create(host, input("A", "https://a.example.com"));
    auto created = host.call("create_connection", {{"input", input("B", url)}});
    auto updated = host.call("update_connection", {{"id", id}, {"input", input("A", url)}});
    if (refused) {
      EXPECT_EQ(failure(created), connections::kUrlCredentials) << shown;
      EXPECT_EQ(failure(updated), connections::kUrlCredentials) << shown;
    } else {
      EXPECT_EQ(ok(created)["baseUrl"], url) << shown;
      EXPECT_EQ(ok(updated)["baseUrl"], url) << shown;
    }
  }
}

// Concurrent writers: each read-change-write holds the file's lock, so no change is lost.
TEST(Connections, ConcurrentChangesAreAllKept) {
  TestHost host;
  auto a = create(host, input("A", "https://a.example.com", "sso"));
  auto b = create(host, input("B", "https://b.example.com"));
  constexpr int kRounds = 40;
  std::thread signin([&] {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(connections::set_sso_token(host.shell(), a, "tok-" + std::to_string(i), "alice"));
  });
  std::thread page_a([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto in = input("A-" + std::to_string(i), "https://a.example.com/path" + std::to_string(i), "sso");
      in["username"] = "";
      ok(host.call("update_connection", {{"id", a}, {"input", in}}));
    }
  });
  std::thread page_b([&] {
    for (int i = 0; i < kRounds; ++i)
      ok(host.call("update_connection", {{"id", b}, {"input", input("B-" + std::to_string(i), "https://b")}}));
  });
  std::thread creator([&] {
    for (int i = 0; i < kRounds; ++i) ok(host.call("create_connection", {{"input", input("N", "https://n")}}));
  });
  for (auto* t : {&signin, &page_a, &page_b, &creator}) t->join();

  auto view = ok(host.call("list_connections"));
  ASSERT_EQ(view["connections"].size(), static_cast<std::size_t>(2 + kRounds));
  EXPECT_EQ(view["connections"][0]["nickname"], "A-" + std::to_string(kRounds - 1));
  EXPECT_EQ(view["connections"][0]["ssoToken"], "tok-" + std::to_string(kRounds - 1));
  EXPECT_EQ(view["connections"][0]["username"], "alice");
  EXPECT_EQ(view["connections"][1]["nickname"], "B-" + std::to_string(kRounds - 1));
}

}  // namespace

namespace {

// A caller with the token made the connection store unreadable for good: a few dozen connections with passwords of
// two megabytes took "connections.json" past what the store reads back. Every field now has a bound far beyond
// any real value, checked on create, change and import; the file stays as it was. Text that is not UTF-8, which
// the file cannot hold (a caller handing over raw bytes), is refused the same way, in words of the program's own.
TEST(Connections, OverlongOrIllFormedFieldsAreRefusedAndTheFileStaysReadable) {
  struct Case {
    const char* key;
    std::size_t bound;
    const char* message;
    const char* ill_formed;  // a value that is not UTF-8
    const char* not_utf8;    // and its refusal
  };
  const Case cases[] = {
      {"nickname", 200, "The nickname is too long (at most 200 characters).", "A\xED\xA0\x80",  // a surrogate's bytes
       "The nickname must be valid UTF-8 text."},
      {"baseUrl", 2048, "The URL is too long (at most 2048 characters).", "https://a.example.com/\xC3",  // cut short
       "The URL must be valid UTF-8 text."},
      {"username", 256, "The user name is too long (at most 256 characters).", "\xC0\xAFuser",  // overlong
       "The user name must be valid UTF-8 text."},
      {"password", 1024, "The password is too long (at most 1024 characters).", "pw\xFF",
       "The password must be valid UTF-8 text."},
      {"atpSchema", 128, "The ORDS schema is too long (at most 128 characters).", "\x80S",  // a lone continuation
       "The ORDS schema must be valid UTF-8 text."},
      {"authType", 32, "The sign-in method is too long (at most 32 characters).", "basic\xF4\x90\x80\x80",
       "The sign-in method must be valid UTF-8 text."},  // past U+10FFFF
      {"kind", 32, "The connection type is too long (at most 32 characters).", "fusion\xE2\x82",
       "The connection type must be valid UTF-8 text."},
  };
  // A text of n characters that stays a valid value of its field: a URL keeps its scheme and host.
  auto text_of = [](const char* key, std::size_t n, const char* fill) {
    std::string prefix = std::string(key) == "baseUrl" ? "https://a.example.com/" : "";
    std::string s = prefix;
    while (text::scalar_count(s) < n) s += fill;
    return s;
  };
  for (const auto& c : cases) {
    for (const char* fill : {"x", "\xC3\xA9"}) {  // characters, not bytes, are counted
      TestHost host;
      auto id = create(host, input("A", "https://a.example.com"));
      auto before = read_file(store_file(host));

      auto at_bound = input("B", "https://b.example.com");
      at_bound[c.key] = text_of(c.key, c.bound, fill);
      auto over = input("C", "https://c.example.com");
      over[c.key] = text_of(c.key, c.bound + 1, fill);
      EXPECT_EQ(failure(host.call("create_connection", {{"input", over}})), c.message) << c.key;
      EXPECT_EQ(failure(host.call("update_connection", {{"id", id}, {"input", over}})), c.message) << c.key;
      EXPECT_EQ(read_file(store_file(host)), before) << c.key;
      auto added = connections::insert_connection(host.shell(), connections::ConnectionInput{});  // the MCP tools' way in
      ASSERT_TRUE(added) << added.error();
      auto mcp_over = *bwjson::read<connections::ConnectionInput>(over);
      EXPECT_EQ(connections::insert_connection(host.shell(), mcp_over).error(), c.message) << c.key;

      EXPECT_TRUE(host.call("create_connection", {{"input", at_bound}})) << c.key << " at its bound";
      EXPECT_TRUE(host.call("update_connection", {{"id", id}, {"input", at_bound}})) << c.key << " at its bound";
    }

    // Nothing is half done: the file keeps its bytes, and the list, read from it, its connections.
    TestHost host;
    auto id = create(host, input("A", "https://a.example.com"));
    auto before = read_file(store_file(host));
    auto listed = ok(host.call("list_connections"));
    auto bad = input("B", "https://b.example.com");
    bad[c.key] = c.ill_formed;
    EXPECT_EQ(failure(host.call("create_connection", {{"input", bad}})), c.not_utf8) << c.key;
    EXPECT_EQ(failure(host.call("update_connection", {{"id", id}, {"input", bad}})), c.not_utf8) << c.key;
    EXPECT_EQ(connections::insert_connection(host.shell(), *bwjson::read<connections::ConnectionInput>(bad)).error(),
              c.not_utf8)
        << c.key;
    EXPECT_EQ(read_file(store_file(host)), before) << c.key;
    EXPECT_EQ(ok(host.call("list_connections")), listed) << c.key;
  }

  // The attack as it was: every creation is refused and the store keeps answering.
  TestHost host;
  create(host, input("A", "https://a.example.com"));
  auto huge = input("Big", "https://big.example.com");
  huge["password"] = std::string(1'900'000, 'p');
  for (int i = 0; i < 37; ++i)
    EXPECT_EQ(failure(host.call("create_connection", {{"input", huge}})), "The password is too long (at most 1024 characters).");
  EXPECT_LT(std::filesystem::file_size(store_file(host)), 4096u);
  EXPECT_EQ(ok(host.call("list_connections"))["connections"].size(), 1u);
}

TEST(Connections, SignInsStoreTokensUpToTheirBound) {
  TestHost host;
  auto id = create(host, input("A", "https://a.example.com", "sso"));
  std::string jwt(connections::kTokenBound.max_chars, 'j');  // a large JWT or session cookie fits
  ASSERT_TRUE(connections::set_sso_token(host.shell(), id, jwt, "alice"));
  auto before = read_file(store_file(host));
  EXPECT_EQ(connections::set_sso_token(host.shell(), id, jwt + "j", "alice").error(),
            "The sign-in token is too long (at most 65536 characters).");
  EXPECT_EQ(connections::set_sso_token(host.shell(), id, "t", std::string(257, 'u')).error(),
            "The user name is too long (at most 256 characters).");
  EXPECT_EQ(connections::set_sso_token(host.shell(), id, "t\xFF", "alice").error(),
            "The sign-in token must be valid UTF-8 text.");
  EXPECT_EQ(connections::set_sso_token(host.shell(), id, "t", "al\xC3").error(), "The user name must be valid UTF-8 text.");
  EXPECT_EQ(read_file(store_file(host)), before);
  EXPECT_EQ(ok(host.call("list_connections"))["connections"][0]["ssoToken"], jwt);
}

}  // namespace

// The pure rules of single sign-on and token renewal.
#include <gtest/gtest.h>

#include "connections/sso.hpp"
#include "connections/token_refresh.hpp"
#include "fakes/sso_server.hpp"

namespace {

using nlohmann::json;

// A fixed clock keeps the rows exact. The literal 1800000300 in the payloads below is kNow + 300,
// well inside the 600-second window, so such a row fails for its form and not for its time.
constexpr std::uint64_t kNow = 1'800'000'000;

// Takes the payload as raw text, so a row can hold forms that a JSON writer would not produce from
// a number, such as an exponent, or text that is not JSON.
std::string token_with(const std::string& payload_text) {
  return bwfake::base64url("{}") + "." + bwfake::base64url(payload_text) + ".sig";
}

// Meets the conditions for renewal that do not depend on the token, so each row has to spoil just
// one thing. The fetch time of 1000 is what the failure rows compare with.
connections::Connection sso_connection(std::optional<std::string> token) {
  connections::Connection c;
  c.id = "c1";
  c.nickname = "Prod";
  c.authType = "sso";
  c.kind = "fusion";
  c.ssoToken = std::move(token);
  c.ssoFetchedAt = 1000;
  return c;
}

// The window is closed at 600 seconds and open at zero: a token with 600 or 1 seconds left is due,
// one with 601 or 0 is not. An expired token is left alone, since the rule renews ahead of time.
TEST(DueForRefresh, Rules) {
  // The offset is signed, but the sum is unsigned and wraps: kNow + (-1) still comes out as
  // 1799999999.
  auto exp_in = [](std::int64_t seconds) { return bwfake::jwt(json{{"exp", kNow + seconds}}); };
  struct Case {
    const char* what;
    connections::Connection c;
    bool confirmed;
    // Fetch time of the token whose renewal failed. A record equal to the connection's fetch time
    // blocks another try; 999 against 1000 does not. A connection without a fetch time does not
    // count as 0, so a record of 0 leaves it due.
    std::optional<std::uint64_t> failure;
    bool due;
  };
  // Takes the connection by value, so a change stays within its own row.
  auto with = [](connections::Connection c, auto change) {
    change(c);
    return c;
  };
  std::string padded_payload = bwfake::base64url(R"({"exp":1800000300})");
  while (padded_payload.size() % 4) padded_payload += '=';
  // Tokens that cannot be read give "not due" and no error. Two rows show the strict decoding:
  // "eyJle" has 5 characters, and a remainder of 1 after groups of four cannot hold a byte; in
  // "eyJ=" the J has the value 9, whose two low bits are left over and are not zero.
  const std::vector<Case> cases = {
      {"expires in exactly 600 seconds", sso_connection(exp_in(600)), true, {}, true},
      {"expires in 601 seconds", sso_connection(exp_in(601)), true, {}, false},
      {"expires in one second", sso_connection(exp_in(1)), true, {}, true},
      {"expires now", sso_connection(exp_in(0)), true, {}, false},
      {"expired a second ago", sso_connection(exp_in(-1)), true, {}, false},
      {"not confirmed", sso_connection(exp_in(300)), false, {}, false},
      {"basic sign-in", with(sso_connection(exp_in(300)), [](auto& c) { c.authType = "basic"; }), true, {}, false},
      {"atp connection", with(sso_connection(exp_in(300)), [](auto& c) { c.kind = "atp"; }), true, {}, false},
      {"oic connection", with(sso_connection(exp_in(300)), [](auto& c) { c.kind = "oic"; }), true, {}, false},
      {"no token", sso_connection(std::nullopt), true, {}, false},
      {"empty token", sso_connection(""), true, {}, false},
      {"token without a dot", sso_connection("abcdef"), true, {}, false},
      {"two parts only", sso_connection(bwfake::base64url("{}") + "." + bwfake::base64url(R"({"exp":1800000300})")),
       true, {}, true},
      {"padded payload", sso_connection("x." + padded_payload + ".sig"), true, {}, true},
      {"standard alphabet '+'", sso_connection("x.eyJleHAiOjE4MDAwMDAzMDB9+.sig"), true, {}, false},
      {"standard alphabet '/'", sso_connection("x./eyJleHAiOjE4MDAwMDAzMDB9.sig"), true, {}, false},
      {"length no encoder makes", sso_connection("x.eyJle.sig"), true, {}, false},
      {"non-zero unused bits", sso_connection("x.eyJ=.sig"), true, {}, false},
      {"exp with exponent", sso_connection(token_with(R"({"exp":1.8000003e9})")), true, {}, false},
      {"exp as text", sso_connection(token_with(R"({"exp":"1800000300"})")), true, {}, false},
      {"negative exp", sso_connection(token_with(R"({"exp":-5})")), true, {}, false},
      {"fractional exp", sso_connection(token_with(R"({"exp":1800000300.5})")), true, {}, false},
      {"payload not an object", sso_connection(token_with("[1800000300]")), true, {}, false},
      {"payload not JSON", sso_connection(token_with("exp")), true, {}, false},
      {"no exp", sso_connection(token_with(R"({"iat":1})")), true, {}, false},
      {"failed at this fetch time", sso_connection(exp_in(300)), true, 1000, false},
      {"failed at an earlier fetch time", sso_connection(exp_in(300)), true, 999, true},
      {"failed with no fetch time", with(sso_connection(exp_in(300)), [](auto& c) { c.ssoFetchedAt.reset(); }), true,
       0, true},
  };
  for (const auto& k : cases)
    EXPECT_EQ(token_refresh::due_for_refresh(k.c, k.confirmed, kNow, k.failure), k.due) << k.what;
}

// Verdict 1 means the window shows a signed-in page and the token can be fetched, 2 means the
// session is gone, and 0 means keep waiting. The rows with silent set to false never give 2,
// because there a person may still be signing in.
TEST(ClassifyFusionPage, Verdicts) {
  struct Case {
    const char* url;
    // The caller works out both facts: off_host says that the page is on another host than the
    // connection's, left that the window has been elsewhere before.
    bool off_host, left, silent;
    int verdict;
  };
  // In the silent flow the host check comes before the path: idp.example.com/fscmUI/faces/x has a
  // Fusion path and still gives 2. Paths compare with letter case, so /FSCMUI/FACES/ is not a
  // Fusion page.
  const std::vector<Case> cases = {
      // silent: any other host or identity-provider page means the session is gone
      {"https://h.example.com/fscmUI/faces/FuseWelcome", false, false, true, 1},
      {"https://idp.example.com/fscmUI/faces/x", true, false, true, 2},
      {"https://h.example.com/oauth/authorize", false, false, true, 2},
      {"https://h.example.com/sso/start", false, false, true, 2},
      {"https://idcs-1234.identity.oraclecloud.com/ui/v1/signin", true, false, true, 2},
      {"https://login.microsoftonline.com/common", true, false, true, 2},
      {"https://h.example.com/other/page", false, false, true, 0},
      {"https://h.example.com/analytics/saw.dll", false, false, true, 1},
      // interactive: only after the window has been elsewhere
      {"https://h.example.com/fscmUI/faces/FuseWelcome", false, false, false, 0},
      {"https://h.example.com/fscmUI/faces/FuseWelcome", false, true, false, 1},
      {"https://h.example.com/hcmUI/faces/x", false, true, false, 1},
      {"https://h.example.com/crmUI/faces/x", false, true, false, 1},
      {"https://h.example.com/homePage/faces/x", false, true, false, 1},
      {"https://h.example.com/atkHomePage/faces/x", false, true, false, 1},
      {"https://h.example.com/FSCMUI/FACES/x", false, true, false, 0},
      {"https://idp.example.com/login", true, true, false, 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(sso::classify_fusion_page(k.url, k.off_host, k.left, k.silent), k.verdict)
        << k.url << " off=" << k.off_host << " left=" << k.left << " silent=" << k.silent;
}

// The identity host alone is not enough: the same host gives true for /ui/v1/signin and false for
// /admin/v1/x. A /sso/ path on the instance gives false here, though the Fusion rule above takes
// it as a lost session.
TEST(IdentityProviderPages, IntegrationCloudMarkers) {
  struct Case {
    const char* url;
    bool idp;
  };
  const std::vector<Case> cases = {
      {"https://login.microsoftonline.com/tenant/oauth2/v2.0/authorize", true},
      {"https://login.oracle.com/mysso/signon.jsp", true},
      {"https://idcs-abc.identity.oraclecloud.com/ui/v1/signin", true},
      {"https://idcs-abc.identity.oraclecloud.com/fed/v1/sp/sso", true},
      {"https://idcs-abc.identity.oraclecloud.com/oauth2/v1/authorize", true},
      {"https://idcs-abc.identity.oraclecloud.com/admin/v1/x", false},
      {"https://design.integration.example.com/ic/home", false},
      {"https://inst.integration.example.com/sso/start", false},
  };
  for (const auto& k : cases) EXPECT_EQ(sso::oic_identity_provider_page(k.url), k.idp) << k.url;
}

// A missing or null user name becomes "sso", but a missing token is an error even when success is
// true. Unknown keys are ignored, and an array is read by position, with success first, then the
// token and the user name.
TEST(ParseTokenResult, Answers) {
  using R = std::expected<std::pair<std::string, std::string>, std::string>;
  struct Case {
    std::string text;
    R answer;
  };
  const std::vector<Case> cases = {
      {R"({"success":true,"token":"t","username":"u"})", std::pair{std::string("t"), std::string("u")}},
      {R"({"success":true,"token":"t"})", std::pair{std::string("t"), std::string("sso")}},
      {R"({"success":true,"token":"t","username":null,"extra":1})", std::pair{std::string("t"), std::string("sso")}},
      {R"([true,"t","u",null])", std::pair{std::string("t"), std::string("u")}},
      {R"({"success":true})", std::unexpected(std::string("No token in successful result"))},
      {R"({"success":false})", std::unexpected(std::string("Unknown SSO error"))},
      {R"({"success":false,"error":"anticsrf failed: 401"})", std::unexpected(std::string("anticsrf failed: 401"))},
  };
  for (const auto& k : cases) EXPECT_EQ(sso::parse_token_result(k.text), k.answer) << k.text;

  // The parse is strict: success must be present, a boolean and given once, and nothing may follow
  // the object.
  for (std::string bad : {R"({"success":"yes"})", R"({"token":"t"})", R"({"success":true,"success":false})",
                          R"({"success":true,"token":"t"} x)", ""}) {
    auto r = sso::parse_token_result(bad);
    // Stops here if a value came back, since calling error() on it below would be undefined.
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Failed to parse token-fetch result: ")) << r.error();
    // The raw text closes the message even when it is empty, which then ends in " (raw: )". The
    // parser's own reason in between is left unchecked.
    EXPECT_TRUE(r.error().ends_with(" (raw: " + bad + ")")) << r.error();
  }
}

// A name made up of white space is replaced, and that includes the wide space U+3000. Any other
// name is kept as it is: " bob " keeps its outer spaces.
TEST(OicUserName, BlankNamesGiveSso) {
  connections::Connection c;
  for (auto [name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "alice"}, {"", "sso"}, {" \t", "sso"}, {"\u3000", "sso"}, {" bob ", " bob "}}) {
    c.username = name;
    EXPECT_EQ(sso::oic_user_name(c), expected) << name;
  }
}

}  // namespace

// Sign-in flows and token renewal through the dispatcher, on the headless shell's scripted sign-in windows.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include "app/lifecycle.hpp"
#include "connections/connections.hpp"
#include "connections/sso.hpp"
#include "connections/token_refresh.hpp"
#include "fakes/sso_server.hpp"
#include "support/blocked_call.hpp"
#include "support/test_host.hpp"

namespace {

using nlohmann::json;
using Script = shell::HeadlessShell::SignInScript;
using namespace std::chrono_literals;

// The password stays blank and the user name defaults to "me", so a test can tell whether a
// sign-in replaced the name.
json input(const std::string& url, const std::string& kind = "fusion", const std::string& user = "me") {
  return json{{"nickname", "Prod"}, {"baseUrl", url}, {"username", user}, {"password", ""}, {"authType", "sso"},
              {"kind", kind}};
}

// Records a test failure and returns an empty id when the command fails; the calling test goes on.
std::string create(bwtest::TestHost& host, const json& in) {
  auto a = host.call("create_connection", {{"input", in}});
  EXPECT_TRUE(a) << (a ? "" : a.error().dump());
  return a ? (*a)["id"].get<std::string>() : "";
}

// Command errors are JSON values. The conversion throws if the error is not a JSON string, so this
// suits commands that fail with plain text.
std::string failure(const bwtest::Answer& a) {
  EXPECT_FALSE(a.has_value()) << (a ? a->dump() : "");
  return a ? std::string() : a.error().get<std::string>();
}

// Reads the connection back from the store, so a check sees what was saved and not what a command
// answered. The id must exist, because the result is dereferenced unchecked.
connections::Connection stored(bwtest::TestHost& host, const std::string& id) {
  return *connections::get_connection(host.shell(), id);
}

// What the token-fetch script leaves once it has run.
std::function<std::optional<std::string>(const std::string&)> fetched(std::string result) {
  // The result is captured by value, as the callback is used after this call has returned. Any
  // script but the poll gets "null", and so does the kick-off, whose own answer carries no token.
  return [result](const std::string& script) -> std::optional<std::string> {
    if (script == "window.__ssoResult") return result;
    return "null";
  };
}

// Gives a token whose expiry the renewal rule can read. Tests that do not depend on expiry use
// plain text such as "a.b.c".
std::string token_for(const std::string& user, std::uint64_t exp) { return bwfake::jwt(json{{"prn", user}, {"exp", exp}}); }

// Follows a silent sign-in from the command to the store. The base URL ends in three slashes, and
// the window must still open at a path with a single one. The name "me" must give way to the
// "jane" that the script reports.
TEST(FusionSignIn, SilentWithValidSessionStoresTokenAndUserName) {
  bwtest::TestHost host;
  auto id = create(host, input("https://fa.example.com///"));
  auto token = token_for("jane", 2'000'000'000);
  // The script has to be in place before the command runs, because the command opens the window
  // and waits for its pages.
  host.shell().script_sign_in(
      {.pages = {"https://fa.example.com/fscmUI/faces/FuseWelcome"},
       .evaluate = fetched(json{{"success", true}, {"token", token}, {"username", "jane"}}.dump())});
  auto a = host.call("sso_refresh", {{"connectionId", id}});
  ASSERT_TRUE(a) << a.error().dump();
  EXPECT_EQ(a->dump(), R"({"username":"jane"})");
  auto c = stored(host, id);
  EXPECT_EQ(c.ssoToken, token);
  EXPECT_EQ(c.username, "jane");
  EXPECT_TRUE(c.ssoFetchedAt.has_value());

  // The headless shell keeps its record of a window after the window is destroyed, so the whole
  // run can be checked afterwards.
  auto windows = host.shell().sign_in_windows();
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows[0];
  EXPECT_FALSE(w.window.visible);
  EXPECT_TRUE(w.destroyed);
  EXPECT_EQ(w.window.url, "https://fa.example.com/fscmUI/faces/FuseWelcome");
  EXPECT_EQ(w.window.title, "SSO Login — Prod");
  EXPECT_EQ(w.window.width, 1024);
  EXPECT_EQ(w.window.height, 768);
  EXPECT_TRUE(w.window.label.starts_with("sso-login-")) << w.window.label;
  // The directory is named after the connection id, so two connections to one host keep separate
  // web sessions. The renewal task test relies on this name to tell whose window it sees.
  EXPECT_EQ(w.window.data_dir, host.data_dir() / "appdata" / "sso-sessions" / id);
  EXPECT_TRUE(std::filesystem::is_directory(w.window.data_dir));
  ASSERT_FALSE(w.scripts.empty());
  // The token-fetch script has to come first, since the later scripts just poll for the result
  // that it leaves.
  EXPECT_EQ(w.scripts[0], sso::token_fetch_script());
  // The slot must be free once the command has returned, or the next sign-in for this connection
  // would have to wait for it.
  EXPECT_FALSE(sso::sign_in_busy(id));
}

// Runs both commands through the dispatcher, with one row for each way a sign-in can end, and
// checks the same clean-up after success and failure.
TEST(FusionSignIn, Outcomes) {
  struct Case {
    const char* what;
    std::string command;
    Script script;
    std::string expected;  // "" for success
  };
  // A silent sign-in takes this page as proof of a session. An interactive one does not, until the
  // window has been somewhere else first.
  const std::string home = "https://fa.example.com/fscmUI/faces/FuseWelcome";
  const std::string idp = "https://idcs-1.identity.oraclecloud.com/ui/v1/signin";
  const std::string ok = json{{"success", true}, {"token", "a.b.c"}, {"username", "u"}}.dump();
  // In the first interactive row the window goes home, to the identity provider and back, and just
  // the last page counts. In the next row it stays at home, so the flow keeps waiting until the
  // window is closed, even though a good result is ready.
  const std::vector<Case> cases = {
      {"silent, sent to the identity provider", "sso_refresh", {.pages = {idp}}, "SSO session expired"},
      {"silent, a Fusion page under /sso/", "sso_refresh", {.pages = {"https://fa.example.com/sso/x"}},
       "SSO session expired"},
      {"interactive after the identity provider", "sso_login",
       {.pages = {home, idp, "https://fa.example.com/fscmUI/faces/FuseWelcome?x=1"}, .evaluate = fetched(ok)}, ""},
      {"interactive, valid session: the person closes the window", "sso_login",
       {.pages = {home}, .close_after_pages = true, .evaluate = fetched(ok)}, "Login window closed before completing"},
      {"the window cannot open", "sso_login", {.open_failure = "no display"}, "Failed to open login window: no display"},
      {"the script failed", "sso_refresh",
       {.pages = {home}, .evaluate = fetched(R"({"success":false,"error":"tokenrelay failed: 401"})")},
       "tokenrelay failed: 401"},
      {"the relay gave no token", "sso_refresh", {.pages = {home}, .evaluate = fetched(R"({"success":true})")},
       "No token in successful result"},
      {"the result has no JSON text (the page went away)", "sso_refresh",
       {.pages = {home},
        .evaluate = [](const std::string& script) -> std::optional<std::expected<std::string, std::string>> {
          // A failed evaluation is not the same as "null", which means "not ready yet". It ends
          // the wait at once and is read as empty text, which is why the expected message comes
          // from parse_token_result("").
          if (script == "window.__ssoResult") return std::unexpected(std::string("the value is not JSON"));
          return "null";
        }},
       sso::parse_token_result("").error()},
  };
  // Each row gets its own host, so windows and tokens from one row cannot satisfy the checks of
  // another.
  for (const auto& k : cases) {
    bwtest::TestHost host;
    auto id = create(host, input("https://fa.example.com"));
    host.shell().script_sign_in(k.script);
    auto a = host.call(k.command, {{"connectionId", id}});
    if (k.expected.empty()) {
      EXPECT_TRUE(a) << k.what << ": " << (a ? "" : a.error().dump());
      EXPECT_EQ(stored(host, id).ssoToken, "a.b.c") << k.what;
    } else {
      EXPECT_EQ(failure(a), k.expected) << k.what;
      // A failed sign-in must not leave a token behind, not even a partial one.
      EXPECT_EQ(stored(host, id).ssoToken, std::nullopt) << k.what;
    }
    // The number of windows is not checked here, so the loop also holds for a row where none was
    // recorded.
    for (const auto& w : host.shell().sign_in_windows()) {
      EXPECT_EQ(w.window.visible, k.command == "sso_login") << k.what;
      EXPECT_TRUE(w.destroyed) << k.what;
    }
    // Checked after failures too, as a slot that stayed taken would block later sign-ins for the
    // connection.
    EXPECT_FALSE(sso::sign_in_busy(id)) << k.what;
  }
}

// Compared as stored, FA.Example.com would differ from the page's fa.example.com. The silent
// Fusion flow would then report an expired session, and the Integration Cloud flow would wait for
// its design host until it timed out.
TEST(SilentSignIn, HostNamesCompareInLowerCase) {
  // The web view reports page URLs with lower-case host names whatever the stored URL says.
  struct Case {
    const char* what;
    std::string base, kind;
    Script script;
    std::string stored;
  };
  // Gives the cookie for whatever URL is asked, so the outcome depends on recognising the page's
  // host and not on which host holds the cookie.
  auto any_cookie = [](const std::string&) -> std::expected<std::vector<shell::Cookie>, std::string> {
    return std::vector<shell::Cookie>{{"OCI_SPLAT_DOMAIN_OIDC_SESSION", "v"}};
  };
  const std::vector<Case> cases = {
      {"Fusion", "https://FA.Example.com", "fusion",
       {.pages = {"https://fa.example.com/fscmUI/faces/FuseWelcome"},
        .evaluate = fetched(json{{"success", true}, {"token", "a.b.c"}, {"username", "u"}}.dump())},
       "a.b.c"},
      {"Integration Cloud design host", "https://Inst.Integration.Example.com", "oic",
       {.pages = {"https://design.integration.example.com/ic/home"}, .cookies = any_cookie}, "v"},
  };
  for (const auto& k : cases) {
    bwtest::TestHost host;
    auto id = create(host, input(k.base, k.kind));
    host.shell().script_sign_in(k.script);
    // 200 polls with 50 ms between them allow about 10 seconds, which leaves the silent flow time
    // to see the design host settle while the test still ends if it never does.
    sso::Limits limits;
    limits.oic_poll_pause = std::chrono::milliseconds(50);
    limits.oic_silent_polls = 200;
    // Called directly and not through the dispatcher, so that the test can pass its own limits.
    // The true asks for a silent sign-in.
    auto r = sso::login_connection(host.app().shell, id, true, limits);
    EXPECT_TRUE(r) << k.what << ": " << (r ? "" : r.error());
    EXPECT_EQ(stored(host, id).ssoToken, k.stored) << k.what;
  }
}

// The kind alone picks the flow, and it is compared with letter case: "OIC" is not "oic" and goes
// the Fusion way. The renewal rule turns down "atp" connections and basic sign-in, but a refresh
// that is asked for by command still signs them in.
TEST(FusionSignIn, EveryKindButOicTakesTheFusionFlowWhateverTheAuthType) {
  struct Case {
    std::string kind, auth;
  };
  const std::string token = token_for("jane", 2'000'000'000);
  for (const auto& k : std::vector<Case>{{"atp", "sso"}, {"fusion", "basic"}, {"OIC", "sso"}}) {
    bwtest::TestHost host;
    auto in = input("https://fa.example.com", k.kind);
    // Overrides the "sso" that input() sets, to show that the sign-in type plays no part in the
    // choice.
    in["authType"] = k.auth;
    auto id = create(host, in);
    host.shell().script_sign_in({.pages = {"https://fa.example.com/fscmUI/faces/FuseWelcome"},
                                 .evaluate = fetched(json{{"success", true}, {"token", token}, {"username", "jane"}}.dump())});
    auto a = host.call("sso_refresh", {{"connectionId", id}});
    EXPECT_TRUE(a) << k.kind << "/" << k.auth << ": " << (a ? "" : a.error().dump());
    EXPECT_EQ(stored(host, id).ssoToken, token) << k.kind << "/" << k.auth;
    EXPECT_EQ(stored(host, id).username, "jane") << k.kind << "/" << k.auth;
    auto windows = host.shell().sign_in_windows();
    // Has to stop the test on a mismatch, since the next line reads the first window.
    ASSERT_EQ(windows.size(), 1u);
    // The title tells the flows apart: the other one opens with "Integration Cloud Login".
    EXPECT_EQ(windows[0].window.title, "SSO Login — Prod") << k.kind << "/" << k.auth;
  }
}

// These failures come before a window is opened, which the last check confirms for the whole test
// at once.
TEST(FusionSignIn, PreparationFailures) {
  bwtest::TestHost host;
  struct Case {
    std::string url;
    std::string expected;
  };
  for (const auto& k : std::vector<Case>{{"not a url", "Invalid base URL: "}, {"file:///tmp", "Base URL has no host"}}) {
    auto id = create(host, input("https://fa.example.com"));
    // Stored as it is, so the sign-in meets the URL exactly.
    auto path = *connections::store_path(host.shell());
    auto text = bwtest::read_file(path);
    // The search must find the address, or replace() throws for a position past the end. In the
    // second round it finds the new connection, because the first one's address has already been
    // overwritten.
    text.replace(text.find("https://fa.example.com"), std::string("https://fa.example.com").size(), k.url);
    bwtest::write_file(path, text);
    auto message = failure(host.call("sso_login", {{"connectionId", id}}));
    EXPECT_TRUE(message.starts_with(k.expected)) << message;
  }
  EXPECT_EQ(failure(host.call("sso_login", {{"connectionId", "nope"}})), "Connection not found");
  // With the argument missing, the error has to name it. The exact wording is left open.
  EXPECT_TRUE(failure(host.call("sso_login", json::object())).find("connectionId") != std::string::npos);
  EXPECT_TRUE(host.shell().sign_in_windows().empty());
}

// Without a page load there is nothing to classify, so the time limit is the one thing that can
// end this sign-in.
TEST(FusionSignIn, SilentLimitDestroysTheWindow) {
  bwtest::TestHost host;
  auto id = create(host, input("https://fa.example.com"));
  host.shell().script_sign_in({});  // the instance never finishes loading
  sso::Limits limits;
  // Short enough to keep the test quick; the sign-in has nothing to finish in that time.
  limits.silent_limit = std::chrono::milliseconds(300);
  auto r = sso::login_connection(host.app().shell, id, true, limits);
  EXPECT_EQ(r, std::unexpected(std::string("Silent refresh timed out")));
  // Stops before the index below if there is no window. A timeout must destroy the window just as
  // a finished sign-in does.
  ASSERT_EQ(host.shell().sign_in_windows().size(), 1u);
  EXPECT_TRUE(host.shell().sign_in_windows()[0].destroyed);
}

// Here the page loads and counts as signed in, so the flow gets past the classifying step and
// waits for the script's result. That wait has a bound and a message of its own, apart from the
// silent limit.
TEST(FusionSignIn, TokenFetchThatNeverAnswersTimesOut) {
  bwtest::TestHost host;
  auto id = create(host, input("https://fa.example.com"));
  host.shell().script_sign_in({.pages = {"https://fa.example.com/fscmUI/faces/FuseWelcome"}});  // stays "null"
  sso::Limits limits;
  // One millisecond for the first delay and for each pause makes three polls run out almost at
  // once.
  limits.fetch_delay = limits.fetch_poll_pause = std::chrono::milliseconds(1);
  limits.fetch_polls = 3;
  auto r = sso::login_connection(host.app().shell, id, true, limits);
  EXPECT_EQ(r, std::unexpected(std::string("Timed out waiting for the SSO token fetch to complete")));
  EXPECT_EQ(host.shell().sign_in_windows()[0].scripts.size(), 4u);  // the kick-off and three polls
}

// A slot is held for as long as its object lives. Slots are kept by connection id, so "slot-b" is
// free while "slot-a" is taken.
TEST(SignInSlot, OnePerConnection) {
  sso::Limits quick;
  // Three tries a millisecond apart: long enough to go through the retry path, short enough to
  // fail fast.
  quick.slot_attempts = 3;
  quick.slot_pause = std::chrono::milliseconds(1);
  {
    // Held to the end of this block, and the check after the block sees it released.
    auto first = sso::take_sign_in_slot("slot-a", quick);
    ASSERT_TRUE(first);
    EXPECT_TRUE(sso::sign_in_busy("slot-a"));
    EXPECT_FALSE(sso::sign_in_busy("slot-b"));
    EXPECT_EQ(sso::take_sign_in_slot("slot-a", quick).error(), "Another sign-in for this connection is still running");
    // The slot returned here is a temporary and is given back at the end of the statement.
    EXPECT_TRUE(sso::take_sign_in_slot("slot-b", quick));
  }
  EXPECT_FALSE(sso::sign_in_busy("slot-a"));
  // A waiting sign-in gets the slot once the first one ends.
  auto held = std::make_optional(*sso::take_sign_in_slot("slot-a", quick));
  // The id of the test's own thread, which is the one that waits below. The releasing thread uses
  // it to see when that wait has begun.
  const auto waiter = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread release([&] {
    // Once the second sign-in pauses between its tries.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!bwtest::pausing(waiter) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // Releasing after the waiter has been seen to pause shows that a blocked sign-in really gets
    // the slot later. An earlier release would let the first try succeed and prove nothing about
    // waiting.
    held.reset();
  });
  sso::Limits patient;
  patient.slot_pause = std::chrono::milliseconds(5);
  // 12000 tries with 5 ms between them make about 60 seconds, the same bound that the releasing
  // thread uses.
  patient.slot_attempts = 12000;  // the bound only ends a wait that would never end
  EXPECT_TRUE(sso::take_sign_in_slot("slot-a", patient));
  // The thread uses locals of this test by reference and must end before they go. Destroying a
  // thread that can still be joined would also end the program.
  release.join();
}

// Integration Cloud hands over a session cookie instead of a token, so these rows turn on which
// page has loaded and which host holds the cookie. An interactive sign-in accepts a page of the
// instance or of the design host. The silent one needs the design host, and it gives up as soon as
// it lands on an identity provider.
TEST(OicSignIn, Outcomes) {
  const std::string instance = "https://inst.integration.example.com";
  const std::string design = "https://design.integration.example.com";
  // Gives the cookie for one exact URL, behind an unrelated one, so the flow has to pick it by
  // name and not by position. The values are copied into the inner function because it outlives
  // this call.
  auto cookie_at = [](std::string url, std::string name, std::string value) {
    return [=](const std::string& asked) -> std::expected<std::vector<shell::Cookie>, std::string> {
      if (asked == url) return std::vector<shell::Cookie>{{"other", "x"}, {name, value}};
      return std::vector<shell::Cookie>{};
    };
  };
  struct Case {
    const char* what;
    bool silent;
    Script script;
    // The equals sign keeps the two meanings apart in one field: "=fresh" expects success with
    // "fresh" stored, while text without it is the error to expect.
    std::string expected;  // failure text, or "=value" for the stored cookie
    // With 50 ms between polls, 4 polls make the timeout rows end after about 200 ms. The row
    // where the window is closed gets 50 and the one that waits for the page to settle gets 200,
    // so that neither meets the timeout first.
    unsigned polls = 4;
  };
  const std::vector<Case> cases = {
      {"interactive: the cookie after the instance answered", false,
       {.pages = {"https://idcs-1.identity.oraclecloud.com/ui/v1/signin", instance + "/ic/home"},
        .cookies = cookie_at(instance, "OCI_SPLAT_DOMAIN_OIDC_SESSION", "fresh")},
       "=fresh"},
      {"interactive: both hosts hold the cookie, the instance's is taken", false,
       {.pages = {design + "/ic/home"},
        .cookies = [=](const std::string& asked) -> std::expected<std::vector<shell::Cookie>, std::string> {
          // Both hosts answer, with different values, so the stored one shows which host was
          // preferred.
          return std::vector<shell::Cookie>{{"OCI_SPLAT_DOMAIN_OIDC_SESSION", asked == instance ? "i" : "d"}};
        }},
       "=i"},
      {"interactive: the instance's cookies cannot be read, the design host's can", false,
       {.pages = {instance + "/ic/home"},
        .cookies = [=](const std::string& asked) -> std::expected<std::vector<shell::Cookie>, std::string> {
          // A read error on one host must not end the sign-in while the other host can still give
          // the cookie.
          if (asked == instance) return std::unexpected(std::string("no cookie store"));
          return std::vector<shell::Cookie>{{"OCI_SPLAT_DOMAIN_OIDC_SESSION", "d"}};
        }},
       "=d"},
      // A browser keeps a cookie's bytes as the instance sent them; "connections.json" can hold only UTF-8.
      {"interactive: a cookie that is not UTF-8 is refused and nothing is stored", false,
       {.pages = {instance + "/ic/home"}, .cookies = cookie_at(instance, "OCI_SPLAT_DOMAIN_OIDC_SESSION", "v\xFF")},
       "The sign-in token must be valid UTF-8 text."},
      {"interactive: the design host's cookie", false,
       {.pages = {design + "/ic/home"}, .cookies = cookie_at(design, "OCI_SPLAT_DOMAIN_OIDC_SESSION", "d")}, "=d"},
      {"interactive: a stale cookie before any instance page is not taken", false,
       {.pages = {"https://idcs-1.identity.oraclecloud.com/ui/v1/signin"},
        .cookies = cookie_at(instance, "OCI_SPLAT_DOMAIN_OIDC_SESSION", "stale")},
       "Timed out waiting for the Integration Cloud session cookie (OCI_SPLAT_DOMAIN_OIDC_SESSION).          If you "
       "did sign in, the console may live at a different path than /ic/home."},
      {"interactive: another letter case is not the cookie", false,
       {.pages = {instance + "/ic/home"}, .cookies = cookie_at(instance, "oci_splat_domain_oidc_session", "x")},
       "Timed out waiting for the Integration Cloud session cookie (OCI_SPLAT_DOMAIN_OIDC_SESSION).          If you "
       "did sign in, the console may live at a different path than /ic/home."},
      {"interactive: the person closes the window", false, {.pages = {instance}, .close_after_pages = true},
       "Login window closed before completing", 50},
      {"silent: sent to the identity provider", true,
       {.pages = {"https://login.microsoftonline.com/x"}, .cookies = cookie_at(instance, "OCI_SPLAT_DOMAIN_OIDC_SESSION", "v")},
       "SSO session expired"},
      {"silent: the design host never loads", true,
       {.pages = {instance + "/ic/home"}, .cookies = cookie_at(instance, "OCI_SPLAT_DOMAIN_OIDC_SESSION", "v")},
       "Silent refresh timed out"},
      {"silent: the design host loaded and settled", true,
       {.pages = {design + "/ic/home"}, .cookies = cookie_at(instance, "OCI_SPLAT_DOMAIN_OIDC_SESSION", "v")}, "=v",
       200},
  };
  for (const auto& k : cases) {
    bwtest::TestHost host;
    // The trailing slash must not show up doubled in the window's URL, checked below. The silent
    // rows use a blank user name, which has to come back as "sso"; the others keep "me".
    auto id = create(host, input(instance + "/", "oic", k.silent ? "  " : "me"));
    host.shell().script_sign_in(k.script);
    sso::Limits limits;
    // Sets both bounds, so a row's poll count holds whichever way it signs in.
    limits.oic_interactive_polls = limits.oic_silent_polls = k.polls;
    limits.oic_poll_pause = std::chrono::milliseconds(50);
    auto c = stored(host, id);
    // The test calls oic_login directly and so takes the slot itself. It is held until the end of
    // this round, after the checks.
    auto slot = sso::take_sign_in_slot(id);
    auto r = sso::oic_login(host.app().shell, c, id, k.silent, limits);
    if (k.expected.starts_with("=")) {
      // A successful sign-in returns the user name, not the cookie; the cookie is found in the
      // store.
      EXPECT_EQ(r, k.silent ? std::string("sso") : std::string("me")) << k.what;
      EXPECT_EQ(stored(host, id).ssoToken, k.expected.substr(1)) << k.what;
    } else {
      EXPECT_EQ(r, std::unexpected(k.expected)) << k.what;
      // This covers the cookie that is not UTF-8 as well: it was found, but it must be refused
      // before anything is saved.
      EXPECT_EQ(stored(host, id).ssoToken, std::nullopt) << k.what;
    }
    auto windows = host.shell().sign_in_windows();
    ASSERT_EQ(windows.size(), 1u) << k.what;
    EXPECT_EQ(windows[0].window.url, instance + "/ic/home") << k.what;
    EXPECT_EQ(windows[0].window.title, "Integration Cloud Login — Prod") << k.what;
    EXPECT_EQ(windows[0].window.visible, !k.silent) << k.what;
    EXPECT_TRUE(windows[0].destroyed) << k.what;
  }
}

// Goes through the dispatcher with the default limits, to show that a connection of kind "oic"
// reaches the cookie flow by the ordinary command.
TEST(OicSignIn, CommandReachesTheIntegrationCloudFlow) {
  bwtest::TestHost host;
  auto id = create(host, input("https://inst.integration.example.com", "oic"));
  host.shell().script_sign_in({.pages = {"https://inst.integration.example.com/ic/home"},
                               .cookies = [](const std::string&) -> std::expected<std::vector<shell::Cookie>, std::string> {
                                 return std::vector<shell::Cookie>{{"OCI_SPLAT_DOMAIN_OIDC_SESSION", "cookie-1"}};
                               }});
  auto a = host.call("sso_login", {{"connectionId", id}});
  ASSERT_TRUE(a) << a.error().dump();
  // The cookie says nothing about who signed in, so the name from the stored connection is
  // returned.
  EXPECT_EQ(a->dump(), R"({"username":"me"})");
  EXPECT_EQ(stored(host, id).ssoToken, "cookie-1");
  auto urls = host.shell().sign_in_windows()[0].cookie_urls;
  ASSERT_FALSE(urls.empty());
  // The instance is asked before the design host, which is why its cookie wins when both have one.
  EXPECT_EQ(urls[0], "https://inst.integration.example.com");
}

// Calls look_once by hand, so each pass happens at a known point. Of the three connections just
// one is due: "later" has an hour left, and "unconfirmed" is close to expiry but has not been
// reported as connected.
TEST(TokenRefresh, RenewsDueConnectionsOnceAndRecordsFailures) {
  bwtest::TestHost host;
  // The real clock is used because look_once is given no time of its own to work with.
  auto now = connections::now_seconds();
  auto due = create(host, input("https://fa.example.com"));
  auto later = create(host, input("https://fb.example.com"));
  auto unconfirmed = create(host, input("https://fc.example.com"));
  ASSERT_TRUE(connections::set_sso_token(host.shell(), due, token_for("a", now + 300), "a"));
  ASSERT_TRUE(connections::set_sso_token(host.shell(), later, token_for("b", now + 3600), "b"));
  ASSERT_TRUE(connections::set_sso_token(host.shell(), unconfirmed, token_for("c", now + 300), "c"));
  for (const auto& id : {due, later}) bwtest::report_connection_status(host.app(), id, "connected");

  // The silent sign-in fails: one attempt, recorded with the token's fetch time, not retried while it stays.
  host.shell().script_sign_in({.pages = {"https://idcs-1.identity.oraclecloud.com/ui/v1/signin"}});
  // The record belongs to the caller and is carried from one pass to the next. With a fresh one
  // each time, a failing renewal would be tried again in every pass.
  token_refresh::FailureRecord failures;
  token_refresh::look_once(host.app().shell, app::confirmed_ids(host.app()), failures);
  // One window for three connections shows that the other two were passed over.
  EXPECT_EQ(host.shell().sign_in_windows().size(), 1u);
  ASSERT_EQ(failures.size(), 1u);
  // The record keeps the token's fetch time, not the time of the failure, so a newer token lifts
  // the block by itself.
  EXPECT_EQ(failures.at(due), stored(host, due).ssoFetchedAt.value());
  token_refresh::look_once(host.app().shell, app::confirmed_ids(host.app()), failures);
  // The count has not moved: the recorded time still equals the stored one, so no second attempt
  // was made.
  EXPECT_EQ(host.shell().sign_in_windows().size(), 1u);
  // A failed renewal changes nothing in the connection, so no change is announced.
  EXPECT_TRUE(host.shell().events().empty());

  // A new token (a new fetch time) makes it due again; this time the renewal succeeds.
  failures.at(due) -= 1;
  // With 7200 seconds left, the new token lies far outside the 600-second window. That is why the
  // last pass of this test finds nothing to do.
  auto fresh = token_for("a", now + 7200);
  host.shell().script_sign_in({.pages = {"https://fa.example.com/fscmUI/faces/FuseWelcome"},
                               .evaluate = fetched(json{{"success", true}, {"token", fresh}, {"username", "a"}}.dump())});
  token_refresh::look_once(host.app().shell, app::confirmed_ids(host.app()), failures);
  // A success removes the connection's old failure, so the record does not keep entries that no
  // longer apply.
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(stored(host, due).ssoToken, fresh);
  auto events = host.shell().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "connections://changed");
  // The event carries the connection id, so a listener knows which connection to read again.
  EXPECT_EQ(events[0].second, due);

  // Nothing is due any more.
  token_refresh::look_once(host.app().shell, app::confirmed_ids(host.app()), failures);
  // Two windows in all, one for the failed attempt and one for the renewal.
  EXPECT_EQ(host.shell().sign_in_windows().size(), 2u);
  EXPECT_EQ(host.shell().events().size(), 1u);
}

// A running sign-in will bring its own token, so the pass leaves the connection alone.
TEST(TokenRefresh, SkipsAConnectionWhoseSignInRuns) {
  bwtest::TestHost host;
  auto id = create(host, input("https://fa.example.com"));
  // With 60 seconds left and the status reported below, the connection is due, and the held slot
  // is what keeps the pass away from it.
  ASSERT_TRUE(connections::set_sso_token(host.shell(), id, token_for("a", connections::now_seconds() + 60), "a"));
  bwtest::report_connection_status(host.app(), id, "connected");
  auto slot = sso::take_sign_in_slot(id);
  ASSERT_TRUE(slot);
  token_refresh::FailureRecord failures;
  token_refresh::look_once(host.app().shell, app::confirmed_ids(host.app()), failures);
  EXPECT_TRUE(host.shell().sign_in_windows().empty());
  // Being skipped is not a failure. A record here would block the renewal for as long as the token
  // stayed the same.
  EXPECT_TRUE(failures.empty());
}

// The test's headless shell while the test runs. The renewal task outlives the test (nothing stops it); once the
// test lets go, the task finds no data directory, so its later passes end at once and touch no files.
class LentShell : public shell::Shell {
 public:
  explicit LentShell(std::shared_ptr<shell::Shell> inner) : inner_(std::move(inner)) {}
  // Gives up this object's share of the shell. A call already under way holds its own copy from
  // inner(), so the shell stays alive until that call returns.
  void let_go() {
    std::lock_guard lock(mutex_);
    inner_.reset();
  }

  // The overrides follow one pattern: take a copy of the shell, forward the call if there is one,
  // and otherwise report that the test has ended or do nothing.
  std::expected<void, std::string> emit(std::string_view event, shell::JsonText payload) override {
    if (auto s = inner()) return s->emit(event, std::move(payload));
    return std::unexpected(std::string("the test has ended"));
  }
  // This is the call whose failure stops a late pass: without a data directory there are no
  // connections to read.
  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    if (auto s = inner()) return s->app_data_dir();
    return std::unexpected(std::string("the test has ended"));
  }
  std::expected<void, std::string> reveal_file(const std::filesystem::path& path) override {
    if (auto s = inner()) return s->reveal_file(path);
    return std::unexpected(std::string("the test has ended"));
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    if (auto s = inner()) return s->open_url(url);
    return std::unexpected(std::string("the test has ended"));
  }
  // After let_go the function is dropped without being run, as it may refer to things that went
  // with the test.
  void run_on_main(std::function<void()> fn) override {
    if (auto s = inner()) s->run_on_main(std::move(fn));
  }
  std::expected<void, std::string> open_sign_in_window(const shell::SignInWindow& window, shell::PageLoadHook on_load,
                                                       shell::WindowEventHook on_event) override {
    if (auto s = inner()) return s->open_sign_in_window(window, std::move(on_load), std::move(on_event));
    return std::unexpected(std::string("the test has ended"));
  }
  void destroy_window(const std::string& label) override {
    if (auto s = inner()) s->destroy_window(label);
  }
  // Once the test has ended, the error comes back as the return value and the callback is not
  // called.
  std::expected<void, std::string> evaluate_script(const std::string& label, const std::string& script,
                                                   shell::ScriptCallback callback) override {
    if (auto s = inner()) return s->evaluate_script(label, script, std::move(callback));
    return std::unexpected(std::string("the test has ended"));
  }
  // There is no return value to carry an error, so it has to go through the callback. Without that
  // call, a caller waiting for cookies would wait on. An empty callback is allowed for.
  void window_cookies(const std::string& label, const std::string& url, shell::CookiesCallback callback) override {
    if (auto s = inner()) return s->window_cookies(label, url, std::move(callback));
    if (callback) callback(std::unexpected(std::string("the test has ended")));
  }

 private:
  // Copies the pointer under the lock and releases the lock before the caller uses it. The
  // forwarded call therefore runs unlocked and may come back into this object without blocking
  // itself.
  std::shared_ptr<shell::Shell> inner() {
    std::lock_guard lock(mutex_);
    return inner_;
  }
  std::mutex mutex_;
  // Guarded by mutex_, since the test's thread resets it while the task's thread may be copying
  // it. Null once the test has let go.
  std::shared_ptr<shell::Shell> inner_;
};

// Tests the condition before the clock, so something already true passes whatever the limit. It
// returns false once the limit is over, and the caller decides what that means.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The renewal task on the test's host; when the test ends it lets go of the host and waits until a pass that was
// under way has ended.
class RenewalTask {
 public:
  // The task gets the lent shell, not the real one, and shares the pass counters by pointer. Both
  // can therefore outlive this object together with the task.
  RenewalTask(const app::App& app, std::chrono::milliseconds period)
      : shell_(std::make_shared<LentShell>(app.shell)), passes_(std::make_shared<Passes>()) {
    // Each pass that reads the connections asks for the confirmed ones once, on the task's thread.
    token_refresh::spawn_every(
        shell_,
        [confirmed = app::confirmed_ids(app), passes = passes_] {
          // The thread id is stored before the count goes up, so whoever sees a count of at least
          // 1 also finds a valid id.
          passes->thread = static_cast<pid_t>(::syscall(SYS_gettid));
          ++passes->count;
          return confirmed();
        },
        period);
  }
  ~RenewalTask() {
    // Must come before the wait: with the shell gone, any pass that starts later ends at once, and
    // just the one under way is left to wait for.
    shell_->let_go();
    EXPECT_TRUE(wait_until([&] { return between_passes(); }, 60s)) << "a pass never ended";
  }
  // Counts passes that have begun, not ones that have ended, so callers pair it with
  // between_passes().
  int passes() const { return passes_->count.load(); }
  // The task waits for its next tick (a pass waits only while it renews, and none is due here).
  bool between_passes() const { return passes_->thread.load() != 0 && bwtest::pausing(passes_->thread.load()); }

 private:
  struct Passes {
    std::atomic<int> count{0};
    // Stays 0 until a pass has asked for the confirmed ids, and until then between_passes() is
    // false.
    std::atomic<pid_t> thread{0};
  };
  std::shared_ptr<LentShell> shell_;
  std::shared_ptr<Passes> passes_;
};

// Runs the real task at two extreme periods. With an hour between ticks, renewal can come just
// from a pass made at the start. With 50 ms, many ticks fall due during one renewal, and passes
// that overlapped would show up as extra windows or events.
TEST(TokenRenewalTask, RenewsDueConnectionsOneAfterAnotherInStoredOrder) {
  struct Case {
    const char* what;
    std::chrono::milliseconds period;
    int later_passes;  // passes after the renewals, in which nothing else is due
  };
  const std::vector<Case> cases = {
      {"a period far longer than the test: only a pass at the start can renew", std::chrono::hours(1), 0},
      {"a period far shorter than a renewal: overlapping passes would renew side by side, or twice", 50ms, 10},
  };
  for (const auto& k : cases) {
    // When the token-fetch script starts in a window: windows opened so far, of them still open, renewals sent.
    std::mutex mutex;
    // Declared before the host and so destroyed after it, because the script given to the host's
    // shell writes here by reference.
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> at_fetch;
    bwtest::TestHost host;
    auto now = connections::now_seconds();
    std::vector<std::string> ids;
    // Both tokens have 300 seconds left and both connections are confirmed, so the order in which
    // they were created is the one thing that sets the order of renewal.
    for (const char* user : {"first", "second"}) {
      ids.push_back(create(host, input("https://fa.example.com")));
      ASSERT_TRUE(connections::set_sso_token(host.shell(), ids.back(), token_for(user, now + 300), user));
      bwtest::report_connection_status(host.app(), ids.back(), "connected");
    }
    // Two hours of validity take a renewed connection out of the window, so that a second renewal
    // would be a real fault and not a due one.
    const auto fresh = token_for("renewed", now + 7200);
    const auto result = json{{"success", true}, {"token", fresh}, {"username", "renewed"}}.dump();
    host.shell().script_sign_in(
        {.pages = {"https://fa.example.com/fscmUI/faces/FuseWelcome"},
         .evaluate = [&](const std::string& script) -> std::optional<std::expected<std::string, std::string>> {
           // Records at the kick-off alone. The polls that follow would add entries and hide the
           // order.
           if (script == sso::token_fetch_script()) {
             auto windows = host.shell().sign_in_windows();
             // Counts windows that are not destroyed yet. Two renewals side by side would give 2
             // here.
             auto open = std::size_t(std::count_if(windows.begin(), windows.end(), [](auto& w) { return !w.destroyed; }));
             auto renewals = host.shell().events().size();
             // Taken after the calls to the shell, so this lock is never held while the shell is
             // being asked.
             std::lock_guard lock(mutex);
             at_fetch.emplace_back(windows.size(), open, renewals);
           }
           return script == "window.__ssoResult" ? result : "null";
         }});
    {
      // The block ends the task before the checks below, so nothing can open a window or send an
      // event while they run.
      RenewalTask task(host.app(), k.period);
      // Each renewal sends one event, so two events mean that both connections are done.
      EXPECT_TRUE(wait_until([&] { return host.shell().events().size() >= 2; }, 30s)) << k.what;
      // The pass that renewed has ended, and the later passes found nothing else due.
      int passes = task.passes() + k.later_passes;
      // Waits for the count and for the pause, as the count goes up when a pass begins. If it
      // stood at 1 in the 50 ms case, the wait would last until pass 11 had ended.
      EXPECT_TRUE(wait_until([&] { return task.passes() >= passes && task.between_passes(); }, 60s)) << k.what;
    }

    std::vector<std::pair<std::string, json>> renewed = {{"connections://changed", ids[0]},
                                                         {"connections://changed", ids[1]}};
    // Compares the whole list, so a repeated renewal, a missing one or a changed order fails
    // alike.
    EXPECT_EQ(host.shell().events(), renewed) << k.what;
    auto windows = host.shell().sign_in_windows();
    ASSERT_EQ(windows.size(), 2u) << k.what;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      // The last part of the data directory is the connection id, which ties each window to its
      // connection and confirms the order.
      EXPECT_EQ(windows[i].window.data_dir.filename(), ids[i]) << k.what;
      EXPECT_FALSE(windows[i].window.visible) << k.what;
      EXPECT_TRUE(windows[i].destroyed) << k.what;
      EXPECT_EQ(stored(host, ids[i]).ssoToken, fresh) << k.what;
    }
    // Each renewal alone in its window, the second only after the first had ended and been announced.
    std::lock_guard lock(mutex);
    // {1, 1, 0}: at the first fetch one window has been opened, it is open, and no event has been
    // sent. {2, 1, 1}: at the second fetch two have been opened but one is open, so the first is
    // already destroyed and its event is out.
    EXPECT_EQ(at_fetch, (std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{{1, 1, 0}, {2, 1, 1}}))
        << k.what;
  }
}

}  // namespace

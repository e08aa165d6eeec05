// Single sign-on end to end: the real GTK shell with WebKitGTK sign-in windows against the fake identity provider,
// commands through the dispatcher, under Xvfb. The tests run in order on one data directory (the run script's), on
// a thread of their own while the main thread runs the GTK loop. `--silent-refresh <id>` is the same program started
// again (a restart): it signs the connection in silently from the stored web data and prints the answer.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "connections/connections.hpp"
#include "connections/token_refresh.hpp"
#include "fakes/sso_server.hpp"
#include "json/parse.hpp"
#include "mcp_server/state.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/not_run.hpp"
#include "support/test_host.hpp"

namespace {

using nlohmann::json;

// The GTK shell, with every event also recorded for the test.
class RecordingShell : public shell::Shell {
 public:
  explicit RecordingShell(std::shared_ptr<shell::gtk::GtkShell> gtk) : gtk_(std::move(gtk)) {}
  std::expected<void, std::string> emit(std::string_view event, shell::JsonText payload) override {
    {
      // The payload is parsed here, before it is moved on to the GTK shell. The lock covers only
      // the list, so the mutex is free while the real shell handles the event.
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), nlohmann::json::parse(payload.text));
    }
    cv_.notify_all();
    return gtk_->emit(event, std::move(payload));
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return gtk_->app_data_dir(); }
  std::expected<void, std::string> reveal_file(const std::filesystem::path& p) override { return gtk_->reveal_file(p); }
  std::expected<void, std::string> open_url(std::string_view url) override { return gtk_->open_url(url); }
  void run_on_main(std::function<void()> fn) override { gtk_->run_on_main(std::move(fn)); }
  std::expected<void, std::string> open_sign_in_window(const shell::SignInWindow& w, shell::PageLoadHook on_load,
                                                       shell::WindowEventHook on_event) override {
    std::optional<std::string> probe;
    {
      // The script is copied under the lock, so a window keeps the probe it was opened with even
      // if probe_sign_in_pages changes it later, and GTK is never called with the mutex held.
      std::lock_guard lock(mutex_);
      probe = probe_;
    }
    if (probe) {
      // The probe runs in the page first to finish loading, then the sign-in's own hook.
      on_load = [this, label = w.label, probe = *probe, inner = std::move(on_load),
                 asked = std::make_shared<bool>(false)](const std::string& url, shell::PageLoad what) {
        // The flag is shared because the hook may be copied, and every copy must see that the
        // window has had its probe. It is set before the script starts, so later pages in the same
        // window are not probed.
        if (what == shell::PageLoad::finished && !*asked) {
          *asked = true;
          auto started = gtk_->evaluate_script(label, probe, [this](std::expected<std::string, std::string> value) {
            {
              std::lock_guard lock(mutex_);
              probe_answers_.push_back(std::move(value));
            }
            cv_.notify_all();
          });
          if (!started) {
            std::lock_guard lock(mutex_);
            probe_answers_.push_back(std::unexpected("not started: " + started.error()));
          }
        }
        // The sign-in's hook gets every load report, probed or not. It runs once the probe has
        // been started, without waiting for its answer.
        if (inner) inner(url, what);
      };
    }
    return gtk_->open_sign_in_window(w, std::move(on_load), std::move(on_event));
  }
  void destroy_window(const std::string& label) override { gtk_->destroy_window(label); }
  std::expected<void, std::string> evaluate_script(const std::string& label, const std::string& script,
                                                   shell::ScriptCallback cb) override {
    return gtk_->evaluate_script(label, script, std::move(cb));
  }
  void window_cookies(const std::string& label, const std::string& url, shell::CookiesCallback cb) override {
    gtk_->window_cookies(label, url, std::move(cb));
  }

  // Waits (at most `limit`) for an event of that name; answers its payload.
  std::optional<json> wait_for(const std::string& name, std::chrono::seconds limit) {
    // The search covers everything recorded since the shell was made, so an event that came before
    // this call ends the wait at once. With several of that name the latest payload wins; after
    // the limit the result is empty.
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& [n, p] : events_)
        if (n == name) found = p;
      return found.has_value();
    });
    return found;
  }
  // Counts over the whole run, not since the last wait: a test that expects an exact number relies
  // on no earlier test having caused the event.
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return std::size_t(std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == name; }));
  }
  shell::gtk::GtkShell& gtk() { return *gtk_; }

  // While set, every sign-in window opened evaluates this script in the first page that finishes loading in it.
  void probe_sign_in_pages(std::optional<std::string> script) {
    // Old answers go together with the old script, so a new probe can't be mistaken for an earlier
    // one. This also means an answer must be read before the probe is switched off.
    std::lock_guard lock(mutex_);
    probe_ = std::move(script);
    probe_answers_.clear();
  }
  // Waits (at most `limit`) for the first probe's answer.
  std::optional<std::expected<std::string, std::string>> first_probe_answer(std::chrono::seconds limit) {
    // Two layers of result: an empty optional means nothing answered in time, while an unexpected
    // value inside it means the script failed or could not start.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !probe_answers_.empty(); });
    if (probe_answers_.empty()) return std::nullopt;
    return probe_answers_.front();
  }

 private:
  std::shared_ptr<shell::gtk::GtkShell> gtk_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
  std::optional<std::string> probe_;
  std::vector<std::expected<std::string, std::string>> probe_answers_;
};

std::shared_ptr<RecordingShell> g_shell;
app::App g_app;

// Blocks the calling thread until the command has answered, so it must not run on the thread of
// the GTK loop, which the sign-in windows need. The promise is shared so that the answer callback
// can be copied and keeps it alive; a second answer would make set_value throw.
bwtest::Answer call(const std::string& name, const json& args) {
  auto promise = std::make_shared<std::promise<app::Answer>>();
  auto future = promise->get_future();
  app::dispatch_or_refuse(g_app, {name, args, [promise](app::Answer a) { promise->set_value(std::move(a)); }});
  return bwtest::parsed(future.get());
}

std::string dump(const bwtest::Answer& a) { return a ? a->dump() : "failure: " + a.error().dump(); }

// The password is left empty, as sign-on supplies the credentials. The name "me" is what tests
// later look for: a Fusion sign-in replaces it with the token's user, an Integration Cloud one
// leaves it.
json input(const std::string& url, const std::string& kind) {
  return json{{"nickname", "E2E " + kind}, {"baseUrl", url}, {"username", "me"}, {"password", ""},
              {"authType", "sso"}, {"kind", kind}};
}

// Empty both when there is no token and when no expiry can be read from it, so a value shows that
// a token with an expiry was stored.
std::optional<std::uint64_t> exp_of(const std::optional<std::string>& token) {
  return token ? token_refresh::token_expiry(*token) : std::nullopt;
}

// What the tests share: the fake servers and the connection that the first test creates. Until
// that test has run, fusion_id is empty and the tests that use it have nothing to work on.
struct Landscape {
  bwfake::SsoServer sso;
  std::string fusion_id;
};
// Points at a local of the test thread in main, and is set only while the tests run. In a
// `--silent-refresh` process it stays null.
Landscape* g_land = nullptr;

// Looks the connection up again at each call, so a test sees what the last command stored. It is
// dereferenced unchecked: the connection must exist.
connections::Connection fusion() { return *connections::get_connection(*g_app.shell, g_land->fusion_id); }

TEST(SsoEndToEnd, InteractiveFusionSignInStoresTokenAndUserName) {
  auto created = call("create_connection", {{"input", input(g_land->sso.fusion_url() + "/", "fusion")}});
  ASSERT_TRUE(created) << dump(created);
  g_land->fusion_id = (*created)["id"].get<std::string>();
  // The counter runs on for the life of the shell, so tests compare with the value before the
  // command: one more means the window was shown, the same means it stayed hidden.
  int mapped = g_shell->gtk().sign_in_windows_mapped();

  auto a = call("sso_login", {{"connectionId", g_land->fusion_id}});
  ASSERT_TRUE(a) << dump(a);
  EXPECT_EQ(a->dump(), R"({"username":"jane.doe@example.com"})");
  auto c = fusion();
  EXPECT_EQ(c.username, "jane.doe@example.com");
  EXPECT_TRUE(exp_of(c.ssoToken).has_value());
  // The token totals are absolute here and in the next two tests (1, 2, 3), which holds only if
  // they run in this order on a fresh server.
  EXPECT_EQ(g_land->sso.tokens_issued(), 1);
  EXPECT_EQ(g_shell->gtk().sign_in_windows_mapped(), mapped + 1);
  EXPECT_TRUE(std::filesystem::exists(*g_app.shell->app_data_dir() / "sso-sessions" / g_land->fusion_id));
}

TEST(SsoEndToEnd, SilentRefreshNeverMapsItsWindow) {
  int mapped = g_shell->gtk().sign_in_windows_mapped();
  auto a = call("sso_refresh", {{"connectionId", g_land->fusion_id}});
  ASSERT_TRUE(a) << dump(a);
  EXPECT_EQ(a->dump(), R"({"username":"jane.doe@example.com"})");
  // The count going from 1 to 2 proves that a new token was really fetched; without it, an
  // unmapped window could also mean that nothing happened.
  EXPECT_EQ(g_land->sso.tokens_issued(), 2);
  EXPECT_EQ(g_shell->gtk().sign_in_windows_mapped(), mapped);
}

TEST(SsoEndToEnd, SilentRefreshAfterARestart) {
  auto before = fusion().ssoFetchedAt;
  // Starts this same executable as a second process. The fake servers stay in this one, so the
  // token the child fetches is counted here.
  std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " --silent-refresh " + g_land->fusion_id;
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, child)) out.append(buf, n);
  // The child exits with 0 even when the command fails, so this only catches a crash or a missing
  // display. The answer itself is checked below.
  EXPECT_EQ(::pclose(child), 0) << out;
  auto doc = bwjson::parse_document(out);
  ASSERT_TRUE(doc) << out;
  EXPECT_EQ((*doc)["answer"], json({{"username", "jane.doe@example.com"}})) << out;
  EXPECT_EQ((*doc)["mapped"], 0) << out;
  EXPECT_EQ(g_land->sso.tokens_issued(), 3);
  EXPECT_TRUE(fusion().ssoFetchedAt >= before);
}

TEST(SsoEndToEnd, SignInWindowsHaveNoCommandBridge) {
  // The main window's page reaches the back end through the message handlers "command" and "shell"; the pages of
  // the identity provider and the instance must find neither.
  g_shell->probe_sign_in_pages(R"(
    (() => {
      const handlers = window.webkit && window.webkit.messageHandlers;
      return {page: location.pathname, command: !!(handlers && handlers.command), shell: !!(handlers && handlers.shell)};
    })())");
  auto a = call("sso_refresh", {{"connectionId", g_land->fusion_id}});
  auto probed = g_shell->first_probe_answer(std::chrono::seconds(10));
  // Switched off before the assertions, since a failing ASSERT leaves the test at once and would
  // otherwise leave the probe on for the tests after it.
  g_shell->probe_sign_in_pages(std::nullopt);
  ASSERT_TRUE(a) << dump(a);
  ASSERT_TRUE(probed.has_value()) << "the probe never answered";
  ASSERT_TRUE(probed->has_value()) << probed->error();
  // The path is compared too, which pins down the page that was probed: the instance's welcome
  // page. The first star opens the optional, the second the script's result.
  EXPECT_EQ(json::parse(**probed), json({{"page", "/fscmUI/faces/FuseWelcome"}, {"command", false}, {"shell", false}}))
      << **probed;
}

TEST(SsoEndToEnd, UserNameFromTheFetchedToken) {
  // The token-fetch script names the user by the first of "prn", "sub", "email" that holds something, else "sso".
  struct Case {
    const char* what;
    // Each case sets one of claims and text and leaves the other empty.
    std::optional<json> claims;       // a JWT of these claims ("exp" added) ...
    std::optional<std::string> text;  // ... or this token as it is
    std::string user;
  };
  // For example, with "prn" empty, "sub" 0 and an "email", the first two count as holding nothing
  // and the email is used; a "sub" of 120045 does count, and becomes the text "120045".
  const std::vector<Case> cases = {
      {"only \"email\"", json{{"email", "mail@example.com"}}, {}, "mail@example.com"},
      {"only \"sub\"", json{{"sub", "subject-9"}}, {}, "subject-9"},
      {"empty \"prn\" and zero \"sub\" are passed over", json{{"prn", ""}, {"sub", 0}, {"email", "e@example.com"}}, {},
       "e@example.com"},
      {"a numeric \"sub\" is named by its digits", json{{"sub", 120045}}, {}, "120045"},
      {"a name outside ASCII is read as UTF-8", json{{"prn", "jos\u00e9.n\u00fa\u00f1ez@example.com"}}, {},
       "jos\u00e9.n\u00fa\u00f1ez@example.com"},
      {"false, null and missing claims", json{{"prn", false}, {"sub", nullptr}}, {}, "sso"},
      {"no claims at all", json::object(), {}, "sso"},
      {"a token without a second part", {}, "opaque-token", "sso"},
      {"a payload that is not base64", {}, "eyJhbGciOiJub25lIn0.%%%.sig", "sso"},
      {"a payload that is not JSON", {}, "eyJhbGciOiJub25lIn0." + bwfake::base64url("not json") + ".sig", "sso"},
  };
  for (const auto& k : cases) {
    // Both settings are written in each round, an empty one included, so nothing of the case
    // before is carried over.
    g_land->sso.set_token_claims(k.claims);
    g_land->sso.set_token_text(k.text);
    auto a = call("sso_refresh", {{"connectionId", g_land->fusion_id}});
    // EXPECT with continue, not ASSERT: one failing case must not hide the others or skip the
    // resets after the loop, which later tests need.
    EXPECT_TRUE(a) << k.what << ": " << dump(a);
    if (!a) continue;
    EXPECT_EQ(*a, json({{"username", k.user}})) << k.what;
    auto c = fusion();
    EXPECT_EQ(c.username, k.user) << k.what;
    // A fixed text must be stored unchanged. A token built from claims gets its "exp" from the
    // server, so only the presence of an expiry is checked.
    if (k.text) EXPECT_EQ(c.ssoToken, k.text) << k.what;
    else EXPECT_TRUE(exp_of(c.ssoToken).has_value()) << k.what;
  }
  g_land->sso.set_token_claims(std::nullopt);
  g_land->sso.set_token_text(std::nullopt);
}

TEST(SsoEndToEnd, TokenAboutToExpireOnAConnectedConnectionIsRenewedOnce) {
  auto now = connections::now_seconds();
  // Puts a token with 300 seconds left straight into the store, without a sign-in, so the server's
  // count is not touched.
  ASSERT_TRUE(connections::set_sso_token(*g_app.shell, g_land->fusion_id,
                                         bwfake::jwt(json{{"prn", "jane.doe@example.com"}, {"exp", now + 300}}),
                                         "jane.doe@example.com"));
  bwtest::report_connection_status(g_app, g_land->fusion_id, "connected");
  int issued = g_land->sso.tokens_issued();
  app::startup_hook(g_app);  // starts the renewal task; its first pass runs at once
  auto payload = g_shell->wait_for("connections://changed", std::chrono::seconds(60));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, g_land->fusion_id);
  // One event in the whole run so far: the renewal must announce itself once, and none of the
  // earlier commands may have sent this event.
  EXPECT_EQ(g_shell->count("connections://changed"), 1u);
  EXPECT_EQ(g_land->sso.tokens_issued(), issued + 1);
  auto exp = exp_of(fusion().ssoToken);
  ASSERT_TRUE(exp.has_value());
  // The planted token ends at now + 300, so an expiry beyond now + 600 can only belong to a new
  // one.
  EXPECT_GT(*exp, now + 600);
}

TEST(SsoEndToEnd, DroppedSessionEndsSilentRefreshAsExpired) {
  // From here on the Fusion connection has no session to refresh from, so tests that rely on a
  // silent refresh must come before this one.
  g_land->sso.drop_sessions();
  auto before = fusion().ssoToken;
  auto a = call("sso_refresh", {{"connectionId", g_land->fusion_id}});
  ASSERT_FALSE(a);
  // Ended by the identity provider's page: the 30-second silent limit answers "Silent refresh timed out".
  EXPECT_EQ(a.error(), "SSO session expired");
  // A failed refresh must leave the stored token as it was.
  EXPECT_EQ(fusion().ssoToken, before);
}

TEST(SsoEndToEnd, IntegrationCloudSignInStoresTheSessionCookie) {
  auto created = call("create_connection", {{"input", input(g_land->sso.oic_url(), "oic")}});
  ASSERT_TRUE(created) << dump(created);
  auto id = (*created)["id"].get<std::string>();
  auto a = call("sso_login", {{"connectionId", id}});
  ASSERT_TRUE(a) << dump(a);
  EXPECT_EQ(a->dump(), R"({"username":"me"})");
  auto sessions = g_land->sso.oic_sessions();
  // Exactly one session, because this is the first Integration Cloud sign-in of the run; its value
  // is what must be stored as the token.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(connections::get_connection(*g_app.shell, id)->ssoToken, sessions[0]);
}

TEST(SsoEndToEnd, IntegrationCloudHostNameInUpperCaseStillSignsIn) {
  // The web view reports the instance's pages as "http://localhost:…".
  std::string url = g_land->sso.oic_url();
  // The 9 is the length of "localhost". If the URL did not contain it, replace would throw and the
  // test would fail.
  url.replace(url.find("localhost"), 9, "LOCALHOST");
  auto created = call("create_connection", {{"input", input(url, "oic")}});
  ASSERT_TRUE(created) << dump(created);
  auto id = (*created)["id"].get<std::string>();
  auto a = call("sso_login", {{"connectionId", id}});
  ASSERT_TRUE(a) << dump(a);
  auto sessions = g_land->sso.oic_sessions();
  ASSERT_FALSE(sessions.empty());
  // The session of the test before may still be in the list, so the newest one is compared.
  EXPECT_EQ(connections::get_connection(*g_app.shell, id)->ssoToken, sessions.back());
}

void quit_loop() {
  // Called from the worker threads: the idle callback makes gtk_main_quit run on the loop's own
  // thread. If the loop has not started yet, the callback waits for it, so a quick worker cannot
  // lose its request to quit.
  g_idle_add(
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// The app gets the recording wrapper, not the GTK shell itself, so what it asks of the shell
// passes through the recorder. This must run after GTK is initialised and before the first call().
void setup(std::shared_ptr<shell::gtk::GtkShell> gtk) {
  g_shell = std::make_shared<RecordingShell>(std::move(gtk));
  g_app = app::setup(g_shell);
}

int silent_refresh_main(const std::string& id) {
  setup(std::make_shared<shell::gtk::GtkShell>(shell::gtk::Options{}));
  json result;
  // The command runs on a worker because call() blocks while the main thread has to run the loop.
  // The result is read only after the join, so it needs no lock.
  std::thread worker([&] {
    auto a = call("sso_refresh", {{"connectionId", id}});
    result = {{"answer", a ? json::parse(a->dump()) : json::parse(a.error().dump())},
              {"mapped", g_shell->gtk().sign_in_windows_mapped()}};
    quit_loop();
  });
  gtk_main();
  worker.join();
  // The parent parses the child's whole standard output as one JSON document, so nothing else may
  // be printed there.
  std::printf("%s\n", result.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  // Decided before Google Test starts, so the child process makes one refresh and runs no tests.
  if (argc == 3 && std::string(argv[1]) == "--silent-refresh") return silent_refresh_main(argv[2]);
  testing::InitGoogleTest(&argc, argv);
  bwtest::list_skipped_tests();
  setup(std::make_shared<shell::gtk::GtkShell>(shell::gtk::Options{}));
  // Stays a failure unless RUN_ALL_TESTS replaces it. The test thread writes it and main reads it
  // after the join.
  int rc = 1;
  std::thread tests([&] {
    {
      // The inner block ends the fake servers before the loop is told to quit, so GTK is still
      // running while they shut down.
      Landscape land;
      g_land = &land;
      rc = RUN_ALL_TESTS();
      g_land = nullptr;
    }
    quit_loop();
  });
  gtk_main();
  tests.join();
  return rc;
}

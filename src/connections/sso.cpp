/*
 * Signs a connection in through a web-view window and stores the captured credential.
 * login_connection takes the connection's slot, reads the connection and hands it to the flow for
 * its kind. In the Fusion flow the page hook judges finished loads; once one counts as signed in,
 * a detached worker runs a script in that page and polls for its outcome. Hook, worker and
 * window-close event report into one channel, where the calling thread waits and the first report
 * decides.
 */
#include "connections/sso.hpp"

#include "store/store.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "connections/connections.hpp"
#include "clients/oic_client.hpp"
#include "json/parse.hpp"

namespace sso {

namespace {

// The connections whose sign-in runs.
std::mutex g_signing_in_mutex;
std::set<std::string> g_signing_in;

using Credential = std::pair<std::string, std::string>;  // token, user name
using Message = std::expected<Credential, std::string>;

// The one-message result channel of a Fusion sign-in. Whoever reports first takes the sender; later reports are
// dropped.
class ResultChannel {
 public:
  // The window's destroyed event may follow a token or an error that has already been offered; it
  // is dropped here, so it can't replace the real outcome.
  void offer(Message m) {
    std::lock_guard lock(mutex_);
    if (!sender_) return;
    sender_ = false;
    message_ = std::move(m);
    cv_.notify_all();
  }
  // The message, or nothing when the deadline passed first.
  std::optional<Message> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    // Tested before sleeping too, so a message offered before the wait began is returned at once.
    auto arrived = [&] { return message_.has_value(); };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, arrived)) return std::nullopt;
    } else {
      cv_.wait(lock, arrived);
    }
    return message_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool sender_ = true;
  std::optional<Message> message_;
};

// State of one Fusion sign-in shared between the waiting caller, the window's hooks and the token-fetch worker.
struct FusionSignIn {
  std::string expected_host;
  bool silent = false;
  Limits limits;
  std::string label;
  std::shared_ptr<shell::Shell> shell;
  ResultChannel channel;
  std::mutex last_url_mutex;
  std::string last_url;
  // Set once a page off the instance or at an identity provider has loaded, and not cleared again;
  // an interactive sign-in counts no page as signed in before that.
  std::atomic<bool> left{false};
  std::atomic<bool> done{false};
};

std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string new_label() { return "sso-login-" + connections::new_id(); }

bool contains_any(std::string_view url, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (url.find(n) != std::string_view::npos) return true;
  return false;
}

constexpr std::string_view kMicrosoftSignIn = "login.microsoftonline.com";
constexpr std::string_view kOracleSignIn = "login.oracle.com";
constexpr std::string_view kIdentityDomainSuffix = ".identity.oraclecloud.com";

// Waits for a callback's value for at most `limit`.
template <class T>
class Awaited {
 public:
  // The callback owns a share of the state, so an answer that comes after wait_for gave up still
  // has somewhere to go. The first value stays; later ones are ignored.
  std::function<void(T)> sink() {
    return [state = state_](T value) {
      std::lock_guard lock(state->mutex);
      if (state->value) return;
      state->value = std::move(value);
      state->cv.notify_all();
    };
  }
  std::optional<T> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->value.has_value(); })) return std::nullopt;
    return state_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs on the token-fetch worker: polls window.__ssoResult until the script has left its outcome.
Message poll_for_result(shell::Shell& shell, const std::string& label, const Limits& limits) {
  // By default 30 rounds, each a 500 ms pause and up to 2000 ms of waiting: about 15 to 75 seconds
  // in all. A call that fails or isn't answered uses up its round.
  for (unsigned attempt = 0; attempt < limits.fetch_polls; ++attempt) {
    std::this_thread::sleep_for(limits.fetch_poll_pause);
    // New for each round, so a late answer to an earlier round can't be taken for this one's.
    Awaited<std::expected<std::string, std::string>> answer;
    if (!shell.evaluate_script(label, "window.__ssoResult", answer.sink())) continue;
    auto answer_text = answer.wait_for(limits.fetch_poll_wait);
    if (!answer_text) continue;
    // A value that has no JSON text (undefined, a failed script) reads as the empty text.
    std::string text = *answer_text ? **answer_text : std::string();
    // The script sets the variable to null before it fetches anything, so null means it is still
    // running. Other text ends the polling, the empty text included.
    if (text == "null") continue;
    return parse_token_result(text);
  }
  return std::unexpected(std::string("Timed out waiting for the SSO token fetch to complete"));
}

// Takes the state by value: the thread is detached and may outlive the caller's wait.
void token_fetch_worker(std::shared_ptr<FusionSignIn> s) {
  std::this_thread::sleep_for(s->limits.fetch_delay);
  // The script returns before its fetches finish, so its own value is not asked for;
  // poll_for_result reads the outcome instead.
  if (auto started = s->shell->evaluate_script(s->label, std::string(token_fetch_script()), nullptr); !started) {
    std::fprintf(stderr, "[sso] kickoff eval failed: %s\n", started.error().c_str());
    s->channel.offer(std::unexpected("Failed to start token fetch: " + started.error()));
    return;
  }
  s->channel.offer(poll_for_result(*s->shell, s->label, s->limits));
}

void on_fusion_page(const std::shared_ptr<FusionSignIn>& s, const std::string& url, shell::PageLoad event) {
  if (event != shell::PageLoad::finished || s->done.load()) return;
  {
    std::lock_guard lock(s->last_url_mutex);
    // Only the URL handled just before is skipped: A, A, B, A is handled as A, B, A.
    if (url == s->last_url) return;
    s->last_url = url;
  }
  auto host = url_host(url);
  // A URL without a host, such as about:blank, counts as off the instance.
  bool off_host = !host || *host != s->expected_host;
  if (off_host || identity_provider_page(url)) {
    s->left.store(true);
    std::fprintf(stderr, "[sso] redirect detected: %s\n", url.c_str());
  } else {
    std::fprintf(stderr, "[sso] page loaded: %s\n", url.c_str());
  }
  int verdict = classify_fusion_page(url, off_host, s->left.load(), s->silent);
  if (verdict == 0) return;
  s->done.store(true);
  if (verdict == 2) {
    s->channel.offer(std::unexpected(std::string("SSO session expired")));
    return;
  }
  try {
    std::thread(token_fetch_worker, s).detach();
  } catch (const std::system_error& e) {
    // No later page load reports anything once the verdict is given, so say so now.
    s->channel.offer(std::unexpected(fmt::format("Failed to start token fetch: {}", e.what())));
  }
}

// Checks the address and prepares the folder before any window opens. The window is destroyed
// before the message is examined, so success and failure both close it.
std::expected<std::string, std::string> fusion_login(const std::shared_ptr<shell::Shell>& shell, const connections::Connection& c,
                                                     const std::string& id, bool silent, const Limits& limits) {
  if (auto base = boost::urls::parse_uri(c.baseUrl); !base)
    return std::unexpected("Invalid base URL: " + base.error().message());
  auto host = url_host(c.baseUrl);
  if (!host) return std::unexpected(std::string("Base URL has no host"));
  std::string start = std::string(without_trailing_slashes(c.baseUrl)) + "/fscmUI/faces/FuseWelcome";
  if (auto u = boost::urls::parse_uri(start); !u) return std::unexpected("Invalid login URL: " + u.error().message());
  auto dir = session_dir(*shell, id);
  if (!dir) return std::unexpected(dir.error());

  auto s = std::make_shared<FusionSignIn>();
  s->expected_host = *host;
  s->silent = silent;
  s->limits = limits;
  s->label = new_label();
  s->shell = shell;

  shell::SignInWindow window{s->label, start, "SSO Login — " + c.nickname, 1024, 768, !silent, *dir};
  auto opened = shell->open_sign_in_window(
      window, [s](const std::string& url, shell::PageLoad event) { on_fusion_page(s, url, event); },
      [s](shell::WindowEvent event) {
        // Ends an interactive wait when the user closes the window; that wait has no deadline of
        // its own.
        if (event == shell::WindowEvent::destroyed)
          s->channel.offer(std::unexpected(std::string("Login window closed before completing")));
      });
  if (!opened) return std::unexpected("Failed to open login window: " + opened.error());

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Page loads, the worker's delay and its polling share this one limit. A worker still running
  // when it passes reports to a channel nobody reads.
  if (silent) deadline = std::chrono::steady_clock::now() + limits.silent_limit;
  auto message = s->channel.wait(deadline);
  if (!message) {
    shell->destroy_window(s->label);
    return std::unexpected(std::string("Silent refresh timed out"));
  }
  shell->destroy_window(s->label);
  if (!*message) return std::unexpected(message->error());
  const auto& [token, username] = **message;
  if (auto stored = connections::set_sso_token(*shell, id, token, username); !stored) return std::unexpected(stored.error());
  return username;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  // Host names compare as a browser writes them: in lower case.
  std::string host = text::lower_ascii(u->host());
  if (host.empty()) return std::nullopt;
  return host;
}

SignInSlot::~SignInSlot() {
  // A slot that was moved from has no id and must not free the place its successor holds.
  if (!id_) return;
  std::lock_guard lock(g_signing_in_mutex);
  g_signing_in.erase(*id_);
}

// By default 300 attempts 200 ms apart, about 60 seconds. The lock is released before each pause;
// otherwise the running sign-in could not free its place.
std::expected<SignInSlot, std::string> take_sign_in_slot(const std::string& id, const Limits& limits) {
  for (unsigned attempt = 0; attempt < limits.slot_attempts; ++attempt) {
    {
      std::lock_guard lock(g_signing_in_mutex);
      if (g_signing_in.insert(id).second) return SignInSlot(id);
    }
    std::this_thread::sleep_for(limits.slot_pause);
  }
  return std::unexpected(std::string("Another sign-in for this connection is still running"));
}

bool sign_in_busy(const std::string& id) {
  std::lock_guard lock(g_signing_in_mutex);
  return g_signing_in.contains(id);
}

// Both flows give this folder to their window, so a silent sign-in can use the web data an earlier
// interactive one of the same id left there.
std::expected<std::filesystem::path, std::string> session_dir(shell::Shell& shell, const std::string& id) {
  auto root = shell.app_data_dir();
  if (!root) return std::unexpected("Failed to resolve app data dir: " + root.error());
  // The id becomes one folder name; anything that would leave "sso-sessions" is refused.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
    return std::unexpected("Failed to create session dir: not a usable folder name: " + id);
  auto dir = *root / "sso-sessions" / id;
  // The sign-in window's cookies and tokens: private to the user.
  if (auto made = store::make_private_dirs(*root, dir); !made)
    return std::unexpected(made.error().foreign ? made.error().text : "Failed to create session dir: " + made.error().text);
  return dir;
}

std::expected<std::string, std::string> login_connection(const std::shared_ptr<shell::Shell>& shell, const std::string& id,
                                                         bool silent, const Limits& limits) {
  auto slot = take_sign_in_slot(id, limits);
  if (!slot) return std::unexpected(slot.error());
  // Read after the slot is taken: the wait may last a minute, and the connection may have changed
  // or gone by then.
  auto connection = connections::get_connection(*shell, id);
  if (!connection) return std::unexpected(connection.error());
  if (connection->kind == connections::Kind::oic) return oic_login(shell, *connection, id, silent, limits);
  return fusion_login(shell, *connection, id, silent, limits);
}

std::expected<std::string, std::string> refresh_silently(const std::shared_ptr<shell::Shell>& shell, const std::string& id) {
  return login_connection(shell, id, true);
}

std::expected<SsoLoginResult, std::string> sso_login(const std::shared_ptr<shell::Shell>& shell, const std::string& connection_id) {
  auto name = login_connection(shell, connection_id, false);
  if (!name) return std::unexpected(name.error());
  return SsoLoginResult{*name};
}

std::expected<SsoLoginResult, std::string> sso_refresh(const std::shared_ptr<shell::Shell>& shell, const std::string& connection_id) {
  auto name = refresh_silently(shell, connection_id);
  if (!name) return std::unexpected(name.error());
  return SsoLoginResult{*name};
}

// The markers match anywhere in the URL, so a path such as "/sso/start" on the instance's own host
// counts too.
bool identity_provider_page(std::string_view url) {
  return contains_any(url, {kMicrosoftSignIn, kOracleSignIn, "idcs-", "/oauth/", "/sso/"});
}

bool oic_identity_provider_page(std::string_view url) {
  if (contains_any(url, {kMicrosoftSignIn, kOracleSignIn})) return true;
  for (auto at = url.find(kIdentityDomainSuffix); at != std::string_view::npos;
       at = url.find(kIdentityDomainSuffix, at + 1)) {
    auto rest = url.substr(at + kIdentityDomainSuffix.size());
    if (rest.starts_with("/ui/") || rest.starts_with("/fed/") || rest.starts_with("/oauth2/")) return true;
  }
  return false;
}

// The Fusion start page is itself under "/fscmUI/faces", so an interactive sign-in can't take its
// first load as proof: with left false that URL gives 0, and after a visit to the provider it
// gives 1. A silent sign-in accepts it at once, but gives 2 for a page off the instance.
int classify_fusion_page(std::string_view url, bool off_host, bool left, bool silent) {
  if (silent) {
    if (off_host || identity_provider_page(url)) return 2;
  } else if (!left) {
    return 0;
  }
  return contains_any(url, {"/fscmUI/faces", "/hcmUI/faces", "/crmUI/faces", "/analytics/", "/homePage/faces",
                            "/atkHomePage/faces"})
             ? 1
             : 0;
}

// {"success":true,"token":"t"} gives ("t", "sso"). Success without a token is an error, and so is
// success false, with the script's own message when it left one.
std::expected<std::pair<std::string, std::string>, std::string> parse_token_result(std::string_view text) {
  auto doc = bwjson::parse_document(text);
  std::expected<JsTokenResult, std::string> r =
      doc ? bwjson::read<JsTokenResult>(*doc) : std::expected<JsTokenResult, std::string>(std::unexpected(doc.error()));
  if (!r) return std::unexpected(fmt::format("Failed to parse token-fetch result: {} (raw: {})", r.error(), text));
  if (r->success) {
    if (!r->token) return std::unexpected(std::string("No token in successful result"));
    return std::pair{*r->token, r->username.value_or("sso")};
  }
  return std::unexpected(r->error.value_or("Unknown SSO error"));
}

// Starting an async function lets the evaluation return at once. The anticsrf answer supplies the
// header that the tokenrelay request carries. The name comes from the token's middle part, turned
// from base64url into base64 and padded to a multiple of four (6 characters get two "="). If that
// decoding fails, the name stays 'sso' and the token is still delivered.
std::string_view token_fetch_script() {
  return R"JS(window.__ssoResult = null;
(async () => {
  try {
    const opts = { method: 'GET', credentials: 'same-origin', cache: 'no-cache' };
    const csrf = await fetch('/fscmRestApi/anticsrf', opts);
    if (!csrf.ok) throw new Error('anticsrf failed: ' + csrf.status);
    const xsrf = (await csrf.json()).xsrftoken;
    const relay = await fetch('/fscmRestApi/tokenrelay', Object.assign({}, opts, { headers: { 'X-XSRF-TOKEN': xsrf } }));
    if (!relay.ok) throw new Error('tokenrelay failed: ' + relay.status);
    const token = (await relay.json()).access_token;
    let username = 'sso';
    try {
      let part = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
      while (part.length % 4) part += '=';
      const bytes = Uint8Array.from(atob(part), (c) => c.charCodeAt(0));
      const claims = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
      const name = claims.prn || claims.sub || claims.email || 'sso';
      // A numeric or other non-text claim is still a name; the result reader takes only text.
      username = typeof name === 'string' ? name : JSON.stringify(name);
    } catch (ignored) {}
    window.__ssoResult = { success: true, token: token, username: username };
  } catch (e) {
    window.__ssoResult = { success: false, error: (e && e.message) ? e.message : String(e) };
  }
})();
undefined;)JS";
}

// Trimming serves only the test: "  " gives "sso", while " ann " is returned with its spaces.
std::string oic_user_name(const connections::Connection& connection) {
  return text::trim(connection.username).empty() ? std::string("sso") : connection.username;
}

}  // namespace sso

// The Integration Cloud sign-in: the instance gives no token to a script, so the window's session cookie is kept.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "connections/connections.hpp"
#include "connections/sso.hpp"
#include "clients/oic_client.hpp"

namespace sso {

namespace {

// How long one cookie read may take before the poll counts it as failed.
constexpr std::chrono::seconds kCookieReadWait{5};

// Written by the window's hooks and read by the polling loop in oic_login. design_host and hosts
// are filled before the window opens and then only read, so they need no lock.
struct OicSignIn {
  std::optional<std::string> design_host;
  std::vector<std::string> hosts;  // the instance's and the design host's names
  std::atomic<bool> identity_provider{false};
  std::atomic<bool> closed{false};
  // An instance or design-host page has finished loading in this window.
  std::atomic<bool> host_page_loaded{false};
  std::mutex first_design_load_mutex;
  std::optional<std::chrono::steady_clock::time_point> first_design_load;
};

// A silent sign-in stops at a provider page, since its window is not shown and nobody can fill the
// page in; an interactive one passes over it and waits for the instance.
void on_oic_page(OicSignIn& s, bool silent, const std::string& url, shell::PageLoad event) {
  if (event != shell::PageLoad::finished) return;
  if (silent && oic_identity_provider_page(url)) {
    s.identity_provider.store(true);
    return;
  }
  auto host = url_host(url);
  if (!host) return;
  for (const auto& h : s.hosts)
    if (*host == h) s.host_page_loaded.store(true);
  if (s.design_host && *host == *s.design_host) {
    std::lock_guard lock(s.first_design_load_mutex);
    // Only the first load sets the time, so reloads don't start the waiting period again.
    if (!s.first_design_load) s.first_design_load = std::chrono::steady_clock::now();
  }
}

std::expected<std::vector<shell::Cookie>, std::string> read_cookies(shell::Shell& shell, const std::string& label,
                                                                    const std::string& url) {
  struct Box {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<std::vector<shell::Cookie>, std::string>> value;
  };
  // Shared with the callback, which may still run after the wait below has given up.
  auto box = std::make_shared<Box>();
  shell.window_cookies(label, url, [box](std::expected<std::vector<shell::Cookie>, std::string> v) {
    std::lock_guard lock(box->mutex);
    box->value = std::move(v);
    box->cv.notify_all();
  });
  std::unique_lock lock(box->mutex);
  if (!box->cv.wait_for(lock, kCookieReadWait, [&] { return box->value.has_value(); }))
    return std::unexpected(std::string("the web view did not answer"));
  return std::move(*box->value);
}

}  // namespace

// Opens the window, then polls: each round looks for a closed window, a provider page and a loaded
// page before it reads cookies, and the first session cookie found ends the loop. The hooks only
// set flags; this thread does the deciding.
std::expected<std::string, std::string> oic_login(const std::shared_ptr<shell::Shell>& shell, const connections::Connection& c,
                                                  const std::string& id, bool silent, const Limits& limits) {
  std::string instance_text(c.baseUrl);
  while (instance_text.ends_with('/')) instance_text.pop_back();
  if (auto u = boost::urls::parse_uri(instance_text); !u)
    return std::unexpected("Invalid instance URL: " + u.error().message());
  std::string start = instance_text + "/ic/home";
  if (auto u = boost::urls::parse_uri(start); !u) return std::unexpected("Invalid login URL: " + u.error().message());

  auto s = std::make_shared<OicSignIn>();
  // Searched in this order, the instance address before the design one.
  std::vector<std::string> cookie_urls{instance_text};
  if (auto h = url_host(instance_text)) s->hosts.push_back(*h);
  std::string design = oic_client::target_for(c).base_url;
  // A design address that doesn't parse is left out. design_host then stays empty,
  // first_design_load is never set, and a silent sign-in ends at its poll limit.
  if (boost::urls::parse_uri(design)) {
    cookie_urls.push_back(design);
    s->design_host = url_host(design);
    if (s->design_host) s->hosts.push_back(*s->design_host);
  }

  std::string label = "sso-login-" + connections::new_id();
  auto dir = session_dir(*shell, id);
  if (!dir) return std::unexpected(dir.error());
  shell::SignInWindow window{label, start, "Integration Cloud Login — " + c.nickname, 1024, 768, !silent, *dir};
  auto opened = shell->open_sign_in_window(
      window, [s, silent](const std::string& url, shell::PageLoad event) { on_oic_page(*s, silent, url, event); },
      [s](shell::WindowEvent event) {
        if (event == shell::WindowEvent::destroyed) s->closed.store(true);
      });
  if (!opened) return std::unexpected("Failed to open login window: " + opened.error());

  const unsigned limit = silent ? limits.oic_silent_polls : limits.oic_interactive_polls;
  // The pause stands in the loop header, so each continue of this loop goes through it and the
  // first round starts at once. By default 300 interactive rounds take at least five minutes;
  // cookie reads add to that.
  for (unsigned polls = 0;; std::this_thread::sleep_for(limits.oic_poll_pause)) {
    if (polls >= limit) {
      shell->destroy_window(label);
      if (silent) return std::unexpected(std::string("Silent refresh timed out"));
      return std::unexpected(fmt::format(
          "Timed out waiting for the Integration Cloud session cookie ({}).          If you did sign in, the console "
          "may live at a different path than {}.",
          kOicSessionCookie, "/ic/home"));
    }
    ++polls;
    // The window is already gone, so there is nothing to destroy.
    if (s->closed.load()) return std::unexpected(std::string("Login window closed before completing"));
    if (silent) {
      if (s->identity_provider.load()) {
        shell->destroy_window(label);
        return std::unexpected(std::string("SSO session expired"));
      }
      // The lock ends with this block, before the pause and the cookie reads, so the page hook is
      // not held up by them.
      std::lock_guard lock(s->first_design_load_mutex);
      // Whole seconds, cut off: at 2.9 seconds the count is 2 and the round is skipped; from 3.0
      // seconds on the cookies are read.
      if (!s->first_design_load ||
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *s->first_design_load)
                  .count() <= 2)
        continue;
    } else if (!s->host_page_loaded.load()) {
      // A cookie left from an earlier sign-in proves nothing until the instance has answered this one.
      continue;
    }
    for (const auto& url : cookie_urls) {
      auto cookies = read_cookies(*shell, label, url);
      if (!cookies) {
        std::fprintf(stderr, "[sso] cookie read failed for %s: %s\n", url.c_str(), cookies.error().c_str());
        // Goes on to the next address; a failed read is tried again in the next round.
        continue;
      }
      for (const auto& cookie : *cookies) {
        if (cookie.name != kOicSessionCookie) continue;
        shell->destroy_window(label);
        std::string username = oic_user_name(c);
        // The cookie lies in this thread's own list, so its value outlives the window destroyed
        // above.
        if (auto stored = connections::set_sso_token(*shell, id, cookie.value, username); !stored)
          return std::unexpected(stored.error());
        std::fprintf(stderr, "[sso] captured OIC session cookie from %s (%zu chars)\n", url.c_str(),
                     cookie.value.size());
        return username;
      }
    }
  }
}

}  // namespace sso

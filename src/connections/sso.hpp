// Single sign-on: a sign-in window per running sign-in, on the connection's own persistent web data, that captures
// a Fusion bearer token (fetched by a script in the instance's page) or an Integration Cloud session cookie, and
// stores it in the connection. At most one sign-in per connection runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/shell.hpp"
#include "records/connection.hpp"
#include "json/codec.hpp"

namespace sso {

struct SsoLoginResult {
  std::string username;
};

// What the token-fetch script leaves in the page as window.__ssoResult.
struct JsTokenResult {
  bool success = false;
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::optional<std::string> error;
};

// The waits and limits of a sign-in. The defaults are the program's; tests shorten the long ones.
struct Limits {
  unsigned slot_attempts = 300;
  std::chrono::milliseconds slot_pause{200};
  std::chrono::milliseconds silent_limit{30000};  // Fusion, silent: from the window's opening to a result
  std::chrono::milliseconds fetch_delay{2000};    // from the application page to the token-fetch script
  unsigned fetch_polls = 30;
  std::chrono::milliseconds fetch_poll_pause{500};
  std::chrono::milliseconds fetch_poll_wait{2000};
  unsigned oic_silent_polls = 30;
  unsigned oic_interactive_polls = 300;
  std::chrono::milliseconds oic_poll_pause{1000};
};

// Holds a connection's place in the set of running sign-ins; leaving it frees the place.
class SignInSlot {
 public:
  SignInSlot(SignInSlot&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  SignInSlot& operator=(SignInSlot&&) = delete;
  SignInSlot(const SignInSlot&) = delete;
  ~SignInSlot();

 private:
  friend std::expected<SignInSlot, std::string> take_sign_in_slot(const std::string&, const Limits&);
  explicit SignInSlot(std::string id) : id_(std::move(id)) {}
  std::optional<std::string> id_;
};

// Waits (up to the limits) until no other sign-in of the connection runs, then takes its place.
std::expected<SignInSlot, std::string> take_sign_in_slot(const std::string& id, const Limits& limits = {});
// True while a sign-in of the connection runs.
bool sign_in_busy(const std::string& id);

// The connection's web-data folder, created with every missing folder above it.
std::expected<std::filesystem::path, std::string> session_dir(shell::Shell& shell, const std::string& id);

// Signs the connection in (interactive: the window is shown; silent: it never is) and answers the stored user name.
// Blocks the calling thread; never call it on the main thread.
std::expected<std::string, std::string> login_connection(const std::shared_ptr<shell::Shell>& shell, const std::string& id,
                                                         bool silent, const Limits& limits = {});
std::expected<std::string, std::string> refresh_silently(const std::shared_ptr<shell::Shell>& shell, const std::string& id);

// The two commands.
std::expected<SsoLoginResult, std::string> sso_login(const std::shared_ptr<shell::Shell>& shell, const std::string& connection_id);
std::expected<SsoLoginResult, std::string> sso_refresh(const std::shared_ptr<shell::Shell>& shell, const std::string& connection_id);

// The Integration Cloud flow, entered with the slot held.
std::expected<std::string, std::string> oic_login(const std::shared_ptr<shell::Shell>& shell, const connections::Connection& connection,
                                                  const std::string& id, bool silent, const Limits& limits = {});

// Verdict of a finished Fusion page: 0 none yet, 1 signed in (an application page), 2 the session has expired.
int classify_fusion_page(std::string_view url, bool off_host, bool left, bool silent);
// The host of an absolute URL, in lower case; nothing for no URL or an empty host.
std::optional<std::string> url_host(std::string_view url);
// Whether a URL is a page of an identity provider (the markers of the Fusion flow).
bool identity_provider_page(std::string_view url);
// The same for the Integration Cloud flow's silent check.
bool oic_identity_provider_page(std::string_view url);

// (token, user name) from the text of a JsTokenResult.
std::expected<std::pair<std::string, std::string>, std::string> parse_token_result(std::string_view text);

// The script that fetches the token in the Fusion page and leaves its outcome in window.__ssoResult.
std::string_view token_fetch_script();

// The first "OCI_SPLAT_DOMAIN_OIDC_SESSION" value among cookies; names match exactly.
inline constexpr std::string_view kOicSessionCookie = "OCI_SPLAT_DOMAIN_OIDC_SESSION";

// The user name an Integration Cloud sign-in stores: the connection's own when it holds more than white space.
std::string oic_user_name(const connections::Connection& connection);

}  // namespace sso

template <>
struct bwjson::Codec<sso::SsoLoginResult> {
  using R = sso::SsoLoginResult;
  static constexpr std::string_view name = "SsoLoginResult";
  static constexpr auto fields = std::tuple{required("username", &R::username)};
};

template <>
struct bwjson::Codec<sso::JsTokenResult> {
  using R = sso::JsTokenResult;
  static constexpr std::string_view name = "JsTokenResult";
  static constexpr auto fields = std::tuple{required("success", &R::success), field("token", &R::token),
                                            field("username", &R::username), field("error", &R::error)};
};

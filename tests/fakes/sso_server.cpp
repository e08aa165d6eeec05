/*
 * Plays two web applications and their login provider from one HTTP server, choosing by path first
 * and then by the Host header. A start page without a known session redirects to the login form,
 * whose POST leads to the sign-in path; that path stores a new session, sets its cookie and
 * redirects back to the start page. On the Fusion side a session must then fetch an anti-forgery
 * token before the relay hands out an access token. Handler threads and test calls share the
 * sessions, tokens and settings under one mutex.
 */
#include "fakes/sso_server.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "common/base64.hpp"

namespace bwfake {

using nlohmann::json;

std::string base64url(std::string_view bytes) {
  std::string out = base64::encode(bytes);
  while (out.ends_with('=')) out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Joins header, payload and signature with dots; the signature is the fixed text "sig", so a
// client that verifies signatures would reject the token.
std::string jwt(const json& payload) {
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload.dump()) + ".sig";
}

namespace {

constexpr const char* kFusionCookie = "FUSION_SESSION";
constexpr const char* kOicCookie = "OCI_SPLAT_DOMAIN_OIDC_SESSION";

// Cuts the port off the Host header: "localhost:8080" gives "localhost". A missing header gives an
// empty name, which handle answers with 404 outside the login path.
std::string host_name(const Request& r) {
  std::string host = r.header("host").value_or("");
  return host.substr(0, host.rfind(':'));
}

// Splits the Cookie header at semicolons and returns the first match: for "a=1;
// FUSION_SESSION=fusion-1" it gives "fusion-1". An absent cookie gives an empty string, which is
// never a stored session because new_session always writes a prefix and a number.
std::string cookie(const Request& r, const std::string& name) {
  std::string all = r.header("cookie").value_or("");
  std::size_t at = 0;
  while (at < all.size()) {
    auto end = all.find(';', at);
    std::string pair = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
    // Matching the name together with "=" keeps a longer cookie name with the same beginning from
    // matching.
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

Response redirect(const std::string& location, Headers extra = {}) {
  Response r{302, std::move(extra), ""};
  r.headers.emplace_back("Location", location);
  return r;
}

Response page(const std::string& title, const std::string& body = "") {
  return Response::text(200, "<!doctype html><html><head><title>" + title + "</title></head><body>" + body +
                                 "</body></html>",
                        "text/html; charset=utf-8");
}

}  // namespace

struct SsoServer::Impl {
  SsoOptions options;
  mutable std::mutex mu;
  std::set<std::string> sessions;  // valid session values of both instances
  std::map<std::string, std::string> xsrf;  // session -> its anti-forgery token
  std::vector<std::string> oic_values;
  std::optional<json> claims;        // the payload of the relay's tokens, "exp" aside
  std::optional<std::string> token;  // the relay's token itself
  int issued = 0;
  // Shared by session values and anti-forgery tokens, so numbers are not reused: a run may give
  // fusion-1, xsrf-2, oic-3.
  int counter = 0;
  std::unique_ptr<HttpServer> http;

  std::string fusion_url() const { return "http://127.0.0.1:" + std::to_string(http->port()); }
  std::string oic_url() const { return "http://localhost:" + std::to_string(http->port()); }

  // The form carries app through the POST, which is how the login handler later knows which
  // instance to return to.
  std::string login_page(const std::string& app) const {
    std::string form = "<form id=\"f\" method=\"post\" action=\"/idp/login\"><input name=\"app\" value=\"" + app +
                       "\"><input name=\"user\"><button>Sign in</button></form>";
    if (options.auto_sign_in)
      form += "<script>setTimeout(function () { document.getElementById('f').submit(); }, 300);</script>";
    return form;
  }

  Response handle(const Request& r) {
    // Held for the whole request, so fusion, oic and new_session run with the mutex taken and must
    // not lock it again.
    std::lock_guard lock(mu);
    const std::string host = host_name(r);
    // Tested before the host, so the login page answers under either host name.
    if (r.path == "/idp/login") {
      if (r.method == "GET") {
        std::string app = "fusion";
        for (const auto& [k, v] : r.query_pairs())
          if (k == "app") app = v;
        return page("Sign in", login_page(app));
      }
      // Any body without "app=oic" goes back to Fusion, the same default as the GET above.
      bool oic = r.body.find("app=oic") != std::string::npos;
      return redirect(oic ? oic_url() + "/ic/signin?code=ok" : fusion_url() + "/fscmUI/signin?code=ok");
    }
    if (host == "127.0.0.1") return fusion(r);
    if (host == "localhost") return oic(r);
    return Response::text(404, "unknown host");
  }

  std::string new_session(const char* prefix) { return std::string(prefix) + "-" + std::to_string(++counter); }
  Headers set_cookie(const char* name, const std::string& value) {
    return {{"Set-Cookie", std::string(name) + "=" + value + "; Path=/; Max-Age=86400; HttpOnly"}};
  }

  Response fusion(const Request& r) {
    const std::string session = cookie(r, kFusionCookie);
    const bool valid = sessions.contains(session);
    if (r.path == "/fscmUI/faces/FuseWelcome") {
      if (valid) return page("Welcome");
      // Login happens under the other host name, so the browser really crosses sites; cookies are
      // separated by host and not by port, which also keeps the two instances' cookies apart.
      return redirect(oic_url() + "/idp/login?app=fusion");
    }
    if (r.path == "/fscmUI/signin") {
      auto value = new_session("fusion");
      sessions.insert(value);
      return redirect("/fscmUI/faces/FuseWelcome", set_cookie(kFusionCookie, value));
    }
    if (r.path == "/fscmRestApi/anticsrf") {
      if (!valid) return Response::json(401, R"({"error":"no session"})");
      // The first call for a session creates an empty entry that is filled below; later calls
      // return the same token.
      auto& token = xsrf[session];
      if (token.empty()) token = "xsrf-" + std::to_string(++counter);
      return Response::json(200, json{{"xsrftoken", token}}.dump());
    }
    if (r.path == "/fscmRestApi/tokenrelay") {
      // Uses find so that a lookup adds no entry: a session that never called anticsrf gets 401
      // here even though its cookie is valid.
      auto it = xsrf.find(session);
      if (!valid || it == xsrf.end() || r.header("x-xsrf-token") != it->second)
        return Response::json(401, R"({"error":"unauthorised"})");
      // Counted before the choice of token, so fixed token texts count too, while refused requests
      // do not.
      ++issued;
      auto now = std::uint64_t(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      if (token) return Response::json(200, json{{"access_token", *token}}.dump());
      json payload = claims.value_or(json{{"prn", options.user}, {"sub", "subject-1"}});
      // Overwrites any "exp" in the chosen claims. With a lifetime of 3600 and a clock at 1000
      // seconds, the token carries 4600.
      payload["exp"] = now + options.token_lifetime;
      return Response::json(200, json{{"access_token", jwt(payload)}}.dump());
    }
    return Response::text(404, "not found");
  }

  Response oic(const Request& r) {
    if (r.path == "/ic/home") {
      if (sessions.contains(cookie(r, kOicCookie))) return page("Integration Cloud");
      return redirect(fusion_url() + "/idp/login?app=oic");
    }
    if (r.path == "/ic/signin") {
      auto value = new_session("oic");
      sessions.insert(value);
      // Kept apart from sessions, so the list still shows values that drop_sessions has made
      // invalid.
      oic_values.push_back(value);
      return redirect("/ic/home", set_cookie(kOicCookie, value));
    }
    return Response::text(404, "not found");
  }
};

SsoServer::SsoServer(SsoOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The options are in place before the server exists, because its handler reads them. The handler
  // captures the Impl pointer, which stays the same for the life of this object.
  impl_->http = std::make_unique<HttpServer>([impl = impl_.get()](const Request& r) { return impl->handle(r); });
}

// Ends the server while the mutex and maps its handler uses still exist.
SsoServer::~SsoServer() { impl_->http.reset(); }

std::string SsoServer::fusion_url() const { return impl_->fusion_url(); }
std::string SsoServer::oic_url() const { return impl_->oic_url(); }

// Anti-forgery tokens go with the sessions they are keyed by. The counter runs on, so a cookie a
// browser still holds cannot match a session created later.
void SsoServer::drop_sessions() {
  std::lock_guard lock(impl_->mu);
  impl_->sessions.clear();
  impl_->xsrf.clear();
}

// Applies to tokens issued from now on; those already handed out keep their "exp".
void SsoServer::set_token_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->options.token_lifetime = seconds;
}

void SsoServer::set_token_claims(std::optional<json> claims) {
  std::lock_guard lock(impl_->mu);
  impl_->claims = std::move(claims);
}

void SsoServer::set_token_text(std::optional<std::string> token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

int SsoServer::tokens_issued() const {
  std::lock_guard lock(impl_->mu);
  return impl_->issued;
}

std::vector<std::string> SsoServer::oic_sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->oic_values;
}

std::vector<Request> SsoServer::requests() const { return impl_->http->requests(); }

}  // namespace bwfake

// A fake single-sign-on landscape on one port, told apart by host name: a Fusion instance at http://127.0.0.1:<port>
// and an Integration Cloud instance at http://localhost:<port>, each signing in through an identity provider on the
// other host name ("/idp/login").
//
//   bwfake::SsoServer sso;
//   connection.baseUrl = sso.fusion_url();  // or sso.oic_url()
//
// Fusion: "/fscmUI/faces/FuseWelcome" answers 200 with a valid "FUSION_SESSION" cookie, else 302 to the identity
// provider; "/fscmRestApi/anticsrf" answers {"xsrftoken": …} for a valid session and "/fscmRestApi/tokenrelay"
// answers {"access_token": <JWT>} when the "X-XSRF-TOKEN" header carries that token too (401 otherwise). The JWT's
// payload holds "prn" (the user), "sub" and "exp" (now plus the token lifetime), unless the test chose other claims
// or a token of its own (set_token_claims, set_token_text).
// Integration Cloud: "/ic/home" answers 200 with a valid "OCI_SPLAT_DOMAIN_OIDC_SESSION" cookie, else 302 to the
// identity provider.
// The identity provider's login page is a form; with `auto_sign_in` a script submits it shortly after it loads (it
// plays the person). The POST sends the browser back to the instance's sign-in address, which sets the instance's
// session cookie (persistent, HttpOnly) and redirects to the start page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"

namespace bwfake {

struct SsoOptions {
  std::string user = "jane.doe@example.com";
  std::uint64_t token_lifetime = 3600;  // seconds
  bool auto_sign_in = true;
};

class SsoServer {
 public:
  explicit SsoServer(SsoOptions options = {});
  ~SsoServer();

  std::string fusion_url() const;  // "http://127.0.0.1:<port>"
  std::string oic_url() const;     // "http://localhost:<port>"
  // Both instances forget every session: the next start page goes to the identity provider.
  void drop_sessions();
  void set_token_lifetime(std::uint64_t seconds);
  // The token relay's tokens from now on: a JWT whose payload is these claims with "exp" added (nothing: the
  // default claims again).
  void set_token_claims(std::optional<nlohmann::json> claims);
  // ... or this text as it is, whatever its shape (nothing: a JWT again). It wins over the claims.
  void set_token_text(std::optional<std::string> token);
  int tokens_issued() const;                      // answers of the token relay so far
  std::vector<std::string> oic_sessions() const;  // every Integration Cloud session value handed out, in order
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An unsigned JSON Web Token with this payload ("alg": "none").
std::string jwt(const nlohmann::json& payload);
// Unpadded base64url of bytes.
std::string base64url(std::string_view bytes);

}  // namespace bwfake

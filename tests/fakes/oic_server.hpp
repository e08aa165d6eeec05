// A fake Oracle Integration Cloud REST API under "/ic/api/integration/v1".
//
//   bwfake::OicServer oic;
//   oic.put("integrations", {{"id", "ORDERS|01.00.0000"}, {"name", "Orders"}});
//   connection.baseUrl = oic.url();   // basic auth "oic" / "pw"
//
// Authentication: basic (user and password of the options) or, when `instance` is set, a single-sign-on session:
// "Authorization: session", the cookie "OCI_SPLAT_DOMAIN_OIDC_SESSION={token}" and the query pair
// "integrationInstance={instance}". Anything else answers 401.
// Collections ("integrations", "connections", "lookups", "monitoring/instances") page with "limit" (default 100)
// and "offset" and answer {"items":[…],"hasMore":…,"limit":…,"offset":…,"totalResults":…}. One item is found
// below its collection by the percent-decoded "id" (or "name" for lookups), with "/archive" (octet-stream) and
// "/activityStream"; POST ".../schedule/jobs" answers 202. Unknown paths answer 404 with a JSON error body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"

namespace bwfake {

struct OicOptions {
  std::string user = "oic";
  std::string password = "pw";
  std::optional<std::string> instance;  // accept session-cookie requests for this instance
  std::string token = "session-token";
};

class OicServer {
 public:
  explicit OicServer(OicOptions options = {});
  ~OicServer();

  std::string url() const;
  void put(const std::string& collection, nlohmann::json item);  // adds an item to a collection
  std::vector<Request> requests() const;
  void clear_requests();
  void reply_with(std::optional<Response> reply);  // answer every request with this; nullopt resets

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bwfake

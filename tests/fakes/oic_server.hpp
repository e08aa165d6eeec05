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
// and "offset" and answer {"items":[…],"hasMore":…,"limit":…,"offset":…,"totalResults":…}; a page holds at most
// `page_cap` items when that is set, whatever the limit asked, and "hasMore" is written as `has_more` says. One
// item is found below its collection by the percent-decoded "id" (an integration also by "code|version", a lookup
// by "name"), with "/archive" (octet-stream: the bytes set for it, else a small zip-like answer) and
// "/activityStream" (the stream set for it, else no items); POST ".../schedule/jobs" answers 202 with a fresh
// "jobId". Unknown paths answer 404 with a JSON error body. A reply set for the n-th request answers it instead.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"

namespace bwfake {

enum class HasMore { boolean, text, missing };  // true/false, "true"/"false", or no key

struct OicOptions {
  std::string user = "oic";
  std::string password = "pw";
  std::optional<std::string> instance;  // accept session-cookie requests for this instance
  std::string token = "session-token";
  std::size_t page_cap = 0;  // 0: a page is as large as the limit asks
  HasMore has_more = HasMore::boolean;
};

class OicServer {
 public:
  explicit OicServer(OicOptions options = {});
  ~OicServer();

  std::string url() const;
  void put(const std::string& collection, nlohmann::json item);  // adds an item to a collection
  // The "/archive" answer of the integration with this full id ("CODE|VERSION").
  void set_archive(const std::string& full_id, std::string bytes, std::string content_type = "application/octet-stream");
  // The "/activityStream" answer of one instance.
  void set_activity(const std::string& instance_id, nlohmann::json stream);
  // Answers the n-th request (1 for the first, counted from the start or the last clear_requests) with this reply.
  void reply_to(std::size_t n, Response reply);
  std::vector<Request> requests() const;
  void clear_requests();
  void reply_with(std::optional<Response> reply);  // answer every request with this; nullopt resets

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bwfake

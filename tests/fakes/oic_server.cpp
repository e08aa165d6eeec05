#include "fakes/oic_server.hpp"

#include <map>
#include <mutex>

namespace bwfake {

using nlohmann::json;

namespace {
constexpr std::string_view root = "/ic/api/integration/v1/";

Response error(int status, const std::string& title) {
  return Response::json(status, json{{"status", status}, {"title", title}, {"type", "about:blank"}}.dump());
}
}  // namespace

struct OicServer::Impl {
  OicOptions options;
  mutable std::mutex mu;
  std::map<std::string, std::vector<json>> collections;
  std::optional<Response> canned;
  std::unique_ptr<HttpServer> http;

  bool authorised(const Request& r) {
    if (auto basic = r.basic_auth()) return basic->first == options.user && basic->second == options.password;
    if (!options.instance || r.header("authorization") != "session") return false;
    if (r.header("cookie") != "OCI_SPLAT_DOMAIN_OIDC_SESSION=" + options.token) return false;
    for (const auto& [k, v] : r.query_pairs())
      if (k == "integrationInstance") return v == *options.instance;
    return false;
  }

  Response handle(const Request& r) {
    std::lock_guard lock(mu);
    if (canned) return *canned;
    if (!authorised(r)) return error(401, "Unauthorized");
    if (!r.path.starts_with(root)) return error(404, "Not Found");
    std::string rest = r.path.substr(root.size());
    std::string collection = rest.starts_with("monitoring/instances") ? "monitoring/instances"
                                                                       : rest.substr(0, rest.find('/'));
    auto found = collections.find(collection);
    if (found == collections.end()) return error(404, "Not Found");
    const auto& items = found->second;
    rest = rest.substr(collection.size());
    if (rest.empty()) {
      std::size_t limit = 100, offset = 0;
      for (const auto& [k, v] : r.query_pairs()) {
        if (k == "limit") limit = std::stoul(v);
        if (k == "offset") offset = std::stoul(v);
      }
      json page = json::array();
      for (std::size_t i = offset; i < items.size() && page.size() < limit; ++i) page.push_back(items[i]);
      return Response::json(200, json{{"items", page},
                                      {"hasMore", offset + page.size() < items.size()},
                                      {"limit", limit},
                                      {"offset", offset},
                                      {"totalResults", items.size()}}
                                     .dump());
    }
    // "/{id}" and what follows it
    std::string segment = rest.substr(1, rest.find('/', 1) == std::string::npos ? std::string::npos : rest.find('/', 1) - 1);
    std::string tail = rest.substr(1 + segment.size());
    std::string id = form_decode(segment);
    const char* key = collection == "lookups" ? "name" : "id";
    for (const auto& item : items) {
      if (!item.contains(key) || item[key] != id) continue;
      if (tail.empty() && r.method == "GET") return Response::json(200, item.dump());
      if (tail == "/archive") return Response{200, {{"Content-Type", "application/octet-stream"}}, "PK\x03\x04 archive"};
      if (tail == "/activityStream") return Response::json(200, json{{"items", json::array()}}.dump());
      if (tail == "/schedule/jobs" && r.method == "POST") return Response::json(202, json{{"status", "SUBMITTED"}}.dump());
      return error(405, "Method Not Allowed");
    }
    return error(404, "Resource " + id + " not found");
  }
};

OicServer::OicServer(OicOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  for (const char* c : {"integrations", "connections", "lookups", "monitoring/instances"}) impl_->collections[c];
  impl_->http = std::make_unique<HttpServer>([impl = impl_.get()](const Request& r) { return impl->handle(r); });
}

OicServer::~OicServer() { impl_->http.reset(); }

std::string OicServer::url() const { return impl_->http->url(); }

void OicServer::put(const std::string& collection, json item) {
  std::lock_guard lock(impl_->mu);
  impl_->collections[collection].push_back(std::move(item));
}

std::vector<Request> OicServer::requests() const { return impl_->http->requests(); }
void OicServer::clear_requests() { impl_->http->clear_requests(); }

void OicServer::reply_with(std::optional<Response> reply) {
  std::lock_guard lock(impl_->mu);
  impl_->canned = std::move(reply);
}

}  // namespace bwfake

/*
 * Answers a REST API from JSON items kept in memory. HttpServer calls handle on its own thread;
 * handle counts the request, tries the preset replies, checks the credentials, picks the
 * collection from the path and then returns a page or looks for one item. The test's setters and
 * handle share their state under one mutex, so items and replies may be changed while the server
 * runs.
 */
#include "fakes/oic_server.hpp"

#include <charconv>
#include <map>
#include <mutex>

namespace bwfake {

using nlohmann::json;

namespace {
constexpr std::string_view root = "/ic/api/integration/v1/";

Response error(int status, const std::string& title) {
  return Response::json(status, json{{"status", status}, {"title", title}, {"type", "about:blank"}}.dump());
}

// The whole text must be a number that fits: "", "-1", "10x" and an overflowing value all give the
// fallback.
std::size_t number(const std::string& text, std::size_t fallback) {
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : fallback;
}

std::string text_of(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An integration with code "ORDERS" and version "01.00.0000" also answers to "ORDERS|01.00.0000"
// when its "id" differs. The check for "code" keeps items without one from matching through this
// joined form.
bool names(const std::string& collection, const json& item, const std::string& id) {
  if (collection == "lookups") return text_of(item, "name") == id;
  if (text_of(item, "id") == id) return true;
  return collection == "integrations" && item.contains("code") && text_of(item, "code") + "|" + text_of(item, "version") == id;
}
}  // namespace

struct OicServer::Impl {
  OicOptions options;
  mutable std::mutex mu;
  std::map<std::string, std::vector<json>> collections;
  std::map<std::string, std::pair<std::string, std::string>> archives;
  std::map<std::string, json> activity;
  std::map<std::size_t, Response> replies;
  // Counts from the start or the last clear_requests; jobs is not reset there, so job ids stay
  // fresh.
  std::size_t handled = 0;
  std::size_t jobs = 0;
  std::optional<Response> canned;
  std::unique_ptr<HttpServer> http;

  bool authorised(const Request& r) {
    // Readable Basic credentials decide alone; the session check is reached only without them.
    if (auto basic = r.basic_auth()) return basic->first == options.user && basic->second == options.password;
    if (!options.instance || r.header("authorization") != "session") return false;
    // The whole Cookie header is compared, so a further cookie beside this one makes the request
    // fail.
    if (r.header("cookie") != "OCI_SPLAT_DOMAIN_OIDC_SESSION=" + options.token) return false;
    for (const auto& [k, v] : r.query_pairs())
      if (k == "integrationInstance") return v == *options.instance;
    return false;
  }

  json has_more(bool more) const {
    // C strings become JSON strings here, while the plain bool below becomes a JSON boolean.
    if (options.has_more == HasMore::text) return more ? "true" : "false";
    return more;
  }

  Response page(const Request& r, const std::vector<json>& items) {
    std::size_t limit = 100, offset = 0;
    for (const auto& [k, v] : r.query_pairs()) {
      if (k == "limit") limit = number(v, limit);
      if (k == "offset") offset = number(v, offset);
    }
    // With 5 items, limit 100, cap 2 and offset 2, the page holds items 2 and 3 and has more, as 4
    // < 5; offset 4 gives one item and no more. "limit" still echoes 100. An offset past the end
    // gives an empty page.
    std::size_t size = options.page_cap ? std::min(limit, options.page_cap) : limit;
    json items_out = json::array();
    for (std::size_t i = offset; i < items.size() && items_out.size() < size; ++i) items_out.push_back(items[i]);
    json out = {{"items", items_out}, {"limit", limit}, {"offset", offset}, {"totalResults", items.size()}};
    if (options.has_more != HasMore::missing) out["hasMore"] = has_more(offset + items_out.size() < items.size());
    return Response::json(200, out.dump());
  }

  Response handle(const Request& r) {
    std::lock_guard lock(mu);
    // Counting comes first, so refused requests also use up a number.
    ++handled;
    // A numbered reply wins over the general one, and both are sent before credentials or path are
    // looked at.
    if (auto it = replies.find(handled); it != replies.end()) return it->second;
    if (canned) return *canned;
    if (!authorised(r)) return error(401, "Unauthorized");
    if (!r.path.starts_with(root)) return error(404, "Not Found");
    std::string rest = r.path.substr(root.size());
    // This name contains a slash itself, so cutting at the first slash would miss it.
    std::string collection = rest.starts_with("monitoring/instances") ? "monitoring/instances"
                                                                       : rest.substr(0, rest.find('/'));
    auto found = collections.find(collection);
    if (found == collections.end()) return error(404, "Not Found");
    const auto& items = found->second;
    rest = rest.substr(collection.size());
    if (rest.empty()) return page(r, items);
    // "/{id}" and what follows it
    auto slash = rest.find('/', 1);
    // "/ORDERS%7C01.00.0000/archive" has its second slash at 20, giving a segment of 19 characters
    // and the tail "/archive". Decoding follows the split, so an encoded slash stays in the id.
    std::string segment = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string tail = rest.substr(1 + segment.size());
    std::string id = form_decode(segment);
    for (const auto& item : items) {
      if (!names(collection, item, id)) continue;
      if (tail.empty() && r.method == "GET") return Response::json(200, item.dump());
      if (tail == "/archive") {
        // Looked up by the id as requested, so an archive stored under "CODE|VERSION" is missed
        // when the item is asked for by another id.
        if (auto a = archives.find(id); a != archives.end())
          return Response{200, {{"Content-Type", a->second.second}}, a->second.first};
        return Response{200, {{"Content-Type", "application/octet-stream"}}, "PK\x03\x04 archive"};
      }
      if (tail == "/activityStream") {
        auto a = activity.find(id);
        return Response::json(200, (a != activity.end() ? a->second : json{{"items", json::array()}}).dump());
      }
      if (tail == "/schedule/jobs" && r.method == "POST")
        return Response::json(202, json{{"jobId", "job-" + std::to_string(++jobs)}, {"status", "SUBMITTED"}}.dump());
      // The item exists but the tail or method is not served; an unknown id falls through to the
      // 404 below.
      return error(405, "Method Not Allowed");
    }
    return error(404, "Resource " + id + " not found");
  }
};

OicServer::OicServer(OicOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Creates the empty collections, so asking for one without items gives an empty page instead of
  // 404.
  for (const char* c : {"integrations", "connections", "lookups", "monitoring/instances"}) impl_->collections[c];
  // Made last, because requests can arrive as soon as the server exists. The raw pointer stays
  // valid as impl_ owns the object on the heap.
  impl_->http = std::make_unique<HttpServer>([impl = impl_.get()](const Request& r) { return impl->handle(r); });
}

// Stops the server thread while the state that handle reads still exists.
OicServer::~OicServer() { impl_->http.reset(); }

std::string OicServer::url() const { return impl_->http->url(); }

void OicServer::put(const std::string& collection, json item) {
  std::lock_guard lock(impl_->mu);
  impl_->collections[collection].push_back(std::move(item));
}

void OicServer::set_archive(const std::string& full_id, std::string bytes, std::string content_type) {
  std::lock_guard lock(impl_->mu);
  impl_->archives[full_id] = {std::move(bytes), std::move(content_type)};
}

void OicServer::set_activity(const std::string& instance_id, json stream) {
  std::lock_guard lock(impl_->mu);
  impl_->activity[instance_id] = std::move(stream);
}

void OicServer::reply_to(std::size_t n, Response reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[n] = std::move(reply);
}

std::vector<Request> OicServer::requests() const { return impl_->http->requests(); }

void OicServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  // Takes the log's lock while holding mu. No deadlock follows, as HttpServer releases its log
  // lock before calling handle.
  impl_->http->clear_requests();
  impl_->handled = 0;
  impl_->replies.clear();
}

void OicServer::reply_with(std::optional<Response> reply) {
  std::lock_guard lock(impl_->mu);
  impl_->canned = std::move(reply);
}

}  // namespace bwfake

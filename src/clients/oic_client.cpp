/*
 * Builds requests to an Oracle Integration instance, sends them and boils the JSON answers down to
 * small summaries. The path and query builders produce the parts of an OicRequest; send passes it
 * to send_with, which asks target_for for the host, adds the sign-in and returns either the raw
 * body or an error text. The summarize functions then take the parsed answer and run it through
 * each_item. Parsing lies between the two halves and is left to the caller. Nothing is kept
 * between calls, so everything a request depends on comes from its Connection and OicRequest.
 */
#include "clients/oic_client.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "clients/atp_client.hpp"
#include "common/url.hpp"
#include "net/http.hpp"

namespace oic_client {

namespace {

// A header value in debug form: Some("…") with quotes and backslashes escaped and bytes outside visible ASCII as
// \x.., or None.
std::string debug_location(const std::optional<std::string>& location) {
  if (!location) return "None";
  std::string out = "Some(\"";
  // Read as unsigned so that bytes from 0x80 up satisfy c >= 0x7f and print as two hex digits:
  // 0xe9 becomes \xe9. A tab is let through unchanged.
  for (unsigned char c : *location) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if ((c < 0x20 && c != '\t') || c >= 0x7f) {
      out += fmt::format("\\x{:x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

// The filter value between apostrophes: a backslash or apostrophe cannot end it.
std::string filter_value(std::string_view v) {
  // Works byte by byte, so it's becomes it\'s. The surrounding apostrophes are added by
  // instances_query, not here.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// Gives an empty string when the key is absent or holds something other than a string, so a number
// or null under the key reads the same as no value. The item must be an object, which each_item
// ensures for the summaries.
std::string text_of(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Maps the elements of the answer's "items" array through summary, in order. An answer of another
// shape gives an empty list rather than an error. An element that is not an object is replaced by
// an empty one, so the result has as many entries as the array and summary can look up keys
// without checking.
template <class F>
std::vector<json> each_item(const json& answer, F&& summary) {
  std::vector<json> out;
  if (!answer.is_object()) return out;
  auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) return out;
  for (const auto& item : *items) out.push_back(summary(item.is_object() ? item : json::object()));
  return out;
}

}  // namespace

std::string truncate(std::string_view text, std::size_t max_bytes) { return atp_client::truncate(text, max_bytes); }

QueryPair num(std::string_view name, std::uint32_t value) { return {std::string(name), std::to_string(value)}; }

// A key given twice keeps its last value.
json object(const std::vector<std::pair<std::string, json>>& pairs) {
  json out = json::object();
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

// Works out where requests go. Without SSO it is the base URL, trimmed and without trailing
// slashes, because request paths are appended directly. With SSO the first host label becomes the
// instance name and is replaced by design: host a.b.c gives design.b.c with instance a, and any
// path after the host is dropped. An SSO result without an instance means the URL could not be
// split this way, and send_with turns that into an error.
OicTarget target_for(const Connection& c) {
  std::string_view base = text::trim(c.baseUrl);
  while (base.ends_with('/')) base.remove_suffix(1);
  OicTarget plain{std::string(base), std::nullopt};
  if (c.authType != connections::SignIn::sso) return plain;
  std::string_view scheme = "https", rest = base;
  if (auto sep = base.find("://"); sep != std::string_view::npos) {
    scheme = base.substr(0, sep);
    rest = base.substr(sep + 3);
  }
  std::string_view host = rest.substr(0, rest.find('/'));
  auto dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0) return plain;
  std::string_view label = host.substr(0, dot), domain = host.substr(dot + 1);
  // A host already starting with design names no instance, and a host of only two labels, such as
  // a.b, is too short to hold one.
  if (text::iequals_ascii(label, "design") || domain.find('.') == std::string_view::npos) return plain;
  return {fmt::format("{}://design.{}", scheme, domain), std::string(label)};
}

std::string instance_url_message() {
  return "This SSO connection needs the instance URL, not the design host — e.g. "
         "https://<instance>.integration.<region>.ocp.oraclecloud.com. The design host and the instance parameter "
         "are derived from it.";
}

std::expected<std::string, std::string> send(const Connection& c, const OicRequest& r) {
  return send_with(c, r, instance_url_message());
}

// Each failure comes back as text: a sign-in that cannot be made, a body that cannot be
// serialized, a transport error, or a status outside 200 to 299. The first two return before
// anything is sent.
std::expected<std::string, std::string> send_with(const Connection& c, const OicRequest& r,
                                                  std::string_view no_instance_message) {
  const OicTarget target = target_for(c);
  net::Request req;
  req.max_body = max_answer_bytes;
  // Any method other than exactly "POST" goes out as GET.
  req.method = r.method == "POST" ? "POST" : "GET";
  req.url = target.base_url + r.path;
  // Copied because the request is const and the instance parameter has to be added behind the
  // caller's own pairs.
  Query pairs = r.query;
  if (target.instance) pairs.emplace_back("integrationInstance", *target.instance);
  for (std::size_t i = 0; i < pairs.size(); ++i)
    req.url += (i == 0 ? "?" : "&") + url::form_encode(pairs[i].first) + "=" + url::form_encode(pairs[i].second);
  req.headers.emplace_back("Accept", r.accept);
  if (c.authType != connections::SignIn::sso) {
    req.basic_auth = std::pair{c.username, c.password};
  } else if (!target.instance) {
    // Checked before the token, so a user with an unusable URL hears about that first instead of
    // being told to log in.
    return std::unexpected(std::string(no_instance_message));
  } else if (!c.ssoToken) {
    return std::unexpected(std::string("This connection uses SSO but hasn't logged in yet."));
  } else {
    // The token itself travels in the cookie; the Authorization header carries only the fixed
    // word.
    req.headers.emplace_back("Authorization", "session");
    req.headers.emplace_back("Cookie", "OCI_SPLAT_DOMAIN_OIDC_SESSION=" + *c.ssoToken);
  }
  if (r.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    try {
      // Strict handling throws on text that is not valid UTF-8, and the catch below turns that
      // into an error result.
      req.body = r.body->dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
      return std::unexpected(std::string("Failed to build request body: ") + e.what());
    }
  }
  auto res = net::send(req);
  if (!res) return std::unexpected(net::error_text(res.error()));
  // Tested ahead of the general status check so that the message can show the location header,
  // which tells more than the body of a redirect.
  if (res->status >= 300 && res->status <= 399) {
    auto phrase = net::reason_phrase(res->status);
    return std::unexpected(fmt::format("Server redirected ({}{}{}) instead of answering — location: {}", res->status,
                                       phrase.empty() ? "" : " ", phrase, debug_location(res->header("location"))));
  }
  if (res->status < 200 || res->status > 299)
    return std::unexpected(
        fmt::format("OIC call failed ({}): {}", res->status, truncate(text::utf8_lossy(res->body), 500)));
  return std::move(res->body);
}

std::string full_id(std::string_view code, std::string_view version) { return fmt::format("{}|{}", code, version); }

// Code and version are joined first and encoded together, so the id stays a single path segment
// even if the code contains a slash. The archive and schedule paths append their suffixes after
// the encoding, which keeps those slashes as separators.
std::string integration_path(std::string_view code, std::string_view version) {
  return fmt::format("{}/integrations/{}", api_root, url::encode_segment(full_id(code, version)));
}
std::string integration_archive_path(std::string_view code, std::string_view version) {
  return integration_path(code, version) + "/archive";
}
std::string integration_schedule_path(std::string_view code, std::string_view version) {
  return integration_path(code, version) + "/schedule/jobs";
}
std::string lookup_path(std::string_view name) { return fmt::format("{}/lookups/{}", api_root, url::encode_segment(name)); }
std::string instance_path(std::string_view id) {
  return fmt::format("{}/monitoring/instances/{}", api_root, url::encode_segment(id));
}
std::string instance_activity_path(std::string_view id) { return instance_path(id) + "/activityStream"; }

Query collection_query(std::uint32_t offset) { return {{"limit", "100"}, num("offset", offset)}; }

Query integrations_query(std::uint32_t offset) {
  return {{"limit", "100"}, num("offset", offset), {"totalResults", "true"}};
}

// Conditions that are absent leave no trace in the filter, and with none at all the q parameter is
// omitted. Code A with status B gives {code:'A',status:'B'}. Percent-encoding happens later, in
// send_with.
Query instances_query(const std::optional<std::string>& code, const std::optional<std::string>& status,
                      const std::optional<std::string>& primary_value, std::string_view time_window,
                      std::uint32_t limit) {
  Query q{num("limit", limit)};
  if (!time_window.empty()) q.emplace_back("timewindow", std::string(time_window));
  std::vector<std::string> conditions;
  if (code) conditions.push_back("code:'" + filter_value(*code) + "'");
  if (status) conditions.push_back("status:'" + filter_value(*status) + "'");
  if (primary_value) conditions.push_back("primaryValue:'" + filter_value(*primary_value) + "'");
  if (!conditions.empty()) {
    std::string filter = "{";
    for (std::size_t i = 0; i < conditions.size(); ++i) filter += (i ? "," : "") + conditions[i];
    q.emplace_back("q", filter + "}");
  }
  return q;
}

// Turns an object of parameters into a list of name and value pairs in which each value is text:
// {"n":5} yields name n with value "5". Strings are taken as they are, since dumping them would
// add quotes. Missing, empty or non-object parameters give an empty object.
json submit_body(const std::optional<json>& parameters) {
  if (!parameters || !parameters->is_object() || parameters->empty()) return json::object();
  json values = json::array();
  for (const auto& [k, v] : parameters->items())
    values.push_back(object({{"name", k},
                             {"value", v.is_string() ? v.get<std::string>()
                                                     : v.dump(-1, ' ', false, json::error_handler_t::replace)}}));
  return object({{"parameterValues", values}});
}

// Both sides are lowercased before the search. An empty needle matches any item that has a string
// name, while an item without one never matches.
bool name_contains(const json& item, std::string_view needle) {
  if (!item.is_object()) return false;
  auto it = item.find("name");
  if (it == item.end() || !it->is_string()) return false;
  return text::lower(it->get_ref<const std::string&>()).find(text::lower(needle)) != std::string::npos;
}

std::vector<json> summarize_integrations(const json& answer) {
  return each_item(answer, [](const json& e) {
    return object({{"id", text_of(e, "id")},
                   {"name", text_of(e, "name")},
                   {"version", text_of(e, "version")},
                   {"status", text_of(e, "status")},
                   {"pattern", text_of(e, "patternDescription")},
                   {"lastUpdated", text_of(e, "lastUpdatedDate")}});
  });
}

std::vector<json> summarize_connections(const json& answer) {
  return each_item(answer, [](const json& e) {
    return object({{"id", text_of(e, "id")},
                   {"name", text_of(e, "name")},
                   {"status", text_of(e, "status")},
                   {"adapterType", text_of(e, "adapterType")},
                   {"lastUpdated", text_of(e, "lastUpdatedDate")}});
  });
}

std::vector<json> summarize_lookups(const json& answer) {
  return each_item(answer, [](const json& e) {
    return object({{"name", text_of(e, "name")},
                   {"description", text_of(e, "description")},
                   {"lastUpdated", text_of(e, "lastUpdatedDate")}});
  });
}

std::vector<json> summarize_instances(const json& answer) {
  return each_item(answer, [](const json& e) {
    std::string primary, secondary;
    if (auto t = e.find("trackings"); t != e.end() && t->is_array()) {
      // Flags rather than a test for empty text, so a first tracking with an empty value still
      // holds its place. Values x (not primary), y (primary), z (not primary) give primary y and
      // secondary x.
      bool have_primary = false, have_secondary = false;
      for (const auto& tr : *t) {
        bool is_primary = tr.is_object() && tr.contains("primary") && tr["primary"].is_boolean() &&
                          tr["primary"].get<bool>();
        std::string value = tr.is_object() ? text_of(tr, "value") : std::string();
        if (is_primary && !have_primary) {
          primary = value;
          have_primary = true;
        } else if (!is_primary && !have_secondary) {
          secondary = value;
          have_secondary = true;
        }
      }
    }
    // These two are copied with whatever JSON type they have, and the defaults 0 and false apply
    // only when the key is missing; an explicit null stays null.
    auto duration = e.find("duration");
    auto faults = e.find("hasRecoverableFaults");
    return object({{"id", text_of(e, "id")},
                   {"integrationId", text_of(e, "integrationId")},
                   {"integrationName", text_of(e, "integrationName")},
                   {"version", text_of(e, "integrationVersion")},
                   {"status", text_of(e, "status")},
                   {"creationDate", text_of(e, "creationDate")},
                   {"lastTrackedTime", text_of(e, "lastTrackedTime")},
                   {"durationMs", duration != e.end() ? *duration : json(0)},
                   {"primaryValue", primary},
                   {"secondaryValue", secondary},
                   {"hasRecoverableFaults", faults != e.end() ? *faults : json(false)},
                   {"invokedBy", text_of(e, "invokedBy")}});
  });
}

}  // namespace oic_client

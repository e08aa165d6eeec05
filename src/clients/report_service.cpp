/*
 * Renders SOAP request trees as XML, posts them to a connection's report service and reduces the
 * answer to body text or one failure message. A caller builds a SoapElement tree, has one of the
 * two envelope functions render it and passes the string to send_report_service_request. That
 * function posts through post_envelope and, for a status outside 2xx, searches the body for a
 * fault. Code that must judge the status or headers itself can call post_envelope directly.
 * Nothing is kept between calls.
 */
#include "clients/report_service.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/text.hpp"
#include "clients/xml_reader.hpp"
#include "net/http.hpp"

namespace report_service {

namespace {

constexpr std::string_view kServicePath = "/xmlpserver/services/PublicReportWSSService";
// An answer is held whole in memory; a larger one is refused rather than read.
constexpr std::size_t kMaxAnswerBytes = 256u * 1024 * 1024;
// The diagnostics of send_report_service_request carry the tag of its first caller, the catalog installation.
constexpr std::string_view kTag = "[pelloria_objects] ";

// Recursive, with two spaces of indent per level. An element without children stays on one line,
// so no layout blanks get into its value; once there are children, `text` is ignored. Names and
// texts go out unescaped.
void write_element(std::string& out, const SoapElement& e, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  if (e.children.empty()) {
    out += "<" + e.name + ">" + e.text + "</" + e.name + ">\n";
    return;
  }
  out += "<" + e.name + ">\n";
  for (const auto& c : e.children) write_element(out, c, depth + 1);
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += "</" + e.name + ">\n";
}

void write_one_line(std::string& out, const SoapElement& e) {
  out += "<" + e.name + ">";
  if (e.children.empty()) out += e.text;
  for (const auto& c : e.children) write_one_line(out, c);
  out += "</" + e.name + ">";
}

// Leaves soap:Envelope and soap:Body open, so each caller must append both closing tags. The
// prefix declared here has to be the one used in the element names, or those names are unbound.
std::string envelope_head(const SoapNamespace& ns) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"\n"
      "               xmlns:";
  out += ns.prefix;
  out += "=\"";
  out += ns.uri;
  out +=
      "\">\n"
      "  <soap:Header/>\n"
      "  <soap:Body>\n";
  return out;
}

}  // namespace

void diag(const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  std::fputs(out.c_str(), stderr);
}

std::string soap_envelope(const SoapElement& operation, const SoapNamespace& ns) {
  std::string out = envelope_head(ns);
  // Depth 2 gives four spaces, one level below soap:Body.
  write_element(out, operation, 2);
  out += "  </soap:Body>\n</soap:Envelope>\n";
  return out;
}

std::string soap_envelope_one_line(const SoapElement& operation, const SoapNamespace& ns) {
  std::string out = envelope_head(ns);
  out += "    ";
  write_one_line(out, operation);
  out += "\n  </soap:Body>\n</soap:Envelope>";
  return out;
}

// Each input character is looked at once, so the ampersands written here are not escaped again.
// Text that is already escaped is, though: "&lt;" becomes "&amp;lt;". Escape a value exactly once.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string snippet(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter is one character
    // and a cut never falls inside one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested before counting: a text of exactly 4000 characters comes back whole, and a longer one
    // is cut where character 4001 begins.
    if (chars == 4000) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

bool is_missing_folder_fault(std::string_view message) {
  std::string lower = text::lower_ascii(message);
  return lower.find("doesn't exist") != std::string::npos || lower.find("does not exist") != std::string::npos;
}

// Strips every trailing slash, not just one: "base//" and "base" give the same URL.
std::string endpoint(std::string_view base_url) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(kServicePath);
}

std::string status_text(long status) {
  auto phrase = net::reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + text::quoted(*value) + ")" : std::string("None");
}

std::optional<std::string> extract_fault_text(std::string_view body) {
  pugi::xml_document doc;
  if (!xml_reader::parse(doc, body)) return std::nullopt;
  auto fault = xml_reader::find_first(doc, "faultstring", "Reason");
  if (!fault) return std::nullopt;
  std::optional<std::string> candidate;
  // SOAP 1.2 wraps the message in a Text element inside Reason, while a SOAP 1.1 faultstring holds
  // it directly. The first child element is therefore tried first and the fault node itself
  // second. The node type test skips blanks between tags.
  auto child = fault.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
  if (child) candidate = xml_reader::first_child_text(child);
  if (!candidate) candidate = xml_reader::first_child_text(fault);
  if (!candidate) return std::nullopt;
  return std::string(text::trim_ascii(*candidate));
}

// The match is case-sensitive, and a hit replaces the whole fault text; other faults pass through
// unchanged.
std::optional<std::string> extract_report_service_fault(std::string_view body) {
  auto text = extract_fault_text(body);
  if (text && text->find("Security violation") != std::string::npos)
    return std::string("Permission denied: this account isn't allowed to create catalog objects here.");
  return text;
}

// A 4xx or 5xx is a successful return here, because SOAP faults arrive with such statuses and the
// caller needs their body. Callers must check `status` themselves.
std::expected<PostAnswer, std::string> post_envelope(const Connection& connection, const PostOptions& options,
                                                     std::string_view envelope) {
  net::Request req;
  req.method = "POST";
  req.url = endpoint(connection.baseUrl);
  req.headers.emplace_back("Content-Type", "application/soap+xml; charset=utf-8");
  if (options.soap_action) req.headers.emplace_back("SOAPAction", *options.soap_action);
  // A missing token fails before anything is sent. Every sign-in kind other than sso uses basic
  // authentication.
  if (connection.authType == connections::SignIn::sso) {
    if (!connection.ssoToken) return std::unexpected(std::string(options.sso_missing_message));
    req.headers.emplace_back("Authorization", "Bearer " + *connection.ssoToken);
  } else {
    req.basic_auth = std::pair{connection.username, connection.password};
  }
  req.body = std::string(envelope);
  req.accept_invalid_certs = false;  // report-service calls always verify the certificate
  req.max_body = kMaxAnswerBytes;

  auto res = net::send(req);
  // Only request and body errors are logged, but every kind is returned to the caller.
  if (!res) {
    if (res.error().kind == net::ErrorKind::request)
      diag(std::string(options.tag) + "request failed: " + res.error().message);
    else if (res.error().kind == net::ErrorKind::body)
      diag(std::string(options.tag) + "failed to read response body: " + res.error().message);
    return std::unexpected(net::error_text(res.error()));
  }
  // The whole 3xx range fails, so a PostAnswer never carries such a status.
  if (res->status >= 300 && res->status <= 399) {
    auto location = res->header("Location");
    diag(std::string(options.tag) + "got redirected: status=" + status_text(res->status) +
         " location=" + debug_optional(location));
    return std::unexpected("Server redirected (" + status_text(res->status) +
                           ") instead of answering — location: " + debug_optional(location));
  }
  // The headers are copied first because take_text is called on the moved response.
  PostAnswer answer{res->status, res->header("Content-Type"), res->header("Content-Encoding"), {}};
  auto text = std::move(*res).take_text();
  if (!text) {
    diag(std::string(options.tag) + "failed to read response body: " + text.error());
    return std::unexpected("Failed to read response body: " + text.error());
  }
  answer.body = std::move(*text);
  return answer;
}

// `operation` only labels the diagnostics; what the service is asked to do depends on the envelope
// alone.
std::expected<std::string, std::string> send_report_service_request(const Connection& connection,
                                                                   std::string_view operation,
                                                                   std::string_view envelope) {
  diag(fmt::format("{}POST {} op={} connection={} auth_type={} user={}", kTag, endpoint(connection.baseUrl), operation,
                   connection.nickname, connection.authType.text(), connection.username));
  PostOptions options{kTag, std::nullopt, "This connection uses SSO but hasn't logged in yet."};
  auto answer = post_envelope(connection, options, envelope);
  if (!answer) return std::unexpected(answer.error());
  diag(fmt::format("{}response op={} status={} body_len={}", kTag, operation, status_text(answer->status),
                   answer->body.size()));
  diag(fmt::format("{}response body:\n{}", kTag, snippet(answer->body)));
  // A 2xx body is returned as it is, without a search for a fault.
  if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
  auto fault = extract_report_service_fault(answer->body);
  diag(fmt::format("{}extracted fault: {}", kTag, debug_optional(fault)));
  if (fault) return std::unexpected(*fault);
  // Reached when the body yields no fault, for instance because it isn't parseable XML; the status
  // and the start of the body then stand in for the message.
  return std::unexpected("SOAP call failed (" + status_text(answer->status) + "). Response:\n" + snippet(answer->body));
}

}  // namespace report_service

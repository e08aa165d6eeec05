// The transport to a connection's BI Publisher report service: the SOAP envelope, one POST with the connection's
// authentication, and the reading of the faults it answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/connection.hpp"

namespace report_service {

using connections::Connection;

// One diagnostic line on stderr.
void diag(const std::string& line);

// ---- SOAP envelopes ----

// One element of a request body. `text` is written as it is (escape values with xml_escape); an element with
// children has no text.
struct SoapElement {
  std::string name;  // qualified, e.g. "pub:folderAbsolutePath"
  std::string text;
  std::vector<SoapElement> children;
};

// The namespace the operation's elements are qualified with, declared on the envelope.
struct SoapNamespace {
  std::string_view prefix;
  std::string_view uri;
};
inline constexpr SoapNamespace kPublicReportService{"pub", "http://xmlns.oracle.com/oxp/service/PublicReportService"};

// The one envelope frame of every report-service request: XML declaration, soap:Envelope binding soap and the
// operation's namespace, empty soap:Header, soap:Body holding `operation`.
std::string soap_envelope(const SoapElement& operation, const SoapNamespace& ns = kPublicReportService);
// The same frame with `operation` on one line (no blanks between elements) and no line feed after the last line.
std::string soap_envelope_one_line(const SoapElement& operation, const SoapNamespace& ns = kPublicReportService);

std::string xml_escape(std::string_view text);

// ---- transport ----

// The service URL: base URL without trailing "/" followed by the service path.
std::string endpoint(std::string_view base_url);

// The per-call choices of one POST, and the raw answer it hands back.
struct PostOptions {
  std::string_view tag;                      // diagnostics, e.g. "[pelloria_objects] "
  std::optional<std::string> soap_action;    // header value, or no header
  std::string_view sso_missing_message;      // failure when authType is "sso" without a token
};
struct PostAnswer {
  long status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::string body;  // text
};
// Builds, authenticates and sends one POST; answers any non-3xx status with its body text.
std::expected<PostAnswer, std::string> post_envelope(const Connection& connection, const PostOptions& options,
                                                     std::string_view envelope);

// Sends one envelope to the connection's report service; the body of a 2xx answer, else the failure message.
std::expected<std::string, std::string> send_report_service_request(const Connection& connection,
                                                                   std::string_view operation,
                                                                   std::string_view envelope);

// "302 Found", "599 <unknown status code>".
std::string status_text(long status);
// Some("value") / None, as the diagnostics and redirect messages write optional texts.
std::string debug_optional(const std::optional<std::string>& value);
// The first 4,000 characters (not bytes) of a text.
std::string snippet(std::string_view text);

// ---- faults ----

// The fault text of an answer without any rewrite: first faultstring/Reason, its text trimmed.
std::optional<std::string> extract_fault_text(std::string_view body);
// The fault message an answer carries ("Security violation" rewritten), or nothing.
std::optional<std::string> extract_report_service_fault(std::string_view body);
bool is_missing_folder_fault(std::string_view message);

}  // namespace report_service

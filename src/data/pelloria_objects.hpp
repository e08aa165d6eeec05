// The report-service transport (one SOAP call to a connection's BI Publisher public report service), its helpers,
// and the installation of the program's own data model and report in the user's catalog folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "records/connection.hpp"
#include "json/codec.hpp"

namespace pelloria_objects {

using connections::Connection;

// ---- SOAP envelopes ----

// One element of a request body. `text` is written as it is (escape values with xml_escape); an element with
// children has no text.
struct SoapElement {
  std::string name;  // qualified, e.g. "pub:folderAbsolutePath"
  std::string text;
  std::vector<SoapElement> children;
};

// The one envelope frame of every report-service request: XML declaration, soap:Envelope binding soap and pub,
// empty soap:Header, soap:Body holding `operation`.
std::string soap_envelope(const SoapElement& operation);

std::string xml_escape(std::string_view text);

// ---- transport ----

// Sends one envelope to the connection's report service; the body of a 2xx answer, else the failure message.
std::expected<std::string, std::string> send_report_service_request(const Connection& connection,
                                                                   std::string_view operation,
                                                                   std::string_view envelope);

// The fault message an answer carries ("Security violation" rewritten), or nothing.
std::optional<std::string> extract_report_service_fault(std::string_view body);
bool is_missing_folder_fault(std::string_view message);
// The first 4,000 characters (not bytes) of a text.
std::string snippet(std::string_view text);

// The service URL: base URL without trailing "/" followed by the service path.
std::string endpoint(std::string_view base_url);

// What the transport shares with the Fusion query: the per-call choices, and the raw answer it hands back.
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
// "302 Found", "599 <unknown status code>".
std::string status_text(long status);
// Some("value") / None, as the diagnostics and redirect messages write optional texts.
std::string debug_optional(const std::optional<std::string>& value);
// The fault text of an answer without any rewrite: first faultstring/Reason, its text trimmed.
std::optional<std::string> extract_fault_text(std::string_view body);

// ---- catalog objects ----

struct ObjectStatus {
  bool existed = false;
  bool created = false;
};

struct EnsurePelloriaResult {
  std::string folder;
  ObjectStatus dm;
  ObjectStatus report;
};

// The archives carried in the program, as uploadReportObject takes them.
std::span<const unsigned char> data_model_archive();
std::span<const unsigned char> report_archive();

std::expected<bool, std::string> report_object_exists(const Connection& connection, std::string_view path);
std::expected<void, std::string> upload_report_object(const Connection& connection, std::string_view path,
                                                      std::string_view object_type,
                                                      std::span<const unsigned char> archive);
std::expected<std::vector<unsigned char>, std::string> rewrite_report_owner(std::span<const unsigned char> archive,
                                                                           std::string_view username);
// Command body of ensure_pelloria_objects.
std::expected<EnsurePelloriaResult, std::string> ensure_pelloria_objects(shell::Shell& shell,
                                                                        const std::optional<std::string>& id);

}  // namespace pelloria_objects

template <>
struct bwjson::Codec<pelloria_objects::ObjectStatus> {
  using R = pelloria_objects::ObjectStatus;
  static constexpr std::string_view name = "ObjectStatus";
  static constexpr auto fields = std::tuple{field("existed", &R::existed), field("created", &R::created)};
};

template <>
struct bwjson::Codec<pelloria_objects::EnsurePelloriaResult> {
  using R = pelloria_objects::EnsurePelloriaResult;
  static constexpr std::string_view name = "EnsurePelloriaResult";
  static constexpr auto fields =
      std::tuple{field("folder", &R::folder), field("dm", &R::dm), field("report", &R::report)};
};

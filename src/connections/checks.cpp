/*
 * Probes a saved connection by sending one small request with its own settings and turning
 * whatever goes wrong into a sentence for the person. Both probes resolve the connection first,
 * refuse one of the wrong kind before anything is sent, and then hand it to the client of that
 * kind. Success carries no value.
 */
#include "connections/checks.hpp"

#include "connections/connections.hpp"
#include "clients/atp_client.hpp"
#include "clients/oic_client.hpp"

namespace connections {

std::string oic_check_instance_url_message() {
  const std::string gap(18, ' ');
  return "This SSO connection needs the instance URL, not the design host —" + gap +
         "e.g. https://<instance>.integration.<region>.ocp.oraclecloud.com." + gap +
         "The design host and the instance parameter are derived from it.";
}

std::expected<void, std::string> check_atp_connection(shell::Shell& shell, const std::optional<std::string>& id) {
  auto conn = resolve_connection(shell, id);
  if (!conn) return std::unexpected(conn.error());
  if (conn->kind != Kind::atp) return std::unexpected(std::string("This is not an Autonomous Database connection."));
  auto result = atp_client::run(*conn, "select 1 from dual", {});
  if (!result) return std::unexpected(result.error());
  // Two layers can fail: `result` is empty when the call itself failed, while `result->error` is
  // set when the answer came back with the database's refusal in it.
  if (result->error) return std::unexpected("ORDS ran, but the database refused the statement — " + *result->error);
  return {};
}

std::expected<void, std::string> check_oic_connection(shell::Shell& shell, const std::optional<std::string>& id) {
  auto conn = resolve_connection(shell, id);
  if (!conn) return std::unexpected(conn.error());
  if (conn->kind != Kind::oic) return std::unexpected(std::string("This is not an Integration Cloud connection."));
  oic_client::OicRequest request{"GET", std::string(oic_client::api_root) + "/integrations",
                                 {oic_client::num("limit", 1)}, "application/json", std::nullopt};
  auto body = oic_client::send_with(*conn, request, oic_check_instance_url_message());
  if (!body) return std::unexpected(body.error());
  try {
    // Parsed only for the exception that a non-JSON body throws; the document itself is dropped.
    [[maybe_unused]] auto doc = bwjson::json::parse(*body);
  } catch (const bwjson::json::exception& e) {
    std::string msg = e.what();
    // Cuts the bracketed tag that leads the library's message: "[tag] parse error" becomes "parse
    // error", and a message without such a tag stays whole.
    if (auto close = msg.find("] "); !msg.empty() && msg.front() == '[' && close != std::string::npos)
      msg.erase(0, close + 2);
    return std::unexpected("OIC answered with something that isn't JSON: " + msg);
  }
  return {};
}

}  // namespace connections

/*
 * Connects the MCP server's backend calls to the application's own modules for connections,
 * queries, metadata and remote services. Each method passes its arguments on together with the
 * shell or metadata service the module needs, both taken from services_, and returns the module's
 * result or error as it came. Limits and paging values are not checked or changed on the way.
 * Emitting activity and finding the data folder differ: their errors do not reach the caller.
 */
#include <cstdio>

#include "connections/connections.hpp"
#include "data/metadata.hpp"
#include "data/query.hpp"
#include "json/text.hpp"
#include "clients/report_service.hpp"
#include "mcp_server/backend.hpp"

namespace mcp_server {

// This version guards with the backend's own mutex, held until work returns or throws. It has no
// failure of its own and reports success once work is done.
std::expected<void, std::string> Backend::with_connections_locked(const std::function<void()>& work) {
  std::lock_guard lock(connections_mutex_);
  work();
  return {};
}

std::expected<std::vector<Connection>, std::string> ShellBackend::connections() {
  return connections::all_connections(*services_.shell);
}

std::expected<Connection, std::string> ShellBackend::create_connection(ConnectionInput input) {
  return connections::insert_connection(*services_.shell, input);
}

std::expected<Connection, std::string> ShellBackend::update_connection(const std::string& id, ConnectionInput input) {
  return connections::update_connection(*services_.shell, id, input);
}

std::expected<void, std::string> ShellBackend::delete_connection(const std::string& id) {
  return connections::delete_connection(*services_.shell, id);
}

// Takes the connection store's lock instead of connections_mutex_, and can fail where the base
// version cannot; the caller must check the result before relying on work having run.
std::expected<void, std::string> ShellBackend::with_connections_locked(const std::function<void()>& work) {
  return connections::with_store_locked(*services_.shell, work);
}

std::expected<QueryResult, std::string> ShellBackend::run_page(const Connection& c, const std::string& sql,
                                                               const std::vector<QueryParam>& params,
                                                               std::int64_t offset, std::int64_t page_size,
                                                               std::uint32_t row_cap) {
  // The offset, page size and row cap go through as given, so a caller has to bound them first.
  return query::run_page(c, sql, params, offset, page_size, row_cap);
}

std::expected<metadata::MetadataStatus, std::string> ShellBackend::metadata_status(const Connection& c) {
  // Metadata calls need both services: the shell and the metadata state, next to the connection
  // they ask about.
  return metadata::status_for(*services_.shell, *services_.metadata, c);
}

std::expected<std::vector<metadata::TableMeta>, std::string> ShellBackend::find_tables(const Connection& c,
                                                                                       const std::string& search,
                                                                                       std::uint64_t limit) {
  return metadata::tables_for(*services_.shell, *services_.metadata, c, search, limit);
}

std::expected<std::vector<metadata::ColumnInfo>, std::string> ShellBackend::table_columns(const Connection& c,
                                                                                          const std::string& table) {
  return metadata::columns_of(*services_.shell, *services_.metadata, c, table);
}

std::expected<std::string, std::string> ShellBackend::report_service_request(const Connection& c,
                                                                             const std::string& operation,
                                                                             std::string envelope) {
  return report_service::send_report_service_request(c, operation, envelope);
}

std::expected<std::string, std::string> ShellBackend::oic_request(const Connection& c, oic_client::OicRequest request) {
  return oic_client::send(c, request);
}

// Never sends binds, whatever the SQL holds.
std::expected<atp_client::SqlResult, std::string> ShellBackend::run_ords_sql(const Connection& c, const std::string& sql) {
  return atp_client::run(c, sql, {});
}

// Activity is a notice only: a failed emit is written to stderr and the caller goes on as if it
// had been sent. The value travels as compact JSON text, the single argument of the event.
void ShellBackend::emit_activity(nlohmann::json value) {
  if (auto sent = services_.shell->emit("mcp://activity", {bwjson::to_text(value)}); !sent)
    std::fprintf(stderr, "[mcp] emit failed: %s\n", sent.error().c_str());
}

std::optional<std::filesystem::path> ShellBackend::data_folder() {
  auto dir = services_.shell->app_data_dir();
  // The reason for a failure is dropped here; a caller sees only that there is no folder and has
  // to manage without one.
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace mcp_server

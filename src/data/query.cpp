/*
 * Sends one page of SQL to the client that fits the connection's kind. execute_sql resolves the
 * connection and fills in defaults, then run_page picks the client; errors from either step come
 * back unchanged as strings.
 */
#include "data/query.hpp"

#include "connections/connections.hpp"
#include "clients/atp_client.hpp"
#include "clients/fusion_client.hpp"

namespace query {

std::expected<QueryResult, std::string> run_page(const connections::Connection& connection, const std::string& sql,
                                                 const std::vector<QueryParam>& params, std::int64_t offset,
                                                 std::int64_t page_size, std::uint32_t max_rows) {
  using connections::Kind;
  if (connection.kind == Kind::atp) return atp_client::run_query(connection, sql, params, offset, page_size, max_rows);
  if (connection.kind == Kind::oic) return std::unexpected(std::string("Integration Cloud connections don't run SQL"));
  // The kind is not tested here, so a new kind would reach the Fusion client unless it gets its
  // own branch above.
  return fusion_client::run_query_on(connection, sql, params, offset, page_size, max_rows);
}

std::expected<QueryResult, std::string> execute_sql(shell::Shell& shell, const std::string& sql,
                                                    const std::vector<QueryParam>& params,
                                                    std::optional<std::int64_t> offset,
                                                    std::optional<std::int64_t> page_size,
                                                    const std::optional<std::string>& connection_id) {
  auto connection = connections::resolve_connection(shell, connection_id);
  if (!connection) return std::unexpected(connection.error());
  // With neither value given the call asks for offset 0 and page size -1, so the cap of 20 alone
  // bounds the result.
  return run_page(*connection, sql, params, offset.value_or(0), page_size.value_or(-1), 20);
}

}  // namespace query

// The query entry point: one page of SQL on a connection, by its kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "records/connection.hpp"
#include "records/query_types.hpp"

namespace query {

// Autonomous Database connections go to the REST-SQL client, Integration Cloud connections are refused, every
// other connection runs through the Fusion report service. page_size -1 means "up to max_rows".
std::expected<QueryResult, std::string> run_page(const connections::Connection& connection, const std::string& sql,
                                                 const std::vector<QueryParam>& params, std::int64_t offset,
                                                 std::int64_t page_size, std::uint32_t max_rows);

// Body of the execute_sql command: the given or the active connection, a row cap of 20.
std::expected<QueryResult, std::string> execute_sql(shell::Shell& shell, const std::string& sql,
                                                    const std::vector<QueryParam>& params,
                                                    std::optional<std::int64_t> offset,
                                                    std::optional<std::int64_t> page_size,
                                                    const std::optional<std::string>& connection_id);

}  // namespace query

// The data-dictionary catalog: keys, files, loading, search. The MCP layer reaches it through the three *_for calls.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/handle.hpp"
#include "connections/connection.hpp"
#include "data/catalog.hpp"

namespace metadata {

std::expected<MetadataStatus, std::string> status_for(const app::AppHandle& app, const connections::Connection& c);
std::expected<std::vector<TableMeta>, std::string> tables_for(const app::AppHandle& app,
                                                              const connections::Connection& c,
                                                              const std::string& search, std::uint64_t limit);
// Blocks on the network when the columns are not cached yet.
std::expected<std::vector<ColumnInfo>, std::string> columns_for(const app::AppHandle& app,
                                                                const connections::Connection& c,
                                                                const std::string& table);

}  // namespace metadata

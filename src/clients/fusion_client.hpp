// SQL on a Fusion instance: the runReport request that carries the statement to the program's data model, and the
// reading of the report's answer into one page of rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/connection.hpp"
#include "records/query_types.hpp"

namespace fusion_client {

using query::ColumnMeta;
using query::QueryParam;
using query::QueryResult;

// One page of SQL through the report service; the Fusion branch of query::run_page and the MCP query operation.
std::expected<QueryResult, std::string> run_query_on(const connections::Connection& connection, const std::string& sql,
                                                     const std::vector<QueryParam>& params, std::int64_t offset,
                                                     std::int64_t page_size, std::uint32_t max_rows);

// ---- request ----
std::expected<std::string, std::string> gzip_base64(std::string_view text);
std::string build_params_json(const std::vector<QueryParam>& params);
std::string build_parameter_items(const std::vector<std::pair<std::string, std::string>>& items);
std::expected<std::string, std::string> build_pelloria_envelope(const std::string& sql,
                                                               const std::vector<QueryParam>& params,
                                                               std::int64_t offset, std::int64_t page_size,
                                                               std::uint32_t max_rows, const std::string& report_path);
std::string report_path_for(const std::string& username);

// ---- answer ----
struct PelloriaPage {
  std::vector<ColumnMeta> columns;
  query::Rows rows;  // text or null under the columns' names (rows.names), in the columns' order
};
std::expected<PelloriaPage, std::string> parse_pelloria_response(std::string_view body);
// The same, letting the answer go once its report bytes are decoded.
std::expected<PelloriaPage, std::string> parse_pelloria_response(std::string&& body);
// The page of a decoded report (its UTF-8 checked). The plain reader reads it in one pass, without a tree of the
// whole text beside the rows, and gives nothing when the report takes a form it leaves to the tree reader (see
// xml_reader::PlainReader) or when the report cannot be read; the tree reader reads any report, in place, and gives
// the failure of one that cannot be read. Where the plain reader reads, both give the same page.
std::optional<PelloriaPage> read_report_plain(std::string_view report);
std::expected<PelloriaPage, std::string> read_report_tree(std::string& report);
// Where the report output stands in an answer: the text between the first opening reportBytes tag (any prefix, any
// attributes) and the closing one after it, as offsets [first, second), or nothing. The same as the first match of
// <(?:[^:>]+:)?reportBytes[^>]*>(.*?)</(?:[^:>]+:)?reportBytes> searched in two steps.
std::optional<std::pair<std::size_t, std::size_t>> report_bytes_span(std::string_view body);

// The description of a column by its Oracle type code (typeLabel and family from the typing table).
ColumnMeta describe_column(std::string name, std::optional<std::int64_t> type_code,
                           std::optional<std::string> type_name, std::optional<std::int64_t> max_len);
// Undoes the _xHHHH_ / _xHHHHHHHH_ escapes of an XML element name.
std::string decode_xml_name(std::string_view name);

}  // namespace fusion_client

// SQL on Oracle Autonomous Database through ORDS REST-enabled SQL: one POST per statement, one JSON answer.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/connection.hpp"
#include "records/query_types.hpp"
#include "json/codec.hpp"

namespace atp_client {

using connections::Connection;
using query::ColumnMeta;
using query::QueryParam;
using query::QueryResult;

// The answer of one REST-SQL call. When `error` is set, everything else is empty and `has_more` false.
struct SqlResult {
  std::vector<std::string> columns;
  query::Rows rows;  // as sent, read as read_answer reads them (exact numbers, repeated keys renamed)
  std::vector<ColumnMeta> column_meta;
  std::optional<std::string> error;  // "{code}: {message}" when the database refused the statement
  bool has_more = false;
  std::size_t dropped_rows = 0;  // rows of the answer read past those kept (`rows` holds the first ones)
};

// One statement with optional binds (empty: sent as "application/sql"). A refused statement is a SqlResult with
// `error`, not a failure.
// `keep_rows` bounds the rows kept; the others are read (and checked) all the same, and counted.
std::expected<SqlResult, std::string> run(const Connection& connection, const std::string& sql,
                                          const std::vector<QueryParam>& binds,
                                          std::size_t keep_rows = std::numeric_limits<std::size_t>::max());

// One page of a statement. A page size of -1 means max rows; otherwise it is clamped to [1, max(max rows, 1)].
// Queries are wrapped for paging; any other statement runs only at offset 0.
std::expected<QueryResult, std::string> run_query(const Connection& connection, const std::string& sql,
                                                  const std::vector<QueryParam>& params, std::int64_t offset,
                                                  std::int64_t page_size, std::uint32_t max_rows);

std::string endpoint(const Connection& connection);
std::string body_for(std::string_view sql);
bwjson::json bind_json(const QueryParam& param);
bool binds_unsupported(std::uint16_t status, std::string_view body);

// Reads ORDS answer text into a JSON value: bwjson::read_exact, which never rounds a number (20-digit NUMBER values,
// long fractions stay strings of their digits). A key repeated within an object (ORDS writes a row of
// "select a.id, b.id ..." as {"id":1,"id":2}) keeps every value: the later ones go under the names result columns
// get (id_1, id_2 ...; see query::unique_column_names).
std::expected<bwjson::json, std::string> read_answer(std::string_view text);
// read_answer and parse in one walk: the rows are built once, straight into the result, and nothing else of the
// answer is kept. The overload taking a string reads it where it lies (it may grow the string's capacity by a few
// bytes for the reader's padding).
std::expected<SqlResult, std::string> read_result(std::string_view text);
std::expected<SqlResult, std::string> read_result(std::string& text,
                                                  std::size_t keep_rows = std::numeric_limits<std::size_t>::max());
SqlResult parse(const bwjson::json& answer);
ColumnMeta column_meta(const bwjson::json& entry);
std::optional<std::string> cell(const bwjson::json& value);
// A row's cell by key, as cell gives it.
std::optional<std::string> cell(const query::Rows& rows, std::size_t row, std::string_view key);

std::expected<std::string, std::string> identifier(std::string_view name);
std::string page_sql(std::string_view sql, std::int64_t offset, std::int64_t n);
bool pageable(std::string_view sql);

// At most max_bytes bytes, cut at a character boundary, "…" appended when anything was cut.
std::string truncate(std::string_view text, std::size_t max_bytes);

}  // namespace atp_client

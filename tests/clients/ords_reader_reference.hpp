// The ORDS answer reader as it was before the on-demand one: nlohmann's SAX parser feeding a value builder, then
// the answer's fields taken from the whole value. Kept only as the yardstick of the differential test.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "clients/atp_client.hpp"

namespace ords_reference {

std::expected<bwjson::json, std::string> read_answer(std::string_view text);
// The answer's fields as that reader took them: rows as whole values.
struct SqlResult {
  std::vector<std::string> columns;
  std::vector<bwjson::json> rows;
  std::vector<query::ColumnMeta> column_meta;
  std::optional<std::string> error;
  bool has_more = false;
};
// read_answer, then the answer's fields taken from the value.
std::expected<SqlResult, std::string> read_result(std::string_view text);

}  // namespace ords_reference

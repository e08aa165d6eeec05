// The report-service answer reader as it was before: a regular expression for reportBytes and one XML node per
// text. Kept only as the yardstick of the differential test.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "clients/fusion_client.hpp"

namespace fusion_reference {

// The page as that reader built it: one object per row.
using Row = bwjson::ojson;
struct PelloriaPage {
  std::vector<query::ColumnMeta> columns;
  std::vector<Row> rows;
};

std::expected<PelloriaPage, std::string> parse_pelloria_response(std::string_view body);

}  // namespace fusion_reference

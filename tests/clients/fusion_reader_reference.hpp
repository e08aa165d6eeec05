// The report-service answer reader as it was before: a regular expression for reportBytes and one XML node per
// text. Kept only as the yardstick of the differential test.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "clients/fusion_client.hpp"

namespace fusion_reference {

std::expected<fusion_client::PelloriaPage, std::string> parse_pelloria_response(std::string_view body);

}  // namespace fusion_reference

// The ORDS answer reader as it was before the on-demand one: nlohmann's SAX parser feeding a value builder, then
// the answer's fields taken from the whole value. Kept only as the yardstick of the differential test.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "clients/atp_client.hpp"

namespace ords_reference {

std::expected<bwjson::json, std::string> read_answer(std::string_view text);
// read_answer, then atp_client::parse of the value.
std::expected<atp_client::SqlResult, std::string> read_result(std::string_view text);

}  // namespace ords_reference

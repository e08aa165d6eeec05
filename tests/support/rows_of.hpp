// Tables of rows for tests, written as JSON objects.
#pragma once

#include <vector>

#include "records/rows.hpp"

namespace bwtest {

// The table holding these rows (an element that is not an object stays a row of its own).
inline query::Rows rows_of(const std::vector<bwjson::ojson>& rows) {
  bwjson::json array = bwjson::json::array();
  for (const auto& r : rows) array.push_back(bwjson::sorted(r));
  auto table = query::rows_from_json(array);
  return table ? std::move(*table) : query::Rows{};
}

}  // namespace bwtest

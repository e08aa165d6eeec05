/*
 * Gives a repeated column name the first numbered suffix that is neither handed out already nor
 * among the reserved names.
 */
#include "records/column_names.hpp"

namespace query {

ColumnNamer::ColumnNamer(const std::vector<std::string>& reserved) : reserved_(reserved.begin(), reserved.end()) {}

std::string ColumnNamer::add(std::string_view name) {
  std::string base(name);
  if (used_.insert(base).second) return base;
  for (std::size_t i = 1;; ++i) {
    std::string candidate = base + "_" + std::to_string(i);
    // For ID, ID, ID_1 the second ID skips the reserved ID_1 and becomes ID_2, so the real ID_1
    // keeps its name.
    if (reserved_.contains(candidate) || used_.contains(candidate)) continue;
    used_.insert(candidate);
    return candidate;
  }
}

std::vector<std::string> unique_column_names(const std::vector<std::string>& names) {
  ColumnNamer namer(names);
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(namer.add(n));
  return out;
}

}  // namespace query

// Unique result-column names: a statement may name two columns alike (select a.id, b.id ...); the later ones get
// a suffix (ID, ID_1, ID_2 ...) so that no value is lost under a shared key. Used by every query path.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace query {

class ColumnNamer {
 public:
  // Names the result will hold; a suffix never takes one of them.
  explicit ColumnNamer(const std::vector<std::string>& reserved = {});
  // The name under which the next column of this name goes: the name itself the first time, else the first free
  // name of the form NAME_1, NAME_2 ...
  std::string add(std::string_view name);

 private:
  std::unordered_set<std::string> reserved_;
  std::unordered_set<std::string> used_;
};

// The unique names of a whole column list, in order.
std::vector<std::string> unique_column_names(const std::vector<std::string>& names);

}  // namespace query

// A large dictionary of table names shaped like a Fusion one, for the catalog scale test and benchmark.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "data/catalog.hpp"

namespace bwtest {

// Application prefix, words, a number; sorted by name as the dictionary query sorts them.
inline std::vector<metadata::TableMeta> many_tables(std::size_t n) {
  const std::vector<std::string> apps = {"AP", "AR", "GL", "PO", "INV", "HZ", "FND", "PER", "PAY", "XLA", "ZX", "CE"};
  const std::vector<std::string> words = {"HEADERS", "LINES", "ALL", "DISTRIBUTIONS", "INTERFACE", "TL", "B", "F",
                                          "HISTORY", "ARCHIVE", "SETUP", "RULES", "BATCHES", "EVENTS", "STAGE"};
  std::vector<metadata::TableMeta> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto name = apps[i % apps.size()] + "_" + words[(i / 7) % words.size()] + "_" + words[(i / 3) % words.size()] +
                "_" + std::to_string(i);
    out.push_back({name, apps[i % apps.size()], "Table number " + std::to_string(i)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// The SQL that fills the fake report service's dictionary table with these tables.
inline std::string fnd_tables_sql(const std::vector<metadata::TableMeta>& tables) {
  std::string sql = "create table fnd_tables(table_name varchar2(64), application_short_name varchar2(10),"
                    " description varchar2(240)); insert into fnd_tables values ";
  for (std::size_t i = 0; i < tables.size(); ++i)
    sql += (i ? ",('" : "('") + tables[i].name + "','" + tables[i].application + "','" + tables[i].description + "')";
  return sql;
}

}  // namespace bwtest

// The records every query travels in: a bind parameter, one result column, one page of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

// Asio's traits look up a free function named query: they must be read before the namespace below exists.
#include <boost/asio/traits/query_free.hpp>

#include "records/rows.hpp"

namespace query {

struct QueryParam {
  std::string name;
  std::string value;
  std::string paramType;
  std::optional<std::string> format;
};

struct ColumnMeta {
  std::string name;
  std::string family;  // text, number, date, timestamp, interval, lob, binary, other
  std::string typeLabel;
  std::optional<std::int64_t> typeCode;
  std::optional<std::string> typeName;
  std::optional<std::int64_t> maxLen;

  // A column that occurs in rows without a description.
  static ColumnMeta undescribed(std::string name) { return {std::move(name), "other", "UNKNOWN", {}, {}, {}}; }
};

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<ColumnMeta> columnMeta;
  Rows rows;  // each cell text or null
  std::uint64_t rowCount = 0;
  std::uint32_t maxRows = 0;
  std::uint64_t durationMs = 0;
};

}  // namespace query


template <>
struct bwjson::Codec<query::QueryParam> {
  using R = query::QueryParam;
  static constexpr std::string_view name = "QueryParam";
  static constexpr auto fields = std::tuple{required("name", &R::name), required("value", &R::value),
                                            required("paramType", &R::paramType), field("format", &R::format)};
};

template <>
struct bwjson::Codec<query::ColumnMeta> {
  using R = query::ColumnMeta;
  static constexpr std::string_view name = "ColumnMeta";
  static constexpr auto fields =
      std::tuple{field("name", &R::name),         field("family", &R::family),     field("typeLabel", &R::typeLabel),
                 field("typeCode", &R::typeCode), field("typeName", &R::typeName), field("maxLen", &R::maxLen)};
};

template <>
struct bwjson::Codec<query::QueryResult> {
  using R = query::QueryResult;
  static constexpr std::string_view name = "QueryResult";
  static constexpr auto fields =
      std::tuple{field("columns", &R::columns),   field("columnMeta", &R::columnMeta), field("rows", &R::rows),
                 field("rowCount", &R::rowCount), field("maxRows", &R::maxRows),       field("durationMs", &R::durationMs)};
};

// Row sinks of the query export: a CSV file or an XLSX workbook, fed one row at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/query_types.hpp"

namespace export_ {

using query::ColumnMeta;
using query::Rows;

// What export_query is asked to do.
struct ExportRequest {
  std::string sql;
  std::vector<query::QueryParam> params;
  std::string path;
  std::string format;  // "csv" or "xlsx"
  std::uint64_t maxRows = 0;
  std::optional<std::string> delimiter;
  std::optional<std::string> connectionId;
};

// One owner at a time, movable between threads. header at most once, then row per row, then finish once; after
// a failure the sink is dropped without finish.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual std::expected<void, std::string> header(const std::vector<ColumnMeta>& columns) = 0;
  // One row of the table.
  virtual std::expected<void, std::string> row(const std::vector<ColumnMeta>& columns, const Rows& rows,
                                               std::size_t row) = 0;
  // Completes the file at path; the sink is spent afterwards.
  virtual std::expected<void, std::string> finish(const std::filesystem::path& path) = 0;
};

// The sink for the request's format, path and delimiter. The path is walked here, once, and refused where it leads
// into `own_folder` (the program's own files) or through a link another user left in a shared folder; both sinks
// then write their file through a replacement in the walked folder (CSV from here on, XLSX only at finish), so a
// failed or dropped export leaves the target as it was. A target that cannot be replaced (not a regular file, no
// write permission) is refused here.
std::expected<std::unique_ptr<RowSink>, std::string> open_sink(const ExportRequest& request,
                                                               const std::filesystem::path& own_folder);

// The row's text under exactly this column name; empty for a missing key, null or a value that is not text.
std::string_view cell(const Rows& rows, std::size_t row, std::string_view column);

// The XLSX number grammar: optional sign, digits with an optional decimal point, optional exponent, finite.
std::optional<double> xlsx_number(std::string_view text);

}  // namespace export_

template <>
struct bwjson::Codec<export_::ExportRequest> {
  using R = export_::ExportRequest;
  static constexpr std::string_view name = "ExportRequest";
  static constexpr auto fields =
      std::tuple{required("sql", &R::sql),         field("params", &R::params),        required("path", &R::path),
                 required("format", &R::format),   required("maxRows", &R::maxRows),   field("delimiter", &R::delimiter),
                 field("connectionId", &R::connectionId)};
};

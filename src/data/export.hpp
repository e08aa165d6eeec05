// The query export: the query re-run page by page into a row sink, with progress events and a cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "data/export_sink.hpp"
#include "data/export_state.hpp"
#include "shell/shell.hpp"

namespace export_ {

struct ExportProgress {
  std::uint64_t rows = 0;
  std::uint32_t pages = 0;
};

struct ExportResult {
  std::uint64_t rows = 0;
  std::uint32_t pages = 0;
  std::string path;
  bool cancelled = false;
  bool capped = false;
};

// A worksheet's rows less the header row.
inline constexpr std::uint64_t kXlsxRowLimit = 1'048'575;

// Body of export_query: takes the one export slot, runs the export, and frees the slot on every path.
std::expected<ExportResult, std::string> export_query(shell::Shell& shell, ExportState& state,
                                                      const ExportRequest& request);

// The loop proper, on the connection the request names (export_query puts the resolved id in).
std::expected<ExportResult, std::string> run_export(shell::Shell& shell, const ExportRequest& request,
                                                    const std::atomic<bool>& cancel);

// Rows of every page after the first: about 10 MiB of text a page from the first page's width, 2,000 to 25,000.
std::uint32_t next_page_size(const query::QueryResult& first_page);

void cancel_export(ExportState& state);

std::expected<void, std::string> reveal_in_folder(shell::Shell& shell, const std::string& path);

}  // namespace export_

template <>
struct bwjson::Codec<export_::ExportProgress> {
  using R = export_::ExportProgress;
  static constexpr std::string_view name = "ExportProgress";
  static constexpr auto fields = std::tuple{field("rows", &R::rows), field("pages", &R::pages)};
};

template <>
struct bwjson::Codec<export_::ExportResult> {
  using R = export_::ExportResult;
  static constexpr std::string_view name = "ExportResult";
  static constexpr auto fields = std::tuple{field("rows", &R::rows), field("pages", &R::pages), field("path", &R::path),
                                            field("cancelled", &R::cancelled), field("capped", &R::capped)};
};

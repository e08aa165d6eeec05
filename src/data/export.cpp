/*
 * Runs a query again page by page and feeds each row to a sink that builds the output file.
 * export_query resolves the connection, takes the single slot in ExportState and hands its flag to
 * run_export, which loops over fetching, writing and reporting progress until the rows or the
 * limit run out. cancel_export reaches that loop only through the shared flag, from another
 * thread. The target is replaced only when the sink's finish succeeds, so an error return before
 * it leaves the old file in place.
 */
#include "data/export.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/paths.hpp"
#include "connections/connections.hpp"
#include "data/query.hpp"
#include "json/text.hpp"
#include "net/http.hpp"

namespace export_ {

namespace {

constexpr std::uint32_t kFirstPage = 5'000;
constexpr std::uint64_t kPageBytes = 10'485'760;

std::string after(std::uint64_t rows, const std::string& why) {
  return "Export failed after " + std::to_string(rows) + " rows: " + why;
}

}  // namespace

// Estimates bytes per row as the average string text plus 5 + 2 × length for each column name,
// then divides the page budget by it. With 5,000 rows holding 5,000,000 bytes and columns ID and
// NAME, that is 1,000 + 9 + 13 = 1,022, giving 10,260 rows.
std::uint32_t next_page_size(const query::QueryResult& page) {
  const std::size_t rows = query::row_count(page.rows);
  if (rows == 0) return kFirstPage;
  std::uint64_t values = 0;
  for (std::size_t row = 0; row < rows; ++row)
    for (std::size_t c = 0; c < page.rows.names.size(); ++c)
      if (query::cell_kind(page.rows, row, c) == query::CellKind::string)
        values += query::cell_text(page.rows, row, c)->size();
  std::uint64_t names = 0;
  for (const auto& c : page.columns) names += 5 + 2 * static_cast<std::uint64_t>(c.size());
  std::uint64_t e = values / rows + names;
  // Without string cells and column metadata the estimate is 0, which must not become the divisor
  // below.
  if (e == 0) e = 1;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kPageBytes / e, 2'000, 25'000));
}

std::expected<ExportResult, std::string> run_export(shell::Shell& shell, const ExportRequest& request,
                                                    const std::atomic<bool>& cancel) {
  auto connection = connections::resolve_connection(shell, request.connectionId);
  if (!connection) return std::unexpected(connection.error());
  // Every page re-reads the connection by this id: a token renewed meanwhile is used, and a change of the active
  // connection cannot mix two databases in one file.
  const std::optional<std::string> id = connection->id;

  std::uint64_t limit = request.maxRows;
  if (request.format == "xlsx") limit = std::min(limit, kXlsxRowLimit);
  if (limit == 0) return std::unexpected(std::string("Row limit must be at least 1."));

  // Not relative to the working folder, and never over the program's own files.
  auto data = shell.app_data_dir();
  auto opened = open_sink(request, data ? *data : std::filesystem::path());
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<RowSink> sink = std::move(*opened);

  // Empty until the first page arrives, so it also marks whether the header has been written.
  std::optional<std::vector<query::ColumnMeta>> columns;
  std::uint32_t page_size = kFirstPage;
  ExportResult result;
  result.path = request.path;
  std::uint64_t offset = 0;
  // Cancel also ends a request in flight: the services have no time-out and may stall.
  net::AbortScope abort_requests(cancel);
  for (;;) {
    if (cancel.load()) {
      result.cancelled = true;
      break;
    }
    // The loop goes on only while result.rows is below limit, so this is at least 1: with a limit
    // of 12,000 and 5,000 rows written, a page size of 10,260 shrinks to 7,000.
    const std::uint64_t p = std::min<std::uint64_t>(page_size, limit - result.rows);
    if (result.pages > 0) {
      connection = connections::resolve_connection(shell, id);
      if (!connection) return std::unexpected(after(result.rows, connection.error()));
    }
    auto page = query::run_page(*connection, request.sql, request.params, static_cast<std::int64_t>(offset),
                                static_cast<std::int64_t>(p), static_cast<std::uint32_t>(p));
    if (!page) {
      // An aborted request comes back as an error too, so the flag is what tells a cancel from a
      // real failure.
      if (cancel.load()) {
        result.cancelled = true;  // the page was aborted: what was written so far is kept
        break;
      }
      return std::unexpected(after(result.rows, page.error()));
    }
    if (!columns) {
      columns = page->columnMeta;
      if (auto r = sink->header(*columns); !r) return std::unexpected("Export failed: " + r.error());
      page_size = next_page_size(*page);
    }
    const std::uint64_t got = query::row_count(page->rows);
    for (std::size_t row = 0; row < got; ++row) {
      if (auto r = sink->row(*columns, page->rows, row); !r) return std::unexpected(after(result.rows, r.error()));
      ++result.rows;
    }
    ++result.pages;
    offset += got;
    (void)shell.emit("export://progress", {bwjson::to_text(ExportProgress{result.rows, result.pages})});
    std::fprintf(stderr, "[export] page %u: %llu rows (%llu total), next page size %u\n", result.pages,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(result.rows), page_size);
    // A short page ends the export unless the service cut it short and says more rows remain (ORDS's own cap
    // per answer): then the next page starts after the rows received.
    const bool cut_short = got > 0 && got >= page->maxRows;
    if (got < p && !cut_short) break;
    if (result.rows >= limit) {
      // No further page is asked for, so this says the limit was reached, not that rows were left
      // over.
      result.capped = true;
      break;
    }
  }
  // A cancelled export comes through here as well, which is how its partial file gets completed.
  auto finished = sink->finish(request.path);
  sink.reset();
  if (!finished) return std::unexpected(after(result.rows, finished.error()));
  return result;
}

std::expected<ExportResult, std::string> export_query(shell::Shell& shell, ExportState& state,
                                                      const ExportRequest& request) {
  auto connection = connections::resolve_connection(shell, request.connectionId);
  if (!connection) return std::unexpected(connection.error());

  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    // Test and set share one lock, so two callers cannot both take the slot.
    std::lock_guard lock(state.mutex);
    if (state.cancel) return std::unexpected(std::string("An export is already running."));
    state.cancel = flag;
  }
  // Built only once the slot is taken, so a refused call never clears the running export's flag.
  struct Release {
    ExportState& state;
    ~Release() {
      std::lock_guard lock(state.mutex);
      state.cancel.reset();
    }
  } release{state};

  ExportRequest pinned = request;
  pinned.connectionId = connection->id;
  return run_export(shell, pinned, *flag);
}

// Only raises the flag and returns; the slot stays taken until run_export has ended.
void cancel_export(ExportState& state) {
  std::lock_guard lock(state.mutex);
  if (state.cancel) state.cancel->store(true);
}

std::expected<void, std::string> reveal_in_folder(shell::Shell& shell, const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected("Can't find " + path + ": the path holds a NUL");
  if (auto relative = common::not_absolute(path)) return std::unexpected(std::move(*relative));
  std::error_code ec;
  // Resolves symbolic links and fails if the path does not exist.
  auto resolved = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::unexpected("Can't find " + path + ": " + ec.message());
  return shell.reveal_file(resolved);
}

}  // namespace export_

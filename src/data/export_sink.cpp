#include "data/export_sink.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <xlsxwriter.h>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/paths.hpp"
#include "common/replace_file.hpp"
#include "data/xlsx_temp_files.hpp"

namespace export_ {

namespace {

std::string_view text_of(const Rows& rows, std::size_t row, std::size_t column) {
  if (query::cell_kind(rows, row, column) != query::CellKind::string) return {};
  return query::cell_text(rows, row, column).value_or(std::string_view());
}

}  // namespace

std::string_view cell(const Rows& rows, std::size_t row, std::string_view column) {
  auto c = query::column_of(rows, column);
  return c ? text_of(rows, row, *c) : std::string_view();
}

namespace {

// cell for the column at index i: rows usually hold their columns in this order, so that column is tried first.
std::string_view cell_at(const Rows& rows, std::size_t row, std::size_t i, std::string_view column) {
  if (i < rows.names.size() && rows.names[i] == column) return text_of(rows, row, i);
  return cell(rows, row, column);
}

}  // namespace

namespace {

// A "C" numeric locale for this thread while it lives: the XLSX writer prints numbers with the C library, which
// would otherwise use the process's decimal separator.
class CNumericScope {
 public:
  CNumericScope() {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale != static_cast<locale_t>(0)) previous_ = uselocale(c_locale);
  }
  ~CNumericScope() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  CNumericScope(const CNumericScope&) = delete;
  CNumericScope& operator=(const CNumericScope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> xlsx_number(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && digit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // The grammar above leaves strtod nothing prefix-dependent to guess at; the C locale fixes the decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char small[64];
  std::string large;
  const char* z;
  if (n < sizeof small) {
    std::memcpy(small, text.data(), n);
    small[n] = '\0';
    z = small;
  } else {
    large.assign(text);
    z = large.c_str();
  }
  double v = strtod_l(z, nullptr, c_locale);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

namespace {

// The text of a failure to finish: the path and why.
std::string cant_write(const std::string& path, const std::string& why) { return "Can't write " + path + ": " + why; }

// A CSV writer with an 8 KiB buffer over the private copy of a replacement, which takes the target's place at
// finish; dropped without finish, it leaves the target as it was and no file behind.
class CsvSink final : public RowSink {
 public:
  CsvSink(common::Replacement file, std::string path, char delimiter)
      : file_(std::move(file)), path_(std::move(path)), delimiter_(delimiter) {
    buffer_.reserve(kBuffer);
    for (unsigned char c : {static_cast<unsigned char>(delimiter), static_cast<unsigned char>('"'),
                            static_cast<unsigned char>('\r'), static_cast<unsigned char>('\n')})
      special_[c] = true;
  }
  CsvSink(const CsvSink&) = delete;
  CsvSink& operator=(const CsvSink&) = delete;

  std::expected<void, std::string> header(const std::vector<ColumnMeta>& columns) override {
    fields_.clear();
    for (const auto& c : columns) fields_.push_back(c.name);
    return record();
  }

  std::expected<void, std::string> row(const std::vector<ColumnMeta>& columns, const Rows& rows,
                                       std::size_t row) override {
    fields_.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) fields_.push_back(cell_at(rows, row, i, columns[i].name));
    return record();
  }

  std::expected<void, std::string> finish(const std::filesystem::path&) override {
    if (!file_) return std::unexpected(common::os_error(EBADF));
    auto flushed = flush();
    if (!flushed) {
      file_.reset();
      return flushed;
    }
    // Exports run on threads of their own: a long write of another instance is waited for.
    auto committed = file_->commit(common::kWorkerLockWait);
    file_.reset();
    if (!committed) return std::unexpected(cant_write(path_, committed.error().message()));
    return {};
  }

 private:
  static constexpr std::size_t kBuffer = 8192;

  std::expected<void, std::string> record() {
    if (fields_.empty() || (fields_.size() == 1 && fields_[0].empty())) return put("\"\"\n");
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0)
        if (auto r = put(std::string_view(&delimiter_, 1)); !r) return r;
      if (auto r = field(fields_[i]); !r) return r;
    }
    return put("\n");
  }

  std::expected<void, std::string> field(std::string_view v) {
    bool quote = false;
    for (char ch : v)
      if (special_[static_cast<unsigned char>(ch)]) {
        quote = true;
        break;
      }
    if (!quote) return put(v);
    if (auto r = put("\""); !r) return r;
    for (std::size_t at = 0;;) {
      std::size_t q = v.find('"', at);
      if (auto r = put(v.substr(at, q == std::string_view::npos ? std::string_view::npos : q + 1 - at)); !r) return r;
      if (q == std::string_view::npos) break;
      if (auto r = put("\""); !r) return r;
      at = q + 1;
    }
    return put("\"");
  }

  std::expected<void, std::string> put(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBuffer)
      if (auto r = flush(); !r) return r;
    if (bytes.size() >= kBuffer) return write_all(bytes);
    buffer_.append(bytes);
    return {};
  }

  std::expected<void, std::string> flush() {
    auto r = write_all(buffer_);
    buffer_.clear();
    return r;
  }

  // Every failure, a broken pipe included, is a value.
  std::expected<void, std::string> write_all(std::string_view bytes) {
    if (!file_) return std::unexpected(common::os_error(EBADF));
    if (int err = common::write_all(file_->fd(), bytes)) return std::unexpected(common::os_error(err));
    return {};
  }

  std::optional<common::Replacement> file_;
  std::string path_;
  char delimiter_;
  std::string buffer_;
  std::vector<std::string_view> fields_;
  bool special_[256] = {};
};

std::string xlsx_error(lxw_error e) { return lxw_strerror(e); }

// One worksheet written row after row in the writer's constant-memory mode: finished rows go to an unnamed
// temporary file in the target's folder where it can hold one (xlsx_temp_files.hpp), and the workbook is written
// at finish into a replacement begun when the export began, in the folder walked then (or begun at finish, where
// that folder did not exist yet). A temporary file that fails fails the export at the row or at finish.
class XlsxSink final : public RowSink {
 public:
  XlsxSink(lxw_workbook* workbook, lxw_worksheet* sheet, std::unique_ptr<XlsxTempFiles> temps,
           std::optional<common::Replacement> file, std::string path, std::filesystem::path own_folder)
      : workbook_(workbook), sheet_(sheet), temps_(std::move(temps)), file_(std::move(file)), path_(std::move(path)),
        own_folder_(std::move(own_folder)) {}
  ~XlsxSink() override {
    if (!workbook_) return;
    // Freeing the workbook leaves the file of its rows open, and that file's room taken until the program ends.
    if (sheet_->optimize_tmpfile) std::fclose(std::exchange(sheet_->optimize_tmpfile, nullptr));
    lxw_workbook_free(workbook_);
  }
  XlsxSink(const XlsxSink&) = delete;
  XlsxSink& operator=(const XlsxSink&) = delete;

  std::expected<void, std::string> header(const std::vector<ColumnMeta>& columns) override {
    if (auto r = check_columns(columns.size()); !r) return r;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name.empty()) continue;
      if (auto r = text(i, columns[i].name); !r) return r;
    }
    ++row_;
    return temp_files_written();
  }

  std::expected<void, std::string> row(const std::vector<ColumnMeta>& columns, const Rows& rows,
                                       std::size_t row) override {
    if (auto r = check_columns(columns.size()); !r) return r;
    CNumericScope c_numeric;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::string_view v = cell_at(rows, row, i, columns[i].name);
      if (v.empty()) continue;
      if (columns[i].family == "number") {
        if (auto number = xlsx_number(v)) {
          lxw_error e = worksheet_write_number(sheet_, row_, static_cast<lxw_col_t>(i), *number, nullptr);
          if (e != LXW_NO_ERROR) return std::unexpected(xlsx_error(e));
          continue;
        }
      }
      if (auto r = text(i, v); !r) return r;
    }
    ++row_;
    return temp_files_written();
  }

  std::expected<void, std::string> finish(const std::filesystem::path&) override {
    auto fail = [&](const std::string& why) { return std::unexpected(cant_write(path_, why)); };
    if (!workbook_) return fail(common::os_error(EBADF));
    if (!file_) {
      auto target = common::export_target(own_folder_, path_);
      if (!target) return std::unexpected(target.error());
      if (!*target) return fail(common::os_error(target->error()));
      auto begun = common::Replacement::begin(**target);
      if (!begun) return fail(begun.error().message());
      file_.emplace(std::move(*begun));
      temps_->set_folder((*target)->folder.fd);
    }
    if (int err = temps_->error()) return fail(common::os_error(err));
    CNumericScope c_numeric;
    lxw_workbook* wb = workbook_;
    workbook_ = nullptr;
    std::free(wb->filename);
    // The writer opens its file by name: the copy's own name in /proc, so nothing can be swapped in between.
    wb->filename = strdup(file_->fd_path().c_str());
    lxw_error e;
    {
      XlsxTempFiles::Scope in(*temps_);
      e = workbook_close(wb);  // releases the workbook whatever the outcome
    }
    if (int err = temps_->error()) return fail(common::os_error(err));
    if (e != LXW_NO_ERROR) return fail(xlsx_error(e));
    if (auto committed = file_->commit(common::kWorkerLockWait); !committed) return fail(committed.error().message());
    return {};
  }

 private:
  std::expected<void, std::string> check_columns(std::size_t n) {
    // Column numbers are 16-bit in the writer: refuse before they could wrap.
    if (n > LXW_COL_MAX) return std::unexpected(xlsx_error(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
    return {};
  }

  // The rows so far, as far as the writer has passed them on, reached its temporary file.
  std::expected<void, std::string> temp_files_written() const {
    if (int err = temps_->error()) return std::unexpected(common::os_error(err));
    return {};
  }

  std::expected<void, std::string> text(std::size_t col, std::string_view v) {
    scratch_.assign(v);  // the writer wants a NUL-terminated string
    lxw_error e = worksheet_write_string(sheet_, row_, static_cast<lxw_col_t>(col), scratch_.c_str(), nullptr);
    if (e != LXW_NO_ERROR) return std::unexpected(xlsx_error(e));
    return {};
  }

  lxw_workbook* workbook_;
  lxw_worksheet* sheet_;
  std::unique_ptr<XlsxTempFiles> temps_;  // outlives the workbook, whose files write into it
  std::optional<common::Replacement> file_;
  std::string path_;
  std::filesystem::path own_folder_;
  lxw_row_t row_ = 0;
  std::string scratch_;
};

}  // namespace

std::expected<std::unique_ptr<RowSink>, std::string> open_sink(const ExportRequest& request,
                                                               const std::filesystem::path& own_folder) {
  auto target = common::export_target(own_folder, request.path);
  if (!target) return std::unexpected(std::move(target.error()));
  const bool xlsx = request.format == "xlsx";
  if (!xlsx && request.format != "csv") return std::unexpected("Unknown export format: " + request.format);
  if (xlsx) {
    // A file that cannot be made or replaced there is refused before the pages run; a missing folder shows at
    // finish.
    if (!*target && target->error() != ENOENT)
      return std::unexpected(cant_write(request.path, common::os_error(target->error())));
    std::optional<common::Replacement> file;
    if (*target) {
      auto begun = common::Replacement::begin(**target);
      if (!begun) return std::unexpected(cant_write(request.path, begun.error().message()));
      file.emplace(std::move(*begun));
    }
    auto temps = std::make_unique<XlsxTempFiles>();
    if (*target) temps->set_folder((*target)->folder.fd);
    // The file name is set at finish; nothing is written before.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* wb = nullptr;
    lxw_worksheet* sheet = nullptr;
    {
      XlsxTempFiles::Scope in(*temps);
      wb = workbook_new_opt("unwritten.xlsx", &options);
      if (!wb) return std::unexpected(cant_write(request.path, xlsx_error(LXW_ERROR_MEMORY_MALLOC_FAILED)));
      sheet = workbook_add_worksheet(wb, nullptr);  // makes the temporary file of the rows
    }
    if (!sheet) {
      lxw_workbook_free(wb);
      const int err = temps->error();
      return std::unexpected(
          cant_write(request.path, err ? common::os_error(err) : xlsx_error(LXW_ERROR_CREATING_TMPFILE)));
    }
    return std::make_unique<XlsxSink>(wb, sheet, std::move(temps), std::move(file), request.path, own_folder);
  }
  char delimiter = ',';
  if (request.delimiter && !request.delimiter->empty()) delimiter = (*request.delimiter)[0];
  auto refused = [&](const std::string& why) { return std::unexpected("Can't create " + request.path + ": " + why); };
  if (!*target) return refused(common::os_error(target->error()));
  auto file = common::Replacement::begin(**target);
  if (!file) return refused(file.error().message());
  if (int err = common::write_all(file->fd(), "\xEF\xBB\xBF")) return std::unexpected(common::os_error(err));
  return std::make_unique<CsvSink>(std::move(*file), request.path, delimiter);
}

}  // namespace export_

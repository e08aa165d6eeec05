#include "data/export_sink.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <xlsxwriter.h>

#include "common/file_io.hpp"
#include "common/os_error.hpp"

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

// How the export puts its file at the target, or why it may not: a new file (0666 less the process's mask) where
// nothing is or where a symbolic link is (the link itself is replaced, never written through); over a regular file
// that the person may write, keeping its mode. A folder, FIFO, device or socket, or a file without write permission
// (for root too, who passes every access check), is refused with the reason. Only the path is looked at, never
// opened, so a FIFO cannot block.
std::expected<common::WriteOptions, std::string> replacing(const std::filesystem::path& target) {
  common::WriteOptions options{.mode = 0666, .apply_umask = true};
  options.temp_base =
      common::temp_base(target.parent_path(), ".", target.filename().string(), common::stamped_temp_suffix());
  if (target.empty()) return std::unexpected(common::os_error(ENOENT));
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return options;
    return std::unexpected(common::os_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return options;
  if (S_ISDIR(st.st_mode)) return std::unexpected(common::os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Not a regular file"));
  if (::access(target.c_str(), W_OK) != 0) return std::unexpected(common::os_error(errno));
  if ((st.st_mode & 0222) == 0) return std::unexpected(common::os_error(EACCES));
  options.keep_mode = true;
  return options;
}

// The text of a failed commit: a failed sync is a failed write; a failed rename or folder sync names the target.
std::string commit_error(const std::filesystem::path& target, const common::WriteError& e) {
  if (e.stage == common::WriteError::Stage::write) return common::os_error(e.err);
  return "Can't write " + target.string() + ": " + common::os_error(e.err);
}

// A CSV writer with an 8 KiB buffer over a temporary file beside the target, which replaces the target at finish;
// dropped without finish, it leaves the target as it was and no file behind.
class CsvSink final : public RowSink {
 public:
  CsvSink(common::PendingFile file, char delimiter) : file_(std::move(file)), delimiter_(delimiter) {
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
    const std::filesystem::path target = file_->target();
    auto flushed = flush();
    if (!flushed) {
      file_.reset();
      return flushed;
    }
    // The target may have changed while the pages ran.
    if (auto ok = replacing(target); !ok) {
      file_.reset();
      return std::unexpected("Can't write " + target.string() + ": " + ok.error());
    }
    auto committed = file_->commit();
    file_.reset();
    if (!committed) return std::unexpected(commit_error(target, committed.error()));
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

  std::optional<common::PendingFile> file_;
  char delimiter_;
  std::string buffer_;
  std::vector<std::string_view> fields_;
  bool special_[256] = {};
};

std::string xlsx_error(lxw_error e) { return lxw_strerror(e); }

// One worksheet written row after row in the writer's constant-memory mode: finished rows go to an anonymous
// temporary file, and the workbook reaches the target only at finish, through a synced file beside it renamed
// over it.
class XlsxSink final : public RowSink {
 public:
  XlsxSink(lxw_workbook* workbook, lxw_worksheet* sheet) : workbook_(workbook), sheet_(sheet) {}
  ~XlsxSink() override {
    if (workbook_) lxw_workbook_free(workbook_);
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
    return {};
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
    return {};
  }

  std::expected<void, std::string> finish(const std::filesystem::path& path) override {
    auto fail = [&](const std::string& why) { return std::unexpected("Can't write " + path.string() + ": " + why); };
    if (!workbook_) return fail(common::os_error(EBADF));
    auto options = replacing(path);
    if (!options) return fail(options.error());
    auto file = common::PendingFile::create(path, *options);
    if (!file) return fail(common::os_error(file.error().err));
    // The writer opens its file by name: through the descriptor's own name, nothing can be swapped in between.
    std::string name = "/proc/self/fd/" + std::to_string(file->fd());
    if (::access(name.c_str(), W_OK) != 0) name = file->temp_path().string();
    CNumericScope c_numeric;
    lxw_workbook* wb = workbook_;
    workbook_ = nullptr;
    std::free(wb->filename);
    wb->filename = strdup(name.c_str());
    lxw_error e = workbook_close(wb);  // releases the workbook whatever the outcome
    if (e != LXW_NO_ERROR) return fail(xlsx_error(e));
    if (auto committed = file->commit(); !committed) {
      const auto& err = committed.error();
      return fail(common::os_error(err.err));
    }
    return {};
  }

 private:
  std::expected<void, std::string> check_columns(std::size_t n) {
    // Column numbers are 16-bit in the writer: refuse before they could wrap.
    if (n > LXW_COL_MAX) return std::unexpected(xlsx_error(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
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
  lxw_row_t row_ = 0;
  std::string scratch_;
};

}  // namespace

std::expected<std::unique_ptr<RowSink>, std::string> open_sink(const ExportRequest& request) {
  // The system would read a path only up to a NUL, which names another file.
  const bool nul = request.path.find('\0') != std::string::npos;
  const std::filesystem::path target(request.path);
  if (request.format == "xlsx") {
    if (nul) return std::unexpected("Can't write " + request.path + ": " + common::os_error(EINVAL));
    // A target that can never be replaced is refused before the pages run; a missing folder shows at finish.
    if (auto ok = replacing(target); !ok) return std::unexpected("Can't write " + request.path + ": " + ok.error());
    common::remove_ended_temps(target.parent_path());
    // The file name is set at finish; nothing is written before.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt("unwritten.xlsx", &options);
    if (!wb) return std::unexpected("Can't write " + request.path + ": " + xlsx_error(LXW_ERROR_MEMORY_MALLOC_FAILED));
    lxw_worksheet* sheet = workbook_add_worksheet(wb, nullptr);
    if (!sheet) {
      lxw_workbook_free(wb);
      return std::unexpected("Can't write " + request.path + ": " + xlsx_error(LXW_ERROR_CREATING_TMPFILE));
    }
    return std::make_unique<XlsxSink>(wb, sheet);
  }
  if (request.format == "csv") {
    char delimiter = ',';
    if (request.delimiter && !request.delimiter->empty()) delimiter = (*request.delimiter)[0];
    auto refused = [&](const std::string& why) { return std::unexpected("Can't create " + request.path + ": " + why); };
    if (nul) return refused(common::os_error(EINVAL));
    auto options = replacing(target);
    if (!options) return refused(options.error());
    common::remove_ended_temps(target.parent_path());
    auto file = common::PendingFile::create(target, *options);
    if (!file) return refused(common::os_error(file.error().err));
    if (int err = common::write_all(file->fd(), "\xEF\xBB\xBF")) return std::unexpected(common::os_error(err));
    return std::make_unique<CsvSink>(std::move(*file), delimiter);
  }
  return std::unexpected("Unknown export format: " + request.format);
}

}  // namespace export_

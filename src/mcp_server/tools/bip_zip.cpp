// The listing of a downloaded report or data-model archive, with the text files inline.
#include <zip.h>

#include <array>
#include <memory>

#include "common/text.hpp"
#include "mcp_server/tools/bip_tools.hpp"

namespace bip {

namespace {

constexpr std::size_t kEntryText = 204'800;
// Across the whole archive: a small archive of many entries must not expand into an answer of gigabytes.
constexpr std::size_t kMaxEntriesListed = 10'000;
constexpr std::size_t kInlineBudget = 4u << 20;

constexpr std::array<std::string_view, 15> kTextEndings = {".xdm", ".xdo", ".xml", ".xsl",  ".xsd",
                                                           ".txt", ".sql", ".json", ".csv", ".html",
                                                           ".htm", ".rtf", ".xpt", ".properties", ".cfg"};

bool text_name(std::string_view name) {
  auto lower = text::lower_ascii(name);
  for (auto ending : kTextEndings)
    if (std::string_view(lower).ends_with(ending)) return true;
  return false;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Up to `limit` bytes of the entry's content; nothing when the data is damaged (a bad checksum included, which
// the reader reports once the whole entry has been read).
std::optional<std::string> read_prefix(zip_file_t* f, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto want = std::min(sizeof buf, limit - out.size());
    auto n = zip_fread(f, buf, want);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

json open_zip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return json{{"is_zip", false}};
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive || bytes.size() < 22) {
    if (!archive) zip_source_free(source);
    return json{{"is_zip", false}};
  }

  json files = json::array();
  std::size_t budget = kInlineBudget;
  std::size_t omitted = 0;
  const auto count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), index, 0));
    if (!file) continue;  // encrypted, or compressed in a way the reader does not know
    // Names without the UTF-8 flag are code page 437, as the format says; the reader gives them as UTF-8.
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
    if (!raw_name) continue;
    std::string name = raw_name;
    if (name.ends_with("/") || name.ends_with("\\")) continue;
    if (files.size() == kMaxEntriesListed) {
      ++omitted;
      continue;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    zip_uint64_t size = 0;
    if (zip_stat_index(archive.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) size = st.size;
    json entry = {{"name", name}, {"size", size}};
    if (text_name(name)) {
      // One byte past the limit tells a longer entry from one that fills it exactly.
      const std::size_t limit = std::min(kEntryText, budget);
      if (auto content = read_prefix(file.get(), limit + 1)) {
        const bool cut = content->size() > limit;
        if (cut) content->resize(limit);
        budget -= content->size();
        entry["text"] = text::utf8_lossy(*content);
        if (cut) entry["truncated"] = true;
      }
    }
    files.push_back(std::move(entry));
  }
  json out = {{"is_zip", true}, {"files", std::move(files)}};
  if (omitted) out["files_omitted"] = omitted;
  return out;
}

}  // namespace bip

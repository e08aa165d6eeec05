#include "store/session.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "json/parse.hpp"
#include "store/store.hpp"
#include "workspace/text_encoding.hpp"

namespace session {

namespace {

constexpr std::string_view kFile = "session.json";


// Restored buffers and tab files are read only when they are regular files, and never past this size.
constexpr std::size_t kMaxRestoredBytes = 512u << 20;

// Writes the text beside the target, synced, and renames it into place, so a crash never leaves a truncated
// buffer. Buffers hold unsaved text: private to the user.
std::expected<void, std::string> write_buffer(const fs::path& path, const std::string& text) {
  auto written = common::write_file_atomic(path, text, {.mode = 0600});
  if (!written) return std::unexpected("Failed to write " + path.string() + ": " + common::os_error(written.error().err));
  return {};
}

std::optional<std::string> read_restored(const fs::path& path) {
  auto bytes = common::read_regular_file(path, {.max_bytes = kMaxRestoredBytes});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The session file and whether it was read (false when it is missing or could not be read or parsed).
std::pair<Session, bool> read_session(const fs::path& path) {
  {
    auto lock = store::lock_file(path);
    auto r = store::read_document(path);
    if (r.outcome == store::ReadOutcome::ok)
      if (auto s = bwjson::read<Session>(r.doc)) return {std::move(*s), true};
  }
  // Absent: the defaults silently; unreadable: the defaults after the store's diagnostic.
  return {store::load_json_or_default<Session>(path), false};
}

}  // namespace

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::expected<fs::path, std::string> buffer_dir(shell::Shell& shell) {
  auto probe = store::app_data_sub_file(shell, "session", "probe");
  if (!probe) return std::unexpected(probe.error());
  return probe->parent_path();
}

std::optional<fs::path> buffer_path(const fs::path& folder, std::string_view id) {
  if (!valid_id(id)) return std::nullopt;
  return folder / (std::string(id) + ".sql");
}

std::expected<void, std::string> gc_buffers(const fs::path& folder, const std::set<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected("Failed to read " + folder.string() + ": " + common::os_error(ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // A "<id>.sql.tmp.<hex>" (or older "<id>.sql.tmp") left by an interrupted write goes with its tab like the
    // buffer itself.
    if (auto tmp = name.find(".sql.tmp"); tmp != std::string::npos &&
        (tmp + 8 == name.size() || name.compare(tmp + 8, 1, ".") == 0))
      name.resize(tmp + 4);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "sql") continue;
    std::string id = name.substr(0, dot);
    if (!bwjson::valid_utf8(id) || !valid_id(id) || keep.contains(id)) continue;
    ::unlink(it->path().c_str());  // a folder named like a buffer stays; failures are ignored
  }
  return {};
}

std::expected<void, std::string> save_tab_buffer(shell::Shell& shell, const std::string& id,
                                                 const std::string& text, bool essential) {
  auto folder = buffer_dir(shell);
  if (!folder) return std::unexpected(folder.error());
  auto path = buffer_path(*folder, id);
  if (!path) return std::unexpected("Refusing to write a buffer for " + text::quoted(id));
  if (text.size() <= kBufferLimit || essential) return write_buffer(*path, text);
  ::unlink(path->c_str());  // too long to keep: the restore takes the tab's file instead
  return {};
}

std::expected<void, std::string> delete_tab_buffer(shell::Shell& shell, const std::string& id) {
  auto folder = buffer_dir(shell);
  if (!folder) return std::unexpected(folder.error());
  auto path = buffer_path(*folder, id);
  if (!path) return {};
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return std::unexpected("Failed to delete " + path->string() + ": " + common::os_error(errno));
  return {};
}

std::expected<void, std::string> save_session(shell::Shell& shell, const Session& session) {
  auto path = store::app_data_file(shell, kFile);
  if (!path) return std::unexpected(path.error());
  if (auto saved = store::save_json_atomic(*path, session); !saved) return saved;
  auto folder = buffer_dir(shell);
  if (!folder) return std::unexpected(folder.error());
  std::set<std::string> keep;
  for (const auto& t : session.tabs) keep.insert(t.id);
  return gc_buffers(*folder, keep);
}

std::expected<RestoredSession, std::string> load_session(shell::Shell& shell) {
  auto folder = buffer_dir(shell);
  if (!folder) return std::unexpected(folder.error());
  auto path = store::app_data_file(shell, kFile);
  if (!path) return std::unexpected(path.error());
  auto [saved, was_read] = read_session(*path);

  RestoredSession out;
  out.layout = std::move(saved.layout);
  out.sidebarOpen = saved.sidebarOpen;
  std::set<std::string> restored_ids;
  for (auto& tab : saved.tabs) {
    if (!valid_id(tab.id)) {
      out.dropped.push_back(tab.title);
      continue;
    }
    // A buffer that is missing, unreadable or not UTF-8 counts as none.
    std::optional<std::string> buffer;
    if (auto bytes = read_restored(*buffer_path(*folder, tab.id)); bytes && bwjson::valid_utf8(*bytes))
      buffer = std::move(*bytes);
    std::optional<text_encoding::Decoded> file;
    if (tab.filePath)
      if (auto bytes = read_restored(*tab.filePath)) file = text_encoding::decode(*bytes);

    RestoredTab r{tab.id, tab.title, "", false, tab.filePath, tab.encoding, std::move(tab.params),
                  std::move(tab.viewState), false};
    if (tab.dirty && buffer) {
      r.sql = std::move(*buffer);
      r.dirty = true;
    } else if (file) {
      r.sql = std::move(file->text);
      r.encoding = std::move(file->encoding);
    } else if (tab.filePath && !(buffer && !tab.dirty)) {
      out.dropped.push_back(tab.title);  // its file is gone and nothing else holds its text
      continue;
    } else if (buffer) {  // clean, no file text
      r.sql = std::move(*buffer);
      r.dirty = r.detached = tab.filePath.has_value();
    }
    restored_ids.insert(r.id);
    out.tabs.push_back(std::move(r));
  }
  if (saved.activeTabId && restored_ids.contains(*saved.activeTabId)) out.activeTabId = saved.activeTabId;
  // Without a session that was read, every buffer would look orphaned though it may hold the only copy of
  // unsaved text: then nothing is deleted.
  if (was_read) (void)gc_buffers(*folder, restored_ids);
  return out;
}

}  // namespace session

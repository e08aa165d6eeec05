#include "store/session.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "json/parse.hpp"
#include "store/store.hpp"
#include "workspace/fs_browser.hpp"
#include "workspace/text_encoding.hpp"

namespace session {

namespace {

constexpr std::string_view kFile = "session.json";


// Writes the text beside the target, synced, and renames it into place, so a crash never leaves a truncated
// buffer. Buffers hold unsaved text: private to the user.
std::expected<void, std::string> write_buffer(const fs::path& path, const std::string& text) {
  auto written = common::write_file_atomic(path, text, {.mode = 0600, .temp_base = store::temp_base_for(path)});
  if (!written) return std::unexpected("Failed to write " + path.string() + ": " + common::os_error(written.error().err));
  return {};
}

std::optional<std::string> read_restored(const fs::path& path) {
  auto bytes = common::read_regular_file(path, {.max_bytes = kMaxRestoredBytes});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A tab's buffer as the restore finds it: none (missing, or not a file at all: a FIFO, a device, a folder), its
// text, or unreadable (it exists but cannot be read, is not UTF-8 or is too large).
struct Buffer {
  enum class State { none, text, unreadable } state = State::none;
  std::string text;
  std::string why;  // unreadable: "Failed to read {}: {}"
};

Buffer read_buffer(const fs::path& path) {
  auto bytes = common::read_regular_file(path, {.max_bytes = kMaxRestoredBytes});
  if (!bytes) {
    const auto& e = bytes.error();
    if (e.kind == common::ReadError::Kind::not_regular || (e.kind == common::ReadError::Kind::os && e.err == ENOENT))
      return {};
    return {Buffer::State::unreadable, {}, "Failed to read " + path.string() + ": " + e.message()};
  }
  if (!bwjson::valid_utf8(*bytes))
    return {Buffer::State::unreadable, {}, "Failed to read " + path.string() + ": stream did not contain valid UTF-8"};
  return {Buffer::State::text, std::move(*bytes), {}};
}

// An unreadable buffer may be the only copy of what the person typed: it is moved aside, where no later write of
// the tab's buffer and no clean-up reaches it, and the tab opens without it.
void keep_aside(const fs::path& path, const Buffer& buffer, const std::string& title) {
  auto aside = store::set_aside(path);
  if (aside)
    std::fprintf(stderr, "[store] %s — kept as %s; the tab %s opens without it\n", buffer.why.c_str(),
                 aside->filename().c_str(), text::quoted(title).c_str());
  else
    std::fprintf(stderr, "[store] %s — left in place; the tab %s opens without it\n", buffer.why.c_str(),
                 text::quoted(title).c_str());
}

// The session as stored, when the file exists and can be read and parsed.
std::optional<Session> read_stored(const fs::path& path) {
  auto lock = store::lock_file(path);
  auto r = store::read_document(path);
  if (r.outcome != store::ReadOutcome::ok) return std::nullopt;
  auto s = bwjson::read<Session>(r.doc);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// The session to restore. Absent: the defaults silently; unreadable: the defaults after the store's diagnostic.
Session read_session(const fs::path& path) {
  if (auto s = read_stored(path)) return std::move(*s);
  return store::load_json_or_default<Session>(path);
}

std::set<std::string> ids_of(const Session& session) {
  std::set<std::string> ids;
  for (const auto& t : session.tabs) ids.insert(t.id);
  return ids;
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

std::expected<void, std::string> gc_buffers(const fs::path& folder, const std::set<std::string>& named,
                                            const std::set<std::string>& keep) {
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
    if (!named.contains(id) || keep.contains(id) || !valid_id(id)) continue;
    // Only a file: never a link, a folder or anything else that merely bears the name.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    ::unlink(it->path().c_str());  // failures are ignored
  }
  return {};
}

std::expected<void, std::string> save_tab_buffer(shell::Shell& shell, const std::string& id,
                                                 const std::string& text, bool essential) {
  auto folder = buffer_dir(shell);
  if (!folder) return std::unexpected(folder.error());
  auto path = buffer_path(*folder, id);
  if (!path) return std::unexpected("Refusing to write a buffer for " + text::quoted(id));
  if (text.size() > kMaxRestoredBytes)  // no restore would read it back
    return std::unexpected("Refusing to write a buffer larger than " + std::to_string(kMaxRestoredBytes) + " bytes");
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
  for (const auto& tab : session.tabs)
    if (tab.filePath && common::has_nul(*tab.filePath)) return std::unexpected(std::string(common::kNulInPath));
  auto path = store::app_data_file(shell, kFile);
  if (!path) return std::unexpected(path.error());
  // Only the buffers of tabs that the replaced session listed may go: a buffer that no session that could be read
  // names (one left by a damaged session, or a file of the person's own) stays.
  std::set<std::string> named;
  {
    auto lock = store::lock_file(*path);
    if (auto before = read_stored(*path)) named = ids_of(*before);
    if (auto saved = store::save_json_atomic(*path, session); !saved) return saved;
  }
  auto folder = buffer_dir(shell);
  if (!folder) return std::unexpected(folder.error());
  return gc_buffers(*folder, named, ids_of(session));
}

std::expected<RestoredSession, std::string> load_session(shell::Shell& shell) {
  auto folder = buffer_dir(shell);
  if (!folder) return std::unexpected(folder.error());
  auto path = store::app_data_file(shell, kFile);
  if (!path) return std::unexpected(path.error());
  auto saved = read_session(*path);

  RestoredSession out;
  out.layout = std::move(saved.layout);
  out.sidebarOpen = saved.sidebarOpen;
  std::set<std::string> restored_ids;
  for (auto& tab : saved.tabs) {
    if (!valid_id(tab.id)) {
      out.dropped.push_back(tab.title);
      continue;
    }
    // A buffer that cannot be read is set aside; its tab then opens from its file, or else empty, never dropped.
    std::optional<std::string> buffer;
    auto path_of_buffer = *buffer_path(*folder, tab.id);
    auto found = read_buffer(path_of_buffer);
    bool lost = found.state == Buffer::State::unreadable;
    if (found.state == Buffer::State::text) buffer = std::move(found.text);
    if (lost) keep_aside(path_of_buffer, found, tab.title);
    // A path holding NUL would be cut short by the system and name another file: it is no path at all.
    if (tab.filePath && common::has_nul(*tab.filePath)) {
      std::fprintf(stderr, "[store] The tab %s names a file path holding a NUL byte; it is not opened\n",
                   text::quoted(tab.title).c_str());
      tab.filePath.reset();
    }
    std::optional<text_encoding::Decoded> file;
    std::optional<std::string> on_disk;  // the file's stamp now, taken before its read
    if (tab.filePath) {
      on_disk = fs_browser::stamp_at(*tab.filePath);
      if (auto bytes = read_restored(*tab.filePath)) file = text_encoding::decode(*bytes);
    }

    RestoredTab r{tab.id, tab.title, "", false, tab.filePath, tab.encoding, std::move(tab.params),
                  std::move(tab.viewState), false, {}};
    bool from_file = false;
    if (tab.dirty && buffer) {
      r.sql = std::move(*buffer);
      r.dirty = true;
    } else if (file) {
      r.sql = std::move(file->text);
      r.encoding = std::move(file->encoding);
      from_file = true;
    } else if (lost) {  // as a buffer with no text: its changes are not in its file
      r.dirty = tab.dirty || tab.filePath.has_value();
      r.detached = !tab.dirty && tab.filePath.has_value();
    } else if (tab.filePath && !(buffer && !tab.dirty)) {
      out.dropped.push_back(tab.title);  // its file is gone and nothing else holds its text
      continue;
    } else if (buffer) {  // clean, no file text
      r.sql = std::move(*buffer);
      r.dirty = r.detached = tab.filePath.has_value();
    }
    // The stamp is what the tab's text has seen of its file: the file as read now when the text is the file's; the
    // person is told that a detached tab's file is gone, so its Save may make it again. Otherwise the stamp saved
    // with the tab, or, from a session saved without one, the file as found now: changes made from here on are
    // still caught, while an unchecked first Save would lose those too.
    if (from_file || (r.detached && on_disk == fs_browser::kNoFile)) r.stamp = std::move(on_disk);
    else if (tab.filePath) r.stamp = tab.stamp ? std::move(tab.stamp) : std::move(on_disk);
    restored_ids.insert(r.id);
    out.tabs.push_back(std::move(r));
  }
  if (saved.activeTabId && restored_ids.contains(*saved.activeTabId)) out.activeTabId = saved.activeTabId;
  // No buffer is deleted here: a tab of the session is dropped only when it has none, and a buffer that the
  // session does not name may hold the only copy of a text (a tab of a damaged session, a save cut short).
  return out;
}

}  // namespace session

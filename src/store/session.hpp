// The editor's open tabs between runs: "session.json" holds the tab list (no text); each tab's text is kept in
// its own buffer file "<id>.sql" in the folder "session". The restore rebuilds each tab from its buffer or its
// file; a save removes the buffers of the tabs that the session it replaces listed and the new one does not.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "json/codec.hpp"
#include "store/history.hpp"

namespace session {

namespace fs = std::filesystem;
using history::StoredParam;

struct SessionTab {
  std::string id;
  std::string title;
  std::optional<std::string> filePath;
  bool dirty = false;
  std::optional<std::string> encoding;
  std::vector<StoredParam> params;
  std::optional<bwjson::json> viewState;  // opaque to the back end
  std::optional<std::string> stamp;       // what the tab last saw of its file (fs_browser::stamp_at)
};

struct Session {
  std::vector<SessionTab> tabs;
  std::optional<std::string> activeTabId;
  std::map<std::string, std::string> layout;  // the page's panel-group layouts, carried through unchanged
  std::optional<bool> sidebarOpen;
};

struct RestoredTab {
  std::string id;
  std::string title;
  std::string sql;
  bool dirty = false;
  std::optional<std::string> filePath;
  std::optional<std::string> encoding;
  std::vector<StoredParam> params;
  std::optional<bwjson::json> viewState;
  bool detached = false;
  std::optional<std::string> stamp;  // what its text has seen of its file; a Save checks the file against it
};

struct RestoredSession {
  std::vector<RestoredTab> tabs;
  std::optional<std::string> activeTabId;
  std::map<std::string, std::string> layout;
  std::optional<bool> sidebarOpen;
  std::vector<std::string> dropped;  // titles of the tabs that could not be rebuilt
};

inline constexpr std::size_t kBufferLimit = 1'048'576;
// Restored buffers and tab files are read only when they are regular files, and never past this size; no buffer
// larger is written.
inline constexpr std::size_t kMaxRestoredBytes = 512u << 20;

std::expected<RestoredSession, std::string> load_session(shell::Shell& shell);
std::expected<void, std::string> save_session(shell::Shell& shell, const Session& session);
std::expected<void, std::string> save_tab_buffer(shell::Shell& shell, const std::string& id,
                                                 const std::string& text, bool essential);
std::expected<void, std::string> delete_tab_buffer(shell::Shell& shell, const std::string& id);

// 1 to 64 characters, each an ASCII letter, a digit, "_" or "-".
bool valid_id(std::string_view id);
std::expected<fs::path, std::string> buffer_dir(shell::Shell& shell);
std::optional<fs::path> buffer_path(const fs::path& folder, std::string_view id);
// Deletes the buffers in the folder of the ids in `named` (the tabs of the session being replaced) that are not in
// `keep`; no other file, whatever its name.
std::expected<void, std::string> gc_buffers(const fs::path& folder, const std::set<std::string>& named,
                                            const std::set<std::string>& keep);

}  // namespace session

template <>
struct bwjson::Codec<session::SessionTab> {
  using R = session::SessionTab;
  static constexpr std::string_view name = "SessionTab";
  static constexpr auto fields =
      std::tuple{field("id", &R::id),           field("title", &R::title),   field("filePath", &R::filePath),
                 field("dirty", &R::dirty),     field("encoding", &R::encoding), field("params", &R::params),
                 field("viewState", &R::viewState), field("stamp", &R::stamp)};
};

template <>
struct bwjson::Codec<session::Session> {
  using R = session::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::tuple{field("tabs", &R::tabs), field("activeTabId", &R::activeTabId),
                                            field("layout", &R::layout), field("sidebarOpen", &R::sidebarOpen)};
};

template <>
struct bwjson::Codec<session::RestoredTab> {
  using R = session::RestoredTab;
  static constexpr std::string_view name = "RestoredTab";
  static constexpr auto fields =
      std::tuple{field("id", &R::id),         field("title", &R::title),     field("sql", &R::sql),
                 field("dirty", &R::dirty),   field("filePath", &R::filePath), field("encoding", &R::encoding),
                 field("params", &R::params), field("viewState", &R::viewState), field("detached", &R::detached),
                 field("stamp", &R::stamp)};
};

template <>
struct bwjson::Codec<session::RestoredSession> {
  using R = session::RestoredSession;
  static constexpr std::string_view name = "RestoredSession";
  static constexpr auto fields =
      std::tuple{field("tabs", &R::tabs), field("activeTabId", &R::activeTabId), field("layout", &R::layout),
                 field("sidebarOpen", &R::sidebarOpen), field("dropped", &R::dropped)};
};

/*
 * Reads and changes the settings record through the store, on one file in the data directory. The
 * setters hand a small lambda through change() to update(), which reloads the whole record, edits
 * it and saves it, so fields a setter does not touch keep their stored values. Reads go through
 * load(), whose result load_settings() then checks against the disk.
 */
#include "store/settings.hpp"

#include <filesystem>

#include "common/file_io.hpp"
#include "store/store.hpp"

// On failure `out` keeps its earlier value.
std::optional<bwjson::Error> bwjson::Reader<settings::Theme>::read(const json& j, settings::Theme& out) {
  if (!j.is_string()) return invalid_type(j, "enum Theme");
  const auto& s = j.get_ref<const std::string&>();
  if (s == "dark") out = settings::Theme::dark;
  else if (s == "light") out = settings::Theme::light;
  else return "unknown variant `" + s + "`, expected `dark` or `light`";
  return std::nullopt;
}

namespace settings {

namespace {
constexpr std::string_view kFile = "settings.json";

std::expected<void, std::string> change(shell::Shell& shell, const std::function<void(Settings&)>& fn) {
  auto r = update(shell, fn);
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

std::expected<Settings, std::string> load(shell::Shell& shell) {
  auto path = store::app_data_file(shell, kFile);
  if (!path) return std::unexpected(path.error());
  return store::load_json_or_default<Settings>(*path);
}

std::expected<Settings, std::string> update(shell::Shell& shell, const std::function<void(Settings&)>& fn) {
  auto path = store::app_data_file(shell, kFile);
  if (!path) return std::unexpected(path.error());
  // `fn` runs under the file's lock; unlike in load(), a file that exists but cannot be read is an
  // error here, not defaults.
  return store::update_json<Settings>(*path, [&](Settings& s) {
    fn(s);
    if (s.lastFolder && common::has_nul(*s.lastFolder)) s.lastFolder.reset();  // never a cut-short path on disk
  });
}

std::expected<Settings, std::string> load_settings(shell::Shell& shell) {
  auto rec = load(shell);
  if (!rec) return rec;
  if (rec->lastFolder) {
    // A path holding NUL would be cut short by the system and name another folder: it reads as none.
    std::error_code ec;
    // With `ec` nothing is thrown: a folder that cannot be examined counts as missing.
    if (common::has_nul(*rec->lastFolder) || !std::filesystem::is_directory(*rec->lastFolder, ec))
      rec->lastFolder.reset();
  }
  // The file still holds the path, so a folder that reappears is answered again.
  return rec;
}

std::expected<void, std::string> set_theme(shell::Shell& shell, Theme theme) {
  return change(shell, [&](Settings& s) { s.theme = theme; });
}

std::expected<void, std::string> set_editor_settings(shell::Shell& shell, const EditorSettings& editor) {
  return change(shell, [&](Settings& s) { s.editor = editor; });
}

std::expected<void, std::string> set_formatter_settings(shell::Shell& shell, const FormatterSettings& formatter) {
  return change(shell, [&](Settings& s) { s.formatter = formatter; });
}

std::expected<void, std::string> set_last_folder(shell::Shell& shell, const std::optional<std::string>& path) {
  // Refused here because update() would drop such a path and still answer success; nullopt passes
  // and clears the stored folder.
  if (path && common::has_nul(*path)) return std::unexpected(std::string(common::kNulInPath));
  return change(shell, [&](Settings& s) { s.lastFolder = path; });
}

}  // namespace settings

// The settings file: the explorer's last folder, the formatter and editor options, the MCP server's section and the
// colour theme. No copy is kept in memory; every call reads "settings.json" afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "json/codec.hpp"

namespace settings {

enum class Theme { dark, light };

struct FormatterSettings {
  std::string keywordCase = "upper";
  std::uint8_t indent = 4;
  std::string indentStyle = "standard";
  std::string logicalOperatorNewline = "before";
  std::uint8_t linesBetweenQueries = 2;
  std::uint16_t expressionWidth = 50;
};

struct EditorSettings {
  bool autoAlias = true;
};

struct McpSettings {
  bool enabled = false;
  std::uint16_t port = 47100;
  std::optional<std::string> token;
};

struct Settings {
  std::optional<std::string> lastFolder;
  FormatterSettings formatter;
  EditorSettings editor;
  McpSettings mcp;
  Theme theme = Theme::dark;
};

// The settings file as stored, read afresh (defaults when absent or unreadable).
std::expected<Settings, std::string> load(shell::Shell& shell);

// Loads, applies the change, saves and answers the saved record, all under the file's lock so that no concurrent
// change of "settings.json" is lost.
std::expected<Settings, std::string> update(shell::Shell& shell, const std::function<void(Settings&)>& change);

// The page's commands.
std::expected<Settings, std::string> load_settings(shell::Shell& shell);  // a stale lastFolder reads as null
std::expected<void, std::string> set_theme(shell::Shell& shell, Theme theme);
std::expected<void, std::string> set_editor_settings(shell::Shell& shell, const EditorSettings& editor);
std::expected<void, std::string> set_formatter_settings(shell::Shell& shell, const FormatterSettings& formatter);
std::expected<void, std::string> set_last_folder(shell::Shell& shell, const std::optional<std::string>& path);

}  // namespace settings

template <>
struct bwjson::Reader<settings::Theme> {
  static std::optional<Error> read(const json& j, settings::Theme& out);
};
template <>
struct bwjson::Writer<settings::Theme> {
  static ojson write(settings::Theme t) { return t == settings::Theme::light ? "light" : "dark"; }
};

template <>
struct bwjson::Codec<settings::FormatterSettings> {
  using R = settings::FormatterSettings;
  static constexpr std::string_view name = "FormatterSettings";
  static constexpr auto fields =
      std::tuple{field("keywordCase", &R::keywordCase), field("indent", &R::indent),
                 field("indentStyle", &R::indentStyle), field("logicalOperatorNewline", &R::logicalOperatorNewline),
                 field("linesBetweenQueries", &R::linesBetweenQueries), field("expressionWidth", &R::expressionWidth)};
};

template <>
struct bwjson::Codec<settings::EditorSettings> {
  using R = settings::EditorSettings;
  static constexpr std::string_view name = "EditorSettings";
  static constexpr auto fields = std::tuple{field("autoAlias", &R::autoAlias)};
};

template <>
struct bwjson::Codec<settings::McpSettings> {
  using R = settings::McpSettings;
  static constexpr std::string_view name = "McpSettings";
  static constexpr auto fields =
      std::tuple{field("enabled", &R::enabled), field("port", &R::port), field("token", &R::token)};
};

template <>
struct bwjson::Codec<settings::Settings> {
  using R = settings::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields =
      std::tuple{field("lastFolder", &R::lastFolder), field("formatter", &R::formatter), field("editor", &R::editor),
                 field("mcp", &R::mcp), field("theme", &R::theme)};
};

// Every command of the page: name, mode, argument keys in reading order, and the body it runs.
#include "app/commands.hpp"
#include "mcp_server/commands.hpp"
#include "store/settings.hpp"
#include "workspace/fs_clipboard.hpp"

namespace app {

namespace {
constexpr Mode sync = Mode::sync;
[[maybe_unused]] constexpr Mode async = Mode::async;
using Strings = std::vector<std::string>;
}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      // MCP server
      {"mcp_status", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { return mcp_server::mcp_status(c.app, c.app.state<McpState>()); }); }},
      {"mcp_set_enabled", async,
       [](const Ctx& c) {
         return c.with<bool>({"enabled"}, [&](bool enabled) {
           return mcp_server::mcp_set_enabled(c.app, c.app.state<McpState>(), enabled);
         });
       }},
      {"mcp_set_port", async,
       [](const Ctx& c) {
         return c.with<std::uint16_t>({"port"}, [&](std::uint16_t port) {
           return mcp_server::mcp_set_port(c.app, c.app.state<McpState>(), port);
         });
       }},
      {"mcp_regenerate_token", async,
       [](const Ctx& c) {
         return c.with<>({}, [&] { return mcp_server::mcp_regenerate_token(c.app, c.app.state<McpState>()); });
       }},
      {"report_connection_status", sync,
       [](const Ctx& c) {
         return c.with<std::string, std::string>({"connectionId", "status"}, [&](std::string id, std::string status) {
           mcp_server::report_connection_status(c.app.state<McpState>(), id, status);
         });
       }},
      // settings
      {"load_settings", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { return settings::load_settings(c.app); }); }},
      {"set_theme", sync,
       [](const Ctx& c) {
         return c.with<settings::Theme>({"theme"}, [&](settings::Theme t) { return settings::set_theme(c.app, t); });
       }},
      {"set_editor_settings", sync,
       [](const Ctx& c) {
         return c.with<settings::EditorSettings>(
             {"editor"}, [&](const settings::EditorSettings& e) { return settings::set_editor_settings(c.app, e); });
       }},
      {"set_formatter_settings", sync,
       [](const Ctx& c) {
         return c.with<settings::FormatterSettings>({"formatter"}, [&](const settings::FormatterSettings& f) {
           return settings::set_formatter_settings(c.app, f);
         });
       }},
      {"set_last_folder", sync,
       [](const Ctx& c) {
         return c.with<std::optional<std::string>>(
             {"path"}, [&](const std::optional<std::string>& p) { return settings::set_last_folder(c.app, p); });
       }},
      // workspace: file clipboard
      {"clipboard_copy_files", sync,
       [](const Ctx& c) {
         return c.with<Strings, bool>({"paths", "cut"}, [](Strings paths, bool cut) {
           return fs_clipboard::clipboard_copy_files(paths, cut);
         });
       }},
      {"clipboard_files", sync, [](const Ctx& c) { return c.with<>({}, [] { return fs_clipboard::clipboard_files(); }); }},
      {"paste_files", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"destDir"}, [](std::string dest) { return fs_clipboard::paste_files(dest); });
       }},
  };
  return table;
}

}  // namespace app

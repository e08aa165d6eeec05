// Every command of the page: name, mode, argument keys in reading order, and the body it runs.
#include "app/commands.hpp"
#include "connections/connection_impex.hpp"
#include "connections/connections.hpp"
#include "connections/sso.hpp"
#include "store/history.hpp"
#include "store/layout.hpp"
#include "store/session.hpp"
#include "store/settings.hpp"
#include "connections/checks.hpp"
#include "workspace/fs_clipboard.hpp"

namespace app {

namespace {
constexpr Mode sync = Mode::sync;
[[maybe_unused]] constexpr Mode async = Mode::async;
using Strings = std::vector<std::string>;
}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      // connections
      {"list_connections", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { return connections::list_connections(c.app); }); }},
      {"create_connection", sync,
       [](const Ctx& c) {
         return c.with<connections::ConnectionInput>(
             {"input"}, [&](connections::ConnectionInput input) { return connections::create_connection(c.app, input); });
       }},
      {"update_connection", sync,
       [](const Ctx& c) {
         return c.with<std::string, connections::ConnectionInput>(
             {"id", "input"}, [&](std::string id, connections::ConnectionInput input) {
               return connections::update_connection(c.app, id, input);
             });
       }},
      {"delete_connection", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"id"}, [&](std::string id) { return connections::delete_connection(c.app, id); });
       }},
      {"set_active_connection", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"id"},
                                    [&](std::string id) { return connections::set_active_connection(c.app, id); });
       }},
      // connections: export and import
      {"export_connections", sync,
       [](const Ctx& c) {
         return c.with<Strings, std::string>({"ids", "path"}, [&](Strings ids, std::string path) {
           return connection_impex::export_connections(c.app, ids, path);
         });
       }},
      {"preview_connection_import", sync,
       [](const Ctx& c) {
         return c.with<std::string>(
             {"path"}, [&](std::string path) { return connection_impex::preview_connection_import(c.app, path); });
       }},
      {"import_connections", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"path"},
                                    [&](std::string path) { return connection_impex::import_connections(c.app, path); });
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
      // shell layout
      {"load_shell_layout", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { return layout::load_shell_layout(c.app); }); }},
      {"set_shell_layout", sync,
       [](const Ctx& c) {
         return c.with<layout::ShellLayout>(
             {"layout"}, [&](const layout::ShellLayout& l) { return layout::set_shell_layout(c.app, l); });
       }},
      // editor session
      {"load_session", sync, [](const Ctx& c) { return c.with<>({}, [&] { return session::load_session(c.app); }); }},
      {"save_session", sync,
       [](const Ctx& c) {
         return c.with<session::Session>(
             {"session"}, [&](const session::Session& s) { return session::save_session(c.app, s); });
       }},
      {"save_tab_buffer", sync,
       [](const Ctx& c) {
         return c.with<std::string, std::string, bool>(
             {"id", "text", "essential"}, [&](const std::string& id, const std::string& text, bool essential) {
               return session::save_tab_buffer(c.app, id, text, essential);
             });
       }},
      {"delete_tab_buffer", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"id"},
                                    [&](const std::string& id) { return session::delete_tab_buffer(c.app, id); });
       }},
      // query history
      {"history_list", sync, [](const Ctx& c) { return c.with<>({}, [&] { return history::history_list(c.app); }); }},
      {"history_record", sync,
       [](const Ctx& c) {
         return c.with<history::RunRecord>(
             {"record"}, [&](const history::RunRecord& r) { return history::history_record(c.app, r); });
       }},
      {"history_delete", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"id"}, [&](const std::string& id) { return history::history_delete(c.app, id); });
       }},
      {"history_set_pinned", sync,
       [](const Ctx& c) {
         return c.with<std::string, bool>({"id", "pinned"}, [&](const std::string& id, bool pinned) {
           return history::history_set_pinned(c.app, id, pinned);
         });
       }},
      {"history_clear", sync, [](const Ctx& c) { return c.with<>({}, [&] { return history::history_clear(c.app); }); }},
      // connections: checks
      {"check_atp_connection", async,
       [](const Ctx& c) {
         return c.with<std::optional<std::string>>({"connectionId"}, [&](std::optional<std::string> id) {
           return connections::check_atp_connection(c.app, id);
         });
       }},
      {"check_oic_connection", async,
       [](const Ctx& c) {
         return c.with<std::optional<std::string>>({"connectionId"}, [&](std::optional<std::string> id) {
           return connections::check_oic_connection(c.app, id);
         });
       }},
      // connections: single sign-on
      {"sso_login", async,
       [](const Ctx& c) {
         return c.with<std::string>({"connectionId"}, [&](const std::string& id) { return sso::sso_login(c.app, id); });
       }},
      {"sso_refresh", async,
       [](const Ctx& c) {
         return c.with<std::string>({"connectionId"},
                                    [&](const std::string& id) { return sso::sso_refresh(c.app, id); });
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

// Every command of the page: name, mode, argument keys in reading order, and the body it runs.
#include "app/commands.hpp"
#include "connections/checks.hpp"
#include "connections/connection_impex.hpp"
#include "connections/connections.hpp"
#include "data/metadata.hpp"
#include "data/pelloria_objects.hpp"
#include "data/query.hpp"
#include "mcp_server/commands.hpp"
#include "store/history.hpp"
#include "store/layout.hpp"
#include "store/session.hpp"
#include "store/settings.hpp"
#include "workspace/fs_clipboard.hpp"

namespace app {

namespace {
constexpr Mode sync = Mode::sync;
[[maybe_unused]] constexpr Mode async = Mode::async;
using Strings = std::vector<std::string>;
using OptString = std::optional<std::string>;
using OptI64 = std::optional<std::int64_t>;
using Params = std::vector<QueryParam>;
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
      // data: queries and the catalog objects
      {"execute_sql", async,
       [](const Ctx& c) {
         return c.with<std::string, Params, OptI64, OptI64, OptString>(
             {"sql", "params", "offset", "pageSize", "connectionId"},
             [&](std::string sql, Params params, OptI64 offset, OptI64 page_size, OptString id) {
               return query::execute_sql(c.app, sql, params, offset, page_size, id);
             });
       }},
      {"ensure_pelloria_objects", async,
       [](const Ctx& c) {
         return c.with<OptString>({"connectionId"},
                                  [&](OptString id) { return pelloria_objects::ensure_pelloria_objects(c.app, id); });
       }},
      // data: the dictionary catalog
      {"load_metadata", async,
       [](const Ctx& c) {
         return c.with<OptString>({"connectionId"}, [&](OptString id) {
           return metadata::load_metadata(c.app, c.app.state<MetadataCache>(), id);
         });
       }},
      {"metadata_columns", async,
       [](const Ctx& c) {
         return c.with<OptString, std::string>({"connectionId", "table"}, [&](OptString id, std::string table) {
           return metadata::metadata_columns(c.app, c.app.state<MetadataCache>(), id, table);
         });
       }},
      {"metadata_status", sync,
       [](const Ctx& c) {
         return c.with<OptString>({"connectionId"},
                                [&](OptString id) { return metadata::metadata_status(c.app, id); });
       }},
      {"metadata_tables", sync,
       [](const Ctx& c) {
         return c.with<OptString, std::string, std::optional<std::uint64_t>>(
             {"connectionId", "prefix", "limit"}, [&](OptString id, std::string prefix, std::optional<std::uint64_t> limit) {
               return metadata::metadata_tables(c.app, id, prefix, limit);
             });
       }},
      {"metadata_overview", sync, [](const Ctx& c) { return c.with<>({}, [&] { return metadata::metadata_overview(c.app); }); }},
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

// Every command of the page: name, mode, argument keys in reading order, and the body it runs.
#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "connections/checks.hpp"
#include "connections/connection_impex.hpp"
#include "connections/connections.hpp"
#include "connections/sso.hpp"
#include "data/export.hpp"
#include "data/metadata.hpp"
#include "data/pelloria_objects.hpp"
#include "data/query.hpp"
#include "mcp_server/commands.hpp"
#include "store/history.hpp"
#include "store/layout.hpp"
#include "store/session.hpp"
#include "store/settings.hpp"
#include "workspace/fs_browser.hpp"
#include "workspace/fs_clipboard.hpp"
#include "workspace/fs_search.hpp"
#include "workspace/fs_watch.hpp"
#include "workspace/terminal.hpp"

namespace app {

namespace {
// Short names for the mode column of the table. Inside this namespace they are found before a
// global function of the same name, such as POSIX sync().
constexpr Mode sync = Mode::sync;
// The attribute keeps the build free of an unused warning should the table ever hold no async row.
[[maybe_unused]] constexpr Mode async = Mode::async;
using Strings = std::vector<std::string>;
using OptString = std::optional<std::string>;
using OptI64 = std::optional<std::int64_t>;
using Params = std::vector<query::QueryParam>;

// The terminal's output goes to the page as events; after_delivery runs behind them on the main thread.
terminal::Output terminal_output(const App& app) {
  // Both callbacks hold their own copy of the shell pointer, not a reference to app, because they
  // can run after the command that made them has returned. The copy is a strong one, so the shell
  // lives at least as long as this Output does.
  return {.emit = [shell = app.shell](std::string_view event, const nlohmann::json& payload) {
            return shell->emit(event, json_text(payload));
          },
          .after_delivery = [shell = app.shell](std::function<void()> fn) { shell->run_on_main(std::move(fn)); }};
}
// The watcher's bursts refresh the file-name index, then reach the page. Weak references, so a watch left running
// does not keep the state or the shell alive.
fs_watch::Sink watch_sink(const App& app) {
  // The watch and the search index sit in the same State. A strong pointer in a sink that the
  // watch keeps would make the state hold itself, so it could never be freed.
  std::weak_ptr<fs_search::SearchState> search = app.share(&State::search);
  std::weak_ptr<shell::Shell> shell = app.shell;
  return {.refresh =
              [search](const std::vector<std::string>& dirs) {
                // The locked pointer keeps the search state in being until apply_changes returns.
                // Once the state is gone the burst is skipped without an error, as there is no
                // index left to refresh.
                if (auto s = search.lock()) s->apply_changes(dirs);
              },
          .drop_index =
              [search] {
                // Drops the index as a whole where refresh passes on a list of changed folders. It
                // has the same guard against a state that is already gone.
                if (auto s = search.lock()) fs_search::invalidate_search_index(*s);
              },
          .announce = [shell](const std::vector<std::string>& dirs) -> std::expected<void, std::string> {
            // Unlike the two index callbacks, this one reports a missing shell to its caller as a
            // failure, so the watcher can tell that nothing reached the page.
            auto s = shell.lock();
            if (!s) return std::unexpected(std::string("the shell is gone"));
            // The payload is the bare folder list, with no object around it. A listener on the
            // page depends on that shape and on the exact event name.
            return s->emit("fs://changed", json_text(dirs));
          }};
}
// Where the program keeps its own files, which the file commands never change; empty where it cannot be told.
std::filesystem::path own_folder(const App& app) {
  // Looked up afresh on each call. The file commands call this inside their bodies, so it runs
  // only after their arguments have been read without a failure.
  auto dir = app.shell->app_data_dir();
  return dir ? *dir : std::filesystem::path();
}
}  // namespace

// Each row's outer lambda captures nothing, so it converts to the plain function pointer in
// Command::run. The types given to with<...> pair with the keys by position alone. Too many keys
// fail to compile, but one too few compiles and leaves an empty key name, which then fails as
// missing, or silently gives no value for an optional type. An expected that holds an error
// becomes a failure answer, and a body that returns nothing answers null.
const std::vector<Command>& command_table() {
  // Built once, on the first call, and the language makes that first call safe for several threads
  // at once. The name views point at string literals, so they stay valid as long as the table
  // does.
  static const std::vector<Command> table = {
      // connections
      {"list_connections", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { return connections::list_connections(*c.app.shell); }); }},
      {"create_connection", sync,
       [](const Ctx& c) {
         // The inner lambda may capture c by reference because with runs it before returning. The
         // decoded value is moved out of with's tuple into the parameter. The type must be
         // default-constructible, since the tuple is created before any key is read.
         return c.with<connections::ConnectionInput>(
             {"input"}, [&](connections::ConnectionInput input) { return connections::create_connection(*c.app.shell, input); });
       }},
      {"update_connection", sync,
       [](const Ctx& c) {
         // Keys are read in the order listed and the first failure stops the reading: if both are
         // missing, the answer names id and says nothing of input.
         return c.with<std::string, connections::ConnectionInput>(
             {"id", "input"}, [&](std::string id, connections::ConnectionInput input) {
               return connections::update_connection(*c.app.shell, id, input);
             });
       }},
      {"delete_connection", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"id"}, [&](std::string id) { return connections::delete_connection(*c.app.shell, id); });
       }},
      {"set_active_connection", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"id"},
                                    [&](std::string id) { return connections::set_active_connection(*c.app.shell, id); });
       }},
      // connections: export and import
      {"export_connections", sync,
       [](const Ctx& c) {
         return c.with<Strings, std::string>({"ids", "path"}, [&](Strings ids, std::string path) {
           return connection_impex::export_connections(*c.app.shell, ids, path);
         });
       }},
      {"preview_connection_import", sync,
       [](const Ctx& c) {
         return c.with<std::string>(
             {"path"}, [&](std::string path) { return connection_impex::preview_connection_import(*c.app.shell, path); });
       }},
      {"import_connections", sync,
       [](const Ctx& c) {
         // The import is given the path again and nothing from the preview, so this table ties the
         // two calls together in no way.
         return c.with<std::string>({"path"},
                                    [&](std::string path) { return connection_impex::import_connections(*c.app.shell, path); });
       }},
      // MCP server
      {"mcp_status", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { return mcp_server::mcp_status(*c.app.shell, c.app.state->mcp); }); }},
      {"mcp_set_enabled", async,
       [](const Ctx& c) {
         // The mcp state is reached from async rows, each call on a thread of its own, and from
         // the sync rows mcp_status and report_connection_status. Calls can therefore overlap on
         // it.
         return c.with<bool>({"enabled"}, [&](bool enabled) {
           return mcp_server::mcp_set_enabled(mcp_services(c.app), c.app.state->mcp, enabled);
         });
       }},
      {"mcp_set_port", async,
       [](const Ctx& c) {
         // The type can hold 0 to 65535 and the row adds no narrower rule, so port 0 reaches
         // mcp_set_port like any other number.
         return c.with<std::uint16_t>({"port"}, [&](std::uint16_t port) {
           return mcp_server::mcp_set_port(mcp_services(c.app), c.app.state->mcp, port);
         });
       }},
      {"mcp_regenerate_token", async,
       [](const Ctx& c) {
         // With no keys, with<> never calls read_command_arg, so the arguments are not looked at,
         // not even to see that they form an object.
         return c.with<>({}, [&] { return mcp_server::mcp_regenerate_token(mcp_services(c.app), c.app.state->mcp); });
       }},
      {"report_connection_status", sync,
       [](const Ctx& c) {
         // The body has no return, so the page gets null and learns nothing about whether the
         // report had an effect.
         return c.with<std::string, std::string>({"connectionId", "status"}, [&](std::string id, std::string status) {
           mcp_server::report_connection_status(c.app.state->mcp, id, status);
         });
       }},
      // settings
      {"load_settings", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { return settings::load_settings(*c.app.shell); }); }},
      {"set_theme", sync,
       [](const Ctx& c) {
         return c.with<settings::Theme>({"theme"}, [&](settings::Theme t) { return settings::set_theme(*c.app.shell, t); });
       }},
      {"set_editor_settings", sync,
       [](const Ctx& c) {
         // The reference binds to the element in with_impl's tuple, which lives until the body has
         // returned. This spares the move into a parameter.
         return c.with<settings::EditorSettings>(
             {"editor"}, [&](const settings::EditorSettings& e) { return settings::set_editor_settings(*c.app.shell, e); });
       }},
      {"set_formatter_settings", sync,
       [](const Ctx& c) {
         return c.with<settings::FormatterSettings>({"formatter"}, [&](const settings::FormatterSettings& f) {
           return settings::set_formatter_settings(*c.app.shell, f);
         });
       }},
      {"set_last_folder", sync,
       [](const Ctx& c) {
         // A missing key and an explicit null both arrive as no value: {} and {"path": null} run
         // the same call, while any string arrives as a path.
         return c.with<std::optional<std::string>>(
             {"path"}, [&](const std::optional<std::string>& p) { return settings::set_last_folder(*c.app.shell, p); });
       }},
      // shell layout
      {"load_shell_layout", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { return layout::load_shell_layout(*c.app.shell); }); }},
      {"set_shell_layout", sync,
       [](const Ctx& c) {
         return c.with<layout::ShellLayout>(
             {"layout"}, [&](const layout::ShellLayout& l) { return layout::set_shell_layout(*c.app.shell, l); });
       }},
      // editor session
      {"load_session", sync, [](const Ctx& c) { return c.with<>({}, [&] { return session::load_session(*c.app.shell); }); }},
      {"save_session", sync,
       [](const Ctx& c) {
         return c.with<session::Session>(
             {"session"}, [&](const session::Session& s) { return session::save_session(*c.app.shell, s); });
       }},
      {"save_tab_buffer", sync,
       [](const Ctx& c) {
         // All three keys are required. A call with only id and text is answered "invalid args
         // `essential` for command `save_tab_buffer`: missing required key essential", and the
         // body does not run.
         return c.with<std::string, std::string, bool>(
             {"id", "text", "essential"}, [&](const std::string& id, const std::string& text, bool essential) {
               // Being sync, the save has been answered by the time dispatch returns, so saves
               // sent one after another from one thread run in that order.
               return session::save_tab_buffer(*c.app.shell, id, text, essential);
             });
       }},
      {"delete_tab_buffer", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"id"},
                                    [&](const std::string& id) { return session::delete_tab_buffer(*c.app.shell, id); });
       }},
      // query history
      {"history_list", sync, [](const Ctx& c) { return c.with<>({}, [&] { return history::history_list(*c.app.shell); }); }},
      {"history_record", sync,
       [](const Ctx& c) {
         return c.with<history::RunRecord>(
             {"record"}, [&](const history::RunRecord& r) { return history::history_record(*c.app.shell, r); });
       }},
      {"history_delete", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"id"}, [&](const std::string& id) { return history::history_delete(*c.app.shell, id); });
       }},
      {"history_set_pinned", sync,
       [](const Ctx& c) {
         // The page sends the state it wants and not a toggle, so repeating a call asks for the
         // same thing again.
         return c.with<std::string, bool>({"id", "pinned"}, [&](const std::string& id, bool pinned) {
           return history::history_set_pinned(*c.app.shell, id, pinned);
         });
       }},
      {"history_clear", sync, [](const Ctx& c) { return c.with<>({}, [&] { return history::history_clear(*c.app.shell); }); }},
      // data: queries and the catalog objects
      {"execute_sql", async,
       [](const Ctx& c) {
         // params is not optional, so a statement without any still needs an empty list: {"sql":
         // "select 1 from dual", "params": []} runs with offset, page size and connection all
         // unset. The two numbers are signed, so the row itself does not rule out a negative one.
         return c.with<std::string, Params, OptI64, OptI64, OptString>(
             {"sql", "params", "offset", "pageSize", "connectionId"},
             [&](std::string sql, Params params, OptI64 offset, OptI64 page_size, OptString id) {
               return query::execute_sql(*c.app.shell, sql, params, offset, page_size, id);
             });
       }},
      // data: export
      {"export_query", async,
       [](const Ctx& c) {
         // Async so that cancel_export can be answered while an export is still running. Both work
         // on the same exports state; if this row were sync, a cancel sent from the same thread
         // would wait until the export was over.
         return c.with<export_::ExportRequest>({"request"}, [&](const export_::ExportRequest& request) {
           return export_::export_query(*c.app.shell, c.app.state->exports, request);
         });
       }},
      {"cancel_export", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { export_::cancel_export(c.app.state->exports); }); }},
      {"reveal_in_folder", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"path"},
                                    [&](const std::string& path) { return export_::reveal_in_folder(*c.app.shell, path); });
       }},
      {"ensure_pelloria_objects", async,
       [](const Ctx& c) {
         return c.with<OptString>({"connectionId"},
                                  [&](OptString id) { return pelloria_objects::ensure_pelloria_objects(*c.app.shell, id); });
       }},
      // data: the dictionary catalog
      {"load_metadata", async,
       [](const Ctx& c) {
         // The metadata state is shared with metadata_columns, also async, and with the sync rows
         // metadata_status and metadata_tables, so a lookup can arrive while a load is still under
         // way.
         return c.with<OptString>({"connectionId"}, [&](OptString id) {
           return metadata::load_metadata(*c.app.shell, c.app.state->metadata, id);
         });
       }},
      {"metadata_columns", async,
       [](const Ctx& c) {
         return c.with<OptString, std::string>({"connectionId", "table"}, [&](OptString id, std::string table) {
           return metadata::metadata_columns(*c.app.shell, c.app.state->metadata, id, table);
         });
       }},
      {"metadata_status", sync,
       [](const Ctx& c) {
         return c.with<OptString>({"connectionId"},
                                [&](OptString id) { return metadata::metadata_status(*c.app.shell, c.app.state->metadata, id); });
       }},
      {"metadata_tables", sync,
       [](const Ctx& c) {
         // An empty prefix is a value, but a missing one is a failure. Only the connection and the
         // limit may be left out.
         return c.with<OptString, std::string, std::optional<std::uint64_t>>(
             {"connectionId", "prefix", "limit"}, [&](OptString id, std::string prefix, std::optional<std::uint64_t> limit) {
               return metadata::metadata_tables(*c.app.shell, c.app.state->metadata, id, prefix, limit);
             });
       }},
      {"metadata_overview", sync, [](const Ctx& c) { return c.with<>({}, [&] { return metadata::metadata_overview(*c.app.shell); }); }},
      // connections: checks
      {"check_atp_connection", async,
       [](const Ctx& c) {
         return c.with<std::optional<std::string>>({"connectionId"}, [&](std::optional<std::string> id) {
           return connections::check_atp_connection(*c.app.shell, id);
         });
       }},
      {"check_oic_connection", async,
       [](const Ctx& c) {
         return c.with<std::optional<std::string>>({"connectionId"}, [&](std::optional<std::string> id) {
           return connections::check_oic_connection(*c.app.shell, id);
         });
       }},
      // workspace: files
      {"list_dir", sync,
       [](const Ctx& c) { return c.with<std::string>({"path"}, [](std::string p) { return fs_browser::list_dir(p); }); }},
      {"read_text_file", sync,
       [](const Ctx& c) {
         // Reading changes nothing, so the program's own folder is not passed here. The rows that
         // write, create, rename or delete a path do pass it.
         return c.with<std::string>({"path"}, [](std::string p) { return fs_browser::read_text_file(p); });
       }},
      {"write_text_file", sync,
       [](const Ctx& c) {
         return c.with<std::string, std::string, std::string, std::optional<std::string>>(
             {"path", "contents", "encoding", "expected"},
             [&](std::string p, std::string contents, std::string encoding, std::optional<std::string> expected) {
               // A failure here can be an object instead of a message. failure_value turns an
               // error that converts to a string into JSON text and encodes any other type as it
               // is, so the page must be ready for both forms.
               return fs_browser::write_text_file(p, contents, encoding, own_folder(c.app), expected);
             });
       }},
      {"create_file", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"path"}, [&](std::string p) { return fs_browser::create_file(p, own_folder(c.app)); });
       }},
      {"create_dir", sync,
       [](const Ctx& c) {
         return c.with<std::string>({"path"}, [&](std::string p) { return fs_browser::create_dir(p, own_folder(c.app)); });
       }},
      {"rename_path", sync,
       [](const Ctx& c) {
         // Both arguments are strings, so swapping the two keys would still compile and would
         // rename in the wrong direction.
         return c.with<std::string, std::string>(
             {"from", "to"},
             [&](std::string from, std::string to) { return fs_browser::rename_path(from, to, own_folder(c.app)); });
       }},
      {"delete_path", sync,
       [](const Ctx& c) {
         return c.with<std::string, bool>({"path", "isDir"}, [&](std::string p, bool is_dir) {
           return fs_browser::delete_path(p, is_dir, own_folder(c.app));
         });
       }},
      // workspace: file-name search
      {"search_paths", sync,
       [](const Ctx& c) {
         // The limit is required here, unlike in metadata_tables. The index behind this search is
         // the one the watcher's sink refreshes and drops.
         return c.with<std::string, std::string, std::uint64_t>(
             {"root", "query", "limit"}, [&](std::string root, std::string query, std::uint64_t limit) {
               return fs_search::search_paths(c.app.state->search, root, query, limit);
             });
       }},
      {"invalidate_search_index", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { fs_search::invalidate_search_index(c.app.state->search); }); }},
      // workspace: folder watcher (building the watch set of a large tree takes a while)
      {"watch_folder", async,
       [](const Ctx& c) {
         // As this runs on its own thread, the page may send unwatch_folder, or a second
         // watch_folder, before the first has finished. They all work on the same watch state.
         return c.with<std::string>(
             {"path"}, [&](std::string path) { return fs_watch::watch_folder(c.app.state->watch, path, watch_sink(c.app)); });
       }},
      {"unwatch_folder", sync,
       [](const Ctx& c) { return c.with<>({}, [&] { return fs_watch::unwatch_folder(c.app.state->watch); }); }},
      // connections: single sign-on
      {"sso_login", async,
       [](const Ctx& c) {
         // Passes the shell pointer itself where other rows pass *c.app.shell, so the login can
         // keep the shell alive beyond this call.
         return c.with<std::string>({"connectionId"}, [&](const std::string& id) { return sso::sso_login(c.app.shell, id); });
       }},
      {"sso_refresh", async,
       [](const Ctx& c) {
         return c.with<std::string>({"connectionId"},
                                    [&](const std::string& id) { return sso::sso_refresh(c.app.shell, id); });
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
         // The page names only the destination. The files to paste, and whether they were cut or
         // copied, are not among the arguments.
         return c.with<std::string>({"destDir"}, [](std::string dest) { return fs_clipboard::paste_files(dest); });
       }},
      // workspace: terminal
      {"terminal_spawn", sync,
       [](const Ctx& c) {
         // cols and rows share one type, so their order must match in the keys, the lambda and the
         // call; the compiler would not notice a swap. The same holds for terminal_resize.
         return c.with<std::uint16_t, std::uint16_t>({"cols", "rows"}, [&](std::uint16_t cols, std::uint16_t rows) {
           return terminal::terminal_spawn(c.app.state->terminal, terminal_output(c.app), cols, rows);
         });
       }},
      {"terminal_write", sync,
       [](const Ctx& c) {
         // Sync mode keeps input in the order it was sent. On threads of their own, two writes
         // could overtake each other and mix up what was typed.
         return c.with<std::string>({"data"},
                                    [&](std::string data) { return terminal::terminal_write(c.app.state->terminal, data); });
       }},
      {"terminal_resize", sync,
       [](const Ctx& c) {
         return c.with<std::uint16_t, std::uint16_t>({"cols", "rows"}, [&](std::uint16_t cols, std::uint16_t rows) {
           return terminal::terminal_resize(c.app.state->terminal, cols, rows);
         });
       }},
  };
  // The reference stays valid until the program ends, so a Command found in the table can still be
  // used by an async call after the lookup has returned.
  return table;
}

}  // namespace app

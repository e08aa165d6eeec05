// Every command of the page: name, mode, argument keys in reading order, and the body it runs.
#include "app/commands.hpp"
#include "connections/checks.hpp"
#include "connections/connection_impex.hpp"
#include "connections/connections.hpp"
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

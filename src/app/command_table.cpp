// Every command of the page: name, mode, argument keys in reading order, and the body it runs.
#include "app/commands.hpp"
#include "connections/checks.hpp"
#include "data/metadata.hpp"
#include "data/pelloria_objects.hpp"
#include "data/query.hpp"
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

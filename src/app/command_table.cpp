// Every command of the page: name, mode, argument keys in reading order, and the body it runs.
#include "app/commands.hpp"
#include "data/metadata.hpp"
#include "workspace/fs_clipboard.hpp"

namespace app {

namespace {
constexpr Mode sync = Mode::sync;
[[maybe_unused]] constexpr Mode async = Mode::async;
using Strings = std::vector<std::string>;
using OptText = std::optional<std::string>;
}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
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
      // data: the dictionary catalog
      {"metadata_status", sync,
       [](const Ctx& c) {
         return c.with<OptText>({"connectionId"},
                                [&](OptText id) { return metadata::metadata_status(c.app, id); });
       }},
      {"metadata_tables", sync,
       [](const Ctx& c) {
         return c.with<OptText, std::string, std::optional<std::uint64_t>>(
             {"connectionId", "prefix", "limit"}, [&](OptText id, std::string prefix, std::optional<std::uint64_t> limit) {
               return metadata::metadata_tables(c.app, id, prefix, limit);
             });
       }},
      {"metadata_overview", sync, [](const Ctx& c) { return c.with<>({}, [&] { return metadata::metadata_overview(c.app); }); }},
  };
  return table;
}

}  // namespace app

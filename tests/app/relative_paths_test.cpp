// Every command that takes a file or folder refuses a path that is not absolute, which would otherwise be taken
// relative to the program's working folder: write_text_file("~") made a file named "~" there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "data/data_fixture.hpp"
#include "fakes/ords_server.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using bwjson::json;

// Maps every entry below the root, by its path relative to the root, to "folder" or to the file's
// bytes. Two equal maps therefore mean that nothing was added, removed, renamed or rewritten in
// between; times and permissions are not compared.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[e.path().lexically_relative(root).string()] = e.is_directory() ? "folder" : bwtest::read_file(e.path());
  return out;
}

// The working folder belongs to the whole process, so it must be put back even when an ASSERT
// leaves the test early. `before` is initialised ahead of the constructor body, which is why it
// holds the old folder and not `p`.
struct WorkingFolder {
  fs::path before = fs::current_path();
  explicit WorkingFolder(const fs::path& p) { fs::current_path(p); }
  ~WorkingFolder() { fs::current_path(before); }
};

TEST(RelativePaths, EveryFileCommandRefusesThem) {
  bwfake::OrdsServer ords;
  bwtest::TestHost host;
  auto adb = bwtest::atp_connection(ords.base_url());
  bwtest::save_connections(host, {adb}, "a1");

  // Everything a relative path could reach in the working folder is there, so a command that took one would act.
  bwtest::TempDir cwd_dir;
  bwtest::write_file(cwd_dir / "rel.sql", "select 1");
  fs::create_directory(cwd_dir / "rel");
  bwtest::write_file(cwd_dir / "conns.json",
                     json{{"format", "brindlewick-connections"},
                          {"version", 1},
                          {"connections", {{{"nickname", "Imported"}, {"baseUrl", "https://imported.example.com"}}}}}
                         .dump());
  const auto before = snapshot(cwd_dir.path());
  // Declared after `cwd_dir`, so it is destroyed first: the process has left the temporary folder
  // before that object goes.
  WorkingFolder cwd(cwd_dir.path());
  const auto abs = (cwd_dir / "rel.sql").string();

  struct Case {
    const char* cmd;
    json args;
    std::string refused;  // the path named in the refusal
  };
  // The rename rows pin the order of the checks: "rel.sql" to "~" must name "rel.sql", so `from`
  // is judged first, while an absolute `from` with "~" must name "~".
  const Case cases[] = {
      {"list_dir", {{"path", "rel"}}, "rel"},
      {"list_dir", {{"path", ""}}, ""},
      {"read_text_file", {{"path", "rel.sql"}}, "rel.sql"},
      {"write_text_file", {{"path", "~"}, {"contents", "x"}, {"encoding", "UTF-8"}}, "~"},
      {"write_text_file", {{"path", "rel.sql"}, {"contents", "x"}, {"encoding", "UTF-8"}}, "rel.sql"},
      {"create_file", {{"path", "new.sql"}}, "new.sql"},
      {"create_dir", {{"path", "new"}}, "new"},
      {"rename_path", {{"from", "rel.sql"}, {"to", "~"}}, "rel.sql"},
      {"rename_path", {{"from", abs}, {"to", "~"}}, "~"},
      {"rename_path", {{"from", "rel.sql"}, {"to", (cwd_dir / "moved.sql").string()}}, "rel.sql"},
      {"delete_path", {{"path", "rel.sql"}, {"isDir", false}}, "rel.sql"},
      {"delete_path", {{"path", "rel"}, {"isDir", true}}, "rel"},
      {"paste_files", {{"destDir", "rel"}}, "rel"},
      {"watch_folder", {{"path", "rel"}}, "rel"},
      {"search_paths", {{"root", "rel"}, {"query", "x"}, {"limit", 10}}, "rel"},
      {"reveal_in_folder", {{"path", "rel.sql"}}, "rel.sql"},
      {"export_query",
       {{"request", {{"sql", "select 1 as X from dual"}, {"path", "out.csv"}, {"format", "csv"}, {"maxRows", 10}}}},
       "out.csv"},
      {"export_query",
       {{"request", {{"sql", "select 1 as X from dual"}, {"path", "~"}, {"format", "xlsx"}, {"maxRows", 10}}}},
       "~"},
      {"export_connections", {{"ids", {"a1"}}, {"path", "out.json"}}, "out.json"},
      {"preview_connection_import", {{"path", "conns.json"}}, "conns.json"},
      {"import_connections", {{"path", "conns.json"}}, "conns.json"},
  };
  for (const auto& c : cases) {
    auto r = host.call(c.cmd, c.args);
    if (r) {
      ADD_FAILURE() << c.cmd << " " << c.args.dump() << " answered " << r->dump();
    } else {
      // An error is either an object, whose "message" is taken (or its whole dump if it has none),
      // or a plain string.
      const std::string message = r.error().is_object() ? r.error().value("message", r.error().dump())
                                                         : r.error().get<std::string>();
      EXPECT_EQ(message, "The path must be absolute, starting with \"/\": \"" + c.refused + "\"")
          << c.cmd << " " << c.args.dump();
      // `cmd` is a `const char*`, so comparing it directly would compare addresses, not text.
      if (std::string_view(c.cmd) == "write_text_file") {
        EXPECT_EQ(r.error()["kind"], "io");
      }
    }
    // Fatal, unlike the checks above: once a command has changed the folder, every later case
    // would differ from `before` too.
    ASSERT_EQ(snapshot(cwd_dir.path()), before) << c.cmd << " " << c.args.dump();
  }
  EXPECT_TRUE(ords.requests().empty()) << "no export ran a page";
  // Only the connection "a1" was saved at the start; taking conns.json would have added "Imported"
  // and made the size 2.
  auto list = host.call("list_connections");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["connections"].size(), 1u) << "nothing was imported";

  // The same commands take the absolute path.
  auto read = host.call("read_text_file", {{"path", abs}});
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["text"], "select 1");
}

}  // namespace

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using bwjson::json;
using bwtest::read_file;
using bwtest::TempDir;
using bwtest::write_file;

TEST(FsBrowser, ListsFoldersFirstThenByLowerCasedName) {
  bwtest::TestHost host;
  TempDir dir;
  write_file(dir / "b.txt", "");
  write_file(dir / "A.txt", "");
  write_file(dir / ".hidden", "");
  fs::create_directory(dir / "Zeta");
  fs::create_directory(dir / "alpha");
  fs::create_directory_symlink(dir / "Zeta", dir / "link");
  write_file(dir / std::string("bad\xff.txt"), "");

  auto r = host.call("list_dir", {{"path", dir.path().string()}});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (const auto& e : *r) names.push_back(e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha/", "Zeta/", ".hidden", "A.txt", "b.txt", "bad\xef\xbf\xbd.txt", "link"}));
  EXPECT_EQ((*r)[0].dump(), R"({"name":"alpha","path":")" + (dir / "alpha").string() + R"(","isDir":true})");

  auto file = host.call("list_dir", {{"path", (dir / "b.txt").string()}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Not a directory (os error 20)");
}

TEST(FsBrowser, CreateRenameDeleteRefuseToOverwrite) {
  bwtest::TestHost host;
  TempDir dir;
  auto p = [&](const char* n) { return (dir / n).string(); };
  write_file(dir / "keep.txt", "kept");

  struct Case {
    const char* cmd;
    json args;
    const char* error;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"create_file", {{"path", p("keep.txt")}}, "A file or folder with that name already exists"},
      {"create_file", {{"path", p("new.sql")}}, nullptr},
      {"create_dir", {{"path", p("keep.txt")}}, "A file or folder with that name already exists"},
      {"create_dir", {{"path", p("a/b/c")}}, "No such file or directory (os error 2)"},
      {"create_dir", {{"path", p("folder")}}, nullptr},
      {"rename_path", {{"from", p("new.sql")}, {"to", p("keep.txt")}}, "A file or folder with that name already exists"},
      {"rename_path", {{"from", p("new.sql")}, {"to", p("folder/moved.sql")}}, nullptr},
      {"delete_path", {{"path", p("folder")}, {"isDir", false}}, "Is a directory (os error 21)"},
      {"delete_path", {{"path", p("keep.txt")}, {"isDir", true}}, "Not a directory (os error 20)"},
      {"delete_path", {{"path", p("folder")}, {"isDir", true}}, nullptr},
      {"delete_path", {{"path", p("missing")}, {"isDir", false}}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = host.call(c.cmd, c.args);
    if (c.error) {
      ASSERT_FALSE(r) << c.cmd << " " << c.args.dump();
      EXPECT_EQ(r.error(), c.error) << c.cmd << " " << c.args.dump();
    } else {
      EXPECT_TRUE(r) << c.cmd << " " << c.args.dump() << ": " << r.error().dump();
    }
  }
  EXPECT_EQ(read_file(dir / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "new.sql"));
}

TEST(FsBrowser, TextFilesRoundTripInTheirOwnEncoding) {
  bwtest::TestHost host;
  TempDir dir;
  auto path = (dir / "t.sql").string();

  struct Case {
    const char* contents;
    const char* encoding;
    std::string bytes;
  };
  const Case cases[] = {
      {"", "UTF-16LE", "\xff\xfe"},
      {"caf\xc3\xa9", "windows-1252", "caf\xe9"},
      {"a\xe2\x82\xac", "iso-8859-1", "a\x80"},
      {"select 1", "UTF-8", "select 1"},
  };
  for (const auto& c : cases) {
    auto w = host.call("write_text_file", {{"path", path}, {"contents", c.contents}, {"encoding", c.encoding}});
    ASSERT_TRUE(w) << c.encoding << ": " << w.error().dump();
    EXPECT_EQ(read_file(path), c.bytes) << c.encoding;
  }

  write_file(path, "caf\xe9 cr\xe8me br\xfbl\xe9" "e");
  auto r = host.call("read_text_file", {{"path", path}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["text"], "caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65");
  auto back = host.call("write_text_file",
                        {{"path", path}, {"contents", (*r)["text"]}, {"encoding", (*r)["encoding"]}});
  ASSERT_TRUE(back);
  EXPECT_EQ(read_file(path), "caf\xe9 cr\xe8me br\xfbl\xe9\x65");

  EXPECT_EQ(host.call("read_text_file", {{"path", (dir / "none").string()}}).error(),
            "No such file or directory (os error 2)");
}

TEST(FsBrowser, WriteFailuresAreTaggedObjects) {
  bwtest::TestHost host;
  TempDir dir;
  auto path = (dir / "t.sql").string();
  write_file(path, "before");

  auto unknown = host.call("write_text_file", {{"path", path}, {"contents", "x"}, {"encoding", "latin-99"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().dump(), R"({"kind":"io","message":"Unknown encoding \"latin-99\""})");

  auto unmappable =
      host.call("write_text_file", {{"path", path}, {"contents", "x \xe2\x82\xac"}, {"encoding", "ISO-8859-2"}});
  ASSERT_FALSE(unmappable);
  EXPECT_EQ(unmappable.error().dump(), R"({"character":"€","encoding":"ISO-8859-2","kind":"unmappable"})");
  EXPECT_EQ(read_file(path), "before");

  auto io = host.call("write_text_file",
                      {{"path", (dir / "no" / "t.sql").string()}, {"contents", "x"}, {"encoding", "UTF-8"}});
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().dump(), R"j({"kind":"io","message":"No such file or directory (os error 2)"})j");
}

}  // namespace

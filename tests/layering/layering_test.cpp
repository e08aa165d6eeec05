// The includes of src/ and the CMake lists held to the README's Layout.
#include "layering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/test_host.hpp"

namespace fs = std::filesystem;
using namespace bwtest::layering;

namespace {

// The README, the top CMake list and `src` are looked up under this root, so the first two tests
// judge the real tree.
const fs::path kRoot = BW_SOURCE_DIR;

// A function that returns a value cannot use the fatal `ASSERT_` macros, so a README that fails to
// read is recorded here and given back as an empty map. Callers must check for that before going
// on.
Layering project_layering() {
  auto layering = readme_layering(read_text(kRoot / "README.md"));
  EXPECT_TRUE(layering) << layering.error();
  return layering ? *layering : Layering{};
}

// Gathers the libraries of the top list and of those at any depth under `src` into one vector.
// They must be compared together: a `USES` target is resolved among the libraries given, so one
// declared in another list would otherwise be reported as no folder library.
std::vector<FolderLibrary> project_libraries() {
  std::vector<FolderLibrary> out;
  std::vector<fs::path> lists = {kRoot / "CMakeLists.txt"};
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "src")) {
    if (entry.path().filename() == "CMakeLists.txt") lists.push_back(entry.path());
  }
  for (const auto& list : lists) {
    // The returned vector lives as long as the loop and its elements own their strings, so they
    // can be moved out after the file's text is gone.
    for (auto& library : cmake_folder_libraries(read_text(list))) out.push_back(std::move(library));
  }
  return out;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is flushed before a test
  // scans the file.
  std::ofstream(path) << text;
}

TEST(Layering, EveryIncludeIsOneItsFolderMayUse) {
  const auto layering = project_layering();
  ASSERT_FALSE(layering.empty());
  // Non-fatal failures let one run list all the forbidden includes.
  for (const auto& v : forbidden_includes(kRoot, layering)) ADD_FAILURE() << describe(v);
}

TEST(Layering, CMakeListsAgreeWithTheReadme) {
  const auto layering = project_layering();
  ASSERT_FALSE(layering.empty());
  for (const auto& difference : cmake_differences(project_libraries(), layering)) ADD_FAILURE() << difference;
}

// Each item tries one rule of the reader. The folders follow the last ": ", so the colon inside
// the parentheses of b is passed over and its list is "a". Indented lines are joined to their
// item, which makes the list of `c/inner` "a, c". The `tests/` item does not match the `src/`
// pattern, and `src/x` comes after another heading.
constexpr std::string_view kReadme = R"(# Project

## Layout

Each folder names what it may use.

- `src/a` the bottom: nothing
- `src/b` above a (with a colon: inside): a
- `src/c` above b, whose
  description goes on: b
- `src/c/inner` a folder inside c: a,
  c
- `tests/` not a folder of src
Prose after the list.

## Next
- `src/x` outside the Layout: a
)";

TEST(Layering, ReadsTheReadmesLines) {
  auto layering = readme_layering(kReadme);
  ASSERT_TRUE(layering) << layering.error();
  const Layering expected = {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"c/inner", {"a", "c"}}};
  EXPECT_EQ(*layering, expected);
}

TEST(Layering, RefusesReadmeLinesItCannotHoldTo) {
  const struct {
    std::string layout;
    std::string error;
  } cases[] = {
      {"- `src/a` nothing here\n", "the line of src/a names no folders"},
      {"- `src/a`: nothing\n- `src/b` x: a, z\n", "src/b uses \"z\", which has no line"},
      {"- `src/a`: nothing\n- `src/a` again: nothing\n", "src/a has two lines"},
      {"- `src/a` x: a\n", "src/a names itself"},
      {"Only prose.\n", "no folder lines under \"## Layout\""},
  };
  for (const auto& c : cases) {
    // The heading is needed because lines outside "## Layout" are ignored.
    auto layering = readme_layering("## Layout\n\n" + c.layout);
    ASSERT_FALSE(layering) << c.layout;
    EXPECT_EQ(layering.error(), c.error) << c.layout;
  }
}

TEST(Layering, NamesTheFileLineAndFolderOfEachForbiddenInclude) {
  bwtest::TempDir dir;
  auto layering = readme_layering(kReadme);
  ASSERT_TRUE(layering) << layering.error();
  write(dir / "src/a/a.hpp", "#pragma once\n#include <string>\n#include \"a/other.hpp\"\n");
  write(dir / "src/b/b.cpp",
        "#include \"b/b.hpp\"\n"
        "#include \"a/a.hpp\"\n"              // one floor down
        "#include \"generated_table.hpp\"\n"  // beside the file, no folder
        "#include <fmt/format.h>\n");         // a package
  // A file in `b/tools` belongs to b, the longest listed folder that holds it. `tools/t.hpp` is
  // passed over, since there is no `src/tools` here.
  write(dir / "src/b/tools/t.cpp", "#include \"b/b.hpp\"\n#include \"a/a.hpp\"\n#include \"tools/t.hpp\"\n");
  write(dir / "src/c/c.cpp",
        "#include \"b/b.hpp\"\n"
        "  #  include \"a/a.hpp\"\n"  // two floors down
        "#include <a/a.hpp>\n"        // the same in brackets
        "#include \"c/inner/i.hpp\"\n"
        "#include \"d/d.hpp\"\n");  // a folder of src/ without a line
  write(dir / "src/c/inner/i.hpp", "#include \"a/a.hpp\"\n#include \"c/c.hpp\"\n#include \"b/b.hpp\"\n");
  write(dir / "src/a/up.cpp", "// upwards\n#include \"c/inner/i.hpp\"\n");
  write(dir / "src/d/d.hpp", "#pragma once\n");
  // A second file in the unlisted folder shows that the folder is still reported once.
  write(dir / "src/d/more.hpp", "#pragma once\n");
  // Not scanned, as its extension is not one of a C or C++ source.
  write(dir / "src/c/notes.txt", "#include \"d/d.hpp\"\n");

  // In the order of the result, which is sorted by file, then line, then folder.
  const std::vector<Violation> expected = {
      {"src/a/up.cpp", 2, "c/inner"},  // upwards
      {"src/c/c.cpp", 2, "a"},         // two floors down
      {"src/c/c.cpp", 3, "a"},
      {"src/c/c.cpp", 4, "c/inner"},  // a folder inside another is a folder of its own
      {"src/c/c.cpp", 5, "d"},
      {"src/c/inner/i.hpp", 3, "b"},
  };
  auto found = forbidden_includes(dir.path(), *layering);
  // The unlisted folder is named once, whichever of its files is met first.
  ASSERT_FALSE(found.empty());
  // Which file of d is named depends on the order of the directory walk, so this entry is checked
  // by itself and erased before the exact comparison.
  const auto unlisted = std::find_if(found.begin(), found.end(), [](const Violation& v) { return v.line == 0; });
  ASSERT_NE(unlisted, found.end());
  EXPECT_EQ(unlisted->folder, "d");
  // Finding the phrase at an index equal to the file name's length shows that the message starts
  // with that name.
  EXPECT_EQ(describe(*unlisted).find(": folder src/d has no line"), unlisted->file.size());
  found.erase(unlisted);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(describe(expected[1]), "src/c/c.cpp:2: includes a/, which its folder may not use");
}

TEST(Layering, NamesWhereCMakeListsDifferFromTheReadme) {
  auto layering = readme_layering(kReadme);
  ASSERT_TRUE(layering) << layering.error();
  // The quoted pattern holds a `)` that must not end the call, one call runs over two lines, and
  // `PACKAGES` or `EXCLUDE` ends the list begun by `USES`.
  const std::string agreeing = R"(
# bw_folder_library(bw_commented a) is no call
bw_folder_library(bw_a a PACKAGES fmt::fmt)
bw_folder_library(bw_b b USES bw_a EXCLUDE "/(e2e_)?main\\.cpp$")
bw_folder_library(bw_c c
                  USES bw_b PACKAGES Threads::Threads)
bw_folder_library(bw_inner c/inner USES bw_a bw_c)
)";
  // Each case after the first edits a copy of the agreeing lists in one place, so one difference
  // is expected. The numbers given to `replace` are the lengths of the texts searched for: "USES
  // bw_b" has 9 characters. A length of 0 inserts, and the "#" put before the call of `bw_inner`
  // turns it into a comment.
  const struct {
    std::string name;
    std::string cmake;
    std::vector<std::string> differences;
  } cases[] = {
      {"agreeing", agreeing, {}},
      {"one more use",
       std::string(agreeing).replace(agreeing.find("USES bw_b"), 9, "USES bw_b bw_a"),
       {"bw_c uses a, b but the README's line of src/c says b"}},
      {"one use short",
       std::string(agreeing).replace(agreeing.find("USES bw_a bw_c"), 14, "USES bw_c"),
       {"bw_inner uses c but the README's line of src/c/inner says a, c"}},
      {"a package among the folders",
       std::string(agreeing).replace(agreeing.find("a PACKAGES fmt::fmt"), 19, "a USES fmt::fmt"),
       {"bw_a: USES fmt::fmt, which is no folder library (outside packages go under PACKAGES)"}},
      {"a library without a line",
       agreeing + "bw_folder_library(bw_z z USES bw_a)\n",
       {"bw_z: src/z has no line in the README's Layout"}},
      {"a line without a library",
       std::string(agreeing).replace(agreeing.find("bw_folder_library(bw_inner"), 0, "#"),
       {"src/c/inner has a line in the README's Layout but no folder library"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmake_differences(cmake_folder_libraries(c.cmake), *layering), c.differences) << c.name;
  }
}

}  // namespace

/*
 * Builds small folder trees in a temporary directory and checks what path search answers about
 * them through the host. A first search of a root starts a walk that fills an index, wait_built
 * polls until that walk is over, and hit_names turns the answer into short relative names to
 * compare. The index outlives a single call, so the order of searches and apply_changes calls
 * within a test matters; each test has a host and a directory of its own. Most expectations are
 * written out by hand, while the last test works them out from the disk with walk_disk and
 * rank_from_disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "common/text.hpp"
#include "support/test_host.hpp"
#include "workspace/fs_search.hpp"

namespace {

namespace fs = std::filesystem;
using bwjson::json;
using bwjson::ojson;
using bwtest::TempDir;
using bwtest::write_file;

// Missing parent folders are made first, so touch(dir / "a" / "b.txt") can add two index entries,
// a and a/b.txt. The expected "indexed" counts include such folders.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_file(p, "");
}

ojson search(bwtest::TestHost& host, const fs::path& root, const std::string& query, std::uint64_t limit = 50) {
  auto r = host.call("search_paths", {{"root", root.string()}, {"query", query}, {"limit", limit}});
  // A failed call is recorded here and the caller gets an empty value, so callers that read keys
  // check is_object first or rely on success. The error is read only on failure, because gtest
  // evaluates the streamed message just then.
  EXPECT_TRUE(r) << root << " " << query << ": " << r.error().dump();
  return r ? *r : ojson();
}

// Asks with a blank query until the walk is over; answers the last answer.
ojson wait_built(bwtest::TestHost& host, const fs::path& root) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto r = search(host, root, " ");
    // The object check comes first, since a failed search has no "indexing" to read. After 20
    // seconds the last answer is returned with "indexing" still true, so a stuck walk ends in a
    // failed expectation instead of a hang.
    if (!r.is_object() || !r["indexing"].get<bool>() || std::chrono::steady_clock::now() > until) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Hits as "rel" text below the given root, with "/" after folders.
std::vector<std::string> hit_names(const ojson& r, const fs::path& root) {
  std::vector<std::string> out;
  if (!r.is_object()) return out;
  // The slash in the prefix keeps a root of /t/src from cutting into /t/src2/x. A path that isn't
  // below the root stays whole, so it shows up as a mismatch in the comparison.
  std::string prefix = root.string() + "/";
  for (const auto& h : r["hits"]) {
    std::string p = h["path"];
    out.push_back((p.starts_with(prefix) ? p.substr(prefix.size()) : p) + (h["isDir"].get<bool>() ? "/" : ""));
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(FsSearch, RanksByDepthAndNameWithATotalOrder) {
  bwtest::TestHost host;
  TempDir dir;
  for (const char* f : {"README.md", "readme.md", "readme-dir/notes.md", "src/Reader.cpp", "src/deep/read_me.md",
                        "Node_Modules/x.js", "node_modules/y.js", "target", ".git/config", "a.txt"})
    touch(dir / f);
  // The link must count as one plain entry. If the walk followed it, Reader.cpp, deep and
  // deep/read_me.md would be indexed a second time below link.
  fs::create_directory_symlink(dir / "src", dir / "link");
  auto built = wait_built(host, dir.path());
  // The 13 are four entries at the top (README.md, readme.md, target, a.txt), the link, readme-dir
  // and its file, src with three entries below it, and Node_Modules with its file, less nothing:
  // .git and node_modules are left out with their contents. A blank query matches nothing but
  // still reports the state.
  EXPECT_EQ(built.dump(), R"({"hits":[],"truncated":false,"indexing":false,"partial":false,"indexed":13})");

  struct Case {
    std::string root;  // below dir
    const char* query;
    std::uint64_t limit;
    Names hits;
    bool truncated;
  };
  // With "read md", README.md and readme.md both score 0 - 1000 - 500 = -1500 and share a
  // lower-cased path, so their bytes decide and the capital R comes first. src/deep/read_me.md
  // scores -1498, and readme-dir/notes.md scores 1, as its name lacks "read". Searching src/deep
  // for "deep" finds nothing because only the path below the searched folder is matched.
  const Case cases[] = {
      {"", "read md", 50, {"README.md", "readme.md", "src/deep/read_me.md", "readme-dir/notes.md"}, false},
      {"", "READ", 50,
       {"readme-dir/", "README.md", "readme.md", "src/Reader.cpp", "src/deep/read_me.md", "readme-dir/notes.md"}, false},
      {"", "READ", 3, {"readme-dir/", "README.md", "readme.md"}, true},
      {"", "read", 0, {}, true},
      {"", "src", 50, {"src/", "src/deep/", "src/Reader.cpp", "src/deep/read_me.md"}, false},
      {"", "x.js", 50, {"Node_Modules/x.js"}, false},
      {"", "y.js", 50, {}, false},
      {"", "config", 50, {}, false},
      {"", "target", 50, {"target"}, false},
      {"", "link", 50, {"link"}, false},
      {"", "nothing here", 50, {}, false},
      {"src", "read", 50, {"src/Reader.cpp", "src/deep/read_me.md"}, false},
      {"src/", "MD", 50, {"src/deep/read_me.md"}, false},
      {"src/deep", "deep", 50, {}, false},
  };
  for (const auto& c : cases) {
    auto r = search(host, c.root.empty() ? dir.path() : fs::path(dir.path().string() + "/" + c.root), c.query, c.limit);
    EXPECT_EQ(hit_names(r, dir.path()), c.hits) << c.root << " " << c.query;
    EXPECT_EQ(r["truncated"], c.truncated) << c.root << " " << c.query;
    EXPECT_EQ(r["indexed"], 13) << "a folder inside the index reuses it: " << c.root;
  }
  auto one = search(host, dir.path(), "reader", 1);
  EXPECT_EQ(one["hits"][0].dump(),
            R"({"name":"Reader.cpp","path":")" + (dir / "src" / "Reader.cpp").string() + R"(","isDir":false})");
}

TEST(FsSearch, RootsDecideWhetherTheIndexIsKeptOrReplaced) {
  bwtest::TestHost host;
  TempDir dir;
  touch(dir / "Proj" / "a" / "one.txt");
  touch(dir / "proj" / "two.txt");
  touch(dir / "file.txt");

  // The last root has a zero byte inside, which the two-argument string constructor keeps. Were
  // the text cut at that byte, it would name the existing folder Proj and be accepted.
  for (auto [root, error] : {std::pair{(dir / "file.txt").string(), "is not a folder"},
                             {(dir / "missing").string(), "is not a folder"},
                             {(dir / "Proj").string() + std::string("\0x", 2), "is not a folder"}}) {
    auto r = host.call("search_paths", {{"root", root}, {"query", "x"}, {"limit", 5}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), root + " " + error);
  }

  auto upper = dir / "Proj";
  EXPECT_EQ(wait_built(host, upper)["indexed"], 2);
  struct Step {
    std::string root;
    const char* query;
    bool reused;       // answered from the built index, not from a fresh walk
    fs::path base;     // the hits' paths are the index root joined with the path below it
    Names hits;
  };
  // The steps build on one another: the first three are served by the index of Proj, then proj
  // replaces it, then the parent folder replaces that. Reordering them changes which ones are
  // reused.
  const Step steps[] = {
      {upper.string() + "/", "txt", true, upper, {"a/one.txt"}},
      {upper.string() + "//", "one", true, upper, {"a/one.txt"}},
      {(upper / "a").string(), "one", true, upper, {"a/one.txt"}},
      // Letter case makes another folder on this file system: a new index, with that folder's files only.
      {(dir / "proj").string(), "txt", false, dir / "proj", {"two.txt"}},
      {dir.path().string(), "txt", false, dir.path(), {"file.txt", "proj/two.txt", "Proj/a/one.txt"}},
  };
  for (const auto& s : steps) {
    // This has to be read before wait_built, which would turn "indexing" false for a fresh walk
    // too. A reused index reports false at once.
    EXPECT_EQ(search(host, s.root, s.query)["indexing"], !s.reused) << s.root;
    wait_built(host, s.root);
    EXPECT_EQ(hit_names(search(host, s.root, s.query), s.base), s.hits) << s.root;
  }

  ASSERT_TRUE(host.call("invalidate_search_index"));
  auto again = search(host, dir.path(), "txt");
  EXPECT_EQ(again["indexing"], true);
  EXPECT_EQ(again["indexed"], 0);
}

TEST(FsSearch, TheCapStopsTheWalkAndMarksTheIndexPartial) {
  bwtest::TestHost host;
  // The limits are set before the first search, as that search starts the walk. The tree has 4
  // folders and 20 files, 24 entries, so a cap of 10 is sure to be hit; 10 is also no multiple of
  // the batch size 3.
  host.app().state->search.shared->limits = {.cap = 10, .batch = 3};
  TempDir dir;
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 5; ++f) touch(dir / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"));

  auto built = wait_built(host, dir.path());
  EXPECT_EQ(built["indexed"], 10);
  EXPECT_EQ(built["partial"], true);
  EXPECT_EQ(search(host, dir.path(), "d")["partial"], true) << "its own root reuses a partial index";

  // A folder inside a partial index gets an index of its own.
  auto inner = search(host, dir / "d3", " ");
  EXPECT_EQ(inner["indexing"], true);
  auto done = wait_built(host, dir / "d3");
  EXPECT_EQ(done["indexed"], 5);
  EXPECT_EQ(done["partial"], false);
}

TEST(FsSearch, AnswersWhileTheIndexIsBuilt) {
  bwtest::TestHost host;
  host.app().state->search.shared->limits.batch = 1;
  TempDir dir;
  for (int d = 0; d < 200; ++d) touch(dir / ("dir" + std::to_string(d)) / "match.txt");

  auto first = search(host, dir.path(), "match");
  EXPECT_EQ(first.dump(), R"({"hits":[],"truncated":false,"indexing":true,"partial":false,"indexed":0})");
  std::uint64_t last = 0;
  ojson r;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    // The limit of 1000 is above the 200 possible hits, so the final count isn't cut as it would
    // be at the default of 50. The 400 entries are 200 folders and 200 files, and only the files
    // match.
    r = search(host, dir.path(), "match", 1000);
    std::uint64_t indexed = r["indexed"];
    EXPECT_GE(indexed, last) << "the index only grows while it is built";
    EXPECT_LE(r["hits"].size(), indexed);
    last = indexed;
  } while (r["indexing"].get<bool>() && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(r["indexed"], 400);
  EXPECT_EQ(r["hits"].size(), 200u);
}

TEST(FsSearch, RefreshFollowsCreatesDeletesRenamesAndTypeChanges) {
  bwtest::TestHost host;
  TempDir dir;
  // The indexed root sits one level below the temporary directory, so that a later step can report
  // changes in a sibling folder and in the parent.
  auto root = dir / "root";
  for (const char* f : {"keep.txt", "README.md", "readme.md", "old.txt", "gone/a.txt", "gone/sub/b.txt", "xq",
                        "node_modules/m.js", "Node_Modules/n.js"})
    touch(root / f);
  touch(dir / "outside" / "o.txt");
  wait_built(host, root);
  const auto& state = host.app().state->search;

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<fs::path> dirs;
    const char* query;
    Names hits;
  };
  // The steps run in order on the same tree and index, so later hits depend on earlier changes.
  // never.txt is made while only folders outside the root are reported and must stay unfound; the
  // next step changes nothing, reports the root, and then it appears.
  const Step steps[] = {
      {"file created", [&] { touch(root / "new.txt"); }, {root}, "new", {"new.txt"}},
      {"file deleted", [&] { fs::remove(root / "keep.txt"); }, {root}, "keep", {}},
      {"folder deleted with its tree", [&] { fs::remove_all(root / "gone"); }, {root}, ".txt", {"new.txt", "old.txt"}},
      {"renamed", [&] { fs::rename(root / "old.txt", root / "renamed.txt"); }, {root}, ".txt",
       {"new.txt", "renamed.txt"}},
      {"one of two names that differ in case deleted", [&] { fs::remove(root / "readme.md"); }, {root}, "readme",
       {"README.md"}},
      {"new folder with a tree, files first", [&] {
         touch(root / "fresh" / "one.txt");
         touch(root / "fresh" / "deeper" / "two.txt");
       }, {root}, "fresh", {"fresh/", "fresh/deeper/", "fresh/one.txt", "fresh/deeper/two.txt"}},
      {"file became a folder", [&] {
         fs::remove(root / "xq");
         touch(root / "xq" / "inside");
       }, {root}, "xq", {"xq/", "xq/inside"}},
      {"folder became a file", [&] {
         fs::remove_all(root / "xq");
         touch(root / "xq");
       }, {root}, "xq", {"xq"}},
      {"inside a skipped folder", [&] { touch(root / "node_modules" / "late.js"); }, {root / "node_modules"}, "late",
       {}},
      {"inside a folder that only looks skipped", [&] { touch(root / "Node_Modules" / "late.js"); },
       {root / "Node_Modules"}, "late", {"Node_Modules/late.js"}},
      {"outside the root", [&] { touch(root / "never.txt"); }, {dir / "outside", dir.path()}, "never", {}},
      {"the same folder twice, with a trailing slash", [&] {}, {root / "", root}, "never", {"never.txt"}},
  };
  for (const auto& s : steps) {
    s.change();
    std::vector<std::string> dirs;
    for (const auto& d : s.dirs) dirs.push_back(d.string());
    state.apply_changes(dirs);
    // The search follows with no wait in between, so a reported change must show in the very next
    // answer.
    EXPECT_EQ(hit_names(search(host, root, s.query), root), s.hits) << s.what;
  }
}

TEST(FsSearch, ChangesDuringTheWalkAreAppliedBeforeItReportsDone) {
  bwtest::TestHost host;
  host.app().state->search.shared->limits.batch = 1;
  TempDir dir;
  for (int d = 0; d < 300; ++d) touch(dir / ("d" + std::to_string(d)) / "f.txt");
  auto first = search(host, dir.path(), " ");
  // If the walk were already over here, the changes below would no longer test what happens during
  // it.
  ASSERT_EQ(first["indexing"], true);
  fs::remove(dir / "d0" / "f.txt");
  touch(dir / "d0" / "later.txt");
  touch(dir / "d299" / "late" / "deep.txt");
  const auto& state = host.app().state->search;
  // As the watcher reports them: the new folder too, since the walk may list it before its file is written.
  state.apply_changes({(dir / "d0").string(), (dir / "d299").string(), (dir / "d299" / "late").string(),
                       (dir / "d0").string()});
  auto done = wait_built(host, dir.path());
  // The 300 folders and 300 files make 600. In d0 one file goes and one comes, and d299 gains the
  // folder late and deep.txt, hence 602. Reporting d0 twice must not count its file twice.
  EXPECT_EQ(done["indexed"], 600 + 2);
  // The token "d0/" matches below d0 only: the folder's own path is "d0" without a slash, and
  // "d10/f.txt" doesn't contain "d0/".
  EXPECT_EQ(hit_names(search(host, dir.path(), "d0/"), dir.path()), (Names{"d0/later.txt"}));
  EXPECT_EQ(hit_names(search(host, dir.path(), "deep"), dir.path()), (Names{"d299/late/deep.txt"}));
}

struct OnDisk {
  std::string rel;  // below the index root
  bool is_dir;
};

// The tree as the index should hold it: the skipped folders left out, links not followed.
std::vector<OnDisk> walk_disk(const fs::path& root) {
  std::vector<OnDisk> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // is_directory follows links, so a link to a folder would pass as a folder without the second
    // test.
    bool is_dir = it->is_directory() && !it->is_symlink();
    auto name = it->path().filename().string();
    // The names are compared with their case, so Node_Modules stays in, and a plain file called
    // node_modules does too.
    if (is_dir && (name == ".git" || name == "node_modules")) {
      // Skipping the entry alone isn't enough: the iterator would still go down into the folder on
      // its next step.
      it.disable_recursion_pending();
      continue;
    }
    out.push_back({fs::relative(it->path(), root).string(), is_dir});
  }
  return out;
}

// The ranking worked out from the disk by plain means: every entry below the searched folder whose lower-cased path
// below it holds every token, by depth below it, less 1000 when the name holds every token and 500 when it starts
// with the first, then by that lower-cased path, then by the path's bytes; folders after files of the same path.
Names rank_from_disk(const std::vector<OnDisk>& disk, const std::string& below, const std::vector<std::string>& toks) {
  struct Row {
    int score;
    std::string key, rel;
    bool is_dir;
  };
  auto lower_path = [](std::string_view rel) {
    std::string out;
    for (;;) {
      auto slash = rel.find('/');
      out += text::lower(rel.substr(0, slash));
      if (slash == std::string_view::npos) return out;
      out += '/';
      rel.remove_prefix(slash + 1);
    }
  };
  std::string prefix = below.empty() ? "" : below + "/";
  std::vector<Row> rows;
  for (const auto& d : disk) {
    // The slash in the prefix keeps "src2/x" out of a search below "src", and the size test drops
    // entries too short to lie below it, the folder "src" itself included.
    if (d.rel.size() <= prefix.size() || !d.rel.starts_with(prefix)) continue;
    std::string_view rel = std::string_view(d.rel).substr(prefix.size());
    std::string key = lower_path(rel);
    std::string name = text::lower(rel.substr(rel.rfind('/') + 1));
    bool all = true, in_name = true;
    for (const auto& t : toks) {
      all = all && key.find(t) != std::string::npos;
      in_name = in_name && name.find(t) != std::string::npos;
    }
    if (!all) continue;
    // toks must hold at least one token for front(). With "notes dir", readme-dir/notes.md matches
    // by path, but its name lacks "dir" and starts with "notes", so it scores 1 - 500 = -499.
    // Lower scores rank first.
    int score = static_cast<int>(std::count(rel.begin(), rel.end(), '/')) - (in_name ? 1000 : 0) -
                (name.starts_with(toks.front()) ? 500 : 0);
    rows.push_back({score, key, d.rel, d.is_dir});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.score, a.key, a.rel, a.is_dir) < std::tie(b.score, b.key, b.rel, b.is_dir);
  });
  Names out;
  for (const auto& r : rows) out.push_back(r.rel + (r.is_dir ? "/" : ""));
  return out;
}

TEST(FsSearch, RankingMatchesAPlainSortOfTheTreeOnDisk) {
  bwtest::TestHost host;
  TempDir dir;
  // The fixed seed lets a failing run be repeated with the same draws.
  std::mt19937 rng(11);
  const char* words[] = {"Read", "me", "src", "Main", "read_me", "Straße", "ÄRGER", "md", "conf", "a", "ab", "b-a",
                         "x.y", "READ", "notes"};
  auto pick = [&] { return std::string(words[rng() % std::size(words)]); };
  std::vector<fs::path> folders{dir.path()};
  auto grow = [&](int files) {
    for (int i = 0; i < files; ++i) {
      auto parent = folders[rng() % folders.size()];
      std::string name = pick() + (rng() % 2 ? pick() : "") + (rng() % 3 ? ".md" : "");
      auto p = parent / name;
      std::error_code ec;
      // A name already taken is skipped, since it may belong to an entry of the other kind. So
      // grow(1500) adds at most 1500 entries.
      if (fs::exists(p, ec)) continue;
      // About one draw in four makes a folder, and the length bound stops nesting once the parent
      // path is 60 bytes longer than the root's.
      if (rng() % 4 == 0 && parent.string().size() < dir.path().string().size() + 60) {
        fs::create_directory(p);
        folders.push_back(p);
      } else {
        touch(p);
      }
    }
  };
  // Its name matches many of the drawn words, so it would turn up in the hits if the skipped
  // folder were indexed.
  touch(dir / "node_modules" / "readme.md");
  grow(1500);
  wait_built(host, dir.path());

  auto check = [&](const char* when) {
    auto disk = walk_disk(dir.path());
    std::vector<fs::path> roots{dir.path(), folders[1], folders[folders.size() / 2]};
    for (int q = 0; q < 60; ++q) {
      std::vector<std::string> toks;
      std::string query;
      for (std::size_t n = 1 + rng() % 3; toks.size() < n;) {
        std::string w = pick();
        // The length is 1 to the full size, so a token is never empty.
        if (rng() % 3 == 0) w = w.substr(0, 1 + rng() % w.size());
        // A token ending in a slash can match a path but not a name, so such a query never earns
        // the 1000 for names.
        if (rng() % 5 == 0) w += "/";
        query += (query.empty() ? "" : " ") + w;
        toks.push_back(text::lower(w));
      }
      for (const auto& root : roots) {
        auto all = rank_from_disk(disk, root == dir.path() ? "" : fs::relative(root, dir.path()).string(), toks);
        // The limit 0 must give no hits yet report truncation when something matches, and 100000
        // is more than the tree can hold, so nothing is cut.
        for (std::size_t limit : {0u, 1u, 7u, 50u, 100000u}) {
          Names want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size())));
          auto r = search(host, root, query, limit);
          // Names are taken relative to the top directory even for inner roots, to agree with
          // rank_from_disk, which returns paths from the index root.
          ASSERT_EQ(hit_names(r, dir.path()), want) << when << ": " << root << " '" << query << "' " << limit;
          ASSERT_EQ(r["truncated"], all.size() > limit) << when << ": " << root << " '" << query << "' " << limit;
        }
      }
    }
  };
  check("built");
  // Refreshed folders hold entries listed at another time, beside those of the walk.
  std::vector<std::string> changed;
  // Only every third folder is reported at first, which leaves the index partly behind the disk.
  // The second call then names the whole list, with folders added by grow, and parents stand
  // before their children in it.
  for (std::size_t i = 0; i < folders.size(); i += 3) changed.push_back(folders[i].string());
  grow(500);
  host.app().state->search.apply_changes(changed);
  std::vector<std::string> all;
  for (const auto& f : folders) all.push_back(f.string());
  host.app().state->search.apply_changes(all);
  check("refreshed");
}

}  // namespace

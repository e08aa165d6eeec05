/*
 * Exercises the JSON file store with a small record: finding paths in the data directory, atomic
 * saves, lenient and strict loads, and updates under a lock. The lenient calls answer defaults for
 * a bad file and move it aside, while the strict ones answer an error and leave it in place. Tests
 * that need the data directory or a command go through a test host; the others work in a temporary
 * directory of their own. Two tests race threads on one file to show that reading, changing and
 * saving form one step.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "store/store.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;

// The default label is "none" and not empty, so a test can tell a defaulted record from one that
// was read.
struct Counter {
  std::string label = "none";
  std::vector<std::int64_t> seen;
};

}  // namespace

// A specialisation has to be declared in a namespace that encloses the template's own, so the
// unnamed namespace is closed before it and opened again after.
template <>
struct bwjson::Codec<Counter> {
  static constexpr std::string_view name = "Counter";
  // The order here is the order of the members in the saved text, which several tests compare in
  // full.
  static constexpr auto fields = std::tuple{field("label", &Counter::label), field("seen", &Counter::seen)};
};

namespace {

using bwtest::read_file;
using bwtest::TempDir;
using bwtest::write_file;

TEST(Store, AtomicSaveWritesPrettyJsonAndNoTempFile) {
  bwtest::TestHost host;
  // Asking for the path creates the directory but not the file.
  auto path = store::app_data_file(host.shell(), "counter.json");
  ASSERT_TRUE(path) << path.error();
  EXPECT_FALSE(fs::exists(*path));
  ASSERT_TRUE(store::app_data_file(host.shell(), "counter.json"));  // an existing directory is fine

  ASSERT_TRUE(store::save_json_atomic(*path, Counter{"a", {1, 2}}));
  EXPECT_EQ(read_file(*path), "{\n  \"label\": \"a\",\n  \"seen\": [\n    1,\n    2\n  ]\n}");
  EXPECT_FALSE(fs::exists(store::temp_path_for(*path)));

  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The record is for its owner alone
  // (0600), and so is the directory (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Store, SaveFailuresNameTheFile) {
  TempDir dir;
  // Saving does not create a missing parent directory, so this attempt already fails while writing
  // the temporary file.
  auto missing = dir / "nope" / "x.json";
  auto r = store::save_json_atomic(missing, Counter{});
  ASSERT_FALSE(r);
  // The temporary file has a fresh name for each save: the temporary sibling followed by "." and hex digits.
  EXPECT_EQ(r.error().rfind("Failed to write " + (dir / "nope" / "x.json.tmp").string() + ".", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(": No such file or directory (os error 2)"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(dir / "nope"));

  fs::create_directory(dir / "folder.json");
  // A directory with something in it cannot be replaced by renaming a file over it. The write
  // succeeds here and the failure comes from the later replace step, hence the other message.
  write_file(dir / "folder.json" / "inside", "x");
  r = store::save_json_atomic(dir / "folder.json", Counter{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to replace " + (dir / "folder.json").string() + ": ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(dir / "folder.json.tmp"));
}

// The temporary name is the target's own name plus ".tmp", after trailing slashes and a final "."
// are dropped. A target that ends in "..", or is only "/" or ".", has no name to extend, so
// "store.tmp" is put inside it: "/a/b/.." gives "/a/b/../store.tmp".
TEST(Store, TempPathForNamelessTargets) {
  const struct {
    const char* target;
    const char* temp;
  } cases[] = {
      {"/a/settings.json", "/a/settings.json.tmp"},
      {"settings.json", "settings.json.tmp"},
      {"/a/b/", "/a/b.tmp"},
      {"/a/b//", "/a/b.tmp"},
      {"/a/b/.", "/a/b.tmp"},
      {"/a/b/..", "/a/b/../store.tmp"},
      {"/", "/store.tmp"},
      {".", "./store.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(store::temp_path_for(c.target), fs::path(c.temp)) << c.target;

  TempDir dir;
  fs::create_directory(dir / "b");
  // This target resolves to the temporary directory itself, so the save gets as far as the replace
  // step and fails there.
  auto r = store::save_json_atomic(dir / "b" / "..", Counter{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to replace ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "store.tmp"));
}

// Saves write to a fresh suffixed name, so whatever already sits at the plain ".tmp" name is
// neither reused, followed nor removed.
TEST(Store, LeftoverOrPlantedTempNameIsLeftAlone) {
  TempDir dir;
  write_file(dir / "c.json.tmp", "garbage that is longer than the record itself");
  write_file(dir / "victim", "victim");
  // Writing through this link would overwrite the file it points to, which is why that file is
  // read again below.
  fs::create_symlink(dir / "victim", dir / "d.json.tmp");
  ASSERT_TRUE(store::save_json_atomic(dir / "c.json", Counter{"b", {}}));
  ASSERT_TRUE(store::save_json_atomic(dir / "d.json", Counter{"d", {}}));
  EXPECT_EQ(read_file(dir / "c.json"), "{\n  \"label\": \"b\",\n  \"seen\": []\n}");
  EXPECT_EQ(read_file(dir / "c.json.tmp"), "garbage that is longer than the record itself");
  EXPECT_EQ(read_file(dir / "d.json"), "{\n  \"label\": \"d\",\n  \"seen\": []\n}");
  EXPECT_EQ(read_file(dir / "victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(dir / "d.json.tmp"));
}

TEST(Store, LenientLoadGivesDefaultsAndSetsTheBadFileAside) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // An empty file counts as bad, unlike an absent one. Two rows hold a valid label "x" and still
  // have to give "none": nothing is salvaged from a record that fails further on.
  const Case cases[] = {
      {"empty", ""},
      {"trailing", R"({"label":"x"} x)"},
      {"not utf8", "{\"label\":\"\xff\"}"},
      {"bad member", R"({"label":"x","seen":[1,"2"]})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "c.json", c.bytes);
    testing::internal::CaptureStderr();
    auto rec = store::load_json_or_default<Counter>(dir / "c.json");
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec.label, "none") << c.name;
    // Exactly one line is logged for each bad file, so detail from the parser must not bring in
    // line breaks.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    EXPECT_EQ(err.rfind("[store] Failed to ", 0), 0u) << err;
    EXPECT_NE(err.find(" — using defaults\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "c.json")) << c.name;
    // The name the file is moved to ends in a part that varies, so it is found by its prefix. Its
    // bytes have to match the original, so the user's data can still be recovered.
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("c.json.corrupt-", 0) == 0) kept = read_file(e.path()) == c.bytes;
    EXPECT_TRUE(kept) << c.name;
  }
}

TEST(Store, AbsentFileGivesDefaultsSilently) {
  TempDir dir;
  testing::internal::CaptureStderr();
  auto rec = store::load_json_or_default<Counter>(dir / "none.json");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rec.label, "none");
  // Absence is no failure for the strict load either; it differs from the lenient one only for a
  // file that exists and is bad.
  auto strict = store::load_json<Counter>(dir / "none.json");
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->label, "none");
}

TEST(Store, StrictLoadAnswersTheFailureAndKeepsTheFile) {
  TempDir dir;
  write_file(dir / "c.json", R"({"label":"x","label":"y"})");
  testing::internal::CaptureStderr();
  auto r = store::load_json<Counter>(dir / "c.json");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  // Column 20 is the closing quote of the second key: the brace is column 1, the first key 2 to 8,
  // its value 10 to 12 and the second key 14 to 20.
  EXPECT_EQ(r.error(), "Failed to parse " + (dir / "c.json").string() + ": duplicate field `label` at line 1 column 20");
  EXPECT_EQ(read_file(dir / "c.json"), R"({"label":"x","label":"y"})");
}

TEST(Store, ConcurrentReadChangeWriteLosesNoUpdate) {
  TempDir dir;
  auto path = dir / "c.json";
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Held until the end of the iteration, so it covers the load, the change and the save. If
        // it were released before the save, two threads could start from the same record and one
        // value would be lost.
        auto lock = store::lock_file(path);
        auto rec = store::load_json_or_default<Counter>(path);
        rec.seen.push_back(t * 1000 + i);
        ASSERT_TRUE(store::save_json_atomic(path, rec));
      }
    });
  for (auto& th : threads) th.join();
  auto rec = store::load_json_or_default<Counter>(path);
  // Each of the 320 appends has to survive, 8 threads times 40. The first one starts from the
  // defaults, as no file exists yet.
  EXPECT_EQ(rec.seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_FALSE(fs::exists(store::temp_path_for(path)));
}

// Even threads use the lenient update and odd ones the strict, all on one path. The count comes
// out right only if both kinds take the same lock.
TEST(Store, UpdatesLoseNoConcurrentChange) {
  TempDir dir;
  auto path = dir / "c.json";
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto value = t * 1000 + i;
        if (t % 2 == 0) {
          auto r = store::update_json<Counter>(path, [&](Counter& c) { c.seen.push_back(value); });
          ASSERT_TRUE(r) << r.error();
          // The answer is the record as this call saved it, so its own value is last even if
          // another thread has appended since.
          EXPECT_EQ(r->seen.back(), value);
        } else {
          // A strict change can refuse by returning an error; the empty result accepts it.
          auto r = store::update_json_strict<Counter>(path, [&](Counter& c) -> std::expected<void, std::string> {
            c.seen.push_back(value);
            return {};
          });
          ASSERT_TRUE(r) << r.error();
        }
      }
    });
  for (auto& th : threads) th.join();
  auto rec = store::load_json<Counter>(path);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Store, LenientUpdateStartsFromTheDefaultsOfABadFile) {
  TempDir dir;
  write_file(dir / "c.json", "not json");
  testing::internal::CaptureStderr();
  // The change runs on the defaults, so the saved file holds "none" and 7 and nothing of the bad
  // text.
  auto r = store::update_json<Counter>(dir / "c.json", [](Counter& c) { c.seen.push_back(7); });
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[store] Failed to parse ", 0), 0u);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->label, "none");
  EXPECT_EQ(read_file(dir / "c.json"), "{\n  \"label\": \"none\",\n  \"seen\": [\n    7\n  ]\n}");

  // The lenient update forgives a bad file but not a failed save: the missing directory is
  // answered as an error.
  auto unsaved = store::update_json<Counter>(dir / "nope" / "c.json", [](Counter&) {});
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().rfind("Failed to write ", 0), 0u) << unsaved.error();
}

// A strict update saves when the change succeeds and the predicate, if one is given, accepts its
// answer. In the other cases the file keeps its exact bytes, or stays absent.
TEST(Store, StrictUpdateSavesOnlyAnAcceptedChange) {
  const std::string before = "{\"label\":\"x\",\"seen\":[1]}";
  const std::string relabelled = "{\n  \"label\": \"y\",\n  \"seen\": [\n    1\n  ]\n}";
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::expected<int, std::string> answer;  // of the change, which relabels the record
    bool only_positive;                      // saved only when the answer is above zero
    std::string after;                       // empty: no file
  };
  const Case cases[] = {
      {"accepted", before, 5, false, relabelled},
      {"absent file, accepted", "", 5, false, "{\n  \"label\": \"y\",\n  \"seen\": []\n}"},
      {"refused", before, std::unexpected(std::string("No.")), false, before},
      {"refused with a predicate", before, std::unexpected(std::string("No.")), true, before},
      {"not worth saving", before, 0, true, before},
      {"absent file, not worth saving", "", 0, true, ""},
      {"worth saving", before, 2, true, relabelled},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "c.json";
    if (!c.file.empty()) write_file(path, c.file);
    // Relabels the record before answering, even when it refuses. An untouched file therefore
    // shows that the changed copy was thrown away.
    auto change = [&](Counter& rec) {
      rec.label = "y";
      return c.answer;
    };
    // An answer of 0 fails the predicate without being an error: the caller still gets 0, but
    // nothing is written. An answer of 2 passes and is saved.
    auto r = c.only_positive ? store::update_json_strict<Counter>(path, change, [](int n) { return n > 0; })
                             : store::update_json_strict<Counter>(path, change);
    EXPECT_EQ(r, c.answer) << c.name;
    if (c.after.empty()) EXPECT_FALSE(fs::exists(path)) << c.name;
    else EXPECT_EQ(read_file(path), c.after) << c.name;
  }

  // A file that does not load is answered and left alone; the change never runs.
  TempDir dir;
  const std::string bad = R"({"label":"x","label":"y"})";
  write_file(dir / "c.json", bad);
  // Separates a change that never ran from one that ran and was not saved, since the file looks
  // the same in both cases.
  bool ran = false;
  auto r = store::update_json_strict<Counter>(dir / "c.json", [&](Counter&) -> std::expected<void, std::string> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to parse " + (dir / "c.json").string() + ": duplicate field `label` at line 1 column 20");
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_file(dir / "c.json"), bad);
}

// The folder is made when its path is asked for, the file only when something is saved.
TEST(Store, SubFolderIsCreatedOnDemand) {
  bwtest::TestHost host;
  auto p = store::app_data_sub_file(host.shell(), "session", "probe");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(fs::is_directory(p->parent_path()));
  EXPECT_FALSE(fs::exists(*p));
}

// The store wrote records it would then refuse to read: the next load set the file aside (or, for the strict
// load, failed for good). A change whose text would pass the read ceiling is refused and the file stays.
TEST(Store, NoRecordIsWrittenThatCouldNotBeReadBack) {
  const std::string huge(store::kMaxFileBytes, 'v');  // with its key and quotes, past the ceiling
  struct Case {
    const char* file;
    const char* command;
    nlohmann::json args;
    const char* read;
  };
  const Case cases[] = {
      {"session.json", "save_session", {{"session", {{"layout", {{"main", huge}}}}}}, "load_session"},
      {"layout.json", "set_shell_layout", {{"layout", {{"collapsedKinds", {huge}}}}}, "load_shell_layout"},
  };
  for (const auto& c : cases) {
    bwtest::TestHost host;
    // Saves a small valid record first, so that there is a file the refused save could damage.
    ASSERT_TRUE(host.call(c.command, {{std::string(c.command) == "save_session" ? "session" : "layout",
                                       nlohmann::json::object()}}));
    auto path = host.data_dir() / "appdata" / c.file;
    auto before = read_file(path);
    auto a = host.call(c.command, c.args);
    ASSERT_FALSE(a) << c.command;
    auto message = a.error().get<std::string>();
    // Names the file alone, while other write failures give the full path.
    EXPECT_EQ(message, std::string("Failed to write ") + c.file + ": larger than 67108864 bytes, more than can be read back");
    EXPECT_EQ(message.find(host.data_dir().string()), std::string::npos) << "names the data folder: " << message;
    EXPECT_EQ(read_file(path), before) << c.file;
    // Looks for ".tmp" anywhere in the name, so a temporary file with a random suffix would be
    // found too.
    for (const auto& e : fs::directory_iterator(path.parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    // A lenient load would hide a damaged file behind defaults, so the silence on stderr is the
    // real check that the file was read.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(host.call(c.read)) << c.read;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.file << " was not left readable";
  }
}

}  // namespace

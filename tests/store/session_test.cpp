/*
 * Checks how open tabs and their unsaved text outlive the program. session.json lists the tabs,
 * and the session folder beside it holds a buffer named after the tab's id with the text typed so
 * far. The tests plant these files by hand or through the save commands, load the session, and
 * compare the restored tabs, the diagnostics and what is left on disk. The rule behind most cases
 * is that a buffer may be the last copy of someone's text: a save deletes it just when the session
 * being replaced named its tab and the new one does not, and a load deletes none.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "json/parse.hpp"
#include "store/session.hpp"
#include "support/host_process.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using bwjson::json;
using bwjson::ojson;
using bwtest::read_file;
using bwtest::write_file;

// One host with the paths it stores sessions under. The write helpers bypass the commands and
// create the folders first, so a test can plant states that the commands would refuse to write.
struct SessionFixture {
  bwtest::TestHost host;
  fs::path appdata() { return host.data_dir() / "appdata"; }
  fs::path buffers() { return appdata() / "session"; }
  fs::path file() { return appdata() / "session.json"; }
  void write_session(const std::string& text) {
    fs::create_directories(appdata());
    write_file(file(), text);
  }
  void write_buffer(const std::string& id, std::string_view text) {
    fs::create_directories(buffers());
    write_file(buffers() / (id + ".sql"), text);
  }
  // A failed call is reported here and yields a null value, so the caller can go on to its own
  // checks. The ojson type keeps the keys in the order of the answer, which the comparisons of
  // dumped text rely on.
  ojson load() {
    auto a = host.call("load_session");
    EXPECT_TRUE(a) << (a ? "" : a.error().dump());
    return a ? *a : ojson();
  }
};

// What a load answers when there is no session it can use. The order of the keys is part of the
// expectation.
constexpr const char* kEmpty = R"({"tabs":[],"activeTabId":null,"layout":{},"sidebarOpen":null,"dropped":[]})";

TEST(Session, MissingFileRestoresAnEmptySession) {
  SessionFixture f;
  f.write_buffer("keep", "unsaved text");
  EXPECT_EQ(f.load().dump(), kEmpty);
  EXPECT_TRUE(fs::is_directory(f.buffers()));
  // The buffers may be the only copy of unsaved text: nothing is deleted without a session that was read.
  EXPECT_EQ(read_file(f.buffers() / "keep.sql"), "unsaved text");
}

TEST(Session, UnreadableFileRestoresAnEmptySessionAndKeepsBuffers) {
  // Null does not stand for a missing key in tabs, layout, id, dirty or params. Layout values must
  // be strings, a param needs more than its name, and a repeated key is an error. A fault inside
  // one tab rejects the whole file, not just that tab.
  const char* cases[] = {
      R"({"tabs":[)",
      R"({"layout":{"a":"x","b":3}})",
      R"({"tabs":null})",
      R"({"layout":null})",
      R"({"tabs":[{"id":null}]})",
      R"({"tabs":[{"id":"a","dirty":null}]})",
      R"({"tabs":[{"id":"a","params":null}]})",
      R"({"tabs":[{"id":"a","params":[{"name":"p"}]}]})",
      R"({"tabs":[],"tabs":[]})",
      R"({"sidebarOpen":"yes"})",
  };
  for (const char* text : cases) {
    SessionFixture f;
    f.write_session(text);
    f.write_buffer("a", "text of a");
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.load().dump(), kEmpty) << text;
    auto err = testing::internal::GetCapturedStderr();
    // The diagnostic must come first on stderr; its reason is left open because it differs from
    // case to case.
    EXPECT_EQ(err.rfind("[store] Failed to parse ", 0), 0u) << text << ": " << err;
    // The buffer stays even when the broken session names its tab, because nothing readable says
    // that the tab was closed.
    EXPECT_EQ(read_file(f.buffers() / "a.sql"), "text of a") << text;
  }
}

// A dirty tab prefers its buffer, a clean one its file. Without the preferred source the other is
// used. A tab with a path but neither source is dropped, and one with no path and no buffer opens
// empty.
TEST(Session, RestoreDecidesEachTabByBufferAndFile) {
  SessionFixture f;
  auto files = f.host.data_dir() / "files";
  fs::create_directories(files);
  write_file(files / "present.sql", "file text");
  // The length is passed because the text holds a NUL byte: two bytes of byte-order mark, then "x"
  // as 78 00 in UTF-16LE.
  write_file(files / "utf16.sql", std::string("\xFF\xFE" "x\0", 4));
  // A path that exists but cannot be read as a file, which has to count like a file that is gone.
  fs::create_directories(files / "folder.sql");
  const std::string present = (files / "present.sql").string(), gone = (files / "gone.sql").string();

  struct Row {
    const char* id;
    bool dirty;
    bool buffer;
    std::optional<std::string> path;
    // expected; sql nullptr = dropped
    const char* sql;
    // Text taken from the file comes back clean with the encoding found in it; text taken from a
    // buffer keeps the encoding saved with the tab. A clean tab that falls back to its buffer
    // because its file cannot be read becomes dirty and detached, but with no path at all it stays
    // clean, as there is no file it could differ from.
    bool out_dirty;
    const char* encoding;
    bool detached;
  };
  const Row rows[] = {
      {"dirtyBufFile", true, true, present, "buffer dirtyBufFile", true, "windows-1252", false},
      {"dirtyBufNoPath", true, true, std::nullopt, "buffer dirtyBufNoPath", true, "windows-1252", false},
      {"dirtyBufGone", true, true, gone, "buffer dirtyBufGone", true, "windows-1252", false},
      {"dirtyFile", true, false, present, "file text", false, "UTF-8", false},
      {"dirtyGone", true, false, gone, nullptr, false, nullptr, false},
      {"dirtyNothing", true, false, std::nullopt, "", false, "windows-1252", false},
      {"cleanBufFile", false, true, present, "file text", false, "UTF-8", false},
      {"cleanFile16", false, false, (files / "utf16.sql").string(), "x", false, "UTF-16LE", false},
      {"cleanBufGone", false, true, gone, "buffer cleanBufGone", true, "windows-1252", true},
      {"cleanBufFolder", false, true, (files / "folder.sql").string(), "buffer cleanBufFolder", true, "windows-1252",
       true},
      {"cleanBufNoPath", false, true, std::nullopt, "buffer cleanBufNoPath", false, "windows-1252", false},
      {"cleanGone", false, false, gone, nullptr, false, nullptr, false},
      {"cleanNothing", false, false, std::nullopt, "", false, "windows-1252", false},
  };
  json tabs = json::array();
  for (const auto& r : rows) {
    json params = json::array({{{"name", "p"}, {"value", "v"}, {"paramType", "DATE"}, {"format", "YYYY"}}});
    tabs.push_back({{"id", r.id},
                    {"title", std::string("T ") + r.id},
                    {"filePath", r.path ? json(*r.path) : json(nullptr)},
                    {"dirty", r.dirty},
                    {"encoding", "windows-1252"},
                    {"params", params},
                    {"viewState", {{"z", 1}, {"a", {2, 3}}}}});
    if (r.buffer) f.write_buffer(r.id, std::string("buffer ") + r.id);
  }
  // The dot makes the first id invalid, and a missing id counts as an empty one. Both tabs are
  // dropped by title instead of failing the whole session.
  tabs.push_back({{"id", "bad.id"}, {"title", "T bad"}});
  tabs.push_back({{"title", "T empty id"}});
  f.write_session(json{{"tabs", tabs}, {"activeTabId", "cleanGone"}}.dump());

  auto out = f.load();
  std::vector<std::string> dropped;
  for (const auto& t : out["dropped"]) dropped.push_back(t.get<std::string>());
  EXPECT_EQ(dropped, (std::vector<std::string>{"T dirtyGone", "T cleanGone", "T bad", "T empty id"}));
  // The session named cleanGone as active, and that tab was dropped, so no tab is left to point
  // at.
  EXPECT_TRUE(out["activeTabId"].is_null());

  std::size_t i = 0;
  for (const auto& r : rows) {
    // Dropped rows have no restored tab, so i advances for kept rows alone. The check after the
    // loop then shows that nothing extra came back.
    if (!r.sql) continue;
    ASSERT_LT(i, out["tabs"].size());
    const auto& t = out["tabs"][i++];
    EXPECT_EQ(t["id"], r.id);
    EXPECT_EQ(t["title"], std::string("T ") + r.id);
    EXPECT_EQ(t["sql"], r.sql) << r.id;
    EXPECT_EQ(t["dirty"], r.out_dirty) << r.id;
    EXPECT_EQ(t["encoding"], r.encoding) << r.id;
    EXPECT_EQ(t["detached"], r.detached) << r.id;
    // A detached tab keeps its path, so it still knows where its text belongs.
    EXPECT_EQ(t["filePath"].is_null(), !r.path) << r.id;
    EXPECT_EQ(t["params"].dump(), R"([{"name":"p","value":"v","paramType":"DATE","format":"YYYY"}])");
    // Written with z before a; the keys come back sorted, while the array keeps its order.
    EXPECT_EQ(t["viewState"].dump(), R"({"a":[2,3],"z":1})");
  }
  EXPECT_EQ(i, out["tabs"].size());
  // Keys of a restored tab, in order.
  std::string keys;
  for (const auto& [k, v] : out["tabs"][0].items()) keys += k + ",";
  EXPECT_EQ(keys, "id,title,sql,dirty,filePath,encoding,params,viewState,detached,stamp,");
  // The unused buffer of a restored clean tab stays.
  EXPECT_TRUE(fs::exists(f.buffers() / "cleanBufFile.sql"));
}

// A restored tab carries what its text has seen of its file, so that its first Save overwrites no change it has not
// seen: the file as read now when the text is the file's; the stamp saved with the tab when the text is its own; for a
// session saved before tabs had stamps, the file as found now; "missing" for a detached tab whose file is gone, whose
// Save makes it again.
TEST(Session, RestoredTabsCarryWhatTheyHaveSeenOfTheirFiles) {
  SessionFixture f;
  auto files = f.host.data_dir() / "files";
  fs::create_directories(files / "folder.sql");
  write_file(files / "present.sql", "file text");
  const std::string present = (files / "present.sql").string(), gone = (files / "gone.sql").string();
  auto now = f.host.call("read_text_file", {{"path", present}});
  ASSERT_TRUE(now && (*now)["stamp"].is_string()) << (now ? now->dump() : now.error().dump());
  // Reparsed to turn the answer's ojson value into the json type that the table below compares
  // with.
  const json read_now = json::parse((*now)["stamp"].dump());

  struct Row {
    const char* id;
    bool dirty;
    bool buffer;
    std::optional<std::string> path;
    json saved;  // the stamp in the session, or null for a session saved without one
    json restored;
  };
  // An invented stamp, so finding it again shows that it was carried over and not taken from the
  // file.
  const json kSaved = "1:2:3:4.000000005";
  // The edge cases are the files that cannot be read. A detached tab gets "missing" when its path
  // is empty, but keeps the saved stamp when a folder stands there. A dirty tab with a buffer
  // keeps its saved stamp even when the file is gone. Without a path the stamp is null, whatever
  // was saved.
  const Row rows[] = {
      {"dirtyBufFile", true, true, present, kSaved, kSaved},
      {"dirtyBufFileOld", true, true, present, nullptr, read_now},
      {"dirtyFile", true, false, present, kSaved, read_now},
      {"cleanFile", false, false, present, kSaved, read_now},
      {"cleanBufGone", false, true, gone, kSaved, "missing"},
      {"cleanBufFolder", false, true, (files / "folder.sql").string(), kSaved, kSaved},
      {"dirtyBufGone", true, true, gone, kSaved, kSaved},
      {"dirtyBufGoneOld", true, true, gone, nullptr, "missing"},
      {"dirtyBufNoPath", true, true, std::nullopt, kSaved, nullptr},
  };
  json tabs = json::array();
  for (const auto& r : rows) {
    json tab = {{"id", r.id}, {"dirty", r.dirty}, {"filePath", r.path ? json(*r.path) : json(nullptr)}};
    // The key is left out, not set to null, to match a session stored without stamps.
    if (!r.saved.is_null()) tab["stamp"] = r.saved;
    tabs.push_back(tab);
    if (r.buffer) f.write_buffer(r.id, std::string("buffer ") + r.id);
  }
  f.write_session(json{{"tabs", tabs}}.dump());

  auto out = f.load();
  // No tab may be dropped here, since the loop below pairs tabs and rows by index.
  ASSERT_EQ(out["tabs"].size(), std::size(rows)) << out.dump();
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(json::parse(out["tabs"][i]["stamp"].dump()), rows[i].restored) << rows[i].id;
}

TEST(Session, ActiveTabBufferEncodingAndNothingDeletedAtLoad) {
  SessionFixture f;
  // FF and FE cannot occur in UTF-8, so this buffer exists but cannot be taken as text.
  f.write_buffer("a", "\xFF\xFE not utf-8");
  f.write_buffer("orphan", "nobody's");
  f.write_buffer("b", "text b");
  write_file(f.buffers() / "notes.txt", "x");
  f.write_session(R"({"tabs":[{"id":"a","title":"A","dirty":true},{"id":"b","title":"B"}],"activeTabId":"b",)"
                  R"("layout":{"main":"[50,50]"},"sidebarOpen":false,"unknown":1})");
  testing::internal::CaptureStderr();
  auto out = f.load();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(out["tabs"].size(), 2u);
  EXPECT_EQ(out["tabs"][0]["sql"], "");  // a buffer that is not UTF-8 is set aside: the tab opens without it
  // The tab stays dirty although it opens empty, unlike a dirty tab that has no buffer at all,
  // which comes back clean.
  EXPECT_EQ(out["tabs"][0]["dirty"], true);
  EXPECT_EQ(out["tabs"][1]["sql"], "text b");
  EXPECT_EQ(out["activeTabId"], "b");
  EXPECT_EQ(out["layout"].dump(), R"({"main":"[50,50]"})");
  EXPECT_EQ(out["sidebarOpen"], false);
  // No session names it, so nothing tells whose text it is: it stays.
  EXPECT_EQ(read_file(f.buffers() / "orphan.sql"), "nobody's");
  // Setting a buffer aside renames it, which frees the name for the tab's next write.
  EXPECT_FALSE(fs::exists(f.buffers() / "a.sql"));
  EXPECT_TRUE(fs::exists(f.buffers() / "notes.txt"));
}

// The names in the folder that start with a prefix.
std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  // The order of a directory iteration is unspecified; the callers here expect a single name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) names.push_back(e.path().filename().string());
  return names;
}

// A buffer that could not be read used to count as none, so a tab whose file was gone was dropped and the clean-up
// deleted its buffer: the only copy of unsaved text. Now the buffer is set aside and the tab comes back.
TEST(Session, AnUnreadableBufferIsKeptAsideAndItsTabRestored) {
  // Three ways for a buffer to exist and still give no text: its bytes are not UTF-8, it is larger
  // than a restore accepts, or it cannot be opened because its link leads back to itself.
  enum class Damage { not_utf8, oversized, link_loop };
  struct Tab {
    const char* label;
    bool dirty;
    int file;  // 0: none, 1: a path whose file is gone, 2: a file that is there
    const char* sql;
    bool out_dirty;
    bool detached;
  };
  // With the file gone or no path, the damaged buffer acts as one with empty text: the tab comes
  // back dirty, and a clean tab is detached as well. With the file there, the file's text is used
  // and the tab is clean, just as if there had been no buffer.
  const Tab tabs[] = {
      {"dirty, file gone", true, 1, "", true, false},
      {"clean, file gone", false, 1, "", true, true},
      {"dirty, never saved", true, 0, "", true, false},
      {"dirty, file there", true, 2, "file text", false, false},
  };
  for (Damage damage : {Damage::not_utf8, Damage::oversized, Damage::link_loop}) {
    for (const auto& t : tabs) {
      SessionFixture f;
      fs::create_directories(f.buffers());
      auto buffer = f.buffers() / "t1.sql";
      const std::string typed = "select 'unsaved' \xFF\xFE from dual";
      if (damage == Damage::not_utf8) write_file(buffer, typed);
      // One byte past the limit. Extending the file gives it that size without writing so much
      // data.
      if (damage == Damage::oversized) {
        write_file(buffer, "select 1");
        fs::resize_file(buffer, session::kMaxRestoredBytes + 1);  // sparse
      }
      // A relative target is resolved from the link's own folder, so this link points at itself
      // and opening it fails.
      if (damage == Damage::link_loop) fs::create_symlink("t1.sql", buffer);
      auto file = f.host.data_dir() / "t1-file.sql";
      if (t.file == 2) write_file(file, "file text");
      json tab = {{"id", "t1"}, {"title", "Report"}, {"dirty", t.dirty},
                  {"filePath", t.file ? json(file.string()) : json(nullptr)}};
      f.write_session(json{{"tabs", json::array({tab})}, {"activeTabId", "t1"}}.dump());

      testing::internal::CaptureStderr();
      auto out = f.load();
      auto err = testing::internal::GetCapturedStderr();
      auto label = std::string(t.label) + " / damage " + std::to_string(static_cast<int>(damage));
      EXPECT_EQ(out["dropped"], json::array()) << label;
      // Stops here when the tab is absent, because the lines below index the first tab.
      ASSERT_EQ(out["tabs"].size(), 1u) << label << out.dump();
      EXPECT_EQ(out["tabs"][0]["sql"], t.sql) << label;
      EXPECT_EQ(out["tabs"][0]["dirty"], t.out_dirty) << label;
      EXPECT_EQ(out["tabs"][0]["detached"], t.detached) << label;
      EXPECT_EQ(out["activeTabId"], "t1") << label;

      auto aside = names_starting(f.buffers(), "t1.sql.corrupt-");
      ASSERT_EQ(aside.size(), 1u) << label;
      // The status of the entry itself is asked for, because following a looping link would raise
      // an error instead of answering whether the name is free.
      EXPECT_FALSE(fs::exists(fs::symlink_status(buffer))) << label;
      switch (damage) {
        case Damage::not_utf8: EXPECT_EQ(read_file(f.buffers() / aside[0]), typed) << label; break;
        // The size is enough to recognise this one, without reading a file of that length into
        // memory.
        case Damage::oversized: EXPECT_EQ(fs::file_size(f.buffers() / aside[0]), session::kMaxRestoredBytes + 1); break;
        case Damage::link_loop: EXPECT_TRUE(fs::is_symlink(f.buffers() / aside[0])) << label; break;
      }
      EXPECT_EQ(err.rfind("[store] Failed to read " + buffer.string() + ": ", 0), 0u) << label << ": " << err;
      // The message has to give the new name and the tab's title, so that the person can find the
      // text again.
      EXPECT_NE(err.find(" — kept as " + aside[0] + "; the tab \"Report\" opens without it\n"), std::string::npos)
          << label << ": " << err;

      // The page goes on writing the tab and saving the session: the kept copy stays untouched.
      ASSERT_TRUE(f.host.call("save_tab_buffer", {{"id", "t1"}, {"text", "new"}, {"essential", false}}));
      ASSERT_TRUE(f.host.call("save_session", {{"session", {{"tabs", json::array({tab})}}}}));
      testing::internal::CaptureStderr();
      // This load reads the fresh buffer "new" without trouble, so it must not set a second copy
      // aside.
      f.load();
      testing::internal::GetCapturedStderr();
      // Closing t1 allows its buffer to be deleted. The copy set aside begins with the same name
      // and must not go with it.
      ASSERT_TRUE(f.host.call("save_session", {{"session", {{"tabs", json::array()}}}}));
      // Comparing the whole list shows both that the first copy is still there and that no other
      // has joined it.
      EXPECT_EQ(names_starting(f.buffers(), "t1.sql.corrupt-"), aside) << label;
    }
  }
}

// Permissions do not bind root: the unreadable buffer is read by the host run as "nobody".
TEST(Session, ABufferClosedToTheUserIsKeptAndItsTabRestored) {
  bool as_nobody = ::geteuid() == 0;
  if (as_nobody && !bwtest::nobody_ids()) GTEST_SKIP() << "running as root without a user \"nobody\" to switch to";
  bwtest::TempDir xdg;
  // A separate host process finds its data here under the given folder, so the session is planted
  // by path and not through a fixture.
  auto app = xdg / "dev.brindlewick.desktop";
  fs::create_directories(app / "session");
  write_file(app / "session.json",
             json{{"tabs", json::array({{{"id", "t1"}, {"title", "Report"}, {"dirty", true},
                                         {"filePath", (xdg / "gone.sql").string()}}})}}.dump());
  bwtest::give_to_nobody(xdg.path());
  // Owned by root with mode 0600, the file is closed to "nobody"; in a run without root, mode 0000
  // closes it to its owner. Renaming needs write permission on the folder and not on the file, so
  // the host can still set aside a buffer that it cannot open.
  write_file(app / "session" / "t1.sql", "select 'typed'");  // the test's own, after the hand-over
  ::chmod((app / "session" / "t1.sql").c_str(), as_nobody ? 0600 : 0000);
  auto run = bwtest::run_host_process(xdg.path(), {{{"cmd", "load_session"}}}, {.as_nobody = as_nobody});
  ASSERT_TRUE(run.finished) << run.stderr_text;
  const auto& out = run.answers[0]["ok"];
  EXPECT_EQ(out["dropped"], json::array()) << run.answers[0].dump();
  ASSERT_EQ(out["tabs"].size(), 1u) << run.answers[0].dump();
  EXPECT_EQ(out["tabs"][0]["sql"], "");
  EXPECT_EQ(out["tabs"][0]["dirty"], true);
  auto aside = names_starting(app / "session", "t1.sql.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(app / "session" / aside[0]), "select 'typed'");
  // The system's own error text is part of the message, and here it tells a closed buffer from one
  // that is merely not UTF-8.
  EXPECT_NE(run.stderr_text.find("[store] Failed to read " + (app / "session" / "t1.sql").string() +
                                 ": Permission denied (os error 13) — kept as " + aside[0]),
            std::string::npos)
      << run.stderr_text;
}

// A tab's path holding NUL used to be saved, and the restore opened the path cut at the NUL: another file's text.
TEST(Session, PathsHoldingNulAreRefusedAndNeverOpened) {
  SessionFixture f;
  auto other = f.host.data_dir() / "a";
  write_file(other, "another file's text");
  // The std::string holds the whole path, but a C call would stop at the NUL and open the existing
  // file "a". Its text turning up in a tab would show that this had happened.
  const std::string cut = other.string() + std::string(1, '\0') + "b.sql";

  struct Case {
    const char* label;
    bool dirty;
    bool buffer;
    const char* sql;
    bool out_dirty;
  };
  // The expected results are those of a tab without a path: empty and clean without a buffer,
  // otherwise the buffer's text with the dirty flag as saved.
  const Case cases[] = {
      {"clean, no buffer", false, false, "", false},
      {"clean, with a buffer", false, true, "buffer text", false},
      {"dirty, with a buffer", true, true, "buffer text", true},
  };
  for (const auto& c : cases) {
    json tab = {{"id", "t1"}, {"title", "T"}, {"dirty", c.dirty}, {"filePath", cut}};
    // One such path refuses the whole save.
    auto saved = f.host.call("save_session", {{"session", {{"tabs", json::array({tab})}}}});
    ASSERT_FALSE(saved) << c.label;
    EXPECT_EQ(saved.error(), "file name contained an unexpected NUL byte");

    // One written before the refusal existed: the path is no path.
    f.write_session(json{{"tabs", json::array({tab})}}.dump());
    // The cases share one fixture, so the buffer is set or removed in each round. Removing a file
    // that does not exist is no error.
    if (c.buffer) f.write_buffer("t1", "buffer text");
    else fs::remove(f.buffers() / "t1.sql");
    testing::internal::CaptureStderr();
    auto out = f.load();
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out["tabs"].size(), 1u) << c.label << out.dump();
    EXPECT_EQ(out["tabs"][0]["sql"], c.sql) << c.label;
    EXPECT_EQ(out["tabs"][0]["dirty"], c.out_dirty) << c.label;
    EXPECT_TRUE(out["tabs"][0]["filePath"].is_null()) << c.label;
    // Compared in full, so a second diagnostic would fail the test as well.
    EXPECT_EQ(err, "[store] The tab \"T\" names a file path holding a NUL byte; it is not opened\n") << c.label;
  }
}

// The replaced session names A, B, C, D, E and G, the new one A and B. That makes C, D, E and G
// closed tabs whose buffers may go, while F was named by neither. The other files check that the
// clean-up goes by exact names and by the kind of the entry.
TEST(Session, SaveWritesTheFileAndRemovesOtherBuffers) {
  SessionFixture f;
  for (const char* id : {"A", "B", "C"}) f.write_buffer(id, id);
  // The session that the save below replaces names the tabs whose buffers it may delete.
  json named = json::array();
  for (const char* id : {"A", "B", "C", "D", "E", "G"}) named.push_back({{"id", id}});
  ASSERT_TRUE(f.host.call("save_session", {{"session", {{"tabs", named}}}}));
  // None of the next four names is a valid id followed by ".sql": a different extension, capitals
  // in the extension, a dot within the id, and an empty id.
  write_file(f.buffers() / "notes.txt", "n");
  write_file(f.buffers() / "x.SQL", "n");
  write_file(f.buffers() / "a.b.sql", "n");
  write_file(f.buffers() / ".sql", "n");
  // D is a closed tab, but a folder under its buffer's name is not a buffer and has to stay.
  fs::create_directories(f.buffers() / "D.sql");
  write_file(f.buffers() / "A.sql.tmp", "half of a write");  // a kept tab's leftover stays for now
  write_file(f.buffers() / "C.sql.tmp", "half of a write");
  write_file(f.buffers() / "E.sql.tmp", "half of a write");
  write_file(f.buffers() / "F.sql", "named by no session");
  write_file(f.buffers() / "F.sql.tmp", "named by no session");
  write_file(f.host.data_dir() / "outside.sql", "a file of the person's");
  // G is closed too, yet its entry is a link to a file elsewhere. Neither the link nor its target
  // may be removed.
  fs::create_symlink(f.host.data_dir() / "outside.sql", f.buffers() / "G.sql");

  // B leaves out its title, dirty flag, params and view state, and A carries an unknown key, so
  // the stored text shows both how gaps are filled and what is discarded.
  json session = {{"tabs",
                   {{{"id", "A"}, {"title", "first"}, {"viewState", {{"b", 1}, {"a", nullptr}}}, {"extra", true}},
                    {{"id", "B"}, {"filePath", "/tmp/q.sql"}, {"encoding", "UTF-16LE"}, {"stamp", "1:2:3:4.5"}}}},
                  {"activeTabId", "B"},
                  {"layout", {{"g1", "[30,70]"}, {"g0", "x"}}},
                  {"sidebarOpen", true}};
  auto a = f.host.call("save_session", {{"session", session}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_null());

  // symlink_status looks at the entry itself, so G.sql counts as kept because the link is there
  // and not because its target is.
  for (const char* kept :
       {"A.sql", "B.sql", "notes.txt", "x.SQL", "a.b.sql", ".sql", "D.sql", "A.sql.tmp", "F.sql", "F.sql.tmp", "G.sql"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(f.buffers() / kept))) << kept;
  // E never had a finished buffer; the leftover of its interrupted write goes all the same.
  for (const char* gone : {"C.sql", "C.sql.tmp", "E.sql.tmp"}) EXPECT_FALSE(fs::exists(f.buffers() / gone)) << gone;
  EXPECT_EQ(read_file(f.host.data_dir() / "outside.sql"), "a file of the person's");

  auto text = read_file(f.file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Comparing the positions pins the order of the top-level keys in the file.
  EXPECT_LT(text.find("\"tabs\""), text.find("\"activeTabId\""));
  EXPECT_LT(text.find("\"activeTabId\""), text.find("\"layout\""));
  EXPECT_LT(text.find("\"layout\""), text.find("\"sidebarOpen\""));
  auto stored = bwjson::parse_record<session::Session>(text);
  ASSERT_TRUE(stored) << stored.error();
  // Cuts the text down to tab B and what follows, so keys of tab A cannot satisfy the search
  // below. The space after the colon is how the file is laid out.
  auto tab_text = text.substr(text.find("\"id\": \"B\""));
  std::size_t at = 0;
  EXPECT_EQ(stored->tabs[1].stamp, "1:2:3:4.5");
  EXPECT_FALSE(stored->tabs[0].stamp);
  for (const char* k :
       {"\"id\"", "\"title\"", "\"filePath\"", "\"dirty\"", "\"encoding\"", "\"params\"", "\"viewState\"", "\"stamp\""}) {
    // The search goes on from the previous key, so a key that is present but out of order is not
    // found. The fields B was sent without must be written too.
    auto next = tab_text.find(k, at);
    ASSERT_NE(next, std::string::npos) << k;
    at = next;
  }

  auto out = f.load();
  // Sent as g1 then g0, and returned sorted by key.
  EXPECT_EQ(out["layout"].dump(), R"({"g0":"x","g1":"[30,70]"})");
  EXPECT_EQ(out["sidebarOpen"], true);
  EXPECT_EQ(out["activeTabId"], "B");
  EXPECT_EQ(out["tabs"][0]["viewState"].dump(), R"({"a":null,"b":1})");
  EXPECT_TRUE(out["tabs"][1]["viewState"].is_null());
}

TEST(Session, BufferWritesAndTheSizeLimit) {
  SessionFixture f;
  // The limit itself is still allowed; one byte more is over it.
  const std::string exact(session::kBufferLimit, 'x');
  const std::string over(session::kBufferLimit + 1, 'y');
  auto path = f.buffers() / "t1.sql";

  ASSERT_TRUE(f.host.call("save_tab_buffer", {{"id", "t1"}, {"text", exact}, {"essential", false}}));
  EXPECT_EQ(read_file(path), exact);
  EXPECT_FALSE(fs::exists(f.buffers() / "t1.sql.tmp"));

  auto a = f.host.call("save_tab_buffer", {{"id", "t1"}, {"text", over}, {"essential", false}});
  ASSERT_TRUE(a);
  // The call succeeds but the earlier buffer is removed. Left in place, it would be restored as
  // the tab's text although it is out of date.
  EXPECT_FALSE(fs::exists(path));

  // An essential write ignores the limit, so the same text that was turned away above is now
  // stored in full.
  ASSERT_TRUE(f.host.call("save_tab_buffer", {{"id", "t1"}, {"text", over}, {"essential", true}}));
  EXPECT_EQ(read_file(path).size(), over.size());

  // The literal is split because "c" is a hex digit: written together, the compiler would read
  // \xA9c as one escape.
  ASSERT_TRUE(f.host.call("save_tab_buffer", {{"id", "t1"}, {"text", "sel\xC3\xA9" "ct"}, {"essential", false}}));
  EXPECT_EQ(read_file(path), "sel\xC3\xA9" "ct");  // replaced whole, no mark, no line end

  ASSERT_TRUE(f.host.call("delete_tab_buffer", {{"id", "t1"}}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(f.host.call("delete_tab_buffer", {{"id", "t1"}}));  // a missing buffer is no failure
}

TEST(Session, InvalidIdsAreRefusedForWritesAndIgnoredForDeletes) {
  // The literal is the id as the error message quotes it; nullptr means that plain quotes around
  // the id are enough.
  struct Case {
    std::string id;
    const char* literal;
  };
  const Case cases[] = {
      {"", R"("")"},
      {std::string(65, 'a'), nullptr},
      {"a.b", R"("a.b")"},
      {"a b", R"("a b")"},
      {"q\"b\\\n\t\x7f", R"("q\"b\\\n\t\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  SessionFixture f;
  for (const auto& c : cases) {
    auto a = f.host.call("save_tab_buffer", {{"id", c.id}, {"text", "x"}, {"essential", true}});
    ASSERT_FALSE(a) << c.id;
    auto literal = c.literal ? std::string(c.literal) : "\"" + c.id + "\"";
    EXPECT_EQ(a.error(), "Refusing to write a buffer for " + literal);
    // Deleting under an invalid id answers null like a normal delete, since no buffer can exist
    // under such a name.
    auto d = f.host.call("delete_tab_buffer", {{"id", c.id}});
    ASSERT_TRUE(d) << c.id;
    EXPECT_TRUE(d->is_null());
  }
  EXPECT_TRUE(f.host.call("save_tab_buffer", {{"id", std::string(64, 'a')}, {"text", "x"}, {"essential", false}}));
  // Letters of both cases, digits, the underscore and the dash are accepted in an id.
  EXPECT_TRUE(f.host.call("save_tab_buffer", {{"id", "Az09_-"}, {"text", "x"}, {"essential", false}}));
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.buffers())) ++count;
  // The two accepted ids account for both files, so the refused writes left nothing behind, not
  // even a temporary file.
  EXPECT_EQ(count, 2u);
}

TEST(Session, FailuresAndBadArguments) {
  SessionFixture f;
  // A folder with something in it can neither be deleted as a file nor replaced by one, which
  // makes both commands fail even when the tests run as root.
  fs::create_directories(f.buffers() / "busy.sql");
  write_file(f.buffers() / "busy.sql" / "inside", "x");
  auto d = f.host.call("delete_tab_buffer", {{"id", "busy"}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().get<std::string>().rfind("Failed to delete " + (f.buffers() / "busy.sql").string() + ": ", 0), 0u)
      << d.error();
  auto w = f.host.call("save_tab_buffer", {{"id", "busy"}, {"text", "x"}, {"essential", false}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().get<std::string>().rfind("Failed to write " + (f.buffers() / "busy.sql").string() + ": ", 0), 0u)
      << w.error();
  // A failed write clears away its temporary file.
  EXPECT_FALSE(fs::exists(f.buffers() / "busy.sql.tmp"));

  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The message names the argument and then the cause, and a missing key reads differently from a
  // null one. For save_session the cause lies deeper inside the argument, but the message still
  // names the argument as a whole.
  const Case cases[] = {
      {"save_tab_buffer", R"({"id":"a","text":"x"})",
       "invalid args `essential` for command `save_tab_buffer`: missing required key essential"},
      {"save_tab_buffer", R"({"text":"x","essential":true})",
       "invalid args `id` for command `save_tab_buffer`: missing required key id"},
      {"save_session", R"({"session":{"tabs":null}})",
       "invalid args `session` for command `save_session`: invalid type: null, expected a sequence"},
      {"save_session", R"({"session":{"layout":{"a":1}}})",
       "invalid args `session` for command `save_session`: invalid type: integer `1`, expected a string"},
      {"delete_tab_buffer", R"({"id":null})",
       "invalid args `id` for command `delete_tab_buffer`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = f.host.call(c.command, json::parse(c.args));
    ASSERT_FALSE(a) << c.command;
    EXPECT_EQ(a.error(), c.error);
  }
  // The two refused save_session calls stopped before anything was written.
  EXPECT_FALSE(fs::exists(f.file()));
}

TEST(Session, SaveFailsWhenTheBufferFolderCannotBeListed) {
  // Permissions do not bind root: the host runs as "nobody" when the tests run as root.
  bool as_nobody = ::geteuid() == 0;
  if (as_nobody && !bwtest::nobody_ids()) GTEST_SKIP() << "running as root without a user \"nobody\" to switch to";
  bwtest::TempDir xdg;
  auto app = xdg / "dev.brindlewick.desktop";
  fs::create_directories(app / "session");
  // Mode 0300 below leaves write and search permission but takes away reading: the host can still
  // reach files in the folder by name, but it cannot list them to find the buffers of closed tabs.
  bwtest::give_to_nobody(xdg.path());
  ::chmod((app / "session").c_str(), 0300);
  auto run = bwtest::run_host_process(xdg.path(), {{{"cmd", "save_session"}, {"args", {{"session", json::object()}}}}},
                                      {.as_nobody = as_nobody});
  ::chmod((app / "session").c_str(), 0700);
  // The mode has been put back before this assertion can return, so an early exit does not leave a
  // folder that cannot be listed.
  ASSERT_TRUE(run.finished) << run.stderr_text;
  auto err = run.answers[0].value("err", std::string());
  EXPECT_EQ(err.rfind("Failed to read " + (app / "session").string() + ": ", 0), 0u) << run.answers[0].dump();
  EXPECT_TRUE(fs::exists(app / "session.json"));  // the session itself was already saved
}

// A damaged "session.json" restores no tab, and the page then saves a session of new tabs: that save, and every
// later one, used to delete the buffers of the damaged session's tabs, which held the only copy of their text.
TEST(Session, ADamagedSessionNeverCostsABuffer) {
  struct Case {
    const char* label;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    std::string (*damage)(std::string);
  };
  // The second case hits the first "true" in the file, the dirty flag of tab-a, so the text stays
  // valid JSON with a value of the wrong type. Cutting two bytes in the fourth case takes away the
  // closing brace.
  const Case cases[] = {
      {"cut in half", [](std::string s) { return s.substr(0, s.size() / 2); }},
      {"a value of the wrong type", [](std::string s) { return s.replace(s.find("true"), 4, "1"); }},
      {"a NUL byte", [](std::string s) { return s.insert(s.size() / 2, 1, '\0'); }},
      {"a byte-order mark on a cut text", [](std::string s) { return "\xEF\xBB\xBF" + s.substr(0, s.size() - 2); }},
      {"emptied", [](std::string) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SessionFixture f;
    json tabs = json::array();
    for (const char* id : {"tab-a", "tab-b"}) {
      ASSERT_TRUE(f.host.call("save_tab_buffer", {{"id", id}, {"text", std::string("typed in ") + id}, {"essential", true}}));
      tabs.push_back({{"id", id}, {"title", id}, {"dirty", true}});
    }
    // Until the next line damages it, this file is the one record that names tab-a and tab-b.
    ASSERT_TRUE(f.host.call("save_session", {{"session", {{"tabs", tabs}}}}));
    write_file(f.file(), c.damage(read_file(f.file())));

    testing::internal::CaptureStderr();
    auto restored = f.load();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(restored["tabs"], ojson::array()) << c.label;
    // The page opens a tab of its own and saves, closes it, saves again, and starts anew.
    ASSERT_TRUE(f.host.call("save_tab_buffer", {{"id", "tab-new"}, {"text", "new"}, {"essential", true}}));
    // The session before this save is the damaged one, from which no tab can be read, so it gives
    // no leave to delete tab-a or tab-b. The later saves follow sessions that name tab-new or
    // nothing, so neither do they.
    ASSERT_TRUE(f.host.call("save_session", {{"session", {{"tabs", {{{"id", "tab-new"}}}}}}}));
    ASSERT_TRUE(f.host.call("delete_tab_buffer", {{"id", "tab-new"}}));
    ASSERT_TRUE(f.host.call("save_session", {{"session", {{"tabs", json::array()}}}}));
    f.load();
    ASSERT_TRUE(f.host.call("save_session", {{"session", {{"tabs", {{{"id", "tab-other"}}}}}}}));
    // The loads between and after the saves stand for restarts, which must not cost a buffer
    // either.
    f.load();

    for (const char* id : {"tab-a", "tab-b"})
      EXPECT_EQ(read_file(f.buffers() / (std::string(id) + ".sql")), std::string("typed in ") + id) << c.label;
  }
}

// The buffer folder linked to a folder of the person's scripts: the saves delete the buffers of closed tabs there,
// and nothing else, whatever its name.
TEST(Session, ALinkedBufferFolderLosesOnlyTheBuffersOfClosedTabs) {
  SessionFixture f;
  bwtest::TempDir scripts;
  // monthly_close and report-2024 would pass as tab ids, so these scripts cannot be told from
  // buffers by name. What protects them is that no session names them.
  const std::pair<const char*, const char*> own[] = {
      {"monthly_close.sql", "select * from gl_balances"}, {"report-2024.sql", "select 2024 from dual"},
      {"notes.txt", "to do"}};
  for (const auto& [name, text] : own) write_file(scripts / name, text);
  fs::create_directories(f.appdata());
  // The link has to be in place before the first buffer is saved, because that write would
  // otherwise create a real folder at this path.
  fs::create_directory_symlink(scripts.path(), f.buffers());

  json tabs = json::array();
  for (const char* id : {"tab-1", "tab-2"}) {
    ASSERT_TRUE(f.host.call("save_tab_buffer", {{"id", id}, {"text", "x"}, {"essential", true}}));
    tabs.push_back({{"id", id}});
  }
  ASSERT_TRUE(f.host.call("save_session", {{"session", {{"tabs", tabs}}}}));
  // Dropping tab-2 from the list closes it: the session being replaced names it and the new one
  // does not.
  tabs.erase(1);
  ASSERT_TRUE(f.host.call("save_session", {{"session", {{"tabs", tabs}}}}));
  EXPECT_FALSE(fs::exists(scripts / "tab-2.sql"));
  EXPECT_TRUE(fs::exists(scripts / "tab-1.sql"));
  f.load();
  // Closes the last tab after a reload, so the names must come from the stored session and still
  // lead to the deletion of tab-1's buffer.
  ASSERT_TRUE(f.host.call("save_session", {{"session", {{"tabs", json::array()}}}}));
  f.load();
  EXPECT_FALSE(fs::exists(scripts / "tab-1.sql"));

  for (const auto& [name, text] : own) EXPECT_EQ(read_file(scripts / name), text) << name;
  // The link itself must survive; replacing it with a real folder would cut the buffers off from
  // where the person keeps them.
  EXPECT_TRUE(fs::is_symlink(f.buffers()));
}

}  // namespace

// The export commands through the dispatcher, against the fake ORDS and the fake report service.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "data/export.hpp"
#include "data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "fakes/ords_server.hpp"
#include "fakes/relay.hpp"
#include "shell/shell.hpp"
#include "store/store.hpp"
#include "support/file_access.hpp"
#include "support/host_process.hpp"
#include "common/text.hpp"
#include "support/rows_of.hpp"
#include "support/syscall_trap.hpp"
#include "support/xlsx_reader.hpp"

namespace {

using bwjson::json;
using bwfake::Relay;
using bwtest::LiveHost;
using connections::Connection;
namespace fs = std::filesystem;
using bwtest::names_in;
using namespace std::chrono_literals;

// The nickname is built from the id, so "a1" becomes "adb a1" and two connections in one store, as
// in the test with "a1" and "a2", also differ by nickname.
Connection atp(const std::string& url, std::string id = "a1") {
  auto c = bwtest::atp_connection(url, id);
  c.nickname = "adb " + c.id;
  return c;
}

// The page sizes asked for, in order, read from the paging wrapper of each ORDS request (one row more each).
std::vector<long> fetch_sizes(const std::vector<bwfake::Request>& requests) {
  std::vector<long> out;
  static const std::regex next(R"(fetch next (\d+) rows only)");
  for (const auto& r : requests) {
    std::smatch m;
    // The match object keeps iterators into the string it searched, so the body must be a named
    // string that lives until m[1] has been read.
    std::string body = r.body;
    // The wrapper asks for one row beyond the page, so "fetch next 5001 rows only" stands for a
    // page of 5000. Requests without the wrapper add nothing to the list.
    if (std::regex_search(body, m, next)) out.push_back(std::stol(m[1]) - 1);
  }
  return out;
}

// A final newline yields no empty last entry, so a file with a header and n rows counts as n + 1
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What stands at a path (not following a link), to tell that an export left it alone.
struct Snapshot {
  bool exists = false;
  fs::file_type type = fs::file_type::none;
  std::string bytes;  // of a regular file, or a link's target
  // Permission bits together with set-user-id, set-group-id and sticky, as masked with 07777.
  mode_t mode = 0;
  // A file put in place by a rename has another inode even when its bytes and mode are the same,
  // so comparing inodes shows a replacement that the other fields would miss.
  ino_t inode = 0;
  bool operator==(const Snapshot&) const = default;
};

// Lets gtest print both sides of a failed comparison. The octal flag stays set on a stream, so it
// is switched back before the inode, and the bytes are cut to 40 so that a large file does not
// flood the log.
std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  return out << (s.exists ? "" : "absent ") << static_cast<int>(s.type) << " mode " << std::oct << s.mode << std::dec
             << " inode " << s.inode << " \"" << s.bytes.substr(0, 40) << "\"";
}

Snapshot snapshot(const fs::path& path) {
  Snapshot s;
  struct stat st {};
  // A path that lstat cannot look at gives the default Snapshot. Two such snapshots are equal,
  // which is how a test states that no file was there before and none is there after.
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.type = fs::symlink_status(path).type();
  s.mode = st.st_mode & 07777;
  s.inode = st.st_ino;
  // Only a regular file is opened. Reading a FIFO here could block the test, and a directory or
  // device has no content worth comparing.
  if (S_ISREG(st.st_mode)) s.bytes = bwtest::read_file(path);
  if (S_ISLNK(st.st_mode)) s.bytes = fs::read_symlink(path).string();
  return s;
}

// The mask can be read only by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process: a file made by another thread in between would ignore the mask, so call
// this while no export runs.
mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Saves the connections where a brindlewick-host process started on this XDG_DATA_HOME reads them.
void save_connections_in(const fs::path& xdg, const std::vector<Connection>& list, const std::string& active) {
  connections::Store store;
  store.activeId = active;
  store.connections = list;
  fs::create_directories(xdg / shell::kAppId);
  auto saved = store::save_json_atomic(xdg / shell::kAppId / "connections.json", store);
  // A failed ASSERT leaves only this helper, not the test that called it, and it compiles only
  // because the helper returns void.
  ASSERT_TRUE(saved) << saved.error();
}

// Each test gets its own fake ORDS, a host whose active connection "a1" points to it, and an empty
// folder. Tests that need a stalled or failing service save the connections again with a Relay's
// address in between. The server is declared before the host, so it is destroyed after it.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    ords.exec("create table nums (id NUMBER, name VARCHAR2(10))");
    // Row i holds i and "n" followed by i, so a test can work out any line of the output. The
    // 20,000 rows exceed the first page of 5000, so a query without a condition needs a second
    // page.
    ords.exec(
        "insert into nums with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
        "select i, 'n' || i from n");
    bwtest::save_connections(host, {atp(ords.base_url())}, "a1");
  }

  // Builds the arguments of export_query with a path inside dir. It names no connection, so the
  // active one is used. Tests that write elsewhere overwrite the path in the returned object.
  json request(std::string sql, std::uint64_t max_rows, std::string format = "csv", std::string file = "out.csv") {
    return {{"request",
             {{"sql", std::move(sql)}, {"path", (dir / file).string()}, {"format", std::move(format)},
              {"maxRows", max_rows}}}};
  }

  // Collects the payloads of the progress events the host has recorded so far. The list goes on
  // growing over several exports in one test, so a caller that wants those of one run takes the
  // size before it and subtracts.
  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& [name, payload] : host.shell().events())
      if (name == "export://progress") out.push_back(payload);
    return out;
  }

  bwfake::OrdsServer ords;
  bwtest::TestHost host;
  bwtest::TempDir dir;
};

TEST_F(Export, CappedExportPagesByTheWidthOfTheFirstPage) {
  // With and without ORDS's own cap per answer: a page that ORDS cut short is completed, never taken as the end.
  for (std::optional<std::size_t> cap : {std::optional<std::size_t>{}, std::optional<std::size_t>{700}}) {
    // Each cap gets its own server, host and folder, so the request log and the events of the
    // first round cannot be counted in the second.
    bwfake::OrdsServer capped_ords({.row_cap = cap});
    capped_ords.exec("create table nums (id NUMBER, name VARCHAR2(10))");
    capped_ords.exec(
        "insert into nums with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
        "select i, 'n' || i from n");
    bwtest::TestHost h;
    bwtest::save_connections(h, {atp(capped_ords.base_url())}, "a1");
    bwtest::TempDir d;
    json args = {{"request",
                  {{"sql", "select id as ID, name as NAME from nums order by id"},
                   {"path", (d / "out.csv").string()},
                   {"format", "csv"},
                   {"maxRows", 12000}}}};
    testing::internal::CaptureStderr();
    auto r = h.call("export_query", args);
    // The capture is ended before the first ASSERT that could leave the test, since gtest allows
    // only one capture of stderr at a time and the loop starts another.
    std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    // Compared as text, so the order of the fields is fixed too. The count stays at two pages with
    // the cap of 700: answers that complete one page are not pages of their own. The result is
    // capped because it reached the limit of 12,000 while the table holds 20,000 rows.
    EXPECT_EQ(r->dump(), R"({"rows":12000,"pages":2,"path":")" + (d / "out.csv").string() +
                             R"(","cancelled":false,"capped":true})");
    // The second page asks for what is left of the limit, 12000 - 5000 = 7000, as that is less
    // than the 25,000 the width allows. With a cap of 700 a page of 5000 rows takes at least eight
    // answers, so the sizes in the requests are checked only without a cap.
    if (!cap) {
      EXPECT_EQ(fetch_sizes(capped_ords.requests()), (std::vector<long>{5000, 7000}));
    }

    // E = 9 bytes of values on average + (5 + 4) + (5 + 8) = 31: 10485760 / 31 = 338250, lowered to 25,000.
    bwtest::expect_lines_in_order(diagnostics, {bwtest::literal("[export] page 1: 5000 rows (5000 total), next page size 25000"),
                                                bwtest::literal("[export] page 2: 7000 rows (12000 total), next page size 25000")});
    std::vector<std::string> events;
    for (const auto& [name, payload] : h.shell().events())
      if (name == "export://progress") events.push_back(payload.dump());
    EXPECT_EQ(events, (std::vector<std::string>{R"({"pages":1,"rows":5000})", R"({"pages":2,"rows":12000})"}));

    auto out = lines(bwtest::read_file(d / "out.csv"));
    ASSERT_EQ(out.size(), 12001u);
    EXPECT_EQ(out[0], "\xEF\xBB\xBFid,name");  // ORDS names columns in lower case
    // Comparing each line with its number finds a row lost, doubled or out of order where two
    // answers or two pages meet, for example between 5000 and 5001.
    for (std::size_t i = 1; i < out.size(); ++i)
      ASSERT_EQ(out[i], std::to_string(i) + ",n" + std::to_string(i)) << "row " << i << " with cap " << cap.value_or(0);
  }
}

// An export ends when a page brings fewer rows than it was asked for or when the limit is reached.
// "capped" says only that the row count equals the limit, so 10 matching rows and 11 matching rows
// give the same answer under a limit of 10.
TEST_F(Export, EndsAtAShortPageOrAtTheLimit) {
  struct Case {
    std::string where;
    std::uint64_t max_rows;
    std::uint64_t rows;
    std::uint32_t pages;
    bool capped;
  };
  const std::vector<Case> cases = {
      {"id < 0", 10, 0, 1, false},       // no rows: the header alone
      {"id <= 7", 10, 7, 1, false},      // short page
      {"id <= 10", 10, 10, 1, true},     // exactly the limit: capped though nothing follows
      {"id <= 11", 10, 10, 1, true},     // one more than the limit
      {"id <= 5000", 20000, 5000, 2, false},  // a full first page, then an empty one
  };
  // In the last case the first page brings 5000 of the 20,000 rows allowed. A full page does not
  // show that the data ended, so a second one is fetched, comes back empty and still counts: two
  // pages, two progress events, 5000 rows, not capped.
  for (const auto& c : cases) {
    host.shell().events();
    auto before = progress().size();
    auto r = host.call("export_query", request("select id as ID from nums where " + c.where + " order by id", c.max_rows));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["rows"], c.rows) << c.where;
    EXPECT_EQ((*r)["pages"], c.pages) << c.where;
    EXPECT_EQ((*r)["capped"], c.capped) << c.where;
    EXPECT_EQ((*r)["cancelled"], false) << c.where;
    EXPECT_EQ(progress().size() - before, c.pages) << c.where;
    EXPECT_EQ(progress().back().dump(), json({{"rows", c.rows}, {"pages", c.pages}}).dump()) << c.where;
    // The header is a line of its own and is written even without rows, so the case with no match
    // leaves a file of one line.
    EXPECT_EQ(lines(bwtest::read_file(dir / "out.csv")).size(), c.rows + 1) << c.where;
  }
}

TEST_F(Export, RefusalsBeforeAnyFileIsTouched) {
  bwtest::write_file(dir / "out.csv", "old");
  struct Case {
    json request;
    std::string message;
  };
  // Starts from a request that is valid and merges the patch into it, so a case differs from a
  // good request only in the fields it names. The patch follows JSON merge rules, by which a null
  // would remove a field.
  auto with = [&](json patch) {
    json r = request("select 1 from dual", 10)["request"];
    r.merge_patch(patch);
    return json{{"request", r}};
  };
  const std::vector<Case> cases = {
      {with({{"maxRows", 0}}), "Row limit must be at least 1."},
      {with({{"maxRows", 0}, {"format", "xlsx"}}), "Row limit must be at least 1."},
      {with({{"format", "XLSX"}}), "Unknown export format: XLSX"},
      {with({{"format", "tsv"}}), "Unknown export format: tsv"},
      {with({{"connectionId", "nope"}}), ""},
      {with({{"maxRows", -1}}), "invalid args `request` for command `export_query`: "},
      {with({{"maxRows", 1.5}}), "invalid args `request` for command `export_query`: "},
      {json{{"request", {{"sql", "x"}, {"format", "csv"}, {"maxRows", 1}}}},
       "invalid args `request` for command `export_query`: missing field `path`"},
  };
  // The case with the empty message is compared with this answer, so the wording for an unknown
  // connection is not repeated in the table.
  auto unknown = host.call("export_query", with({{"connectionId", "nope"}}));
  ASSERT_FALSE(unknown);
  for (const auto& c : cases) {
    auto r = host.call("export_query", c.request);
    ASSERT_FALSE(r) << c.request.dump();
    std::string message = r.error().get<std::string>();
    if (c.message.empty()) EXPECT_EQ(r.error(), unknown.error());
    else EXPECT_TRUE(message.starts_with(c.message)) << message;
    EXPECT_EQ(bwtest::read_file(dir / "out.csv"), "old") << c.request.dump();
  }
  EXPECT_TRUE(progress().empty());
}

TEST_F(Export, TheRequestMayBeAnArrayOfItsSevenValues) {
  // The values are taken by position, among them the statement first, the path third, the format
  // fourth, the limit of 5 fifth and the connection id last. The file has a single column, so the
  // ";" does not show in it.
  auto r = host.call("export_query", {{"request", json::array({"select id as ID from nums where id <= 3", json::array(),
                                                               (dir / "a.csv").string(), "csv", 5, ";", "a1"})}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bwtest::read_file(dir / "a.csv"), "\xEF\xBB\xBFid\n1\n2\n3\n");
}

// The relay lets the first request through and holds the second, so the cancel arrives at a known
// point: 5000 rows are written and the export is waiting for its second page.
TEST_F(Export, CancelDuringAStalledPageAnswersAtOnceAndKeepsTheFile) {
  Relay relay(ords.base_url());
  bwtest::save_connections(host, {atp(relay.url())}, "a1");
  relay.hold_from(2);
  // The call returns only when the export has ended, so it runs on a thread of its own while this
  // one sends the second export and the cancel.
  auto running = std::async(std::launch::async, [&] {
    return host.call("export_query", request("select id as ID from nums order by id", 100000));
  });
  // Waits until the second request has reached the relay. Without it the cancel could arrive
  // during the first page, and the counts below would not hold.
  ASSERT_TRUE(relay.wait_for(2));

  // While it runs: a second export is refused (also one that would be refused for its limit), an unknown
  // connection still answers its own text.
  auto second = host.call("export_query", request("select 1 from dual", 0, "csv", "second.csv"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An export is already running.");
  EXPECT_FALSE(fs::exists(dir / "second.csv"));

  auto cancel = host.call("cancel_export");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->is_null());
  // It ends while the page is still held: it did not wait for it.
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << "the export did not end";
  // Must be checked before the release below, since only a page that is still held shows that the
  // export did not wait for it.
  EXPECT_TRUE(relay.holding()) << "the export waited for the stalled page";
  auto r = running.get();
  relay.release();
  ASSERT_TRUE(r) << r.error();
  // A cancel is an answer and not an error: the page that was complete is kept and put at the
  // target, 5000 rows and the header. It is not capped, as 5000 is below the limit of 100,000.
  EXPECT_EQ((*r)["cancelled"], true);
  EXPECT_EQ((*r)["rows"], 5000);
  EXPECT_EQ((*r)["pages"], 1);
  EXPECT_EQ((*r)["capped"], false);
  EXPECT_EQ(lines(bwtest::read_file(dir / "out.csv")).size(), 5001u);

  // The slot is free again, and a cancel with nothing running changes nothing.
  ASSERT_TRUE(host.call("cancel_export"));
  bwtest::save_connections(host, {atp(ords.base_url())}, "a1");
  auto again = host.call("export_query", request("select id as ID from nums where id <= 3", 10));
  ASSERT_TRUE(again) << again.error();
  // Neither the cancel that ended the first export nor the one sent with nothing running may carry
  // over into the next export.
  EXPECT_EQ((*again)["cancelled"], false);
}

// The active connection is switched while the second page is held. Pages must go on through the
// connection found at the start, or one file would mix the rows of two databases.
TEST_F(Export, EveryPageUsesTheConnectionResolvedAtTheStart) {
  Relay relay(ords.base_url());
  bwfake::OrdsServer other;
  // The table exists here too but is empty. A second page sent here would succeed without rows and
  // end the export at 5000, so the count of 6000 below would reveal it even without the request
  // log.
  other.exec("create table nums (id NUMBER, name VARCHAR2(10))");
  bwtest::save_connections(host, {atp(relay.url(), "a1"), atp(other.base_url(), "a2")}, "a1");
  relay.hold_from(2);
  auto running = std::async(std::launch::async, [&] {
    return host.call("export_query", request("select id as ID from nums where id <= 6000 order by id", 10000));
  });
  ASSERT_TRUE(relay.wait_for(2));
  ASSERT_TRUE(host.call("set_active_connection", {{"id", "a2"}}));
  relay.release();
  auto r = running.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["rows"], 6000);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(Export, AFailedExportLeavesTheTargetAsItWasAndNothingBeside) {
  // Each failure with and without a file at the target: the old file keeps its bytes, inode and mode; none is made.
  Connection oic = atp("http://127.0.0.1:9", "o1");
  oic.kind = "oic";
  struct Case {
    std::string name;
    int fail_from;  // the request from which the service fails; 0: an Integration Cloud connection
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a page fails after the first", 2, "Export failed after 5000 rows: ORDS call failed (500): stalled"},
      {"the first page fails", 1, "Export failed after 0 rows: ORDS call failed (500): stalled"},
      {"the connection runs no SQL", 0, "Export failed after 0 rows: Integration Cloud connections don't run SQL"},
  };
  for (const auto& c : cases)
    for (std::string format : {"csv", "xlsx"})
      for (bool existing : {true, false}) {
        const std::string what = c.name + ", " + format + (existing ? ", over a file" : ", no file");
        // A relay counts its requests from 1, so each combination needs a new one for fail_from to
        // mean the same request.
        Relay relay(ords.base_url());
        if (c.fail_from) {
          relay.fail_from(c.fail_from, bwfake::Response::text(500, "stalled"));
          bwtest::save_connections(host, {atp(relay.url())}, "a1");
        } else {
          bwtest::save_connections(host, {oic}, "o1");
        }
        bwtest::TempDir d;
        auto target = d / ("out." + format);
        if (existing) {
          bwtest::write_file(target, "the whole file that was here\n");
          // The mode 0640 differs from the 0644 that a new file gets under the common mask 022, so
          // a file replaced without carrying over its mode would show.
          fs::permissions(target, fs::perms(0640), fs::perm_options::replace);
        }
        // Taken in both variants: for a missing target it is the "absent" snapshot, and the
        // comparison after the failure then demands that no file has appeared.
        const auto before = snapshot(target);
        json args = request("select id as ID from nums order by id", 100000, format);
        args["request"]["path"] = target.string();
        auto r = host.call("export_query", args);
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error(), c.error) << what;
        EXPECT_EQ(snapshot(target), before) << what;
        // The folder is new for each combination, so any other name in it was left by this export.
        EXPECT_EQ(names_in(d.path()), existing ? std::vector<std::string>{target.filename().string()}
                                               : std::vector<std::string>{})
            << what << ": no temporary file is left";
      }
}

TEST_F(Export, TargetsThatAreNoFileToReplaceAreRefusedAtOnce) {
  // A FIFO is looked at, never opened: one whose reader holds it open without reading would block a writer, one
  // whose reader has gone would break its pipe. A file without write permission is refused for root as well.
  const auto held = dir / "held.fifo", gone = dir / "gone.fifo", folder = dir / "folder", locked = dir / "locked";
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(gone.c_str(), 0600), 0);
  // With O_NONBLOCK the read end opens at once although no writer exists. It stays open for the
  // whole test, so a writer that opened this FIFO would succeed and then block once the pipe was
  // full.
  int reader = ::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct CloseReader {
    // A reference, so that the guard sees the -1 stored below when the reader was already closed.
    // Closing -1 merely fails, while closing the old number again could hit a descriptor opened
    // since.
    int& fd;
    ~CloseReader() { ::close(fd); }
  } close_reader{reader};
  ::close(::open(gone.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  fs::create_directory(folder);
  bwtest::write_file(folder / "inside", "kept");
  bwtest::write_file(locked, "old");
  fs::permissions(locked, fs::perms(0444), fs::perm_options::replace);
  const auto fixtures = names_in(dir.path());

  struct Case {
    fs::path path;
    std::string why;
  };
  // The folder is named in three ways, plain, with a trailing slash and through ".", because a
  // path whose last part is empty or a dot has no file name to put a new file under, and still has
  // to give the same answer.
  const std::vector<Case> cases = {
      {held, "Not a regular file"},
      {gone, "Not a regular file"},
      {folder, "Is a directory (os error 21)"},
      {folder.string() + "/", "Is a directory (os error 21)"},
      {dir / ".", "Is a directory (os error 21)"},
      {"/dev/null", "Not a regular file"},
      {locked, "Permission denied (os error 13)"},
  };
  for (std::string format : {"csv", "xlsx"})
    for (const auto& c : cases) {
      const std::string what = format + " to " + c.path.string();
      const auto before = snapshot(c.path);
      json args = request("select id as ID from nums order by id", 20000, format);
      args["request"]["path"] = c.path.string();
      // Runs on its own thread because an export that opened the FIFO might not return. Should
      // that happen, the reader is closed before FAIL leaves the test: the destructor of this
      // future waits for its thread, so the test would hang instead of failing.
      auto answer = std::async(std::launch::async, [&] { return host.call("export_query", args); });
      // The bound only ends a wait that would never end.
      if (answer.wait_for(60s) != std::future_status::ready) {
        ::close(std::exchange(reader, -1));  // lets a writer blocked on the FIFO go
        FAIL() << what << ": no answer within 60 s";
      }
      auto r = answer.get();
      ASSERT_FALSE(r) << what;
      // The two formats differ in the verb only: a CSV target "can't be created", an XLSX target
      // "can't be written". The path is repeated as it was given, with its trailing slash or dot.
      EXPECT_EQ(r.error(), (format == "csv" ? "Can't create " : "Can't write ") + c.path.string() + ": " + c.why)
          << what;
      EXPECT_EQ(snapshot(c.path), before) << what;
      char byte;
      // The read end does not block: it gives 0 without a writer and -1 with a writer that has
      // sent nothing. Only a byte that arrived gives 1.
      EXPECT_LE(::read(reader, &byte, 1), 0) << what << ": nothing reached the FIFO";
      EXPECT_EQ(names_in(dir.path()), fixtures) << what;
      EXPECT_EQ(bwtest::read_file(folder / "inside"), "kept");
    }
  EXPECT_TRUE(progress().empty()) << "no page ran";

  // Nothing is left running: a cancel changes nothing and the next export is taken.
  auto cancel = host.call("cancel_export");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->is_null());
  // A refusal must also give back the single place for a running export, or this one would be
  // answered with "An export is already running."
  auto next = host.call("export_query", request("select id as ID from nums where id <= 3 order by id", 10));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(bwtest::read_file(dir / "out.csv"), "\xEF\xBB\xBFid\n1\n2\n3\n");
}

// The new file takes the place of the name itself. A link is therefore replaced by a regular file
// and what it pointed to is untouched, while a regular file at the target hands its mode on to its
// successor.
TEST_F(Export, ALinkIsReplacedItselfAndAReplacedFileKeepsItsMode) {
  bwtest::TempDir outside;
  const mode_t mask = current_umask();
  for (std::string format : {"csv", "xlsx"}) {
    bwtest::TempDir d;
    const auto victim = outside / ("victim." + format), never = outside / ("never." + format);
    bwtest::write_file(victim, "outside");
    // The mode 0606 is unlikely to come from any mask, so a new file that wrongly took its mode
    // from the link's target would stand out from 0666 & ~mask.
    fs::permissions(victim, fs::perms(0606), fs::perm_options::replace);
    fs::create_symlink(victim, d / ("link." + format));
    fs::create_symlink(never, d / ("dangling." + format));
    bwtest::write_file(d / ("kept." + format), "old");
    fs::permissions(d / ("kept." + format), fs::perms(0640), fs::perm_options::replace);
    struct Case {
      std::string name;
      mode_t mode;
    };
    const std::vector<Case> cases = {
        {"link." + format, 0666 & ~mask},      // a new file in the link's place, with the mode of a new file
        {"dangling." + format, 0666 & ~mask},  // the same; nothing appears where the link pointed
        {"kept." + format, 0640},              // the mode of the file it replaces
        {"fresh." + format, 0666 & ~mask},
    };
    for (const auto& c : cases) {
      json args = request("select id as ID from nums where id <= 3 order by id", 10, format);
      args["request"]["path"] = (d / c.name).string();
      auto r = host.call("export_query", args);
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      const auto after = snapshot(d / c.name);
      EXPECT_EQ(after.type, fs::file_type::regular) << c.name;
      EXPECT_EQ(after.mode, c.mode) << c.name;
      // An XLSX file is a ZIP archive, which begins with these four bytes. Its other bytes are not
      // compared, only that a workbook and not text was written.
      if (format == "csv") EXPECT_EQ(after.bytes, "\xEF\xBB\xBFid\n1\n2\n3\n") << c.name;
      else EXPECT_TRUE(after.bytes.starts_with("PK\x03\x04")) << c.name;
    }
    EXPECT_EQ(bwtest::read_file(victim), "outside");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0606));
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(never));
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"dangling." + format, "fresh." + format,
                                                             "kept." + format, "link." + format}));
  }
}

// A link that another user left in a shared folder (sticky, writable by everyone) is never followed to the
// person's folders, by a result export or a connections export; the person's own link there is.
TEST_F(Export, ALinkAnotherUserLeftInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  bwtest::TempDir d;
  fs::create_directory(d / "mine");
  fs::create_directory(d / "shared");
  // Set by chmod because the mode of a newly made folder is cut by the mask. 01777 is the usual
  // mode of /tmp: everyone may add names, but only an owner may remove them.
  ASSERT_EQ(::chmod((d / "shared").c_str(), 01777), 0);
  fs::create_symlink(d / "mine", d / "shared" / "theirs");
  // lchown changes the owner of the link itself. chown would follow it and give away the folder
  // "mine".
  ASSERT_EQ(::lchown((d / "shared" / "theirs").c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
  // Both links lead to the same folder and stand in the same place, so their owner is the one
  // difference that decides between refusal and success.
  fs::create_symlink(d / "mine", d / "shared" / "own");
  const std::string refusal = text::quoted((d / "shared" / "theirs").string()) +
                              " is a symbolic link that another user left in a folder that others can write to; it "
                              "is not followed";
  for (std::string format : {"csv", "xlsx"}) {
    const auto target = (d / "shared" / "theirs" / ("r." + format)).string();
    json args = request("select id as ID from nums where id <= 3 order by id", 10, format);
    args["request"]["path"] = target;
    auto r = host.call("export_query", args);
    ASSERT_FALSE(r) << format;
    EXPECT_EQ(r.error(), "Can't export to " + target + ": " + refusal);
    args["request"]["path"] = (d / "shared" / "own" / ("r." + format)).string();
    EXPECT_TRUE(host.call("export_query", args)) << format;
  }
  const auto target = (d / "shared" / "theirs" / "c.json").string();
  auto r = host.call("export_connections", {{"ids", {"a1"}}, {"path", target}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Can't export to " + target + ": " + refusal);
  // Only the two exports through the person's own link arrived. A "c.json" here would mean that
  // the connections export followed the other link.
  EXPECT_EQ(names_in(d / "mine"), (std::vector<std::string>{"r.csv", "r.xlsx"}));
}

TEST_F(Export, AFullDiskLeavesTheWholeFileThatWasThere) {
  bwtest::TempDir mount_point;
  if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  // Declared after mount_point and so destroyed before it: the file system is detached before the
  // TempDir removes its folder. MNT_DETACH works even while something on it is still open.
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point.path()};
  // Half the disk holds the old file: the new one, far bigger, fits only in part.
  const std::string whole(32 * 1024, 'w');
  for (std::string format : {"csv", "xlsx"}) {
    const auto target = mount_point / ("out." + format);
    bwtest::write_file(target, whole);
    const auto before = snapshot(target);
    const auto room = fs::space(mount_point.path()).available;
    json args = request("select id as ID, name as NAME from nums order by id", 20000, format);
    args["request"]["path"] = target.string();
    auto r = host.call("export_query", args);
    ASSERT_FALSE(r) << format;
    // XLSX too runs out of room at a row: its rows wait in temporary files on the target's file system.
    const std::string error = r.error().get<std::string>();
    // How many rows fit depends on buffering and on the format, so only the text around the number
    // is fixed.
    EXPECT_TRUE(error.starts_with("Export failed after ")) << error;
    EXPECT_TRUE(error.ends_with(" rows: No space left on device (os error 28)")) << error;
    EXPECT_EQ(snapshot(target), before) << format;
    EXPECT_EQ(names_in(mount_point.path()), std::vector<std::string>{target.filename().string()}) << format;
    // A file that was removed but is still open has no name and yet takes up room. Comparing the
    // free space finds such a leftover, which the list of names cannot show.
    EXPECT_EQ(fs::space(mount_point.path()).available, room) << format << ": the room taken meanwhile is free again";
    // Gives back the 32 KiB, so that the second format starts with the same room as the first.
    fs::remove(target);
  }
}

// The host is a process of its own here, because the test sends it SIGPIPE and closes its output,
// and neither could be done to the test's own process.
TEST_F(Export, AClosedPipeIsAFailureAndTheHostGoesOn) {
  bwtest::TempDir xdg, d;
  save_connections_in(xdg.path(), {atp(ords.base_url())}, "a1");
  const auto fifo = d / "gone.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // a reader that left at once
  auto export_to = [&](const fs::path& path, std::uint64_t max_rows) {
    json args = request("select id as ID, name as NAME from nums order by id", max_rows);
    args["request"]["path"] = path.string();
    return args;
  };

  LiveHost live(xdg.path());
  ASSERT_GT(live.pid(), 0) << live.start_failure();
  ASSERT_TRUE(live.send(0, "export_query", export_to(fifo, 20000)));
  EXPECT_EQ(live.answer(0).value("err", json()), "Can't create " + fifo.string() + ": Not a regular file");

  // A broken pipe signalled to the process ends nothing.
  ASSERT_EQ(::kill(live.pid(), SIGPIPE), 0);
  ASSERT_TRUE(live.send(1, "export_query", export_to(d / "a.csv", 3)));
  auto second = live.answer(1);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["rows"], 3);

  // Progress events and the answer of this export go into a pipe nobody reads: the export still completes and
  // the process ends normally once its input ends.
  live.close_output();
  // With 12,000 rows the export takes more than one page, so it meets the closed output at its
  // progress events before it meets it at the answer.
  ASSERT_TRUE(live.send(2, "export_query", export_to(d / "b.csv", 12000)));
  // The input ends right after the request was sent, so the host has to finish the export it
  // accepted before it may exit.
  live.close_input();
  auto status = live.wait_exit();
  ASSERT_TRUE(status) << "the host did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(lines(bwtest::read_file(d / "b.csv")).size(), 12001u);
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a.csv", "b.csv", "gone.fifo"}));
}

TEST_F(Export, FilesThePersonMayNotWriteAreRefusedAndNewFilesFollowTheMask) {
  // Permissions do not bind root: the host runs as "nobody" when the tests run as root.
  const bool as_nobody = ::geteuid() == 0;
  if (as_nobody && !bwtest::nobody_ids()) GTEST_SKIP() << "running as root without a user \"nobody\" to switch to";
  bwtest::TempDir xdg, d;
  save_connections_in(xdg.path(), {atp(ords.base_url())}, "a1");
  for (const char* name : {"locked.csv", "locked.xlsx", "mine.csv"}) bwtest::write_file(d / name, "old");
  bwtest::give_to_nobody(xdg.path());
  bwtest::give_to_nobody(d.path());
  // Written after the folder was handed over, so this file stays root's. Whoever may write the
  // folder could replace it by a rename, and still the export is refused, since the file itself is
  // not writable for "nobody".
  if (as_nobody) bwtest::write_file(d / "roots.csv", "old");  // root's own, in a folder "nobody" may write
  fs::permissions(d / "locked.csv", fs::perms(0444), fs::perm_options::replace);
  fs::permissions(d / "locked.xlsx", fs::perms(0444), fs::perm_options::replace);
  fs::permissions(d / "mine.csv", fs::perms(0600), fs::perm_options::replace);

  struct Case {
    std::string name;
    std::string error;  // empty: written
    mode_t mode;        // of the file afterwards
  };
  // The hosts run with the mask 027, so a new file gets 0666 & ~027 = 0640. The file "mine.csv"
  // keeps its 0600, and refused files keep the mode they had.
  std::vector<Case> cases = {
      {"locked.csv", "Can't create {}: Permission denied (os error 13)", 0444},
      {"locked.xlsx", "Can't write {}: Permission denied (os error 13)", 0444},
      {"mine.csv", "", 0600},
      {"new.csv", "", 0640},
      {"new.xlsx", "", 0640},
  };
  if (as_nobody) cases.push_back({"roots.csv", "Can't create {}: Permission denied (os error 13)", 0644});
  std::vector<std::string> names;
  for (const auto& c : cases) {
    // One host each: the exports of one host would run at once, and only one may.
    json args = request("select id as ID from nums where id <= 3 order by id", 10,
                        c.name.ends_with(".xlsx") ? "xlsx" : "csv");
    args["request"]["path"] = (d / c.name).string();
    const auto before = snapshot(d / c.name);
    auto run = bwtest::run_host_process(xdg.path(), {{{"cmd", "export_query"}, {"args", args}}},
                                        {.as_nobody = as_nobody, .umask = 027});
    ASSERT_TRUE(run.finished) << run.stderr_text;
    const auto& answer = run.answers[0];
    names.push_back(c.name);
    const auto after = snapshot(d / c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.contains("ok")) << c.name << ": " << answer.dump();
      EXPECT_EQ(after.type, fs::file_type::regular) << c.name;
    } else {
      std::string error = c.error;
      // The path is known only at run time, so the table holds "{}" in its place, and those two
      // characters are replaced here.
      error.replace(error.find("{}"), 2, (d / c.name).string());
      EXPECT_EQ(answer.value("err", json()), error) << c.name;
      // Equality includes the inode, so a refused file has not even been replaced by an equal
      // copy.
      EXPECT_EQ(after, before) << c.name;
    }
    EXPECT_EQ(after.mode, c.mode) << c.name;
  }
  // The cases stand in order of subject, while names_in is compared with a sorted list throughout.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_in(d.path()), names) << "no temporary file is left";
}

// A file that cannot be made in its folder fails the export before its first page, in either format.
TEST_F(Export, AFileThatCannotBeMadeInItsFolderFailsBeforeTheFirstPage) {
  if (::geteuid() == 0 && !bwtest::nobody_ids()) GTEST_SKIP() << "running as root without a user \"nobody\"";
  bwtest::TempDir xdg, d;
  // The relay stands in front of the service just to count: seen() has to remain 0, which shows
  // that the file is tried before any page is requested.
  Relay relay(ords.base_url());
  save_connections_in(xdg.path(), {atp(relay.url())}, "a1");
  fs::create_directory(d / "closed");
  bwtest::give_to_nobody(xdg.path());
  bwtest::give_to_nobody(d.path());
  // Set after the folder was given away, so "nobody" owns it and still cannot add a name. Root
  // would not be held back by the mode, hence the host that runs as "nobody".
  fs::permissions(d / "closed", fs::perms(0555), fs::perm_options::replace);
  for (const auto& [format, verb] : {std::pair{"csv", "Can't create "}, std::pair{"xlsx", "Can't write "}}) {
    const auto path = d / "closed" / (std::string("report.") + format);
    json args = request("select id as ID from nums order by id", 20000, format);
    args["request"]["path"] = path.string();
    auto run = bwtest::run_host_process(xdg.path(), {{{"cmd", "export_query"}, {"args", args}}},
                                        {.as_nobody = ::geteuid() == 0});
    ASSERT_TRUE(run.finished) << run.stderr_text;
    EXPECT_EQ(run.answers[0].value("err", json()),
              std::string(verb) + path.string() + ": Permission denied (os error 13)")
        << format;
    EXPECT_EQ(relay.seen(), 0) << format << ": pages were fetched first";
    EXPECT_TRUE(fs::is_empty(d / "closed"));
  }
}

TEST_F(Export, XlsxLimitsAndFailures) {
  ords.exec("create table wide (id NUMBER, v VARCHAR2(40000))");
  // The second value has 40,000 characters, more than the 32,767 a cell can hold. The first row is
  // written before it is reached, so the error counts one row.
  ords.exec("insert into wide values (1, 'a'), (2, printf('%.*c', 40000, 'x'))");
  auto r = host.call("export_query", request("select id as ID, v as V from wide order by id", 10, "xlsx", "w.xlsx"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Export failed after 1 rows: String exceeds Excel's limit of 32,767 characters.");
  EXPECT_FALSE(fs::exists(dir / "w.xlsx"));

  // The parent folder does not exist. Unlike a folder closed to writing, which is reported before
  // the first page, this comes up only when the workbook is to be put in place, so the three rows
  // are already counted.
  auto missing = (dir / "no" / "n.xlsx").string();
  json args = request("select id as ID from nums where id <= 3", 10, "xlsx");
  args["request"]["path"] = missing;
  r = host.call("export_query", args);
  ASSERT_FALSE(r);
  // The system's own reason follows the last colon and is left open.
  EXPECT_TRUE(r.error().get<std::string>().starts_with("Export failed after 3 rows: Can't write " + missing + ": "))
      << r.error();
}

TEST_F(Export, XlsxFromTheFakeReportServiceReadsBack) {
  bwfake::FakeReportService fusion;
  fusion.add_user("kim.lowe", "secret");
  fusion.exec("create table emp(id number, name varchar2(30), pay number);"
              "insert into emp values (1, 'Ann', 10.5), (2, '42', null), (3, null, -3);");
  bwtest::save_connections(host, {bwtest::fusion_connection(fusion.url())}, "c1");
  ASSERT_TRUE(host.call("ensure_pelloria_objects"));
  // The limit of two million rows is more than a worksheet can hold, and it must not change the
  // size of the first page, which is checked as "5000" below. The value for ":low" is sent as text
  // with the type "number", and id >= 1 selects the three rows.
  json args = request("select id as ID, name as NAME, pay as PAY from emp where id >= :low order by id", 2000000,
                      "xlsx", "emp.xlsx");
  args["request"]["params"] = json::array({{{"name", "low"}, {"value", "1"}, {"paramType", "number"}}});
  auto r = host.call("export_query", args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["rows"], 3);
  auto sizes = fusion.runs().back().params;
  EXPECT_EQ(sizes["P_MAX_ROWS"], "5000");

  auto sheets = bwtest::read_xlsx_with_libreoffice({dir / "emp.xlsx"});
  ASSERT_TRUE(sheets) << sheets.error();
  const auto& s = sheets->at(0);
  // Each entry is row, column, type and value, with the header in row 0. The text '42' must stay a
  // string though it looks like a number. Nulls leave no cell: of the 4 x 3 places, (2,2) and
  // (3,1) are missing, which leaves ten.
  const std::vector<std::tuple<std::size_t, std::size_t, std::string, std::string>> want = {
      {0, 0, "string", "ID"}, {0, 1, "string", "NAME"}, {0, 2, "string", "PAY"},
      {1, 0, "float", "1"},   {1, 1, "string", "Ann"},  {1, 2, "float", "10.5"},
      {2, 0, "float", "2"},   {2, 1, "string", "42"},   {3, 0, "float", "3"}, {3, 2, "float", "-3"},
  };
  for (const auto& [row, col, type, value] : want) {
    auto it = s.find({row, col});
    ASSERT_NE(it, s.end()) << row << "," << col;
    EXPECT_EQ(it->second.type, type) << row << "," << col;
    EXPECT_EQ(it->second.value, value) << row << "," << col;
  }
  // The loop finds only what is missing or different. The size finds a cell too many, such as an
  // empty one written for a null.
  EXPECT_EQ(s.size(), want.size());
}

TEST_F(Export, IntegrationCloudConnectionsFailAtTheFirstPage) {
  Connection oic = atp("http://127.0.0.1:9", "o1");
  oic.kind = "oic";
  bwtest::save_connections(host, {oic}, "o1");
  auto r = host.call("export_query", request("select 1 from dual", 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Export failed after 0 rows: Integration Cloud connections don't run SQL");
  // The message counts 0 rows, yet the target was prepared before the page was tried, so the
  // cleanup after a failure at the very first page matters as well.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the file opened for the export is gone again";
}

TEST_F(Export, NamesUpToTheLimitAreWritten) {
  // The temporary file beside the target must not have a name longer than the file system takes.
  std::string japanese;
  // Each character takes three bytes, so the stem has 240 bytes. If a name has to be shortened for
  // the temporary file, a cut at a fixed byte can fall inside a character.
  for (int i = 0; i < 80; ++i) japanese += "\xe6\x97\xa5";  // 日
  // File systems commonly take 255 bytes, which 250 + ".xlsx" reaches exactly. A temporary name
  // adds a dot in front, ".tmp.", a process id, a dot and twelve characters: for 233 + ".csv" that
  // is 237 + 19 = 256 before the digits of the id, so even the shortest stem here does not fit in
  // full.
  for (std::string format : {"csv", "xlsx"})
    for (const std::string& stem : {std::string(250, 'n'), japanese, std::string(233, 'a')}) {
      bwtest::TempDir d;
      const std::string name = stem + "." + format;
      const std::string what = format + ", " + std::to_string(name.size()) + " bytes";
      // The second round finds the file the first one wrote, so both a new target and a replaced
      // one are covered without any preparation.
      for (bool existing : {false, true}) {
        json args = request("select id as ID from nums where id <= 3 order by id", 10, format);
        args["request"]["path"] = (d / name).string();
        auto r = host.call("export_query", args);
        ASSERT_TRUE(r) << what << (existing ? ", over a file" : "") << ": " << r.error();
        EXPECT_EQ(names_in(d.path()), std::vector<std::string>{name}) << what;
      }
      if (format == "csv") EXPECT_EQ(bwtest::read_file(d / name), "\xEF\xBB\xBFid\n1\n2\n3\n") << what;
      else EXPECT_TRUE(bwtest::read_file(d / name).starts_with("PK\x03\x04")) << what;
    }
}

TEST_F(Export, TheProgramsOwnFilesAreNeverATarget) {
  // Writing the export over "connections.json" used to end every saved connection.
  const fs::path data = *host.shell().app_data_dir();
  fs::create_directory(data / "sub");
  bwtest::TempDir outside;
  fs::create_directory_symlink(data, outside / "to-data");
  // The way through "to-sub/.." leads to the data folder, because the system follows the link
  // before it goes up. Shortening the path as text would give a file in "outside" and miss the
  // protected folder, so the links have to be resolved first.
  fs::create_directory_symlink(data / "sub", outside / "to-sub");
  const std::string store_text = bwtest::read_file(data / "connections.json");
  ASSERT_FALSE(store_text.empty());
  const std::vector<std::string> data_names = names_in(data);

  const std::vector<std::string> targets = {
      (data / "connections.json").string(),
      data.string(),
      data.string() + "/",
      (data / "sub" / ".." / "connections.json").string(),
      (data / "." / "connections.json").string(),
      (data / "sub" / "new.csv").string(),
      (outside / "to-data" / "connections.json").string(),
      (outside / "to-sub" / ".." / "connections.json").string(),
  };
  for (std::string format : {"csv", "xlsx"})
    for (const auto& target : targets) {
      json args = request("select id as ID from nums order by id", 100, format);
      args["request"]["path"] = target;
      auto r = host.call("export_query", args);
      ASSERT_FALSE(r) << format << " to " << target;
      EXPECT_EQ(r.error(), "Can't export to " + target + ": Brindlewick keeps its own files in that folder (" +
                               data.string() + "). Choose another folder.");
      // An ASSERT, because once the saved connections are damaged the remaining targets would say
      // nothing more.
      ASSERT_EQ(bwtest::read_file(data / "connections.json"), store_text) << format << " to " << target;
      EXPECT_EQ(names_in(data), data_names) << format << " to " << target;
      EXPECT_TRUE(fs::is_empty(data / "sub")) << format << " to " << target;
    }
  EXPECT_TRUE(ords.requests().empty()) << "no page was fetched";
  EXPECT_TRUE(progress().empty());

  // A link at the target is replaced itself, never written through: one into the folder is no refusal.
  fs::create_symlink(data / "connections.json", outside / "link.csv");
  json args = request("select id as ID from nums where id <= 3 order by id", 10);
  args["request"]["path"] = (outside / "link.csv").string();
  auto r = host.call("export_query", args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::symlink_status(outside / "link.csv").type(), fs::file_type::regular);
  EXPECT_EQ(bwtest::read_file(data / "connections.json"), store_text);
  ASSERT_TRUE(host.call("list_connections"));
}

TEST_F(Export, AKilledExportsTemporaryFileGoesAtTheNextExportIntoItsFolder) {
  bwtest::TempDir xdg, d;
  Relay relay(ords.base_url());
  save_connections_in(xdg.path(), {atp(relay.url())}, "a1");
  relay.hold_from(2);
  {
    LiveHost live(xdg.path());
    ASSERT_GT(live.pid(), 0) << live.start_failure();
    json args = request("select id as ID from nums order by id", 100000);
    args["request"]["path"] = (d / "report.csv").string();
    ASSERT_TRUE(live.send(0, "export_query", args));
    ASSERT_TRUE(relay.wait_for(2));  // the first page is in the temporary file, the second is held
    // SIGKILL cannot be caught, so the host has no chance to remove its temporary file. That is
    // the only way such a file is left for a later export to find.
    ASSERT_EQ(::kill(live.pid(), SIGKILL), 0);
  }  // waited for
  relay.release();
  const auto left = names_in(d.path());
  ASSERT_EQ(left.size(), 1u);
  // The temporary name is the target's name with a dot in front and ".tmp.", the process id and a
  // random-looking part behind. The cleanup has to recognise a leftover by this form, as nothing
  // else is recorded about it.
  ASSERT_TRUE(left[0].starts_with(".report.csv.tmp.")) << left[0];
  EXPECT_TRUE(bwtest::read_file(d / left[0]).starts_with("\xEF\xBB\xBFid\n1\n2\n"));

  // What only looks like such a file stays: another naming, a link, a folder, the file of a process that runs.
  const std::string dead = std::to_string(bwtest::ended_pid());
  // A name that is not hidden may be the person's own file, whatever it looks like.
  const std::vector<std::string> kept = {".notes.csv.tmp.0123456789ab", ".other.csv.tmp.1.0123456789ab",
                                         ".link.csv.tmp." + dead + ".0123456789ab",
                                         ".dir.csv.tmp." + dead + ".0123456789ab", "report.csv.tmp." + dead,
                                         ".short.csv.tmp." + dead + ".0123",
                                         "notes.tmp." + dead + ".0123456789ab"};
  bwtest::write_file(d / kept[0], "x");
  bwtest::write_file(d / kept[1], "x");
  fs::create_symlink(d / kept[0], d / kept[2]);
  fs::create_directory(d / kept[3]);
  bwtest::write_file(d / kept[4], "x");
  bwtest::write_file(d / kept[5], "x");
  bwtest::write_file(d / kept[6], "x");
  std::vector<std::string> expected = kept;
  // Another user's file is never removed (the test runs as root, the file belongs to "nobody").
  if (auto nobody = bwtest::nobody_ids()) {
    const std::string theirs = ".theirs.csv.tmp." + dead + ".0123456789ab";
    bwtest::write_file(d / theirs, "x");
    ASSERT_EQ(::lchown((d / theirs).c_str(), nobody->first, nobody->second), 0);
    expected.push_back(theirs);
  }
  // An export into another folder leaves this one alone.
  bwtest::TempDir elsewhere;
  json other = request("select id as ID from nums where id <= 3 order by id", 10);
  other["request"]["path"] = (elsewhere / "x.csv").string();
  ASSERT_TRUE(host.call("export_query", other));
  // The cleanup looks only into the folder it is about to write to, so the leftover is still there
  // after an export elsewhere.
  EXPECT_TRUE(fs::exists(d / left[0]));

  // An XLSX export has to clear away what a killed CSV export left, as the cleanup goes by the
  // form of the name and not by its own format or target.
  json next = request("select id as ID from nums where id <= 3 order by id", 10, "xlsx");
  next["request"]["path"] = (d / "next.xlsx").string();
  auto r = host.call("export_query", next);
  ASSERT_TRUE(r) << r.error();
  expected.push_back("next.xlsx");
  std::sort(expected.begin(), expected.end());
  // The leftover of the killed export is the only name that has gone; the look-alikes are still
  // there and the new workbook has been added.
  EXPECT_EQ(names_in(d.path()), expected);
}

// The XLSX writer keeps every finished row in temporary files until finish, and ignores their write errors itself.
// They are kept on the target's file system: a small /tmp cuts no rows, and a target too small for them fails the
// export with the cause, the older workbook whole and nothing beside it. The host runs as a process of its own, so
// that /tmp can be a small tmpfs for it alone, over which the folders of the real /tmp stay reachable.
TEST_F(Export, XlsxRowsAreKeptOnTheTargetsFileSystemAndNoneIsLostSilently) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting small file systems needs root";
  // Continues the table from 20,001 to 30,000, enough rows for their temporary form to outgrow a
  // file system of 1 MB.
  ords.exec(
      "insert into nums with recursive n(i) as (select 20001 union all select i + 1 from n where i < 30000) "
      "select i, 'n' || i from n");
  bwtest::TempDir xdg, roomy, small;
  save_connections_in(xdg.path(), {atp(ords.base_url())}, "a1");
  if (::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=1M") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small.path()};

  // A complete older workbook of as many rows, for the target.
  auto made = host.call("export_query",
                        request("select id * 2 as ID, name as NAME from nums order by id", 30000, "xlsx", "older.xlsx"));
  ASSERT_TRUE(made) << made.error();
  const std::string older = bwtest::read_file(dir / "older.xlsx");

  struct Case {
    std::string what;
    bool small_tmp;
    bool small_target;
  };
  // The first case fails if the rows are kept in /tmp. The second fails to report an error if they
  // are kept there, since only the target is small. The third shows that a full target is reported
  // the same way when /tmp is small too.
  const std::vector<Case> cases = {
      {"a 1 MB /tmp", true, false},
      {"a 1 MB target file system", false, true},
      {"both of 1 MB", true, true},
  };
  for (const auto& c : cases) {
    const fs::path folder = c.small_target ? small.path() : roomy.path();
    const fs::path target = folder / "report.xlsx";
    bwtest::write_file(target, older);
    json args = request("select id as ID, name as NAME from nums order by id", 30000, "xlsx");
    args["request"]["path"] = target.string();
    bwtest::HostOptions options;
    if (c.small_tmp) options.private_tmp = "1M";
    auto run = bwtest::run_host_process(xdg.path(), {{{"cmd", "export_query"}, {"args", args}}}, options);
    ASSERT_TRUE(run.finished) << c.what << ": " << run.stderr_text;
    const json answer = run.answers[0];
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"report.xlsx"}) << c.what;
    if (c.small_target) {
      const std::string error = answer.value("err", std::string());
      EXPECT_TRUE(error.starts_with("Export failed after ") &&
                  error.ends_with(" rows: No space left on device (os error 28)"))
          << c.what << ": " << answer.dump();
      // Compared inside EXPECT_TRUE, so that a failure prints the sentence and not the bytes of
      // two workbooks.
      EXPECT_TRUE(bwtest::read_file(target) == older) << c.what << ": the older workbook changed";
    } else {
      ASSERT_TRUE(answer.contains("ok")) << c.what << ": " << answer.dump();
      EXPECT_EQ(answer["ok"]["rows"], 30000) << c.what;
      auto sheets = bwtest::read_xlsx_with_libreoffice({target});
      if (!sheets) {
        ADD_FAILURE() << c.what << ": the workbook is unreadable: " << sheets.error();
        continue;
      }
      const auto& sheet = sheets->at(0);
      // Two cells in each of the 30,000 rows and in the header, 60,002 in all.
      EXPECT_EQ(sheet.size(), 2u * 30001) << c.what << ": the workbook holds every row and only those";
      // The header is row 0, so row n of the sheet holds the id n. The first, the middle and the
      // last row show that rows kept early and late both reached the workbook.
      for (std::size_t row : {1, 15000, 30000}) {
        auto id = sheet.find({row, 0}), name = sheet.find({row, 1});
        ASSERT_NE(id, sheet.end()) << c.what << ": row " << row;
        ASSERT_NE(name, sheet.end()) << c.what << ": row " << row;
        EXPECT_EQ(id->second.value, std::to_string(row)) << c.what;
        EXPECT_EQ(name->second.value, "n" + std::to_string(row)) << c.what;
      }
    }
    fs::remove(target);
  }
}

// The temporary rows are never under a name, not even for a moment: a kill leaves nothing of them beside the
// target or in $TMPDIR, only the replacement's own copy, which the next export there removes.
TEST_F(Export, AKilledXlsxExportLeavesNoTemporaryRowsUnderAName) {
  if (auto why = bwtest::trace_refusal()) GTEST_SKIP() << *why;
  bwtest::TempDir xdg, d, tmp;
  Relay relay(ords.base_url());
  save_connections_in(xdg.path(), {atp(relay.url())}, "a1");
  bwtest::write_file(d / "report.xlsx", "older");
  // Any name but the target's and its replacement's copy.
  auto strays = [&] {
    std::vector<std::string> out;
    for (const auto& name : names_in(d.path()))
      if (name != "report.xlsx" && !name.starts_with(".report.xlsx.tmp.")) out.push_back(name);
    for (const auto& name : names_in(tmp.path())) out.push_back("$TMPDIR/" + name);
    return out;
  };
  relay.hold_from(2);
  LiveHost live(xdg.path(), {.tmpdir = tmp.path()});
  ASSERT_GT(live.pid(), 0) << live.start_failure();
  // A complete exchange first, so that the start of the process is over and its system calls do
  // not reach the trap.
  ASSERT_TRUE(live.send(0, "list_connections", json::object()));
  ASSERT_FALSE(live.answer(0).is_null());  // idle: the trap may be armed
  // The trap watches the host's system calls and uses strays() as its condition. A name that
  // exists only for an instant between two calls is thus found, which a look at the folder after
  // the kill would miss.
  bwtest::SyscallTrap trap(live.pid(), bwtest::KillAfterChange{[&](const bwtest::Syscall&) { return !strays().empty(); }});
  json args = request("select id as ID, name as NAME from nums order by id", 100000, "xlsx");
  args["request"]["path"] = (d / "report.xlsx").string();
  ASSERT_TRUE(live.send(1, "export_query", args));
  // Kept in a variable and not asserted at once: the trap has to be finished first, and its report
  // explains why a host that was killed by it did not get as far as the second page.
  const bool held = relay.wait_for(2);  // the first page is in the temporary rows, the second is held
  const auto report = trap.finish();
  EXPECT_NE(report.end, bwtest::TrapReport::End::killed) << "a temporary file was named: " << describe(report);
  ASSERT_TRUE(held) << live.answer(1, 1s).dump();
  ASSERT_EQ(::kill(live.pid(), SIGKILL), 0);
  ASSERT_TRUE(live.wait_exit());
  relay.release();
  // The replacement's own copy may remain after a kill and is left out by strays(). Anything else,
  // beside the target or in the temporary folder, fails here.
  EXPECT_EQ(strays(), std::vector<std::string>{});
  EXPECT_EQ(bwtest::read_file(d / "report.xlsx"), "older");
}

TEST(ExportPageSize, FollowsTheWidthOfTheFirstPage) {
  auto page = [](std::vector<std::string> columns, std::size_t rows, std::size_t bytes_per_value) {
    query::QueryResult r;
    r.columns = columns;
    std::vector<bwjson::ojson> objects;
    for (std::size_t i = 0; i < rows; ++i) {
      bwjson::ojson row = bwjson::ojson::object();
      for (const auto& c : columns) row[c] = std::string(bytes_per_value, 'v');
      // A null in each row, in a column that is not in the list, adds nothing to the width: the
      // sizes below come out from the listed columns alone.
      row["NULLED"] = nullptr;
      objects.push_back(row);
    }
    r.rows = bwtest::rows_of(objects);
    return r;
  };
  // Without rows there is no average to go by, so the size of the first page is used again.
  EXPECT_EQ(export_::next_page_size(page({"ID"}, 0, 0)), 5000u);
  EXPECT_EQ(export_::next_page_size(page({"ID", "NAME", "AMOUNT"}, 4, 3)), 25000u);  // E = 9 + 40 = 49
  // The width is the average bytes of the values plus, for each column, 5 and twice the length of
  // its name: 1000 + 5 + 2 = 1007 for "A". The 10,485,760 bytes aimed at, divided by it and
  // rounded down, give 10,412 rows.
  EXPECT_EQ(export_::next_page_size(page({"A"}, 2, 1000)), 10485760u / 1007u);
  EXPECT_EQ(export_::next_page_size(page({"A"}, 2, 5230)), 2002u);  // E = 5230 + 7
  // 10485760 / 6007 would be 1745 rows, and the result is raised to the lower bound of 2000. The
  // case above, 10485760 / 5237 = 2002, lies just over that bound and is left as computed.
  EXPECT_EQ(export_::next_page_size(page({"A"}, 2, 6000)), 2000u);
}

TEST(RevealInFolder, ResolvesTheRealPathFirst) {
  bwtest::TestHost host;
  bwtest::TempDir dir;
  bwtest::write_file(dir / "real.csv", "x");
  fs::create_symlink(dir / "real.csv", dir / "link.csv");
  ASSERT_TRUE(host.call("reveal_in_folder", {{"path", (dir / "link.csv").string()}}));
  // The folder is opened for the file behind the link, so the person sees where the file really is
  // and not where the link stands.
  EXPECT_EQ(host.shell().opened(), std::vector<std::string>{fs::canonical(dir / "real.csv").string()});
  // The second path has a zero byte after the name of a file that exists. Passed on as a C string
  // it would end there and find "real.csv", so it has to be refused as a whole.
  for (std::string bad : {(dir / "gone.csv").string(), (dir / "real.csv").string() + std::string(1, '\0') + "x"}) {
    auto r = host.call("reveal_in_folder", {{"path", bad}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get<std::string>().starts_with("Can't find ")) << r.error();
  }
  // Still the one entry from the link above: the two refused paths opened nothing.
  EXPECT_EQ(host.shell().opened().size(), 1u);
}

}  // namespace

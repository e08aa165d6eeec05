// The export commands through the dispatcher, against the fake ORDS and the fake report service.
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "data/export.hpp"
#include "data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "fakes/ords_server.hpp"
#include "common/text.hpp"
#include "support/rows_of.hpp"
#include "net/http.hpp"
#include "support/xlsx_reader.hpp"

namespace {

using bwjson::json;
using connections::Connection;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Connection atp(const std::string& url, std::string id = "a1") {
  Connection c;
  c.id = std::move(id);
  c.nickname = "adb " + c.id;
  c.kind = "atp";
  c.baseUrl = url + "/";
  c.atpSchema = "hr";
  c.username = "admin";
  c.password = "secret";
  return c;
}

// Stands between the program and a service: passes requests on, and from a chosen request on holds them (until
// released) or answers them with a failure.
class Relay {
 public:
  explicit Relay(std::string target)
      : target_(std::move(target)), server_([this](const bwfake::Request& r) { return handle(r); }) {}
  ~Relay() { release(); }
  std::string url() const { return server_.url(); }

  void hold_from(int n) {
    std::lock_guard lock(mutex_);
    hold_from_ = n;
  }
  void fail_from(int n, bwfake::Response failure) {
    std::lock_guard lock(mutex_);
    fail_from_ = n;
    failure_ = std::move(failure);
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until n requests have arrived.
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return seen_ >= n; });
  }

 private:
  bwfake::Response handle(const bwfake::Request& r) {
    int n;
    {
      std::unique_lock lock(mutex_);
      n = ++seen_;
      changed_.notify_all();
      if (fail_from_ && n >= *fail_from_) return failure_;
      if (hold_from_ && n >= *hold_from_) changed_.wait_for(lock, 20s, [&] { return released_; });
    }
    net::Request out{.method = r.method, .url = target_ + r.target, .body = r.body};
    for (const auto& [k, v] : r.headers)
      if (text::iequals_ascii(k, "authorization") || text::iequals_ascii(k, "content-type")) out.headers.emplace_back(k, v);
    auto answer = net::send(out);
    if (!answer) return bwfake::Response::text(502, net::error_text(answer.error()));
    bwfake::Response back{static_cast<int>(answer->status), {}, answer->body};
    if (auto type = answer->header("content-type")) back.headers.emplace_back("Content-Type", *type);
    return back;
  }

  std::string target_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int seen_ = 0;
  std::optional<int> hold_from_, fail_from_;
  bwfake::Response failure_;
  bool released_ = false;
  bwfake::HttpServer server_;  // last: stops before the state it uses goes away
};

// The page sizes asked for, in order, read from the paging wrapper of each ORDS request (one row more each).
std::vector<long> fetch_sizes(const std::vector<bwfake::Request>& requests) {
  std::vector<long> out;
  static const std::regex next(R"(fetch next (\d+) rows only)");
  for (const auto& r : requests) {
    std::smatch m;
    std::string body = r.body;
    if (std::regex_search(body, m, next)) out.push_back(std::stol(m[1]) - 1);
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    ords.exec("create table nums (id NUMBER, name VARCHAR2(10))");
    ords.exec(
        "insert into nums with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
        "select i, 'n' || i from n");
    bwtest::save_connections(host, {atp(ords.base_url())}, "a1");
  }

  json request(std::string sql, std::uint64_t max_rows, std::string format = "csv", std::string file = "out.csv") {
    return {{"request",
             {{"sql", std::move(sql)}, {"path", (dir / file).string()}, {"format", std::move(format)},
              {"maxRows", max_rows}}}};
  }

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
    std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"rows":12000,"pages":2,"path":")" + (d / "out.csv").string() +
                             R"(","cancelled":false,"capped":true})");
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
    for (std::size_t i = 1; i < out.size(); ++i)
      ASSERT_EQ(out[i], std::to_string(i) + ",n" + std::to_string(i)) << "row " << i << " with cap " << cap.value_or(0);
  }
}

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
    EXPECT_EQ(lines(bwtest::read_file(dir / "out.csv")).size(), c.rows + 1) << c.where;
  }
}

TEST_F(Export, RefusalsBeforeAnyFileIsTouched) {
  bwtest::write_file(dir / "out.csv", "old");
  struct Case {
    json request;
    std::string message;
  };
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
  auto r = host.call("export_query", {{"request", json::array({"select id as ID from nums where id <= 3", json::array(),
                                                               (dir / "a.csv").string(), "csv", 5, ";", "a1"})}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bwtest::read_file(dir / "a.csv"), "\xEF\xBB\xBFid\n1\n2\n3\n");
}

TEST_F(Export, CancelDuringAStalledPageAnswersAtOnceAndKeepsTheFile) {
  Relay relay(ords.base_url());
  bwtest::save_connections(host, {atp(relay.url())}, "a1");
  relay.hold_from(2);
  auto running = std::async(std::launch::async, [&] {
    return host.call("export_query", request("select id as ID from nums order by id", 100000));
  });
  ASSERT_TRUE(relay.wait_for(2));

  // While it runs: a second export is refused (also one that would be refused for its limit), an unknown
  // connection still answers its own text.
  auto second = host.call("export_query", request("select 1 from dual", 0, "csv", "second.csv"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An export is already running.");
  EXPECT_FALSE(fs::exists(dir / "second.csv"));

  auto asked = std::chrono::steady_clock::now();
  auto cancel = host.call("cancel_export");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->is_null());
  ASSERT_EQ(running.wait_for(1s), std::future_status::ready) << "the export did not end within a second";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  auto r = running.get();
  relay.release();
  ASSERT_TRUE(r) << r.error();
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
  EXPECT_EQ((*again)["cancelled"], false);
}

TEST_F(Export, EveryPageUsesTheConnectionResolvedAtTheStart) {
  Relay relay(ords.base_url());
  bwfake::OrdsServer other;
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

TEST_F(Export, AFailedPageKeepsTheCsvRowsAndWritesNoWorkbook) {
  for (std::string format : {"csv", "xlsx"}) {
    Relay relay(ords.base_url());
    bwtest::save_connections(host, {atp(relay.url())}, "a1");
    relay.fail_from(2, bwfake::Response::text(500, "stalled"));
    auto file = "out." + format;
    auto r = host.call("export_query", request("select id as ID from nums order by id", 100000, format, file));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Export failed after 5000 rows: ORDS call failed (500): stalled") << format;
    if (format == "csv") EXPECT_EQ(lines(bwtest::read_file(dir / file)).size(), 5001u);
    else EXPECT_FALSE(fs::exists(dir / file));
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "out.csv"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no leftovers";
}

TEST_F(Export, XlsxLimitsAndFailures) {
  ords.exec("create table wide (id NUMBER, v VARCHAR2(40000))");
  ords.exec("insert into wide values (1, 'a'), (2, printf('%.*c', 40000, 'x'))");
  auto r = host.call("export_query", request("select id as ID, v as V from wide order by id", 10, "xlsx", "w.xlsx"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Export failed after 1 rows: String exceeds Excel's limit of 32,767 characters.");
  EXPECT_FALSE(fs::exists(dir / "w.xlsx"));

  auto missing = (dir / "no" / "n.xlsx").string();
  json args = request("select id as ID from nums where id <= 3", 10, "xlsx");
  args["request"]["path"] = missing;
  r = host.call("export_query", args);
  ASSERT_FALSE(r);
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
  EXPECT_EQ(s.size(), want.size());
}

TEST_F(Export, IntegrationCloudConnectionsFailAtTheFirstPage) {
  Connection oic = atp("http://127.0.0.1:9", "o1");
  oic.kind = "oic";
  bwtest::save_connections(host, {oic}, "o1");
  auto r = host.call("export_query", request("select 1 from dual", 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Export failed after 0 rows: Integration Cloud connections don't run SQL");
  EXPECT_EQ(bwtest::read_file(dir / "out.csv"), "\xEF\xBB\xBF");
}

TEST(ExportPageSize, FollowsTheWidthOfTheFirstPage) {
  auto page = [](std::vector<std::string> columns, std::size_t rows, std::size_t bytes_per_value) {
    query::QueryResult r;
    r.columns = columns;
    std::vector<bwjson::ojson> objects;
    for (std::size_t i = 0; i < rows; ++i) {
      bwjson::ojson row = bwjson::ojson::object();
      for (const auto& c : columns) row[c] = std::string(bytes_per_value, 'v');
      row["NULLED"] = nullptr;
      objects.push_back(row);
    }
    r.rows = bwtest::rows_of(objects);
    return r;
  };
  EXPECT_EQ(export_::next_page_size(page({"ID"}, 0, 0)), 5000u);
  EXPECT_EQ(export_::next_page_size(page({"ID", "NAME", "AMOUNT"}, 4, 3)), 25000u);  // E = 9 + 40 = 49
  EXPECT_EQ(export_::next_page_size(page({"A"}, 2, 1000)), 10485760u / 1007u);
  EXPECT_EQ(export_::next_page_size(page({"A"}, 2, 5230)), 2002u);  // E = 5230 + 7
  EXPECT_EQ(export_::next_page_size(page({"A"}, 2, 6000)), 2000u);
}

TEST(RevealInFolder, ResolvesTheRealPathFirst) {
  bwtest::TestHost host;
  bwtest::TempDir dir;
  bwtest::write_file(dir / "real.csv", "x");
  fs::create_symlink(dir / "real.csv", dir / "link.csv");
  ASSERT_TRUE(host.call("reveal_in_folder", {{"path", (dir / "link.csv").string()}}));
  EXPECT_EQ(host.shell().opened(), std::vector<std::string>{fs::canonical(dir / "real.csv").string()});
  for (std::string bad : {(dir / "gone.csv").string(), (dir / "real.csv").string() + std::string(1, '\0') + "x"}) {
    auto r = host.call("reveal_in_folder", {{"path", bad}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get<std::string>().starts_with("Can't find ")) << r.error();
  }
  EXPECT_EQ(host.shell().opened().size(), 1u);
}

}  // namespace

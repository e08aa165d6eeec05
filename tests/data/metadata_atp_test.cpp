/*
 * Runs the host's metadata commands against a fake ORDS server that holds a small set of
 * dictionary views, then checks the replies, the SQL that was sent and the number of requests. The
 * fixture fills the server and saves the connections; a test loads a catalog or writes one to
 * disk, then asks for tables or columns. Request counts taken before and after a call show whether
 * the answer came from the catalog or from a query. The last test puts a second server in front of
 * the first to hold a load open while other commands run.
 */
#include <gtest/gtest.h>

#include <future>

#include "catalog_fixture.hpp"
#include "fakes/ords_server.hpp"
#include "net/http.hpp"

namespace {

using namespace catalog_test;
using bwjson::json;
using metadata::Catalog;

// The dictionary views the catalog reads, with one schema of tables and one of another owner.
constexpr const char* dictionary =
    "create table all_tables(owner varchar2(30), table_name varchar2(30));"
    "create table all_tab_comments(owner varchar2(30), table_name varchar2(30), comments varchar2(4000));"
    "create table all_tab_columns(owner varchar2(30), table_name varchar2(30), column_name varchar2(30),"
    " data_type varchar2(30), char_length number, data_length number, column_id number);"
    "create table all_col_comments(owner varchar2(30), table_name varchar2(30), column_name varchar2(30),"
    " comments varchar2(4000));"
    "insert into all_tables values ('HR', 'EMPLOYEES'), ('HR', 'DEPARTMENTS'), ('HR', 'MY TABLE'), ('SYS', 'OBJ$');"
    "insert into all_tab_comments values ('HR', 'EMPLOYEES', 'People'), ('SYS', 'OBJ$', 'x');"
    "insert into all_tab_columns values"
    " ('HR', 'EMPLOYEES', 'EMAIL', 'VARCHAR2', 25, 100, 3), ('HR', 'EMPLOYEES', 'EMPLOYEE_ID', 'NUMBER', 0, 22, 1),"
    " ('HR', 'EMPLOYEES', 'TOKEN', 'RAW', 0, 16, 4), ('HR', 'EMPLOYEES', 'CODE', 'NCHAR', 2, 4, 2),"
    " ('HR', 'EMPLOYEES', 'HIRED', 'DATE', 0, 7, 5), ('SYS', 'EMPLOYEES', 'OTHER', 'NUMBER', 0, 22, 1);"
    "insert into all_col_comments values ('HR', 'EMPLOYEES', 'EMAIL', 'Work address');";

// The schema is passed on exactly as given, padding included, so tests can check how the commands
// normalise it.
connections::Connection atp_of(const bwfake::OrdsServer& ords, std::string id, std::string schema) {
  return atp(std::move(id), std::move(schema), ords.base_url() + "/");
}

class AtpCatalog : public testing::Test {
 protected:
  // The copies are taken after the credentials are set, so the connections differ only in id,
  // nickname and schema. " hr " must come out as HR, "h r" still has a space inside after
  // trimming, and "  " trims to nothing. Calls that name no connection are answered for hr, the
  // first one saved.
  void SetUp() override {
    ords.exec(dictionary);
    auto hr = atp_of(ords, "a1", " hr ");
    hr.username = "admin";
    hr.password = "secret";
    auto scott = hr;
    scott.id = "a2";
    scott.nickname = "Scott";
    scott.atpSchema = "scott";
    auto odd = hr;
    odd.id = "a3";
    odd.atpSchema = "h r";
    auto blank = hr;
    blank.id = "a4";
    blank.nickname = "Blank";
    blank.atpSchema = "  ";
    save_connections(host, {hr, scott, odd, blank});
  }

  std::size_t sent() const { return ords.requests().size(); }
  // Returns the statementText of the newest request, or the whole body when it is not JSON or
  // lacks that key, so a failed expectation still prints something useful. At least one request
  // must have arrived, since back() on an empty list is undefined.
  std::string last_sql() const {
    auto body = ords.requests().back().body;
    return json::accept(body) ? json::parse(body).value("statementText", body) : body;
  }

  // Members are destroyed in reverse order, so the server outlives the host that sends requests to
  // it.
  bwfake::OrdsServer ords;
  bwtest::TestHost host;
};

TEST_F(AtpCatalog, LoadsTheSchemaTablesWithComments) {
  auto status = host.call("load_metadata");
  ASSERT_TRUE(status) << status.error();
  // The view has four rows, but OBJ$ belongs to SYS, so the owner filter leaves three.
  EXPECT_EQ(status->at("tableCount"), 3);
  EXPECT_EQ(status->at("key").get<std::string>().substr(0, 4), "atp:");
  EXPECT_TRUE(status->at("key").get<std::string>().ends_with("/HR"));
  EXPECT_NE(last_sql().find("where t.owner = 'HR' order by t.table_name"), std::string::npos) << last_sql();

  auto listed = host.call("metadata_tables", {{"prefix", ""}});
  ASSERT_TRUE(listed);
  // DEPARTMENTS and MY TABLE have no row in all_tab_comments; they must still be listed, with an
  // empty description.
  EXPECT_EQ(listed->dump(), R"([{"name":"DEPARTMENTS","application":"HR","description":""},)"
                            R"({"name":"EMPLOYEES","application":"HR","description":"People"},)"
                            R"({"name":"MY TABLE","application":"HR","description":""}])");
}

TEST_F(AtpCatalog, ColumnsSpellTypesWithTheirLengths) {
  ASSERT_TRUE(host.call("load_metadata"));
  auto cols = host.call("metadata_columns", {{"table", "employees"}});
  ASSERT_TRUE(cols) << cols.error();
  // Character types show char_length, not bytes: EMAIL has 25 and 100 and becomes VARCHAR2(25),
  // CODE has 2 and 4 and becomes NCHAR(2). RAW has char_length 0 and takes data_length, 16. NUMBER
  // and DATE show no length despite 22 and 7. The rows were inserted out of column_id order, and
  // OTHER is absent because its EMPLOYEES belongs to SYS.
  EXPECT_EQ(cols->dump(), R"j([{"name":"EMPLOYEE_ID","dataType":"NUMBER","description":"","sequence":1},)j"
                          R"j({"name":"CODE","dataType":"NCHAR(2)","description":"","sequence":2},)j"
                          R"j({"name":"EMAIL","dataType":"VARCHAR2(25)","description":"Work address","sequence":3},)j"
                          R"j({"name":"TOKEN","dataType":"RAW(16)","description":"","sequence":4},)j"
                          R"j({"name":"HIRED","dataType":"DATE","description":"","sequence":5}])j");
  EXPECT_NE(last_sql().find("where c.owner = 'HR' and c.table_name = 'EMPLOYEES' order by c.column_id"),
            std::string::npos)
      << last_sql();
  // The first lookup stored the columns under the upper-case name, so this spelling finds them
  // without another request.
  auto before = sent();
  ASSERT_TRUE(host.call("metadata_columns", {{"table", "EMPLOYEES"}}));
  EXPECT_EQ(sent(), before);
}

TEST_F(AtpCatalog, NamesThatAreNotPlainAreRefusedBeforeAnyQuery) {
  ASSERT_TRUE(host.call("load_metadata"));
  auto before = sent();
  // MY TABLE is in the loaded list, so the lookup gets as far as the name check, which refuses the
  // space. The next name has spaces too but is not listed, and gives an empty list instead of an
  // error.
  auto quoted = host.call("metadata_columns", {{"table", "my table"}});
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error(), "\"MY TABLE\" is not a plain Oracle name (letters, digits, _ $ # and % as a wildcard)");
  auto unlisted = host.call("metadata_columns", {{"table", "no such table"}});
  ASSERT_TRUE(unlisted) << unlisted.error();
  EXPECT_EQ(unlisted->dump(), "[]");
  EXPECT_EQ(sent(), before);

  auto schema = host.call("load_metadata", {{"connectionId", "a3"}});
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error(), "\"h r\" is not a usable schema name — check the Schema field on this connection.");
  // A schema of only spaces counts as no dictionary at all, and the message starts with the
  // nickname, "Blank".
  auto blank = host.call("load_metadata", {{"connectionId", "a4"}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Blank connections have no data dictionary to load.");
  // The count was taken after the first load, so this covers both column lookups and both refused
  // loads.
  EXPECT_EQ(sent(), before);
}

TEST_F(AtpCatalog, EmptySchemaKeepsTheEarlierCatalog) {
  // This server has the same views, but no row in them is owned by SCOTT, so the table query
  // succeeds with nothing in it.
  bwfake::OrdsServer scott_ords({.schema = "scott"});
  scott_ords.exec(dictionary);
  auto scott = atp_of(scott_ords, "a2", "scott");
  scott.nickname = "Scott";
  scott.username = "admin";
  scott.password = "secret";
  save_connections(host, {scott});
  auto key = metadata::catalog_key(scott);
  ASSERT_TRUE(key);
  // The earlier catalog is written under the key computed from this same connection, which is
  // where the load and the lookup will search.
  Catalog earlier;
  earlier.tables = tables({"BONUS"});
  earlier.columns["BONUS"] = {{"SAL", "NUMBER", "", 1}};
  write_catalog(host, *key, earlier);

  auto r = host.call("load_metadata", {{"connectionId", "a2"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ALL_TABLES returned no rows for schema scott — check the schema name on this connection.");
  EXPECT_EQ(read_back(file_of(host, *key)), earlier);
  // BONUS and SAL exist only in the catalog written above, so this answer can't have come from the
  // server.
  auto cols = host.call("metadata_columns", {{"table", "bonus"}, {"connectionId", "a2"}});
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->dump(), R"([{"name":"SAL","dataType":"NUMBER","description":"","sequence":1}])");
}

// A slow dictionary query holds no lock: status and search of the same catalog answer while it runs.
TEST_F(AtpCatalog, SlowLoadBlocksNeitherStatusNorSearch) {
  std::promise<void> release;
  // A shared future lets each request that reaches the gate wait on the same release.
  auto released = release.get_future().share();
  std::promise<void> arrived;
  std::atomic<bool> first{true};
  std::atomic<bool> waited_out{false};
  std::string target = ords.base_url();
  bwfake::HttpServer gate([&, released](const bwfake::Request& r) {
    // exchange returns true once only; a second set_value on the promise would throw inside the
    // handler.
    if (first.exchange(false)) arrived.set_value();
    // A generous bound only so that a broken build fails instead of hanging.
    if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) waited_out = true;
    net::Request fwd{.method = r.method, .url = target + r.target, .body = r.body};
    for (const auto& h : r.headers)
      if (h.first == "Authorization" || h.first == "Content-Type") fwd.headers.push_back(h);
    // Once released, the request goes on to the real fake server and its answer is passed back. A
    // transport failure becomes a 502, so the load ends with an error and doesn't wait for a
    // reply.
    auto answer = net::send(fwd);
    if (!answer) return bwfake::Response{502, {}, answer.error().message};
    return bwfake::Response{static_cast<int>(answer->status), {{"Content-Type", "application/json"}}, answer->body};
  });
  auto conn = atp_of(ords, "a1", " hr ");
  // The URL must point at the gate before catalog_key is called below, so that the key belongs to
  // the connection the load will use.
  conn.baseUrl = gate.url() + "/";
  conn.username = "admin";
  conn.password = "secret";
  save_connections(host, {conn});
  Catalog earlier;
  earlier.tables = tables({"EMPLOYEES", "JOBS", "LOCATIONS"});
  write_catalog(host, *metadata::catalog_key(conn), earlier);

  std::promise<bwtest::Answer> loaded;
  auto load_done = loaded.get_future();
  // The answer arrives through the callback, which leaves this thread free to issue the other
  // commands while the load waits at the gate.
  app::dispatch_or_refuse(host.app(), {"load_metadata", json::object(), [&](app::Answer a) {
                                         loaded.set_value(bwtest::parsed(a));
                                       }});
  // Bounded only so that a load that never reaches the service fails instead of hanging.
  bool in_flight = arrived.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  bwtest::Answer status, search;
  if (in_flight) {
    status = host.call("metadata_status");
    search = host.call("metadata_tables", {{"prefix", "emp"}});
  }
  // Release comes before the assertions because a failed ASSERT returns from the test at once,
  // while the callback still refers to the local promise. Waiting for the load here ends that use
  // first.
  release.set_value();
  auto load = load_done.get();
  ASSERT_TRUE(in_flight) << (load ? load->dump() : load.error().dump());
  // If the gate had opened by timeout, the two answers would not prove that they were given during
  // the load.
  EXPECT_FALSE(waited_out.load());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->at("tableCount"), 3);
  ASSERT_TRUE(search);
  EXPECT_EQ(names_of(*search), std::vector<std::string>{"EMPLOYEES"});
  ASSERT_TRUE(load) << load.error();
}

}  // namespace

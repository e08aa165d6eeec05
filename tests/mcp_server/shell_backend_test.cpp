// The program's backend against real files and the fake Oracle services.
#include <stdexcept>

#include "app/lifecycle.hpp"
#include "data/catalog_fixture.hpp"
#include "data/data_fixture.hpp"
#include "clients/report_service.hpp"
#include "shell/headless/headless_shell.hpp"
#include "fakes/fake_report_service.hpp"
#include "fakes/oic_server.hpp"
#include "fakes/ords_server.hpp"
#include "mcp_server/backend.hpp"
#include "support/test_host.hpp"

namespace {

using mcp_server::ShellBackend;
using nlohmann::json;

// Fills in a complete connection so that tests need to vary only the nickname. The `mcpData` flag
// set here is the one the create test expects to get back.
connections::ConnectionInput input(std::string nickname) {
  connections::ConnectionInput in;
  in.nickname = std::move(nickname);
  in.baseUrl = "https://fa-abc.oraclecloud.com";
  in.username = "kim";
  in.password = "pw";
  in.authType = "basic";
  in.mcpData = true;
  return in;
}

// Reduces the saved connections to their nicknames, in listed order. A failed listing is recorded
// as a test failure and gives an empty vector; EXPECT is used because a fatal ASSERT needs a
// function returning void.
std::vector<std::string> nicknames(ShellBackend& backend) {
  std::vector<std::string> out;
  auto all = backend.connections();
  EXPECT_TRUE(all) << (all ? "" : all.error());
  // EXPECT does not stop the function, so the result must be tested again before it is
  // dereferenced.
  if (all)
    for (const auto& c : *all) out.push_back(c.nickname);
  return out;
}

TEST(ShellBackend, ChangesTheSavedConnections) {
  bwtest::TestHost host;
  ShellBackend backend(app::mcp_services(host.app()));
  EXPECT_TRUE(nicknames(backend).empty());

  auto made = backend.create_connection(input("Prod"));
  // Fatal on purpose: the id in this result drives the update and delete steps below.
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(made->id.empty());
  EXPECT_TRUE(made->mcpData);
  ASSERT_TRUE(backend.create_connection(input("Test")));
  EXPECT_EQ(nicknames(backend), (std::vector<std::string>{"Prod", "Test"}));
  // Every call reads the file afresh: another reader sees the same list.
  EXPECT_EQ(nicknames(*std::make_unique<ShellBackend>(app::mcp_services(host.app()))), (std::vector<std::string>{"Prod", "Test"}));

  auto renamed = backend.update_connection(made->id, input("Production"));
  ASSERT_TRUE(renamed) << renamed.error();
  // A rename keeps the id, so the id from creation still addresses the connection when it is
  // deleted.
  EXPECT_EQ(renamed->id, made->id);
  // The renamed entry also keeps its place ahead of "Test".
  EXPECT_EQ(nicknames(backend), (std::vector<std::string>{"Production", "Test"}));

  ASSERT_TRUE(backend.delete_connection(made->id));
  EXPECT_EQ(nicknames(backend), (std::vector<std::string>{"Test"}));
  // The services' failures come back as they are.
  EXPECT_FALSE(backend.update_connection(made->id, input("Again")));
}

TEST(ShellBackend, ReachesTheReportServiceAndTheCatalog) {
  bwfake::FakeReportService fusion;
  fusion.add_user("user-c1", "pw");
  // The counts checked below come from these rows: two tables, of which one matches "po_", and two
  // columns on PO_HEADERS_ALL. One table and one column have a null description, so loading has to
  // cope with that.
  fusion.exec(
      "create table fnd_tables(table_id number, table_name varchar2(30), application_short_name varchar2(10),"
      " description varchar2(240));"
      "create table fnd_columns(table_id number, column_name varchar2(30), column_type varchar2(1),"
      " description varchar2(240), column_sequence number);"
      "insert into fnd_tables values (1, 'PO_HEADERS_ALL', 'PO', 'Purchase orders'), (2, 'AP_INVOICES_ALL', 'AP', null);"
      "insert into fnd_columns values (1, 'PO_HEADER_ID', 'N', 'Key', 1), (1, 'COMMENTS', 'V', null, 2);");
  bwtest::TestHost host;
  auto conn = catalog_test::fusion("c1", fusion.url());
  catalog_test::save_connections(host, {conn});
  ShellBackend backend(app::mcp_services(host.app()));

  // Nothing loaded yet: an empty status, no tables.
  auto before = backend.metadata_status(conn);
  // Metadata that was never loaded is a successful answer with a count of zero, not an error.
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->tableCount, 0u);

  // These commands run through the host while the checks go through the backend. Both sit on the
  // same app, so the count the backend reports moves from 0 to 2.
  ASSERT_TRUE(host.call("ensure_pelloria_objects"));
  ASSERT_TRUE(host.call("load_metadata"));
  auto status = backend.metadata_status(conn);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->tableCount, 2u);
  // The lower-case text finds the upper-case name, so matching ignores case; AP_INVOICES_ALL does
  // not contain it.
  auto tables = backend.find_tables(conn, "po_", 10);
  ASSERT_TRUE(tables) << tables.error();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].name, "PO_HEADERS_ALL");
  auto columns = backend.table_columns(conn, "PO_HEADERS_ALL");
  ASSERT_TRUE(columns) << columns.error();
  ASSERT_EQ(columns->size(), 2u);
  // Sorting by name would put COMMENTS first; PO_HEADER_ID leads with column sequence 1.
  EXPECT_EQ((*columns)[0].name, "PO_HEADER_ID");

  // Forgets the requests made while loading, so the operations compared at the end are those of
  // the next call alone.
  fusion.clear_requests();
  auto envelope = report_service::soap_envelope(
      {"pub:getFolderContents", "", {{"pub:folderAbsolutePath", "/~user-c1/Pelloria", {}}}});
  auto answer = backend.report_service_request(conn, "getFolderContents", envelope);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->find("PelloriaReport.xdo"), std::string::npos) << *answer;
  EXPECT_EQ(fusion.operations(), std::vector<std::string>{"getFolderContents"});
}

// The page's query entry point, by the connection's kind: the report service, ORDS, or a refusal before any request.
TEST(ShellBackend, RunsAPageOnTheClientOfTheConnectionsKind) {
  bwfake::FakeReportService fusion;
  fusion.add_user("user-c1", "pw");
  // Three rows let a page start in the middle, with a row on either side of it.
  fusion.exec("create table emp(id number); insert into emp values (1), (2), (3);");
  bwfake::OrdsServer ords;
  ords.exec("create table emp (id NUMBER)");
  // A value absent from the other server's table, so the cell itself shows which server answered.
  ords.exec("insert into emp values (7)");
  bwtest::TestHost host;
  auto on_fusion = catalog_test::fusion("c1", fusion.url());
  catalog_test::save_connections(host, {on_fusion});
  ASSERT_TRUE(host.call("ensure_pelloria_objects"));
  // The added slash makes this a base URL that ends in one, and the request must still reach the
  // server.
  auto on_atp = catalog_test::atp("a1", "hr", ords.base_url() + "/");
  on_atp.username = "admin";
  on_atp.password = "secret";
  ShellBackend backend(app::mcp_services(host.app()));

  // One row per connection kind. An empty `first_cell` selects the refusal branch, and the two
  // counts are the requests each fake server must have seen for that case alone.
  struct Case {
    connections::Connection connection;
    std::string first_cell;  // empty: the page is refused with `error`
    std::string error;
    std::size_t report_requests, ords_requests;
  };
  const Case cases[] = {
      {on_fusion, "2", "", 1, 0},
      {on_atp, "7", "", 0, 1},
      {catalog_test::oic("o1"), "", "Integration Cloud connections don't run SQL", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection.kind.text());
    // Both logs are emptied on every pass; otherwise the setup and earlier cases would add to the
    // counts.
    fusion.clear_requests();
    ords.clear_requests();
    // With ids 1, 2, 3 in order, offset 1 gives "2", which proves the offset is applied. The ORDS
    // table has a single row, so it needs offset 0 to return "7".
    auto offset = c.connection.kind == connections::Kind::fusion ? 1 : 0;
    auto page = backend.run_page(c.connection, "select id from emp order by id", {}, offset, 1, 1);
    if (c.first_cell.empty()) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), c.error);
    } else {
      ASSERT_TRUE(page) << page.error();
      ASSERT_EQ(query::row_count(page->rows), 1u);
      auto cell = query::cell_text(page->rows, 0, 0);
      ASSERT_TRUE(cell);
      EXPECT_EQ(std::string(*cell), c.first_cell);
    }
    // Both servers are checked in every case, so a page that also touched the wrong one would
    // fail.
    EXPECT_EQ(fusion.requests().size(), c.report_requests);
    EXPECT_EQ(ords.requests().size(), c.ords_requests);
  }
}

TEST(ShellBackend, AutonomousDatabaseNeverGetsBinds) {
  bwfake::OrdsServer ords;
  auto conn = bwtest::atp_connection(ords.base_url());
  bwtest::TestHost host;
  ShellBackend backend(app::mcp_services(host.app()));

  // The `:x` has to arrive as plain statement text, and the padding shows that leading spaces are
  // trimmed before sending.
  auto result = backend.run_ords_sql(conn, "  select 1 as one from dual where :x is null  ");
  ASSERT_TRUE(result) << result.error();
  auto sent = ords.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/sql");
  // Only the beginning is compared, which leaves open what follows the statement in the body.
  EXPECT_TRUE(sent[0].body.starts_with("select 1 as one from dual where :x is null")) << sent[0].body;
}

TEST(ShellBackend, IntegrationCloudAnswersTheBodyBytes) {
  bwfake::OicServer oic;
  oic.put("integrations", {{"id", "ORDERS|01.00.0000"}, {"name", "Orders"}});
  connections::Connection conn;
  conn.id = "o1";
  conn.nickname = "oic";
  conn.kind = "oic";
  conn.baseUrl = oic.url();
  conn.username = "oic";
  conn.password = "pw";
  bwtest::TestHost host;
  ShellBackend backend(app::mcp_services(host.app()));

  oic_client::OicRequest request;
  request.path = "/ic/api/integration/v1/integrations";
  auto body = backend.oic_request(conn, request);
  ASSERT_TRUE(body) << body.error();
  // The result is the response text itself, so the test parses it to reach the stored integration.
  EXPECT_EQ(json::parse(*body)["items"][0]["name"], "Orders");

  // The same request is reused with only its path changed, to one that answers 404. That status
  // must surface as an error, not as a body.
  request.path = "/ic/api/integration/v1/nowhere";
  auto missing = backend.oic_request(conn, request);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("OIC call failed (404")) << missing.error();
}

TEST(ShellBackend, AnUndeliverableActivityRecordOnlyWritesALine) {
  // Declared first so that it is destroyed last, after the shell and backend that were given its
  // path.
  bwtest::TempDir dir;
  // This shell's emitter fails every time, with a fixed message that can be looked for in the
  // output.
  auto shell = std::make_shared<shell::HeadlessShell>(
      dir.path(), [](std::string_view, const json&) -> std::expected<void, std::string> { return std::unexpected("window gone"); });
  ShellBackend backend(app::mcp_services(app::setup(shell)));
  // Capturing has to begin before the emit, or the line would go to the real stderr.
  testing::internal::CaptureStderr();
  backend.emit_activity(json{{"phase", "started"}});
  // Exact equality: one line carrying the emitter's message, and nothing else on stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mcp] emit failed: window gone\n");
}

}  // namespace

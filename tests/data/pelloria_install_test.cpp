/*
 * Runs the `ensure_pelloria_objects` command through a test host against a fake report service and
 * checks its result, its log lines and the service operations it sends, in order. SetUp registers
 * a user and saves a connection that points at the fake, so state lives in two places: the catalog
 * in the fake and the connections in the host. A test shapes the catalog or queues an answer,
 * calls the command by name, then compares the JSON result or the error. The fake's request log
 * grows across calls, so it is cleared before a later call is judged on its own.
 */
#include <gtest/gtest.h>

#include "data/pelloria_objects.hpp"
#include "data_fixture.hpp"
#include "fakes/fake_report_service.hpp"

namespace {

using bwfake::FakeReportService;
using bwjson::json;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    fusion.add_user("Kim.Lowe", "secret");
    // "c1" becomes the active connection, which is what a call without a connectionId falls back
    // to.
    bwtest::save_connections(host, {bwtest::fusion_connection(fusion.url(), "Kim.Lowe")}, "c1");
  }
  // Members are destroyed in reverse order, so the fake service outlives the host that talks to
  // it.
  FakeReportService fusion;
  bwtest::TestHost host;
};

TEST_F(Install, EmptyCatalogUploadsDataModelThenReportAndSecondRunDoesNothing) {
  testing::internal::CaptureStderr();
  auto first = host.call("ensure_pelloria_objects");
  // Capture ends before the ASSERT below, because a failed ASSERT returns at once and would leave
  // stderr redirected.
  std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();
  using bwtest::literal;
  const std::string post =
      "[pelloria_objects] POST " + fusion.url() + "/xmlpserver/services/PublicReportWSSService op=";
  const std::string who = " connection=Fusion test auth_type=basic user=Kim.Lowe";
  // The expected lines are patterns: literal() covers fixed text, and \d+ stands where a length
  // may vary. The first listing answers 500 because the folder isn't there yet; the install takes
  // that fault as "doesn't exist" and goes on to upload.
  bwtest::expect_lines_in_order(
      diagnostics,
      {literal(R"([pelloria_objects] start (connection=Fusion test auth_type=basic username="Kim.Lowe" )"
               "folder=/~Kim.Lowe/Pelloria)"),
       literal(post + "getFolderContents" + who),
       R"(\[pelloria_objects\] response op=getFolderContents status=500 Internal Server Error body_len=\d+)",
       literal("[pelloria_objects] response body:"),
       literal(R"([pelloria_objects] extracted fault: Some("PublicReportService::executeGetFolderContents Failure: )"
               R"(Folder /~Kim.Lowe/Pelloria does not exist in the catalog"))"),
       literal("[pelloria_objects] DM existed=false at /~Kim.Lowe/Pelloria/PelloriaDM.xdm"),
       literal("[pelloria_objects] uploading DM (" + std::to_string(pelloria_objects::data_model_archive().size()) +
               " bytes) to /~Kim.Lowe/Pelloria/PelloriaDM.xdm"),
       literal(post + "uploadReportObject" + who),
       R"(\[pelloria_objects\] response op=uploadReportObject status=200 OK body_len=\d+)",
       literal("[pelloria_objects] uploadReportObject response has return field: true"),
       literal("[pelloria_objects] DM upload OK"),
       literal("[pelloria_objects] report existed=false at /~Kim.Lowe/Pelloria/PelloriaReport.xdo"),
       R"(\[pelloria_objects\] uploading report \(\d+ bytes, rewritten from )" +
           std::to_string(pelloria_objects::report_archive().size()) +
           literal(" bytes) to /~Kim.Lowe/Pelloria/PelloriaReport.xdo"),
       literal("[pelloria_objects] report upload OK")});
  EXPECT_EQ(first->dump(), R"({"folder":"/~Kim.Lowe/Pelloria","dm":{"existed":false,"created":true},)"
                           R"("report":{"existed":false,"created":true}})");
  // The folder is listed once per object. The second listing comes after the first upload, so the
  // report is checked against the catalog as that upload left it.
  EXPECT_EQ(fusion.operations(), (std::vector<std::string>{"getFolderContents", "uploadReportObject",
                                                           "getFolderContents", "uploadReportObject"}));
  auto dm = fusion.object("/~Kim.Lowe/Pelloria/PelloriaDM.xdm");
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->type, "xdmz");
  auto carried = pelloria_objects::data_model_archive();
  // The data model is stored byte for byte. The report is checked by type alone, since its owner
  // is rewritten before upload and its bytes differ from the carried ones.
  EXPECT_EQ(dm->bytes, std::string(reinterpret_cast<const char*>(carried.data()), carried.size()));
  auto report = fusion.object("/~Kim.Lowe/Pelloria/PelloriaReport.xdo");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->type, "xdoz");

  // The rewritten report finds the data model: a query runs.
  auto ran = host.call("execute_sql", {{"sql", "select 1 as ONE from dual"}, {"params", json::array()}});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ((*ran)["rows"].dump(), R"([{"ONE":"1"}])");

  // With the log cleared, the expectation below covers the second run alone: two listings and no
  // upload.
  fusion.clear_requests();
  auto second = host.call("ensure_pelloria_objects", {{"connectionId", "c1"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->dump(), R"({"folder":"/~Kim.Lowe/Pelloria","dm":{"existed":true,"created":false},)"
                            R"("report":{"existed":true,"created":false}})");
  EXPECT_EQ(fusion.operations(), (std::vector<std::string>{"getFolderContents", "getFolderContents"}));
}

TEST_F(Install, ExistingDataModelUploadsOnlyTheReport) {
  // Existence is decided by path and not by content, so foreign bytes at the data model's path
  // count as existing. The second object differs from PelloriaReport.xdo in letter case, so it
  // doesn't count and the report is still uploaded.
  fusion.put_object("/~Kim.Lowe/Pelloria/PelloriaDM.xdm", {"xdmz", "someone else's"});
  fusion.put_object("/~Kim.Lowe/Pelloria/pelloriareport.xdo", {"xdoz", "wrong case"});
  auto r = host.call("ensure_pelloria_objects");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["dm"].dump(), R"({"existed":true,"created":false})");
  EXPECT_EQ((*r)["report"].dump(), R"({"existed":false,"created":true})");
  EXPECT_EQ(fusion.object("/~Kim.Lowe/Pelloria/PelloriaDM.xdm")->bytes, "someone else's");  // never replaced
  EXPECT_EQ(fusion.operations(),
            (std::vector<std::string>{"getFolderContents", "getFolderContents", "uploadReportObject"}));
}

TEST_F(Install, Failures) {
  // A denied upload comes back as the permission message; the folder listing went through.
  fusion.deny_uploads(true);
  EXPECT_EQ(host.call("ensure_pelloria_objects").error(),
            "Permission denied: this account isn't allowed to create catalog objects here.");
  fusion.deny_uploads(false);

  // The queued answer goes to the first folder listing. Unlike the fault for a missing folder, a
  // plain 503 page stops the install and is quoted with its status.
  fusion.answer_next(FakeReportService::html(503, "busy"));
  EXPECT_EQ(host.call("ensure_pelloria_objects").error(), "SOAP call failed (503 Service Unavailable). Response:\nbusy");

  // A 200 status isn't enough: the body must parse as well, or the call ends with the name of the
  // operation that failed.
  fusion.answer_next(bwfake::Response::text(200, "not xml"));
  auto unparsable = host.call("ensure_pelloria_objects");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().get<std::string>().starts_with("Failed to parse getFolderContents response: "));

  // Cleared here so that the final check proves the three calls below fail before any request is
  // sent.
  fusion.clear_requests();
  // Three spaces count as no username, so the check can't be a plain test for an empty string.
  auto blank = bwtest::fusion_connection(fusion.url(), "   ");
  blank.id = "blank";
  bwtest::save_connections(host, {blank}, std::nullopt);
  EXPECT_EQ(host.call("ensure_pelloria_objects", {{"connectionId", "blank"}}).error(),
            "This connection has no username yet — log in with SSO first.");
  EXPECT_EQ(host.call("ensure_pelloria_objects").error(), "No active connection — set one up in Connections.");
  EXPECT_EQ(host.call("ensure_pelloria_objects", {{"connectionId", "nope"}}).error(), "Connection not found");
  EXPECT_TRUE(fusion.requests().empty());
}

}  // namespace

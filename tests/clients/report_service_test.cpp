/*
 * Holds the report service client to exact texts and to its behaviour on the wire. The text tests
 * call the helpers directly with tables of input and expected output: escaping, shortening,
 * endpoint building, envelopes and fault reading. The transport tests point a connection at a
 * local HTTP server, send a small body and compare the returned body or error message. The
 * authentication test also reads the server's request log, which is shared by its cases and so
 * must be cleared before each send; the status test starts a new server for each case instead.
 */
#include <gtest/gtest.h>

#include "clients/report_service.hpp"
#include "data/data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "fakes/http_server.hpp"

namespace {

namespace rs = report_service;
using bwfake::FakeReportService;

TEST(ReportServiceText, EscapeSnippetMissingFolderEndpoint) {
  // The apostrophe stays as it is, and an existing &lt; is escaped again to &amp;lt;. Text must
  // therefore go through xml_escape exactly once.
  EXPECT_EQ(rs::xml_escape(R"(a&b<c>d"e'f&lt;)"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;lt;");
  // Each é is two bytes in UTF-8, so the input has 10000 bytes and 5000 characters. The expected
  // 8000 bytes are 4000 characters: the limit counts characters and does not split one.
  std::string two_byte;
  for (int i = 0; i < 5000; ++i) two_byte += "é";
  EXPECT_EQ(rs::snippet(two_byte).size(), 8000u);
  EXPECT_EQ(rs::snippet(std::string(4000, 'a')).size(), 4000u);

  // Either wording, "does not exist" or "doesn't exist", marks a missing folder, and upper case is
  // accepted. A plain "Not found" does not count.
  const std::pair<const char*, bool> folder_cases[] = {
      {"Folder /~x DOES NOT EXIST", true}, {"it doesn't exist", true}, {"Not found", false}, {"", false}};
  for (auto [msg, want] : folder_cases) EXPECT_EQ(rs::is_missing_folder_fault(msg), want) << msg;

  // All trailing slashes go and a path such as /fa is kept. Blanks are not trimmed: in the last
  // case the final blank hides the slash before it, so that slash stays.
  const std::pair<const char*, const char*> endpoint_cases[] = {
      {"https://x.example.com", "https://x.example.com/xmlpserver/services/PublicReportWSSService"},
      {"https://x.example.com//", "https://x.example.com/xmlpserver/services/PublicReportWSSService"},
      {"https://x.example.com/fa/", "https://x.example.com/fa/xmlpserver/services/PublicReportWSSService"},
      {" https://x.example.com/ ", " https://x.example.com/ /xmlpserver/services/PublicReportWSSService"},
  };
  for (auto [base, want] : endpoint_cases) EXPECT_EQ(rs::endpoint(base), want);
}

TEST(ReportServiceText, EnvelopeText) {
  // An element is a name, its text and its children. The text goes into the envelope as given, so
  // the caller escapes it: /~a&b shows up once escaped as /~a&amp;b.
  const rs::SoapElement folder{"pub:getFolderContents", "", {{"pub:folderAbsolutePath", rs::xml_escape("/~a&b"), {}}}};
  // Covers nested children and an element with neither text nor children, which is written as an
  // opening and a closing tag on one line.
  const rs::SoapElement other{"v2:listItems", "", {{"v2:paging", "", {{"v2:size", "10", {}}, {"v2:token", "", {}}}}}};
  struct Case {
    std::string envelope;
    std::string want;
  };
  const Case cases[] = {
      {rs::soap_envelope(folder),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"\n"
       "               xmlns:pub=\"http://xmlns.oracle.com/oxp/service/PublicReportService\">\n"
       "  <soap:Header/>\n"
       "  <soap:Body>\n"
       "    <pub:getFolderContents>\n"
       "      <pub:folderAbsolutePath>/~a&amp;b</pub:folderAbsolutePath>\n"
       "    </pub:getFolderContents>\n"
       "  </soap:Body>\n"
       "</soap:Envelope>\n"},
      {rs::soap_envelope(other, {"v2", "urn:example:v2"}),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"\n"
       "               xmlns:v2=\"urn:example:v2\">\n"
       "  <soap:Header/>\n"
       "  <soap:Body>\n"
       "    <v2:listItems>\n"
       "      <v2:paging>\n"
       "        <v2:size>10</v2:size>\n"
       "        <v2:token></v2:token>\n"
       "      </v2:paging>\n"
       "    </v2:listItems>\n"
       "  </soap:Body>\n"
       "</soap:Envelope>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.envelope, c.want);
}

TEST(ReportServiceText, FaultReading) {
  struct Case {
    std::string body;
    std::optional<std::string> fault;
  };
  // Surrounding blanks are trimmed, and an empty Text child leaves the Reason's own text to be
  // used. "Security violation" is replaced by the permission message wherever it stands in the
  // fault, but only with that capital S. Broken markup and a document type declaration give no
  // fault at all, even when a faultstring follows.
  const Case cases[] = {
      {FakeReportService::fault(500, "No such folder").body, "No such folder"},
      {FakeReportService::fault(500, " Bad path ", FakeReportService::FaultStyle::soap11).body, "Bad path"},
      {FakeReportService::fault(500, "x: Security violation here").body,
       "Permission denied: this account isn't allowed to create catalog objects here."},
      {FakeReportService::fault(500, "security violation").body, "security violation"},
      {"<Reason>direct text<Text/></Reason>", "direct text"},
      {"<a><b/></a>", std::nullopt},
      {"<html><body>Not Found", std::nullopt},
      {"<!DOCTYPE x><faultstring>doc</faultstring>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rs::extract_report_service_fault(c.body), c.fault) << c.body;
}

TEST(ReportServiceTransport, AuthenticationAndHeaders) {
  bwfake::HttpServer server([](const bwfake::Request&) { return bwfake::Response::text(200, "<ok/>"); });
  struct Case {
    std::string auth_type;
    std::optional<std::string> token;
    std::string password;
    std::optional<std::string> authorization;  // expected header, nullopt: basic
  };
  // The auth type is matched exactly. With "sso" the token is used even though a password is
  // present, and an empty token still counts as one; only a missing token is refused, as checked
  // at the end.
  const Case cases[] = {
      {"basic", std::nullopt, "secret", std::nullopt},
      {"SSO", "tok", "", std::nullopt},  // not "sso": basic, with the empty password
      {"sso", "tok", "secret", "Bearer tok"},
      {"sso", "", "secret", "Bearer"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    // The added slash checks that the base address and the service path join without a double
    // slash, as the logged path shows.
    auto conn = bwtest::fusion_connection(server.url() + "/", "kim", c.password);
    conn.authType = c.auth_type;
    conn.ssoToken = c.token;
    auto answer = rs::send_report_service_request(conn, "getFolderContents", "<e/>");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "<ok/>");
    auto log = server.requests();
    // Exactly one request per send, so no probe or retry went out; this also has to hold before
    // log[0] is read.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/xmlpserver/services/PublicReportWSSService");
    EXPECT_EQ(log[0].header("Content-Type"), "application/soap+xml; charset=utf-8");
    EXPECT_EQ(log[0].header("SOAPAction"), std::nullopt);
    EXPECT_EQ(log[0].body, "<e/>");
    // A trailing blank of a header value is optional white space on the wire: "Bearer " arrives as "Bearer".
    if (c.authorization) EXPECT_EQ(log[0].header("Authorization"), c.authorization);
    else EXPECT_EQ(log[0].basic_auth(), (std::pair<std::string, std::string>{"kim", c.password}));
  }

  auto conn = bwtest::fusion_connection(server.url());
  conn.authType = "sso";
  server.clear_requests();
  EXPECT_EQ(rs::send_report_service_request(conn, "getFolderContents", "<e/>").error(),
            "This connection uses SSO but hasn't logged in yet.");
  // The refusal must come before anything is sent, so the server has seen no request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ReportServiceTransport, StatusClasses) {
  // 5013 bytes of plain ASCII, long enough that the error message may carry only the first 4000.
  std::string big_page = "<html>" + std::string(5000, 'p') + "</html>";
  // Labels a plain body as gzip so that it cannot be decoded. The redirect case using it shows
  // that status and location are reported without needing the body.
  auto unreadable = [](bwfake::Response r) {  // a body that claims a compression it lacks
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  };
  struct Case {
    bwfake::Response answer;
    std::optional<std::string> ok;
    // Empty means the call must succeed and return the body unchanged.
    std::string error;
  };
  // A fault sent with status 200 is still a success here, since only the status decides. With an
  // error status, a readable fault replaces the whole message, while other bodies are quoted after
  // the status line. Code 399 has no standard reason phrase and shows the placeholder.
  const Case cases[] = {
      {FakeReportService::fault(200, "still fine"), std::nullopt, ""},
      {FakeReportService::redirect(302, "https://idp.example.com/login"), std::nullopt,
       "Server redirected (302 Found) instead of answering — location: Some(\"https://idp.example.com/login\")"},
      {FakeReportService::redirect(302, std::nullopt), std::nullopt,
       "Server redirected (302 Found) instead of answering — location: None"},
      {FakeReportService::redirect(399, std::nullopt), std::nullopt,
       "Server redirected (399 <unknown status code>) instead of answering — location: None"},
      {unreadable(FakeReportService::redirect(303, "/analytics")), std::nullopt,
       "Server redirected (303 See Other) instead of answering — location: Some(\"/analytics\")"},
      {FakeReportService::html(404, big_page), std::nullopt,
       "SOAP call failed (404 Not Found). Response:\n" + big_page.substr(0, 4000)},
      {FakeReportService::html(401, "<html>401</html>"), std::nullopt,
       "SOAP call failed (401 Unauthorized). Response:\n<html>401</html>"},
      {FakeReportService::html(403, ""), std::nullopt, "SOAP call failed (403 Forbidden). Response:\n"},
      {FakeReportService::fault(500, "No such folder"), std::nullopt, "No such folder"},
      {FakeReportService::fault(500, "Bad path", FakeReportService::FaultStyle::soap11), std::nullopt, "Bad path"},
      {FakeReportService::fault(500, "Security violation"), std::nullopt,
       "Permission denied: this account isn't allowed to create catalog objects here."},
  };
  for (const auto& c : cases) {
    // The handler refers to the current case, and the server is destroyed at the end of the same
    // iteration, so the reference stays valid while it runs.
    bwfake::HttpServer server([&](const bwfake::Request&) { return c.answer; });
    auto answer = rs::send_report_service_request(bwtest::fusion_connection(server.url()), "op", "<e/>");
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, c.answer.body);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
  }

  // Nothing listening.
  std::string dead_url;
  { bwfake::HttpServer gone([](const bwfake::Request&) { return bwfake::Response{}; }); dead_url = gone.url(); }
  // The address belonged to a server destroyed at the end of its block. Only the start of the
  // message is compared below, leaving the rest of the connection error open.
  auto refused = rs::send_report_service_request(bwtest::fusion_connection(dead_url), "op", "<e/>");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request failed: ")) << refused.error();
}

}  // namespace

#include <algorithm>

#include <gtest/gtest.h>
#include <zip.h>

#include "data/pelloria_objects.hpp"
#include "data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "fakes/http_server.hpp"

namespace {

namespace po = pelloria_objects;
using bwfake::FakeReportService;

TEST(ReportServiceText, EscapeSnippetMissingFolderEndpoint) {
  EXPECT_EQ(po::xml_escape(R"(a&b<c>d"e'f&lt;)"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;lt;");
  std::string two_byte;
  for (int i = 0; i < 5000; ++i) two_byte += "é";
  EXPECT_EQ(po::snippet(two_byte).size(), 8000u);
  EXPECT_EQ(po::snippet(std::string(4000, 'a')).size(), 4000u);

  const std::pair<const char*, bool> folder_cases[] = {
      {"Folder /~x DOES NOT EXIST", true}, {"it doesn't exist", true}, {"Not found", false}, {"", false}};
  for (auto [msg, want] : folder_cases) EXPECT_EQ(po::is_missing_folder_fault(msg), want) << msg;

  const std::pair<const char*, const char*> endpoint_cases[] = {
      {"https://x.example.com", "https://x.example.com/xmlpserver/services/PublicReportWSSService"},
      {"https://x.example.com//", "https://x.example.com/xmlpserver/services/PublicReportWSSService"},
      {"https://x.example.com/fa/", "https://x.example.com/fa/xmlpserver/services/PublicReportWSSService"},
      {" https://x.example.com/ ", " https://x.example.com/ /xmlpserver/services/PublicReportWSSService"},
  };
  for (auto [base, want] : endpoint_cases) EXPECT_EQ(po::endpoint(base), want);
}

TEST(ReportServiceText, FaultReading) {
  struct Case {
    std::string body;
    std::optional<std::string> fault;
  };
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
  for (const auto& c : cases) EXPECT_EQ(po::extract_report_service_fault(c.body), c.fault) << c.body;
}

TEST(ReportServiceTransport, AuthenticationAndHeaders) {
  bwfake::HttpServer server([](const bwfake::Request&) { return bwfake::Response::text(200, "<ok/>"); });
  struct Case {
    std::string auth_type;
    std::optional<std::string> token;
    std::string password;
    std::optional<std::string> authorization;  // expected header, nullopt: basic
  };
  const Case cases[] = {
      {"basic", std::nullopt, "secret", std::nullopt},
      {"SSO", "tok", "", std::nullopt},  // not "sso": basic, with the empty password
      {"sso", "tok", "secret", "Bearer tok"},
      {"sso", "", "secret", "Bearer"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto conn = bwtest::fusion_connection(server.url() + "/", "kim", c.password);
    conn.authType = c.auth_type;
    conn.ssoToken = c.token;
    auto answer = po::send_report_service_request(conn, "getFolderContents", "<e/>");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "<ok/>");
    auto log = server.requests();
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
  EXPECT_EQ(po::send_report_service_request(conn, "getFolderContents", "<e/>").error(),
            "This connection uses SSO but hasn't logged in yet.");
  EXPECT_TRUE(server.requests().empty());
}

TEST(ReportServiceTransport, StatusClasses) {
  std::string big_page = "<html>" + std::string(5000, 'p') + "</html>";
  auto unreadable = [](bwfake::Response r) {  // a body that claims a compression it lacks
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  };
  struct Case {
    bwfake::Response answer;
    std::optional<std::string> ok;
    std::string error;
  };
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
    bwfake::HttpServer server([&](const bwfake::Request&) { return c.answer; });
    auto answer = po::send_report_service_request(bwtest::fusion_connection(server.url()), "op", "<e/>");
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
  auto refused = po::send_report_service_request(bwtest::fusion_connection(dead_url), "op", "<e/>");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request failed: ")) << refused.error();
}

// ---- the report archive ----

std::vector<std::pair<std::string, std::string>> entries(std::span<const unsigned char> archive) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, data);
  }
  zip_discard(za);
  return out;
}

std::vector<unsigned char> make_zip(const std::vector<std::pair<std::string, std::string>>& files,
                                    zip_int32_t method = ZIP_CM_DEFLATE) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : files) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    auto idx = zip_file_add(za, name.c_str(), s, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0);
  }
  zip_close(za);
  zip_stat_t st;
  zip_source_stat(src, &st);
  zip_source_open(src);
  std::vector<unsigned char> out(st.size);
  zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

std::string entry(const std::vector<std::pair<std::string, std::string>>& list, const std::string& name) {
  for (const auto& [n, d] : list)
    if (n == name) return d;
  ADD_FAILURE() << "no entry " << name;
  return {};
}

TEST(ReportArchives, CarriedObjectsHaveTheirEntries) {
  auto dm = entries(po::data_model_archive());
  ASSERT_EQ(dm.size(), 2u);
  EXPECT_EQ(dm[0].first, "_datamodel.xdm");
  EXPECT_EQ(dm[1].first, "~metadata.meta");
  auto report = entries(po::report_archive());
  std::vector<std::string> names;
  for (const auto& e : report) names.push_back(e.first);
  EXPECT_EQ(names, (std::vector<std::string>{"_report.xdo", "blank_en_US.xpt", "blank.xpt.png", "xdo.cfg",
                                             "~metadata.meta"}));
  EXPECT_TRUE(entry(report, "blank.xpt.png").starts_with("\x89PNG"));
  auto layout = entries({reinterpret_cast<const unsigned char*>(entry(report, "blank_en_US.xpt").data()),
                         entry(report, "blank_en_US.xpt").size()});
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[2], (std::pair<std::string, std::string>{"version.txt", "2.2.3"}));
}

TEST(ReportArchives, OwnerRewrite) {
  struct Case {
    std::string user;
    std::string url;   // dataModel url expected in _report.xdo
    std::string path;  // percent-encoded path expected in ~metadata.meta
  };
  const Case cases[] = {
      {"Kim.Lowe", "/~Kim.Lowe/Pelloria/PelloriaDM.xdm", "%2F%7EKim.Lowe%2FPelloria%2FPelloriaReport.xdo"},
      {"a&b\"c", "/~a&amp;b&quot;c/Pelloria/PelloriaDM.xdm", "%2F%7Ea%26b%22c%2FPelloria%2FPelloriaReport.xdo"},
      {"kim@example.com", "/~kim@example.com/Pelloria/PelloriaDM.xdm",
       "%2F%7Ekim%40example.com%2FPelloria%2FPelloriaReport.xdo"},
  };
  auto carried = entries(po::report_archive());
  for (const auto& c : cases) {
    auto rewritten = po::rewrite_report_owner(po::report_archive(), c.user);
    ASSERT_TRUE(rewritten) << rewritten.error();
    auto out = entries(*rewritten);
    ASSERT_EQ(out.size(), carried.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].first, carried[i].first);
    EXPECT_NE(entry(out, "_report.xdo").find("<dataModel url=\"" + c.url + "\"/>"), std::string::npos)
        << entry(out, "_report.xdo");
    EXPECT_NE(entry(out, "~metadata.meta").find("<![CDATA[" + c.path + "]]>"), std::string::npos);
    for (const char* same : {"blank_en_US.xpt", "blank.xpt.png", "xdo.cfg"})
      EXPECT_EQ(entry(out, same), entry(carried, same)) << same;
  }
}

TEST(ReportArchives, RewriteRemovesAccessElementsAndAttributes) {
  auto archive = make_zip(
      {{"_REPORT.XDO",
        "<report><dataModel  url=\"/~Old.Owner/pelloria/PelloriaDM.xdm\"/><Permission a=\"1\">x\n</permission>"
        "<owner>old.owner</owner><item accessMask=\"7\" keep=\"1\" SecurityMask = \"2\">OLD.OWNER</item></report>"},
       {"bin", std::string("\xff\xfe old.owner", 12)}});
  auto rewritten = po::rewrite_report_owner(archive, "new.user");
  ASSERT_TRUE(rewritten) << rewritten.error();
  auto out = entries(*rewritten);
  EXPECT_EQ(entry(out, "_REPORT.XDO"),
            "<report><dataModel  url=\"/~new.user/pelloria/PelloriaDM.xdm\"/><item keep=\"1\">new.user</item></report>");
  EXPECT_EQ(entry(out, "bin"), std::string("\xff\xfe old.owner", 12));  // not text: unchanged

  const std::string no_owner =
      "Could not find the template owner's dataModel reference in _report.xdo — template format may have changed.";
  EXPECT_EQ(po::rewrite_report_owner(make_zip({{"_report.xdo", "<dataModel url=\"/~u/Other/DM.xdm\"/>"}}), "x").error(),
            no_owner);
  EXPECT_EQ(po::rewrite_report_owner(make_zip({{"other.xdo", "<dataModel url=\"/~u/Pelloria/x\"/>"}}), "x").error(),
            no_owner);
  // _report.xdo opens but its bytes no longer match their checksum: reading it fails.
  const std::string xdo = "<dataModel url=\"/~u/Pelloria/PelloriaDM.xdm\"/>";
  auto damaged = make_zip({{"_report.xdo", xdo}}, ZIP_CM_STORE);
  auto at = std::search(damaged.begin(), damaged.end(), xdo.begin(), xdo.end());
  ASSERT_NE(at, damaged.end());
  *(at + 3) = 'X';
  auto unreadable = po::rewrite_report_owner(damaged, "x");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Failed to read _report.xdo: ")) << unreadable.error();

  std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'z', 'i', 'p'};
  auto bad = po::rewrite_report_owner(junk, "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read report template zip: ")) << bad.error();
}

}  // namespace

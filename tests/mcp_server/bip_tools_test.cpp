// The BI Publisher catalog tools end to end: the window's commands start the server, whose tools reach the fake
// report service through the program's own backend and saved connections, and read and write real local files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "data/data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "mcp_fixture.hpp"
#include "mcp_server/tools/bip_tools.hpp"
#include "support/file_access.hpp"
#include "support/host_process.hpp"
#include "support/test_host.hpp"

namespace {

using namespace mcptest;
using bwfake::FakeReportService;
namespace fs = std::filesystem;

// One entry for make_zip. The defaults let a test list a name and content alone and set flags by
// position: {"a.txt", "hello checksum", false, false, true} turns on stored and nothing else. A
// name ending in "/" becomes a directory entry and its content is not used.
struct ZipEntry {
  std::string name;
  std::string content;
  bool cp437 = false;       // the name's bytes are stored without the UTF-8 flag
  bool encrypted = false;
  bool stored = false;      // no compression
};

// A zip archive built by libzip in a temporary file.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  // The archive goes through a real file because libzip opens it by path here; its bytes are read
  // back before the directory object goes out of scope.
  bwtest::TempDir dir;
  auto path = (dir / "a.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  if (!za) return {};
  for (const auto& e : entries) {
    // The last argument, 0, leaves the buffer with the caller, and libzip reads it when the
    // archive is closed. The loop therefore takes entries by reference; a copy made per round
    // would be gone by the time of zip_close.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    zip_int64_t index = e.name.ends_with("/")
                            ? zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8)
                            : zip_file_add(za, e.name.c_str(), src, e.cp437 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8);
    // zip_dir_add takes no source, so the one made above is freed here. A source that zip_file_add
    // accepted belongs to the archive, and freeing it too would release it twice.
    if (e.name.ends_with("/")) zip_source_free(src);
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    auto at = static_cast<zip_uint64_t>(index);
    // Stored bytes appear in the archive as they are, so a test can search for the content and
    // alter it in place. Deflated content could not be found that way.
    if (e.stored) zip_set_file_compression(za, at, ZIP_CM_STORE, 0);
    if (e.encrypted) {
      EXPECT_EQ(zip_file_set_encryption(za, at, ZIP_EM_AES_256, "pw"), 0) << zip_strerror(za);
    }
  }
  // libzip writes the archive on close, so the file must not be read before this.
  EXPECT_EQ(zip_close(za), 0);
  return bwtest::read_file(path);
}

// Builds a saved connection that has exactly one of the two roles: bip true sets mcpBip and clears
// mcpData, false does the reverse. The fixed "secret" matches the account that the fixture
// registers with the fake service.
connections::Connection bip_connection(std::string id, std::string nickname, std::string url, std::string user,
                                       bool bip = true) {
  auto c = bwtest::fusion_connection(url, user, "secret");
  c.id = std::move(id);
  c.nickname = std::move(nickname);
  c.mcpBip = bip;
  c.mcpData = !bip;
  return c;
}

// The keys come in the order the JSON object iterates them, which is alphabetical, so expected
// lists must be written in that order too.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Requests are compared byte for byte against head + body + tail, so the line breaks, the
// indentation and the four spaces that end this string are part of the expectation. The body
// follows on that same last line.
const std::string kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"\n"
    "               xmlns:pub=\"http://xmlns.oracle.com/oxp/service/PublicReportService\">\n"
    "  <soap:Header/>\n"
    "  <soap:Body>\n"
    "    ";
const std::string kEnvelopeTail = "\n  </soap:Body>\n</soap:Envelope>";

// Runs a fresh fake service, host and MCP server for each test, since GoogleTest builds a new
// fixture object every time. The members are destroyed in reverse order, so the service, declared
// first, outlives the host that sends requests to it.
class BipThroughMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the account and catalog objects are put in place, then the connections
    // that point at the service are saved, and after that the server is started on them.
    fusion.add_user("kim.lowe", "secret");
    report = make_zip({{"_report.xdo", "<report/>"}, {"layout.rtf", "{\\rtf1}"}, {"logo.png", "\x89PNG"}});
    fusion.put_object("/Custom/Financials/GL Balances.xdo", {"xdoz", report});
    fusion.put_object("/~kim.lowe/Sandbox/Probe.xdm", {"xdmz", make_zip({{"_datamodel.xdm", "<dataModel/>"}})});
    // DEV1 is the ordinary case. "No User" has an empty username, so it has no personal folder to
    // write to, and "Data Only" lacks the BI Publisher role. Tests name these connections to
    // provoke those two refusals.
    bwtest::save_connections(host,
                             {bip_connection("b1", "DEV1", fusion.url(), "kim.lowe"),
                              bip_connection("b2", "No User", fusion.url(), ""),
                              bip_connection("b3", "Data Only", fusion.url(), "kim.lowe", false)},
                             "b1");
    ASSERT_NO_FATAL_FAILURE(mcptest::start_program_server(host, port, token));
    // Every connection is reported as connected, so that refusals of the second and third come
    // from the missing username or role and not from their status.
    for (const char* id : {"b1", "b2", "b3"})
      ASSERT_TRUE(host.call("report_connection_status", {{"connectionId", id}, {"status", "connected"}}));
    // Drops whatever the setup sent, so that a test expecting one request, or none, counts its own
    // calls alone.
    fusion.clear_requests();
  }
  // GoogleTest calls this before the fixture's destructor, so the server is switched off while the
  // host and the fake service still exist.
  void TearDown() override { host.call("mcp_set_enabled", {{"enabled", false}}); }

  // Returns the tool's answer and whether it is an error. An error answer carries `error` and
  // `message`, and for some refusals a `hint`.
  std::pair<json, bool> call(const std::string& name, const json& args) { return call_tool(port, token, name, args); }

  // A call that reaches the service adds two records, an opening and a closing one with the same
  // id. A call refused by the checks on writes adds none.
  std::vector<json> activity() { return mcptest::activity_records(host); }

  FakeReportService fusion;
  bwtest::TestHost host;
  bwtest::TempDir files;
  std::uint16_t port = free_port();
  std::string token;
  std::string report;
};

// Pins the position and the text of the definitions. The eight records at indexes 0 to 7 end with
// delete_connection, so the five catalog tools take 8 to 12 and the list holds at least 13.
TEST(BipDefinitions, FiveRecordsFollowTheDataTools) {
  auto all = tools::definitions();
  const char* names[] = {"bip_list_folder", "bip_download", "bip_run_report", "bip_upload", "bip_delete"};
  ASSERT_GE(all.size(), 13u);
  EXPECT_EQ(all[7].name, "delete_connection");
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(all[8 + i].name, names[i]);
  auto defs = tools::definitions_of(bip::table());
  // The whole schema is compared as text, so a changed description or key fails here. Neither
  // content_base64 nor local_path is required, because either one will do; the tool itself refuses
  // a call that gives no usable object.
  EXPECT_EQ(defs[3].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"connection":{"type":"string"},"content_base64":)"
            R"({"description":"The zip, base64-encoded.","type":"string"},"local_path":{"description":"Or: a local )"
            R"(.xdoz/.xdmz file to read.","type":"string"},"object_type":{"enum":["xdoz","xdmz"],"type":"string"},)"
            R"("path":{"description":"Target absolute catalog path ending in .xdo (report) or .xdm (data model).",)"
            R"("type":"string"}},"required":["connection","path","object_type"],"type":"object"})");
  // The schema offers strings, lists of strings and null. The tool takes more than that: the
  // envelope test below passes a number inside a list and a bare true, and both are sent as text.
  EXPECT_EQ(defs[2].input_schema["properties"]["parameters"]["additionalProperties"].dump(),
            R"({"anyOf":[{"type":"string"},{"items":{"type":"string"},"type":"array"},{"type":"null"}]})");
  EXPECT_EQ(defs[2].example.dump(),
            R"({"connection":"DEV1","output_format":"csv","parameters":{"P_PERIOD":"Aug-26"},)"
            R"("report":"/Custom/Financials/GL Balances.xdo"})");
  // The first tool explains what `connection` means; the four after it carry the bare type.
  EXPECT_TRUE(defs[0].input_schema["properties"]["connection"].contains("description"));
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_EQ(defs[i].input_schema["properties"]["connection"].dump(), R"({"type":"string"})");
}

TEST_F(BipThroughMcp, EachRequestIsItsOneLineEnvelopeWithEveryValueEscaped) {
  // The folder name holds an ampersand and both kinds of quote, so the listing succeeds only if
  // the escaped name decodes to exactly this one.
  fusion.add_folder("/Custom/R&D \"x\" 'y'");
  fusion.set_report_output("/Custom/a<b>.xdo", "x");
  // body is what must stand between the envelope's head and tail. summary is what the activity
  // record shows in its `sql` field: the plain path without XML escaping, and for a report run the
  // format after it in brackets.
  struct Case {
    const char* tool;
    json args;
    std::string body;
    std::string summary;
  };
  // The folder, the format and the object type are given with stray spaces or capitals and must be
  // sent cleaned: " CSV<x> " becomes csv&lt;x&gt; and " XDMZ " becomes xdmz. Double quotes are
  // escaped and single quotes stay. Parameters go out in key order, so P_<C> comes before P_A
  // because "<" sorts before "A". A null parameter yields an empty values element.
  const Case cases[] = {
      {"bip_list_folder", {{"connection", "DEV1"}, {"folder", "  /Custom/R&D \"x\" 'y' "}},
       "<pub:getFolderContents><pub:folderAbsolutePath>/Custom/R&amp;D &quot;x&quot; 'y'</pub:folderAbsolutePath>"
       "</pub:getFolderContents>",
       "/Custom/R&D \"x\" 'y'"},
      {"bip_download", {{"connection", "DEV1"}, {"path", "/Custom/Financials/GL Balances.xdo"}},
       "<pub:downloadReportObject><pub:reportAbsolutePath>/Custom/Financials/GL Balances.xdo</pub:reportAbsolutePath>"
       "</pub:downloadReportObject>",
       "/Custom/Financials/GL Balances.xdo"},
      {"bip_run_report",
       {{"connection", "DEV1"},
        {"report", "/Custom/a<b>.xdo"},
        {"output_format", " CSV<x> "},
        {"parameters", {{"P_B", {"x&y", 2}}, {"P_A", nullptr}, {"P_<C>", true}}}},
       "<pub:runReport><pub:reportRequest><pub:attributeFormat>csv&lt;x&gt;</pub:attributeFormat>"
       "<pub:flattenXML>false</pub:flattenXML><pub:parameterNameValues>"
       "<pub:item><pub:name>P_&lt;C&gt;</pub:name><pub:values><pub:item>true</pub:item></pub:values></pub:item>"
       "<pub:item><pub:name>P_A</pub:name><pub:values></pub:values></pub:item>"
       "<pub:item><pub:name>P_B</pub:name><pub:values><pub:item>x&amp;y</pub:item><pub:item>2</pub:item>"
       "</pub:values></pub:item></pub:parameterNameValues><pub:reportAbsolutePath>/Custom/a&lt;b&gt;.xdo"
       "</pub:reportAbsolutePath><pub:sizeOfDataChunkDownload>-1</pub:sizeOfDataChunkDownload></pub:reportRequest>"
       "</pub:runReport>",
       "/Custom/a<b>.xdo (csv<x>)"},
      {"bip_upload",
       {{"connection", "DEV1"},
        {"path", "/~kim.lowe/Sandbox/New & \"odd\".xdm"},
        {"object_type", " XDMZ "},
        {"content_base64", "UEs="}},
       "<pub:uploadReportObject><pub:reportObjectAbsolutePathURL>/~kim.lowe/Sandbox/New &amp; &quot;odd&quot;.xdm"
       "</pub:reportObjectAbsolutePathURL><pub:objectType>xdmz</pub:objectType><pub:objectZippedData>UEs="
       "</pub:objectZippedData></pub:uploadReportObject>",
       "/~kim.lowe/Sandbox/New & \"odd\".xdm"},
      {"bip_delete", {{"connection", "DEV1"}, {"path", "/~kim.lowe/Sandbox/Probe.xdm"}},
       "<pub:deleteReport><pub:reportAbsolutePath>/~kim.lowe/Sandbox/Probe.xdm</pub:reportAbsolutePath>"
       "</pub:deleteReport>",
       "/~kim.lowe/Sandbox/Probe.xdm"},
  };
  for (const auto& c : cases) {
    // Records pile up across the cases, while requests are cleared after each one. The count taken
    // here makes records[before] the opening record of this call and records[before + 1] its
    // closing one.
    auto before = activity().size();
    call(c.tool, c.args);
    auto requests = fusion.requests();
    // Exactly one request per call: the tool makes no preparatory call to the service. This is an
    // assertion because the next line indexes the list.
    ASSERT_EQ(requests.size(), 1u) << c.tool;
    EXPECT_EQ(requests[0].body, kEnvelopeHead + c.body + kEnvelopeTail) << c.tool;
    fusion.clear_requests();
    auto records = activity();
    ASSERT_EQ(records.size(), before + 2) << c.tool;
    EXPECT_EQ(records[before]["sql"], c.summary) << c.tool;
    EXPECT_EQ(records[before]["tool"], c.tool);
    const auto& closing = records[before + 1];
    EXPECT_EQ(closing["id"], records[before]["id"]);
    // No row count on these records; an error only when the request failed (the odd upload is refused).
    std::vector<std::string> keys = {"at", "connection", "durationMs", "id", "phase", "tool"};
    // Position 3 lies between durationMs and id, which keeps the expected list in the alphabetical
    // order that keys_of returns.
    if (closing["phase"] == "failed") keys.insert(keys.begin() + 3, "error");
    EXPECT_EQ(keys_of(closing), keys) << c.tool;
    EXPECT_EQ(closing["phase"], std::string(c.tool) == "bip_upload" ? "failed" : "finished") << c.tool;
  }
  // This is the service's decoded view of the one report run. The escaped ampersand is back as
  // "x&y" and the number 2 has arrived as the string "2", which shows that the envelope also
  // parses to the intended values.
  auto runs = fusion.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].values["P_B"], (std::vector<std::string>{"x&y", "2"}));
  EXPECT_EQ(runs[0].values["P_A"], std::vector<std::string>{});
}

TEST_F(BipThroughMcp, ListsNestedFoldersAndRefusesBadArgumentsBeforeAnyRequest) {
  // The connection is named "dev1" but saved as "DEV1". It is found regardless of case, and the
  // answer carries the saved spelling.
  auto [listed, failed] = call("bip_list_folder", {{"connection", "dev1"}, {"folder", "/Custom"}});
  ASSERT_FALSE(failed) << listed.dump();
  EXPECT_EQ(listed.dump(),
            R"({"connection":"DEV1","folder":"/Custom","items":[{"display_name":"Financials","last_modified":"",)"
            R"("name":"Financials","owner":"","path":"/Custom/Financials","type":"Folder"}]})");
  auto [inner, inner_failed] = call("bip_list_folder", {{"connection", "DEV1"}, {"folder", "/Custom/Financials"}});
  ASSERT_FALSE(inner_failed);
  // Financials was never added as a folder; it exists because the setup put a report beneath it.
  EXPECT_EQ(inner["items"][0]["name"], "GL Balances.xdo");
  EXPECT_EQ(inner["items"][0]["type"], "Report");
  // The two listings above did reach the service. Clearing them lets the check at the end prove
  // that the refused calls sent nothing.
  fusion.clear_requests();

  struct Case {
    const char* tool;
    json args;
    const char* code;
    std::string message;
  };
  // Several cases sit right next to an accepted input. Leaving out `parameters` is fine but null
  // is refused; a bare true is accepted but not inside a list; "UEs=" decodes but "UEs" without
  // its padding does not. A null content_base64 is refused even though local_path is present, so
  // the tool does not fall back to the file.
  const Case cases[] = {
      {"bip_list_folder", {{"folder", "/x"}}, "invalid_arguments", "`connection` is required"},
      {"bip_list_folder", {{"connection", "Data Only"}, {"folder", "/x"}}, "role_not_enabled",
       "connection \"Data Only\" is not exposed for bip"},
      {"bip_list_folder", {{"connection", "DEV1"}, {"folder", "Custom"}}, "invalid_arguments",
       "`folder` must be an absolute catalog path starting with `/`"},
      {"bip_run_report", {{"connection", "DEV1"}, {"report", "/r.xdo"}, {"output_format", " "}}, "invalid_arguments",
       "`output_format` must be a string such as xml, csv, xlsx, pdf"},
      {"bip_run_report", {{"connection", "DEV1"}, {"report", "/r.xdo"}, {"parameters", nullptr}},
       "invalid_arguments", "`parameters` must be an object of name → value"},
      {"bip_run_report", {{"connection", "DEV1"}, {"report", "/r.xdo"}, {"parameters", {{"P_PERIOD", {true}}}}},
       "invalid_arguments", "parameter `P_PERIOD` has a non-scalar value: true"},
      {"bip_run_report",
       {{"connection", "DEV1"}, {"report", "/r.xdo"}, {"parameters", {{"P_PERIOD", {{"a", 1}}}}}},
       "invalid_arguments", "parameter `P_PERIOD` has an unsupported value: {\"a\":1}"},
      {"bip_upload", {{"connection", "DEV1"}, {"path", "/~kim.lowe/x.xdm"}, {"object_type", "zip"}},
       "invalid_arguments", "`object_type` must be `xdoz` (report) or `xdmz` (data model)"},
      {"bip_upload",
       {{"connection", "DEV1"}, {"path", "/~kim.lowe/x.xdm"}, {"object_type", "xdmz"}, {"content_base64", nullptr},
        {"local_path", "/etc/hostname"}},
       "invalid_arguments", "give the object as `content_base64` or `local_path`"},
      {"bip_upload",
       {{"connection", "DEV1"}, {"path", "/~kim.lowe/x.xdm"}, {"object_type", "xdmz"}, {"content_base64", "PK!"}},
       "invalid_arguments", "`content_base64` is not valid base64"},
      {"bip_upload",
       {{"connection", "DEV1"}, {"path", "/~kim.lowe/x.xdm"}, {"object_type", "xdmz"}, {"content_base64", "UEs"}},
       "invalid_arguments", "`content_base64` is not valid base64"},
      {"bip_upload",
       {{"connection", "DEV1"}, {"path", "/~kim.lowe/x.xdm"}, {"object_type", "xdmz"}, {"content_base64", "UA=="}},
       "invalid_arguments", "the content is not a zip; reports upload as .xdoz and data models as .xdmz archives"},
  };
  for (const auto& c : cases) {
    auto [answer, answer_failed] = call(c.tool, c.args);
    EXPECT_TRUE(answer_failed) << c.args.dump();
    EXPECT_EQ(answer["error"], c.code) << c.args.dump();
    EXPECT_EQ(answer["message"], c.message) << c.args.dump();
  }
  // Not one of the cases reached the service, so each check runs before the request is built and
  // sent.
  EXPECT_TRUE(fusion.requests().empty());
}

TEST_F(BipThroughMcp, WritesStayInsideThePersonalFolder) {
  const std::string outside_hint = "reads and report runs work anywhere; to change other folders the user does it in "
                                   "BI Publisher";
  // An empty message stands for the refusal that quotes the path itself, which the loop builds for
  // each case. hint is true where the answer must also tell the user how to change other folders.
  struct Case {
    std::string path;
    std::string message;  // empty: the plain-path refusal
    bool hint = false;
  };
  const std::string outside = "writes through this server are limited to /~kim.lowe/…; ";
  // The personal folder must match in case and end at a slash, so /~KIM.LOWE and /~kim.lowe.evil
  // are both outside it. A percent sign is refused outright, so no encoded form of ".." needs
  // decoding. A trailing slash counts as an empty last segment. The program's own objects are
  // recognised at any depth shown here, with the ending in capitals too.
  const Case cases[] = {
      {"/Custom/x.xdm", outside + "\"/Custom/x.xdm\" is outside it", true},
      {"/~KIM.LOWE/x.xdm", outside + "\"/~KIM.LOWE/x.xdm\" is outside it", true},
      {"/~kim.lowe.evil/x.xdm", outside + "\"/~kim.lowe.evil/x.xdm\" is outside it", true},
      {"/~kim.lowe/../Custom/x.xdm", ""},
      {"/~kim.lowe/%2e%2e/Custom/x.xdm", ""},
      {"/~kim.lowe/%2E%2E%2FCustom/x.xdm", ""},
      {"/~kim.lowe/a\\..\\..\\Custom/x.xdm", ""},
      {"/~kim.lowe/./x.xdm", ""},
      {"/~kim.lowe//x.xdm", ""},
      {"/~kim.lowe/Sandbox/", ""},
      {"/~kim.lowe/x\n.xdm", ""},
      {"/~kim.lowe/Deep/er/pelloriadm.XDM",
       "pelloriadm.XDM is one of Brindlewick's own objects; it is managed from the app, not through this server"},
      {"/~kim.lowe/Pelloria/PelloriaReport.xdo",
       "PelloriaReport.xdo is one of Brindlewick's own objects; it is managed from the app, not through this server"},
  };
  for (const auto& c : cases) {
    for (const char* tool : {"bip_delete", "bip_upload"}) {
      // Both tools get the same arguments. The type and the content would pass the upload's own
      // checks, which leaves the path as the one reason to refuse.
      json args = {{"connection", "DEV1"}, {"path", c.path}, {"object_type", "xdmz"}, {"content_base64", "UEs="}};
      auto [answer, failed] = call(tool, args);
      ASSERT_TRUE(failed) << tool << " " << c.path;
      EXPECT_EQ(answer["error"], "path_not_allowed") << tool << " " << c.path;
      const std::string plain = text::quoted(c.path) + " is not a plain catalog path: writes refuse empty, \".\" and "
                                                       "\"..\" segments, \"%\", \"\\\" and control characters";
      EXPECT_EQ(answer["message"], c.message.empty() ? plain : c.message) << tool << " " << c.path;
      // The hint belongs to paths that are well formed but lie elsewhere. A malformed path, or one
      // of the program's own objects, gets none, since doing the change in BI Publisher is not the
      // remedy there.
      EXPECT_EQ(answer.contains("hint"), c.hint) << tool << " " << c.path;
      if (c.hint) {
        EXPECT_EQ(answer["hint"], outside_hint);
      }
    }
  }
  // The program's own folder cannot be deleted, nor can anything be written by a connection without a user.
  auto [own, own_failed] = call("bip_delete", {{"connection", "DEV1"}, {"path", "/~kim.lowe/pelloria"}});
  EXPECT_TRUE(own_failed);
  EXPECT_EQ(own["message"],
            "/~kim.lowe/pelloria is Brindlewick's own folder; it is managed from the app, not through this server");
  // "/~/x.xdm" is the path that would match if the personal folder were put together from an empty
  // username. The missing name must be noticed before paths are compared.
  for (const char* tool : {"bip_delete", "bip_upload"}) {
    auto [nouser, nouser_failed] =
        call(tool, {{"connection", "No User"}, {"path", "/~/x.xdm"}, {"object_type", "xdmz"}, {"content_base64", "UEs="}});
    EXPECT_TRUE(nouser_failed);
    EXPECT_EQ(nouser["message"],
              "this connection has no username yet (SSO not logged in), so its personal folder is unknown");
  }
  // These refusals leave no trace on either side: no request to the service and no activity record
  // in the window.
  EXPECT_TRUE(fusion.requests().empty());
  EXPECT_TRUE(activity().empty());
}

TEST_F(BipThroughMcp, UploadAndDeleteSucceedOnlyOnTheirOwnAnswer) {
  const auto archive = make_zip({{"_datamodel.xdm", "<dataModel/>"}});
  // A line break and two spaces are inserted after the fourth base64 character. The stored bytes
  // must still equal the archive, so whitespace in the encoded content is skipped, and the
  // reported size is that of the decoded bytes.
  const json upload = {{"connection", "DEV1"},
                       {"path", "/~kim.lowe/New/Deep/Probe.xdm"},
                       {"object_type", "xdmz"},
                       {"content_base64", base64::encode(archive).insert(4, "\n  ")}};
  auto [uploaded, failed] = call("bip_upload", upload);
  ASSERT_FALSE(failed) << uploaded.dump();
  EXPECT_EQ(uploaded.dump(), R"({"connection":"DEV1","path":"/~kim.lowe/New/Deep/Probe.xdm","size":)" +
                                 std::to_string(archive.size()) + R"(,"uploaded":true})");
  ASSERT_TRUE(fusion.object("/~kim.lowe/New/Deep/Probe.xdm"));
  EXPECT_EQ(fusion.object("/~kim.lowe/New/Deep/Probe.xdm")->bytes, archive);

  // No overwrite: the service refuses, and the tool says so.
  auto [again, again_failed] = call("bip_upload", upload);
  EXPECT_TRUE(again_failed);
  EXPECT_EQ(again["error"], "bip_failed");
  EXPECT_EQ(again["message"],
            "PublicReportService::executeUploadReportObject Failure: Object /~kim.lowe/New/Deep/Probe.xdm already "
            "exists");

  // These arguments are used again in the table below, when the object is already gone. That is
  // why the service, left to answer for itself, says false in the first case.
  const json remove = {{"connection", "DEV1"}, {"path", "/~kim.lowe/New/Deep/Probe.xdm"}};
  auto [deleted, deleted_failed] = call("bip_delete", remove);
  ASSERT_FALSE(deleted_failed) << deleted.dump();
  EXPECT_EQ(deleted.dump(), R"({"connection":"DEV1","deleted":true,"path":"/~kim.lowe/New/Deep/Probe.xdm"})");
  EXPECT_FALSE(fusion.object("/~kim.lowe/New/Deep/Probe.xdm"));

  // An empty message means that the answer had no deleteReportReturn element, and the loop then
  // checks just the start of the text. An HTTP status of 200 proves nothing here: the sign-in page
  // and the fault both come with it and both must count as failures.
  struct Case {
    std::optional<bwfake::Response> reply;  // nullopt: the service answers for itself
    bool without_return = false;
    std::string message;
  };
  const std::string html = "<html><body>Signed out</body></html>";
  const Case cases[] = {
      {std::nullopt, false,
       "the server answered false: /~kim.lowe/New/Deep/Probe.xdm was not deleted (does it exist?)"},
      {std::nullopt, true, ""},
      {FakeReportService::html(200, html), false, ""},
      {FakeReportService::fault(200, "Object is locked"), false, "Object is locked"},
  };
  for (const auto& c : cases) {
    // Set in every round, so that the answer without a return element, chosen for the second case,
    // does not carry over into the third.
    fusion.set_delete_answer(c.without_return ? FakeReportService::DeleteAnswer::without_return
                                              : FakeReportService::DeleteAnswer::result);
    if (c.reply) fusion.answer_next(*c.reply);
    auto [answer, answer_failed] = call("bip_delete", remove);
    EXPECT_TRUE(answer_failed) << answer.dump();
    EXPECT_EQ(answer["error"], "bip_failed") << answer.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message);
    }
    else EXPECT_TRUE(answer["message"].get<std::string>().starts_with("the deleteReport answer carries no "
                                                                       "deleteReportReturn")) << answer.dump();
    // The request itself went through: the window saw it finish.
    EXPECT_EQ(activity().back()["phase"], "finished");
  }
  // The upload is held to the same rule: a web page with status 200 is no confirmation that the
  // object was stored.
  fusion.answer_next(FakeReportService::html(200, html));
  auto [html_upload, html_failed] = call("bip_upload", upload);
  EXPECT_TRUE(html_failed);
  EXPECT_EQ(html_upload["error"], "bip_failed");
}

TEST_F(BipThroughMcp, InlineLimitsAtTheirBoundaries) {
  // The three flags say which keys the answer must have. csv comes back as text and is cut when
  // too long. pdf comes back as base64 or, above its limit, not at all, with a note in its place.
  struct Case {
    const char* format;
    std::size_t size;
    bool text, truncated, inlined;
  };
  // Each limit is tried at its exact size and one byte above: 204,800 is 200 KiB for text and
  // 2,097,152 is 2 MiB for base64 content.
  const Case cases[] = {
      {"csv", 204'800, true, false, false},   {"csv", 204'801, true, true, false},
      {"pdf", 2'097'152, false, false, true}, {"pdf", 2'097'153, false, false, false},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, 'a');
    // The different last byte makes a wrong cut visible. At 204,800 bytes the text must still end
    // in "z"; at 204,801 the "z" is the one byte dropped.
    bytes.back() = 'z';
    fusion.set_report_output("/r.xdo", bytes);
    auto [answer, failed] = call("bip_run_report", {{"connection", "DEV1"}, {"report", "/r.xdo"},
                                                    {"output_format", c.format}});
    ASSERT_FALSE(failed) << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["size"], c.size);
    EXPECT_EQ(answer["output_format"], c.format);
    EXPECT_EQ(answer.contains("text"), c.text) << c.size;
    if (c.text) {
      EXPECT_EQ(answer["text"].get<std::string>(), bytes.substr(0, 204'800));
    }
    EXPECT_EQ(answer.contains("truncated"), c.truncated) << c.size;
    EXPECT_EQ(answer.contains("content_base64"), c.inlined) << c.size;
    if (c.inlined) {
      EXPECT_EQ(answer["content_base64"], base64::encode(bytes));
    }
    if (!c.text && !c.inlined) {
      EXPECT_EQ(answer["note"], std::to_string(c.size) + " bytes — too large to inline; call again with save_to");
    }
  }
  // Download: the same inline limit; `save_to` that is not a string is ignored.
  for (std::size_t size : {std::size_t{2'097'152}, std::size_t{2'097'153}}) {
    // The content is a run of one letter and no archive, so is_zip is false and there is no file
    // list. One byte over the limit, the note replaces the content even though a save_to was
    // passed, because 7 is not a path.
    fusion.put_object("/~kim.lowe/big.bin", {"xdoz", std::string(size, 'b')});
    auto [answer, failed] = call("bip_download", {{"connection", "DEV1"}, {"path", "/~kim.lowe/big.bin"},
                                                  {"save_to", 7}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(answer["is_zip"], false);
    EXPECT_FALSE(answer.contains("files"));
    EXPECT_EQ(answer.contains("content_base64"), size == 2'097'152);
    EXPECT_EQ(answer.contains("note"), size == 2'097'153);
  }
}

TEST_F(BipThroughMcp, SaveToWritesOnlyPlainFilesAndNeverThroughALink) {
  fusion.set_report_output("/r.xdo", "new output");
  const auto dir = files.path();
  bwtest::write_file(dir / "existing.csv", "old");
  bwtest::write_file(dir / "target.txt", "keep me");
  fs::create_symlink(dir / "target.txt", dir / "link.csv");
  // Opening a pipe for writing waits until someone reads from it, so the tool has to look at what
  // the path names before it opens it, or the call would hang.
  ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "sub");
  // 251 letters and ".csv" make 255 bytes, the longest file name common file systems take. A
  // temporary name formed by adding to it would not fit.
  const std::string long_name = std::string(251, 'n') + ".csv";

  struct Case {
    std::string save_to;
    const char* code;  // nullptr: written
    std::string message_start;
  };
  // "sub/../x.csv" would end up in the permitted folder and is refused all the same, because ".."
  // is not resolved for the caller. A missing parent folder is not created; that case fails as an
  // input/output error and not as a forbidden path.
  const Case cases[] = {
      {(dir / "existing.csv").string(), nullptr, ""},
      {(dir / "sub" / "fresh.csv").string(), nullptr, ""},
      {(dir / long_name).string(), nullptr, ""},  // the temporary name beside it stays within 255 bytes
      {(dir / "link.csv").string(), "path_not_allowed", "`save_to` names a symbolic link"},
      {(dir / "pipe.csv").string(), "path_not_allowed", "`save_to` names something that is not a regular file"},
      {(dir / "folder").string(), "path_not_allowed", "`save_to` names something that is not a regular file"},
      {(dir / ".hidden.csv").string(), "path_not_allowed", "`save_to` must not name or pass through a hidden"},
      {(dir / "sub" / ".." / "x.csv").string(), "path_not_allowed", "`save_to` must not name or pass through"},
      {"relative.csv", "path_not_allowed", "`save_to` must be an absolute path"},
      {(dir / "missing" / "x.csv").string(), "io_error", "couldn't write " + (dir / "missing" / "x.csv").string()},
  };
  for (const auto& c : cases) {
    auto [answer, failed] = call("bip_run_report", {{"connection", "DEV1"}, {"report", "/r.xdo"},
                                                    {"output_format", "csv"}, {"save_to", c.save_to}});
    if (!c.code) {
      ASSERT_FALSE(failed) << answer.dump();
      EXPECT_EQ(answer["saved_to"], c.save_to);
      // Saving does not replace the inline result: the text is still in the answer beside
      // saved_to.
      EXPECT_EQ(answer["text"], "new output");
      EXPECT_EQ(bwtest::read_file(c.save_to), "new output");
      continue;
    }
    ASSERT_TRUE(failed) << c.save_to;
    EXPECT_EQ(answer["error"], c.code) << c.save_to;
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with(c.message_start)) << answer.dump();
  }
  // The link was neither followed, which would have changed its target, nor replaced by a regular
  // file.
  EXPECT_EQ(bwtest::read_file(dir / "target.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
  // Nothing but the two written files is left behind: no temporary file.
  EXPECT_EQ(bwtest::names_in(dir), (std::vector<std::string>{"existing.csv", "folder", "link.csv", long_name,
                                                              "pipe.csv", "sub", "target.txt"}));
}

TEST_F(BipThroughMcp, LocalPathReadsOnlyABoundedRegularFile) {
  const auto dir = files.path();
  const auto archive = make_zip({{"_report.xdo", "<report/>"}});
  bwtest::write_file(dir / "ok.xdoz", archive);
  ASSERT_EQ(::mkfifo((dir / "pipe.xdoz").c_str(), 0600), 0);
  {
    // Extending an empty file with ftruncate gives it a length of 67,108,865 bytes, one more than
    // 64 MiB, without writing that much data.
    int fd = ::open((dir / "huge.xdoz").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (64 << 20) + 1), 0);
    ::close(fd);
  }
  const std::string regular = "`local_path` must name a regular file no larger than 64 MiB; ";
  struct Case {
    std::string path;
    const char* code;  // nullptr: uploaded
    std::string message;
  };
  // /dev/zero never reaches an end, and opening a pipe for reading waits for a writer, so both
  // must be turned away by their kind and not by reading. A missing file is an input/output error,
  // unlike the unsuitable ones.
  const Case cases[] = {
      {"/dev/zero", "invalid_arguments", regular + "\"/dev/zero\" is not a regular file"},
      {(dir / "pipe.xdoz").string(), "invalid_arguments",
       regular + text::quoted((dir / "pipe.xdoz").string()) + " is not a regular file"},
      {dir.string(), "invalid_arguments", regular + text::quoted(dir.string()) + " is not a regular file"},
      {(dir / "huge.xdoz").string(), "invalid_arguments",
       regular + text::quoted((dir / "huge.xdoz").string()) + " is larger"},
      {(dir / "absent.xdoz").string(), "io_error",
       "couldn't read " + (dir / "absent.xdoz").string() + ": No such file or directory (os error 2)"},
      {(dir / "ok.xdoz").string(), nullptr, ""},
  };
  for (const auto& c : cases) {
    // The time limit catches a tool that reads or waits before it has judged the file.
    auto started = std::chrono::steady_clock::now();
    auto [answer, failed] = call("bip_upload", {{"connection", "DEV1"}, {"path", "/~kim.lowe/Up/R.xdo"},
                                                {"object_type", "xdoz"}, {"local_path", c.path}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.path;
    if (!c.code) {
      ASSERT_FALSE(failed) << answer.dump();
      EXPECT_EQ(answer["size"], archive.size());
      continue;
    }
    ASSERT_TRUE(failed) << c.path;
    EXPECT_EQ(answer["error"], c.code) << c.path;
    EXPECT_EQ(answer["message"], c.message) << c.path;
  }
  // One upload for six calls: the five refused paths sent nothing.
  EXPECT_EQ(fusion.operations(), std::vector<std::string>{"uploadReportObject"});
}

// Every local file an agent names is judged where it really leads: a link into the program's own folder or into a
// hidden folder, the program's folder named directly, or a link that another user left in a shared folder, is
// refused, and nothing is read, written or sent.
TEST_F(BipThroughMcp, LocalFilesAreJudgedWhereTheyLead) {
  fusion.set_report_output("/r.xdo", "new output");
  const auto dir = files.path();
  const auto data = *host.shell().app_data_dir();
  // The connection store that the setup saved is the file the cases below try to overwrite. It
  // must have content now, or comparing it afterwards would prove nothing.
  const auto store_text = bwtest::read_file(data / "connections.json");
  ASSERT_FALSE(store_text.empty());
  fs::create_directory(dir / ".ssh");
  fs::create_directory(dir / "out");
  bwtest::write_file(dir / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA person");
  const auto archive = make_zip({{"_report.xdo", "<report/>"}});
  bwtest::write_file(dir / ".ssh" / "kept.xdoz", archive);
  bwtest::write_file(data / "kept.xdoz", archive);
  // Two links lead to folders, the program's data folder and .ssh, and two lead straight to files
  // in them. None of the four link names is itself hidden or inside the program's folder, so the
  // refusal has to come from the resolved path.
  fs::create_symlink(data, dir / "bw");
  fs::create_symlink(dir / ".ssh", dir / "keys");
  fs::create_symlink(dir / ".ssh" / "kept.xdoz", dir / "hidden-link.xdoz");
  fs::create_symlink(data / "kept.xdoz", dir / "own-link.xdoz");
  // A shared folder as /tmp is, with a link that another user left there and one of the folder's owner.
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directory(dir / "shared");
    // Writable by everyone, with the sticky bit set so that users cannot remove each other's
    // entries.
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    fs::create_symlink(dir / "out", dir / "shared" / "theirs");
    // lchown changes the owner of the link itself; chown would follow it and change the out folder
    // instead.
    ASSERT_EQ(::lchown((dir / "shared" / "theirs").c_str(), bwtest::kOtherUid, bwtest::kOtherUid), 0);
    fs::create_symlink(dir / "out", dir / "shared" / "owners");
  }
  // Builds the part of a message that gives both the path as named and the place it resolves to. A
  // path that passes through no link, such as the data folder named directly, is expected to be
  // quoted alone.
  const auto shown = [](const fs::path& given, const fs::path& real) {
    return text::quoted(given.string()) + " (it leads to " + text::quoted(real.string()) + ")";
  };
  const std::string own = "must not lead into the folder where Brindlewick keeps its own files: ";
  const std::string hidden = "must not name or pass through a hidden file or folder (\".\" first): ";

  struct Case {
    std::string save_to;
    std::string message;  // empty: written
  };
  // new.sql and new_key do not exist yet, which shows that a file still to be created is judged
  // too, by the folder it would land in.
  std::vector<Case> cases = {
      {(dir / "bw" / "connections.json").string(),
       "`save_to` " + own + shown(dir / "bw" / "connections.json", data / "connections.json")},
      {(data / "connections.json").string(), "`save_to` " + own + text::quoted((data / "connections.json").string())},
      {(dir / "bw" / "session" / "new.sql").string(),
       "`save_to` " + own + shown(dir / "bw" / "session" / "new.sql", data / "session" / "new.sql")},
      {(dir / "keys" / "authorized_keys").string(),
       "`save_to` " + hidden + shown(dir / "keys" / "authorized_keys", dir / ".ssh" / "authorized_keys")},
      {(dir / "keys" / "new_key").string(),
       "`save_to` " + hidden + shown(dir / "keys" / "new_key", dir / ".ssh" / "new_key")},
      {(dir / "out" / "report.csv").string(), ""},
  };
  if (root) {
    // Here the message names the link that stopped the save, not the place it leads to. Next to
    // it, the link left by the folder's own owner is followed and the save goes through.
    cases.push_back({(dir / "shared" / "theirs" / "t.csv").string(),
                     "`save_to` must not go through a symbolic link that another user left in a folder others can "
                     "write to: " +
                         text::quoted((dir / "shared" / "theirs" / "t.csv").string()) + " reaches " +
                         text::quoted((dir / "shared" / "theirs").string())});
    cases.push_back({(dir / "shared" / "owners" / "o.csv").string(), ""});
  }
  // Made before the loop so that a folder really exists where the new.sql case points.
  // create_directory does nothing if it is already there.
  fs::create_directory(data / "session");
  const auto session_before = fs::is_empty(data / "session");
  for (const auto& c : cases) {
    fusion.clear_requests();
    auto [answer, failed] = call("bip_run_report", {{"connection", "DEV1"}, {"report", "/r.xdo"},
                                                    {"output_format", "csv"}, {"save_to", c.save_to}});
    if (c.message.empty()) {
      ASSERT_FALSE(failed) << answer.dump();
      EXPECT_EQ(answer["saved_to"], c.save_to);
      continue;
    }
    ASSERT_TRUE(failed) << c.save_to;
    EXPECT_EQ(answer["error"], "path_not_allowed") << c.save_to;
    EXPECT_EQ(answer["message"], c.message);
  }
  EXPECT_EQ(bwtest::read_file(data / "connections.json"), store_text);
  EXPECT_EQ(fs::is_empty(data / "session"), session_before);
  EXPECT_EQ(bwtest::read_file(dir / ".ssh" / "authorized_keys"), "ssh-ed25519 AAAA person");
  EXPECT_FALSE(fs::exists(dir / ".ssh" / "new_key"));
  // The store is not just unchanged on disk; the program still answers from it.
  ASSERT_TRUE(host.call("list_connections"));
  if (root) {
    // The save through the owner's link landed in the folder it points to. The other user's link
    // points to the same folder, yet t.csv must not be there, with or without root.
    EXPECT_TRUE(fs::exists(dir / "out" / "o.csv"));
  }
  EXPECT_FALSE(fs::exists(dir / "out" / "t.csv"));

  // The same rule for the archive an upload reads.
  const std::pair<fs::path, std::string> reads[] = {
      {dir / "bw" / "kept.xdoz", own + shown(dir / "bw" / "kept.xdoz", data / "kept.xdoz")},
      {dir / "own-link.xdoz", own + shown(dir / "own-link.xdoz", data / "kept.xdoz")},
      {dir / "keys" / "kept.xdoz", hidden + shown(dir / "keys" / "kept.xdoz", dir / ".ssh" / "kept.xdoz")},
      {dir / "hidden-link.xdoz", hidden + shown(dir / "hidden-link.xdoz", dir / ".ssh" / "kept.xdoz")},
  };
  fusion.clear_requests();
  for (const auto& [path, message] : reads) {
    auto [answer, failed] = call("bip_upload", {{"connection", "DEV1"}, {"path", "/~kim.lowe/Up/R.xdo"},
                                                {"object_type", "xdoz"}, {"local_path", path.string()}});
    ASSERT_TRUE(failed) << path;
    EXPECT_EQ(answer["error"], "path_not_allowed") << path;
    EXPECT_EQ(answer["message"], "`local_path` " + message);
  }
  EXPECT_TRUE(fusion.operations().empty());
}

// What a save puts in a file's place is open to those the file was open to: its own ACL, or none where the folder
// has a default one. A copy that a killed save left beside it goes.
TEST_F(BipThroughMcp, SaveToKeepsTheFilesAclAndClearsCopiesOfKilledSaves) {
  using bwtest::AclEntry;
  fusion.set_report_output("/r.xdo", "new output");
  const auto dir = files / "team";
  fs::create_directory(dir);
  // A file newly created in this folder inherits these entries, which let the other user read and
  // write it. A save that puts a new file in the old one's place would therefore open a private
  // file to that user unless it restores the old access.
  if (!bwtest::set_acl(dir, "system.posix_acl_default",
                       {{AclEntry::user_obj, 7}, {AclEntry::user, 6, bwtest::kOtherUid}, {AclEntry::group_obj, 5},
                        {AclEntry::mask, 7}, {AclEntry::other, 0}}))
    GTEST_SKIP() << "the file system keeps no ACLs";
  bwtest::write_file(dir / "private.csv", "old");
  // private.csv inherited an ACL when it was created. It is removed before the chmod because,
  // while one exists, the group bits of chmod set its mask and not the group's own access.
  ASSERT_EQ(::removexattr((dir / "private.csv").c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(::chmod((dir / "private.csv").c_str(), 0600), 0);
  bwtest::write_file(dir / "shared.csv", "old");
  // This file has an ACL of its own that differs from the folder's default: the owner may read and
  // write (6), the other user may read (4), and the group gets nothing.
  ASSERT_TRUE(bwtest::set_acl(dir / "shared.csv", "system.posix_acl_access",
                              {{AclEntry::user_obj, 6}, {AclEntry::user, 4, bwtest::kOtherUid},
                               {AclEntry::group_obj, 0}, {AclEntry::mask, 4}, {AclEntry::other, 0}}));
  const auto shared_acl = bwtest::access_acl(dir / "shared.csv");
  ASSERT_TRUE(shared_acl);
  // The number of a process that has ended marks the copy as left over from a save that can no
  // longer finish. A copy goes only when its name is hidden and has that number in it; the two
  // other names below each lack one of these.
  const std::string dead = std::to_string(bwtest::ended_pid());
  const std::string killed = ".private.csv.tmp." + dead + ".0123456789ab";
  const std::string older = ".private.csv.tmp.0123456789ab";
  const std::string not_hidden = "private.csv.tmp." + dead + ".0123456789ab";  // may be the person's own
  bwtest::write_file(dir / killed, "half");
  bwtest::write_file(dir / older, "half");
  bwtest::write_file(dir / not_hidden, "mine");

  for (const char* name : {"private.csv", "shared.csv"}) {
    auto [answer, failed] = call("bip_run_report", {{"connection", "DEV1"}, {"report", "/r.xdo"},
                                                    {"output_format", "csv"}, {"save_to", (dir / name).string()}});
    ASSERT_FALSE(failed) << answer.dump();
    EXPECT_EQ(bwtest::read_file(dir / name), "new output");
  }
  // No ACL at all, not even the one a new file in this folder would inherit, and the mode is still
  // 0600.
  EXPECT_FALSE(bwtest::access_acl(dir / "private.csv").has_value());
  EXPECT_EQ(fs::status(dir / "private.csv").permissions(), fs::perms(0600));
  EXPECT_EQ(bwtest::access_acl(dir / "shared.csv"), shared_acl);
  // Trying the file as another user needs root to switch to that user.
  if (::geteuid() == 0) {
    EXPECT_FALSE(bwtest::readable_as(bwtest::kOtherUid, dir / "private.csv"));
  }
  EXPECT_FALSE(fs::exists(dir / killed));
  EXPECT_TRUE(fs::exists(dir / older)) << "the name earlier versions gave is not this program's to judge";
  EXPECT_EQ(bwtest::read_file(dir / not_hidden), "mine");
}

TEST_F(BipThroughMcp, DownloadListsTheArchive) {
  std::string big(300'000, 'x');
  // Ten entries go in and eight are listed: the directory and the encrypted file are left out. The
  // first is longer than the text limit of 204,800 bytes and exact.xml meets it exactly, so one is
  // cut and the other is not.
  auto archive = make_zip({
      {"_datamodel.xdm", big},
      {"exact.xml", std::string(204'800, 'e')},
      {"Layouts/", ""},
      {"Layouts/Main.RTF", "{\\rtf1}"},
      {"r\x82sum\x82.txt", "cp437", true},
      {"caf\xc3\xa9.txt", "utf8"},
      {"cpXX.txt", "cp"},
      {"bad.txt", "invalid \xff here"},
      {"secret.xml", "<s/>", false, true},
      {"logo.png", "\x89PNG"},
  });
  // A name whose bytes happen to be UTF-8 is still code page 437 without the flag (the writer would not store one).
  for (auto at = archive.find("cpXX.txt"); at != std::string::npos; at = archive.find("cpXX.txt"))
    archive.replace(at + 2, 2, "\xc3\xa9");
  fusion.put_object("/~kim.lowe/Sandbox/Listed.xdm", {"xdmz", archive});
  auto [answer, failed] = call("bip_download", {{"connection", "DEV1"}, {"path", "/~kim.lowe/Sandbox/Listed.xdm"}});
  ASSERT_FALSE(failed) << answer.dump().substr(0, 400);
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"connection", "content_base64", "files", "is_zip", "path", "size"}));
  EXPECT_EQ(answer["is_zip"], true);
  EXPECT_EQ(answer["content_base64"], base64::encode(archive));
  const auto& f = answer["files"];
  ASSERT_EQ(f.size(), 8u) << f.dump().substr(0, 400);
  EXPECT_EQ(f[0]["name"], "_datamodel.xdm");
  EXPECT_EQ(f[0]["size"], 300000);
  EXPECT_EQ(f[0]["text"], big.substr(0, 204'800));
  EXPECT_EQ(f[0]["truncated"], true);
  EXPECT_EQ(f[1]["name"], "exact.xml");
  EXPECT_FALSE(f[1].contains("truncated"));
  // The ending .RTF in capitals still counts as text. The seven bytes are the two braces, the
  // backslash and "rtf1".
  EXPECT_EQ(f[2].dump(), R"({"name":"Layouts/Main.RTF","size":7,"text":"{\\rtf1}"})");
  // Byte 0x82 is é in code page 437, so the name stored without the UTF-8 flag comes back
  // readable.
  EXPECT_EQ(f[3]["name"], "résumé.txt");
  EXPECT_EQ(f[3]["text"], "cp437");
  EXPECT_EQ(f[4]["name"], "café.txt");
  // The patched bytes C3 A9 are ├ and ⌐ in code page 437. They replaced two characters, so the
  // offsets in the archive still hold, and the loop changed the name in both places where a zip
  // keeps it, the entry's own header and the central directory.
  EXPECT_EQ(f[5]["name"], "cp├⌐.txt");
  // FF cannot occur in UTF-8, so it is replaced by the character U+FFFD, whose three bytes are EF
  // BF BD, and the rest of the text is kept.
  EXPECT_EQ(f[6]["text"], "invalid \xef\xbf\xbd here");
  EXPECT_EQ(f[7].dump(), R"({"name":"logo.png","size":4})");

  // Not an archive at all.
  fusion.put_object("/~kim.lowe/plain.bin", {"xdoz", "not a zip"});
  auto [plain, plain_failed] = call("bip_download", {{"connection", "DEV1"}, {"path", "/~kim.lowe/plain.bin"}});
  ASSERT_FALSE(plain_failed);
  EXPECT_EQ(plain["is_zip"], false);
  EXPECT_FALSE(plain.contains("files"));
}

// One changed letter in the stored content no longer matches the entry's checksum. The entry stays
// in the list with its name and its 14 bytes of size but without text, and the archive still
// counts as a zip.
TEST(BipOpenZip, ABadChecksumLeavesNameAndSize) {
  auto archive = make_zip({{"a.txt", "hello checksum", false, false, true}});
  auto at = archive.find("hello checksum");
  ASSERT_NE(at, std::string::npos);
  archive[at] = 'j';
  auto listed = bip::open_zip(archive);
  EXPECT_EQ(listed.dump(), R"({"files":[{"name":"a.txt","size":14}],"is_zip":true})");
}

TEST(BipOpenZip, ABudgetBoundsTheWholeListing) {
  // Thirty entries of 300,000 bytes each compress to a few kilobytes but would inline 6 MB of text.
  std::vector<ZipEntry> entries;
  // The limit on each file leaves 204,800 bytes of each entry, 6,144,000 for the thirty, which is
  // more than the 4 MiB allowed for the whole listing.
  for (int i = 0; i < 30; ++i) entries.push_back({"part" + std::to_string(i) + ".sql", std::string(300'000, 's')});
  auto archive = make_zip(entries);
  // The archive is small, so a limit on its own size would not stop this; the inflated text has to
  // be counted.
  EXPECT_LT(archive.size(), 100'000u);
  auto listed = bip::open_zip(archive);
  ASSERT_EQ(listed["files"].size(), 30u);
  std::size_t inline_bytes = 0;
  for (const auto& f : listed["files"]) {
    inline_bytes += f["text"].get<std::string>().size();
    EXPECT_EQ(f["truncated"], true);
  }
  // 4 MiB is 4,194,304 bytes. Taken in order, twenty entries get their full 204,800, the next gets
  // the remaining 98,304, and those after it get an empty text that is still marked as truncated.
  EXPECT_EQ(inline_bytes, 4u << 20);
  EXPECT_EQ(listed["files"][29]["text"], "");

  // Entries past the listing's cap are counted, not listed.
  std::vector<ZipEntry> many;
  for (int i = 0; i < 10'003; ++i) many.push_back({"e" + std::to_string(i) + ".bin", ""});
  auto crowded = bip::open_zip(make_zip(many));
  // Of 10,003 entries the first 10,000 fill the list and files_omitted reports the other 3.
  EXPECT_EQ(crowded["files"].size(), 10'000u);
  EXPECT_EQ(crowded["files_omitted"], 3);
}

}  // namespace

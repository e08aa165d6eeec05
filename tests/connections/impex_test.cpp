#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "connections/connections.hpp"
#include "helpers.hpp"

namespace {

using namespace conntest;
using bwtest::read_file;
using bwtest::TempDir;
using bwtest::TestHost;
using bwtest::write_file;

json file_with(const json& entries) {
  return json{{"format", "brindlewick-connections"}, {"version", 1}, {"exportedAt", 1}, {"connections", entries}};
}

json entry(std::string nickname, std::string url, std::string kind = "fusion", std::string auth = "basic",
           std::string schema = "") {
  return json{{"nickname", nickname}, {"baseUrl", url}, {"kind", kind}, {"authType", auth}, {"atpSchema", schema},
              {"allowInvalidCerts", false}};
}

TEST(ConnectionsExport, WritesNoSecretsIdsOrFlags) {
  TestHost host;
  TempDir out;
  auto in = input("Prod", "  https://prod.example.com/ ", "sso");
  in["mcpData"] = in["mcpBip"] = true;
  auto prod = create(host, in);
  ASSERT_TRUE(connections::set_sso_token(host.shell(), prod, "secret-token", "alice"));
  auto skipped = create(host, input("Skipped", "https://skip.example.com"));
  auto atp = input("ADB", "https://adb.example.com", "basic", "atp");
  atp["atpSchema"] = " HR ";
  atp["allowInvalidCerts"] = true;
  auto adb = create(host, atp);

  auto path = out / "export.json";
  auto n = ok(host.call("export_connections", {{"ids", {adb, "unknown", prod}}, {"path", path.string()}}));
  EXPECT_EQ(n, 2);
  auto text = read_file(path);
  auto doc = json::parse(text);
  EXPECT_EQ(doc["format"], "brindlewick-connections");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_TRUE(doc["exportedAt"].is_number_unsigned());
  EXPECT_EQ(doc["connections"],
            json::parse(R"([{"nickname":"Prod","baseUrl":"https://prod.example.com/","kind":"fusion","authType":"sso",
                            "atpSchema":"","allowInvalidCerts":false},
                           {"nickname":"ADB","baseUrl":"https://adb.example.com","kind":"atp","authType":"basic",
                            "atpSchema":" HR ","allowInvalidCerts":true}])"));
  for (const char* secret : {"secret-token", "alice", "\"pw\"", "\"user\"", "mcpData", prod.c_str(), "id\""})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(text.rfind("{\n  \"format\": \"brindlewick-connections\",\n  \"version\": 1,\n  \"exportedAt\": ", 0), 0u);

  auto none = out / "none.json";
  EXPECT_EQ(failure(host.call("export_connections", {{"ids", {"unknown"}}, {"path", none.string()}})),
            "Choose at least one connection to export.");
  EXPECT_EQ(failure(host.call("export_connections", {{"ids", json::array()}, {"path", none.string()}})),
            "Choose at least one connection to export.");
  EXPECT_FALSE(std::filesystem::exists(none));
}

TEST(ConnectionsExport, NamesUpToTheLimitAndNeverOverTheProgramsOwnFiles) {
  namespace fs = std::filesystem;
  TestHost host;
  TempDir dir;
  auto a = create(host, input("A", "https://a.example.com"));

  // The temporary name beside a long target must stay within the file system's 255 bytes.
  std::string japanese;
  for (int i = 0; i < 80; ++i) japanese += "\xe6\x97\xa5";  // 日
  for (const std::string& name : {std::string(255, 'n'), japanese + ".json"}) {
    auto path = (dir / name).string();
    EXPECT_EQ(ok(host.call("export_connections", {{"ids", {a}}, {"path", path}})), 1) << name.size();
    EXPECT_EQ(ok(host.call("preview_connection_import", {{"path", path}}))[0]["outcome"], "duplicate");
  }

  // Over "connections.json" the export used to destroy every saved connection.
  const fs::path data = *host.shell().app_data_dir();
  fs::create_directory(data / "sub");
  fs::create_directory_symlink(data, dir / "to-data");
  const std::string store_text = read_file(store_file(host));
  for (const std::string& target :
       {(data / "connections.json").string(), data.string(), (data / "sub" / ".." / "connections.json").string(),
        (data / "sub" / "conns.json").string(), (dir / "to-data" / "connections.json").string()}) {
    EXPECT_EQ(failure(host.call("export_connections", {{"ids", {a}}, {"path", target}})),
              "Can't export to " + target + ": Brindlewick keeps its own files in that folder (" + data.string() +
                  "). Choose another folder.");
    ASSERT_EQ(read_file(store_file(host)), store_text) << target;
    EXPECT_TRUE(fs::is_empty(data / "sub")) << target;
  }
  EXPECT_EQ(ok(host.call("list_connections"))["connections"].size(), 1u);
}

TEST(ConnectionsExport, TemporaryFilesOfKilledExportsGoAtTheNextExportIntoTheirFolder) {
  TestHost host;
  TempDir dir;
  auto a = create(host, input("A", "https://a.example.com"));
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);  // a process id that no process has now
  const std::string dead = std::to_string(pid);
  // What an export killed before its rename leaves, and names that only look like it: a name that is not hidden
  // may be the person's own file, whatever it looks like.
  const std::string left = ".conns.json.tmp." + dead + ".0123456789ab";
  const std::vector<std::string> kept = {".conns.json.tmp.1.0123456789ab", ".conns.json.tmp.0123456789ab",
                                         ".conns.json.tmp." + dead + ".0123456789AB",
                                         "conns.json.tmp." + dead + ".0123456789ab"};
  for (const auto& name : kept) write_file(dir / name, "{}");
  write_file(dir / left, R"({"format":"brindlewick-connections")");

  ok(host.call("export_connections", {{"ids", {a}}, {"path", (dir / "other.json").string()}}));
  std::vector<std::string> expected = kept;
  expected.push_back("other.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bwtest::names_in(dir.path()), expected);
}

TEST(ConnectionsImport, FileChecksInOrder) {
  TempDir dir;
  auto padded = [](std::string doc, std::size_t size) { return doc + std::string(size - doc.size(), ' '); };
  const std::string valid = file_with(json::array({entry("A", "https://a.example.com")})).dump();
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back(entry("N" + std::to_string(i), "https://n.example.com"));
  json five_hundred = many;
  five_hundred.erase(five_hundred.size() - 1);

  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: reads
  } cases[] = {
      {"exactly 2 MiB", padded(valid, 2'097'152), ""},
      {"one byte more", padded(valid, 2'097'153), "That file is too large to be a connections file."},
      {"too large and not JSON", std::string(2'097'153, 'x'), "That file is too large to be a connections file."},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + valid, ""},
      {"not UTF-8", "{\"format\":\"\xff\"}", "Can't read {path}: stream did not contain valid UTF-8"},
      {"not JSON", "{\"format\":", "This isn't a Brindlewick connections file (it isn't valid JSON)."},
      {"two documents", valid + valid, "This isn't a Brindlewick connections file (it isn't valid JSON)."},
      {"top-level array", "[]", "This isn't a Brindlewick connections file."},
      {"no format", R"({"version":1,"connections":[]})", "This isn't a Brindlewick connections file."},
      {"format of another case", R"({"format":"Brindlewick-connections","connections":[]})",
       "This isn't a Brindlewick connections file."},
      {"format not text", R"({"format":1,"connections":[]})", "This isn't a Brindlewick connections file."},
      {"newer version", R"({"format":"brindlewick-connections","version":2,"connections":"x"})",
       "This file was made by a newer version of Brindlewick (file format 2). Update the app to read it."},
      {"version as text", R"({"format":"brindlewick-connections","version":"2","connections":[]})", ""},
      {"version with a fraction", R"({"format":"brindlewick-connections","version":2.5,"connections":[]})", ""},
      {"version with an exponent", R"({"format":"brindlewick-connections","version":2e0,"connections":[]})", ""},
      {"negative version", R"({"format":"brindlewick-connections","version":-3,"connections":[]})", ""},
      {"no version", R"({"format":"brindlewick-connections","connections":[]})", ""},
      {"no connections", R"({"format":"brindlewick-connections","version":1})", "This file has no connections in it."},
      {"connections not a list", R"({"format":"brindlewick-connections","connections":{}})",
       "This file has no connections in it."},
      {"500 entries", file_with(five_hundred).dump(), ""},
      {"501 entries", file_with(many).dump(), "This file lists 501 connections; the limit is 500."},
  };
  for (const auto& c : cases) {
    TestHost host;
    auto path = (dir / "in.json").string();
    write_file(path, c.bytes);
    auto preview = host.call("preview_connection_import", {{"path", path}});
    auto import = host.call("import_connections", {{"path", path}});
    if (c.error.empty()) {
      EXPECT_TRUE(preview.has_value()) << c.what << ": " << (preview ? "" : preview.error().dump());
      EXPECT_TRUE(import.has_value()) << c.what;
      continue;
    }
    std::string expected = c.error;
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_EQ(failure(preview), expected) << c.what;
    EXPECT_EQ(failure(import), expected) << c.what;
    EXPECT_FALSE(std::filesystem::exists(store_file(host))) << c.what;
  }

  TestHost host;
  auto missing = (dir / "missing.json").string();
  EXPECT_EQ(failure(host.call("preview_connection_import", {{"path", missing}})),
            "Can't read " + missing + ": No such file or directory (os error 2)");
}

TEST(ConnectionsImport, ValidatesEachEntry) {
  using namespace std::string_literals;
  struct Case {
    json entry;
    const char* listed;  // nickname shown in the plan
    const char* reason;  // nullptr: usable
  } cases[] = {
      {entry("  Prod ", " https://prod.example.com "), "Prod", nullptr},
      {json::parse(R"({"nickname":"Bare","baseUrl":"https://x.example.com","extra":[1]})"), "Bare", nullptr},
      {json::parse(R"(["Pos","https://pos.example.com","oic","sso"])"), "Pos", nullptr},
      {json::parse(R"(["Pos","https://pos.example.com","fusion","basic","",false,1])"), "Pos",
       "Unreadable entry (a nickname and a URL are required)."},
      {json::parse(R"({"nickname":"N","baseUrl":"https://x","kind":null})"), "N",
       "Unreadable entry (a nickname and a URL are required)."},
      {json::parse(R"({"nickname":"N"})"), "N", "Unreadable entry (a nickname and a URL are required)."},
      {json::parse(R"({"baseUrl":"https://x"})"), "(unnamed)", "Unreadable entry (a nickname and a URL are required)."},
      {json::parse("7"), "(unnamed)", "Unreadable entry (a nickname and a URL are required)."},
      {entry("   ", "https://x.example.com"), "(unnamed)", "The nickname is empty."},
      {entry(std::string(200, 'n'), "https://x.example.com"), nullptr, nullptr},
      {entry(std::string(201, 'n'), "https://x.example.com"), nullptr, "The nickname is too long."},
      {entry("U", "prod.example.com"), "U", "The URL isn't valid."},
      {entry("U", "https://"), "U", "The URL isn't valid."},
      {entry("U", "https://999.1.1.1/"), "U", "The URL isn't valid."},
      {entry("U", "https://db.example.123/"), "U", "The URL isn't valid."},
      {entry("U", "https://10.0.0.1.nip.io/ords"), "U", nullptr},
      {entry("U", "ftp://files.example.com"), "U", "The URL must be http or https."},
      {entry("U", "mailto:a@example.com"), "U", "The URL must be http or https."},
      {entry("U", "HTTPS://X.example.com"), "U", nullptr},
      // A browser strips C0 controls and blanks from both ends before it reads an address; DEL goes too.
      {entry("U", "\x01https://scott:tiger@x.example.com"), "U", "The URL must not include a user name or password."},
      {entry("U", "\x1fhttps://scott@x.example.com\x7f"), "U", "The URL must not include a user name or password."},
      {entry("U", "\0 \x7f\x01https://:tiger@x.example.com\0"s), "U",
       "The URL must not include a user name or password."},
      {entry("U", "\x01https://x.example.com"), "U", "The URL isn't valid."},
      {entry("U", "\x7fhttps://@x.example.com\x1f"), "U", "The URL isn't valid."},
      // Nor do invisible characters hide a password, at the ends or inside the scheme's slashes.
      {entry("U", "\uFEFFhttps://scott:tiger@x.example.com\u0085"), "U",
       "The URL must not include a user name or password."},
      {entry("U", "https:/\u009b/\u200bscott@x.example.com"), "U", "The URL must not include a user name or password."},
      // Nor does leading text, visible or not; a colon and an "@" after the host name nobody.
      {entry("U", "x https://scott:tiger@x.example.com"), "U", "The URL must not include a user name or password."},
      {entry("U", "\u2800https://scott:tiger@x.example.com"), "U", "The URL must not include a user name or password."},
      {entry("U", "\u0300https://scott:tiger@x.example.com"), "U", "The URL must not include a user name or password."},
      {entry("U", "\U0001D159https://scott:tiger@x.example.com"), "U",
       "The URL must not include a user name or password."},
      // Nor does any other scheme behind leading text, read as at the start: with or without slashes, also in the
      // path; an "@" with no scheme before it there names nobody.
      {entry("U", "x/ ssh:scott:tiger@x.example.com"), "U", "The URL must not include a user name or password."},
      {entry("U", "https://x.example.com/a:b@c?to=mailto:bob@x.example.com#x:y@z"), "U",
       "The URL must not include a user name or password."},
      {entry("U", "https://x.example.com/a/b@c?to=bob@x.example.com#y@z"), "U", nullptr},
      // In the query and fragment only an address with "//" does: item lists, times, JSON and "mailto:" name nobody.
      {entry("U", "https://x.example.com/p?to=mailto:bob@x.example.com"), "U", nullptr},
      {entry("U", "https://x.example.com/ords/f?p=100:1:::NO::P1_EMAIL:kim@example.com#x:y@z"), "U", nullptr},
      {entry("U", "https://x.example.com/p?next=https:\\\\scott:tiger@x.example.com"), "U",
       "The URL must not include a user name or password."},
      {entry("U", "https://x.example.com/p#next=//scott@x.example.com"), "U",
       "The URL must not include a user name or password."},
      {entry("K", "https://x.example.com", "Fusion"), "K", "Unknown connection type \"Fusion\"."},
      {entry("A", "https://x.example.com", "oic", "oauth"), "A", "Unknown sign-in method \"oauth\"."},
      {entry("D", "https://x.example.com", "atp", "sso"), "D",
       "Autonomous Database connections sign in with a username and password."},
      {entry("D", "https://x.example.com", "atp", "basic", "  "), "D", "The ORDS schema is missing."},
      {entry("D", "https://x.example.com", "atp", "basic", " hr "), "D", nullptr},
      // Far beyond any real value: each import could otherwise add megabytes to the connections file.
      {entry("L", "https://x.example.com/" + std::string(2048 - 22, 'p')), "L", nullptr},
      {entry("L", "https://x.example.com/" + std::string(2049 - 22, 'p')), "L",
       "The URL is too long (at most 2048 characters)."},
      {entry("S", "https://x.example.com", "atp", "basic", std::string(128, 's')), "S", nullptr},
      {entry("S", "https://x.example.com", "atp", "basic", std::string(129, 's')), "S",
       "The ORDS schema is too long (at most 128 characters)."},
  };
  for (const auto& c : cases) {
    TestHost host;
    TempDir dir;
    auto path = (dir / "in.json").string();
    write_file(path, file_with(json::array({c.entry})).dump());
    auto plan = ok(host.call("preview_connection_import", {{"path", path}}));
    ASSERT_EQ(plan.size(), 1u) << c.entry;
    const auto& item = plan[0];
    if (c.listed) {
      EXPECT_EQ(item["nickname"], c.listed) << c.entry;
    }
    if (c.reason) {
      EXPECT_EQ(item["outcome"], "invalid") << c.entry;
      EXPECT_EQ(item["reason"], c.reason) << c.entry;
      EXPECT_EQ(item["finalNickname"], "") << c.entry;
    } else {
      EXPECT_EQ(item["outcome"], "new") << c.entry << ": " << item["reason"];
      EXPECT_TRUE(item["reason"].is_null());
    }
  }
}

TEST(ConnectionsImport, InvalidEntryListsOnlyTextValues) {
  TestHost host;
  TempDir dir;
  auto path = (dir / "in.json").string();
  write_file(path, file_with(json::parse(R"([{"nickname":" x ","baseUrl":5,"kind":"atp","authType":true}])")).dump());
  EXPECT_EQ(ok(host.call("preview_connection_import", {{"path", path}})),
            json::parse(R"([{"nickname":" x ","finalNickname":"","kind":"atp","baseUrl":"","authType":"",
                             "outcome":"invalid","reason":"Unreadable entry (a nickname and a URL are required)."}])"));
}

struct PlanCase {
  const char* what;
  std::vector<json> saved;  // inputs created first
  std::vector<json> entries;
  std::vector<std::pair<std::string, std::string>> expected;  // outcome, finalNickname
};

TEST(ConnectionsImport, PlansAgainstTheSavedConnectionsOnly) {
  auto atp_input = [](std::string nick, std::string schema) {
    auto in = input(nick, "https://adb.example.com", "basic", "atp");
    in["atpSchema"] = schema;
    return in;
  };
  const PlanCase cases[] = {
      {"same identity despite case, blanks and trailing slashes",
       {input("Mine", "https://Prod.Example.com")},
       {entry("Other", "  HTTPS://prod.example.com// ")},
       {{"duplicate", "Other"}}},
      {"a further path segment is another connection",
       {input("Mine", "https://prod.example.com")},
       {entry("Other", "https://prod.example.com/x")},
       {{"new", "Other"}}},
      {"the default port written out is another connection",
       {input("Mine", "https://prod.example.com")},
       {entry("Other", "https://prod.example.com:443")},
       {{"new", "Other"}}},
      {"another sign-in type is another connection",
       {input("Mine", "https://prod.example.com", "basic")},
       {entry("Mine", "https://prod.example.com", "fusion", "sso")},
       {{"renamed", "Mine (2)"}}},
      {"schema compared trimmed and without case",
       {atp_input("DB", " Hr")},
       {entry("DB2", "https://adb.example.com", "atp", "basic", "HR "), entry("DB3", "https://adb.example.com", "atp", "basic", "fin")},
       {{"duplicate", "DB2"}, {"new", "DB3"}}},
      {"taken nicknames skip to a free number",
       {input("prod", "https://a.example.com"), input("PROD (2)", "https://b.example.com")},
       {entry("Prod", "https://c.example.com")},
       {{"renamed", "Prod (3)"}}},
      {"entries take nicknames from each other but not identities",
       {},
       {entry("Prod", "https://c.example.com"), entry("prod", "https://c.example.com"),
        entry("Dev", "https://c.example.com"), entry("x", "bad url")},
       {{"new", "Prod"}, {"renamed", "prod (2)"}, {"new", "Dev"}, {"invalid", ""}}},
  };
  for (const auto& c : cases) {
    TestHost host;
    TempDir dir;
    for (const auto& in : c.saved) create(host, in);
    auto path = (dir / "in.json").string();
    write_file(path, file_with(c.entries).dump());
    auto plan = ok(host.call("preview_connection_import", {{"path", path}}));
    ASSERT_EQ(plan.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i]["outcome"], c.expected[i].first) << c.what << " #" << i;
      EXPECT_EQ(plan[i]["finalNickname"], c.expected[i].second) << c.what << " #" << i;
      if (c.expected[i].first == "duplicate") {
        EXPECT_EQ(plan[i]["reason"], "You already have a connection to this.") << c.what;
      }
    }
  }
}

TEST(ConnectionsImport, AddsUsableEntriesOnceWithoutCredentials) {
  TestHost host;
  TempDir dir;
  auto active = create(host, input("Prod", "https://prod.example.com"));
  ok(host.call("create_connection", {{"input", input("Other", "https://other.example.com")}}));
  auto path = (dir / "in.json").string();
  json entries = json::array({entry(" Prod ", "https://prod2.example.com "), entry("Dup", "https://PROD.example.com/"),
                              entry("", "https://x"), entry("ADB", "https://adb.example.com", "atp", "basic", " HR ")});
  entries[3]["allowInvalidCerts"] = true;
  write_file(path, file_with(entries).dump());

  auto preview = ok(host.call("preview_connection_import", {{"path", path}}));
  EXPECT_EQ(preview[0], json::parse(R"J({"nickname":"Prod","finalNickname":"Prod (2)","kind":"fusion",
      "baseUrl":"https://prod2.example.com","authType":"basic","outcome":"renamed","reason":null})J"));
  auto before = read_file(store_file(host));

  auto report = ok(host.call("import_connections", {{"path", path}}));
  EXPECT_EQ(report, json::parse(R"({"added":2,"renamed":1,"skipped":1,"invalid":1})"));
  auto view = ok(host.call("list_connections"));
  EXPECT_EQ(view["activeId"], active);
  ASSERT_EQ(view["connections"].size(), 4u);
  auto added = view["connections"][2];
  EXPECT_EQ(added["nickname"], "Prod (2)");
  EXPECT_EQ(added["baseUrl"], "https://prod2.example.com");
  EXPECT_EQ(added["username"], "");
  EXPECT_EQ(added["password"], "");
  EXPECT_TRUE(added["ssoToken"].is_null());
  EXPECT_EQ(added["mcpData"], false);
  EXPECT_EQ(added["id"].get<std::string>().size(), 36u);
  auto adb = view["connections"][3];
  EXPECT_EQ(adb["atpSchema"], " HR ");
  EXPECT_EQ(adb["allowInvalidCerts"], true);
  EXPECT_EQ(adb["kind"], "atp");
  EXPECT_NE(adb["id"], added["id"]);

  // The same file again adds nothing and leaves the file alone.
  before = read_file(store_file(host));
  EXPECT_EQ(ok(host.call("import_connections", {{"path", path}})),
            json::parse(R"({"added":0,"renamed":0,"skipped":3,"invalid":1})"));
  EXPECT_EQ(read_file(store_file(host)), before);
}

TEST(ConnectionsImport, EmptyListAndFirstImportActivation) {
  TestHost host;
  TempDir dir;
  auto empty = (dir / "empty.json").string();
  write_file(empty, file_with(json::array()).dump());
  EXPECT_EQ(ok(host.call("preview_connection_import", {{"path", empty}})), json::array());
  EXPECT_EQ(ok(host.call("import_connections", {{"path", empty}})),
            json::parse(R"({"added":0,"renamed":0,"skipped":0,"invalid":0})"));
  EXPECT_FALSE(std::filesystem::exists(store_file(host)));

  auto two = (dir / "two.json").string();
  write_file(two, file_with({entry("A", "https://a.example.com"), entry("B", "https://b.example.com")}).dump());
  ok(host.call("import_connections", {{"path", two}}));
  auto view = ok(host.call("list_connections"));
  EXPECT_EQ(view["activeId"], view["connections"][0]["id"]);
}

TEST(ConnectionsImport, ExportedFileImportsAsDuplicatesElsewhereAndNewInAnEmptyList) {
  TestHost source;
  TempDir dir;
  auto a = create(source, input("A", "https://a.example.com", "sso", "oic"));
  auto path = (dir / "out.json").string();
  ok(source.call("export_connections", {{"ids", json::array({a})}, {"path", path}}));
  EXPECT_EQ(ok(source.call("preview_connection_import", {{"path", path}}))[0]["outcome"], "duplicate");
  TestHost target;
  EXPECT_EQ(ok(target.call("import_connections", {{"path", path}}))["added"], 1);
  auto c = ok(target.call("list_connections"))["connections"][0];
  EXPECT_EQ(c["kind"], "oic");
  EXPECT_EQ(c["authType"], "sso");
}

TEST(ConnectionsImport, ABrokenConnectionsFileFailsAndStays) {
  TestHost host;
  TempDir dir;
  write_file(store_file(host), R"({"connections":[{"id":"a"}]})");
  auto path = (dir / "in.json").string();
  write_file(path, file_with(json::array({entry("A", "https://a.example.com")})).dump());
  auto expected = "Failed to parse " + store_file(host).string() + ": missing field `nickname` at line 1 column 26";
  EXPECT_EQ(failure(host.call("preview_connection_import", {{"path", path}})), expected);
  EXPECT_EQ(failure(host.call("import_connections", {{"path", path}})), expected);
  EXPECT_EQ(failure(host.call("export_connections", {{"ids", {"a"}}, {"path", (dir / "x.json").string()}})),
            expected);
  EXPECT_EQ(read_file(store_file(host)), R"({"connections":[{"id":"a"}]})");
}

}  // namespace

// The connection tools through the dispatcher, over an in-memory store of saved connections.
#include "mcp_fixture.hpp"
#include "mcp_server/tools/tools.hpp"

namespace {

using nlohmann::json;
using mcp_server::Connection;
using mcp_server::ConnectionInput;

const std::string kSavedNote =
    "Saved, but not usable yet: calls against it are refused with `not_confirmed` until the person confirms it in the "
    "Brindlewick window (Connections, click it — or Login, for sso). That cannot be done from here.";
const std::string kListNote =
    "Only `connected` connections accept calls. Status is confirmed by the user in the Brindlewick window and cannot "
    "be changed from here.";
const std::string kDeletedNote = "The connection and its stored credentials are gone. This cannot be undone from here.";
const std::string kFusionHint = "a fusion connection can be exposed for: data, bip";

// Keeps the saved connections in memory the way the connections file does: create appends with a new id, update
// replaces every field but the id, delete removes. `change_error` fails the three changes.
class StoreBackend : public mcptest::FakeBackend {
 public:
  std::optional<std::string> change_error;
  std::vector<ConnectionInput> created;
  std::vector<std::pair<std::string, ConnectionInput>> updated;
  std::vector<std::string> deleted;
  int reads = 0;
  // Runs as an update is written, before the stored connection changes.
  std::function<void()> on_update;

  std::expected<std::vector<Connection>, std::string> connections() override {
    ++reads;
    return FakeBackend::connections();
  }
  std::expected<Connection, std::string> create_connection(ConnectionInput in) override {
    created.push_back(in);
    if (change_error) return std::unexpected(*change_error);
    Connection c;
    c.id = "new-" + std::to_string(created.size());
    fill(c, in);
    conns.push_back(c);
    return c;
  }
  std::expected<Connection, std::string> update_connection(const std::string& id, ConnectionInput in) override {
    updated.emplace_back(id, in);
    if (on_update) on_update();
    if (change_error) return std::unexpected(*change_error);
    for (auto& c : conns)
      if (c.id == id) {
        fill(c, in);
        return c;
      }
    return std::unexpected(std::string("Connection not found"));
  }
  std::expected<void, std::string> delete_connection(const std::string& id) override {
    deleted.push_back(id);
    if (change_error) return std::unexpected(*change_error);
    std::erase_if(conns, [&](const Connection& c) { return c.id == id; });
    return {};
  }

 private:
  static void fill(Connection& c, const ConnectionInput& in) {
    c.nickname = in.nickname;
    c.baseUrl = in.baseUrl;
    c.username = in.username;
    c.password = in.password;
    c.authType = in.authType;
    c.mcpData = in.mcpData;
    c.mcpBip = in.mcpBip;
    c.mcpOic = in.mcpOic;
    c.mcpAtp = in.mcpAtp;
    c.atpSchema = in.atpSchema;
    c.allowInvalidCerts = in.allowInvalidCerts;
    c.kind = in.kind;
  }
};

Connection saved(std::string id, std::string nickname, std::string kind, std::initializer_list<const char*> roles) {
  Connection c = mcptest::connection(std::move(id), std::move(nickname), false, false);
  c.kind = std::move(kind);
  for (std::string_view r : roles) {
    if (r == "data") c.mcpData = true;
    if (r == "bip") c.mcpBip = true;
    if (r == "oic") c.mcpOic = true;
    if (r == "atp") c.mcpAtp = true;
  }
  if (c.kind == "atp") c.atpSchema = "hr";
  return c;
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

struct Direct {
  std::shared_ptr<StoreBackend> backend = std::make_shared<StoreBackend>();
  std::shared_ptr<mcp_server::Shared> shared = std::make_shared<mcp_server::Shared>();
  mcp_server::Ctx ctx{backend, std::make_shared<const std::string>(mcptest::kToken), shared};

  Direct() {
    backend->conns = {saved("id-1", "VXR", "fusion", {"data", "bip"}), saved("id-2", "Hidden", "fusion", {}),
                      saved("id-3", "adb", "atp", {"atp"}), saved("id-4", "Flows", "oic", {"oic"})};
  }
  void report(const std::string& id, const std::string& word) {
    std::lock_guard lock(shared->statuses_mutex);
    shared->statuses[id] = word;
  }
  std::optional<std::string> status(const std::string& id) {
    std::lock_guard lock(shared->statuses_mutex);
    auto it = shared->statuses.find(id);
    return it == shared->statuses.end() ? std::nullopt : std::optional(it->second);
  }
  tools::ToolResult<json> call(const std::string& name, const json& args) { return tools::call(ctx, name, args); }
};

struct Refusal {
  json args;
  std::string code;
  std::string message;
  std::optional<std::string> hint;
};

// Each case is refused as listed, and nothing is changed or announced.
void expect_refusals(Direct& d, const std::string& tool, const std::vector<Refusal>& cases) {
  auto created = d.backend->created.size(), updated = d.backend->updated.size(), deleted = d.backend->deleted.size();
  auto events = d.backend->events().size();
  for (const auto& c : cases) {
    auto r = d.call(tool, c.args);
    ASSERT_FALSE(r) << tool << " " << c.args.dump() << " -> " << r->dump();
    EXPECT_EQ(r.error().code, c.code) << c.args.dump();
    EXPECT_EQ(r.error().message, c.message) << c.args.dump();
    EXPECT_EQ(r.error().hint, c.hint) << c.args.dump();
  }
  EXPECT_EQ(d.backend->created.size(), created);
  EXPECT_EQ(d.backend->updated.size(), updated);
  EXPECT_EQ(d.backend->deleted.size(), deleted);
  EXPECT_EQ(d.backend->events().size(), events);
}

TEST(ListConnections, ShowsOnlyExposedConnectionsWithTheirRolesAndReportedStatus) {
  Direct d;
  d.report("id-1", "connected");
  d.report("id-4", "needs-login");
  d.report("id-2", "connected");
  // The arguments are not looked at.
  auto r = d.call("list_connections", json{{"roles", 5}, {"name", nullptr}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"connections", "note"}));
  EXPECT_EQ((*r)["note"], kListNote);
  EXPECT_EQ((*r)["connections"].dump(),
            R"([{"auth":"basic","instance":"https://fusion.example","name":"VXR","roles":["data","bip"],"status":"connected"},)"
            R"({"auth":"basic","instance":"https://fusion.example","name":"adb","roles":["atp"],"status":"unknown"},)"
            R"({"auth":"basic","instance":"https://fusion.example","name":"Flows","roles":["oic"],"status":"needs-login"}])");

  for (auto conns : {std::vector<Connection>{}, std::vector<Connection>{saved("h", "Hidden", "fusion", {})}}) {
    d.backend->conns = conns;
    auto empty = d.call("list_connections", nullptr);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->dump(), json({{"connections", json::array()}, {"note", kListNote}}).dump());
  }

  d.backend->store_error = "Failed to parse /x/connections.json: bad";
  auto failed = d.call("list_connections", json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "store_error");
  EXPECT_EQ(failed.error().message, "Failed to parse /x/connections.json: bad");
  EXPECT_FALSE(failed.error().hint);
  EXPECT_TRUE(d.backend->events().empty());
}

TEST(CreateConnection, RefusesInTheOrderOfItsChecks) {
  Direct d;
  const json base = {{"name", "New"}, {"instance", "https://new.example"}, {"username", "u"}, {"password", "p"},
                     {"roles", {"data"}}};
  auto with = [&](json changes) {
    json args = base;
    for (auto& [k, v] : changes.items()) {
      if (v.is_string() && v == "<drop>") args.erase(k);
      else args[k] = v;
    }
    return args;
  };
  const std::string sso_atp =
      "`auth` sso is available for a fusion or oic connection; atp authenticates with the schema's own credentials";
  std::vector<Refusal> cases = {
      {json::object(), "invalid_arguments", "`name` is required", std::nullopt},
      {with({{"name", 3}}), "invalid_arguments", "`name` must be a string", std::nullopt},
      {with({{"name", nullptr}}), "invalid_arguments", "`name` must be a string", std::nullopt},
      {with({{"name", " \u3000 "}}), "invalid_arguments", "`name` must not be empty", std::nullopt},
      {with({{"instance", "<drop>"}, {"roles", 5}}), "invalid_arguments", "`instance` is required", std::nullopt},
      {with({{"instance", "  "}}), "invalid_arguments", "`instance` must not be empty", std::nullopt},
      // Argument types are read before anything is validated, roles before allow_invalid_certs.
      {with({{"kind", "FUSION"}, {"roles", "data"}}), "invalid_arguments", "`roles` must be an array of strings",
       std::nullopt},
      {with({{"roles", {"data", 1}}, {"allow_invalid_certs", "yes"}}), "invalid_arguments",
       "`roles` must be an array of strings", std::nullopt},
      {with({{"roles", json::object()}}), "invalid_arguments", "`roles` must be an array of strings", std::nullopt},
      {with({{"kind", "FUSION"}, {"allow_invalid_certs", "yes"}}), "invalid_arguments",
       "`allow_invalid_certs` must be true or false", std::nullopt},
      {with({{"allow_invalid_certs", 1}}), "invalid_arguments", "`allow_invalid_certs` must be true or false",
       std::nullopt},
      // Kind and auth are taken as sent.
      {with({{"kind", "FUSION"}, {"auth", "x"}}), "invalid_arguments", "`kind` must be fusion, oic or atp, not \"FUSION\"",
       std::nullopt},
      {with({{"kind", " atp"}}), "invalid_arguments", "`kind` must be fusion, oic or atp, not \" atp\"", std::nullopt},
      {with({{"auth", "SSO"}, {"instance", "ftp://x"}}), "invalid_arguments",
       "`auth` must be basic or sso, not \"SSO\"", std::nullopt},
      // The instance is checked before names, roles and credentials.
      {with({{"name", "vxr"}, {"instance", "ftp://new.example"}, {"roles", {"oic"}}, {"username", "<drop>"}}),
       "invalid_arguments", "`instance` must start with https:// or http://", std::nullopt},
      {with({{"instance", "HTTPS://new.example"}}), "invalid_arguments",
       "`instance` must start with https:// or http://", std::nullopt},
      // A user name or password in the address is refused as the window refuses it, also before names and roles.
      {with({{"name", "vxr"}, {"instance", "https://scott:tiger@new.example"}, {"roles", {"oic"}}}),
       "invalid_arguments", "The URL must not include a user name or password.", std::nullopt},
      {with({{"instance", "https://scott@new.example"}}), "invalid_arguments",
       "The URL must not include a user name or password.", std::nullopt},
      // And before the scheme, so an address a browser reads once its ends are stripped is named for its password.
      {with({{"instance", "\x01https://scott:tiger@new.example"}, {"roles", {"oic"}}}), "invalid_arguments",
       "The URL must not include a user name or password.", std::nullopt},
      {with({{"instance", "\x7f https://:tiger@new.example"}}), "invalid_arguments",
       "The URL must not include a user name or password.", std::nullopt},
      {with({{"instance", "\u2060https:\u200b//scott:tiger@new.example"}, {"roles", {"oic"}}}), "invalid_arguments",
       "The URL must not include a user name or password.", std::nullopt},
      {with({{"instance", "\x01https://new.example"}}), "invalid_arguments",
       "`instance` must start with https:// or http://", std::nullopt},
      // Or behind leading text, visible or not.
      {with({{"instance", "x https://scott:tiger@new.example"}}), "invalid_arguments",
       "The URL must not include a user name or password.", std::nullopt},
      {with({{"instance", "\u2800https://scott:tiger@new.example"}}), "invalid_arguments",
       "The URL must not include a user name or password.", std::nullopt},
      {with({{"instance", "\u0300https://scott:tiger@new.example"}}), "invalid_arguments",
       "The URL must not include a user name or password.", std::nullopt},
      {with({{"instance", "\U0001D159https://scott:tiger@new.example"}}), "invalid_arguments",
       "The URL must not include a user name or password.", std::nullopt},
      // Any other scheme behind leading text is read as at the start, with or without slashes; in the query, an
      // address with "//".
      {with({{"instance", "x/ ssh:scott:tiger@new.example"}}), "invalid_arguments",
       "The URL must not include a user name or password.", std::nullopt},
      {with({{"instance", "https://new.example/p?next=//scott:tiger@x.example"}}), "invalid_arguments",
       "The URL must not include a user name or password.", std::nullopt},
      // Any saved connection holds its name, exposed or not, in ASCII case; the stored spelling is quoted.
      {with({{"name", "hIDDEN"}, {"roles", json::array()}}), "name_taken",
       "a connection named \"Hidden\" already exists on this install", "pick a different name"},
      {with({{"name", " vxr "}, {"roles", {"oic"}}}), "name_taken",
       "a connection named \"VXR\" already exists on this install", "pick a different name"},
      {with({{"roles", "<drop>"}, {"username", "<drop>"}}), "invalid_arguments", "`roles` must name at least one role",
       kFusionHint},
      {with({{"roles", nullptr}}), "invalid_arguments", "`roles` must name at least one role", kFusionHint},
      {with({{"roles", {"data", "atp", "oic"}}}), "invalid_arguments", "role \"atp\" is not valid for a fusion connection",
       kFusionHint},
      {with({{"roles", {"Data", "OIC"}}}), "invalid_arguments", "role \"oic\" is not valid for a fusion connection",
       kFusionHint},
      {with({{"kind", "oic"}, {"roles", {"data"}}}), "invalid_arguments", "role \"data\" is not valid for a oic connection",
       "a oic connection can be exposed for: oic"},
      {with({{"kind", "atp"}, {"roles", {"oic"}}}), "invalid_arguments", "role \"oic\" is not valid for a atp connection",
       "a atp connection can be exposed for: atp"},
      // sso on atp is answered before anything about credentials or the schema.
      {with({{"kind", "atp"}, {"auth", "sso"}, {"roles", {"atp"}}}), "invalid_arguments", sso_atp,
       "create it with basic auth, a username and a password"},
      {with({{"auth", "sso"}, {"password", "<drop>"}}), "invalid_arguments",
       "an sso connection takes no username or password",
       "the person logs in from the app; the username is read from the token then"},
      {with({{"auth", "sso"}, {"username", "<drop>"}}), "invalid_arguments",
       "an sso connection takes no username or password",
       "the person logs in from the app; the username is read from the token then"},
      {with({{"username", "<drop>"}, {"password", "<drop>"}}), "invalid_arguments",
       "`username` is required for basic auth", std::nullopt},
      {with({{"username", "   "}}), "invalid_arguments", "`username` is required for basic auth", std::nullopt},
      {with({{"username", 7}}), "invalid_arguments", "`username` is required for basic auth", std::nullopt},
      {with({{"password", " \t"}}), "invalid_arguments", "`password` is required for basic auth", std::nullopt},
      {with({{"kind", "atp"}, {"roles", {"atp"}}, {"atp_schema", "  "}}), "invalid_arguments",
       "`atp_schema` is required for an atp connection", "it is the <schema> in /ords/<schema>/_/sql"},
      // The schema is a path segment of the address that receives the credentials.
      {with({{"kind", "atp"}, {"roles", {"atp"}}, {"atp_schema", "hr/../admin"}}), "invalid_arguments",
       "`atp_schema` must be an Oracle name (letters, digits, _ $ #), not \"hr/../admin\"",
       "it is the <schema> in /ords/<schema>/_/sql"},
      {with({{"kind", "atp"}, {"roles", {"atp"}}, {"atp_schema", " hr?x=1 "}}), "invalid_arguments",
       "`atp_schema` must be an Oracle name (letters, digits, _ $ #), not \"hr?x=1\"",
       "it is the <schema> in /ords/<schema>/_/sql"},
      {with({{"atp_schema", "h%72"}}), "invalid_arguments",
       "`atp_schema` must be an Oracle name (letters, digits, _ $ #), not \"h%72\"",
       "it is the <schema> in /ords/<schema>/_/sql"},
      {with({{"kind", "atp"}, {"roles", {"atp"}}, {"atp_schema", "schéma"}}), "invalid_arguments",
       "`atp_schema` must be an Oracle name (letters, digits, _ $ #), not \"schéma\"",
       "it is the <schema> in /ords/<schema>/_/sql"},
  };
  expect_refusals(d, "create_connection", cases);

  // The format checks never read the saved connections; the name check does, and reports a store failure.
  d.backend->reads = 0;
  d.backend->store_error = "Failed to read connections.json: denied";
  auto format = d.call("create_connection", with({{"instance", "ftp://x"}}));
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error().message, "`instance` must start with https:// or http://");
  EXPECT_EQ(d.backend->reads, 0);
  auto unreadable = d.call("create_connection", base);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "store_error");
  EXPECT_EQ(unreadable.error().message, "Failed to read connections.json: denied");
  EXPECT_FALSE(unreadable.error().hint);
  EXPECT_TRUE(d.backend->created.empty());

  // A store that cannot write: the Backend's text, and no record.
  d.backend->store_error.reset();
  d.backend->change_error = "Failed to write connections.json.tmp: full";
  auto unwritten = d.call("create_connection", base);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().code, "store_error");
  EXPECT_EQ(unwritten.error().message, "Failed to write connections.json.tmp: full");
  EXPECT_FALSE(unwritten.error().hint);
  EXPECT_EQ(d.backend->created.size(), 1u);
  EXPECT_TRUE(d.backend->events().empty());
}

TEST(CreateConnection, SavesWhatWasAskedAndAnnouncesIt) {
  Direct d;
  struct Case {
    json args;
    std::string input;  // the ConnectionInput handed to the Backend, in its codec order
    std::string roles;
  };
  const Case cases[] = {
      // Names, URLs, user names and schemas are trimmed; passwords are not; roles are trimmed and lower-cased.
      {{{"name", " New One\u00a0"}, {"instance", " https://new.example "}, {"username", "  kim "}, {"password", " p w "},
        {"roles", {" DATA ", "bip", "data"}}, {"atp_schema", " s "}, {"allow_invalid_certs", nullptr}, {"kind", "  "},
        {"auth", nullptr}, {"ignored", 1}},
       R"({"nickname":"New One","baseUrl":"https://new.example","username":"kim","password":" p w ","authType":"basic",)"
       R"("mcpData":true,"mcpBip":true,"mcpOic":false,"mcpAtp":false,"atpSchema":"s","allowInvalidCerts":false,"kind":"fusion"})",
       R"(["data","bip"])"},
      {{{"name", "Sso"}, {"instance", "http://sso.example"}, {"auth", "sso"}, {"roles", {"bip"}}, {"username", " "}},
       R"({"nickname":"Sso","baseUrl":"http://sso.example","username":"","password":"","authType":"sso",)"
       R"("mcpData":false,"mcpBip":true,"mcpOic":false,"mcpAtp":false,"atpSchema":"","allowInvalidCerts":false,"kind":"fusion"})",
       R"(["bip"])"},
      {{{"name", "Flows2"}, {"instance", "https://oic.example"}, {"kind", "oic"}, {"roles", {"OIC"}},
        {"username", "svc"}, {"password", "pw"}, {"allow_invalid_certs", true}},
       R"({"nickname":"Flows2","baseUrl":"https://oic.example","username":"svc","password":"pw","authType":"basic",)"
       R"("mcpData":false,"mcpBip":false,"mcpOic":true,"mcpAtp":false,"atpSchema":"","allowInvalidCerts":true,"kind":"oic"})",
       R"(["oic"])"},
      {{{"name", "adb2"}, {"instance", "https://adb.example"}, {"kind", "atp"}, {"roles", {"atp"}},
        {"username", "admin"}, {"password", "pw"}, {"atp_schema", "HR"}},
       R"({"nickname":"adb2","baseUrl":"https://adb.example","username":"admin","password":"pw","authType":"basic",)"
       R"("mcpData":false,"mcpBip":false,"mcpOic":false,"mcpAtp":true,"atpSchema":"HR","allowInvalidCerts":false,"kind":"atp"})",
       R"(["atp"])"},
  };
  for (const auto& c : cases) {
    auto before = d.backend->created.size();
    auto r = d.call("create_connection", c.args);
    ASSERT_TRUE(r) << c.args.dump() << " -> " << r.error().message;
    ASSERT_EQ(d.backend->created.size(), before + 1);
    const auto& input = d.backend->created.back();
    EXPECT_EQ(bwjson::write(input).dump(), c.input);
    EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"auth", "instance", "kind", "name", "note", "roles", "status"}));
    EXPECT_EQ((*r)["name"], input.nickname);
    EXPECT_EQ((*r)["instance"], input.baseUrl);
    EXPECT_EQ((*r)["auth"], input.authType.text());
    EXPECT_EQ((*r)["kind"], input.kind.text());
    EXPECT_EQ((*r)["roles"].dump(), c.roles);
    EXPECT_EQ((*r)["status"], "unknown");
    EXPECT_EQ((*r)["note"], kSavedNote);
    // The new connection has no reported status, so the gate refuses it.
    auto gated = d.call("run_sql", json{{"connection", input.nickname}, {"sql", "select 1 from dual"}});
    if (input.mcpData) {
      ASSERT_FALSE(gated);
      EXPECT_EQ(gated.error().code, "not_confirmed");
    }
  }
  EXPECT_TRUE(d.backend->calls().empty());

  auto events = d.backend->events();
  ASSERT_EQ(events.size(), std::size(cases));
  const char* names[] = {"New One", "Sso", "Flows2", "adb2"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(keys_of(events[i]), (std::vector<std::string>{"at", "connection", "kind"}));
    EXPECT_EQ(events[i]["kind"], "connection_created");
    EXPECT_EQ(events[i]["connection"], names[i]);
    EXPECT_GT(events[i]["at"].get<std::uint64_t>(), 0u);
  }
  // The list now shows the new ones, unconfirmed.
  auto listed = d.call("list_connections", json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["connections"].size(), 7u);
  EXPECT_EQ((*listed)["connections"][3]["name"], "New One");
  EXPECT_EQ((*listed)["connections"][3]["status"], "unknown");
}

TEST(UpdateConnection, FindsOnlyExposedConnectionsBeforeReadingTheRest) {
  Direct d;
  std::vector<Refusal> cases = {
      {json::object(), "invalid_arguments", "`name` is required", std::nullopt},
      {{{"name", ""}}, "invalid_arguments", "`name` must not be empty", std::nullopt},
      // The connection is looked up before any other argument is read.
      {{{"name", "Nobody"}, {"roles", 5}, {"allow_invalid_certs", "x"}}, "unknown_connection",
       "no connection named \"Nobody\" is exposed", "call list_connections; exposed: VXR, adb, Flows"},
      {{{"name", "Hidden"}}, "unknown_connection", "no connection named \"Hidden\" is exposed",
       "call list_connections; exposed: VXR, adb, Flows"},
      {{{"name", "id-2"}}, "unknown_connection", "no connection named \"id-2\" is exposed",
       "call list_connections; exposed: VXR, adb, Flows"},
      {{{"name", " VXR"}}, "unknown_connection", "no connection named \" VXR\" is exposed",
       "call list_connections; exposed: VXR, adb, Flows"},
      {{{"name", "ID-1"}}, "unknown_connection", "no connection named \"ID-1\" is exposed",
       "call list_connections; exposed: VXR, adb, Flows"},
      {{{"name", "vxr"}, {"roles", {"data", 2}}}, "invalid_arguments", "`roles` must be an array of strings",
       std::nullopt},
      {{{"name", "vxr"}, {"allow_invalid_certs", "no"}}, "invalid_arguments",
       "`allow_invalid_certs` must be true or false", std::nullopt},
      // Another connection's name, exposed or not, in any ASCII case.
      {{{"name", "vxr"}, {"new_name", "HIDDEN"}}, "name_taken",
       "a connection named \"Hidden\" already exists on this install", "pick a different name"},
      {{{"name", "id-3"}, {"new_name", "vxr"}}, "name_taken", "a connection named \"VXR\" already exists on this install",
       "pick a different name"},
      // Stored roles must suit a new kind; an explicit empty list is refused.
      {{{"name", "VXR"}, {"kind", "atp"}}, "invalid_arguments", "role \"data\" is not valid for a atp connection",
       "a atp connection can be exposed for: atp"},
      {{{"name", "VXR"}, {"roles", json::array()}}, "invalid_arguments", "`roles` must name at least one role",
       kFusionHint},
      {{{"name", "VXR"}, {"instance", "file:///etc"}}, "invalid_arguments",
       "`instance` must start with https:// or http://", std::nullopt},
      {{{"name", "adb"}, {"auth", "sso"}}, "invalid_arguments",
       "`auth` sso is available for a fusion or oic connection; atp authenticates with the schema's own credentials",
       "create it with basic auth, a username and a password"},
  };
  expect_refusals(d, "update_connection", cases);

  d.backend->conns.clear();
  expect_refusals(d, "update_connection",
                  {{{{"name", "VXR"}}, "unknown_connection", "no connection named \"VXR\" is exposed",
                    "call list_connections; exposed: "}});
  d.backend->store_error = "Failed to read connections.json: gone";
  expect_refusals(d, "update_connection",
                  {{{{"name", "VXR"}}, "store_error", "Failed to read connections.json: gone", std::nullopt}});
}

TEST(UpdateConnection, ChangesOnlyWhatIsGivenAndDropsTheConfirmation) {
  Direct d;
  d.backend->conns[0].allowInvalidCerts = true;
  d.report("id-1", "connected");
  d.report("id-3", "connected");

  // Found by its nickname in other case; only the password changes, given blanks keep what is stored.
  auto r = d.call("update_connection", json{{"name", "vxr"}, {"password", " new pw "}, {"username", "  "},
                                            {"new_name", ""}, {"kind", nullptr}, {"roles", nullptr}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(d.backend->updated.size(), 1u);
  EXPECT_EQ(d.backend->updated[0].first, "id-1");
  EXPECT_EQ(bwjson::write(d.backend->updated[0].second).dump(),
            R"({"nickname":"VXR","baseUrl":"https://fusion.example","username":"u","password":" new pw ","authType":"basic",)"
            R"("mcpData":true,"mcpBip":true,"mcpOic":false,"mcpAtp":false,"atpSchema":"","allowInvalidCerts":true,"kind":"fusion"})");
  EXPECT_EQ(r->dump(), json({{"name", "VXR"},
                             {"instance", "https://fusion.example"},
                             {"auth", "basic"},
                             {"kind", "fusion"},
                             {"roles", {"data", "bip"}},
                             {"status", "unknown"},
                             {"note", kSavedNote}})
                           .dump());
  EXPECT_FALSE(d.status("id-1"));
  EXPECT_EQ(d.status("id-3"), "connected");
  auto listed = d.call("list_connections", json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["connections"][0]["status"], "unknown");
  auto gated = d.call("run_sql", json{{"connection", "VXR"}, {"sql", "select 1 from dual"}});
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().code, "not_confirmed");

  // Found by its id; renamed to its own name in other case, roles replaced, certificates switched off, moved to
  // another origin with the password given again.
  d.report("id-1", "connected");
  auto renamed = d.call("update_connection", json{{"name", "id-1"}, {"new_name", " vxr "}, {"roles", {"Bip"}},
                                                  {"allow_invalid_certs", false}, {"instance", " http://other.example "},
                                                  {"password", " new pw "}});
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(bwjson::write(d.backend->updated[1].second).dump(),
            R"({"nickname":"vxr","baseUrl":"http://other.example","username":"u","password":" new pw ","authType":"basic",)"
            R"("mcpData":false,"mcpBip":true,"mcpOic":false,"mcpAtp":false,"atpSchema":"","allowInvalidCerts":false,"kind":"fusion"})");
  EXPECT_EQ((*renamed)["name"], "vxr");
  EXPECT_EQ((*renamed)["roles"].dump(), R"(["bip"])");
  EXPECT_FALSE(d.status("id-1"));

  // Kind and roles change together.
  auto moved = d.call("update_connection", json{{"name", "adb"}, {"kind", "oic"}, {"roles", {"oic"}}, {"password", "p"}});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ((*moved)["kind"], "oic");
  EXPECT_EQ(d.backend->updated[2].second.atpSchema, "hr");  // kept, though the kind no longer uses it
  EXPECT_FALSE(d.status("id-3"));

  auto events = d.backend->events();
  ASSERT_EQ(events.size(), 3u);
  const char* names[] = {"VXR", "vxr", "adb"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(keys_of(events[i]), (std::vector<std::string>{"at", "connection", "kind"}));
    EXPECT_EQ(events[i]["kind"], "connection_updated");
    EXPECT_EQ(events[i]["connection"], names[i]);
  }

  // A failed write changes nothing: the status stays and no record is sent.
  d.report("id-4", "connected");
  d.backend->change_error = "Failed to replace connections.json: busy";
  auto failed = d.call("update_connection", json{{"name", "Flows"}, {"password", "x"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "store_error");
  EXPECT_EQ(failed.error().message, "Failed to replace connections.json: busy");
  EXPECT_FALSE(failed.error().hint);
  EXPECT_EQ(d.status("id-4"), "connected");
  EXPECT_EQ(d.backend->events().size(), 3u);
}

TEST(UpdateConnection, MovingAStoredPasswordNeedsThePasswordAgain) {
  Direct d;
  Connection sso = saved("s-1", "Sso", "fusion", {"data"});
  sso.authType = "sso";
  sso.username = "";
  sso.password = "old";
  Connection signed_in = sso;
  signed_in.id = "s-2";
  signed_in.nickname = "Signed in";
  signed_in.password = "";
  Connection trusting = saved("t-1", "Trusting", "fusion", {"data"});
  trusting.allowInvalidCerts = true;
  d.backend->conns = {saved("id-1", "VXR", "fusion", {"data"}), saved("id-3", "adb", "atp", {"atp"}), sso, signed_in,
                      trusting};
  const std::string message =
      "`password` is required when the instance's origin, the kind or `auth` changes, or when `allow_invalid_certs` is "
      "switched on";
  const std::string hint = "the stored password is only sent where it was saved for; ask the person for it";
  std::vector<Refusal> refused;
  for (json args : {json{{"name", "VXR"}, {"instance", "https://other.example"}},
                    json{{"name", "VXR"}, {"instance", "http://fusion.example"}},
                    json{{"name", "VXR"}, {"instance", "https://fusion.example:8443"}},
                    json{{"name", "VXR"}, {"instance", "https://fusion.example.other.example"}},
                    json{{"name", "VXR"}, {"kind", "oic"}, {"roles", {"oic"}}},
                    json{{"name", "VXR"}, {"allow_invalid_certs", true}},
                    json{{"name", "VXR"}, {"password", "  "}, {"allow_invalid_certs", true}},
                    json{{"name", "adb"}, {"instance", "https://ords.other.example"}, {"atp_schema", "hr"}},
                    json{{"name", "Sso"}, {"auth", "basic"}, {"username", "kim"}}})
    refused.push_back({args, "invalid_arguments", message, hint});
  // An address that puts the stored host in front of an "@" names another host, and is refused for its user name.
  refused.push_back({json{{"name", "VXR"}, {"instance", "https://fusion.example@other.example"}}, "invalid_arguments",
                     "The URL must not include a user name or password.", std::nullopt});
  refused.push_back({json{{"name", "VXR"}, {"instance", "\u2800https://scott:tiger@fusion.example"}},
                     "invalid_arguments", "The URL must not include a user name or password.", std::nullopt});
  for (const char* instance : {"x/ ssh:scott:tiger@fusion.example", "https://fusion.example/a:b@c",
                               "https://other.example/a:b@c?to=mailto:bob@x.example#x:y@z"})
    refused.push_back({json{{"name", "VXR"}, {"instance", instance}, {"password", "pw"}}, "invalid_arguments",
                       "The URL must not include a user name or password.", std::nullopt});
  expect_refusals(d, "update_connection", refused);

  // The same origin in another spelling, switching certificate checks back on, an sso result, or the password in the
  // same call: nothing stored goes anywhere new.
  const json accepted[] = {
      {{"name", "VXR"}, {"instance", "https://Fusion.Example:443/fscmUI/"}},
      {{"name", "Trusting"}, {"allow_invalid_certs", true}, {"new_name", "Trusting 2"}},
      {{"name", "Trusting 2"}, {"allow_invalid_certs", false}},
      {{"name", "Signed in"}, {"instance", "https://elsewhere.example"}},
      {{"name", "VXR"}, {"instance", "https://other.example"}, {"password", "typed again"}},
      {{"name", "adb"}, {"kind", "fusion"}, {"roles", {"data"}}, {"allow_invalid_certs", true}, {"password", "pw"}},
      // An "@" after the host with no colon before it names nobody, nor do a colon and an "@" in the query.
      {{"name", "VXR"}, {"instance", "https://other.example/a/b@c?to=bob@x.example#y@z"}, {"password", "pw"}},
      {{"name", "VXR"}, {"instance", "https://other.example/p?to=mailto:bob@x.example#x:y@z"}, {"password", "pw"}},
  };
  for (const auto& args : accepted) {
    auto r = d.call("update_connection", args);
    EXPECT_TRUE(r) << args.dump() << " -> " << r.error().message;
  }
  EXPECT_EQ(d.backend->updated.size(), std::size(accepted));
  EXPECT_EQ(d.backend->updated[4].second.password, "typed again");
}

// No call can see the confirmation while the new address is being written, nor a word the window reported meanwhile.
TEST(UpdateConnection, TheConfirmationIsDroppedBeforeAndAfterTheWrite) {
  Direct d;
  d.report("id-1", "connected");
  std::optional<std::string> during;
  d.backend->on_update = [&] {
    during = d.status("id-1");
    d.report("id-1", "connected");
  };
  auto r = d.call("update_connection", json{{"name", "VXR"}, {"new_name", "VXR 2"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(during, std::nullopt);
  EXPECT_EQ(d.status("id-1"), std::nullopt);
  EXPECT_EQ((*r)["status"], "unknown");
}

TEST(UpdateConnection, AnSsoConnectionKeepsItsSignInUserName) {
  Direct d;
  Connection sso = saved("s-1", "Sso", "fusion", {"data"});
  sso.authType = "sso";
  sso.username = "kim.lowe";
  sso.password = "";
  d.backend->conns = {sso};
  const std::string message = "an sso connection takes no username or password";
  const std::string hint = "the person logs in from the app; the username is read from the token then";
  expect_refusals(d, "update_connection",
                  {{{{"name", "Sso"}, {"roles", {"data", "bip"}}}, "invalid_arguments", message, hint},
                   {{{"name", "Sso"}, {"username", " "}}, "invalid_arguments", message, hint},
                   {{{"name", "Sso"}, {"password", "pw"}}, "invalid_arguments", message, hint},
                   {{{"name", "Sso"}, {"auth", "basic"}}, "invalid_arguments", "`password` is required for basic auth",
                    std::nullopt}});
  auto r = d.call("update_connection", json{{"name", "Sso"}, {"auth", "basic"}, {"password", "pw"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(d.backend->updated.at(0).second.username, "kim.lowe");
  EXPECT_EQ(d.backend->updated.at(0).second.authType, "basic");
  EXPECT_EQ((*r)["auth"], "basic");
}

TEST(DeleteConnection, RemovesTheConnectionItsStatusAndItsCursors) {
  Direct d;
  d.backend->conns = {saved("id-1", "VXR", "fusion", {"data"}), saved("id-5", "Other", "fusion", {"data"}),
                      saved("id-2", "Hidden", "fusion", {})};
  d.backend->rows = 5;
  d.report("id-1", "connected");
  d.report("id-5", "connected");
  std::string cursors[2];
  const char* on[] = {"VXR", "Other"};
  for (int i = 0; i < 2; ++i) {
    auto r = d.call("run_sql", json{{"connection", on[i]}, {"sql", "select 1 from dual"}, {"max_rows", 2}});
    ASSERT_TRUE(r) << r.error().message;
    cursors[i] = (*r)["cursor"].get<std::string>();
  }
  auto queries = d.backend->events().size();

  expect_refusals(d, "delete_connection",
                  {{json::object(), "invalid_arguments", "`name` is required", std::nullopt},
                   {{{"name", 1}}, "invalid_arguments", "`name` must be a string", std::nullopt},
                   {{{"name", "Hidden"}}, "unknown_connection", "no connection named \"Hidden\" is exposed",
                    "call list_connections; exposed: VXR, Other"}});

  // A failed delete changes nothing.
  d.backend->change_error = "Failed to write connections.json.tmp: full";
  auto failed = d.call("delete_connection", json{{"name", "vxr"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "store_error");
  EXPECT_EQ(failed.error().message, "Failed to write connections.json.tmp: full");
  EXPECT_EQ(d.status("id-1"), "connected");
  {
    std::lock_guard lock(d.shared->cursors_mutex);
    EXPECT_EQ(d.shared->cursors.size(), 2u);
  }
  EXPECT_EQ(d.backend->events().size(), queries);

  d.backend->change_error.reset();
  auto r = d.call("delete_connection", json{{"name", "vxr"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), json({{"deleted", "VXR"}, {"note", kDeletedNote}}).dump());
  EXPECT_EQ(d.backend->deleted.back(), "id-1");
  EXPECT_FALSE(d.status("id-1"));
  EXPECT_EQ(d.status("id-5"), "connected");

  auto gone = d.call("fetch_rows", json{{"cursor", cursors[0]}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "unknown_cursor");
  auto kept = d.call("fetch_rows", json{{"cursor", cursors[1]}});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ((*kept)["offset"], 2);

  auto events = d.backend->events();
  ASSERT_EQ(events.size(), queries + 3);  // the delete, then the two records of the fetch
  const auto& deleted = events[queries];
  EXPECT_EQ(keys_of(deleted), (std::vector<std::string>{"at", "connection", "kind"}));
  EXPECT_EQ(deleted["kind"], "connection_deleted");
  EXPECT_EQ(deleted["connection"], (*r)["deleted"]);

  // By id; afterwards the name is unknown.
  auto by_id = d.call("delete_connection", json{{"name", "id-5"}});
  ASSERT_TRUE(by_id) << by_id.error().message;
  EXPECT_EQ((*by_id)["deleted"], "Other");
  auto again = d.call("delete_connection", json{{"name", "Other"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "unknown_connection");
  EXPECT_EQ(again.error().hint, "call list_connections; exposed: ");
  EXPECT_EQ(again.error().http_status(), 404u);
}

}  // namespace

/*
 * Checks how commands are called by name with JSON arguments: which arguments are read, which are
 * refused, and how the answer or failure is worded. The first test reads arguments directly from
 * JSON; the table-driven tests after it send real commands through a test host, so a row shows
 * either an argument failure or a message from the command's own body. Failure texts are compared
 * whole, so a change of wording breaks these tests. Later tests check the stored effect of a call,
 * bodies that throw, the file clipboard without Windows, and that the command table holds no name
 * twice.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>

#include "support/test_host.hpp"

namespace {

using bwjson::json;

// One row of the argument reading test. A null error means that the read must succeed, otherwise
// the text must match exactly.
struct ArgCase {
  const char* args;
  const char* error;  // nullptr: read
};

// Reads four arguments of different types from one object. An integer that does not fit its type
// is an "invalid value", while a fraction or another JSON type is an "invalid type": for the port,
// 70000 gives the first and 80.5 the second.
TEST(CommandArgs, ReadByTheTypeTable) {
  // The port is a plain type, so its key is required. The other three are optional, and an absent
  // key or a null reads as no value.
  struct Out {
    std::uint16_t port;
    std::optional<std::int64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> id;
  };
  // Reads one key after the other and returns at the first failure, so the error names the
  // earliest bad key in this order. With {"port":80,"id":7} the port is read, offset and limit are
  // absent and pass, and id fails. An array instead of an object fails at port, because that is
  // read first.
  auto read = [](const json& a) -> std::expected<Out, std::string> {
    Out o{};
    auto port = app::read_command_arg<std::uint16_t>(a, "cmd", "port");
    if (!port) return std::unexpected(port.error());
    auto offset = app::read_command_arg<std::optional<std::int64_t>>(a, "cmd", "offset");
    if (!offset) return std::unexpected(offset.error());
    auto limit = app::read_command_arg<std::optional<std::uint64_t>>(a, "cmd", "limit");
    if (!limit) return std::unexpected(limit.error());
    auto id = app::read_command_arg<std::optional<std::string>>(a, "cmd", "id");
    if (!id) return std::unexpected(id.error());
    return Out{*port, *offset, *limit, *id};
  };
  // The second row holds the limits of the three integer types: 65535 for u16, the lowest i64 and
  // the highest u64. It also shows that null reads as no value and that an unknown key is ignored.
  const ArgCase cases[] = {
      {R"({"port":80})", nullptr},
      {R"({"port":65535,"offset":-9223372036854775808,"limit":18446744073709551615,"id":null,"extra":1})", nullptr},
      {R"({})", "invalid args `port` for command `cmd`: missing required key port"},
      {R"({"port":70000})", "invalid args `port` for command `cmd`: invalid value: integer `70000`, expected u16"},
      {R"({"port":-1})", "invalid args `port` for command `cmd`: invalid value: integer `-1`, expected u16"},
      {R"({"port":80.5})", "invalid args `port` for command `cmd`: invalid type: floating point `80.5`, expected u16"},
      {R"({"port":80,"offset":1.5})",
       "invalid args `offset` for command `cmd`: invalid type: floating point `1.5`, expected i64"},
      {R"({"port":80,"limit":-3})", "invalid args `limit` for command `cmd`: invalid value: integer `-3`, expected u64"},
      {R"({"port":80,"id":7})", "invalid args `id` for command `cmd`: invalid type: integer `7`, expected a string"},
      {R"([1])", "invalid args `port` for command `cmd`: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto r = read(json::parse(c.args));
    if (c.error) {
      // Must stop the test here: the error may be read only when the result holds no value.
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << c.args << ": " << r.error();
    }
  }
}

// Real commands called by name through the dispatcher. In a fresh data directory there is no connection, so a
// call that gets past its arguments into a query body fails with the body's own message.
constexpr const char* kNoConnection = "No active connection — set one up in Connections.";

// One call through the dispatcher. Each row sets exactly one of ok and error and leaves the other
// null; the test picks its branch by ok.
struct CallCase {
  const char* cmd;
  const char* args;
  const char* ok;     // the answer as compact JSON, when the call succeeds
  const char* error;  // the failure text otherwise
};

// A row that expects the body's own message proves that its arguments were accepted. Port 80 fits
// u16, so its refusal comes from the body, while 70000 is stopped before it. In the same way
// 9223372036854775808 is one past the highest i64 and fails as an argument, but the lowest i64
// gets as far as the missing connection.
TEST(Dispatcher, ReadsArgumentsAsTheCommandTableSays) {
  const CallCase cases[] = {
      // names match whole and case-sensitively
      {"clipboard_files", "{}", R"({"paths":[],"cut":false})", nullptr},
      {"Clipboard_files", "{}", nullptr, "command Clipboard_files not found"},
      {"clipboard", "{}", nullptr, "command clipboard not found"},
      {"no_such_command", R"({"port":80})", nullptr, "command no_such_command not found"},
      // integers out of range, and in range reaching the body
      {"mcp_set_port", R"({"port":70000})", nullptr,
       "invalid args `port` for command `mcp_set_port`: invalid value: integer `70000`, expected u16"},
      {"mcp_set_port", R"({"port":-1})", nullptr,
       "invalid args `port` for command `mcp_set_port`: invalid value: integer `-1`, expected u16"},
      {"mcp_set_port", R"({"port":80})", nullptr, "Pick a port of 1024 or above."},
      {"metadata_tables", R"({"prefix":"A","limit":-3})", nullptr,
       "invalid args `limit` for command `metadata_tables`: invalid value: integer `-3`, expected u64"},
      {"metadata_tables", R"({"prefix":"A","limit":18446744073709551615})", nullptr, kNoConnection},
      {"execute_sql", R"({"sql":"select 1","params":[],"offset":9223372036854775808})", nullptr,
       "invalid args `offset` for command `execute_sql`: invalid value: integer `9223372036854775808`, expected i64"},
      {"execute_sql", R"({"sql":"select 1","params":[],"offset":-9223372036854775808})", nullptr, kNoConnection},
      // a fraction is refused for every integer type, even a whole one
      {"mcp_set_port", R"({"port":80.5})", nullptr,
       "invalid args `port` for command `mcp_set_port`: invalid type: floating point `80.5`, expected u16"},
      {"metadata_tables", R"({"prefix":"A","limit":2.0})", nullptr,
       "invalid args `limit` for command `metadata_tables`: invalid type: floating point `2.0`, expected u64"},
      {"execute_sql", R"({"sql":"select 1","params":[],"pageSize":1.5})", nullptr,
       "invalid args `pageSize` for command `execute_sql`: invalid type: floating point `1.5`, expected i64"},
      // optional keys absent or null reach the body with no value
      {"execute_sql", R"({"sql":"select 1","params":[]})", nullptr, kNoConnection},
      {"execute_sql", R"({"sql":"select 1","params":[],"offset":null,"pageSize":null,"connectionId":null})", nullptr,
       kNoConnection},
      {"metadata_tables", R"({"prefix":"A"})", nullptr, kNoConnection},
      {"metadata_tables", R"({"prefix":"A","limit":null})", nullptr, kNoConnection},
      {"check_atp_connection", "{}", nullptr, kNoConnection},
      {"check_oic_connection", R"({"connectionId":null})", nullptr, kNoConnection},
      {"set_last_folder", "{}", "null", nullptr},
      {"set_last_folder", R"({"path":null})", "null", nullptr},
      // a required key missing, or null
      {"execute_sql", R"({"sql":"select 1"})", nullptr,
       "invalid args `params` for command `execute_sql`: missing required key params"},
      {"sso_login", "{}", nullptr, "invalid args `connectionId` for command `sso_login`: missing required key connectionId"},
      {"history_delete", R"({"id":null})", nullptr,
       "invalid args `id` for command `history_delete`: invalid type: null, expected a string"},
      // wrong types
      {"set_last_folder", R"({"path":7})", nullptr,
       "invalid args `path` for command `set_last_folder`: invalid type: integer `7`, expected a string"},
      {"history_set_pinned", R"({"id":"x","pinned":"yes"})", nullptr,
       "invalid args `pinned` for command `history_set_pinned`: invalid type: string \"yes\", expected a boolean"},
      {"execute_sql", R"({"sql":"select 1","params":{}})", nullptr,
       "invalid args `params` for command `execute_sql`: invalid type: map, expected a sequence"},
      {"clipboard_copy_files", R"({"paths":["/tmp/a",1],"cut":true})", nullptr,
       "invalid args `paths` for command `clipboard_copy_files`: invalid type: integer `1`, expected a string"},
      // arguments that are not an object fail at the first JSON parameter; a command without any still runs
      {"history_delete", R"("abc")", nullptr,
       "invalid args `id` for command `history_delete`: invalid type: string \"abc\", expected a map"},
      {"clipboard_files", "[1,2]", R"({"paths":[],"cut":false})", nullptr},
      // unknown keys, and keys named like an injected parameter, are ignored
      {"clipboard_files", R"({"app":1,"state":{},"extra":true})", R"({"paths":[],"cut":false})", nullptr},
      {"report_connection_status", R"({"connectionId":"c1","status":"ok","app":null,"state":"x"})", "null", nullptr},
      {"mcp_set_port", R"({"port":80,"app":{"port":5000},"state":1})", nullptr, "Pick a port of 1024 or above."},
      {"check_atp_connection", R"({"app":"a","state":"s","connection":"c"})", nullptr, kNoConnection},
      // the first failing key in table order wins (not in the object's order, nor alphabetically)
      {"execute_sql", R"({"connectionId":2,"sql":1})", nullptr,
       "invalid args `sql` for command `execute_sql`: invalid type: integer `1`, expected a string"},
      {"execute_sql", R"({"sql":"select 1","params":[],"pageSize":1.5,"connectionId":5})", nullptr,
       "invalid args `pageSize` for command `execute_sql`: invalid type: floating point `1.5`, expected i64"},
      {"metadata_tables", R"({"limit":"ten"})", nullptr,
       "invalid args `prefix` for command `metadata_tables`: missing required key prefix"},
      {"clipboard_copy_files", R"({"cut":"yes"})", nullptr,
       "invalid args `paths` for command `clipboard_copy_files`: missing required key paths"},
      {"clipboard_copy_files", R"({"paths":[],"cut":"yes"})", nullptr,
       "invalid args `cut` for command `clipboard_copy_files`: invalid type: string \"yes\", expected a boolean"},
      {"report_connection_status", R"({"status":1})", nullptr,
       "invalid args `connectionId` for command `report_connection_status`: missing required key connectionId"},
  };
  // One host serves all rows in turn, so what a row stores is still there for the next. A row that
  // saved a connection would break the later ones that expect none.
  bwtest::TestHost host;
  for (const auto& c : cases) {
    // Names the call in the failures below, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    auto r = host.call(c.cmd, json::parse(c.args));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().dump();
      // Compares the written text, not the values, so key order counts: "paths" must come before
      // "cut". A command without a result answers with the text null, which is not the same as a
      // null ok in the row.
      EXPECT_EQ(r->dump(), c.ok);
    } else {
      ASSERT_FALSE(r) << r->dump();
      // The failure is itself a JSON value, so the expected text is wrapped into a JSON string
      // before comparing.
      EXPECT_EQ(r.error(), bwjson::ojson(c.error));
    }
  }
}

// What the body saw: the stored folder after set_last_folder, starting each time from a stored folder.
TEST(Dispatcher, OptionalArgumentReachesTheBodyAsNoValue) {
  bwtest::TestHost host;
  const auto before = host.data_dir().string();
  const auto sub = (host.data_dir() / "sub").string();
  std::filesystem::create_directories(sub);
  // The arguments, the folder that must be stored afterwards (null when it was cleared), and
  // whether the call itself must fail.
  struct Case {
    json args;
    json stored;
    bool refused;
  };
  const Case cases[] = {
      {json::object(), nullptr, false},
      {{{"path", nullptr}}, nullptr, false},
      {{{"path", sub}, {"app", 1}, {"state", "x"}}, sub, false},
      {{{"path", 7}}, before, true},  // an argument failure changes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Stores the starting folder again before each row. Without it the second row would find the
    // null left by the first and pass even if its own call did nothing, and the refused row would
    // find the folder of the third.
    ASSERT_TRUE(host.call("set_last_folder", {{"path", before}}));
    auto r = host.call("set_last_folder", c.args);
    EXPECT_EQ(r.has_value(), !c.refused);
    // Reads the folder back with another command, because the answer of set_last_folder does not
    // show what was stored.
    auto settings = host.call("load_settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(bwjson::sorted((*settings)["lastFolder"]), c.stored);
  }
}

// A body that throws: the call is still answered, with a failure, and later calls are served as before.
TEST(Dispatcher, AnswersABodyThatThrows) {
  // A command built by hand and passed straight to run_command, so it needs no entry in the
  // command table.
  struct Case {
    app::Command command;
    const char* error;
  };
  // Covers both modes with a standard exception, whose message ends up in the failure. The thrown
  // 42 carries no message to quote, so it is reported as an unknown error.
  const Case cases[] = {
      {{"boom", app::Mode::async, [](const app::Ctx&) -> app::Answer { throw std::runtime_error("disk on fire"); }},
       "command boom failed: disk on fire"},
      {{"boom", app::Mode::sync, [](const app::Ctx&) -> app::Answer { throw std::runtime_error("disk on fire"); }},
       "command boom failed: disk on fire"},
      {{"odd", app::Mode::async, [](const app::Ctx&) -> app::Answer { throw 42; }},
       "command odd failed: unknown error"},
  };
  bwtest::TestHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Shared, because a promise cannot be copied and a lambda holding one directly could not be
    // either. The callback also keeps it alive if the test returns early. It must be called once
    // only: setting the value a second time throws.
    auto promise = std::make_shared<std::promise<app::Answer>>();
    auto answered = promise->get_future();
    app::run_command(host.app(), c.command,
                     {std::string(c.command.name), json::object(), [promise](app::Answer a) { promise->set_value(a); }});
    // Bounds the wait, so a command that is never answered fails the test. It has to stop here, as
    // the get below would otherwise block without limit.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = bwtest::parsed(answered.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), bwjson::ojson(c.error));
    // The same host must still serve an ordinary command after each throw.
    EXPECT_TRUE(host.call("clipboard_files"));
  }
}

// Shows which check speaks first on a desktop without the file clipboard. An empty list is refused
// as such before the platform is mentioned, and only a list with a path gets the message about
// Windows. Pasting reports the empty clipboard, not the destination folder.
TEST(FileClipboard, HasNoFilesOnThisDesktop) {
  bwtest::TestHost host;
  EXPECT_EQ(host.call("clipboard_copy_files", {{"paths", json::array()}, {"cut", false}}).error(), "Nothing to copy");
  EXPECT_EQ(host.call("clipboard_copy_files", {{"paths", {"/tmp/a"}}, {"cut", true}}).error(),
            "The file clipboard is only available on Windows");
  EXPECT_EQ(host.call("paste_files", {{"destDir", "/nowhere"}}).error(), "The clipboard has no files on it");
}

}  // namespace

namespace {

// Commands are called by name, so two entries with one name would be ambiguous. Inserting a name
// that is already in the set reports false, and the expectation does not stop the loop, so one run
// lists all repeated names.
TEST(CommandTable, NamesAreUnique) {
  std::set<std::string_view> seen;
  for (const auto& c : app::command_table()) EXPECT_TRUE(seen.insert(c.name).second) << c.name;
}

}  // namespace

#include <gtest/gtest.h>

#include <set>

#include "support/test_host.hpp"

namespace {

using bwjson::json;

struct ArgCase {
  const char* args;
  const char* error;  // nullptr: read
};

TEST(CommandArgs, ReadByTheTypeTable) {
  struct Out {
    std::uint16_t port;
    std::optional<std::int64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> id;
  };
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
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << c.args << ": " << r.error();
    }
  }
}

TEST(Dispatcher, AnswersCommandsByExactName) {
  bwtest::TestHost host;
  auto files = host.call("clipboard_files");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->dump(), R"({"paths":[],"cut":false})");

  auto unknown = host.call("Clipboard_files");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "command Clipboard_files not found");
}

TEST(Dispatcher, FirstFailingKeyInTableOrderWins) {
  bwtest::TestHost host;
  auto r = host.call("clipboard_copy_files", {{"cut", "yes"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `paths` for command `clipboard_copy_files`: missing required key paths");
  r = host.call("clipboard_copy_files", {{"paths", json::array()}, {"cut", "yes"}});
  EXPECT_EQ(r.error(), "invalid args `cut` for command `clipboard_copy_files`: invalid type: string \"yes\", expected a boolean");
}

TEST(FileClipboard, HasNoFilesOnThisDesktop) {
  bwtest::TestHost host;
  EXPECT_EQ(host.call("clipboard_copy_files", {{"paths", json::array()}, {"cut", false}}).error(), "Nothing to copy");
  EXPECT_EQ(host.call("clipboard_copy_files", {{"paths", {"/tmp/a"}}, {"cut", true}}).error(),
            "The file clipboard is only available on Windows");
  EXPECT_EQ(host.call("paste_files", {{"destDir", "/nowhere"}}).error(), "The clipboard has no files on it");
}

}  // namespace

namespace {

TEST(CommandTable, NamesAreUnique) {
  std::set<std::string_view> seen;
  for (const auto& c : app::command_table()) EXPECT_TRUE(seen.insert(c.name).second) << c.name;
}

}  // namespace

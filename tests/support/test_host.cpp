/*
 * Gives tests a temporary place to work and runs the program's commands inside the test process. A
 * TestHost sets the app up on a headless shell whose data lies in its own TempDir. Its call() goes
 * through call_text(), which blocks until the dispatcher's callback answers, and parsed() then
 * reads the text as JSON, for results and failures alike.
 */
#include "support/test_host.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "mcp_server/state.hpp"
#include "support/not_run.hpp"

namespace bwtest {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& under) {
  std::string tmpl = (under / "bwtest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the folder's own permission bits away, and remove_all needs them to
  // empty it. Failures go to ec, so the destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

TestHost::TestHost()
    : shell_(std::make_shared<shell::HeadlessShell>(data_.path() / "appdata")), app_(app::setup(shell_)) {}

Answer parsed(const app::Answer& answer) {
  auto read = [](const std::string& text) {
    auto v = bwjson::ojson::parse(text, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << "an answer that is not JSON: " << text;
    return v;
  };
  if (answer) return read(answer->text);
  return std::unexpected(read(answer.error().text));
}

Answer TestHost::call(const std::string& name, const nlohmann::json& args) { return parsed(call_text(name, args)); }

app::Answer TestHost::call_text(const std::string& name, const nlohmann::json& args) {
  // The callback shares ownership of the promise, so it stays valid however late the answer comes;
  // get() waits without a time limit.
  auto promise = std::make_shared<std::promise<app::Answer>>();
  auto future = promise->get_future();
  app::dispatch_or_refuse(app_, {name, args, [promise](app::Answer a) { promise->set_value(std::move(a)); }});
  return future.get();
}

void report_connection_status(const app::App& app, const std::string& id, const std::string& word) {
  app.state->mcp.set_status(id, word);
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void not_run_here(std::string_view what) {
  std::printf("not run here: %.*s\n", static_cast<int>(what.size()), what.data());
  list_not_run(what);
}

}  // namespace bwtest

// Runs the real dispatcher on a headless shell with a temporary data directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "shell/headless/headless_shell.hpp"

namespace bwtest {

// A temporary folder, removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir();
  // In this folder instead of the temporary folder.
  explicit TempDir(const std::filesystem::path& under);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A command's answer read back from its JSON text: the result, or the failure value.
using Answer = std::expected<bwjson::ojson, bwjson::ojson>;
Answer parsed(const app::Answer& answer);

class TestHost {
 public:
  TestHost();
  // Calls a command by name and waits for its answer (asynchronous commands included).
  Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // The same, with the answer's text as the dispatcher wrote it.
  app::Answer call_text(const std::string& name, const nlohmann::json& args = nlohmann::json::object());

  const app::App& app() const { return app_; }
  shell::HeadlessShell& shell() const { return *shell_; }
  const std::filesystem::path& data_dir() const { return data_.path(); }

 private:
  TempDir data_;
  std::shared_ptr<shell::HeadlessShell> shell_;
  app::App app_;
};

// Records the page's status word for a connection, as report_connection_status does.
void report_connection_status(const app::App& app, const std::string& id, const std::string& word);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The names in a folder, sorted; links are not followed.
std::vector<std::string> names_in(const std::filesystem::path& folder);
// The text as one word of a shell command line, whatever it holds (a checkout's path may hold blanks and quotes).
std::string shell_quoted(std::string_view text);

// Tells that a part of a test was not run, as this machine cannot hold it, in words that no test runner takes for
// a skip: a skip marker in the output would report the whole test as skipped, and the failures of its other parts
// with it. The row is also added to the run's list of what was not run (support/not_run.hpp).
void not_run_here(std::string_view what);

}  // namespace bwtest

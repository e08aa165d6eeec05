// The one interface between the back end and the desktop. The GTK implementation serves the program; the headless
// one serves tests and the test host.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with its payload to every window. Callable from any thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // The per-user application data directory (not created here).
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;

  // Shows a file in the system's file manager.
  virtual std::expected<void, std::string> reveal_file(const std::filesystem::path& path) = 0;

  // Opens an http, https, mailto or tel address in the system's handler.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  // Runs fn on the thread that owns the windows; from that thread it may run at once.
  virtual void run_on_main(std::function<void()> fn) = 0;
};

// The application identifier; it also names the data directory.
inline constexpr std::string_view kAppId = "dev.brindlewick.desktop";

// $XDG_DATA_HOME (default ~/.local/share) joined with the application identifier.
std::expected<std::filesystem::path, std::string> default_app_data_dir();

}  // namespace shell

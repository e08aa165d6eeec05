// The one interface between the back end and the desktop. The GTK implementation serves the program; the headless
// one serves tests and the test host.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

// A separate web-view window for signing in to an identity provider. It keeps its own persistent web data (cookies
// included) in data_dir and has no command bridge.
struct SignInWindow {
  std::string label;
  std::string url;  // the start page
  std::string title;
  int width = 1024;  // inner size in logical pixels
  int height = 768;
  bool visible = true;  // false: the window is never shown
  std::filesystem::path data_dir;
};

enum class PageLoad { started, finished };
enum class WindowEvent { destroyed };

struct Cookie {
  std::string name;
  std::string value;
};

// Hooks run on the main thread.
using PageLoadHook = std::function<void(const std::string& url, PageLoad event)>;
using WindowEventHook = std::function<void(WindowEvent event)>;
// The script's value serialised as JSON text, or why there is none.
using ScriptCallback = std::function<void(std::expected<std::string, std::string>)>;
using CookiesCallback = std::function<void(std::expected<std::vector<Cookie>, std::string>)>;

// JSON text, written whole: a command's answer or an event's payload.
struct JsonText {
  std::string text;
};

// One command call from a page: its name, its JSON arguments, and where its one answer goes (the result, or the
// failure value: a message string, or a tagged object), as JSON text.
using CommandAnswer = std::expected<JsonText, JsonText>;
struct CommandCall {
  std::string name;
  nlohmann::json args;
  std::function<void(CommandAnswer)> reply;
};
// Takes every command call of the main window's page; answers each call exactly once, now or later.
using CommandHandler = std::function<void(CommandCall)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with its payload to every window, or says why it cannot. Callable from any thread.
  virtual std::expected<void, std::string> emit(std::string_view event, JsonText payload) = 0;

  // The per-user application data directory (not created here).
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;

  // Shows a file in the system's file manager.
  virtual std::expected<void, std::string> reveal_file(const std::filesystem::path& path) = 0;

  // Opens an http, https, mailto or tel address in the system's handler.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  // Runs fn on the thread that owns the windows; from that thread it may run at once.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Sign-in windows. Every operation may be called from any thread and names the window by its label; a window that
  // is gone (or never was) makes the operation fail, never crash.

  // Opens the window and returns once it exists (or failed to open). The page-load hook sees every load event;
  // the window-event hook learns once that the window was destroyed, by the person or by destroy_window.
  virtual std::expected<void, std::string> open_sign_in_window(const SignInWindow& window, PageLoadHook on_load,
                                                               WindowEventHook on_event) = 0;
  // Destroys the window; nothing when it is already gone.
  virtual void destroy_window(const std::string& label) = 0;
  // Starts a script in the window's page. The callback, when given, later receives the script's value; the answer
  // says whether the script could be started at all.
  virtual std::expected<void, std::string> evaluate_script(const std::string& label, const std::string& script,
                                                           ScriptCallback callback) = 0;
  // The cookies (HttpOnly ones included) that the window's web view holds for a URL, handed to the callback.
  virtual void window_cookies(const std::string& label, const std::string& url, CookiesCallback callback) = 0;
};

// The application identifier; it also names the data directory.
inline constexpr std::string_view kAppId = "dev.brindlewick.desktop";

// $XDG_DATA_HOME (default ~/.local/share) joined with the application identifier.
std::expected<std::filesystem::path, std::string> default_app_data_dir();

// Why the data directory cannot be used: a folder on the way could not be made (its error number), or the folder
// is not the user's own (the owner's uid), so nothing may be read from or written to it.
struct DataDirFault {
  enum class Kind { create, foreign };
  Kind kind = Kind::create;
  int err = 0;
  unsigned owner = 0;
};

// Creates the data directory with every missing parent, each folder it makes private (0700) whatever the
// file-creation mask, and checks that the folder belongs to the effective user: a symbolic link in its place must
// be the user's own and lead to a folder of the user's own.
std::expected<void, DataDirFault> prepare_data_dir(const std::filesystem::path& dir);

// "The app data folder {} belongs to another user (uid {}); refusing to use it"
std::string foreign_data_dir_message(const std::filesystem::path& dir, unsigned owner);

}  // namespace shell

// The desktop shell on GTK 3 + WebKitGTK 4.1: the main window showing the embedded page, the command bridge, events,
// dialogs, links and reveals. Every GTK and WebKit object belongs to the main thread; emit and run_on_main may be
// called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/held_pieces.hpp"
#include "shell/serial_lanes.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

// The page's own origin; the main window navigates nowhere else.
inline constexpr const char* kScheme = "app";
inline constexpr const char* kPageOrigin = "app://app";
inline constexpr const char* kStartUrl = "app://app/index.html";

// The event that tells the page of its window's first close request while the page holds it.
inline constexpr const char* kCloseRequestedEvent = "window://close-requested";

struct Options {
  // Lets WebKitWebDriver drive the main view (the end-to-end executable only).
  bool automation = false;
  // A script run at the start of every document of the main view, before the page's own (the end-to-end
  // executable only); empty for none.
  std::string start_script;
  // Answers the page's file dialogs instead of showing them (the end-to-end executable only): given whether it is
  // the save dialog and the page's options, the chosen path, or nothing for a cancelled dialog.
  std::function<std::optional<std::string>(bool save, const nlohmann::json& options)> file_dialog;
};

// The page's colour theme, which the window's own parts (background before the page paints, title bar, the
// shell's dialogs) follow.
enum class WindowTheme { dark, light };

// A window whose page reaches the command bridge. Sign-in windows are not bridged windows: they get their own
// WebKitWebContext (own data directory) and user content manager, so neither the bridge nor events reach them.
struct BridgedWindow;
struct SignInView;

class GtkShell : public shell::Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(Options options);
  ~GtkShell() override;

  std::expected<void, std::string> emit(std::string_view event, JsonText payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<void, std::string> reveal_file(const std::filesystem::path& path) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  void run_on_main(std::function<void()> fn) override;

  std::expected<void, std::string> open_sign_in_window(const shell::SignInWindow& window, shell::PageLoadHook on_load,
                                                       shell::WindowEventHook on_event) override;
  void destroy_window(const std::string& label) override;
  std::expected<void, std::string> evaluate_script(const std::string& label, const std::string& script,
                                                   shell::ScriptCallback callback) override;
  void window_cookies(const std::string& label, const std::string& url, shell::CookiesCallback callback) override;

  // How many sign-in windows have been mapped on screen so far (a silent sign-in must never add one).
  int sign_in_windows_mapped() const { return sign_in_mapped_.load(); }

  // Main thread. Registers the page scheme on the shared web context; call once before any window.
  std::expected<void, std::string> prepare();
  // Main thread. Opens the window "main" on the page, drawn in the given theme from its first frame; the handler
  // takes its command calls.
  void open_main_window(shell::CommandHandler commands, WindowTheme theme);
  // Main thread. Brings the main window forward (a second start of the program asks for this).
  void present_main_window();
  // Called on the main thread when the last window is gone.
  void set_on_last_window_closed(std::function<void()> fn) { on_last_window_closed_ = std::move(fn); }

 private:
  friend struct ShellCallbacks;
  friend struct SignInCallbacks;
  friend void serve_command(GtkShell* shell, WebKitURISchemeRequest* request);
  void emit_on_main(const std::string& event, const std::string& payload_json);
  void window_gone(BridgedWindow* w);
  void apply_theme(BridgedWindow* w, WindowTheme theme);
  std::expected<void, std::string> open_sign_in_on_main(const shell::SignInWindow& window,
                                                        shell::PageLoadHook on_load, shell::WindowEventHook on_event);
  void sign_in_gone(SignInView* v);
  void count_sign_in_mapped();
  WebKitWebContext* sign_in_context(const std::filesystem::path& data_dir);

  Options options_;
  WebKitWebContext* context_ = nullptr;
  GtkCssProvider* window_css_ = nullptr;  // the main window's background; main thread
  std::vector<BridgedWindow*> windows_;  // main thread only
  std::function<void()> on_last_window_closed_;
  std::map<std::string, SignInView*> sign_in_;                 // by label; main thread only
  std::map<std::string, WebKitWebContext*> sign_in_contexts_;  // by data folder, kept for the process; main thread
  std::atomic<int> sign_in_mapped_{0};
  // The leading pieces of texts sent in pieces, by lane; up to what a session may restore of a tab.
  HeldPieces held_{std::size_t{512} << 20};
  // The commands that carry a whole text, run away from the main thread; last, so it ends first.
  SerialLanes lanes_{4};
};

}  // namespace shell::gtk

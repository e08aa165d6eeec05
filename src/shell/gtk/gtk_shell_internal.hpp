// What the GTK shell's own files share: the bridged window, the signal handlers of the main window, the answer slot
// of a message from the page, and the main-thread helpers. Not for use outside src/shell/gtk.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "json/codec.hpp"
#include "json/parse.hpp"
#include "json/text.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace shell::gtk {

struct BridgedWindow {
  GtkShell* shell = nullptr;
  shell::CommandHandler commands;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool hold_close = false;  // the page asked to hold close requests
  bool close_held = false;  // one close request has been held already; the next is not
  WebKitUserScript* theme_script = nullptr;  // sets the page's theme class before its own script runs
};

// Signal handlers of the bridged windows.
struct ShellCallbacks {
  // The command bridge (bridge.cpp).
  static gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_shell_op(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data);
  // The window and its navigation (main_window.cpp).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_window_destroy(GtkWidget*, gpointer data);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
  // The page's confirmation and alert boxes, drawn as the program's own dialog (dialogs.cpp).
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
  // WebKitWebDriver (automation.cpp).
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
};

// The main loop's thread, noted when the shell is made.
extern std::thread::id g_main_thread;

bool on_main_thread();

// Runs fn on the main loop's thread: at once when already there, else queued for the loop (never on the calling
// thread, even while the loop is not running).
void invoke_on_main(std::function<void()> fn);

// Destroy or close the window from the main loop, after the current handler has returned.
void destroy_later(GtkWidget* window);
void close_later(GtkWidget* window);

// The answer slot of one message from the page. Answered once, from any thread; the WebKit objects are touched on
// the main thread only. An answer that never comes (a dropped call) still settles the page's promise.
// The page reads {"ok": value} or {"err": failure}; the answer is already JSON text, so it is only framed.
std::string answer_envelope(const shell::CommandAnswer& answer);

class ReplySlot {
 public:
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() { send_json(R"({"err":"The call was dropped without an answer"})"); }

  void send_json(std::string text);
  void send(const shell::CommandAnswer& answer);

 private:
  std::mutex mutex_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

using Slot = std::shared_ptr<ReplySlot>;

inline shell::CommandAnswer ok(const nlohmann::ordered_json& v = nullptr) { return shell::JsonText{bwjson::to_text(v)}; }
inline shell::CommandAnswer fail(const std::string& message) {
  return std::unexpected(shell::JsonText{bwjson::to_text(message)});
}

// The page scheme's handler: the page files (page_scheme.cpp), and the commands that carry a whole text
// (command_scheme.cpp). The data is the shell.
void serve_page_file(WebKitURISchemeRequest* request, gpointer shell);
void serve_command(GtkShell* shell, WebKitURISchemeRequest* request);

// Dialogs and the link opener (dialogs.cpp).
bool external_scheme(std::string_view uri);
bool bool_option(const bwjson::json& o, const char* key);
void open_file_dialog(BridgedWindow* w, bool save, const bwjson::json& options, Slot slot);

// "dark" or "light"; anything else is no theme.
std::optional<WindowTheme> window_theme_named(std::string_view word);

}  // namespace shell::gtk

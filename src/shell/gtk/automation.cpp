// WebKitWebDriver sessions (the end-to-end executable only): the driver gets the main window's view.

#include "shell/gtk/gtk_shell_internal.hpp"

namespace shell::gtk {

// Gives a WebDriver session the existing view of the window labelled "main", or null when no such
// window is listed; the start of a session names the application and connects that answer.
WebKitWebView* ShellCallbacks::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  for (auto* w : shell->windows_)
    if (w->label == "main") return w->view;
  return nullptr;
}

void ShellCallbacks::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Brindlewick");
  webkit_application_info_set_version(info, 0, 5, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The shell pointer passes on as this signal's data, so the shell must outlive the session.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace shell::gtk

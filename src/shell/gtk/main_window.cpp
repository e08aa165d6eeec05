// The main window: the page's web view, its navigation policy and the hold on its close request.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/gtk_shell_internal.hpp"
#include "shell/gtk/input_order.hpp"

namespace shell::gtk {

namespace {

bool own_page_uri(std::string_view uri) {
  return uri == "about:blank" || uri.starts_with(std::string(kPageOrigin) + "/") || uri == kPageOrigin;
}

struct ThemeColours {
  GdkRGBA background;
  const char* css;
};

// The page's background colour in each theme, as its style sheet paints it.
ThemeColours colours_of(WindowTheme theme) {
  if (theme == WindowTheme::light)
    return {{0xf4 / 255.0, 0xf4 / 255.0, 0xf5 / 255.0, 1.0}, "window.bw-main { background-color: #f4f4f5; }"};
  return {{0x16 / 255.0, 0x18 / 255.0, 0x1d / 255.0, 1.0}, "window.bw-main { background-color: #16181d; }"};
}

}  // namespace

std::optional<WindowTheme> window_theme_named(std::string_view word) {
  if (word == "dark") return WindowTheme::dark;
  if (word == "light") return WindowTheme::light;
  return std::nullopt;
}

// The window's background (seen before the page's first frame), the view's background, the title bar's and the
// shell dialogs' GTK theme, and the class the next document starts with.
void GtkShell::apply_theme(BridgedWindow* w, WindowTheme theme) {
  const ThemeColours colours = colours_of(theme);
  webkit_web_view_set_background_color(w->view, &colours.background);
  if (auto* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(theme == WindowTheme::dark), nullptr);
  if (!window_css_) {
    window_css_ = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(window_css_),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_css_provider_load_from_data(window_css_, colours.css, -1, nullptr);
  if (w->theme_script) {
    webkit_user_content_manager_remove_script(w->ucm, w->theme_script);
    webkit_user_script_unref(w->theme_script);
  }
  const char* source = theme == WindowTheme::dark ? "document.documentElement.classList.add('dark');"
                                                  : "document.documentElement.classList.remove('dark');";
  w->theme_script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, w->theme_script);
}

gboolean ShellCallbacks::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
  auto* w = static_cast<BridgedWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A primary-button link click that asks for a new window (target _blank, or Ctrl or Shift held), without Alt or
  // Meta, goes to the system's handler when it names a web, mail or phone address.
  guint mods = webkit_navigation_action_get_modifiers(action);
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
  bool alt_or_meta = mods & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK);
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  if (link && primary && !alt_or_meta && new_window && external_scheme(uri)) {
    if (auto r = w->shell->open_url(uri); !r) std::fprintf(stderr, "[shell] %s\n", r.error().c_str());
  } else {
    std::fprintf(stderr, "[shell] refused navigation to %s\n", uri.c_str());
  }
  return TRUE;
}

gboolean ShellCallbacks::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<BridgedWindow*>(data);
  if (!w->hold_close || w->close_held) return FALSE;
  w->close_held = true;
  w->shell->emit_on_main(kCloseRequestedEvent, "null");
  return TRUE;
}

// window.close() from the page.
void ShellCallbacks::on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<BridgedWindow*>(data);
  destroy_later(w->window);
}

void ShellCallbacks::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has to ask again before its close requests are held.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<BridgedWindow*>(data)->hold_close = false;
}

void ShellCallbacks::on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<BridgedWindow*>(data);
  w->shell->window_gone(w);
}

// The page reads the clipboard for the terminal's paste key; WebKit denies that unless the shell allows it. Only the
// program's own page gets it; any other request gets the default answer.
gboolean ShellCallbacks::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !std::string_view(uri).starts_with(std::string(kScheme) + "://")) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

void GtkShell::open_main_window(shell::CommandHandler commands, WindowTheme theme) {
  auto* w = new BridgedWindow;
  w->shell = this;
  w->commands = std::move(commands);
  w->label = "main";
  w->ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "command", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "shell", nullptr);
  g_signal_connect(w->ucm, "script-message-with-reply-received::command", G_CALLBACK(ShellCallbacks::on_command), w);
  g_signal_connect(w->ucm, "script-message-with-reply-received::shell", G_CALLBACK(ShellCallbacks::on_shell_op), w);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w->ucm,
                                         "is-controlled-by-automation", gboolean(options_.automation), nullptr));
  g_object_unref(w->ucm);  // the view holds it
  if (!options_.start_script.empty()) {
    auto* script = webkit_user_script_new(options_.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    webkit_user_script_unref(script);
  }
  // The page is flat panels and text: drawn without the GPU compositor it starts sooner and its web process holds
  // well over 100 MB less (no GL context, no layer backing stores).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), w);
  g_signal_connect(w->view, "close", G_CALLBACK(ShellCallbacks::on_view_close), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(ShellCallbacks::on_permission_request), w);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(ShellCallbacks::on_script_dialog), w);
  // A click waits for the keys typed before it, and a key for the clicks before it.
  keep_input_order(w->view);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_class(gtk_widget_get_style_context(w->window), "bw-main");
  // The saved theme from the first frame on: the window, the view and the title bar, before the page has painted.
  apply_theme(w, theme);
  // The title bar stays, without its text.
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  gtk_window_set_titlebar(GTK_WINDOW(w->window), bar);
  // After the title bar: a header bar hands the window its own title (none, which would leave the program name).
  gtk_window_set_title(GTK_WINDOW(w->window), "Brindlewick");
  gtk_window_set_default_size(GTK_WINDOW(w->window), 1280, 800);
  // The minimum is the page's own area: geometry hints would count the title bar and the shadows in.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), 900, 600);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(ShellCallbacks::on_delete_event), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(ShellCallbacks::on_window_destroy), w);
  windows_.push_back(w);

  webkit_web_view_load_uri(w->view, kStartUrl);
  gtk_widget_show_all(w->window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
}

void GtkShell::present_main_window() {
  for (auto* w : windows_)
    if (w->label == "main") gtk_window_present(GTK_WINDOW(w->window));
}

void GtkShell::window_gone(BridgedWindow* w) {
  g_signal_handlers_disconnect_by_data(w->ucm, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  std::erase(windows_, w);
  if (w->theme_script) webkit_user_script_unref(w->theme_script);
  delete w;
  if (windows_.empty() && on_last_window_closed_) on_last_window_closed_();
}

}  // namespace shell::gtk

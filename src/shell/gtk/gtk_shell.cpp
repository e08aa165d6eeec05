// The shell object: the shared web context of the page, and work handed to the main loop's thread.

#include "shell/gtk/gtk_shell.hpp"

#include <thread>

#include "shell/gtk/gtk_shell_internal.hpp"
#include "shell/gtk/page_files.hpp"

namespace shell::gtk {

// Lets code on other threads hand work to GTK, which may be used from one thread only, and sets up
// the web context that serves the page. The constructor records its own thread as the main one, so
// the shell must be made on the thread that runs the main loop before work is handed over. After
// that, prepare builds the context and the destructor releases it.
std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// On the main thread fn has finished when this returns, ahead of work queued earlier by other
// threads.
void invoke_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // The source's destroy notify frees the box, whether the function ran or the source was removed
  // first.
  auto* boxed = new std::function<void()>(std::move(fn));
  // Below redrawing, so a stream of events (terminal output) cannot starve the window.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The queued call holds its own reference, so the pointer stays valid even if the window is
// destroyed meanwhile.
void destroy_later(GtkWidget* window) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(p));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window), g_object_unref);
}

// Unlike destroy_later, this goes through delete-event, whose handler can refuse the close.
void close_later(GtkWidget* window) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        gtk_window_close(GTK_WINDOW(p));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window), g_object_unref);
}

GtkShell::GtkShell(Options options) : options_(std::move(options)) { g_main_thread = std::this_thread::get_id(); }

GtkShell::~GtkShell() {
  if (context_) g_object_unref(context_);
  if (window_css_) g_object_unref(window_css_);
  for (auto& [dir, ctx] : sign_in_contexts_) g_object_unref(ctx);
}

std::expected<void, std::string> GtkShell::prepare() {
  // Checked first, so a missing page fails before a context exists.
  if (!find_page_file("/index.html")) return std::unexpected(std::string("the page file /index.html is missing"));
  // The page keeps nothing in browser storage, so its web data stays in memory.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context_, kScheme, serve_page_file, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // Lets the page's own requests to this scheme pass WebKit's cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(ShellCallbacks::on_automation_started), this);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() { return shell::default_app_data_dir(); }

void GtkShell::run_on_main(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

}  // namespace shell::gtk

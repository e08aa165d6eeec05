// Sign-in windows: plain web views for a provider's sign-in page, with scripts and cookies read on request.

#include <future>
#include <memory>

#include "shell/gtk/gtk_shell_internal.hpp"

namespace shell::gtk {

// Sign-in windows: their own web context per data folder (cookies persisted to an SQLite file there), no bridge.
struct SignInView {
  // A view is allocated in open_sign_in_on_main and deleted in sign_in_gone. The signal handlers
  // and sign_in_ hold plain pointers to it, so both must let go before the delete.
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  shell::PageLoadHook on_load;
  shell::WindowEventHook on_event;
};

namespace {

// Runs fn on the main thread and waits for its answer (at once when already there).
template <class R>
R answer_from_main(std::function<R()> fn, R gone) {
  // Waiting on the main thread would block the very loop that has to run fn, so there it is called
  // directly.
  if (on_main_thread()) return fn();
  // A std::promise cannot be copied but a std::function's callable must be, hence the shared
  // pointer.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  invoke_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return gone;  // the loop dropped the work
  }
}

}  // namespace

// The data pointer of each handler is the SignInView that open_sign_in_on_main connected.
struct SignInCallbacks {
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<SignInView*>(data);
    shell::PageLoad what;
    // WebKit also reports redirects and commits; those fall through to the return and never reach
    // the hook.
    if (event == WEBKIT_LOAD_STARTED) what = shell::PageLoad::started;
    else if (event == WEBKIT_LOAD_FINISHED) what = shell::PageLoad::finished;
    else return;
    const char* uri = webkit_web_view_get_uri(view);
    // The URI can be null, which the hook sees as an empty string.
    if (v->on_load) v->on_load(uri ? uri : "", what);
  }
  // Counts showings, not openings: a window opened with visible off is not mapped and adds nothing
  // here.
  static void on_map(GtkWidget*, gpointer data) { static_cast<SignInView*>(data)->shell->count_sign_in_mapped(); }
  // WebKit raises this when the page's own script calls window.close().
  static void on_view_close(WebKitWebView*, gpointer data) { destroy_later(static_cast<SignInView*>(data)->window); }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* v = static_cast<SignInView*>(data);
    // This call deletes v, so nothing may touch it afterwards.
    v->shell->sign_in_gone(v);
  }
};

void GtkShell::count_sign_in_mapped() { ++sign_in_mapped_; }

// Windows with the same data folder share one context and so one set of cookies. The key is the
// path as written, without normalising: /a/b and /a/./b give two contexts.
WebKitWebContext* GtkShell::sign_in_context(const std::filesystem::path& data_dir) {
  auto key = data_dir.string();
  if (auto it = sign_in_contexts_.find(key); it != sign_in_contexts_.end()) return it->second;
  auto data = (data_dir / "data").string(), cache = (data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
  // Without a storage file WebKit keeps cookies in memory only, and a sign-in would not outlast
  // the program.
  webkit_cookie_manager_set_persistent_storage(cookies, (data_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);  // the context holds it
  // The reference from creating the context stays with the map; callers get a borrowed pointer.
  sign_in_contexts_[key] = ctx;
  return ctx;
}

// Can be called from any thread. Off the main thread it blocks until the window has been built or
// refused there.
std::expected<void, std::string> GtkShell::open_sign_in_window(const shell::SignInWindow& window,
                                                               shell::PageLoadHook on_load,
                                                               shell::WindowEventHook on_event) {
  // Queued work can outlive the shell, so it holds a weak pointer and locks it when it runs.
  std::weak_ptr<GtkShell> self = weak_from_this();
  using R = std::expected<void, std::string>;
  return answer_from_main<R>(
      [self, window, on_load = std::move(on_load), on_event = std::move(on_event)]() mutable -> R {
        auto s = self.lock();
        if (!s) return std::unexpected(std::string("the desktop shell is gone"));
        // The hooks are moved out of the closure, so it can run only once.
        return s->open_sign_in_on_main(window, std::move(on_load), std::move(on_event));
      },
      std::unexpected(std::string("the desktop shell is gone")));
}

std::expected<void, std::string> GtkShell::open_sign_in_on_main(const shell::SignInWindow& desc,
                                                                shell::PageLoadHook on_load,
                                                                shell::WindowEventHook on_event) {
  // Labels are unique among open windows only; sign_in_gone frees a label for use again.
  if (sign_in_.contains(desc.label)) return std::unexpected("a window labelled " + desc.label + " is open");
  auto* v = new SignInView{this, desc.label, nullptr, nullptr, std::move(on_load), std::move(on_event)};
  // The web context can only be set while the view is being constructed, hence g_object_new with
  // the property.
  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sign_in_context(desc.data_dir), nullptr));
  g_signal_connect(v->view, "load-changed", G_CALLBACK(SignInCallbacks::on_load_changed), v);
  g_signal_connect(v->view, "close", G_CALLBACK(SignInCallbacks::on_view_close), v);
  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(v->window), desc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(v->window), desc.width, desc.height);
  // The container takes over the view's floating reference, so destroying the window also disposes
  // of the view.
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->view));
  // Connected before the window is shown, or the first map would be missed.
  g_signal_connect(v->window, "map", G_CALLBACK(SignInCallbacks::on_map), v);
  g_signal_connect(v->window, "destroy", G_CALLBACK(SignInCallbacks::on_destroy), v);
  // Registered before the load starts, so that a load hook can already reach the window by its
  // label.
  sign_in_[desc.label] = v;
  gtk_widget_show(GTK_WIDGET(v->view));
  webkit_web_view_load_uri(v->view, desc.url.c_str());
  // A hidden window still loads its page, and its scripts and cookies can be read like those of a
  // visible one.
  if (desc.visible) gtk_widget_show_all(v->window);
  return {};
}

// The order matters: handlers are disconnected while v exists, the label is read before the
// delete, and the hook is moved out to outlive v. The hook comes last, when the label is free, so
// it may open a window with the same label.
void GtkShell::sign_in_gone(SignInView* v) {
  g_signal_handlers_disconnect_by_data(v->view, v);
  g_signal_handlers_disconnect_by_data(v->window, v);
  sign_in_.erase(v->label);
  auto hook = std::move(v->on_event);
  delete v;
  if (hook) hook(shell::WindowEvent::destroyed);
}

// Returns without waiting for the result when called off the main thread; an unknown label is
// ignored.
void GtkShell::destroy_window(const std::string& label) {
  std::weak_ptr<GtkShell> self = weak_from_this();
  invoke_on_main([self, label] {
    auto s = self.lock();
    if (!s) return;
    // The destroy signal runs sign_in_gone during this call, which erases the entry and deletes
    // the view, so the iterator is invalid afterwards.
    if (auto it = s->sign_in_.find(label); it != s->sign_in_.end()) gtk_widget_destroy(it->second->window);
  });
}

// Success means only that the script was started. Its value or its error comes later through the
// callback, which is not called when this function itself returns an error.
std::expected<void, std::string> GtkShell::evaluate_script(const std::string& label, const std::string& script,
                                                           shell::ScriptCallback callback) {
  std::weak_ptr<GtkShell> self = weak_from_this();
  using R = std::expected<void, std::string>;
  return answer_from_main<R>(
      [self, label, script, callback = std::move(callback)]() mutable -> R {
        auto s = self.lock();
        if (!s) return std::unexpected(std::string("the desktop shell is gone"));
        auto it = s->sign_in_.find(label);
        if (it == s->sign_in_.end()) return std::unexpected("no window labelled " + label);
        // WebKit's C callback carries just one pointer, so the callback moves to the heap and the
        // completion lambda deletes it. With no callback the pointer is null and the lambda only
        // frees the result.
        auto* boxed = callback ? new shell::ScriptCallback(std::move(callback)) : nullptr;
        webkit_web_view_evaluate_javascript(
            it->second->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
              auto* cb = static_cast<shell::ScriptCallback*>(data);
              GError* error = nullptr;
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
              // This text stays if WebKit gives neither a value nor an error.
              std::expected<std::string, std::string> answer = std::unexpected(std::string("no value"));
              if (value) {
                // The answer is JSON text, so a script yielding the string Home answers "Home"
                // with its quotes. A value that JSON cannot express, such as undefined, gives null
                // here.
                char* json = jsc_value_to_json(value, 0);
                if (json) answer = std::string(json);
                else answer = std::unexpected(std::string("the script's value is not JSON"));
                g_free(json);
                g_object_unref(value);
              } else if (error) {
                // The message is copied because the error that owns it is freed next.
                answer = std::unexpected(std::string(error->message));
              }
              if (error) g_error_free(error);
              if (cb) {
                (*cb)(std::move(answer));
                delete cb;
              }
            },
            boxed);
        return {};
      },
      std::unexpected(std::string("the desktop shell is gone")));
}

// Returns no status: a missing shell, an unknown label and a WebKit error all go to the callback.
void GtkShell::window_cookies(const std::string& label, const std::string& url, shell::CookiesCallback callback) {
  std::weak_ptr<GtkShell> self = weak_from_this();
  invoke_on_main([self, label, url, callback = std::move(callback)]() mutable {
    auto s = self.lock();
    if (!s) {
      if (callback) callback(std::unexpected(std::string("the desktop shell is gone")));
      return;
    }
    auto it = s->sign_in_.find(label);
    if (it == s->sign_in_.end()) {
      if (callback) callback(std::unexpected("no window labelled " + label));
      return;
    }
    // The cookies come from the window's context, so they include those set by other windows on
    // the same data folder.
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(it->second->view));
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
    auto* boxed = new shell::CookiesCallback(std::move(callback));
    webkit_cookie_manager_get_cookies(
        cookies, url.c_str(), nullptr,
        [](GObject* manager, GAsyncResult* result, gpointer data) {
          // Takes ownership back from the raw pointer, so the early return on an error frees the
          // callback too.
          std::unique_ptr<shell::CookiesCallback> cb(static_cast<shell::CookiesCallback*>(data));
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager), result, &error);
          if (error) {
            std::string message = error->message;
            g_error_free(error);
            if (*cb) (*cb)(std::unexpected(message));
            return;
          }
          std::vector<shell::Cookie> found;
          // No cookies means a null list: the loop is skipped and the callback gets an empty
          // vector.
          for (GList* l = list; l; l = l->next) {
            auto* c = static_cast<SoupCookie*>(l->data);
            found.push_back({soup_cookie_get_name(c), soup_cookie_get_value(c)});
          }
          // The list and its cookies belong to this lambda, and must stay alive until the names
          // and values are read.
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          if (*cb) (*cb)(std::move(found));
        },
        boxed);
  });
}

}  // namespace shell::gtk

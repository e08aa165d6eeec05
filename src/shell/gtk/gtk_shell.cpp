#include "shell/gtk/gtk_shell.hpp"

#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "json/parse.hpp"
#include "shell/gtk/page_files.hpp"

namespace gtk_shell {

struct BridgedWindow {
  GtkShell* shell = nullptr;
  app::AppHandle app;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool hold_close = false;  // the page asked to hold close requests
  bool close_held = false;  // one close request has been held already; the next is not
};

namespace {

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Runs fn on the main loop's thread: at once when already there, else queued for the loop (never on the calling
// thread, even while the loop is not running).
void invoke_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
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

// The answer slot of one message from the page. Answered once, from any thread; the WebKit objects are touched on
// the main thread only. An answer that never comes (a dropped call) still settles the page's promise.
class ReplySlot {
 public:
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() { send_json(R"({"err":"The call was dropped without an answer"})"); }

  void send_json(std::string text) {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
    {
      std::lock_guard lock(mutex_);
      reply = std::exchange(reply_, nullptr);
      ctx = std::exchange(ctx_, nullptr);
    }
    if (!reply) return;
    invoke_on_main([reply, ctx, text = std::move(text)] {
      JSCValue* value = jsc_value_new_from_json(ctx, text.c_str());
      if (value) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, "The answer could not be read");
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

  void send(const app::Answer& answer) {
    bwjson::ojson envelope = bwjson::ojson::object();
    if (answer) envelope["ok"] = *answer;
    else envelope["err"] = answer.error();
    auto text = bwjson::dump_compact(envelope);
    if (!text) {
      bwjson::ojson failure = {{"err", "The answer could not be written: " + text.error()}};
      text = bwjson::dump_compact(failure);
    }
    send_json(text ? *text : R"({"err":"The answer could not be written"})");
  }

 private:
  std::mutex mutex_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

using Slot = std::shared_ptr<ReplySlot>;

Slot make_slot(JSCValue* value, WebKitScriptMessageReply* reply) {
  return std::make_shared<ReplySlot>(reply, jsc_value_get_context(value));
}

std::expected<bwjson::json, std::string> message_object(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (!text) return std::unexpected(std::string("The message is not JSON"));
  auto doc = bwjson::parse_document(text);
  g_free(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("The message is not an object"));
  return std::move(*doc);
}

app::Answer ok(bwjson::ojson v = nullptr) { return v; }
app::Answer fail(std::string message) { return std::unexpected(bwjson::ojson(std::move(message))); }

bool own_page_uri(std::string_view uri) {
  return uri == "about:blank" || uri.starts_with(std::string(kPageOrigin) + "/") || uri == kPageOrigin;
}

bool external_scheme(std::string_view uri) {
  for (std::string_view s : {"http:", "https:", "mailto:", "tel:"})
    if (uri.size() >= s.size() && g_ascii_strncasecmp(uri.data(), s.data(), s.size()) == 0) return true;
  return false;
}

// The page-file scheme: the embedded files, decompressed, with their media types; 404 for anything else.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageFile* file = find_page_file(path ? path : "/");
  int status = 200;
  const char* reason = "OK";
  const char* type = "text/plain";
  std::string body;
  if (!file) {
    status = 404;
    reason = "Not Found";
    body = "Not found";
  } else if (auto bytes = page_file_bytes(*file)) {
    body = std::move(*bytes);
    type = file->media_type;
  } else {
    std::fprintf(stderr, "[shell] %s\n", bytes.error().c_str());
    status = 500;
    reason = "Internal Server Error";
    body = bytes.error();
  }
  auto size = gsize(body.size());
  GBytes* data = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void add_filters(GtkFileChooser* chooser, const bwjson::json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) continue;
      std::string ext = e.get<std::string>();
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      char* upper = g_ascii_strup(ext.c_str(), -1);
      if (ext != upper) gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
      g_free(upper);
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::string string_option(const bwjson::json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}
bool bool_option(const bwjson::json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

struct DialogJob {
  GtkFileChooserNative* dialog = nullptr;
  Slot slot;
  bool multiple = false;
  gulong handler = 0;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  // The dialog emits response again while it is finalized; answer only once.
  g_signal_handler_disconnect(dialog, job->handler);
  bwjson::ojson result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    if (job->multiple) {
      result = bwjson::ojson::array();
      for (GSList* n = names; n; n = n->next) result.push_back(static_cast<const char*>(n->data));
    } else if (names) {
      result = static_cast<const char*>(names->data);
    }
    g_slist_free_full(names, g_free);
  }
  job->slot->send(ok(std::move(result)));
  g_object_unref(job->dialog);
  delete job;
}

void open_file_dialog(BridgedWindow* w, bool save, const bwjson::json& options, Slot slot) {
  std::string title = string_option(options, "title");
  bool directory = !save && bool_option(options, "directory");
  bool multiple = !save && bool_option(options, "multiple");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  if (title.empty()) title = save ? "Save File" : directory ? "Open Folder" : "Open File";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w->window), action,
                                                             save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string default_path = string_option(options, "defaultPath");
  if (!default_path.empty()) {
    std::error_code ec;
    std::filesystem::path p(default_path);
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::exists(p, ec)) {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    } else if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
  }
  if (!directory && options.is_object() && options.contains("filters")) add_filters(chooser, options["filters"]);
  auto* job = new DialogJob{dialog, std::move(slot), multiple, 0};
  job->handler = g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void destroy_later(GtkWidget* window) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(p));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window), g_object_unref);
}

void close_later(GtkWidget* window) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        gtk_window_close(GTK_WINDOW(p));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window), g_object_unref);
}

}  // namespace

// Signal handlers of the bridged windows.
struct ShellCallbacks {
  static gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<BridgedWindow*>(data);
    Slot slot = make_slot(value, reply);
    auto msg = message_object(value);
    if (!msg || !msg->contains("name") || !(*msg)["name"].is_string()) {
      slot->send(fail("The command call is malformed"));
      return TRUE;
    }
    bwjson::json args = msg->contains("args") ? (*msg)["args"] : bwjson::json::object();
    app::Call call{(*msg)["name"].get<std::string>(), std::move(args),
                   [slot](app::Answer answer) { slot->send(answer); }};
    const auto& extra = w->shell->options_.extra_commands;
    if (extra && extra(w->app, call)) return TRUE;
    app::dispatch_or_refuse(w->app, std::move(call));
    return TRUE;
  }

  static gboolean on_shell_op(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
    auto* w = static_cast<BridgedWindow*>(data);
    Slot slot = make_slot(value, reply);
    auto msg = message_object(value);
    std::string op = msg && msg->contains("op") && (*msg)["op"].is_string() ? (*msg)["op"].get<std::string>() : "";
    if (op == "hold_close") {
      w->hold_close = bool_option(*msg, "hold");
      slot->send(ok());
    } else if (op == "window_destroy") {
      slot->send(ok());
      destroy_later(w->window);
    } else if (op == "window_close") {
      slot->send(ok());
      close_later(w->window);
    } else if (op == "open_dialog" || op == "save_dialog") {
      bwjson::json options = msg->contains("options") ? (*msg)["options"] : bwjson::json::object();
      open_file_dialog(w, op == "save_dialog", options, std::move(slot));
    } else {
      slot->send(fail("Unknown shell operation: " + (op.empty() ? std::string("(none)") : op)));
    }
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<BridgedWindow*>(data);
    if (!w->hold_close || w->close_held) return FALSE;
    w->close_held = true;
    w->shell->emit_on_main(kCloseRequestedEvent, "null");
    return TRUE;
  }

  // window.close() from the page.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<BridgedWindow*>(data);
    destroy_later(w->window);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has to ask again before its close requests are held.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<BridgedWindow*>(data)->hold_close = false;
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<BridgedWindow*>(data);
    w->shell->window_gone(w);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    for (auto* w : shell->windows_)
      if (w->label == "main") return w->view;
    return nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Brindlewick");
    webkit_application_info_set_version(info, 0, 5, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
  }
};

GtkShell::GtkShell(Options options) : options_(std::move(options)) { g_main_thread = std::this_thread::get_id(); }

GtkShell::~GtkShell() {
  if (context_) g_object_unref(context_);
  for (auto& [dir, ctx] : sign_in_contexts_) g_object_unref(ctx);
}

std::expected<void, std::string> GtkShell::prepare() {
  if (!find_page_file("/index.html")) return std::unexpected(std::string("the page file /index.html is missing"));
  // The page keeps nothing in browser storage, so its web data stays in memory.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context_, kScheme, serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(ShellCallbacks::on_automation_started), this);
  }
  return {};
}

void GtkShell::open_main_window(const app::AppHandle& app) {
  auto* w = new BridgedWindow;
  w->shell = this;
  w->app = app;
  w->label = "main";
  w->ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "command", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "shell", nullptr);
  g_signal_connect(w->ucm, "script-message-with-reply-received::command", G_CALLBACK(ShellCallbacks::on_command), w);
  g_signal_connect(w->ucm, "script-message-with-reply-received::shell", G_CALLBACK(ShellCallbacks::on_shell_op), w);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w->ucm,
                                         "is-controlled-by-automation", gboolean(options_.automation), nullptr));
  g_object_unref(w->ucm);  // the view holds it
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), w);
  g_signal_connect(w->view, "close", G_CALLBACK(ShellCallbacks::on_view_close), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed), w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), "Brindlewick");
  // The title bar stays, without its text.
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  gtk_window_set_titlebar(GTK_WINDOW(w->window), bar);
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
  delete w;
  if (windows_.empty() && on_last_window_closed_) on_last_window_closed_();
}

std::expected<void, std::string> GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  auto text = bwjson::dump_compact(bwjson::write(payload));
  if (!text) return std::unexpected(text.error());
  std::weak_ptr<GtkShell> self = weak_from_this();
  invoke_on_main([self, name = std::string(event), body = std::move(*text)] {
    if (auto s = self.lock()) s->emit_on_main(name, body);
  });
  return {};
}

void GtkShell::emit_on_main(const std::string& event, const std::string& payload_json) {
  static constexpr const char* kDeliver =
      "if (typeof window.__brindlewickEvent === 'function') window.__brindlewickEvent(name, JSON.parse(payload));";
  for (auto* w : windows_) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(
        w->view, kDeliver, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (v) g_object_unref(v);
          if (error) {
            std::fprintf(stderr, "[shell] event not delivered: %s\n", error->message);
            g_error_free(error);
          }
        },
        nullptr);
  }
}

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() { return shell::default_app_data_dir(); }

std::expected<void, std::string> GtkShell::open_url(std::string_view url) {
  std::string u(url);
  if (!external_scheme(u)) return std::unexpected("Refusing to open " + u);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return std::unexpected("Couldn't open " + u + ": " + message);
  }
  return {};
}

std::expected<void, std::string> GtkShell::reveal_file(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  std::string file_uri = uri;
  g_free(uri);

  // The file manager's own interface selects the item; it needs a session bus, which may not exist.
  const char* bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus_address && *bus_address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
      const char* uris[] = {file_uri.c_str(), nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      g_object_unref(bus);
      if (reply) {
        g_variant_unref(reply);
        return {};
      }
    }
    if (error) g_error_free(error);
  }
  // Otherwise open the folder that holds it.
  GFile* parent = g_file_new_for_path(path.parent_path().empty() ? "/" : path.parent_path().c_str());
  char* folder = g_file_get_uri(parent);
  g_object_unref(parent);
  GError* error = nullptr;
  bool opened = g_app_info_launch_default_for_uri(folder, nullptr, &error);
  g_free(folder);
  if (!opened) {
    std::string message = error ? error->message : "no file manager";
    if (error) g_error_free(error);
    return std::unexpected("Couldn't reveal " + path.string() + ": " + message);
  }
  return {};
}

void GtkShell::run_on_main(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

// Sign-in windows: their own web context per data folder (cookies persisted to an SQLite file there), no bridge.
struct SignInView {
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
  if (on_main_thread()) return fn();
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

struct SignInCallbacks {
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<SignInView*>(data);
    shell::PageLoad what;
    if (event == WEBKIT_LOAD_STARTED) what = shell::PageLoad::started;
    else if (event == WEBKIT_LOAD_FINISHED) what = shell::PageLoad::finished;
    else return;
    const char* uri = webkit_web_view_get_uri(view);
    if (v->on_load) v->on_load(uri ? uri : "", what);
  }
  static void on_map(GtkWidget*, gpointer data) { static_cast<SignInView*>(data)->shell->count_sign_in_mapped(); }
  static void on_view_close(WebKitWebView*, gpointer data) { destroy_later(static_cast<SignInView*>(data)->window); }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* v = static_cast<SignInView*>(data);
    v->shell->sign_in_gone(v);
  }
};

void GtkShell::count_sign_in_mapped() { ++sign_in_mapped_; }

WebKitWebContext* GtkShell::sign_in_context(const std::filesystem::path& data_dir) {
  auto key = data_dir.string();
  if (auto it = sign_in_contexts_.find(key); it != sign_in_contexts_.end()) return it->second;
  auto data = (data_dir / "data").string(), cache = (data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
  webkit_cookie_manager_set_persistent_storage(cookies, (data_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);  // the context holds it
  sign_in_contexts_[key] = ctx;
  return ctx;
}

std::expected<void, std::string> GtkShell::open_sign_in_window(const shell::SignInWindow& window,
                                                               shell::PageLoadHook on_load,
                                                               shell::WindowEventHook on_event) {
  std::weak_ptr<GtkShell> self = weak_from_this();
  using R = std::expected<void, std::string>;
  return answer_from_main<R>(
      [self, window, on_load = std::move(on_load), on_event = std::move(on_event)]() mutable -> R {
        auto s = self.lock();
        if (!s) return std::unexpected(std::string("the desktop shell is gone"));
        return s->open_sign_in_on_main(window, std::move(on_load), std::move(on_event));
      },
      std::unexpected(std::string("the desktop shell is gone")));
}

std::expected<void, std::string> GtkShell::open_sign_in_on_main(const shell::SignInWindow& desc,
                                                                shell::PageLoadHook on_load,
                                                                shell::WindowEventHook on_event) {
  if (sign_in_.contains(desc.label)) return std::unexpected("a window labelled " + desc.label + " is open");
  auto* v = new SignInView{this, desc.label, nullptr, nullptr, std::move(on_load), std::move(on_event)};
  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sign_in_context(desc.data_dir), nullptr));
  g_signal_connect(v->view, "load-changed", G_CALLBACK(SignInCallbacks::on_load_changed), v);
  g_signal_connect(v->view, "close", G_CALLBACK(SignInCallbacks::on_view_close), v);
  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(v->window), desc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(v->window), desc.width, desc.height);
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->view));
  g_signal_connect(v->window, "map", G_CALLBACK(SignInCallbacks::on_map), v);
  g_signal_connect(v->window, "destroy", G_CALLBACK(SignInCallbacks::on_destroy), v);
  sign_in_[desc.label] = v;
  gtk_widget_show(GTK_WIDGET(v->view));
  webkit_web_view_load_uri(v->view, desc.url.c_str());
  if (desc.visible) gtk_widget_show_all(v->window);
  return {};
}

void GtkShell::sign_in_gone(SignInView* v) {
  g_signal_handlers_disconnect_by_data(v->view, v);
  g_signal_handlers_disconnect_by_data(v->window, v);
  sign_in_.erase(v->label);
  auto hook = std::move(v->on_event);
  delete v;
  if (hook) hook(shell::WindowEvent::destroyed);
}

void GtkShell::destroy_window(const std::string& label) {
  std::weak_ptr<GtkShell> self = weak_from_this();
  invoke_on_main([self, label] {
    auto s = self.lock();
    if (!s) return;
    if (auto it = s->sign_in_.find(label); it != s->sign_in_.end()) gtk_widget_destroy(it->second->window);
  });
}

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
        auto* boxed = callback ? new shell::ScriptCallback(std::move(callback)) : nullptr;
        webkit_web_view_evaluate_javascript(
            it->second->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
              auto* cb = static_cast<shell::ScriptCallback*>(data);
              GError* error = nullptr;
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
              std::expected<std::string, std::string> answer = std::unexpected(std::string("no value"));
              if (value) {
                char* json = jsc_value_to_json(value, 0);
                if (json) answer = std::string(json);
                else answer = std::unexpected(std::string("the script's value is not JSON"));
                g_free(json);
                g_object_unref(value);
              } else if (error) {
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
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(it->second->view));
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
    auto* boxed = new shell::CookiesCallback(std::move(callback));
    webkit_cookie_manager_get_cookies(
        cookies, url.c_str(), nullptr,
        [](GObject* manager, GAsyncResult* result, gpointer data) {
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
          for (GList* l = list; l; l = l->next) {
            auto* c = static_cast<SoupCookie*>(l->data);
            found.push_back({soup_cookie_get_name(c), soup_cookie_get_value(c)});
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          if (*cb) (*cb)(std::move(found));
        },
        boxed);
  });
}

}  // namespace gtk_shell

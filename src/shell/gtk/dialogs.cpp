// File dialogs, the link opener and revealing a file in the file manager.

#include <cstdlib>
#include <filesystem>

#include <gio/gio.h>

#include "shell/gtk/gtk_shell_internal.hpp"

namespace shell::gtk {

// Shows GTK's native file chooser and message boxes for the page and hands links and files to the
// desktop's default programs. Both kinds of dialog are asynchronous: the opening call puts a
// heap-allocated job behind the dialog's signals and returns, and a later signal sends the answer
// and frees the job. A file dialog answers through its Slot, a script dialog by closing WebKit's
// own dialog object. Opening a link or revealing a file runs synchronously instead and reports
// failure as a message in the returned value.
bool external_scheme(std::string_view uri) {
  for (std::string_view s : {"http:", "https:", "mailto:", "tel:"})
    if (uri.size() >= s.size() && g_ascii_strncasecmp(uri.data(), s.data(), s.size()) == 0) return true;
  return false;
}

bool bool_option(const bwjson::json& o, const char* key) {
  // A missing key or a value of another type counts as false; the key is read only after contains
  // has found it.
  return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

namespace {

// Adds one chooser filter for each entry that has an extensions array; malformed entries are
// skipped rather than failing the dialog.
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
      // Patterns match case-sensitively, so "md" yields both "*.md" and "*.MD". An extension that
      // is its own upper case, such as "7", gets just one pattern.
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      char* upper = g_ascii_strup(ext.c_str(), -1);
      if (ext != upper) gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
      g_free(upper);
    }
    // The new filter's floating reference passes to the chooser, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::string string_option(const bwjson::json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

// State of one open file dialog, owned by its response handler, which frees it. It holds the
// reference to the native dialog, which no widget parent keeps alive.
struct DialogJob {
  GtkFileChooserNative* dialog = nullptr;
  Slot slot;
  bool multiple = false;
  gulong handler = 0;
};

// Turns the user's choice into the page's answer: null when cancelled, one path string, or an
// array of paths if multiple was asked for.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  // The dialog emits response again while it is finalized; answer only once.
  g_signal_handler_disconnect(dialog, job->handler);
  bwjson::ojson result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    if (job->multiple) {
      // An array even for a single choice, so the page gets ["/a"] here and "/a" without multiple.
      result = bwjson::ojson::array();
      for (GSList* n = names; n; n = n->next) result.push_back(static_cast<const char*>(n->data));
    } else if (names) {
      result = static_cast<const char*>(names->data);
    }
    // The list and its strings belong to the caller; the JSON value has already copied the text.
    g_slist_free_full(names, g_free);
  }
  job->slot->send(ok(std::move(result)));
  // May drop the last reference and finalize the dialog, so the handler must be disconnected by
  // now and the job deleted only afterwards.
  g_object_unref(job->dialog);
  delete job;
}

}  // namespace

void open_file_dialog(BridgedWindow* w, bool save, const bwjson::json& options, Slot slot) {
  std::string title = string_option(options, "title");
  // Saving overrides both directory and multiple: a save dialog yields one file name.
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
  // With "/home/u/notes/a.md", saving opens /home/u/notes and proposes a.md, while opening selects
  // the file if it exists and otherwise shows just its folder. An existing directory becomes the
  // current folder in either mode. The error_code overloads make an unreadable path count as
  // absent instead of throwing.
  if (!default_path.empty()) {
    std::error_code ec;
    std::filesystem::path p(default_path);
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      // Set even when the parent folder does not exist, so the suggested name is kept.
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::exists(p, ec)) {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    } else if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
  }
  if (!directory && options.is_object() && options.contains("filters")) add_filters(chooser, options["filters"]);
  auto* job = new DialogJob{dialog, std::move(slot), multiple, 0};
  // The handler id is known only after connecting, so it is stored in the job afterwards; this
  // must precede showing the dialog.
  job->handler = g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

namespace {

// One confirmation or alert box of the page; the page waits until it is answered.
struct ScriptDialogJob {
  // A counted reference, released when the GTK dialog is destroyed.
  WebKitScriptDialog* script = nullptr;
  bool confirm = false;
  // Set by the first answer, since a button press reaches the answer twice: once from response,
  // then again from destroy.
  bool answered = false;
};

void answer_script_dialog(ScriptDialogJob* job, bool confirmed) {
  if (job->answered) return;
  job->answered = true;
  // Only a confirm dialog carries a result, and it must be set before the close that lets the page
  // continue.
  if (job->confirm) webkit_script_dialog_confirm_set_confirmed(job->script, confirmed);
  webkit_script_dialog_close(job->script);
}

void on_script_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  // Responses other than OK, including closing the dialog, count as not confirmed.
  answer_script_dialog(static_cast<ScriptDialogJob*>(data), response == GTK_RESPONSE_OK);
  // Runs the destroy handler, which deletes the job, so the job must not be used after this.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Gone without an answer (its window went first): the page is not left waiting.
void on_script_dialog_destroy(GtkWidget*, gpointer data) {
  auto* job = static_cast<ScriptDialogJob*>(data);
  // Does nothing if a response has already answered; otherwise the page gets false.
  answer_script_dialog(job, false);
  webkit_script_dialog_unref(job->script);
  delete job;
}

}  // namespace

// The page's confirm() and alert() as the program's own dialog, in the window's theme: titled with the product
// name, the page's message, Cancel and OK (alert: OK only). Enter answers OK, Escape and closing answer Cancel.
gboolean ShellCallbacks::on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
  auto* w = static_cast<BridgedWindow*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  // FALSE leaves other kinds, such as prompt(), to WebKit's default handling.
  if (type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  // The extra reference keeps the script dialog usable after this handler returns, which is what
  // lets the answer come later.
  auto* job = new ScriptDialogJob{webkit_script_dialog_ref(script), type == WEBKIT_SCRIPT_DIALOG_CONFIRM, false};

  GtkWidget* dialog = gtk_dialog_new();
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Brindlewick");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), FALSE);
  gtk_window_set_titlebar(GTK_WINDOW(dialog), bar);
  gtk_window_set_title(GTK_WINDOW(dialog), "Brindlewick");
  gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(w->window));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Closing the parent thereby reaches the destroy handler, which answers for the user.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_widget_set_size_request(dialog, 360, -1);
  gtk_container_set_border_width(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), 6);

  GtkWidget* label = gtk_label_new(webkit_script_dialog_get_message(script));
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 56);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_margin_start(label, 18);
  gtk_widget_set_margin_end(label, 18);
  gtk_widget_set_margin_top(label, 18);
  gtk_widget_set_margin_bottom(label, 12);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), label);
  if (job->confirm) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* ok_button = gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  g_signal_connect(dialog, "response", G_CALLBACK(on_script_dialog_response), job);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_script_dialog_destroy), job);
  gtk_widget_show_all(dialog);
  // The OK button holds the focus, so Enter answers it.
  gtk_widget_grab_focus(ok_button);
  return TRUE;
}

// Launches the desktop's handler only for the schemes external_scheme accepts; a file: address
// gets an error instead.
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

// Tries to have the file manager select the item, then falls back to opening its folder. The bus
// call blocks the calling thread for up to 3000 ms.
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
    // Either the connection or the call may have set this, never both, as the call needs a
    // connection. The failure is dropped because the fallback follows.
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

}  // namespace shell::gtk

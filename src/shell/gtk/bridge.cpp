// The command bridge: the page's "command" and "shell" messages and their answers, and events sent to the page.

#include <cstdio>
#include <expected>

#include "json/parse.hpp"
#include "shell/gtk/gtk_shell_internal.hpp"

namespace shell::gtk {

// Carries messages between the page and the shell. Each page message gets a shared reply slot, is
// parsed into a JSON object and is then dispatched; the outcome returns through the slot as an
// object holding either "ok" or "err". Replies and events are both handed to the main thread
// before they touch WebKit, so an answer may come after its handler has returned.
void ReplySlot::send_json(std::string text) {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  {
    // Both pointers are taken out under the lock, so the first send gets the reply and a later one
    // finds null and returns. The lock is gone before the main-thread work is queued.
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

std::string answer_envelope(const shell::CommandAnswer& answer) {
  const std::string& value = answer ? answer->text : answer.error().text;
  std::string envelope;
  // Eight covers the longer wrapper: {"err": is seven characters and the closing brace one. The
  // value is pasted in unquoted, so it must already be JSON text: null becomes {"ok":null}.
  envelope.reserve(value.size() + 8);
  envelope += answer ? "{\"ok\":" : "{\"err\":";
  envelope += value;
  envelope += '}';
  return envelope;
}

void ReplySlot::send(const shell::CommandAnswer& answer) { send_json(answer_envelope(answer)); }

namespace {

Slot make_slot(JSCValue* value, WebKitScriptMessageReply* reply) {
  return std::make_shared<ReplySlot>(reply, jsc_value_get_context(value));
}

std::expected<bwjson::json, std::string> message_object(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (!text) return std::unexpected(std::string("The message is not JSON"));
  auto doc = bwjson::parse_document(text);
  // Freed before either error return, so no path leaks the text.
  g_free(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("The message is not an object"));
  return std::move(*doc);
}

}  // namespace

// Returning TRUE tells WebKit that the reply is taken care of, even when the answer comes later.
// The callback's copy of the slot keeps it alive until then.
gboolean ShellCallbacks::on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto* w = static_cast<BridgedWindow*>(data);
  Slot slot = make_slot(value, reply);
  auto msg = message_object(value);
  if (!msg || !msg->contains("name") || !(*msg)["name"].is_string()) {
    slot->send(fail("The command call is malformed"));
    return TRUE;
  }
  bwjson::json args = msg->contains("args") ? (*msg)["args"] : bwjson::json::object();
  w->commands({(*msg)["name"].get<std::string>(), std::move(args),
               [slot](shell::CommandAnswer answer) { slot->send(answer); }});
  return TRUE;
}

gboolean ShellCallbacks::on_shell_op(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* w = static_cast<BridgedWindow*>(data);
  Slot slot = make_slot(value, reply);
  auto msg = message_object(value);
  // Stays empty for an unreadable message or a missing or non-string "op", which ends in the last
  // branch as "(none)". A branch that matches a name can therefore dereference msg unchecked.
  std::string op = msg && msg->contains("op") && (*msg)["op"].is_string() ? (*msg)["op"].get<std::string>() : "";
  if (op == "hold_close") {
    w->hold_close = bool_option(*msg, "hold");
    slot->send(ok());
  } else if (op == "window_destroy") {
    // The answer is queued before the window is asked to go, since the page waiting for it lives
    // in that window.
    slot->send(ok());
    destroy_later(w->window);
  } else if (op == "window_close") {
    slot->send(ok());
    close_later(w->window);
  } else if (op == "set_window_theme") {
    auto word = msg->contains("theme") && (*msg)["theme"].is_string() ? (*msg)["theme"].get<std::string>() : "";
    if (auto theme = window_theme_named(word)) {
      w->shell->apply_theme(w, *theme);
      slot->send(ok());
    } else {
      slot->send(fail("Unknown window theme: " + (word.empty() ? std::string("(none)") : word)));
    }
  } else if (op == "open_dialog" || op == "save_dialog") {
    bwjson::json options = msg->contains("options") ? (*msg)["options"] : bwjson::json::object();
    // A scripted chooser replaces the real dialog and answers at once; no choice becomes null
    // under "ok", not an error.
    if (auto& scripted = w->shell->options_.file_dialog) {
      auto chosen = scripted(op == "save_dialog", options);
      slot->send(ok(chosen ? bwjson::ojson(*chosen) : bwjson::ojson(nullptr)));
    } else {
      // The slot moves into the dialog call, which now has to answer; it must not be used here
      // afterwards.
      open_file_dialog(w, op == "save_dialog", options, std::move(slot));
    }
  } else {
    slot->send(fail("Unknown shell operation: " + (op.empty() ? std::string("(none)") : op)));
  }
  return TRUE;
}

// Success means queued, not delivered. The name is copied because the caller's view may be gone
// when the main thread runs, and the weak pointer lets an event queued past the shell's end be
// dropped.
std::expected<void, std::string> GtkShell::emit(std::string_view event, JsonText payload) {
  std::weak_ptr<GtkShell> self = weak_from_this();
  invoke_on_main([self, name = std::string(event), body = std::move(payload.text)] {
    if (auto s = self.lock()) s->emit_on_main(name, body);
  });
  return {};
}

void GtkShell::emit_on_main(const std::string& event, const std::string& payload_json) {
  // Name and payload arrive as arguments, not spliced into the script, so quotes in them need no
  // escaping. A page without the function ignores the event.
  static constexpr const char* kDeliver =
      "if (typeof window.__brindlewickEvent === 'function') window.__brindlewickEvent(name, JSON.parse(payload));";
  for (auto* w : windows_) {
    // Built anew for each window, because ending the builder uses it up.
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
          // A failure, such as a payload JSON.parse rejects, is only logged, and the other windows
          // still get the event.
          if (error) {
            std::fprintf(stderr, "[shell] event not delivered: %s\n", error->message);
            g_error_free(error);
          }
        },
        nullptr);
  }
}

}  // namespace shell::gtk

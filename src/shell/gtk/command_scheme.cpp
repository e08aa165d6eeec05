// Commands that carry a whole file's text, sent by the page as a POST to app://app/.command: the text is the
// request's body, read on a worker thread with the command's own work, so the window's thread never copies, parses
// or writes it. Calls on one lane (one tab's buffer, one file) run in the order they arrived.
//
//   POST /.command?name=<command>&lane=<lane>&body=<argument key>&args=<JSON object>
//
// A long text comes in pieces, a request each, so that no one request holds the window's thread (which takes each
// request's body from the page) for long: the leading pieces as
//
//   POST /.command?lane=<lane>&upload=<id>&part=<n>&more=1
//
// and the last as the command's own call with &upload=<id>&part=<n> added; parts count from 0.
//
// The answer is the bridge's own envelope, {"ok": value} or {"err": failure}, as the response's body.

#include <array>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "json/parse.hpp"
#include "shell/held_pieces.hpp"
#include "shell/gtk/gtk_shell_internal.hpp"

namespace shell::gtk {

namespace {

// Only commands whose work is plain file I/O may run away from the window's thread.
constexpr const char* kMalformed = "The command call is malformed";

constexpr std::array<std::string_view, 3> kOffThread = {"save_tab_buffer", "write_text_file", "read_text_file"};

void finish(WebKitURISchemeRequest* request, int status, std::string body) {
  auto* held = new std::string(std::move(body));
  GBytes* data = g_bytes_new_with_free_func(held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                            held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// One call's request, answered once from any thread; the WebKit objects are touched and let go on the main thread.
// A call that is never answered is answered as dropped.
class RequestSlot {
 public:
  RequestSlot(WebKitURISchemeRequest* request, GInputStream* body)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), body_(body) {}
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  ~RequestSlot() {
    send_json(R"({"err":"The call was dropped without an answer"})");
    if (body_) invoke_on_main([body = body_] { g_object_unref(body); });
  }

  GInputStream* body() const { return body_; }

  void send_json(std::string text) {
    WebKitURISchemeRequest* request;
    {
      std::lock_guard lock(mutex_);
      request = std::exchange(request_, nullptr);
    }
    if (!request) return;
    invoke_on_main([request, text = std::move(text)]() mutable {
      finish(request, 200, std::move(text));
      g_object_unref(request);
    });
  }

  void send(const shell::CommandAnswer& answer) { send_json(answer_envelope(answer)); }

 private:
  std::mutex mutex_;
  WebKitURISchemeRequest* request_;
  GInputStream* body_;
};

std::expected<std::string, std::string> read_body(GInputStream* body) {
  std::string out;
  if (!body) return out;
  constexpr gsize kChunk = 1 << 20;
  for (;;) {
    auto at = out.size();
    out.resize(at + kChunk);
    gsize got = 0;
    GError* error = nullptr;
    if (!g_input_stream_read_all(body, out.data() + at, kChunk, &got, nullptr, &error)) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected("The command's text could not be read: " + message);
    }
    out.resize(at + got);
    if (got < kChunk) return out;
  }
}

std::string query_value(GHashTable* params, const char* key) {
  auto* v = params ? static_cast<const char*>(g_hash_table_lookup(params, key)) : nullptr;
  return v ? v : "";
}

// Which piece of a text a request carries: none when the text is whole in this one request.
struct Piece {
  std::string lane;
  std::string upload;
  std::size_t part = 0;
};

std::optional<std::size_t> part_number(const std::string& text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::size_t(c - '0');
  }
  return n;
}

// The text of the call: the request's body, after the pieces held before it when it is the last of several.
std::expected<std::string, std::string> call_text(shell::HeldPieces& held, const std::optional<Piece>& piece,
                                                  GInputStream* body) {
  auto text = read_body(body);
  if (!text || !piece) return text;
  return held.take(piece->lane, piece->upload, piece->part, std::move(*text));
}

// Worker thread: the body read into the named argument, then the command run here.
void run_call(const shell::CommandHandler& commands, shell::HeldPieces& held, const std::string& name,
              const std::string& args_text, const std::string& body_key, const std::optional<Piece>& piece,
              std::shared_ptr<RequestSlot> slot) {
  auto args = bwjson::parse_document(args_text.empty() ? std::string("{}") : args_text);
  if (!args || !args->is_object() || (piece && body_key.empty())) {
    slot->send(fail(kMalformed));
    return;
  }
  if (!body_key.empty()) {
    auto text = call_text(held, piece, slot->body());
    if (!text) {
      slot->send(fail(text.error()));
      return;
    }
    (*args)[body_key] = std::move(*text);
  }
  commands({name, std::move(*args), [slot](shell::CommandAnswer answer) { slot->send(answer); }});
}

// Worker thread: a leading piece held until the last one comes.
void hold_piece(shell::HeldPieces& held, const Piece& piece, const std::shared_ptr<RequestSlot>& slot) {
  auto text = read_body(slot->body());
  if (!text) {
    slot->send(fail(text.error()));
    return;
  }
  auto added = held.add(piece.lane, piece.upload, piece.part, std::move(*text));
  slot->send(added ? ok() : fail(added.error()));
}

}  // namespace

void serve_command(GtkShell* shell, WebKitURISchemeRequest* request) {
  BridgedWindow* window = nullptr;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (auto* w : shell->windows_)
    if (w->view == view) window = w;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  auto slot = std::make_shared<RequestSlot>(request, body);
  if (!window || !method || std::string_view(method) != "POST") {
    slot->send(fail(kMalformed));
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* query = uri ? std::strchr(uri, '?') : nullptr;
  GHashTable* params = query ? g_uri_parse_params(query + 1, -1, "&", G_URI_PARAMS_NONE, nullptr) : nullptr;
  std::string name = query_value(params, "name");
  std::string lane = query_value(params, "lane");
  std::string body_key = query_value(params, "body");
  std::string args = query_value(params, "args");
  std::string upload = query_value(params, "upload");
  std::string part = query_value(params, "part");
  bool more = query_value(params, "more") == "1";
  if (params) g_hash_table_unref(params);
  std::optional<Piece> piece;
  if (!upload.empty() || more) {
    auto n = part_number(part);
    if (!n || upload.empty() || upload.size() > 64 || lane.empty()) {
      slot->send(fail(kMalformed));
      return;
    }
    piece = Piece{lane, std::move(upload), *n};
  }
  if (more) {
    shell->lanes_.run(lane, [held = &shell->held_, piece = std::move(*piece), slot = std::move(slot)] {
      hold_piece(*held, piece, slot);
    });
    return;
  }
  bool allowed = false;
  for (auto n : kOffThread) allowed = allowed || n == name;
  if (!allowed) {
    slot->send(fail(kMalformed));
    return;
  }
  shell->lanes_.run(lane, [commands = window->commands, held = &shell->held_, name = std::move(name),
                           args = std::move(args), body_key = std::move(body_key), piece = std::move(piece),
                           slot = std::move(slot)]() mutable {
    run_call(commands, *held, name, args, body_key, piece, std::move(slot));
  });
}

}  // namespace shell::gtk

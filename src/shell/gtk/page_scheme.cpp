// The app: scheme that serves the embedded page files.

#include <cstdio>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "shell/gtk/gtk_shell_internal.hpp"
#include "shell/gtk/page_files.hpp"

namespace shell::gtk {

// The page-file scheme: the embedded files, decompressed, with their media types; 404 for anything else.
void serve_page_file(WebKitURISchemeRequest* request, gpointer shell) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Caught before the file lookup, which would answer 404 unless a page file had this path; from
  // here serve_command has the request.
  if (path && std::string_view(path) == "/.command") {
    serve_command(static_cast<GtkShell*>(shell), request);
    return;
  }
  // A missing path is looked up as "/", which gives /index.html.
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
    // Set only on success, so the 404 and 500 answers stay text/plain.
    type = file->media_type;
  } else {
    std::fprintf(stderr, "[shell] %s\n", bytes.error().c_str());
    status = 500;
    reason = "Internal Server Error";
    body = bytes.error();
  }
  auto size = gsize(body.size());
  // The stream may be read after this function has returned and body is gone, so it gets its own
  // copy, which the GBytes frees. An empty file works too: g_memdup2 gives null for size 0, and
  // g_bytes_new_take accepts that.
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
  // These drop only this function's references; the request, response and stream hold their own
  // for as long as they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

}  // namespace shell::gtk

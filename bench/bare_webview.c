/* The benchmarks' anchor: a bare WebKitGTK window, a GtkWindow and a WebKitWebView that loads a small HTML string,
 * or the HTML file or the URL named by its one argument. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>bare</title>"
    "<style>body{font-family:sans-serif;background:#16181d;color:#e4e4e7;margin:2rem}</style></head>"
    "<body><h1>A bare web view</h1><p>One paragraph of text in a WebKitGTK window.</p></body></html>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (argc > 1 && g_str_has_prefix(argv[1], "http://")) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  } else if (argc > 1) {
    gchar* uri = g_filename_to_uri(argv[1], NULL, NULL);
    if (!uri) return 1;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

#include "desktop/run.hpp"

#include <clocale>
#include <csignal>
#include <cstdio>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "shell/gtk/instance.hpp"
#include "shell/gtk/page_files.hpp"
#include "store/settings.hpp"

namespace desktop {

using namespace shell::gtk;

namespace {

void set_default_icon() {
  const PageFile* file = find_page_file("/app-icon.png");
  if (!file) return;
  auto bytes = page_file_bytes(*file);
  if (!bytes) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// The saved theme, so the window opens in it; dark when the settings cannot be read.
WindowTheme saved_theme(shell::Shell& shell) {
  auto saved = settings::load_settings(shell);
  return saved && saved->theme == settings::Theme::light ? WindowTheme::light : WindowTheme::dark;
}

struct Ready {
  std::shared_ptr<GtkShell> shell;
  app::App app;
  ExtraCommands extra;
};

}  // namespace

int run(Options options, ExtraCommands extra) {
  // The shell with its link opener (the navigation policy) and its file dialogs.
  auto shell = std::make_shared<GtkShell>(std::move(options));
  // The six state objects, empty, in their order; the dispatcher answers each bridged window's commands.
  app::App app = app::setup(shell);

  // One instance per user: a later start hands over to the first before touching anything. Only when the check
  // cannot be made at all does this start go on alone.
  InstanceLock instance;
  if (auto dir = instance_dir(); !dir) {
    std::fprintf(stderr, "[shell] one-instance check unavailable: %s\n", dir.error().c_str());
  } else if (auto role = claim_instance(*dir, instance); !role) {
    std::fprintf(stderr, "[shell] one-instance check unavailable: %s\n", role.error().c_str());
  } else if (*role == InstanceRole::secondary) {
    std::fprintf(stderr, "[shell] Brindlewick is already running; its window was brought forward\n");
    return 0;
  } else if (*role == InstanceRole::held) {
    std::fprintf(stderr,
                 "[shell] Brindlewick is already running but does not answer; not starting a second instance\n");
    return 1;
  }
  if (auto mine = claim_data_dir(instance); !mine) {
    std::fprintf(stderr, "[shell] one-instance check unavailable: %s\n", mine.error().c_str());
  } else if (!*mine) {
    std::fprintf(stderr,
                 "[shell] Brindlewick is already running but does not answer; not starting a second instance\n");
    return 1;
  }

  // Build the application.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while building the application: cannot open the display\n");
    return 101;
  }
  // GTK took the whole locale from the environment; numbers written to files keep the dot.
  std::setlocale(LC_NUMERIC, "C");
  if (auto prepared = shell->prepare(); !prepared) {
    std::fprintf(stderr, "error while building the application: %s\n", prepared.error().c_str());
    return 101;
  }
  set_default_icon();
  if (instance.listen_fd >= 0) watch_activations(instance, [s = shell.get()] { s->present_main_window(); });

  // Run the loop. When it first turns, the window "main" opens, then the start-up hook runs once.
  shell->set_on_last_window_closed([] { gtk_main_quit(); });
  auto* ready = new Ready{shell, app, std::move(extra)};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Ready*>(p);
        r->shell->open_main_window(
            [app = r->app, extra = r->extra](shell::CommandCall call) {
              if (extra && extra(app, call)) return;
              app::dispatch_or_refuse(app, std::move(call));
            },
            saved_theme(*r->shell));
        app::startup_hook(r->app);
        return G_SOURCE_REMOVE;
      },
      ready, [](gpointer p) { delete static_cast<Ready*>(p); });
  // A termination signal ends the loop the normal way, so the exit hook still runs.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  gtk_main();

  app::exit_hook(app);
  return 0;
}

}  // namespace desktop

// What the end-to-end tests need of the X server beyond the web view: the screen as a picture, the window's first
// frames as they appear, and a real key press into one window (the shell's own dialogs are no part of the page).
//   x_screen shot OUT.png           the whole screen
//   x_screen key WINDOW KEYSYM      focus the window (an X id) and press the key
//   x_screen wheel X Y N MS         move the pointer to X Y of the screen and turn the wheel N notches down, one
//                                   every MS milliseconds
//   x_screen pixel X Y              "R G B" of one pixel of the screen
//   x_screen watch MS OUT.png       capture the screen until MS milliseconds after it first changed (waiting at most
//                                   two minutes for that); save the first capture that differs from the screen at
//                                   the start, and print, one per line, "MS R G B" for each new most common colour
//                                   among the changed pixels (and the share it has, MS counted from the start),
//                                   after one line "box X Y W H" with the bounds of the first changed capture
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

GdkPixbuf* capture() {
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

bool save(GdkPixbuf* pixbuf, const char* path) {
  GError* error = nullptr;
  if (gdk_pixbuf_save(pixbuf, path, "png", &error, nullptr)) return true;
  std::fprintf(stderr, "x_screen: %s\n", error ? error->message : "cannot save");
  if (error) g_error_free(error);
  return false;
}

// The most common colour among the pixels that differ from the baseline; false when none differ.
bool changed_colour(GdkPixbuf* base, GdkPixbuf* now, unsigned& rgb, double& share) {
  const int w = gdk_pixbuf_get_width(now), h = gdk_pixbuf_get_height(now);
  const int n = gdk_pixbuf_get_n_channels(now), stride = gdk_pixbuf_get_rowstride(now);
  const int bn = gdk_pixbuf_get_n_channels(base), bstride = gdk_pixbuf_get_rowstride(base);
  const guchar* p = gdk_pixbuf_read_pixels(now);
  const guchar* b = gdk_pixbuf_read_pixels(base);
  std::map<unsigned, long> counts;
  long changed = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* q = p + y * stride + x * n;
      const guchar* r = b + y * bstride + x * bn;
      if (q[0] == r[0] && q[1] == r[1] && q[2] == r[2]) continue;
      ++changed;
      ++counts[(unsigned(q[0]) << 16) | (unsigned(q[1]) << 8) | q[2]];
    }
  // A few stray pixels (a cursor) are not a window.
  if (changed < 10000) return false;
  long best = 0;
  for (auto [c, k] : counts)
    if (k > best) best = k, rgb = c;
  share = double(best) / double(changed);
  return true;
}

// The box of the changed pixels: "box X Y W H".
void print_box(GdkPixbuf* base, GdkPixbuf* now) {
  const int w = gdk_pixbuf_get_width(now), h = gdk_pixbuf_get_height(now);
  const int n = gdk_pixbuf_get_n_channels(now), stride = gdk_pixbuf_get_rowstride(now);
  const int bn = gdk_pixbuf_get_n_channels(base), bstride = gdk_pixbuf_get_rowstride(base);
  const guchar* p = gdk_pixbuf_read_pixels(now);
  const guchar* b = gdk_pixbuf_read_pixels(base);
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* q = p + y * stride + x * n;
      const guchar* r = b + y * bstride + x * bn;
      if (q[0] == r[0] && q[1] == r[1] && q[2] == r[2]) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  std::printf("box %d %d %d %d\n", x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

int watch(long ms, const char* out) {
  GdkPixbuf* base = capture();
  if (!base) return 1;
  const auto start = std::chrono::steady_clock::now();
  // However busy the machine, the frames are watched for as long after the window appears.
  constexpr long kAppearLimit = 120'000;
  long appeared = -1;
  bool saved = false;
  long last = -1;
  for (;;) {
    const long t = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (appeared >= 0 ? t - appeared > ms : t > kAppearLimit) break;
    GdkPixbuf* now = capture();
    unsigned rgb = 0;
    double share = 0;
    if (now && changed_colour(base, now, rgb, share)) {
      if (appeared < 0) {
        appeared = t;
        saved = save(now, out);
        print_box(base, now);
      }
      if (long(rgb) != last) {
        std::printf("%ld %u %u %u %.2f\n", t, rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff, share);
        std::fflush(stdout);
        last = long(rgb);
      }
    }
    if (now) g_object_unref(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  g_object_unref(base);
  return saved ? 0 : 2;
}

int key(const char* window, const char* name) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  KeySym sym = XStringToKeysym(name);
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (!code) {
    std::fprintf(stderr, "x_screen: no key %s\n", name);
    return 1;
  }
  // The window may not be viewable yet: focus it until the server says it has the focus.
  Window target = Window(std::strtoul(window, nullptr, 0));
  GdkDisplay* display = gdk_display_get_default();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(dpy, target, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focused, &revert);
    if (focused == target) break;
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "x_screen: window %s never took the focus\n", window);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 20);
  XSync(dpy, False);
  return 0;
}

int wheel(int x, int y, int notches, long ms) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XSync(dpy, False);
  // Button 5 is a notch down.
  for (int i = 0; i < notches; ++i) {
    XTestFakeButtonEvent(dpy, 5, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 5, False, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "x_screen: cannot open the display\n");
    return 1;
  }
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "shot" && argc == 3) {
    GdkPixbuf* shot = capture();
    bool ok = shot && save(shot, argv[2]);
    if (shot) g_object_unref(shot);
    return ok ? 0 : 1;
  }
  if (cmd == "key" && argc == 4) return key(argv[2], argv[3]);
  if (cmd == "pixel" && argc == 4) {
    GdkPixbuf* shot = capture();
    if (!shot) return 1;
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    if (x < 0 || y < 0 || x >= gdk_pixbuf_get_width(shot) || y >= gdk_pixbuf_get_height(shot)) return 1;
    const guchar* q = gdk_pixbuf_read_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
    std::printf("%u %u %u\n", q[0], q[1], q[2]);
    g_object_unref(shot);
    return 0;
  }
  if (cmd == "watch" && argc == 4) return watch(std::atol(argv[2]), argv[3]);
  if (cmd == "wheel" && argc == 6) return wheel(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atol(argv[5]));
  std::fprintf(stderr, "usage: x_screen shot OUT.png | key WINDOW KEYSYM | pixel X Y | watch MS OUT.png | wheel X Y N MS\n");
  return 2;
}

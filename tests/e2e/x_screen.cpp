// What the end-to-end tests need of the X server beyond the web view: the screen as a picture, the window's first
// frames as they appear, and a real key press into one window (the shell's own dialogs are no part of the page).
//   x_screen shot OUT.png           the whole screen
//   x_screen key WINDOW KEYSYM      focus the window (an X id) and press the key
//   x_screen keys WINDOW MS STEP…   focus the window, then take the steps MS milliseconds apart: a key (a keysym, or
//                                   keysyms joined by "+", the last one pressed while the ones before are held), a
//                                   click of the first button at X Y of the screen ("click@X,Y") or a move of the
//                                   pointer there ("move@X,Y"); print, one a line, the time of each step in
//                                   milliseconds since the epoch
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
#include <ctime>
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

KeyCode key_code(Display* dpy, const std::string& name) {
  KeySym sym = XStringToKeysym(name.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (!code) std::fprintf(stderr, "x_screen: no key %s\n", name.c_str());
  return code;
}

// The window may not be viewable yet: focus it until the server says it has the focus.
bool focus(Display* dpy, const char* window) {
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
    if (focused == target) return true;
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "x_screen: window %s never took the focus\n", window);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int key(const char* window, const char* name) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  KeyCode code = key_code(dpy, name);
  if (!code || !focus(dpy, window)) return 1;
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 20);
  XSync(dpy, False);
  return 0;
}

double epoch_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// One step of `keys`: its key codes (modifiers first), or the point of its click or move.
struct Step {
  std::vector<KeyCode> codes;
  int x = -1, y = -1;
  bool click = false;
};

int keys(const char* window, long ms, int count, char** names) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    std::string name = names[i];
    Step step;
    const size_t at = name.find('@');
    if (at != std::string::npos) {
      step.click = name.compare(0, at, "click") == 0;
      if ((!step.click && name.compare(0, at, "move") != 0) || std::sscanf(name.c_str() + at + 1, "%d,%d", &step.x, &step.y) != 2) {
        std::fprintf(stderr, "x_screen: not a click or a move: %s\n", name.c_str());
        return 1;
      }
    } else {
      for (size_t from = 0;;) {
        const size_t plus = name.find('+', from + 1);
        const KeyCode code = key_code(dpy, name.substr(from, plus == std::string::npos ? std::string::npos : plus - from));
        if (!code) return 1;
        step.codes.push_back(code);
        if (plus == std::string::npos) break;
        from = plus + 1;
      }
    }
    steps.push_back(step);
  }
  if (!focus(dpy, window)) return 1;
  // Each step at its own time from the start, so that a late one does not move the rest.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < steps.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms * long(i)));
    const Step& step = steps[i];
    const double at = epoch_ms();
    if (step.codes.empty()) {
      XTestFakeMotionEvent(dpy, -1, step.x, step.y, CurrentTime);
      if (step.click) {
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
      }
    } else {
      for (KeyCode code : step.codes) XTestFakeKeyEvent(dpy, code, True, CurrentTime);
      for (auto code = step.codes.rbegin(); code != step.codes.rend(); ++code) XTestFakeKeyEvent(dpy, *code, False, CurrentTime);
    }
    XSync(dpy, False);
    std::printf("%.3f\n", at);
  }
  std::fflush(stdout);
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
  if (cmd == "keys" && argc >= 5) return keys(argv[2], std::atol(argv[3]), argc - 4, argv + 4);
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
  std::fprintf(stderr,
               "usage: x_screen shot OUT.png | key WINDOW KEYSYM | keys WINDOW MS STEP… | pixel X Y | watch MS OUT.png | "
               "wheel X Y N MS\n");
  return 2;
}

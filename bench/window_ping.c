/* The window's thread as a heartbeat: sends the window a _NET_WM_PING every 5 ms for the given time and prints the
 * longest a ping waited for its answer (GDK answers on the thread that runs the window), in milliseconds.
 * Usage: window_ping WINDOW-ID MS */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: window_ping WINDOW-ID MS\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  Window win = (Window)strtoul(argv[1], NULL, 0);
  double span = atof(argv[2]);
  Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
  enum { kMax = 1 << 16 };
  static double sent[kMax];
  long next = 1, answered_upto = 0;  // pings are answered in order
  double longest = 0, start = now_ms(), last_send = -1e9;
  while (now_ms() - start < span && next < kMax) {
    if (now_ms() - last_send >= 5) {
      XEvent e = {0};
      e.xclient.type = ClientMessage;
      e.xclient.window = win;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = (long)ping;
      e.xclient.data.l[1] = next;
      e.xclient.data.l[2] = (long)win;
      XSendEvent(dpy, win, False, NoEventMask, &e);
      XFlush(dpy);
      sent[next++] = last_send = now_ms();
    }
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type != ClientMessage || e.xclient.message_type != protocols || (Atom)e.xclient.data.l[0] != ping) continue;
      long id = e.xclient.data.l[1];
      if (id <= 0 || id >= next) continue;
      double waited = now_ms() - sent[id];
      if (waited > longest) longest = waited;
      if (id > answered_upto) answered_upto = id;
    }
    usleep(500);
  }
  /* A ping still unanswered at the end counts from when it was sent. */
  if (answered_upto + 1 < next && now_ms() - sent[answered_upto + 1] > longest) longest = now_ms() - sent[answered_upto + 1];
  printf("%.0f\n", longest);
  XCloseDisplay(dpy);
  return 0;
}

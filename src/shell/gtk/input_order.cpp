// Keys and clicks reach the page in the order they were made (see input_order.hpp).

#include "shell/gtk/input_order.hpp"

#include <memory>

#include <gtk/gtk.h>

namespace shell::gtk {

bool gate_open(const InputGate& g, InputKind kind) {
  switch (kind) {
    case InputKind::key: return g.buttons_ahead == 0;
    case InputKind::button: return g.keys.empty();
    case InputKind::pointer:
    case InputKind::other: return true;
  }
  return true;
}

void gate_handed(InputGate& g, InputKind kind, const SentKey& key) {
  switch (kind) {
    case InputKind::key:
      g.keys.push_back(key);
      break;
    case InputKind::button:
      // Behind the button event in WebKit's queue: what was before the last one, and what came since.
      g.buttons_ahead += g.pointer_slots + 1;
      g.pointer_slots = 0;
      g.motion_run = 0;
      break;
    case InputKind::pointer:
      // Of moves in a row, one may be with the page and one wait (a newer move replaces the waiting one).
      if (g.motion_run < 2) ++g.pointer_slots;
      ++g.motion_run;
      break;
    case InputKind::other:
      break;
  }
}

bool gate_handed_back(InputGate& g, const SentKey& key) {
  for (auto it = g.keys.begin(); it != g.keys.end(); ++it)
    if (it->type == key.type && it->time == key.time && it->keyval == key.keyval && it->state == key.state &&
        it->keycode == key.keycode) {
      g.keys.erase(it);
      return true;
    }
  return false;
}

bool gate_waiting(const InputGate& g) { return !g.keys.empty() || g.buttons_ahead > 0; }

RoundTrip gate_round_trip(const InputGate& g) { return {!g.keys.empty(), g.buttons_ahead > 0}; }

void gate_answered(InputGate& g, RoundTrip trip) {
  if (trip.keys && !g.keys.empty()) g.keys.pop_front();
  if (trip.buttons && g.buttons_ahead > 0) --g.buttons_ahead;
}

namespace {

// A world of its own for the round trips, apart from the page's scripts.
constexpr const char* kWorld = "bw-input-order";

struct OrderState {
  WebKitWebView* view = nullptr;
  InputGate gate;
  std::deque<GdkEvent*> held;  // copies, in the order they came
  bool handing = false;        // an event of ours is on its way to WebKit
  bool trip_out = false;
  RoundTrip trip;
  bool retry_set = false;      // a release waits for GDK to hand over a double or triple press
  std::weak_ptr<OrderState> self;

  OrderState() = default;
  OrderState(const OrderState&) = delete;
  OrderState& operator=(const OrderState&) = delete;
  ~OrderState() { drop_held(); }
  void drop_held() {
    for (GdkEvent* e : held) gdk_event_free(e);
    held.clear();
  }
};

InputKind kind_of(const GdkEvent* e) {
  switch (e->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: return InputKind::key;
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: return InputKind::button;
    case GDK_MOTION_NOTIFY:
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY: return InputKind::pointer;
    default: return InputKind::other;
  }
}

SentKey sent_key_of(const GdkEvent* e) {
  if (kind_of(e) != InputKind::key) return {};
  return {int(e->type), e->key.time, e->key.keyval, e->key.state, e->key.hardware_keycode};
}

// Events made by a program rather than by the X server (WebDriver's) carry no time; their maker waits for WebKit's
// own queues, so they are not counted, only kept behind what is held.
bool synthetic(const GdkEvent* e) { return gdk_event_get_time(e) == GDK_CURRENT_TIME; }

void send_round_trip(OrderState& s);
void release_held(OrderState& s);

bool is_press(const GdkEvent* e) {
  return e->type == GDK_BUTTON_PRESS || e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS;
}

// WebKit leaves a press out when a double or triple press waits next in GDK's queue (it takes that one as the
// click). One that waits there while a held press goes belongs to a later press: it is taken first, after the events
// GDK holds are dispatched.
bool double_press_in_gdk_queue() {
  GdkEvent* next = gdk_event_peek();
  if (!next) return false;
  const bool waiting = next->type == GDK_2BUTTON_PRESS || next->type == GDK_3BUTTON_PRESS;
  gdk_event_free(next);
  return waiting;
}

gboolean retry_release(gpointer data) {
  auto& s = **static_cast<std::shared_ptr<OrderState>*>(data);
  s.retry_set = false;
  release_held(s);
  return G_SOURCE_REMOVE;
}

void free_hold(gpointer data) { delete static_cast<std::shared_ptr<OrderState>*>(data); }

void release_later(OrderState& s) {
  auto self = s.self.lock();
  if (s.retry_set || !self) return;
  s.retry_set = true;
  // At idle priority: after GDK's own events.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, retry_release, new std::shared_ptr<OrderState>(std::move(self)), free_hold);
}

void release_held(OrderState& s) {
  while (s.view && !s.held.empty()) {
    GdkEvent* e = s.held.front();
    const InputKind kind = kind_of(e);
    if (!synthetic(e) && !gate_open(s.gate, kind)) break;
    if (is_press(e) && double_press_in_gdk_queue()) {
      release_later(s);
      return;
    }
    s.held.pop_front();
    // GDK sends a double or triple press after the plain press that made it; WebKit leaves that press out when it
    // sees the other one waiting in GDK's queue, where a held one is not.
    const bool superseded = e->type == GDK_BUTTON_PRESS && !s.held.empty() &&
                            (s.held.front()->type == GDK_2BUTTON_PRESS || s.held.front()->type == GDK_3BUTTON_PRESS);
    if (!superseded) {
      if (!synthetic(e)) gate_handed(s.gate, kind, sent_key_of(e));
      s.handing = true;
      gtk_widget_event(GTK_WIDGET(s.view), e);
      s.handing = false;
    }
    gdk_event_free(e);
  }
  send_round_trip(s);
}

void on_round_trip(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<OrderState>> hold(static_cast<std::shared_ptr<OrderState>*>(data));
  // An error (a page gone or going) is an answer too: what was before it is no longer waiting there.
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
    g_object_unref(value);
  OrderState& s = **hold;
  s.trip_out = false;
  if (!s.view) return;
  gate_answered(s.gate, s.trip);
  release_held(s);
}

// One round trip at a time: each one's answer proves only the events that were first in WebKit's queues as it went.
void send_round_trip(OrderState& s) {
  if (s.trip_out || !s.view || !gate_waiting(s.gate)) return;
  auto self = s.self.lock();
  if (!self) return;
  s.trip_out = true;
  s.trip = gate_round_trip(s.gate);
  webkit_web_view_evaluate_javascript(s.view, "0", -1, kWorld, nullptr, nullptr, on_round_trip,
                                      new std::shared_ptr<OrderState>(std::move(self)));
}

gboolean on_view_event(GtkWidget*, GdkEvent* e, gpointer data) {
  auto& s = *static_cast<OrderState*>(data);
  const InputKind kind = kind_of(e);
  if (s.handing || !s.view || kind == InputKind::other) return FALSE;
  if (e->type == GDK_KEY_PRESS && gate_handed_back(s.gate, sent_key_of(e))) return FALSE;
  const bool counted = !synthetic(e);
  if (!s.held.empty() || (counted && !gate_open(s.gate, kind))) {
    s.held.push_back(gdk_event_copy(e));
    send_round_trip(s);
    return TRUE;
  }
  if (counted) gate_handed(s.gate, kind, sent_key_of(e));
  send_round_trip(s);
  return FALSE;
}

void on_view_destroy(GtkWidget*, gpointer data) {
  auto& s = *static_cast<OrderState*>(data);
  s.view = nullptr;
  s.drop_held();
}

// What WebKit held went with the page's process; so does what the window held.
void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto& s = *static_cast<OrderState*>(data);
  s.gate = {};
  s.drop_held();
}

}  // namespace

void keep_input_order(WebKitWebView* view) {
  auto state = std::make_shared<OrderState>();
  state->view = view;
  state->self = state;
  OrderState* s = state.get();
  // The view owns the state; a round trip on its way keeps it until its answer.
  g_object_set_data_full(G_OBJECT(view), "bw-input-order", new std::shared_ptr<OrderState>(std::move(state)),
                         free_hold);
  // "event" comes before the key and button signals, whose class handlers hand the event to the page.
  g_signal_connect(view, "event", G_CALLBACK(on_view_event), s);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), s);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_gone), s);
}

}  // namespace shell::gtk

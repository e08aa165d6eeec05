// The order of keys and clicks on the page. WebKit hands the page one key at a time, each once the page has answered
// the one before, and mouse events through a queue of their own: a click made while keys wait for a busy page
// reaches it first, and the waiting keys land where the click put the focus (a key typed just after a click can
// overtake it the same way). The window holds such an event, and every one after it, until the page has taken what
// came before, then hands them on in the order they came.
#pragma once

#include <deque>

#include <webkit2/webkit2.h>

namespace shell::gtk {

enum class InputKind { key, button, pointer, other };

// One key handed to WebKit; the same event handed back by WebKit (a key the page left alone) is known by these.
struct SentKey {
  int type = 0;
  unsigned time = 0;
  unsigned keyval = 0;
  unsigned state = 0;
  unsigned short keycode = 0;
};

// What WebKit may still hold of the events handed to it, counted from above. The page answers a round trip (a
// script run in it) only after the events that were at the head of WebKit's queues when it was sent; each answer
// takes one event off each count.
struct InputGate {
  std::deque<SentKey> keys;      // keys handed on that the page may not have taken yet, oldest first
  int buttons_ahead = 0;         // mouse events up to and including the last button event handed on
  int pointer_slots = 0;         // mouse events since that button event (moves, crossings) that may wait
  int motion_run = 0;            // moves in a row since then; WebKit keeps only the newest waiting one
};

// Whether an event of this kind may go to WebKit now (when nothing is held before it).
bool gate_open(const InputGate& g, InputKind kind);
// Counts an event handed to WebKit.
void gate_handed(InputGate& g, InputKind kind, const SentKey& key = {});
// Whether a key event is one WebKit hands back because the page left it alone; forgets it if so.
bool gate_handed_back(InputGate& g, const SentKey& key);
// Whether anything handed on may still wait; a round trip is worth sending.
bool gate_waiting(const InputGate& g);

// What a round trip was sent behind.
struct RoundTrip {
  bool keys = false;
  bool buttons = false;
};
RoundTrip gate_round_trip(const InputGate& g);
void gate_answered(InputGate& g, RoundTrip trip);

// Holds the view's clicks behind the keys before them, and keys behind the clicks before them, for the view's life.
void keep_input_order(WebKitWebView* view);

}  // namespace shell::gtk

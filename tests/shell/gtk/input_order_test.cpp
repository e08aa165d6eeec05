// The window's count of what WebKit may still hold, against a model of WebKit's two queues and the page's process:
// keys go to the page one at a time, mouse events through a queue of their own in which a newer move replaces one
// still waiting, the page takes its messages in the order they were sent, and WebKit learns each event is done from
// the page's answers in the same order as a round trip's answer. However the person's events, the page's pace and
// the answers interleave, the page gets keys and button events in the order they were made.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "shell/gtk/input_order.hpp"

namespace {

using shell::gtk::InputGate;
using shell::gtk::InputKind;
using shell::gtk::RoundTrip;

struct Event {
  InputKind kind;
  int id;
};

enum class Msg { key, mouse, trip };

struct World {
  // The window.
  InputGate gate;
  std::deque<Event> held;
  bool trip_out = false;
  RoundTrip trip;
  // WebKit: the head of each queue is with the page.
  std::deque<Event> keys, mouse;
  // The page's process: what it was sent, and its answers to WebKit in order.
  std::deque<std::pair<Msg, Event>> inbox, answers;
  std::vector<int> page;  // keys and button events as the page got them

  void send_trip() {
    if (trip_out || !shell::gtk::gate_waiting(gate)) return;
    trip_out = true;
    trip = shell::gtk::gate_round_trip(gate);
    inbox.push_back({Msg::trip, {}});
  }

  void to_webkit(Event e) {
    shell::gtk::gate_handed(gate, e.kind, shell::gtk::SentKey{0, unsigned(e.id), 0, 0, 0});
    if (e.kind == InputKind::key) {
      keys.push_back(e);
      if (keys.size() == 1) inbox.push_back({Msg::key, e});
    } else {
      if (e.kind == InputKind::pointer && mouse.size() > 1 && mouse.back().kind == InputKind::pointer) mouse.pop_back();
      mouse.push_back(e);
      if (mouse.size() == 1) inbox.push_back({Msg::mouse, e});
    }
  }

  void release() {
    while (!held.empty() && shell::gtk::gate_open(gate, held.front().kind)) {
      to_webkit(held.front());
      held.pop_front();
    }
    send_trip();
  }

  void made(Event e) {
    if (!held.empty() || !shell::gtk::gate_open(gate, e.kind))
      held.push_back(e);
    else
      to_webkit(e);
    send_trip();
  }

  void page_step() {
    auto [msg, e] = inbox.front();
    inbox.pop_front();
    if (msg != Msg::trip && e.kind != InputKind::pointer) page.push_back(e.id);
    answers.push_back({msg, e});
  }

  void webkit_step() {
    auto [msg, e] = answers.front();
    answers.pop_front();
    if (msg == Msg::trip) {
      trip_out = false;
      shell::gtk::gate_answered(gate, trip);
      release();
      return;
    }
    auto& queue = msg == Msg::key ? keys : mouse;
    queue.pop_front();
    if (!queue.empty()) inbox.push_back({msg, queue.front()});
  }
};

// A person's events: runs of keys, of moves, and clicks (press and release) in a random mix.
std::vector<Event> person(std::mt19937& rng) {
  std::vector<Event> out;
  int id = 0;
  for (int run = 0; run < 12; ++run) {
    const int what = std::uniform_int_distribution<int>(0, 2)(rng);
    const int n = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < n; ++i) {
      if (what == 0) out.push_back({InputKind::key, id++});
      if (what == 1) out.push_back({InputKind::pointer, id++});
      if (what == 2) out.push_back({InputKind::button, id++}), out.push_back({InputKind::button, id++});
    }
  }
  return out;
}

TEST(InputOrder, ThePageGetsKeysAndButtonsInTheOrderTheyWereMadeAtAnyPace) {
  for (unsigned seed = 1; seed <= 2000; ++seed) {
    std::mt19937 rng(seed);
    const std::vector<Event> made = person(rng);
    // How likely the page is to take a message, against the person making an event and WebKit reading an answer.
    const int page_pace = std::uniform_int_distribution<int>(1, 9)(rng);
    World w;
    size_t next = 0;
    while (next < made.size() || !w.inbox.empty() || !w.answers.empty()) {
      const int pick = std::uniform_int_distribution<int>(0, 19)(rng);
      if (pick < page_pace && !w.inbox.empty())
        w.page_step();
      else if (pick < 15 && !w.answers.empty())
        w.webkit_step();
      else if (next < made.size())
        w.made(made[next++]);
      else if (!w.inbox.empty())
        w.page_step();
      else
        w.webkit_step();
    }
    std::vector<int> expected;
    for (const Event& e : made)
      if (e.kind != InputKind::pointer) expected.push_back(e.id);
    ASSERT_TRUE(w.held.empty()) << "seed " << seed;
    ASSERT_EQ(w.page, expected) << "seed " << seed;
  }
}

// A key the page left alone comes back from WebKit once, as the same event; it is then no longer waiting.
TEST(InputOrder, AKeyHandedBackIsKnownOnceAndNoLongerWaits) {
  InputGate g;
  const shell::gtk::SentKey a{8, 100, 'a', 0, 38}, b{8, 130, 'b', 0, 56};
  shell::gtk::gate_handed(g, InputKind::key, a);
  shell::gtk::gate_handed(g, InputKind::key, b);
  EXPECT_FALSE(shell::gtk::gate_handed_back(g, {8, 100, 'a', 0, 39}));
  EXPECT_TRUE(shell::gtk::gate_handed_back(g, b));
  EXPECT_FALSE(shell::gtk::gate_handed_back(g, b));
  EXPECT_FALSE(shell::gtk::gate_open(g, InputKind::button));
  EXPECT_TRUE(shell::gtk::gate_handed_back(g, a));
  EXPECT_TRUE(shell::gtk::gate_open(g, InputKind::button));
}

}  // namespace

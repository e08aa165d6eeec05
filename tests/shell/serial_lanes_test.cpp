#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "shell/serial_lanes.hpp"

namespace {

// A lane's first task holds until a task of another lane, queued behind the lane's later tasks, has run: the later
// tasks must wait for the first, and the other lane must pass them.
TEST(SerialLanes, ALaneKeepsItsOrderWhileAnotherLanePasses) {
  std::mutex m;
  std::vector<int> order;
  std::promise<void> other_ran;
  auto released = other_ran.get_future().share();
  {
    shell::SerialLanes lanes(4);
    lanes.run("tab:a", [&, released] {
      released.wait();
      std::lock_guard lock(m);
      order.push_back(0);
    });
    for (int i = 1; i < 50; ++i)
      lanes.run("tab:a", [&, i] {
        std::lock_guard lock(m);
        order.push_back(i);
      });
    lanes.run("tab:b", [&] { other_ran.set_value(); });
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[std::size_t(i)], i);
}

// Tasks without a lane run side by side: each of two waits for the other to start.
TEST(SerialLanes, TasksWithoutALaneRunSideBySideAndAllRunBeforeTheEnd) {
  std::promise<void> first, second;
  auto first_started = first.get_future().share();
  auto second_started = second.get_future().share();
  std::atomic<int> ran{0};
  {
    shell::SerialLanes lanes(2);
    lanes.run("", [&, second_started] {
      first.set_value();
      second_started.wait();
      ++ran;
    });
    lanes.run("", [&, first_started] {
      second.set_value();
      first_started.wait();
      ++ran;
    });
    for (int i = 0; i < 30; ++i) lanes.run(i % 2 ? "x" : "", [&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 32);
}

}  // namespace

#include "runtime/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace runtime {

namespace {
std::mutex g_tasks_mutex;
std::condition_variable g_tasks_cv;
std::size_t g_tasks = 0;
// An exception out of a handler is logged and the thread goes back to serving: whatever a handler meets, the I/O
// threads keep running (the failed operation's frames are released as the exception unwinds them).
void serve(boost::asio::io_context& c) {
  while (true) {
    try {
      c.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] handler failed\n");
    }
  }
}

}  // namespace

boost::asio::io_context& io() {
  static auto* ctx = [] {
    auto* c = new boost::asio::io_context();
    // Kept for the life of the process: the MCP server and timers run here until exit.
    // Held by a static so that leak checkers see it as reachable.
    static auto* guard =
        new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(c->get_executor());
    (void)guard;
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) std::thread([c] { serve(*c); }).detach();
    return c;
  }();
  return *ctx;
}

void spawn_blocking(std::function<void()> task) {
  {
    std::lock_guard lock(g_tasks_mutex);
    ++g_tasks;
  }
  std::thread([task = std::move(task)]() mutable {
    try {
      auto run = std::move(task);
      run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] task failed\n");
    }
    std::lock_guard lock(g_tasks_mutex);
    --g_tasks;
    g_tasks_cv.notify_all();
  }).detach();
}

void wait_idle() {
  std::unique_lock lock(g_tasks_mutex);
  g_tasks_cv.wait(lock, [] { return g_tasks == 0; });
}

}  // namespace runtime

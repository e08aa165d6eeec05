// The async runtime: an Asio io_context on a small thread pool for sockets and timers, and a pool for blocking tasks
// that reuses its threads, grows when all are busy (network calls set no time-out, so a fixed pool could starve) and
// lets a thread go after 30 seconds without work. Work that callers from outside ask for goes to a bounded pool
// instead, which refuses a task rather than grow past its limits.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace runtime {

// The shared io_context; its threads start on first use and run until the process ends.
boost::asio::io_context& io();

// Runs a blocking task on a pool thread: a waiting one, or a new one when none waits.
void spawn_blocking(std::function<void()> task);

// Threads of the blocking pool, running or waiting.
std::size_t blocking_threads();

// Waits until every task started with spawn_blocking has finished.
void wait_idle();

struct Pool;

// At most `threads` threads, started as tasks arrive and let go after 30 seconds without work, and at most `queue`
// tasks waiting for one of them.
class BoundedPool {
 public:
  BoundedPool(std::size_t threads, std::size_t queue);
  // Runs the task on a pool thread; false, and the task is dropped unrun, when every thread is busy and the queue is
  // full.
  bool try_spawn(std::function<void()> task);
  std::size_t threads() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace runtime

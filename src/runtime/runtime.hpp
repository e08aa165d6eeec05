// The async runtime: an Asio io_context on a small thread pool for sockets and timers, and one thread per blocking
// task (network calls set no time-out, so a fixed pool could starve).
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>

namespace runtime {

// The shared io_context; its threads start on first use and run until the process ends.
boost::asio::io_context& io();

// Runs a blocking task on a thread of its own.
void spawn_blocking(std::function<void()> task);

// Waits until every task started with spawn_blocking has finished.
void wait_idle();

}  // namespace runtime

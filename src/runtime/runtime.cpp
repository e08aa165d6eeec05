#include "runtime/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <mutex>
#include <thread>

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>

namespace runtime {

namespace {

// The blocking pool: a task goes to a waiting thread, or to a new one when none waits (network calls have no
// time-out, so a fixed number of threads could all be held); a thread that waits this long without work ends.
constexpr auto kIdleLife = std::chrono::seconds(30);

}  // namespace

struct Pool {
  // 0: as many threads as tasks need; otherwise at most this many, with at most `max_queue` tasks waiting.
  std::size_t max_threads = 0;
  std::size_t max_queue = 0;
  std::mutex mutex;
  std::condition_variable work;  // a task was queued
  std::condition_variable idle;  // the last pending task finished
  std::deque<std::function<void()>> queue;
  std::size_t pending = 0;  // tasks queued or running
  std::size_t threads = 0;
};

namespace {

// Never destroyed: detached threads may still wait on it while the process exits.
const std::shared_ptr<Pool>& shared_pool() {
  static auto* p = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *p;
}
Pool& pool() { return *shared_pool(); }

void run_task(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] task failed\n");
  }
}

// Each worker keeps its pool alive, so a bounded pool's owner may go while its threads finish.
void worker(std::shared_ptr<Pool> owner) {
  auto& p = *owner;
  std::unique_lock lock(p.mutex);
  while (true) {
    bool has_work = p.work.wait_for(lock, kIdleLife, [&] { return !p.queue.empty(); });
    if (!has_work) break;
    auto task = std::move(p.queue.front());
    p.queue.pop_front();
    lock.unlock();
    run_task(task);
    task = nullptr;  // what it holds is released outside the lock
    lock.lock();
    if (--p.pending == 0) p.idle.notify_all();
  }
  --p.threads;
}

// Queues the task: a waiting thread takes it, or a new thread when none waits and the limit allows one; false when
// the pool is bounded and full.
bool enqueue(const std::shared_ptr<Pool>& owner, std::function<void()>& task) {
  auto& p = *owner;
  std::unique_lock lock(p.mutex);
  // Each thread runs one task at a time: with more threads than tasks, one is waiting or about to take one.
  bool free_thread = p.threads > p.pending;
  bool grow = !free_thread && (p.max_threads == 0 || p.threads < p.max_threads);
  if (!free_thread && !grow && p.pending - p.threads >= p.max_queue) return false;
  ++p.pending;
  p.queue.push_back(std::move(task));
  if (!grow) {
    p.work.notify_one();
    return true;
  }
  ++p.threads;
  lock.unlock();
  std::thread([owner] { worker(owner); }).detach();
  return true;
}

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

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

boost::asio::io_context& io() {
  // Kept for the life of the process: the MCP server and timers run here until exit. The work guard lives in the
  // same object as the context, so that it stays reachable however the compiler treats a pointer never read.
  struct Loop {
    boost::asio::io_context ctx;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  };
  static auto* loop = [] {
    auto* l = new Loop();
    // As many threads as cores the process may run on, up to 4: more threads than cores only trade places.
    unsigned n = std::clamp(usable_cores(), 1u, 4u);
    for (unsigned i = 0; i < n; ++i) std::thread([c = &l->ctx] { serve(*c); }).detach();
    return l;
  }();
  return loop->ctx;
}

void spawn_blocking(std::function<void()> task) { enqueue(shared_pool(), task); }

void wait_idle() {
  auto& p = pool();
  std::unique_lock lock(p.mutex);
  p.idle.wait(lock, [&] { return p.pending == 0; });
}

std::size_t blocking_threads() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.threads;
}

BoundedPool::BoundedPool(std::size_t threads, std::size_t queue) : pool_(std::make_shared<Pool>()) {
  pool_->max_threads = std::max<std::size_t>(threads, 1);
  pool_->max_queue = queue;
}

bool BoundedPool::try_spawn(std::function<void()> task) { return enqueue(pool_, task); }

std::size_t BoundedPool::threads() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->threads;
}

}  // namespace runtime

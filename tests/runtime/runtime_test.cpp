/*
 * Checks the process-wide blocking pool, a bounded pool and the I/O threads under load and after
 * failures. Tasks report back through promises and atomic counters, and the waits for an answer
 * mostly have a time limit, so that a stuck pool fails a test and does not hang it. The blocking
 * pool and the I/O threads are shared by the whole process, so their state carries over from test
 * to test.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace {

TEST(BlockingPool, GrowsWhileEveryThreadIsHeldAndReusesThemAfterwards) {
  // Eight tasks that each wait for all eight: a pool that did not grow would never finish them.
  constexpr int kHeld = 8;
  std::atomic<int> arrived{0};
  std::promise<void> all_done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kHeld; ++i)
    runtime::spawn_blocking([&] {
      ++arrived;
      while (arrived.load() < kHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Only the task that brings the count to eight sets the promise; setting it twice would
      // throw.
      if (++finished == kHeld) all_done.set_value();
    });
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  runtime::wait_idle();
  // At least, not exactly, eight: the shared pool may already have had more threads.
  EXPECT_GE(runtime::blocking_threads(), static_cast<std::size_t>(kHeld));

  // One task after another runs on threads that are already there.
  auto threads_before = runtime::blocking_threads();
  std::mutex m;
  std::set<long> tids;
  for (int i = 0; i < 100; ++i) {
    std::promise<void> done;
    runtime::spawn_blocking([&] {
      std::lock_guard lock(m);
      tids.insert(static_cast<long>(syscall(SYS_gettid)));
      done.set_value();
    });
    // Waiting here keeps the tasks strictly one after another, so no new thread should be needed.
    done.get_future().wait();
  }
  // The last task sets done while still holding the mutex, so the test waits for it to finish
  // before reading tids without the lock.
  runtime::wait_idle();
  EXPECT_LE(tids.size(), threads_before);
  EXPECT_EQ(runtime::blocking_threads(), threads_before);
}

TEST(BlockingPool, ATaskThatThrowsLeavesThePoolWorking) {
  runtime::spawn_blocking([] { throw std::runtime_error("boom"); });
  std::promise<int> answer;
  // An exception leaving a thread's function would end the whole program, so an answer here shows
  // that the pool caught it.
  runtime::spawn_blocking([&] { answer.set_value(7); });
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
  runtime::wait_idle();
}

TEST(BoundedPool, RefusesPastItsThreadsAndQueueAndServesAgainAfterwards) {
  runtime::BoundedPool pool(2, 3);
  std::promise<void> release;
  // A shared future, because all five tasks wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<int> started{0};
  // Two tasks hold both threads, three wait in the queue; the sixth is refused and never runs.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(pool.try_spawn([&, released] {
      ++started;
      released.wait();
      ++ran;
    })) << i;
  bool sixth_ran = false;
  EXPECT_FALSE(pool.try_spawn([&] { sixth_ran = true; }));
  EXPECT_EQ(pool.threads(), 2u);
  release.set_value();
  // Polls for at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && ran.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(sixth_ran);
  EXPECT_EQ(pool.threads(), 2u);
  std::promise<void> again;
  ASSERT_TRUE(pool.try_spawn([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(IoThreads, AHandlerThatThrowsLeavesThemServing) {
  auto& io = runtime::io();
  // An exception from a handler comes out of the io_context's run call on that thread, which must
  // call run again to go on serving.
  for (int i = 0; i < 8; ++i) boost::asio::post(io, [] { throw std::runtime_error("handler failed on purpose"); });
  std::promise<void> served;
  boost::asio::post(io, [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace

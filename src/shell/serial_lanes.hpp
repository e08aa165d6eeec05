// Work run on a few threads of its own, in lanes: the tasks of one lane run one at a time, in the order they were
// given; tasks of different lanes run side by side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace shell {

class SerialLanes {
 public:
  explicit SerialLanes(std::size_t threads);
  // Runs every task already given, then stops the threads.
  ~SerialLanes();
  SerialLanes(const SerialLanes&) = delete;
  SerialLanes& operator=(const SerialLanes&) = delete;

  // Queues the task on its lane; an empty lane name is a lane of its own for this task alone.
  void run(std::string lane, std::function<void()> task);

 private:
  struct Task {
    std::string lane;
    std::function<void()> fn;
  };
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::set<std::string> busy_;  // lanes with a task running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace shell

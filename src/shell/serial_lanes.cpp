#include "shell/serial_lanes.hpp"

namespace shell {

SerialLanes::SerialLanes(std::size_t threads) {
  for (std::size_t i = 0; i < (threads ? threads : 1); ++i) threads_.emplace_back([this] { work(); });
}

SerialLanes::~SerialLanes() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void SerialLanes::run(std::string lane, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(lane), std::move(task)});
  }
  wake_.notify_one();
}

void SerialLanes::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The first queued task whose lane is free: a lane's later tasks never pass its earlier ones.
    auto it = queue_.begin();
    while (it != queue_.end() && !it->lane.empty() && busy_.contains(it->lane)) ++it;
    if (it == queue_.end()) {
      if (stopping_ && queue_.empty()) return;
      wake_.wait(lock);
      continue;
    }
    Task task = std::move(*it);
    queue_.erase(it);
    if (!task.lane.empty()) busy_.insert(task.lane);
    lock.unlock();
    task.fn();
    task.fn = nullptr;  // whatever the task holds goes before the lane is free again
    lock.lock();
    if (!task.lane.empty()) busy_.erase(task.lane);
    // A freed lane may let a waiting task of it go, and the last task lets the stopping threads end.
    wake_.notify_all();
  }
}

}  // namespace shell

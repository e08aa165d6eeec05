#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace fs_watch {

// The watch of one folder; its forwarding thread ends when it is dropped.
struct Watch {
  std::filesystem::path root;
  virtual ~Watch() = default;
};

struct WatchState {
  std::mutex mutex;
  std::unique_ptr<Watch> active;
};

}  // namespace fs_watch


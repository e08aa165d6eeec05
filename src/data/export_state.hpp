#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace export_ {

// The one export slot: a cancel flag while an export runs, none otherwise.
struct ExportState {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> cancel;
};

}  // namespace export_


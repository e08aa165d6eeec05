#pragma once

#include <memory>
#include <mutex>

namespace fs_search {

struct FileIndex;  // the background file-name index of one folder

struct SearchState {
  struct Holder {
    std::mutex mutex;
    std::shared_ptr<FileIndex> index;
  };
  std::shared_ptr<Holder> holder = std::make_shared<Holder>();
};

}  // namespace fs_search


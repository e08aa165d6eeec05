// The application handle: the shell plus the registry of shared state objects, copied freely into tasks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "shell/shell.hpp"

namespace app {

// State objects keyed by type. Filled once before the event loop starts and never changed afterwards.
class Registry {
 public:
  template <class T>
  void put(std::shared_ptr<T> obj) {
    std::lock_guard lock(mutex_);
    objects_.insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(obj)));
  }

  template <class T>
  T& get() const {
    std::shared_ptr<void> found;
    {
      std::lock_guard lock(mutex_);
      auto it = objects_.find(std::type_index(typeid(T)));
      if (it != objects_.end()) found = it->second;
    }
    if (!found) {
      // A lookup of an object that run() never registered is a programming error.
      std::fprintf(stderr, "state object not registered: %s\n", typeid(T).name());
      std::abort();
    }
    return *static_cast<T*>(found.get());
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

struct AppHandle {
  std::shared_ptr<shell::Shell> shell_ptr;
  std::shared_ptr<Registry> registry;

  shell::Shell& shell() const { return *shell_ptr; }
  template <class T>
  T& state() const {
    return registry->get<T>();
  }
};

}  // namespace app

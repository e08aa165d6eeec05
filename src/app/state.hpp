// The six shared state objects and what every command and hook is handed.
#pragma once

#include <memory>

#include "data/catalog.hpp"
#include "data/export_state.hpp"
#include "mcp_server/state.hpp"
#include "shell/shell.hpp"
#include "workspace/fs_search.hpp"
#include "workspace/fs_watch.hpp"
#include "workspace/terminal.hpp"

namespace app {

// Created empty in member order, kept for the life of the process and never replaced; each object guards its own
// contents.
struct State {
  terminal::TerminalState terminal;
  metadata::MetadataCache metadata;
  export_::ExportState exports;
  fs_watch::WatchState watch;
  fs_search::SearchState search;
  mcp_server::McpState mcp;
};

// The desktop shell and the state, shared by every command, hook and task; cheap to copy into a task.
struct App {
  std::shared_ptr<shell::Shell> shell;
  std::shared_ptr<State> state;

  // One state object with shared ownership of the whole record, for tasks that outlive the call.
  template <class T>
  std::shared_ptr<T> share(T State::*member) const {
    return std::shared_ptr<T>(state, &((*state).*member));
  }
};

}  // namespace app

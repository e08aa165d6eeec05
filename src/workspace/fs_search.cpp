/*
 * Answers file-name queries from one index in the shared state, filled by a detached walk. A
 * search checks the root, then under the mutex reuses or replaces the index and matches against
 * the entries gathered so far. Invalidation takes the same mutex, cancels the walk and drops the
 * index, so a later search starts a new one.
 */
#include "workspace/fs_search.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include "common/os_error.hpp"
#include "common/paths.hpp"
#include "workspace/fs_search_index.hpp"
#include "workspace/fs_search_match.hpp"
#include "workspace/fs_search_walk.hpp"

namespace fs_search {

std::expected<SearchResults, std::string> search_paths(const SearchState& state, const std::string& root,
                                                       const std::string& query, std::uint64_t limit) {
  if (auto relative = common::not_absolute(root)) return std::unexpected(std::move(*relative));
  auto toks = tokens(query);
  struct stat st {};
  // stat stops at a NUL and would judge a shorter path, so such a root is refused first.
  if (root.find('\0') != std::string::npos || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(root + " is not a folder");
  std::string k(strip_slashes(root));

  Shared& s = *state.shared;
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return std::unexpected(std::string(kPoisoned));
  if (s.index) {
    const Index& index = *s.index;
    // A truncated index serves only its own root, since a subfolder's entries may be among those
    // left out. With the prefix "/a/", a complete index of "/a" also serves "/a/b", but not "/ab".
    bool reuse = index.root_key == k || (!index.truncated && k.starts_with(prefix_of(index.root_key)));
    if (!reuse) {
      s.index->cancel->store(true);
      s.index.reset();
    }
  }
  if (!s.index) {
    Index index;
    index.root = root;
    index.root_key = k;
    index.cancel = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread(walk_into, state.shared, root, index.cancel, s.limits).detach();
    } catch (const std::system_error& e) {
      // The index is stored only after the thread starts, so here it is still empty and the next
      // search tries again.
      return std::unexpected("Could not start indexing " + root + ": " + common::os_error(e.code().value()));
    }
    s.index = std::move(index);
  }
  const Index& index = *s.index;
  if (toks.empty()) {
    SearchResults out;
    out.indexing = index.building;
    out.partial = index.truncated;
    out.indexed = index.entries.size();
    return out;
  }
  std::string_view rel_raw;
  if (k != index.root_key) rel_raw = std::string_view(k).substr(prefix_of(index.root_key).size());
  try {
    return search(index, rel_raw, toks, limit);
  } catch (const std::bad_alloc&) {
    return std::unexpected(common::os_error(ENOMEM));
  }
}

void invalidate_search_index(const SearchState& state) {
  std::lock_guard lock(state.shared->mutex);
  if (state.shared->poisoned) return;
  if (state.shared->index) {
    // The walk shares ownership of this flag, so it can still read it after the index is gone.
    state.shared->index->cancel->store(true);
    state.shared->index.reset();
  }
}

}  // namespace fs_search

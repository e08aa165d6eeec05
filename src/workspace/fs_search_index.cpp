#include "workspace/fs_search_index.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "workspace/fs_search_walk.hpp"

namespace fs_search {

namespace {

// Appends the summaries of entries added since the last change.
void sync_hot(Index& index) {
  index.hot.reserve(index.entries.capacity());
  for (std::size_t i = index.hot.size(); i < index.entries.size(); ++i) {
    const auto& e = index.entries[i];
    auto key = e.key();
    auto name = key.substr(e.key_name_start);
    index.hot.push_back({char_mask(key), char_mask(name), pair_mask(name), order_head(key), e.depth, head_of(name)});
  }
}

// The index of this walk, or null when it was replaced or dropped.
Index* own_index(Shared& s, const Flag& cancel) {
  return s.index && s.index->cancel == cancel ? &*s.index : nullptr;
}

// Runs a change of the index; a failure part-way (out of memory) leaves it poisoned rather than half-changed.
template <class F>
void guarded(Shared& s, F&& change) {
  try {
    change();
  } catch (...) {
    s.poisoned = true;
  }
}

// One changed folder, resolved against the index root.
struct Target {
  std::string path;      // the folder on disk
  std::string rel;       // relative path text, "" for the root
  std::string key;
  std::string prefix;    // rel followed by "/", or ""
  std::vector<FileId> ancestors;  // root .. folder, for the loop check of new subtrees
};

// The folder relative to the root, compared component by component and byte for byte; none when it lies outside
// the root or inside a folder the walk skips.
std::optional<Target> resolve(std::string_view root, std::string_view dir) {
  std::string_view r = strip_slashes(root), d = strip_slashes(dir);
  std::string_view rest;
  if (d == r) {
    rest = {};
  } else {
    std::string rp = prefix_of(r);
    if (!d.starts_with(rp)) return std::nullopt;
    rest = d.substr(rp.size());
  }
  Target t;
  t.path = std::string(dir);
  std::string walked(r);
  struct stat st {};
  if (::stat(walked.c_str(), &st) == 0) t.ancestors.push_back({st.st_dev, st.st_ino});
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || skipped_name(seg)) return std::nullopt;
    walked = join(walked, seg);
    if (::lstat(walked.c_str(), &st) == 0) t.ancestors.push_back({st.st_dev, st.st_ino});
    std::string name = lossy(seg);
    if (!t.rel.empty()) {
      t.rel += '/';
      t.key += '/';
    }
    t.rel += name;
    t.key += lower_name(name);
  }
  t.prefix = prefix_of(t.rel);
  return t;
}

// The identity of a child: its name and its kind, so README.md and readme.md are two children and a file that
// became a folder is another child.
std::string child_id(std::string_view name, bool is_dir) {
  std::string id(name);
  id += is_dir ? '/' : '|';
  return id;
}

// The depth of a folder's children: the "/"s of its prefix.
std::uint32_t child_depth(std::string_view prefix) {
  return static_cast<std::uint32_t>(std::count(prefix.begin(), prefix.end(), '/'));
}

// Calls visit(name, entry) for each direct child in the index of the folder with this prefix. Only entries at their
// depth are read.
template <class Visit>
void for_each_child(const Index& index, std::string_view prefix, Visit&& visit) {
  const auto depth = child_depth(prefix);
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    if (index.hot[i].depth != depth) continue;
    const auto& e = index.entries[i];
    auto rel = e.rel();
    if (rel.size() <= prefix.size() || !rel.starts_with(prefix)) continue;
    auto rest = rel.substr(prefix.size());
    if (rest.find('/') == std::string_view::npos) visit(rest, e);
  }
}

// The direct children of a folder in the index, by identity.
std::unordered_set<std::string> children_of(const Index& index, const std::string& prefix) {
  std::unordered_set<std::string> out;
  for_each_child(index, prefix, [&](std::string_view name, const Indexed& e) { out.insert(child_id(name, e.is_dir)); });
  return out;
}

// A folder's fresh listing, with the subtrees of the folders that were not yet in the index walked beside it.
struct Fresh {
  std::vector<Indexed> listed;
  std::vector<std::string> raw;  // the names on disk, beside listed
  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, std::vector<Indexed>> subtrees;  // by the child's id
  bool capped = false;
};

Fresh read_fresh(const Target& t, const std::unordered_set<std::string>& existing, std::size_t room,
                 const std::atomic<bool>& cancel) {
  Fresh f;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (t.rel.empty() ? 0 : O_NOFOLLOW);
  int fd = ::open(t.path.c_str(), flags);
  if (fd >= 0) {
    auto group = new_group();
    if (DIR* dir = ::fdopendir(fd)) {
      while (dirent* e = ::readdir(dir)) {
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        auto folder = listed_folder(fd, *e);
        if (!folder) continue;
        bool is_dir = *folder;
        if (is_dir && skipped_name(raw)) continue;
        f.listed.push_back(Indexed::make(t.rel, t.key, lossy(raw), is_dir, group));
        f.raw.emplace_back(raw);
      }
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  std::size_t added = 0;
  for (std::size_t i = 0; i < f.listed.size(); ++i) {
    const auto& e = f.listed[i];
    auto id = child_id(e.rel().substr(e.rel_name_start), e.is_dir);
    f.ids.insert(id);
    if (!e.is_dir || existing.contains(id) || f.capped) continue;
    Walk walk;
    walk.add(join(t.path, f.raw[i]), std::string(e.rel()), std::string(e.key()), t.ancestors);
    std::vector<Indexed> sub;
    walk.run(room, cancel, false, sub, added, [] { return true; });
    if (walk.capped()) f.capped = true;
    f.subtrees.emplace(std::move(id), std::move(sub));
  }
  return f;
}

// Applies a fresh listing under the lock: children no longer listed go, with everything below the folders among
// them; listed children not yet indexed come in, each after its own subtree.
void apply_fresh(Index& index, const Target& t, Fresh& f, std::size_t cap, const std::atomic<bool>& cancel) {
  const auto& prefix = t.prefix;
  std::unordered_set<std::string> existing;
  std::unordered_set<std::string> gone_dirs;
  bool removing = false;
  const auto depth = child_depth(prefix);
  for_each_child(index, prefix, [&](std::string_view rest, const Indexed& e) {
    auto id = child_id(rest, e.is_dir);
    if (!f.ids.contains(id)) {
      removing = true;
      if (e.is_dir) gone_dirs.insert(std::string(rest));
    }
    existing.insert(std::move(id));
  });
  auto gone = [&](const Indexed& e) {
    auto rel = e.rel();
    if (rel.size() <= prefix.size() || !rel.starts_with(prefix)) return false;
    auto rest = rel.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return !f.ids.contains(child_id(rest, e.is_dir));
    return !gone_dirs.empty() && gone_dirs.contains(std::string(rest.substr(0, slash)));
  };
  // Only a child that is gone takes entries away; then only entries at its depth or below can go.
  std::size_t kept = 0;
  for (std::size_t i = 0; removing && i < index.entries.size(); ++i) {
    if (index.hot[i].depth >= depth && gone(index.entries[i])) continue;
    if (kept != i) {
      index.entries[kept] = std::move(index.entries[i]);
      index.hot[kept] = index.hot[i];
    }
    ++kept;
  }
  if (removing) {
    index.entries.resize(kept);
    index.hot.resize(kept);
  }
  for (std::size_t i = 0; i < f.listed.size(); ++i) {
    auto& e = f.listed[i];
    auto id = child_id(e.rel().substr(e.rel_name_start), e.is_dir);
    if (existing.contains(id)) continue;
    if (e.is_dir) {
      auto sub = f.subtrees.find(id);
      if (sub != f.subtrees.end()) {
        index.entries.insert(index.entries.end(), std::make_move_iterator(sub->second.begin()),
                             std::make_move_iterator(sub->second.end()));
      } else if (!f.capped) {
        // Not new when the listing was read, gone since: walk it now.
        Walk walk;
        walk.add(join(t.path, f.raw[i]), std::string(e.rel()), std::string(e.key()), t.ancestors);
        std::size_t added = 0;
        std::size_t room = cap > index.entries.size() ? cap - index.entries.size() : 0;
        walk.run(room, cancel, false, index.entries, added, [] { return true; });
        if (walk.capped()) f.capped = true;
      }
    }
    index.entries.push_back(std::move(e));
  }
  sync_hot(index);
  if (f.capped) index.truncated = true;
}

// Refreshes folders of the index that `cancel` marks: the index is read under the lock, the disk outside it, and
// the result applied under the lock again, so searches go on while new subtrees are walked.
void refresh_dirs(Shared& s, const Flag& cancel, const std::vector<std::string>& dirs) {
  std::unordered_set<std::string> seen;
  for (const auto& dir : dirs) {
    if (!seen.insert(dir).second) continue;
    std::optional<Target> target;
    std::unordered_set<std::string> existing;
    std::size_t size = 0, cap = 0;
    {
      std::lock_guard lock(s.mutex);
      Index* index = s.poisoned ? nullptr : own_index(s, cancel);
      if (!index) return;
      target = resolve(index->root, dir);
      if (!target) continue;
      guarded(s, [&] { existing = children_of(*index, target->prefix); });
      size = index->entries.size();
      cap = s.limits.cap;
    }
    Fresh fresh = read_fresh(*target, existing, cap > size ? cap - size : 0, *cancel);
    std::lock_guard lock(s.mutex);
    Index* index = s.poisoned ? nullptr : own_index(s, cancel);
    if (!index) return;
    guarded(s, [&] { apply_fresh(*index, *target, fresh, cap, *cancel); });
  }
}

// Hands a batch to the index of this walk; false when the walk has been replaced or dropped.
bool publish(Shared& s, const Flag& cancel, std::vector<Indexed>& batch, bool done, bool truncated) {
  std::lock_guard lock(s.mutex);
  Index* index = s.poisoned ? nullptr : own_index(s, cancel);
  if (!index) return false;
  guarded(s, [&] {
    index->entries.insert(index->entries.end(), std::make_move_iterator(batch.begin()),
                          std::make_move_iterator(batch.end()));
    sync_hot(*index);
    if (done) index->truncated = index->truncated || truncated;
  });
  batch.clear();
  return !s.poisoned;
}

// After the last batch: refreshes the folders that changed during the walk, outside the lock, until none is left;
// only then does the index stop being "building", so an answer that says it is done has every change in it.
void drain_pending(Shared& s, const Flag& cancel) {
  for (;;) {
    std::vector<std::string> dirs;
    {
      std::lock_guard lock(s.mutex);
      Index* index = s.poisoned ? nullptr : own_index(s, cancel);
      if (!index) return;
      if (index->pending.empty()) {
        index->building = false;
        return;
      }
      dirs.swap(index->pending);
    }
    refresh_dirs(s, cancel, dirs);
  }
}

}  // namespace

void walk_into(std::shared_ptr<Shared> shared, std::string root, Flag cancel, Limits limits) {
  try {
    Walk walk;
    walk.add(root, "", "", {});
    std::vector<Indexed> batch;
    batch.reserve(limits.batch);
    std::size_t added = 0;
    bool finished = walk.run(limits.cap, *cancel, true, batch, added, [&] {
      if (batch.size() < limits.batch) return true;
      return publish(*shared, cancel, batch, false, false);
    });
    if (!finished) return;
    if (!publish(*shared, cancel, batch, true, walk.capped())) return;
    drain_pending(*shared, cancel);
  } catch (...) {
    std::lock_guard lock(shared->mutex);
    if (own_index(*shared, cancel)) shared->poisoned = true;
  }
}

Indexed Indexed::make(std::string_view parent_rel, std::string_view parent_key, std::string_view name, bool is_dir,
                      std::uint64_t group) {
  Indexed e;
  std::string lower = lower_name(name);
  std::size_t rel_len = parent_rel.empty() ? name.size() : parent_rel.size() + 1 + name.size();
  std::size_t key_len = parent_key.empty() ? lower.size() : parent_key.size() + 1 + lower.size();
  bool same = parent_rel == parent_key && lower == name;
  e.text.reserve(rel_len + (same ? 0 : key_len));
  if (!parent_rel.empty()) {
    e.text.append(parent_rel);
    e.text += '/';
  }
  e.text.append(name);
  if (!same) {
    if (!parent_key.empty()) {
      e.text.append(parent_key);
      e.text += '/';
    }
    e.text.append(lower);
  }
  e.rel_len = static_cast<std::uint32_t>(rel_len);
  e.rel_name_start = static_cast<std::uint32_t>(parent_rel.empty() ? 0 : parent_rel.size() + 1);
  e.key_name_start = static_cast<std::uint32_t>(parent_key.empty() ? 0 : parent_key.size() + 1);
  auto rel = e.rel();
  e.depth = static_cast<std::uint16_t>(std::min<std::size_t>(std::count(rel.begin(), rel.end(), '/'), 65535));
  e.is_dir = is_dir;
  e.group = group;
  return e;
}

std::uint64_t char_mask(std::string_view text) {
  std::uint64_t mask = 0;
  for (unsigned char c : text) {
    unsigned bit;
    if (c >= 'a' && c <= 'z') bit = c - 'a';
    else if (c >= '0' && c <= '9') bit = 26 + (c - '0');
    else if (c == '.') bit = 36;
    else if (c == '_') bit = 37;
    else if (c == '-') bit = 38;
    else if (c == ' ') bit = 39;
    else if (c == '/') bit = 40;
    else bit = 41 + c % 23;
    mask |= std::uint64_t{1} << bit;
  }
  return mask;
}

std::uint64_t pair_mask(std::string_view text) {
  std::uint64_t mask = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    std::uint64_t pair = static_cast<unsigned char>(text[i - 1]) << 8 | static_cast<unsigned char>(text[i]);
    mask |= std::uint64_t{1} << ((pair * 0x9e3779b97f4a7c15ull) >> 58);
  }
  return mask;
}

void SearchState::apply_changes(const std::vector<std::string>& dirs) const {
  Flag cancel;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->poisoned || !shared->index) return;
    Index& index = *shared->index;
    if (index.building) {
      guarded(*shared, [&] {
        for (const auto& d : dirs)
          index.pending.push_back(d);
      });
      return;
    }
    cancel = index.cancel;
  }
  refresh_dirs(*shared, cancel, dirs);
}

}  // namespace fs_search

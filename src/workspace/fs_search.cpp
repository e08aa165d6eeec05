#include "workspace/fs_search.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <dirent.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace fs_search {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// Folder names the index never enters, compared byte for byte.
bool skipped_name(std::string_view name) {
  static constexpr std::string_view names[] = {".git", ".venv", ".next", "target", "__pycache__", "node_modules"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string lossy(std::string_view bytes) {
  return text::is_ascii(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);
}

// Whether a listed entry of the folder open as fd is a folder itself (not following links); none when the file system
// gives no type and the entry is gone by the time it is asked.
std::optional<bool> listed_folder(int fd, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st {};
  if (::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

std::string lower_name(std::string_view name) {
  return text::is_ascii(name) ? text::lower_ascii(name) : text::lower(name);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The path without trailing "/"; a path of slashes only stays whole.
std::string_view strip_slashes(std::string_view path) {
  auto end = path.find_last_not_of('/');
  return end == std::string_view::npos ? path : path.substr(0, end + 1);
}

// What a folder's children must begin with: "" for the empty text, else the text followed by "/".
std::string prefix_of(std::string_view s) {
  if (s.empty() || s.back() == '/') return std::string(s);
  return std::string(s) + "/";
}

bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Every entry is scanned for every token, so the test runs 16 positions at a time: positions whose first and last
// bytes both match are candidates, checked in full (the first-and-last-byte filter of SIMD substring search).
bool contains(std::string_view hay, std::string_view needle) {
  const std::size_t n = needle.size(), hs = hay.size();
  if (n > hs) return false;
  if (n == 0) return true;
  const char* h = hay.data();
  const char* nd = needle.data();
  if (n == 1) return std::memchr(h, nd[0], hs) != nullptr;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(nd[0]);
  const __m128i last = _mm_set1_epi8(nd[n - 1]);
  for (; i + (n - 1) + 16 <= hs; i += 16) {
    __m128i bf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(bf, first), _mm_cmpeq_epi8(bl, last))));
    while (mask) {
      auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (same_bytes(h + i + bit + 1, nd + 1, n - 2)) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + n <= hs; ++i)
    if (h[i] == nd[0] && same_bytes(h + i + 1, nd + 1, n - 1)) return true;
  return false;
}

// A fresh id for the entries of one folder listing.
std::uint64_t new_group() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

struct FileId {
  dev_t dev;
  ino_t ino;
};

// A breadth-first walk below one or more folders. Folders are opened relative to nothing but their own path, with
// O_NOFOLLOW below the start, so a link swapped in for a folder is never entered; a folder that is already one of
// its own ancestors (a bind-mount loop) is not entered again; folder names that are not UTF-8 are walked by their
// bytes while the index keeps their text with U+FFFD.
class Walk {
 public:
  struct Item {
    std::string path;  // bytes on disk
    std::string rel;
    std::string key;
    std::uint32_t parent;  // node of the folder above, or kNone
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // A folder to walk; ancestors lists the identities of the folders above it, outermost first.
  void add(std::string path, std::string rel, std::string key, const std::vector<FileId>& ancestors) {
    std::uint32_t parent = kNone;
    for (const auto& id : ancestors) {
      nodes_.push_back({id, parent});
      parent = static_cast<std::uint32_t>(nodes_.size() - 1);
    }
    queue_.push_back({std::move(path), std::move(rel), std::move(key), parent});
  }

  // Walks until the queue is empty, `room` entries were added to out (then capped() is true), or the flag is set
  // (answers false). after_dir runs after each folder and answers false to stop the walk.
  template <class AfterDir>
  bool run(std::size_t room, const std::atomic<bool>& cancel, bool follow_first, std::vector<Indexed>& out,
           std::size_t& added, AfterDir&& after_dir) {
    bool first = follow_first;
    while (!queue_.empty()) {
      if (cancel.load(std::memory_order_relaxed)) return false;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (first ? 0 : O_NOFOLLOW);
      first = false;
      int fd = ::open(item.path.c_str(), flags);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || looped(item.parent, {st.st_dev, st.st_ino})) {
        ::close(fd);
        continue;
      }
      nodes_.push_back({{st.st_dev, st.st_ino}, item.parent});
      auto node = static_cast<std::uint32_t>(nodes_.size() - 1);
      auto group = new_group();
      DIR* dir = ::fdopendir(fd);
      if (!dir) {
        ::close(fd);
        continue;
      }
      while (dirent* e = ::readdir(dir)) {
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        if (added >= room) {
          capped_ = true;
          queue_.clear();
          break;
        }
        auto folder = listed_folder(fd, *e);
        if (!folder) continue;
        bool is_dir = *folder;
        if (is_dir && skipped_name(raw)) continue;
        out.push_back(Indexed::make(item.rel, item.key, lossy(raw), is_dir, group));
        ++added;
        if (is_dir) {
          const auto& made = out.back();
          queue_.push_back({join(item.path, raw), std::string(made.rel()), std::string(made.key()), node});
        }
      }
      ::closedir(dir);
      if (!after_dir()) return false;
    }
    return true;
  }

  bool capped() const { return capped_; }

 private:
  struct Node {
    FileId id;
    std::uint32_t parent;
  };

  bool looped(std::uint32_t from, FileId id) const {
    for (auto n = from; n != kNone; n = nodes_[n].parent)
      if (nodes_[n].id.dev == id.dev && nodes_[n].id.ino == id.ino) return true;
    return false;
  }

  std::deque<Item> queue_;
  std::vector<Node> nodes_;
  bool capped_ = false;
};

// Up to the first four bytes of a text, the first lowest, zeros past its end.
std::uint32_t head_of(std::string_view text) {
  std::uint32_t head = 0;
  for (std::size_t i = 0; i < text.size() && i < 4; ++i)
    head |= std::uint32_t{static_cast<unsigned char>(text[i])} << (8 * i);
  return head;
}

// Up to the first eight bytes of a text, the first highest, zeros past its end: a larger head is a larger text.
std::uint64_t order_head(std::string_view text) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i)
    head = head << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return head;
}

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

// The direct children of a folder in the index, by identity. Only entries at their depth are read.
std::unordered_set<std::string> children_of(const Index& index, const std::string& prefix) {
  std::unordered_set<std::string> out;
  const auto depth = child_depth(prefix);
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    if (index.hot[i].depth != depth) continue;
    const auto& e = index.entries[i];
    auto rel = e.rel();
    if (rel.size() <= prefix.size() || !rel.starts_with(prefix)) continue;
    auto rest = rel.substr(prefix.size());
    if (rest.find('/') == std::string_view::npos) out.insert(child_id(rest, e.is_dir));
  }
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
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    if (index.hot[i].depth != depth) continue;
    const auto& e = index.entries[i];
    auto rel = e.rel();
    if (rel.size() <= prefix.size() || !rel.starts_with(prefix)) continue;
    auto rest = rel.substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) continue;
    auto id = child_id(rest, e.is_dir);
    if (!f.ids.contains(id)) {
      removing = true;
      if (e.is_dir) gone_dirs.insert(std::string(rest));
    }
    existing.insert(std::move(id));
  }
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

std::string search_prefix_key(std::string_view rel_raw) {
  std::string key;
  while (!rel_raw.empty()) {
    auto slash = rel_raw.find('/');
    std::string_view seg = rel_raw.substr(0, slash);
    rel_raw = slash == std::string_view::npos ? std::string_view{} : rel_raw.substr(slash + 1);
    key += lower_name(lossy(seg));
    key += '/';
  }
  return key;
}

struct Ranked {
  std::int32_t score;
  std::string_view rel_key;
  const Indexed* entry;
};

// Score, then the key below the searched folder, then the path bytes: a total order, so equal scores never come
// out in an order that depends on the walk.
bool before(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) return a.score < b.score;
  if (int c = a.rel_key.compare(b.rel_key)) return c < 0;
  if (int c = a.entry->rel().compare(b.entry->rel())) return c < 0;
  return a.entry->is_dir < b.entry->is_dir;
}

// Whether every token occurs in the entry's key below the searched folder. A token either lies wholly in the
// folder part, which all entries of one listing share and which is tested once per listing (memo), or ends past it,
// in the last bytes of the folder part, the "/" and the name.
class KeyTest {
 public:
  KeyTest(const std::vector<std::string>& toks, std::size_t from) : toks_(toks), from_(from) {}

  bool all(std::string_view key, const Indexed& e) {
    const std::size_t ns = e.key_name_start;
    if (ns < from_ || toks_.size() > 64) {
      for (const auto& t : toks_)
        if (!contains(key.substr(from_), t)) return false;
      return true;
    }
    std::string_view folder = ns > from_ ? key.substr(from_, ns - 1 - from_) : std::string_view();
    if (e.group != group_) {
      group_ = e.group;
      known_ = found_ = 0;
    }
    for (std::size_t i = 0; i < toks_.size(); ++i) {
      const auto& t = toks_[i];
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (!(known_ & bit)) {
        known_ |= bit;
        if (contains(folder, t)) found_ |= bit;
      }
      if (found_ & bit) continue;
      std::size_t at = ns >= from_ + t.size() ? ns - t.size() : from_;
      if (!contains(key.substr(at), t)) return false;
    }
    return true;
  }

 private:
  const std::vector<std::string>& toks_;
  std::size_t from_;
  std::uint64_t group_ = 0;  // no listing has group 0
  std::uint64_t known_ = 0, found_ = 0;
};

SearchResults search(const Index& index, std::string_view rel_raw, const std::vector<std::string>& toks,
                     std::uint64_t limit) {
  SearchResults out;
  out.indexing = index.building;
  out.partial = index.truncated;
  out.indexed = index.entries.size();
  std::string prefix_rel = rel_raw.empty() ? std::string() : lossy(rel_raw) + "/";
  std::string prefix_key = search_prefix_key(rel_raw);
  std::int32_t base = 0;
  if (!rel_raw.empty()) base = static_cast<std::int32_t>(std::count(rel_raw.begin(), rel_raw.end(), '/')) + 1;

  std::vector<Ranked> heap;
  heap.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 4096)));
  auto cmp = [](const Ranked& a, const Ranked& b) { return before(a, b); };
  // Counted up to limit + 1 only: past that the answer is truncated, and an entry that cannot displace the worst
  // held hit is not looked at any further.
  std::uint64_t matches = 0;
  std::uint64_t need = 0;
  for (const auto& t : toks) need |= char_mask(t);
  std::uint64_t need_pairs = 0;
  for (const auto& t : toks) need_pairs |= pair_mask(t);
  const std::uint64_t first_chars = char_mask(toks.front()), first_pairs = pair_mask(toks.front());
  const std::uint32_t first_head = head_of(toks.front());
  const std::uint32_t head_bits =
      toks.front().size() >= 4 ? 0xffffffffu : (std::uint32_t{1} << (8 * toks.front().size())) - 1;
  KeyTest in_key(toks, prefix_key.size());
  const std::size_t n = index.entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Hot& h = index.hot[i];
    if ((h.chars & need) != need) continue;
    const bool full = matches > limit;
    std::int32_t score = std::max<std::int32_t>(static_cast<std::int32_t>(h.depth) - base, 0);
    if (full) {
      // The best score the name's bytes allow is still worse than the worst held hit.
      bool may_hold = (h.name_chars & need) == need && (h.name_pairs & need_pairs) == need_pairs;
      bool may_lead = (h.name_head & head_bits) == first_head && (h.name_chars & first_chars) == first_chars &&
                      (h.name_pairs & first_pairs) == first_pairs;
      std::int32_t best = score - (may_hold ? 1000 : 0) - (may_lead ? 500 : 0);
      if (heap.empty() || best > heap.front().score) continue;
      // At best a tie, which goes by the key: from the root the key is the whole key, whose head orders it.
      if (best == heap.front().score && prefix_key.empty() && h.key_head > order_head(heap.front().rel_key)) continue;
    }
    const Indexed& e = index.entries[i];
    std::string_view key = e.key();
    if (!prefix_rel.empty()) {
      if (e.rel_len <= prefix_rel.size() || !e.rel().starts_with(prefix_rel)) continue;
      if (!key.starts_with(prefix_key)) continue;
    }
    std::string_view rel_key = key.substr(prefix_key.size());
    std::string_view name = key.substr(e.key_name_start);
    bool in_name = (h.name_chars & need) == need && (h.name_pairs & need_pairs) == need_pairs;
    for (std::size_t k = 0; in_name && k < toks.size(); ++k) in_name = contains(name, toks[k]);
    if (in_name) score -= 1000;
    if (name.starts_with(toks.front())) score -= 500;
    Ranked r{score, rel_key, &e};
    if (full && !before(r, heap.front())) continue;
    // Tokens all in the name are all in the key below the searched folder.
    if (!(in_name && e.key_name_start >= prefix_key.size()) && !in_key.all(key, e)) continue;
    if (!full) ++matches;
    if (heap.size() < limit) {
      heap.push_back(r);
      std::push_heap(heap.begin(), heap.end(), cmp);
    } else if (!heap.empty() && before(r, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), cmp);
      heap.back() = r;
      std::push_heap(heap.begin(), heap.end(), cmp);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), cmp);
  out.truncated = limit < matches;
  out.hits.reserve(heap.size());
  std::string root = lossy(index.root);
  for (const auto& r : heap) {
    auto rel = r.entry->rel();
    out.hits.push_back({std::string(rel.substr(r.entry->rel_name_start)), join(root, rel), r.entry->is_dir});
  }
  return out;
}

}  // namespace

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

std::vector<std::string> tokens(std::string_view query) {
  std::vector<std::string> out;
  std::size_t i = 0, start = 0;
  while (i < query.size()) {
    std::size_t at = i;
    char32_t c = text::next_code_point(query, i);
    if (text::is_white_space(c)) {
      if (at > start) out.push_back(text::lower(query.substr(start, at - start)));
      start = i;
    }
  }
  if (query.size() > start) out.push_back(text::lower(query.substr(start)));
  return out;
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

std::expected<SearchResults, std::string> search_paths(const SearchState& state, const std::string& root,
                                                       const std::string& query, std::uint64_t limit) {
  auto toks = tokens(query);
  struct stat st {};
  if (root.find('\0') != std::string::npos || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(root + " is not a folder");
  std::string k(strip_slashes(root));

  Shared& s = *state.shared;
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return std::unexpected(std::string(kPoisoned));
  if (s.index) {
    const Index& index = *s.index;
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
    state.shared->index->cancel->store(true);
    state.shared->index.reset();
  }
}

}  // namespace fs_search

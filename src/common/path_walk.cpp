#include "common/path_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace common {

namespace {

// As many links as the kernel follows in one path before it answers ELOOP.
constexpr int kMaxLinks = 40;
// How often a name may turn out to have changed between being looked at and being used, as another process swaps
// it back and forth, before the walk gives up (EAGAIN); each time costs a few calls, so the bound is high.
constexpr int kMaxChanges = 1000;

// Pushes the names of `path` onto the stack of names still to walk, so that its first name is taken next. A path
// that ends in "/" ends in "." too: its last name must then be a folder, as the kernel has it.
void push_names(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= path.size();) {
    auto end = std::min(path.find('/', start), path.size());
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (path.ends_with('/')) names.emplace_back(".");
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

std::expected<std::string, int> read_link_at(int folder, const std::string& name, std::size_t size_hint) {
  std::string target(std::max<std::size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    auto n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() > 65536) return std::unexpected(ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
}

}  // namespace

namespace {

// Another user's entry in a sticky folder that those `writers` bits let others write to.
bool others_in_shared(const struct stat& folder, const struct stat& entry, mode_t writers) {
  if (entry.st_uid == ::geteuid()) return false;
  if (!(folder.st_mode & S_ISVTX) || !(folder.st_mode & writers)) return false;
  return entry.st_uid != folder.st_uid;
}

// The identity of an entry as statx found it, and whether it is a mount's root: as statx tells, or, where it cannot,
// by a device that differs from the parent's (which misses a bind mount of a folder of the same file system).
FolderId folder_id(const struct statx& sx, const FolderId* parent) {
  FolderId id{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, parent == nullptr};
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) id.mount_root = sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
  else if (parent) id.mount_root = id.dev != parent->dev;
  return id;
}

// The same for the entry `name` of the open folder (the open folder itself, for an empty name), its link not
// followed.
std::expected<FolderId, int> identify(int fd, const char* name, const FolderId* parent) {
  struct statx sx {};
  const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
  if (::statx(fd, name, flags, STATX_TYPE | STATX_INO, &sx) != 0) return std::unexpected(errno);
  return folder_id(sx, parent);
}

// As many folders down as a search of a tree goes: each level holds a folder open.
constexpr std::size_t kMaxDepth = 128;

// Whether an entry of the tree under the open folder `root` (which it takes) answers `match` (given its status, its
// folder and its name), links not followed, as far as kMaxDepth folders down. Only the entries that `look` picks by
// their listing (and folders, to go down) are looked at. Where no entry answers and part of the tree could not be
// seen, the answer is why: 0 for a tree deeper than the search goes, else the error number.
template <class Look, class Match>
std::expected<bool, int> any_in_tree(int root, Look look, Match match) {
  std::vector<DIR*> stack;
  int unseen = -1;
  auto miss = [&](int err) {
    if (unseen < 0) unseen = err;
  };
  if (DIR* d = ::fdopendir(root)) {
    stack.push_back(d);
  } else {
    miss(errno);
    ::close(root);
  }
  bool found = false;
  while (!stack.empty() && !found) {
    DIR* d = stack.back();
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno) miss(errno);
      ::closedir(d);
      stack.pop_back();
      continue;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!look(*e) && e->d_type != DT_UNKNOWN && e->d_type != DT_DIR) continue;
    struct stat entry {};
    if (::fstatat(::dirfd(d), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) miss(errno);  // gone since the listing: nothing to find there
      continue;
    }
    if (match(entry, ::dirfd(d), e->d_name)) found = true;
    if (found || !S_ISDIR(entry.st_mode)) continue;
    if (stack.size() >= kMaxDepth) {
      miss(0);
      continue;
    }
    int child = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    if (child < 0 || ::fstat(child, &opened) != 0 || opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino) {
      // Gone since it was looked at, or another entry put in its place: what is there now was not searched.
      if (child < 0 && errno == ENOENT) continue;
      miss(child < 0 ? errno : EAGAIN);
      if (child >= 0) ::close(child);
      continue;
    }
    if (DIR* cd = ::fdopendir(child)) {
      stack.push_back(cd);
    } else {
      miss(errno);
      ::close(child);
    }
  }
  for (DIR* d : stack) ::closedir(d);
  if (found) return true;
  if (unseen >= 0) return std::unexpected(unseen);
  return false;
}

// This process's mount table, and what it told of one folder when last read. The kernel marks the open table (poll:
// POLLPRI) when a mount comes or goes, so it is read again only then.
struct MountTable {
  std::mutex lock;
  Fd file{-1};
  bool fresh = false;  // `told` still holds for the folder below
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
  std::shared_ptr<const MountRoots> told;  // shared with the judges that still read it
};

MountTable& mount_table() {
  // Never destroyed: a thread may still judge a path while the program ends.
  static MountTable* table = [] {
    auto* t = new MountTable;
    // A forked child reads the table through a file of its own, so that it takes no change from its parent.
    ::pthread_atfork([] { mount_table().lock.lock(); }, [] { mount_table().lock.unlock(); },
                     [] {
                       auto& c = mount_table();
                       c.file = Fd(-1);
                       c.fresh = false;
                       c.lock.unlock();
                     });
    return t;
  }();
  return *table;
}

// The table's text from its start; nothing where it cannot be read or is past any size a machine has.
std::optional<std::string> read_table(int fd) {
  constexpr std::size_t kMaxTable = 64u << 20;
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > kMaxTable) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// A path as the table writes it: space, tab, newline, backslash (and in options, "," and "=") as "\ooo".
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    auto octal = [&](std::size_t k) { return i + k < field.size() && field[i + k] >= '0' && field[i + k] <= '7'; };
    if (field[i] == '\\' && octal(1) && octal(2) && octal(3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = std::min(text.find(by, start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The names of an absolute path, "/" having none.
std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> names;
  for (auto n : split(path, '/'))
    if (!n.empty()) names.emplace_back(n);
  return names;
}

// One line of the table: "id parent major:minor root mount-point options [optional fields] - type source
// super-options".
struct MountLine {
  dev_t dev = 0;       // of the mounted file system
  std::string root;    // its folder that is mounted here
  std::string point;   // where
  std::string_view type;
  std::string_view options;  // the file system's own
};

std::optional<MountLine> parse_line(std::string_view line) {
  const auto f = split(line, ' ');
  if (f.size() < 10) return std::nullopt;
  std::size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (dash + 1 >= f.size()) return std::nullopt;
  const auto numbers = split(f[2], ':');
  if (numbers.size() != 2) return std::nullopt;
  unsigned major = 0, minor = 0;
  for (char c : numbers[0]) major = major * 10 + static_cast<unsigned>(c - '0');
  for (char c : numbers[1]) minor = minor * 10 + static_cast<unsigned>(c - '0');
  MountLine m{makedev(major, minor), unescape(f[3]), unescape(f[4]), f[dash + 1], {}};
  if (dash + 3 < f.size()) m.options = f[dash + 3];
  return m;
}

NodeId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// How a folder that a path names stands to the own folder.
struct Relation {
  enum { apart, inside, above, unknown } is = unknown;  // inside: the folder itself, or in it
  std::size_t levels = 0;                               // above: how many folders up
  Fd fd{-1};                                            // the folder, where it could be opened
};

Relation relation(const std::string& path, const OwnFolder& own) {
  Relation r;
  r.fd = Fd(path.empty() ? -1 : ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (r.fd.fd < 0 || ::fstat(r.fd.fd, &st) != 0) return r;
  for (std::size_t k = 0; k < own.above.size(); ++k)
    if (own.above[k] == id_of(st)) {
      r.is = Relation::above;
      r.levels = k + 1;
      return r;
    }
  Fd here(::fcntl(r.fd.fd, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; depth < 4096 && here.fd >= 0; ++depth) {
    if (st.st_dev == own.dev && st.st_ino == own.ino) {
      r.is = Relation::inside;
      return r;
    }
    Fd up(::openat(here.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (up.fd < 0 || ::fstat(up.fd, &above) != 0) return r;
    if (id_of(above) == id_of(st)) break;  // "/"
    here = std::move(up);
    st = above;
  }
  r.is = Relation::apart;
  return r;
}

// The folders down a list of names from an open folder, links not followed; nothing where one is not there.
std::optional<std::vector<NodeId>> folders_down(int from, const std::vector<std::string>& names) {
  std::vector<NodeId> ids;
  Fd here(::fcntl(from, F_DUPFD_CLOEXEC, 0));
  for (const auto& n : names) {
    here = Fd(here.fd < 0 ? -1 : ::openat(here.fd, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (here.fd < 0 || ::fstat(here.fd, &st) != 0) return std::nullopt;
    ids.push_back(id_of(st));
  }
  return ids;
}

// What an overlay mounted on this line shows of the own folder, whose real path has the names `real`. Its upper
// layer holding the folder, the folder is shown `levels` folders below that layer's top, at the same names: found
// from this mount's point, where what is mounted there holds it. An upper layer or work folder at the own folder or
// inside it writes there whatever is changed through the overlay. Where the own folder lies on the overlay, its
// upper layer holds it under the same names. Every overlay whose upper folder can be reached from here is kept, to
// find the files it shows there; one whose upper folder cannot is not judged.
void add_overlay(const MountLine& m, const OwnFolder& own, const std::vector<std::string>& real, MountRoots& told) {
  std::string upper, work;
  for (auto option : split(m.options, ',')) {
    if (option.starts_with("upperdir=")) upper = unescape(option.substr(9));
    if (option.starts_with("workdir=")) work = unescape(option.substr(8));
  }
  auto u = relation(upper, own);
  Fd point(::open(m.point.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat top {};
  if (point.fd < 0 || ::fstat(point.fd, &top) != 0 || top.st_dev != m.dev) point = Fd(-1);  // another mount covers it
  const auto root = names_of(m.root);
  struct stat upper_st {};
  if (u.fd.fd >= 0 && ::fstat(u.fd.fd, &upper_st) != 0) u.fd = Fd(-1);
  if (point.fd >= 0 && u.fd.fd >= 0) told.stacked.push_back({id_of(top), root, upper, id_of(upper_st)});
  auto writing_inside = [&] {
    if (!told.writes_inside(m.dev)) told.writing_inside.push_back(m.dev);
  };
  // The own folder on this overlay: its upper layer holds the folder under the same names, where it was written.
  const auto at_point = names_of(m.point);
  if (m.dev == own.dev && u.fd.fd >= 0 && at_point.size() <= real.size() &&
      std::equal(at_point.begin(), at_point.end(), real.begin())) {
    auto down = root;
    down.insert(down.end(), real.begin() + static_cast<std::ptrdiff_t>(at_point.size()), real.end());
    if (auto in_upper = folders_down(u.fd.fd, down); in_upper && !in_upper->empty()) {
      told.shown_above.push_back(id_of(upper_st));
      told.shown_above.insert(told.shown_above.end(), in_upper->begin(), in_upper->end() - 1);
      told.shown.push_back(in_upper->back());
    }
  }
  if (u.is == Relation::inside || relation(work, own).is == Relation::inside) return writing_inside();
  if (u.is != Relation::above) return;
  // The names from the upper layer's top down to the own folder, checked there.
  if (u.levels > real.size()) return writing_inside();
  const std::vector<std::string> down(real.end() - static_cast<std::ptrdiff_t>(u.levels), real.end());
  auto in_upper = folders_down(u.fd.fd, down);
  if (!in_upper || in_upper->back() != NodeId{own.dev, own.ino}) return writing_inside();
  // This mount shows the overlay's folder `root`: the own folder below it, or itself a folder in the own folder.
  const auto common = std::min(root.size(), down.size());
  if (!std::equal(root.begin(), root.begin() + static_cast<std::ptrdiff_t>(common), down.begin())) return;
  if (point.fd < 0) return;
  if (root.size() >= down.size()) {
    told.shown.push_back(id_of(top));
    return;
  }
  const std::vector<std::string> rest(down.begin() + static_cast<std::ptrdiff_t>(root.size()), down.end());
  auto shown = folders_down(point.fd, rest);
  if (!shown) return writing_inside();
  told.shown_above.push_back(id_of(top));
  told.shown_above.insert(told.shown_above.end(), shown->begin(), shown->end() - 1);
  told.shown.push_back(shown->back());
}

// What the table tells of the folder: the identities of the folders and files mounted at the mount points that lie
// in the folder's real path, and the overlays that show it or write into it; nothing where that path cannot be
// known as the folder's own.
std::optional<MountRoots> read_mounts(const std::string& table, const OwnFolder& own) {
  char real_buf[PATH_MAX];
  struct stat st {};
  if (!::realpath(own.path.c_str(), real_buf) || ::stat(real_buf, &st) != 0 || st.st_dev != own.dev ||
      st.st_ino != own.ino)
    return std::nullopt;
  const std::string_view real = real_buf;
  const auto real_names = names_of(real);
  MountRoots told;
  for (auto line : split(table, '\n')) {
    auto m = parse_line(line);
    if (!m) continue;
    if (m->type == "overlay") add_overlay(*m, own, real_names, told);
    const auto& point = m->point;
    if (!point.starts_with(real) || (point.size() > real.size() && real != "/" && point[real.size()] != '/')) continue;
    struct statx sx {};
    if (::statx(AT_FDCWD, point.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &sx) != 0 ||
        !(S_ISDIR(sx.stx_mode) || S_ISREG(sx.stx_mode)))
      continue;
    const NodeId id{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
    if (id == NodeId{own.dev, own.ino} || told.has(id.first, id.second) ||
        std::find(own.above.begin(), own.above.end(), id) != own.above.end())
      continue;
    told.roots.push_back(id);
  }
  return told;
}

// any_in_tree over the own folder's tree, where the folder is still the one known.
template <class Look, class Match>
Checked<bool> search_tree(const OwnFolder& own, Look look, Match match) {
  Fd root(::open(own.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (root.fd < 0 || ::fstat(root.fd, &st) != 0) return std::unexpected(Unchecked{own.path, errno});
  if (st.st_dev != own.dev || st.st_ino != own.ino)
    return std::unexpected(Unchecked{own.path, ESTALE});  // another folder at its path now
  auto found = any_in_tree(root.release(), look, match);
  if (!found) return std::unexpected(Unchecked{own.path, found.error()});
  return *found;
}

}  // namespace

std::string Unchecked::message() const {
  if (err == 0)
    return text::quoted(tree) + " holds folders too deep to check for Brindlewick's own files; nothing was changed";
  return text::quoted(tree) + " could not be checked for Brindlewick's own files (" + os_error(err) +
         "); nothing was changed";
}

bool MountRoots::has(dev_t dev, ino_t ino) const {
  return std::find(roots.begin(), roots.end(), NodeId{dev, ino}) != roots.end();
}

bool MountRoots::on(dev_t dev) const {
  return std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return r.first == dev; });
}

bool MountRoots::shows(dev_t dev, ino_t ino) const {
  return std::find(shown.begin(), shown.end(), NodeId{dev, ino}) != shown.end();
}

bool MountRoots::writes_inside(dev_t dev) const {
  return std::find(writing_inside.begin(), writing_inside.end(), dev) != writing_inside.end();
}

bool left_by_another_user(const struct stat& folder, const struct stat& entry) {
  return others_in_shared(folder, entry, S_IWOTH);
}

bool file_left_by_another_user(const struct stat& folder, const struct stat& entry) {
  return others_in_shared(folder, entry, S_IWOTH | S_IWGRP);
}

OwnFolder OwnFolder::at(const std::filesystem::path& path) {
  OwnFolder own;
  Fd here(path.empty() ? -1 : ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (here.fd < 0 || ::fstat(here.fd, &st) != 0) return own;
  own.path = path.string();
  own.dev = st.st_dev;
  own.ino = st.st_ino;
  // Up through "..", as far as "/" (which is its own parent).
  for (int depth = 0; depth < 4096; ++depth) {
    Fd up(::openat(here.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (up.fd < 0 || ::fstat(up.fd, &above) != 0) break;
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) break;
    own.above.emplace_back(above.st_dev, above.st_ino);
    here = std::move(up);
    st = above;
  }
  return own;
}

Checked<bool> OwnFolder::holds_file(int folder, const std::string& name) const {
  if (!known()) return false;
  struct statx sx {};
  const int flags = name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(folder, name.c_str(), flags, STATX_TYPE | STATX_NLINK | STATX_INO, &sx) != 0) return false;
  const auto inside = mounts_inside();
  if (inside->unchecked) return std::unexpected(*inside->unchecked);
  return holds_file(sx, *inside);
}

Checked<bool> OwnFolder::holds_file(const struct statx& sx, const MountRoots& inside) const {
  if (!known() || !S_ISREG(sx.stx_mode)) return false;
  const dev_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  const ino_t ino = sx.stx_ino;
  if (inside.writes_inside(dev)) return true;
  // The file a mount in the folder shows (a file mounted on one of its files).
  if (inside.has(dev, ino)) return true;
  // A file with one name that is no mount of another can only be itself, and its one name lies outside this folder
  // (a path into the folder, through any mount, is refused before). Otherwise the folder's files are looked through.
  const bool mount_known = sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT;
  if (sx.stx_nlink <= 1 && mount_known && !(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return false;
  auto same = [&](const struct stat& st, int, const char*) {
    return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
  };
  return search_tree(*this, [&](const dirent& e) { return e.d_ino == ino; }, same);
}

std::shared_ptr<const MountRoots> OwnFolder::mounts_inside() const {
  if (!known()) return std::make_shared<const MountRoots>();
  {
    auto& table = mount_table();
    std::lock_guard hold(table.lock);
    if (table.file.fd < 0) {
      table.file = Fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
      table.fresh = false;
    }
    if (table.file.fd >= 0) {
      pollfd changed{table.file.fd, POLLPRI, 0};
      if (::poll(&changed, 1, 0) != 0) table.fresh = false;  // a mount came or went, or it cannot tell
      if (!table.fresh || table.dev != dev || table.ino != ino || table.path != path) {
        auto text = read_table(table.file.fd);
        auto told = text ? read_mounts(*text, *this) : std::nullopt;
        table.fresh = told.has_value();
        table.dev = dev;
        table.ino = ino;
        table.path = path;
        table.told = told ? std::make_shared<const MountRoots>(std::move(*told)) : nullptr;
      }
      if (table.fresh) return table.told;
    }
  }
  // Without the table, the tree itself tells: every folder or file in it that is the root of a mount.
  auto inside = std::make_shared<MountRoots>();
  auto keep = [&](dev_t d, ino_t i) {
    if ((d == dev && i == ino) || inside->has(d, i)) return;
    if (std::find(above.begin(), above.end(), NodeId{d, i}) != above.end()) return;
    inside->roots.emplace_back(d, i);
  };
  auto mount_root = [&](const struct stat& st, int folder, const char* name) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
    struct statx sx {};
    struct stat parent {};
    bool mounted = false;
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_INO, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
      mounted = sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
    else
      mounted = ::fstat(folder, &parent) == 0 && parent.st_dev != st.st_dev;
    if (mounted) keep(st.st_dev, st.st_ino);
    return false;
  };
  auto walked = search_tree(*this, [](const dirent& e) { return e.d_type == DT_REG; }, mount_root);
  if (!walked) inside->unchecked = walked.error();
  return inside;
}

Checked<bool> OwnFolder::holds_mounted_folder(const FolderId& folder, const MountRoots& inside) const {
  if (!known()) return false;
  if (folder.dev == dev && folder.ino == ino) return true;
  if (inside.has(folder.dev, folder.ino) || inside.shows(folder.dev, folder.ino)) return true;
  // Only a folder of a file system that has folders in the tree can be one inside; the folders that hold this one
  // are not.
  if (folder.dev != dev && !inside.on(folder.dev)) return false;
  if (std::find(above.begin(), above.end(), NodeId{folder.dev, folder.ino}) != above.end()) return false;
  auto same = [&](const struct stat& st, int, const char*) {
    return S_ISDIR(st.st_mode) && st.st_dev == folder.dev && st.st_ino == folder.ino;
  };
  return search_tree(*this, [](const dirent&) { return false; }, same);
}

std::string OwnFolder::folder_refusal() const {
  return "Brindlewick keeps its own files in that folder (" + path + "). Choose another folder.";
}

std::string OwnFolder::file_refusal() const {
  return "That file is one of the files Brindlewick keeps in its own folder (" + path +
         "), under another name. Choose another file.";
}

std::string WalkError::message() const {
  if (link.empty()) return os_error(err);
  return text::quoted(link) +
         " is a symbolic link that another user left in a folder that others can write to; it is not followed";
}

std::string WalkedPath::path() const {
  if (name.empty()) return folder_path;
  return folder_path == "/" ? "/" + name : folder_path + "/" + name;
}

Checked<bool> WalkedPath::lies_within(const OwnFolder& own_folder) const {
  if (!own_folder.known()) return false;
  struct statx sx {};
  const bool named =
      !name.empty() && ::statx(folder.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) == 0;
  const auto inside = own_folder.mounts_inside();
  if (inside->unchecked) return std::unexpected(*inside->unchecked);
  return lies_within(own_folder, named ? &sx : nullptr, *inside);
}

Checked<bool> WalkedPath::lies_within(const OwnFolder& own_folder, const struct statx* last,
                                      const MountRoots& inside) const {
  if (!own_folder.known()) return false;
  for (const auto& f : folders)
    if (f.dev == own_folder.dev && f.ino == own_folder.ino) return true;
  // A folder that a mount in the tree or an overlay shows is inside wherever it is reached, also where it lies on
  // its own disk.
  for (const auto& f : folders) {
    if (inside.has(f.dev, f.ino) || inside.shows(f.dev, f.ino) || inside.writes_inside(f.dev)) return true;
    if (!f.mount_root) continue;
    auto held = own_folder.holds_mounted_folder(f, inside);
    if (!held || *held) return held;
  }
  if (!last) return false;
  if (inside.writes_inside(makedev(last->stx_dev_major, last->stx_dev_minor))) return true;
  if (!S_ISDIR(last->stx_mode)) return false;
  const auto id = folder_id(*last, &folders.back());
  if ((id.dev == own_folder.dev && id.ino == own_folder.ino) || inside.has(id.dev, id.ino) ||
      inside.shows(id.dev, id.ino))
    return true;
  if (!id.mount_root) return false;
  return own_folder.holds_mounted_folder(id, inside);
}

std::string PathRefusal::message() const {
  switch (kind) {
    case Kind::os: return os_error(err);
    case Kind::link: return WalkError{EACCES, link}.message();
    case Kind::own_folder: return OwnFolder{.path = own}.folder_refusal();
    case Kind::own_file: return OwnFolder{.path = own}.file_refusal();
    case Kind::unchecked: return unchecked.message();
  }
  return os_error(err);
}

namespace {

// The file that a write through an overlay changes: the one of its upper layer at the same names below the overlay's
// mount point that the walk passed, where there is one. (A file of a lower layer is copied up first, and the overlay
// shows it with the lower file's inode number.)
std::optional<struct statx> upper_file(const WalkedPath& w, const struct statx& last, const MountRoots& inside) {
  const dev_t dev = makedev(last.stx_dev_major, last.stx_dev_minor);
  const auto names = names_of(w.folder_path);
  if (names.size() + 1 != w.folders.size()) return std::nullopt;
  for (std::size_t i = w.folders.size(); i-- > 0;) {
    const auto& f = w.folders[i];
    if (f.dev != dev) return std::nullopt;  // out of the overlay, and no mount of it was passed
    for (const auto& s : inside.stacked) {
      if (s.top != NodeId{f.dev, f.ino}) continue;
      Fd upper(::open(s.upper.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (upper.fd < 0 || ::fstat(upper.fd, &st) != 0 || id_of(st) != s.upper_id) return std::nullopt;
      auto down = s.below;
      down.insert(down.end(), names.begin() + static_cast<std::ptrdiff_t>(i), names.end());
      Fd folder(::fcntl(upper.fd, F_DUPFD_CLOEXEC, 0));
      for (const auto& n : down)
        folder = Fd(folder.fd < 0 ? -1 : ::openat(folder.fd, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct statx sx {};
      if (folder.fd < 0 || ::statx(folder.fd, w.name.c_str(), AT_SYMLINK_NOFOLLOW,
                                   STATX_TYPE | STATX_NLINK | STATX_INO, &sx) != 0)
        return std::nullopt;
      return sx;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<WalkedPath, PathRefusal> judge_path(std::string_view path, const OwnFolder& own, JudgeOptions options) {
  auto walked = walk_path(path, options.follow_last);
  if (!walked) {
    auto& e = walked.error();
    if (e.link.empty()) return std::unexpected(PathRefusal{.err = e.err});
    return std::unexpected(PathRefusal{.kind = PathRefusal::Kind::link, .err = e.err, .link = std::move(e.link)});
  }
  auto refuse = [&](PathRefusal::Kind kind) {
    return std::unexpected(PathRefusal{.kind = kind, .own = own.path, .reached = walked->path()});
  };
  auto unchecked = [&](Unchecked why) {
    return std::unexpected(PathRefusal{
        .kind = PathRefusal::Kind::unchecked, .own = own.path, .reached = walked->path(), .unchecked = std::move(why)});
  };
  // The last name, looked at once for all that is judged of it, and what the mount table tells of the own folder.
  struct statx last {};
  const bool named = !walked->name.empty() &&
                     ::statx(walked->folder.fd, walked->name.c_str(), AT_SYMLINK_NOFOLLOW,
                             STATX_TYPE | STATX_MODE | STATX_UID | STATX_NLINK | STATX_INO, &last) == 0;
  const auto told = own.mounts_inside();
  const MountRoots& inside = *told;
  if (inside.unchecked) return unchecked(*inside.unchecked);
  auto within = walked->lies_within(own, named ? &last : nullptr, inside);
  if (!within) return unchecked(std::move(within.error()));
  if (*within) return refuse(PathRefusal::Kind::own_folder);
  if (options.content && !options.follow_last && named && S_ISLNK(last.stx_mode)) {
    // A link that is the name itself is replaced, never written through; another user's link in a shared folder
    // cannot be, so it is refused at once, as a path through it is.
    struct stat here {}, entry {};
    entry.st_mode = last.stx_mode;
    entry.st_uid = last.stx_uid;
    if (::fstat(walked->folder.fd, &here) == 0 && left_by_another_user(here, entry))
      return std::unexpected(PathRefusal{.kind = PathRefusal::Kind::link, .err = EACCES, .link = walked->path()});
  }
  if (options.whole_entry && named && S_ISDIR(last.stx_mode)) {
    const NodeId id{makedev(last.stx_dev_major, last.stx_dev_minor), last.stx_ino};
    if (std::find(own.above.begin(), own.above.end(), id) != own.above.end() ||
        std::find(inside.shown_above.begin(), inside.shown_above.end(), id) != inside.shown_above.end())
      return refuse(PathRefusal::Kind::own_folder);
    // Nor one that holds a folder mounted in the own folder, or the file mounted on one of its files, where they
    // lie on their own disk.
    if (inside.on(id.first)) {
      auto shown = [&](const struct stat& e, int, const char*) {
        return (S_ISDIR(e.st_mode) || S_ISREG(e.st_mode)) && inside.has(e.st_dev, e.st_ino);
      };
      int tree = ::openat(walked->folder.fd, walked->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (tree < 0) return unchecked(Unchecked{walked->path(), errno});
      auto found = any_in_tree(tree, [](const dirent& e) { return e.d_type == DT_REG; }, shown);
      if (!found) return unchecked(Unchecked{walked->path(), found.error()});
      if (*found) return refuse(PathRefusal::Kind::own_folder);
    }
  }
  if ((options.content || options.whole_entry) && named) {
    auto held = own.holds_file(last, inside);
    if (held && !*held && S_ISREG(last.stx_mode))
      if (auto upper = upper_file(*walked, last, inside)) held = own.holds_file(*upper, inside);
    if (!held) return unchecked(std::move(held.error()));
    if (*held) return refuse(PathRefusal::Kind::own_file);
  }
  walked->own = own;
  return std::move(*walked);
}

std::expected<WalkedPath, WalkError> walk_path(std::string_view path, bool follow_last) {
  auto fail = [](int err, std::string link = {}) { return std::unexpected(WalkError{err, std::move(link)}); };
  if (path.empty()) return fail(ENOENT);
  if (path.find('\0') != std::string_view::npos) return fail(EINVAL);

  std::vector<std::string> pending;
  push_names(pending, path);
  if (!path.starts_with('/')) {
    std::string cwd(4096, '\0');
    while (!::getcwd(cwd.data(), cwd.size())) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) return fail(errno);
      cwd.resize(cwd.size() * 2);
    }
    push_names(pending, cwd.c_str());
  }

  WalkedPath w;
  std::vector<std::string> names;  // the real names from "/" down to the folder
  auto to_root = [&]() -> int {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return errno;
    auto id = identify(root.fd, "", nullptr);
    if (!id) return id.error();
    w.folder = std::move(root);
    w.folders.assign(1, *id);
    names.clear();
    return 0;
  };
  if (int err = to_root()) return fail(err);

  int links = 0, changes = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (name == ".") continue;
    if (name == "..") {
      if (names.empty()) continue;
      Fd up(::openat(w.folder.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.fd < 0) return fail(errno);
      w.folder = std::move(up);
      w.folders.pop_back();
      names.pop_back();
      continue;
    }
    struct stat st {};
    if (::fstatat(w.folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last) {
        w.name = std::move(name);
        break;
      }
      return fail(errno);
    }
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      struct stat here {};
      if (::fstat(w.folder.fd, &here) != 0) return fail(errno);
      if (left_by_another_user(here, st)) {
        std::string link = "/";
        for (const auto& n : names) link += n + "/";
        return fail(EACCES, link + name);
      }
      auto target = read_link_at(w.folder.fd, name, static_cast<std::size_t>(st.st_size));
      if (!target && target.error() == EINVAL) {
        if (++changes > kMaxChanges) return fail(EAGAIN);
        pending.push_back(std::move(name));  // no longer a link: looked at again
        continue;
      }
      if (!target) return fail(target.error());
      if (++links > kMaxLinks) return fail(ELOOP);
      if (target->empty()) return fail(ENOENT);
      if (target->starts_with('/'))
        if (int err = to_root()) return fail(err);
      push_names(pending, *target);
      continue;
    }
    if (last) {
      w.name = std::move(name);
      break;
    }
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    Fd next(::openat(w.folder.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      // The folder was swapped for a link or a file since it was looked at: the name is judged again as it is now.
      if (errno == ELOOP || errno == ENOTDIR) {
        if (++changes > kMaxChanges) return fail(EAGAIN);
        pending.push_back(std::move(name));
        continue;
      }
      return fail(errno);
    }
    auto id = identify(next.fd, "", &w.folders.back());
    if (!id) return fail(id.error());
    w.folder = std::move(next);
    w.folders.push_back(*id);
    names.push_back(std::move(name));
  }
  w.folder_path = "/";
  for (std::size_t i = 0; i < names.size(); ++i) w.folder_path += (i ? "/" : "") + names[i];
  return w;
}

}  // namespace common

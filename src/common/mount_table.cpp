#include "common/mount_table.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/file_io.hpp"
#include "common/path_walk.hpp"

namespace common {

namespace {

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

// How a folder that a path names stands to the own folder.
struct Relation {
  enum { apart, inside, above, unknown } is = unknown;  // inside: the folder itself, or in it
  std::size_t levels = 0;                               // above: how many folders up
  Fd fd{-1};                                            // the folder, where it could be opened
};

// Unknown for a path that leads to no folder, or that is not absolute: this process's working folder is not the
// one it was named from.
Relation relation(const std::string& path, const OwnFolder& own) {
  Relation r;
  r.fd = Fd(!path.starts_with('/') ? -1 : ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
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

// A layer's path as the overlay took it: the table's escapes undone, then the option's own, where a backslash
// keeps the character after it ("\,", "\:", "\\").
std::string layer_path(std::string_view option) {
  const auto table = unescape(option);
  std::string out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] == '\\' && ++i == table.size()) break;
    out += table[i];
  }
  return out;
}

// What an overlay mounted on this line shows of the own folder, whose real path has the names `real`. Its upper
// layer holding the folder, the folder is shown `levels` folders below that layer's top, at the same names: found
// from this mount's point, where what is mounted there holds it. An upper layer or work folder at the own folder or
// inside it writes there whatever is changed through the overlay, and so does one that cannot be found from here.
// Where the own folder lies on the overlay, its upper layer holds it under the same names. Every overlay whose upper
// folder can be reached from here is kept, to find the files it shows there.
void add_overlay(const MountLine& m, const OwnFolder& own, const std::vector<std::string>& real, MountRoots& told) {
  std::optional<std::string> upper;
  std::string work;
  for (auto option : split(m.options, ',')) {
    if (option.starts_with("upperdir=")) upper = layer_path(option.substr(9));
    if (option.starts_with("workdir=")) work = layer_path(option.substr(8));
  }
  if (!upper) return;  // read-only: it writes nowhere
  auto writing_inside = [&] {
    if (!told.writes_inside(m.dev)) told.writing_inside.push_back(m.dev);
  };
  auto u = relation(*upper, own);
  const auto w = relation(work, own).is;
  if (u.is == Relation::unknown || w == Relation::unknown) {
    // The root of the mount namespace is a container's, whose layers lie outside it.
    if (m.point != "/") writing_inside();
    return;
  }
  Fd point(::open(m.point.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat top {};
  if (point.fd < 0 || ::fstat(point.fd, &top) != 0 || top.st_dev != m.dev) point = Fd(-1);  // another mount covers it
  const auto root = names_of(m.root);
  struct stat upper_st {};
  if (u.fd.fd >= 0 && ::fstat(u.fd.fd, &upper_st) != 0) u.fd = Fd(-1);
  if (point.fd >= 0 && u.fd.fd >= 0) told.stacked.push_back({id_of(top), root, *upper, id_of(upper_st)});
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
  if (u.is == Relation::inside || w == Relation::inside) return writing_inside();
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
}  // namespace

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

std::expected<std::shared_ptr<const MountRoots>, Unchecked> mounts_of(const OwnFolder& own) {
  if (!own.known()) return std::make_shared<const MountRoots>();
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
      if (!table.fresh || table.dev != own.dev || table.ino != own.ino || table.path != own.path) {
        auto text = read_table(table.file.fd);
        auto told = text ? read_mounts(*text, own) : std::nullopt;
        table.fresh = told.has_value();
        table.dev = own.dev;
        table.ino = own.ino;
        table.path = own.path;
        table.told = told ? std::make_shared<const MountRoots>(std::move(*told)) : nullptr;
      }
      if (table.fresh) return table.told;
    }
  }
  // Without the table, the tree itself tells: every folder or file in it that is the root of a mount.
  auto inside = std::make_shared<MountRoots>();
  auto keep = [&](dev_t d, ino_t i) {
    if ((d == own.dev && i == own.ino) || inside->has(d, i)) return;
    if (std::find(own.above.begin(), own.above.end(), NodeId{d, i}) != own.above.end()) return;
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
  auto walked = search_tree(own.path, {own.dev, own.ino}, [](const dirent& e) { return e.d_type == DT_REG; },
                            mount_root);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return inside;
}

std::optional<struct statx> upper_file(const std::string& folder_path, const std::vector<FolderId>& folders,
                                       const std::string& name, dev_t dev, const MountRoots& inside) {
  const auto names = names_of(folder_path);
  if (names.size() + 1 != folders.size()) return std::nullopt;
  for (std::size_t i = folders.size(); i-- > 0;) {
    const auto& f = folders[i];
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
      if (folder.fd < 0 || ::statx(folder.fd, name.c_str(), AT_SYMLINK_NOFOLLOW,
                                   STATX_TYPE | STATX_NLINK | STATX_INO, &sx) != 0)
        return std::nullopt;
      return sx;
    }
  }
  return std::nullopt;
}

}  // namespace common

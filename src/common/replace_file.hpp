// The one way a file that the person names is written on their behalf (saves, exports, agents' files). The place is
// a path that judge_path walked and judged, so every step happens in the very folder that was judged, which is
// never looked up again by path: a folder swapped for a link meanwhile changes nothing.
//
// - A file the person may not write is refused as a plain write would refuse it (its mode or ACL, another user's
//   file, an immutable or append-only file), and for root too where no one has write permission; nothing changes.
// - In a sticky folder that others or a group may write to, a file of another user (one who owns neither it nor the
//   folder) is refused, as the kernel's protected_regular rule has it at its stricter level, whatever that setting
//   is here; so is such a user's link at the name in a sticky folder open to all, and one of the program's own
//   files under another name. These are judged when the write begins and again at its commit.
// - A replaced file stays what it was: its owner, group, mode, ACL or lack of one, extended attributes and other
//   names. A synced copy that carries them is renamed over it where it can be the same file to everyone; otherwise
//   (several names, another owner, an attribute that cannot be carried, a folder that refuses the copy or the
//   rename) the new content is written into the file itself, only once it is whole in a private copy beside it
//   and room for it is made, so a failure, a cancel, a full disk or a kill before that leaves the old content whole.
//   Where an overwrite takes new blocks (btrfs, blocks shared with another file, a +C file's among them), the old
//   content is cloned first and named "NAME~" beside the file (where the disk takes a new name), open to those who
//   may read the file, until the new content is synced, so a kill or a power cut meanwhile leaves it whole there.
//   Where it can have no name there, the clone stays unnamed, beside the file or in another folder of the person's
//   on the same file system (the program's own folder, the home folder); where no clone can be had anywhere, the old
//   content is held in memory (up to 64 MiB), and the disk must have room for writing it back too. Should the write
//   fail, the old content goes back into the file; where it cannot, it is kept beside the file or else in the
//   program's own folder, and the answer says where. Old content that nothing else holds is never cleared ahead:
//   without a named clone the new bytes go over the old ones. The room is checked without touching the file, so a
//   save refused for room leaves it as it was, times included. Two such writes of one file, in one process or in
//   several, take turns under the file's lock, waiting for a lock that someone else holds only as long as the caller
//   says.
// - A link at the name (one the walk was told not to follow) is replaced itself, never written through.
// - Copies that ended saves of this user left in the folder are removed first.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/file_io.hpp"
#include "common/path_walk.hpp"

namespace common {

struct ReplaceError {
  enum class Kind { os, not_regular, others_file, own_file, others_link, locked, unchecked, changed };
  Kind kind = Kind::os;
  int err = 0;       // Kind::os
  std::string file;  // Kind::others_file and Kind::others_link: the name, as the walk reached it
  std::string own;   // Kind::own_file: the program's own folder
  // An in-place write failed and the old content could not be put back into the file (`torn`), or went back but is
  // not known to be on the disk: `kept` names the copy of it kept beside the file, or with `kept_in_own` the path
  // of the one kept in the program's own folder (empty where none could be kept).
  bool torn = false;
  std::string kept;
  bool kept_in_own = false;
  Unchecked unchecked;  // Kind::unchecked: the search for the program's files that could not see a whole tree
  // "Not a regular file", the system's text for the error number, or why the file is refused; for a torn file, what
  // became of its old content. Kind::changed is the caller's to word.
  std::string message() const;
};

// How long an in-place write waits for a lock that someone else keeps on the file, the caller's choice. Anyone who
// may read the file can keep it locked for ever. A command on the window's thread holds up all input while it
// waits, so it gives up soon; work on a thread of its own may wait for a long write of another instance to end.
inline constexpr std::chrono::milliseconds kWindowLockWait{1000};
inline constexpr std::chrono::milliseconds kWorkerLockWait{20000};

// The permission bits of a file that is made where none was: `mode` less the process's file-creation mask (or as a
// default ACL of the folder gives them, as open(2) does), or exactly `mode`.
struct NewFile {
  mode_t mode = 0666;
  bool masked = true;
};

// The caller's word on whether what stands at the name is still what it last saw there: given its status (links not
// followed), or nothing where the name is free. A write that it answers false for is refused with Kind::changed,
// nothing written.
using StillAsSeen = std::function<bool(const struct stat* now)>;

// Whether the name in the walked folder could be replaced now: nothing there, a link, or a regular file the person
// may write. Nothing is made or changed.
std::expected<void, ReplaceError> check_replaceable(const WalkedPath& at);

// A replacement whose content is written bit by bit: begin judges the name and makes the private copy, the content
// goes into fd(), and commit puts it in place. Dropped without a commit, or after a failed one, the copy goes and
// the file is as it was.
class Replacement {
 public:
  static std::expected<Replacement, ReplaceError> begin(const WalkedPath& at, NewFile fresh = {});
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  // The copy, open for reading and writing.
  int fd() const { return copy_.fd; }
  // A name that opens the copy itself, for writers that want a file name.
  std::string fd_path() const;
  // Judges the name again (it may have changed while the content was written) and puts the content in place,
  // waiting up to `lock_wait` for the file's lock where it goes into the file itself. Once only.
  std::expected<void, ReplaceError> commit(std::chrono::milliseconds lock_wait);

  enum class Plan { fresh, rename, in_place };
  struct Judged;  // what stands at the name

 private:
  friend std::expected<void, ReplaceError> replace_file(const WalkedPath&, std::string_view, std::chrono::milliseconds,
                                                        NewFile, const StillAsSeen&);

  Replacement() = default;
  static std::expected<Replacement, ReplaceError> make(const WalkedPath& at, NewFile fresh, const Judged& target);
  void discard();

  Fd folder_{-1};
  std::string name_;
  std::string shown_;  // the path, for refusals
  OwnFolder own_;
  std::string copy_name_;
  Fd copy_{-1};
  Plan plan_ = Plan::fresh;  // what the copy was made for
  dev_t dev_ = 0;            // the file the copy was made like (Plan::rename)
  ino_t ino_ = 0;
  mode_t mode_ = 0;
  gid_t gid_ = 0;
  StillAsSeen still_;  // asked last before the content goes in place, where set
};

// The whole content at once. Where the content goes into the file itself, it goes there straight from memory, room
// for it made first, as it does where no copy can be made beside an existing file (a folder the person may not
// write). `lock_wait` as for Replacement::commit. `still`, where given, is asked the last thing before the content
// goes in place: right before the rename, or under the file's lock before its first byte changes, so that what
// another program wrote while the content was made or the lock awaited is never overwritten unseen.
std::expected<void, ReplaceError> replace_file(const WalkedPath& at, std::string_view bytes,
                                               std::chrono::milliseconds lock_wait, NewFile fresh = {},
                                               const StillAsSeen& still = {});

}  // namespace common

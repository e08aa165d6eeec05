// The application data store: named files in the per-user data directory, atomic pretty-JSON saves, and the
// lenient and strict loads. Each stored file has one lock, `store::lock_file`, which `update_json` holds across a
// read-change-write.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "shell/shell.hpp"
#include "json/parse.hpp"

namespace store {

namespace fs = std::filesystem;

// The data directory, made when missing and checked to be the user's own (see shell::prepare_data_dir); every
// operation below that names a file in it goes through this check.
std::expected<fs::path, std::string> data_folder(shell::Shell& shell);
std::expected<fs::path, std::string> app_data_file(shell::Shell& shell, std::string_view name);
std::expected<fs::path, std::string> app_data_sub_file(shell::Shell& shell, std::string_view folder,
                                                       std::string_view name);
fs::path temp_path_for(const fs::path& path);
// What the store's saves name their temporary files after: temp_path_for(path), "." and this process's id (the
// atomic write adds "." and random hex digits), so a later start can tell a save still running from one cut short.
fs::path temp_base_for(const fs::path& path);

// Why make_private_dirs failed: the system's error text, or (foreign) the whole message that `root` is another
// user's folder.
struct DirFault {
  bool foreign = false;
  std::string text;
};
// Creates `root` with its missing parents and every folder from it down to `dir`, each private (0700) whatever
// the process's file-creation mask; existing folders are fine and left as they are. `root` must be the user's own.
std::expected<void, DirFault> make_private_dirs(const fs::path& root, const fs::path& dir);

// At start: the data directory, its files and its known sub-folders with their entries become private (0700
// folders, 0600 files), whatever an earlier run or mask left. Symbolic links are not followed.
void tighten_data_dir(shell::Shell& shell);

// At start: removes the temporary files that interrupted saves left in the data directory and its folders
// "session" and "metadata": regular files with this program's temporary names only, and only those whose save has
// ended (its process is gone; for names of earlier builds, a minute has passed). Links are not followed.
void remove_leftover_temps(shell::Shell& shell);

// The lock of one stored file, shared by every thread that reads, changes or saves it. Recursive, so a
// read-change-write may hold it around the save, which takes it too.
std::unique_lock<std::recursive_mutex> lock_file(const fs::path& path);

// lock_file's lock together with an advisory lock (flock) on "<path>.lock", so a read-change-write is not
// interleaved with one of another process on the same file. Taken by the outermost holder in this process only.
// Where the lock file cannot be made (a read-only folder), the change goes on under the process's lock alone.
class ChangeLock {
 public:
  struct Slot;
  ChangeLock(std::shared_ptr<Slot> slot, std::unique_lock<std::recursive_mutex> lock);
  ChangeLock(ChangeLock&&) = default;
  ChangeLock& operator=(ChangeLock&&) = delete;
  ~ChangeLock();

 private:
  std::shared_ptr<Slot> slot_;
  std::unique_lock<std::recursive_mutex> lock_;
};
ChangeLock lock_for_change(const fs::path& path);

// The largest stored file that is read; anything bigger is treated as damaged and set aside.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

// Writes the text to a fresh temporary sibling (named from temp_base_for), syncs it and renames it over the
// target, under the file's lock. A text larger than kMaxFileBytes, which no load would read back, is refused and
// nothing is written. An existing target that cannot be read (no permission, not a regular file) is never
// replaced: the save fails with "Failed to read {}: {}" naming it. The file is private to the user (0600).
std::expected<void, std::string> save_text_atomic(const fs::path& path, const std::string& text);

enum class ReadOutcome { absent, ok, failed };
struct ReadResult {
  ReadOutcome outcome;
  bwjson::json doc;   // when ok
  std::string error;  // "Failed to read {}: {}" or "Failed to parse {}: {}" when failed
  bool corrupt = false;  // the bytes were read but are not a document (not UTF-8, or unparsable)
  std::string text;      // when ok: the document's text, for locating a record's failure
};
// Reads and parses one stored document.
ReadResult read_document(const fs::path& path);

// Moves a damaged file aside as "<name>.corrupt-<milliseconds>" (never over an earlier one), so no later save
// overwrites it, and answers its new path; on failure "Failed to keep {} aside: {}".
std::expected<fs::path, std::string> set_aside(const fs::path& path);

// The lenient load of a read-change-write: an absent file gives the defaults; a damaged one (not UTF-8, not a
// record, too large) the defaults after the "[store] " line, once it is set aside; a file that exists but cannot
// be read is answered as a failure, so the change never replaces it.
template <class T>
std::expected<T, std::string> load_for_change(const fs::path& path) {
  auto r = read_document(path);
  std::string error = r.error;
  if (r.outcome == ReadOutcome::absent) return T{};
  if (r.outcome == ReadOutcome::ok) {
    auto rec = bwjson::read_located<T>(r.doc, r.text);
    if (rec) return std::move(*rec);
    error = "Failed to parse " + path.string() + ": " + rec.error();
  } else if (!r.corrupt) {
    return std::unexpected(error);
  }
  std::fprintf(stderr, "[store] %s — using defaults\n", error.c_str());
  if (auto aside = set_aside(path); !aside) return std::unexpected(aside.error());
  return T{};
}

template <class T>
std::expected<void, std::string> save_json_atomic(const fs::path& path, const T& record) {
  auto text = bwjson::dump_pretty(bwjson::write(record));
  if (!text) return std::unexpected(text.error());
  return save_text_atomic(path, *text);
}

// Any trouble gives the record's defaults after one "[store] " line; a corrupt file is set aside first.
template <class T>
T load_json_or_default(const fs::path& path) {
  auto lock = lock_file(path);
  auto r = read_document(path);
  std::string error = r.error;
  if (r.outcome == ReadOutcome::ok) {
    auto rec = bwjson::read_located<T>(r.doc, r.text);
    if (rec) return std::move(*rec);
    error = "Failed to parse " + path.string() + ": " + rec.error();
    r.corrupt = true;
  } else if (r.outcome == ReadOutcome::absent) {
    return T{};
  }
  std::fprintf(stderr, "[store] %s — using defaults\n", error.c_str());
  if (r.corrupt) (void)set_aside(path);
  return T{};
}

// The strict load: an absent file gives the defaults; read and parse failures are answered.
template <class T>
std::expected<T, std::string> load_json(const fs::path& path) {
  auto lock = lock_file(path);
  auto r = read_document(path);
  if (r.outcome == ReadOutcome::absent) return T{};
  if (r.outcome == ReadOutcome::failed) return std::unexpected(r.error);
  auto rec = bwjson::read_located<T>(r.doc, r.text);
  if (!rec) return std::unexpected("Failed to parse " + path.string() + ": " + rec.error());
  return rec;
}

// Load, change, save under the file's lock, so a concurrent change of another caller is never lost. The lenient
// form: the record loads as load_for_change does, `change(record)` edits it, and the saved record is answered. A
// change may answer std::expected<void, std::string>: its failure is answered and the file stays as it was.
template <class T, class F>
std::expected<T, std::string> update_json(const fs::path& path, F&& change) {
  auto lock = lock_for_change(path);
  auto rec = load_for_change<T>(path);
  if (!rec) return std::unexpected(rec.error());
  if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
    change(*rec);
  } else if (auto changed = change(*rec); !changed) {
    return std::unexpected(changed.error());
  }
  if (auto saved = save_json_atomic(path, *rec); !saved) return std::unexpected(saved.error());
  return rec;
}

namespace detail {
struct SaveAlways {};
}  // namespace detail

// The strict form: a load failure is answered. `change(record)` answers std::expected<R, std::string>: a failure
// leaves the file as it was, and so does a result for which `saves(result)` is false.
template <class T, class F, class S = detail::SaveAlways>
auto update_json_strict(const fs::path& path, F&& change, S saves = {}) -> std::invoke_result_t<F&, T&> {
  auto lock = lock_for_change(path);
  auto rec = load_json<T>(path);
  if (!rec) return std::unexpected(rec.error());
  auto r = change(*rec);
  if (!r) return r;
  if constexpr (!std::is_same_v<S, detail::SaveAlways>)
    if (!saves(*r)) return r;
  if (auto saved = save_json_atomic(path, *rec); !saved) return std::unexpected(saved.error());
  return r;
}

}  // namespace store

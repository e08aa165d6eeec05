/*
 * Judges a path given by a tool's caller and writes a file at the place it leads to. local_file
 * first checks the text of the path, then walks it, and for a write also checks what stands at the
 * end; it returns an open folder and a name, which write_local_file takes in place of the path. A
 * failure has two forms: a refusal, which is a ToolError for the caller, or a plain reason from
 * the system, which the caller may report later.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/path_walk.hpp"
#include "common/replace_file.hpp"
#include "common/text.hpp"
#include "mcp_server/backend.hpp"
#include "mcp_server/tools/tools.hpp"

namespace tools {

namespace {

// Whether a name of the path starts with "." (a hidden file or folder, or "." and "..").
bool hidden_name_in(std::string_view path) {
  // Walks the path name by name. In "/a/.b" the names start at 0 (empty, skipped), 1 and 3, and
  // the dot at 3 ends the search.
  for (std::size_t start = 0; start < path.size();) {
    auto end = std::min(path.find('/', start), path.size());
    if (end > start && path[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::expected<common::WalkedPath, LocalPathFailure> local_file(const Ctx& ctx, std::string_view key,
                                                               const std::string& path, bool reading) {
  std::string shown = text::quoted(path);
  // Captures `shown` by reference, so a refusal further down also tells where the path turned out
  // to lead.
  auto refuse = [&](std::string_view why) {
    return std::unexpected(
        LocalPathFailure{ToolError::coded("path_not_allowed", fmt::format("`{}` {}: {}", key, why, shown)), {}});
  };
  constexpr std::string_view kHidden = "must not name or pass through a hidden file or folder (\".\" first)";
  if (common::has_nul(path)) return refuse("must not contain a NUL character");
  if (!path.starts_with('/')) return refuse("must be an absolute path");
  if (path.ends_with('/')) return refuse("must name a file, not a folder");
  if (hidden_name_in(path)) return refuse(kHidden);

  auto own_folder = ctx.backend->data_folder();
  // For a read, a link in the last name is followed; for a write it is left in place, so that the
  // check below can see and refuse it.
  auto at = common::judge_path(path, common::OwnFolder::at(own_folder ? *own_folder : std::filesystem::path()),
                               {.follow_last = reading, .content = true});
  if (!at) {
    if (const auto& real = at.error().reached; !real.empty() && real != path)
      shown += " (it leads to " + text::quoted(real) + ")";
    switch (at.error().kind) {
      case common::PathRefusal::Kind::os:
      case common::PathRefusal::Kind::unchecked: break;
      case common::PathRefusal::Kind::link:
        shown += " reaches " + text::quoted(at.error().link);
        return refuse("must not go through a symbolic link that another user left in a folder others can write to");
      case common::PathRefusal::Kind::own_folder:
        return refuse("must not lead into the folder where Brindlewick keeps its own files");
      case common::PathRefusal::Kind::own_file:
        return refuse("must not name one of the files Brindlewick keeps in its own folder, under another name");
    }
    // System errors are not refusals: the ToolError stays empty and only the reason is filled.
    return std::unexpected(LocalPathFailure{std::nullopt, at.error().message()});
  }
  if (at->name.empty()) return refuse("must name a file, not a folder");
  if (auto real = at->path(); real != path) shown += " (it leads to " + text::quoted(real) + ")";
  // Asked again of the real path, since a link with a plain name can lead into a hidden folder.
  if (hidden_name_in(at->path())) return refuse(kHidden);
  if (reading) return std::move(*at);

  struct stat st {};
  // Looks the name up in the folder already open instead of walking the path again. A missing file
  // (ENOENT) is fine, as the write will create it.
  if (::fstatat(at->folder.fd, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return refuse("names a symbolic link, which is never written through");
    if (!S_ISREG(st.st_mode)) return refuse("names something that is not a regular file");
  } else if (errno != ENOENT) {
    return std::unexpected(LocalPathFailure{std::nullopt, common::os_error(errno)});
  }
  // A file the person may not write fails here, as its write would.
  if (auto ok = common::check_replaceable(*at); !ok) {
    if (ok.error().kind == common::ReplaceError::Kind::not_regular)
      return refuse("names something that is not a regular file");
    return std::unexpected(LocalPathFailure{std::nullopt, ok.error().message()});
  }
  return std::move(*at);
}

std::expected<void, std::string> write_local_file(const common::WalkedPath& at, std::string_view bytes) {
  // Tools run on threads of their own: a long write of another instance is waited for.
  if (auto written = common::replace_file(at, bytes, common::kWorkerLockWait, {.mode = 0644, .masked = true}); !written)
    return std::unexpected(written.error().message());
  return {};
}

}  // namespace tools

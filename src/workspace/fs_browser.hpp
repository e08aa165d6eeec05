// The explorer's file work: list one folder level, create, rename, delete, read and write text files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "workspace/text_encoding.hpp"

namespace fs_browser {

struct FsEntry {
  std::string name;
  std::string path;
  bool isDir = false;
};

// The failure of write_text_file, tagged by "kind": "unmappable" (encoding, character) or "io" (message, and for a
// file that changed on disk, its stamp now).
struct WriteError {
  std::string kind;
  std::string encoding;   // unmappable
  std::string character;  // unmappable: one character, UTF-8
  std::string message;    // io
  std::string stamp;      // io, kChangedOnDisk only
};

inline constexpr const char* kExists = "A file or folder with that name already exists";
inline constexpr const char* kNoName = "The path must end with the name of a file or folder, not \".\" or \"..\"";
inline constexpr const char* kUndecodable =
    "The path leads to a file or folder whose name is not valid UTF-8, which cannot be used here";
inline constexpr const char* kNotRegular = "Not a regular file";
inline constexpr const char* kTooLarge = "The file is larger than 64 MiB and cannot be opened";
inline constexpr std::size_t kMaxReadBytes = 64 * 1024 * 1024;
inline constexpr const char* kChangedOnDisk = "The file changed on disk since it was opened or last saved";

// What a file is, so that a save overwrites no change its tab has not seen: the file's device and inode, size and
// modification time in nanoseconds, as one text that the page keeps and sends back unread; kNoFile where nothing is.
inline constexpr const char* kNoFile = "missing";
// The stamp of what the path leads to now, links followed; nothing where that cannot be told.
std::optional<std::string> stamp_at(const std::string& path);

std::expected<std::vector<FsEntry>, std::string> list_dir(const std::string& path);
std::expected<text_encoding::Decoded, std::string> read_text_file(const std::string& path);

// The commands that change a path never reach `own_folder`, where the program keeps its own files (see
// common::judge_path): not through a link, not by removing or moving a folder that holds it, and a save never
// writes one of its files under another name.
std::expected<void, std::string> create_file(const std::string& path, const std::filesystem::path& own_folder);
std::expected<void, std::string> create_dir(const std::string& path, const std::filesystem::path& own_folder);
std::expected<void, std::string> rename_path(const std::string& from, const std::string& to,
                                             const std::filesystem::path& own_folder);
std::expected<void, std::string> delete_path(const std::string& path, bool is_dir,
                                             const std::filesystem::path& own_folder);
// Answers the stamp of the file as written. Given `expected`, a file that is no longer what that stamp tells (written
// to, replaced or removed since) is left as it is: the failure is "io" with kChangedOnDisk and the file's stamp now.
std::expected<std::string, WriteError> write_text_file(const std::string& path, const std::string& contents,
                                                       const std::string& encoding,
                                                       const std::filesystem::path& own_folder,
                                                       const std::optional<std::string>& expected = std::nullopt);

}  // namespace fs_browser

template <>
struct bwjson::Codec<fs_browser::FsEntry> {
  using R = fs_browser::FsEntry;
  static constexpr std::string_view name = "FsEntry";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("path", &R::path), field("isDir", &R::isDir)};
};

// Written by hand: the members depend on the kind, and the keys come out in alphabetical order.
template <>
struct bwjson::Writer<fs_browser::WriteError> {
  static ojson write(const fs_browser::WriteError& e) {
    ojson out = ojson::object();
    if (e.kind == "unmappable") {
      out["character"] = e.character;
      out["encoding"] = e.encoding;
      out["kind"] = e.kind;
    } else {
      out["kind"] = e.kind;
      out["message"] = e.message;
      if (!e.stamp.empty()) out["stamp"] = e.stamp;
    }
    return out;
  }
};

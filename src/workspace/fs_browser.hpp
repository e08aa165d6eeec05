// The explorer's file work: list one folder level, create, rename, delete, read and write text files.
#pragma once

#include <expected>
#include <filesystem>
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

// The failure of write_text_file, tagged by "kind": "unmappable" (encoding, character) or "io" (message).
struct WriteError {
  std::string kind;
  std::string encoding;   // unmappable
  std::string character;  // unmappable: one character, UTF-8
  std::string message;    // io
};

inline constexpr const char* kExists = "A file or folder with that name already exists";
inline constexpr const char* kNoName = "The path must end with the name of a file or folder, not \".\" or \"..\"";
inline constexpr const char* kUndecodable =
    "The path leads to a file or folder whose name is not valid UTF-8, which cannot be used here";
inline constexpr const char* kNotRegular = "Not a regular file";
inline constexpr const char* kTooLarge = "The file is larger than 64 MiB and cannot be opened";
inline constexpr std::size_t kMaxReadBytes = 64 * 1024 * 1024;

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
std::expected<void, WriteError> write_text_file(const std::string& path, const std::string& contents,
                                                const std::string& encoding, const std::filesystem::path& own_folder);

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
    }
    return out;
  }
};

// The explorer's file clipboard. This desktop has no file clipboard: copying is refused and the clipboard reads empty.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace fs_clipboard {

struct ClipboardFiles {
  std::vector<std::string> paths;
  bool cut = false;
};

struct PasteOutcome {
  std::vector<std::string> created;
  std::vector<std::string> failed;
};

// An empty `paths` gets its own message, any other list the one about the platform; `cut` changes
// nothing.
std::expected<void, std::string> clipboard_copy_files(const std::vector<std::string>& paths, bool cut);
ClipboardFiles clipboard_files();
// A `dest_dir` that is not absolute is reported before the clipboard is read, so it never gets the
// empty-clipboard message.
std::expected<PasteOutcome, std::string> paste_files(const std::string& dest_dir);

}  // namespace fs_clipboard

template <>
struct bwjson::Codec<fs_clipboard::ClipboardFiles> {
  using R = fs_clipboard::ClipboardFiles;
  static constexpr std::string_view name = "ClipboardFiles";
  // Each string is given apart from its member pointer, so renaming a member leaves the name in
  // the JSON as it was.
  static constexpr auto fields = std::tuple{field("paths", &R::paths), field("cut", &R::cut)};
};

template <>
struct bwjson::Codec<fs_clipboard::PasteOutcome> {
  using R = fs_clipboard::PasteOutcome;
  static constexpr std::string_view name = "PasteOutcome";
  static constexpr auto fields = std::tuple{field("created", &R::created), field("failed", &R::failed)};
};

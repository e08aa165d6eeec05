// The file-name index of one folder tree, built by a background walk, searched as the person types and kept current
// by refreshes of the folders that changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"

namespace fs_search {

inline constexpr std::size_t kEntryCap = 1'000'000;
inline constexpr std::size_t kBatch = 5000;
inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// One file or folder below the root. The relative path and its lower-cased key share one allocation; the key is
// kept only where it differs from the path, which halves the memory of lower-case trees.
struct Indexed {
  std::string text;  // rel, then key when the key differs
  std::uint64_t group = 0;  // the folder listing the entry came from: equal groups have equal parents
  std::uint32_t rel_len = 0;
  std::uint32_t rel_name_start = 0;
  std::uint32_t key_name_start = 0;
  std::uint16_t depth = 0;
  bool is_dir = false;

  // rel is the parent's rel, "/" and the name; the key is the parent's key, "/" and the lower-cased name, so a
  // folder's key is always a prefix of its children's keys.
  static Indexed make(std::string_view parent_rel, std::string_view parent_key, std::string_view name, bool is_dir,
                      std::uint64_t group);
  std::string_view rel() const { return std::string_view(text).substr(0, rel_len); }
  std::string_view key() const {
    return text.size() == rel_len ? std::string_view(text) : std::string_view(text).substr(rel_len);
  }
};

// What a search reads of every entry, kept apart from the texts so the scan runs through a small, dense array.
// The masks only ever rule out: a mask that covers a token's mask proves nothing.
struct Hot {
  std::uint64_t chars = 0;       // char_mask of the key: a token with a byte the key lacks is ruled out at once
  std::uint64_t name_chars = 0;  // char_mask of the key's last component (the name)
  std::uint64_t name_pairs = 0;  // pair_mask of the name
  std::uint64_t key_head = 0;    // the key's first eight bytes, the first highest: orders as the keys do, or ties
  std::uint32_t depth = 0;
  std::uint32_t name_head = 0;   // the name's first four bytes, the first lowest, zeros past its end
};

struct Index {
  std::string root;      // as the command received it
  std::string root_key;  // the root without trailing "/", compared byte for byte (the file system is case-sensitive)
  std::vector<Indexed> entries;
  std::vector<Hot> hot;  // beside entries, one for one, brought up to date at the end of every change
  std::vector<std::string> pending;  // folders to refresh once the walk ends, first seen first
  std::shared_ptr<std::atomic<bool>> cancel;  // its identity marks the walk that feeds this index
  bool building = true;
  bool truncated = false;
};

// The entry cap and the batch size of the walk; tests lower them to show the cap on a small tree.
struct Limits {
  std::size_t cap = kEntryCap;
  std::size_t batch = kBatch;
};

struct Shared {
  std::mutex mutex;
  std::optional<Index> index;
  bool poisoned = false;  // set, under the mutex, when a holder failed part-way through a change of the index
  Limits limits;
};

struct SearchState {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  // Brings the index up to date for folders whose contents changed (absolute paths, as the watcher reports them).
  // While the first walk runs they are kept and refreshed when it ends. Never fails.
  void apply_changes(const std::vector<std::string>& dirs) const;
};

struct SearchHit {
  std::string name;
  std::string path;
  bool isDir = false;
};

struct SearchResults {
  std::vector<SearchHit> hits;
  bool truncated = false;
  bool indexing = false;
  bool partial = false;
  std::uint64_t indexed = 0;
};

// A 64-bit summary of which bytes occur in a text (letters, digits and common punctuation each have their own bit,
// other bytes share the rest); a text contains another only if its mask covers the other's.
std::uint64_t char_mask(std::string_view text);

// A 64-bit summary of which pairs of adjacent bytes occur in a text (hashed); as char_mask, for texts of two bytes
// or more.
std::uint64_t pair_mask(std::string_view text);

// The query split at Unicode white space, each piece lower-cased.
std::vector<std::string> tokens(std::string_view query);

std::expected<SearchResults, std::string> search_paths(const SearchState& state, const std::string& root,
                                                       const std::string& query, std::uint64_t limit);
void invalidate_search_index(const SearchState& state);

}  // namespace fs_search

template <>
struct bwjson::Codec<fs_search::SearchHit> {
  using R = fs_search::SearchHit;
  static constexpr std::string_view name = "SearchHit";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("path", &R::path), field("isDir", &R::isDir)};
};

template <>
struct bwjson::Codec<fs_search::SearchResults> {
  using R = fs_search::SearchResults;
  static constexpr std::string_view name = "SearchResults";
  static constexpr auto fields =
      std::tuple{field("hits", &R::hits), field("truncated", &R::truncated), field("indexing", &R::indexing),
                 field("partial", &R::partial), field("indexed", &R::indexed)};
};

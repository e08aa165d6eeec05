// The file-name index kept current: the first walk handed over in batches, then the folders that changed refreshed
// against the disk, and the summaries a search reads beside the entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "workspace/fs_search.hpp"

namespace fs_search {

// Marks one walk: the index it feeds holds the same flag, and setting it stops the walk.
using Flag = std::shared_ptr<std::atomic<bool>>;

// Up to the first four bytes of a text, the first lowest, zeros past its end.
inline std::uint32_t head_of(std::string_view text) {
  std::uint32_t head = 0;
  for (std::size_t i = 0; i < text.size() && i < 4; ++i)
    head |= std::uint32_t{static_cast<unsigned char>(text[i])} << (8 * i);
  return head;
}

// Up to the first eight bytes of a text, the first highest, zeros past its end: a larger head is a larger text.
inline std::uint64_t order_head(std::string_view text) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i)
    head = head << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return head;
}

// Walks `root` into the index that `cancel` marks, batch by batch, then refreshes the folders that changed meanwhile;
// a failure part-way leaves the index poisoned. Runs on a thread of its own.
void walk_into(std::shared_ptr<Shared> shared, std::string root, Flag cancel, Limits limits);

}  // namespace fs_search

// Matching the index against a query: every token in the key below the searched folder, ranked by where the tokens
// fall and by depth, the best `limit` kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/fs_search.hpp"

namespace fs_search {

// The entries below the folder rel_raw (raw bytes relative to the index root, "" for the root) whose key holds every
// token, best first, at most `limit` of them. toks is not empty.
SearchResults search(const Index& index, std::string_view rel_raw, const std::vector<std::string>& toks,
                     std::uint64_t limit);

}  // namespace fs_search

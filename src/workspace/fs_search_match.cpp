#include "workspace/fs_search_match.hpp"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.hpp"
#include "workspace/fs_search_index.hpp"
#include "workspace/fs_search_walk.hpp"

namespace fs_search {

namespace {

bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Every entry is scanned for every token, so the test runs 16 positions at a time: positions whose first and last
// bytes both match are candidates, checked in full (the first-and-last-byte filter of SIMD substring search).
bool contains(std::string_view hay, std::string_view needle) {
  const std::size_t n = needle.size(), hs = hay.size();
  if (n > hs) return false;
  if (n == 0) return true;
  const char* h = hay.data();
  const char* nd = needle.data();
  if (n == 1) return std::memchr(h, nd[0], hs) != nullptr;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(nd[0]);
  const __m128i last = _mm_set1_epi8(nd[n - 1]);
  for (; i + (n - 1) + 16 <= hs; i += 16) {
    __m128i bf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(bf, first), _mm_cmpeq_epi8(bl, last))));
    while (mask) {
      auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (same_bytes(h + i + bit + 1, nd + 1, n - 2)) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + n <= hs; ++i)
    if (h[i] == nd[0] && same_bytes(h + i + 1, nd + 1, n - 1)) return true;
  return false;
}

std::string search_prefix_key(std::string_view rel_raw) {
  std::string key;
  while (!rel_raw.empty()) {
    auto slash = rel_raw.find('/');
    std::string_view seg = rel_raw.substr(0, slash);
    rel_raw = slash == std::string_view::npos ? std::string_view{} : rel_raw.substr(slash + 1);
    key += lower_name(lossy(seg));
    key += '/';
  }
  return key;
}

struct Ranked {
  std::int32_t score;
  std::string_view rel_key;
  const Indexed* entry;
};

// Score, then the key below the searched folder, then the path bytes: a total order, so equal scores never come
// out in an order that depends on the walk.
bool before(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) return a.score < b.score;
  if (int c = a.rel_key.compare(b.rel_key)) return c < 0;
  if (int c = a.entry->rel().compare(b.entry->rel())) return c < 0;
  return a.entry->is_dir < b.entry->is_dir;
}

// Whether every token occurs in the entry's key below the searched folder. A token either lies wholly in the
// folder part, which all entries of one listing share and which is tested once per listing (memo), or ends past it,
// in the last bytes of the folder part, the "/" and the name.
class KeyTest {
 public:
  KeyTest(const std::vector<std::string>& toks, std::size_t from) : toks_(toks), from_(from) {}

  bool all(std::string_view key, const Indexed& e) {
    const std::size_t ns = e.key_name_start;
    if (ns < from_ || toks_.size() > 64) {
      for (const auto& t : toks_)
        if (!contains(key.substr(from_), t)) return false;
      return true;
    }
    std::string_view folder = ns > from_ ? key.substr(from_, ns - 1 - from_) : std::string_view();
    if (e.group != group_) {
      group_ = e.group;
      known_ = found_ = 0;
    }
    for (std::size_t i = 0; i < toks_.size(); ++i) {
      const auto& t = toks_[i];
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (!(known_ & bit)) {
        known_ |= bit;
        if (contains(folder, t)) found_ |= bit;
      }
      if (found_ & bit) continue;
      std::size_t at = ns >= from_ + t.size() ? ns - t.size() : from_;
      if (!contains(key.substr(at), t)) return false;
    }
    return true;
  }

 private:
  const std::vector<std::string>& toks_;
  std::size_t from_;
  std::uint64_t group_ = 0;  // no listing has group 0
  std::uint64_t known_ = 0, found_ = 0;
};

}  // namespace

SearchResults search(const Index& index, std::string_view rel_raw, const std::vector<std::string>& toks,
                     std::uint64_t limit) {
  SearchResults out;
  out.indexing = index.building;
  out.partial = index.truncated;
  out.indexed = index.entries.size();
  std::string prefix_rel = rel_raw.empty() ? std::string() : lossy(rel_raw) + "/";
  std::string prefix_key = search_prefix_key(rel_raw);
  std::int32_t base = 0;
  if (!rel_raw.empty()) base = static_cast<std::int32_t>(std::count(rel_raw.begin(), rel_raw.end(), '/')) + 1;

  std::vector<Ranked> heap;
  heap.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 4096)));
  auto cmp = [](const Ranked& a, const Ranked& b) { return before(a, b); };
  // Counted up to limit + 1 only: past that the answer is truncated, and an entry that cannot displace the worst
  // held hit is not looked at any further.
  std::uint64_t matches = 0;
  std::uint64_t need = 0;
  for (const auto& t : toks) need |= char_mask(t);
  std::uint64_t need_pairs = 0;
  for (const auto& t : toks) need_pairs |= pair_mask(t);
  const std::uint64_t first_chars = char_mask(toks.front()), first_pairs = pair_mask(toks.front());
  const std::uint32_t first_head = head_of(toks.front());
  const std::uint32_t head_bits =
      toks.front().size() >= 4 ? 0xffffffffu : (std::uint32_t{1} << (8 * toks.front().size())) - 1;
  KeyTest in_key(toks, prefix_key.size());
  const std::size_t n = index.entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Hot& h = index.hot[i];
    if ((h.chars & need) != need) continue;
    const bool full = matches > limit;
    std::int32_t score = std::max<std::int32_t>(static_cast<std::int32_t>(h.depth) - base, 0);
    if (full) {
      // The best score the name's bytes allow is still worse than the worst held hit.
      bool may_hold = (h.name_chars & need) == need && (h.name_pairs & need_pairs) == need_pairs;
      bool may_lead = (h.name_head & head_bits) == first_head && (h.name_chars & first_chars) == first_chars &&
                      (h.name_pairs & first_pairs) == first_pairs;
      std::int32_t best = score - (may_hold ? 1000 : 0) - (may_lead ? 500 : 0);
      if (heap.empty() || best > heap.front().score) continue;
      // At best a tie, which goes by the key: from the root the key is the whole key, whose head orders it.
      if (best == heap.front().score && prefix_key.empty() && h.key_head > order_head(heap.front().rel_key)) continue;
    }
    const Indexed& e = index.entries[i];
    std::string_view key = e.key();
    if (!prefix_rel.empty()) {
      if (e.rel_len <= prefix_rel.size() || !e.rel().starts_with(prefix_rel)) continue;
      if (!key.starts_with(prefix_key)) continue;
    }
    std::string_view rel_key = key.substr(prefix_key.size());
    std::string_view name = key.substr(e.key_name_start);
    bool in_name = (h.name_chars & need) == need && (h.name_pairs & need_pairs) == need_pairs;
    for (std::size_t k = 0; in_name && k < toks.size(); ++k) in_name = contains(name, toks[k]);
    if (in_name) score -= 1000;
    if (name.starts_with(toks.front())) score -= 500;
    Ranked r{score, rel_key, &e};
    if (full && !before(r, heap.front())) continue;
    // Tokens all in the name are all in the key below the searched folder.
    if (!(in_name && e.key_name_start >= prefix_key.size()) && !in_key.all(key, e)) continue;
    if (!full) ++matches;
    if (heap.size() < limit) {
      heap.push_back(r);
      std::push_heap(heap.begin(), heap.end(), cmp);
    } else if (!heap.empty() && before(r, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), cmp);
      heap.back() = r;
      std::push_heap(heap.begin(), heap.end(), cmp);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), cmp);
  out.truncated = limit < matches;
  out.hits.reserve(heap.size());
  std::string root = lossy(index.root);
  for (const auto& r : heap) {
    auto rel = r.entry->rel();
    out.hits.push_back({std::string(rel.substr(r.entry->rel_name_start)), join(root, rel), r.entry->is_dir});
  }
  return out;
}

std::vector<std::string> tokens(std::string_view query) {
  std::vector<std::string> out;
  std::size_t i = 0, start = 0;
  while (i < query.size()) {
    std::size_t at = i;
    char32_t c = text::next_code_point(query, i);
    if (text::is_white_space(c)) {
      if (at > start) out.push_back(text::lower(query.substr(start, at - start)));
      start = i;
    }
  }
  if (query.size() > start) out.push_back(text::lower(query.substr(start)));
  return out;
}

}  // namespace fs_search

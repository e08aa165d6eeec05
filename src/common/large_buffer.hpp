// Room for large buffers: a string or vector moved once to memory of exactly the size it will hold, backed by huge
// pages where the system offers them. Faulting tens of megabytes in 4 KiB pages costs more than writing them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace large_buffer {

// Asks for huge pages behind the whole 2 MiB pages of [p, p + n); nothing for a small range.
void advise_huge(const void* p, std::size_t n);

// Makes `s` hold at least `capacity` bytes without moving again, its text kept: a step to exactly that size (a
// string's own reserve would double it). Nothing when it holds that much already.
void reserve_exact(std::string& s, std::size_t capacity);

// Gives the whole pages of `s` past its text back to the system; its capacity stays (those pages read as zero when
// written again). For a large buffer whose text shrank and that is kept a while.
void release_tail(std::string& s);

template <class T>
void reserve_exact(std::vector<T>& v, std::size_t capacity) {
  if (capacity <= v.capacity()) return;
  std::vector<T> bigger;
  bigger.reserve(capacity);
  advise_huge(bigger.data(), capacity * sizeof(T));
  bigger.insert(bigger.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(bigger);
}

}  // namespace large_buffer

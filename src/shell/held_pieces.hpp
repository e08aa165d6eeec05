// A text sent in pieces, one request each: the leading pieces are held by lane until the last one comes, which takes
// them all. A lane holds one text at most; a new text on a lane drops what an earlier one left unfinished.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <string>

namespace shell {

class HeldPieces {
 public:
  explicit HeldPieces(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Holds piece `part` (counted from 0) of text `upload` on `lane`; a part 0 starts the text afresh.
  std::expected<void, std::string> add(const std::string& lane, const std::string& upload, std::size_t part,
                                       std::string piece);

  // The whole text: the held pieces of `upload` on `lane` and its last piece, which is part `part`.
  std::expected<std::string, std::string> take(const std::string& lane, const std::string& upload, std::size_t part,
                                               std::string last);

 private:
  struct Held {
    std::string upload;
    std::size_t parts = 0;
    std::string text;
  };
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::map<std::string, Held> held_;
};

}  // namespace shell

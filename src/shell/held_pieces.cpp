/*
 * Joins pieces in strict order while keeping the whole within max_bytes_. add starts or extends a
 * lane's text, and take removes it and appends the last piece. After a gap or an oversized piece
 * the upload has to start again from part 0.
 */
#include "shell/held_pieces.hpp"

#include <utility>

namespace shell {

namespace {
constexpr const char* kMissing = "The command's text could not be read: a piece of it is missing";
constexpr const char* kTooLarge = "The command's text is too large";
}  // namespace

std::expected<void, std::string> HeldPieces::add(const std::string& lane, const std::string& upload, std::size_t part,
                                                 std::string piece) {
  std::lock_guard lock(mutex_);
  if (part == 0) {
    held_.erase(lane);
    if (piece.size() > max_bytes_) return std::unexpected(kTooLarge);
    held_.emplace(lane, Held{upload, 1, std::move(piece)});
    return {};
  }
  auto it = held_.find(lane);
  // parts is the next part expected: after parts 0 and 1 it is 2, so a 3 or a repeated 1 drops the
  // text. A piece of another upload is refused but leaves it held.
  if (it == held_.end() || it->second.upload != upload || it->second.parts != part) {
    if (it != held_.end() && it->second.upload == upload) held_.erase(it);
    return std::unexpected(kMissing);
  }
  // Held text never exceeds max_bytes_, so the subtraction cannot wrap, as a sum of sizes could.
  if (piece.size() > max_bytes_ - it->second.text.size()) {
    held_.erase(it);
    return std::unexpected(kTooLarge);
  }
  it->second.text += piece;
  ++it->second.parts;
  return {};
}

std::expected<std::string, std::string> HeldPieces::take(const std::string& lane, const std::string& upload,
                                                         std::size_t part, std::string last) {
  if (part == 0) {
    if (last.size() > max_bytes_) return std::unexpected(kTooLarge);
    return last;
  }
  Held held;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(lane);
    if (it == held_.end() || it->second.upload != upload) return std::unexpected(kMissing);
    held = std::move(it->second);
    held_.erase(it);
  }
  // Checked after removal, so a wrong count loses the held text.
  if (held.parts != part) return std::unexpected(kMissing);
  if (last.size() > max_bytes_ - held.text.size()) return std::unexpected(kTooLarge);
  held.text += last;
  return std::move(held.text);
}

}  // namespace shell

// A small JSON object read where it lies, without building a value: the members of an object whose few members are
// all scalars, as the text writes them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace bwjson {

struct FlatMember {
  std::string_view name;
  std::string_view text;  // the value as written: a string with its quotes, or the scalar's own text
  bool is_string = false;
};

// An object holds at most this many members.
inline constexpr std::size_t kFlatMembers = 8;

struct FlatObject {
  std::array<FlatMember, kFlatMembers> members;
  std::size_t count = 0;
  // The member of that name, if the object has one.
  const FlatMember* find(std::string_view name) const;
};

// Reads a text that is one JSON object, white space around, of one to kFlatMembers scalar members whose text reads
// back as written: strings of printable ASCII without escapes, integers of up to 18 digits (not -0), true, false and
// null; every member named once, its name such a string too. Any other text, valid JSON or not, gives nothing and is
// left to the full reader: nothing here decides what that reader would refuse.
std::optional<FlatObject> read_flat_object(std::string_view text);

}  // namespace bwjson

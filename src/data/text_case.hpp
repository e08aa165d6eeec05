// Unicode-aware trimming and case mapping of UTF-8 text (full mappings, so "ß" upper-cases to "SS").
#pragma once

#include <string>
#include <string_view>

namespace text_case {

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

// Full Unicode upper- and lower-case mappings (locale independent). Invalid UTF-8 is passed through unchanged.
std::string upper(std::string_view s);
std::string lower(std::string_view s);

// upper() into a caller-owned buffer, so a scan over many names allocates nothing for ASCII text.
void upper_into(std::string_view s, std::string& out);

// ASCII letters compared without regard to case; every other byte must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace text_case
